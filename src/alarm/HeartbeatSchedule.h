#pragma once

// When the dead-man's switch sends. Times are points on a monotonic clock that the owner reads
// and hands in, so a clock set back or forward changes nothing and tests need not wait.
//
// While watching: one GET at once when watching starts, then one every period, counted from
// the start of the previous one. Never two in flight: a GET still running when the next is due
// delays that one until it ends. A failed GET is not retried; the next period's GET is the
// retry. Not watching: nothing is due (one in flight is left to end).

#include <chrono>
#include <optional>

class HeartbeatSchedule {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    explicit HeartbeatSchedule(std::chrono::milliseconds period);

    // A start (false to true) makes a GET due at once, unless one is still in flight.
    void setWatching(bool watching, TimePoint now);
    bool watching() const { return m_watching; }

    // True when a GET should start now.
    bool due(TimePoint now) const;
    // When the next GET falls due; nullopt while none will (not watching, or one in flight).
    std::optional<TimePoint> nextDue() const;

    // The owner started a GET at now / saw it end.
    void started(TimePoint now);
    void finished();
    bool inFlight() const { return m_inFlight; }

private:
    std::chrono::milliseconds m_period;
    bool m_watching = false;
    bool m_inFlight = false;
    TimePoint m_next{};
};
