#pragma once

// Watches how far the process's anonymous resident memory (heap and private mappings, not
// the page cache of files it writes) rises above where it stood when the watch began.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

class AnonMemoryWatch {
public:
    AnonMemoryWatch() : m_base(current()), m_peak(m_base)
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                m_peak = std::max<std::int64_t>(m_peak, current());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    AnonMemoryWatch(const AnonMemoryWatch &) = delete;
    AnonMemoryWatch &operator=(const AnonMemoryWatch &) = delete;
    ~AnonMemoryWatch() { stop(); }

    // Highest rise seen so far, in bytes; stops the watch.
    std::int64_t peakRise()
    {
        stop();
        return m_peak - m_base;
    }

    // RssAnon of /proc/self/status in bytes, 0 when it cannot be read. Allocates nothing, so
    // that watching does not itself grow the heap (or a sanitizer's quarantine).
    static std::int64_t current()
    {
        char text[8192];
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        const ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0)
            return 0;
        text[n] = '\0';
        const char *line = std::strstr(text, "\nRssAnon:");
        return line ? std::strtoll(line + 9, nullptr, 10) * 1024 : 0;
    }

private:
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        m_peak = std::max<std::int64_t>(m_peak, current());
    }

    std::int64_t m_base;
    std::atomic<std::int64_t> m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
