/*
 * CaptureServer gives a loopback HTTP server one catch-all POST handler that records each
 * request's target, headers and body under a mutex, and take() lets the test thread drain them.
 * RawServer binds a kernel-chosen loopback port in its constructor and serves connections one at a
 * time on a background thread in the way its Mode sets, appending whatever it reads to a locked
 * buffer. Destroying it stops the loop, joins the thread and only then closes the sockets it held.
 * formDecode turns a form-encoded body back into plain bytes.
 */
#pragma once

// Small loopback peers for the usage client's tests: a capturing HTTP server (cpp-httplib) and
// a raw socket that can stay silent, answer with fixed bytes, or just record what arrives.

#include <QByteArray>
#include <QList>
#include <QMap>

#include "LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

struct CapturedRequest {
    QByteArray target; // path with query, as sent
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
};

class CaptureServer {
public:
    CaptureServer()
    {
        // The pattern matches every path, so a POST to any target, whatever its query, is
        // captured.
        m_http.server().Post(R"(.*)", [this](const httplib::Request &req, httplib::Response &res) {
            CapturedRequest c;
            c.target = QByteArray::fromStdString(req.target);
            // Names are lower-cased so lookups ignore the client's casing; if a name repeats,
            // QMap::insert keeps only the last value.
            for (const auto &[k, v] : req.headers)
                c.headers.insert(QByteArray::fromStdString(k).toLower(),
                                 QByteArray::fromStdString(v));
            c.body = QByteArray::fromStdString(req.body);
            {
                std::lock_guard lock(m_lock);
                m_requests.append(c);
            }
            res.set_content("ok", "text/plain");
        });
        m_http.start();
    }
    ~CaptureServer() { m_http.stop(); }
    int port() const { return m_http.port(); }
    QByteArray baseUrl() const
    {
        return "http://127.0.0.1:" + QByteArray::number(port()) + "/mtj/index.php?";
    }
    QList<CapturedRequest> take()
    {
        std::lock_guard lock(m_lock);
        // std::exchange returns everything captured so far and leaves the list empty, so each
        // take() yields only the requests since the previous call.
        return std::exchange(m_requests, {});
    }

private:
    LoopbackHttpServer m_http;
    std::mutex m_lock;
    QList<CapturedRequest> m_requests;
};

class RawServer {
public:
    enum class Mode {
        Silent, // accepts and never reads nor answers
        Canned, // reads one request, writes the canned bytes, closes
        Record, // reads until the peer goes quiet or closes
    };

    explicit RawServer(Mode mode, QByteArray canned = {}) : m_mode(mode), m_canned(canned)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves sin_port at 0, so the kernel picks a free port, which
        // getsockname then reads back into m_port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RawServer()
    {
        // run() checks m_stop between polls, so join can wait up to one read timeout (2 s in
        // Canned) before returning.
        m_stop = true;
        m_thread.join();
        // Silent connections stay open until here, so the client sees an accepted connection that
        // never answers.
        for (int fd : m_open)
            ::close(fd);
        ::close(m_fd);
    }
    int port() const { return m_port; }
    QByteArray received()
    {
        std::lock_guard lock(m_lock);
        return m_received;
    }

    // A port on which nothing listens.
    static int closedPort()
    {
        // Binding without listen and closing at once yields a port number that had no listener
        // when it was read.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

private:
    static bool readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // Header block plus as many body bytes as Content-Length announces.
    static bool requestComplete(const QByteArray &data)
    {
        // With "Content-Length: 5" and the blank line ending at index end, the request is complete
        // once data holds end + 4 + 5 bytes; with no such header, the headers alone are enough.
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        qint64 length = 0;
        for (const QByteArray &line : data.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        return data.size() >= end + 4 + length;
    }

    void run()
    {
        while (!m_stop) {
            if (!readable(m_fd, 50))
                continue;
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                continue;
            if (m_mode == Mode::Silent) {
                m_open.push_back(c);
                continue;
            }
            QByteArray data;
            char buf[4096];
            // Record ends a request after 500 ms of quiet; Canned allows 2000 ms between reads but
            // stops as soon as requestComplete holds. recv returning 0 or less means close or
            // error.
            while (!m_stop && readable(c, m_mode == Mode::Record ? 500 : 2000)) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                data.append(buf, n);
                if (m_mode == Mode::Canned && requestComplete(data))
                    break;
            }
            {
                std::lock_guard lock(m_lock);
                m_received += data;
            }
            // MSG_NOSIGNAL stops a client that has already closed from raising SIGPIPE in the test
            // process.
            if (m_mode == Mode::Canned)
                ::send(c, m_canned.constData(), size_t(m_canned.size()), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    Mode m_mode;
    QByteArray m_canned;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int> m_open;
    std::mutex m_lock;
    QByteArray m_received;
};

// The form body's reverse: "+" is a space, %XX a byte.
inline QByteArray formDecode(const QByteArray &encoded)
{
    // "+" must become a space before percent-decoding, so that a literal plus sent as %2B
    // survives: "a+b%2B" decodes to "a b+".
    QByteArray plus = encoded;
    plus.replace('+', ' ');
    return QByteArray::fromPercentEncoding(plus);
}
