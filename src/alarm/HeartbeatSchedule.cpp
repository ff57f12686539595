#include "HeartbeatSchedule.h"

HeartbeatSchedule::HeartbeatSchedule(std::chrono::milliseconds period) : m_period(period)
{}

void HeartbeatSchedule::setWatching(bool watching, TimePoint now)
{
    // A GET still in flight counts as the one a start sends: toggling does not make a burst.
    if (watching && !m_watching && !m_inFlight)
        m_next = now;
    m_watching = watching;
}

bool HeartbeatSchedule::due(TimePoint now) const
{
    return m_watching && !m_inFlight && now >= m_next;
}

std::optional<HeartbeatSchedule::TimePoint> HeartbeatSchedule::nextDue() const
{
    if (!m_watching || m_inFlight)
        return std::nullopt;
    return m_next;
}

void HeartbeatSchedule::started(TimePoint now)
{
    m_inFlight = true;
    m_next = now + m_period;
}

void HeartbeatSchedule::finished()
{
    m_inFlight = false;
}
