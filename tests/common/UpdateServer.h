/*
 * Serves two fixed paths over loopback HTTP for updater tests, each with a settable body and
 * failure switches. Handlers run on the server's thread while the test changes settings from its
 * own, so all state sits under m_mutex. m_changed is notified on each information request and each
 * switch change, waking both a held handler and a test in waitInfoHits. Tests call reset between
 * cases and the set functions before a request.
 */
#pragma once

// A loopback HTTP server for the updater: the information file, a release file, counters, and
// switches for the ways a server can misbehave.
#include "LoopbackHttp.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class UpdateServer {
public:
    static constexpr const char *kInfoPath = "/dl/Tarnisk/Qelvaro32.inf";
    static constexpr const char *kReleasePath = "/dl/Tarnisk/qelvaro-2.0.0.3";

    UpdateServer()
    {
        m_http.server().Get(kInfoPath, [this](const httplib::Request &, httplib::Response &res) {
            // The hit is counted before any hang, so waitInfoHits also sees a request that is
            // still being held.
            std::unique_lock lock(m_mutex);
            ++m_infoHits;
            m_changed.notify_all();
            if (m_hangInfo) {
                // wait_for releases the lock while it waits, so the test can clear the switch;
                // after 20 seconds the handler goes on regardless.
                m_changed.wait_for(lock, std::chrono::seconds(20),
                                   [this] { return !m_hangInfo || m_stopping; });
            }
            if (m_infoMissing) {
                res.status = 404;
                return;
            }
            res.set_content(m_info.toStdString(), "text/plain");
        });
        m_http.server().Get(kReleasePath, [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock lock(m_mutex);
            ++m_releaseHits;
            if (m_releaseMissing) {
                res.status = 404;
                return;
            }
            const std::string body = m_release.toStdString();
            const bool slow = m_slowRelease;
            // The body and the slow switch are copied before the lock is dropped. Sending then
            // never holds the mutex, and a later setRelease does not touch a transfer already
            // under way.
            lock.unlock();
            res.set_content_provider(
                body.size(), "application/octet-stream",
                [this, body, slow](size_t offset, size_t length, httplib::DataSink &sink) {
                    // In slow mode each call sends at most 8192 bytes after a 25 ms pause; a
                    // 20000-byte body goes out as 8192, 8192 and 3616 bytes over about 75 ms.
                    const size_t chunk = slow ? std::min<size_t>(length, 8192) : length;
                    if (slow) {
                        std::unique_lock l(m_mutex);
                        // Returning false once stopping is set ends the transfer, so shutdown does
                        // not wait out a slow download.
                        if (m_changed.wait_for(l, std::chrono::milliseconds(25),
                                               [this] { return m_stopping; }))
                            return false;
                    }
                    return sink.write(body.data() + offset, chunk);
                });
        });
        m_http.start();
    }

    ~UpdateServer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_hangInfo = false;
        }
        m_changed.notify_all();
        // stopping is set and the hang cleared first, so held handlers return. The server is
        // stopped here, not by its own destructor, because m_http is destroyed last and its
        // handlers use m_mutex.
        m_http.stop();
    }

    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_http.port()).arg(QLatin1String(path));
    }

    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_info.clear();
        m_release.clear();
        m_infoMissing = m_releaseMissing = m_hangInfo = m_slowRelease = false;
        m_infoHits = m_releaseHits = 0;
        // The notify lets a handler held by the hang switch re-check it and go on.
        m_changed.notify_all();
    }
    void setInfo(const QByteArray &text)
    {
        std::lock_guard lock(m_mutex);
        m_info = text;
    }
    void setRelease(const QByteArray &bytes)
    {
        std::lock_guard lock(m_mutex);
        m_release = bytes;
    }
    void setInfoMissing(bool on) { set(m_infoMissing, on); }
    void setReleaseMissing(bool on) { set(m_releaseMissing, on); }
    void setSlowRelease(bool on) { set(m_slowRelease, on); }
    void setHangInfo(bool on) { set(m_hangInfo, on); }

    int infoHits() const
    {
        std::lock_guard lock(m_mutex);
        return m_infoHits;
    }
    int releaseHits() const
    {
        std::lock_guard lock(m_mutex);
        return m_releaseHits;
    }
    // Waits until the information file has been asked for n times.
    bool waitInfoHits(int n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        // False when the limit passes before n requests have arrived.
        return m_changed.wait_for(lock, limit, [&] { return m_infoHits >= n; });
    }

private:
    void set(bool &flag, bool on)
    {
        std::lock_guard lock(m_mutex);
        flag = on;
        m_changed.notify_all();
    }

    LoopbackHttpServer m_http;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_info, m_release;
    bool m_infoMissing = false, m_releaseMissing = false, m_hangInfo = false, m_slowRelease = false,
         m_stopping = false;
    int m_infoHits = 0, m_releaseHits = 0;
};
