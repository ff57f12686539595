#pragma once

// Watches how far the process's anonymous resident memory (heap and private mappings, not
// the page cache of files it writes) rises above where it stood when the watch began.

#include "ProcStatus.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

    // RssAnon in bytes, 0 when it cannot be read.
    static std::int64_t current() { return procStatusKb("RssAnon") * 1024; }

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
