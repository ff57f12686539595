/*
 * Keeps the switched-on monitors as bits of m_on and the monotonic time of the last answer from
 * any of them; calls for a monitor that is off are ignored. due() needs a failure since that
 * answer and the limit elapsed: with the default 2 minutes, an answer at 0 and a failure at 30 s
 * make it due from 120 s, and detail() floors the minutes, so 185 s shows 3.
 */
#include "DatabaseLost.h"

#include <QDeadlineTimer>

DatabaseLostRule::DatabaseLostRule(int limitMinutes, Clock clock)
    : m_limitMs(qint64(limitMinutes) * 60'000),
      m_clock(clock ? std::move(clock) : Clock([] { return QDeadlineTimer::current().deadline(); }))
{}

void DatabaseLostRule::setClock(Clock clock)
{
    if (clock)
        m_clock = std::move(clock);
}

void DatabaseLostRule::switchedOn(AlarmMonitor m)
{
    // Only the first monitor switched on restarts the reckoning; later ones join a countdown
    // already running.
    if (m_on == 0) {
        // Watching begins: the time without an answer counts from here.
        m_lastAnswer = m_clock();
        m_failedSince = false;
    }
    m_on |= bit(m);
}

void DatabaseLostRule::switchedOff(AlarmMonitor m)
{
    m_on &= ~bit(m);
}

void DatabaseLostRule::answered(AlarmMonitor m)
{
    if (!(m_on & bit(m)))
        return;
    m_lastAnswer = m_clock();
    m_failedSince = false;
}

void DatabaseLostRule::failed(AlarmMonitor m)
{
    if (m_on & bit(m))
        m_failedSince = true;
}

bool DatabaseLostRule::due() const
{
    return anyOn() && m_failedSince && m_clock() - m_lastAnswer >= m_limitMs;
}

QString DatabaseLostRule::detail() const
{
    if (!due())
        return {};
    return QStringLiteral("已 %1 分钟无应答").arg((m_clock() - m_lastAnswer) / 60'000);
}
