#pragma once

#include "AlarmTransition.h"

#include <QString>

#include <functional>

// Whether the console has lost the database: some monitor is switched on, and none of those
// switched on has had an answer for the limit although one has asked since. It clears at the
// first answer. A monitor whose periods are longer than the limit is not lost merely because it
// has not asked: only a failed call after the last answer starts the reckoning.
class DatabaseLostRule {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    explicit DatabaseLostRule(int limitMinutes = 2, Clock clock = {});
    void setClock(Clock clock);

    void switchedOn(AlarmMonitor m);
    void switchedOff(AlarmMonitor m);
    // A call of monitor m reached the database (whatever the answer held), or did not.
    void answered(AlarmMonitor m);
    void failed(AlarmMonitor m);

    bool anyOn() const { return m_on != 0; }
    bool isOn(AlarmMonitor m) const { return m_on & bit(m); }
    bool due() const;
    // "已 3 分钟无应答"; empty when not due.
    QString detail() const;

private:
    static unsigned bit(AlarmMonitor m) { return 1u << unsigned(m); }

    qint64 m_limitMs;
    Clock m_clock;
    unsigned m_on = 0;
    qint64 m_lastAnswer = 0; // or when watching began
    bool m_failedSince = false;
};
