#pragma once

// A loopback HTTP peer that misbehaves on purpose, one way per server: it reads each request
// whole, counts it, and then answers wrongly. Every connection has its own thread; the
// destructor wakes them all, also those holding a client's socket open, and joins them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FaultyHttpServer {
public:
    enum class Fault {
        ResetMidReply,   // part of a body announced longer, then a reset (RST)
        HeadersNeverEnd, // a status line and a header, then silence on an open socket
        OneByteThenHold, // the first byte of a status line, then silence on an open socket
        TrickleReply,    // a sound two-byte reply, one byte every kTrickleMs
        HugeWithLength,  // a body of hugeBytes with its correct Content-Length
        HugeUntilClose,  // the same without length, ended by closing the connection
        HugeChunked,     // the same in chunked encoding
        ShortBodyClose,  // Content-Length larger than the body, then a close
        ShortBodyHold,   // Content-Length larger than the body, then silence
        RedirectSelf,    // 302 to the path that was asked for
        RedirectPair,    // 302 from any path to /a, from /a to /b
        RedirectOffHttp, // 302 to ftp:// on this server's own port
    };

    static constexpr std::int64_t kHugeBytes = 100LL * 1024 * 1024 + 12345;
    static constexpr int kTrickleMs = 120;
    static constexpr const char *kTrickled = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

    explicit FaultyHttpServer(Fault fault, std::int64_t hugeBytes = kHugeBytes)
        : m_fault(fault), m_hugeBytes(hugeBytes)
    {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_wake < 0 || m_listen < 0 ||
            ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    FaultyHttpServer(const FaultyHttpServer &) = delete;
    FaultyHttpServer &operator=(const FaultyHttpServer &) = delete;

    ~FaultyHttpServer()
    {
        m_stopping = true;
        const std::uint64_t one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
            // the counter cannot overflow from one write
        }
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (std::thread &t : m_connections)
            t.join();
        if (m_listen >= 0)
            ::close(m_listen);
        if (m_wake >= 0)
            ::close(m_wake);
    }

    bool isListening() const { return m_port != 0; }
    int port() const { return m_port; }
    std::string url(const std::string &path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    int connections() const { return m_connectionCount; }
    int requests() const { return m_requestCount; }

private:
    // Waits for events on fd or for the stop signal; false once stopping.
    bool waitFor(int fd, short events, int timeoutMs = -1) const
    {
        pollfd p[2] = {{fd, events, 0}, {m_wake, POLLIN, 0}};
        while (!m_stopping) {
            const int n = ::poll(p, 2, timeoutMs);
            if (n < 0)
                continue;
            if (n == 0 || p[1].revents)
                return false;
            return true;
        }
        return false;
    }

    bool sendAll(int fd, const char *data, std::size_t size) const
    {
        while (size > 0) {
            if (!waitFor(fd, POLLOUT))
                return false;
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return false;
            }
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }
    bool sendAll(int fd, const std::string &s) const { return sendAll(fd, s.data(), s.size()); }

    // One request: its target, once the header block and the announced body have arrived.
    bool readRequest(int fd, std::string &buffer, std::string &target) const
    {
        for (;;) {
            const std::size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                std::size_t at = 0;
                while ((at = buffer.find('\n', at)) != std::string::npos && at < end) {
                    ++at;
                    static const std::string key = "content-length:";
                    std::string head = buffer.substr(at, key.size());
                    for (char &c : head)
                        c = char(std::tolower(static_cast<unsigned char>(c)));
                    if (head == key)
                        length = std::stoul(buffer.substr(at + key.size(), 20));
                }
                if (buffer.size() >= end + 4 + length) {
                    const std::size_t sp = buffer.find(' ');
                    target = buffer.substr(sp + 1, buffer.find(' ', sp + 1) - sp - 1);
                    buffer.erase(0, end + 4 + length);
                    return true;
                }
            }
            if (!waitFor(fd, POLLIN, 10000))
                return false;
            char chunk[16384];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                buffer.append(chunk, std::size_t(n));
        }
    }

    // Keeps the socket open, reading nothing, until the client leaves or the server stops.
    void hold(int fd) const { waitFor(fd, POLLRDHUP); }

    bool streamHuge(int fd, bool chunked) const
    {
        static const std::string block(64 * 1024, 'x');
        std::int64_t left = m_hugeBytes;
        while (left > 0) {
            const std::size_t n =
                std::size_t(std::min<std::int64_t>(left, std::int64_t(block.size())));
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", n);
                if (!sendAll(fd, size))
                    return false;
            }
            if (!sendAll(fd, block.data(), n) || (chunked && !sendAll(fd, "\r\n")))
                return false;
            left -= std::int64_t(n);
        }
        return !chunked || sendAll(fd, "0\r\n\r\n");
    }

    static std::string redirect(const std::string &location)
    {
        return "HTTP/1.1 302 Found\r\nLocation: " + location +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }

    void serve(int fd)
    {
        std::string buffer, target;
        if (!readRequest(fd, buffer, target))
            return;
        ++m_requestCount;
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        switch (m_fault) {
        case Fault::ResetMidReply: {
            sendAll(fd, ok + "Content-Length: 5000\r\n\r\n" + std::string(1000, 'r'));
            // Give the client the part before the reset overtakes it.
            waitFor(fd, 0, 200);
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return;
        }
        case Fault::HeadersNeverEnd:
            if (sendAll(fd, ok))
                hold(fd);
            return;
        case Fault::OneByteThenHold:
            if (sendAll(fd, "H"))
                hold(fd);
            return;
        case Fault::TrickleReply:
            for (const char *p = kTrickled; *p; ++p) {
                if (!sendAll(fd, p, 1))
                    return;
                // A pause, cut short when the client leaves or the server stops.
                if (waitFor(fd, POLLRDHUP, kTrickleMs) || m_stopping)
                    return;
            }
            return;
        case Fault::HugeWithLength:
            if (sendAll(fd, ok + "Content-Length: " + std::to_string(m_hugeBytes) + "\r\n\r\n"))
                streamHuge(fd, false);
            return;
        case Fault::HugeUntilClose:
            if (sendAll(fd, ok + "Connection: close\r\n\r\n"))
                streamHuge(fd, false);
            return;
        case Fault::HugeChunked:
            if (sendAll(fd, ok + "Transfer-Encoding: chunked\r\n\r\n"))
                streamHuge(fd, true);
            return;
        case Fault::ShortBodyClose:
            sendAll(fd, ok + "Content-Length: 1000\r\n\r\nonly this");
            return;
        case Fault::ShortBodyHold:
            if (sendAll(fd, ok + "Content-Length: 1000\r\n\r\nonly this"))
                hold(fd);
            return;
        case Fault::RedirectSelf:
            sendAll(fd, redirect(target));
            return;
        case Fault::RedirectPair:
            sendAll(fd, redirect(target == "/a" ? "/b" : "/a"));
            return;
        case Fault::RedirectOffHttp:
            sendAll(fd, redirect("ftp://127.0.0.1:" + std::to_string(m_port) + "/x"));
            return;
        }
    }

    void acceptLoop()
    {
        while (waitFor(m_listen, POLLIN)) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++m_connectionCount;
            m_connections.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    const Fault m_fault;
    const std::int64_t m_hugeBytes;
    int m_listen = -1;
    int m_wake = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connectionCount{0};
    std::atomic<int> m_requestCount{0};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections; // touched by the acceptor, then by the destructor
};
