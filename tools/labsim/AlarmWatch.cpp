/*
 * Counts, per monitor, how many scheduled checks found an alarm due against the lab database
 * reached through the TMyDM data module. check(second) picks each monitor whose period divides
 * that second, asks due() for a verdict and records the tick, the due count and the first due
 * second in m_tally. share() and summary() only read those tallies. The constructor has to run
 * before any sampling check, because it is what puts the sampling statement into SQLQueryB.
 */
#include "AlarmWatch.h"

#include "MonitorStatements.h"
#include "SysUtils.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QStringList>

namespace labsim {

namespace {
// The window's initial texts: periods in seconds, thresholds inclusive, N latest readings.
constexpr int kPoolPeriod = 10;
constexpr int kPoolThreshold = 210;
constexpr int kClimatePeriod = 60;
constexpr int kClimateReadings = 2;
constexpr int kSamplingPeriod = 20;
constexpr int kSamplingThreshold = 32;
} // namespace

AlarmWatch::AlarmWatch(TMyDM &dm) : m_dm(dm)
{
    // The statement is set once here, and due() afterwards only opens or refreshes SQLQueryB.
    m_dm.SQLQueryB.setSql(SqlSamplingCount);
}

int AlarmWatch::periodSeconds(Monitor m)
{
    switch (m) {
    case Pool:
        return kPoolPeriod;
    case Climate:
        return kClimatePeriod;
    case Sampling:
        return kSamplingPeriod;
    }
    // Reached only for a value outside the three enumerators.
    return 0;
}

QString AlarmWatch::name(Monitor m)
{
    switch (m) {
    case Pool:
        return QStringLiteral("pool");
    case Climate:
        return QStringLiteral("climate");
    case Sampling:
        return QStringLiteral("sampling");
    }
    return {};
}

bool AlarmWatch::due(Monitor m)
{
    switch (m) {
    case Pool:
        // -2 (a failed query) stays below any sensible threshold, as in the window.
        return m_dm.QueryInteger(SqlCurrentProcesses) >= kPoolThreshold;
    case Climate:
        try {
            // Alarms when the latest kClimateReadings (2) readings are not within tolerance; any
            // exception yields no alarm.
            return !ReadingsWithinTolerance(m_dm.SQLQueryC, kClimateReadings);
        } catch (...) {
            return false; // the tick swallows it
        }
    case Sampling:
        try {
            // Opened on the first sampling tick and refreshed on later ones, so every tick reruns
            // the count.
            DbQuery &q = m_dm.SQLQueryB;
            if (q.isOpen())
                q.refresh();
            else
                q.open();
            return StrToInt(q.field(0).asString()) >= kSamplingThreshold;
        } catch (const Exception &) {
            return false; // "失败", no alarm
        }
    }
    return false;
}

QList<AlarmWatch::Monitor> AlarmWatch::check(int second)
{
    QList<Monitor> found;
    if (second <= 0)
        return found;
    for (Monitor m : Monitors) {
        // At second 60, all three monitors tick (periods 10, 60, 20); at second 30, only pool
        // does.
        if (second % periodSeconds(m) != 0)
            continue;
        Tally &t = m_tally[m];
        ++t.ticks;
        if (due(m)) {
            ++t.due;
            // Set only while still -1, so it keeps the first due second that check() was given.
            if (t.firstDue < 0)
                t.firstDue = second;
            found << m;
        }
    }
    return found;
}

double AlarmWatch::share(Monitor m) const
{
    const Tally &t = m_tally[m];
    // Three due of 12 ticks gives 0.25; a monitor that never ticked reports 0 rather than dividing
    // by zero.
    return t.ticks > 0 ? double(t.due) / t.ticks : 0.0;
}

QString AlarmWatch::summary() const
{
    QStringList parts;
    for (Monitor m : Monitors) {
        const Tally &t = m_tally[m];
        // Gives parts such as "pool 3/12 (25.0 %, first at 40 s)", joined with "; ".
        parts << QStringLiteral("%1 %2/%3 (%4 %, first at %5)")
                     .arg(name(m))
                     .arg(t.due)
                     .arg(t.ticks)
                     .arg(100.0 * share(m), 0, 'f', 1)
                     .arg(t.firstDue < 0 ? QStringLiteral("never")
                                         : QStringLiteral("%1 s").arg(t.firstDue));
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace labsim
