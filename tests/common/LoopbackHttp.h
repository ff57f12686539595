#pragma once

// What every test that talks HTTP on loopback needs: no proxy in between, and a cpp-httplib
// server on an ephemeral 127.0.0.1 port served from its own thread.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <thread>

// Loopback tests must not be routed through whatever proxy the environment names.
inline void dropProxyEnvironment()
{
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(v);
}

class LoopbackHttpServer {
public:
    LoopbackHttpServer() = default;
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;
    ~LoopbackHttpServer() { stop(); }

    // Register handlers here before start().
    httplib::Server &server() { return m_server; }

    // Returns once the server answers.
    void start()
    {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Owners whose handlers use their own members call this first in their destructor.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};
