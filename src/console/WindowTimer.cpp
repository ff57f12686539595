#include "WindowTimer.h"

#include <algorithm>
#include <limits>

namespace {
quint64 MaxChunk = std::numeric_limits<int>::max();
}

void WindowTimer::setLongestPiece(int ms)
{
    MaxChunk = quint64(std::max(1, ms));
}

WindowTimer::WindowTimer(QObject *parent, quint32 interval) : QObject(parent), m_interval(interval)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &WindowTimer::onFire);
}

void WindowTimer::setEnabled(bool on)
{
    if (on == m_enabled)
        return;
    m_enabled = on;
    restart();
}

void WindowTimer::setInterval(quint32 ms)
{
    if (ms == m_interval)
        return;
    m_interval = ms;
    restart();
}

qint64 WindowTimer::remainingTime() const
{
    if (!m_timer.isActive())
        return -1;
    return qint64(m_left - m_chunk) + m_timer.remainingTime();
}

void WindowTimer::setHeld(bool held)
{
    if (held == m_held)
        return;
    m_held = held;
    restart();
}

void WindowTimer::restart()
{
    m_timer.stop();
    if (!m_enabled || m_held || m_interval == 0)
        return;
    m_left = m_interval;
    arm();
}

void WindowTimer::arm()
{
    m_chunk = std::min<quint64>(m_left, MaxChunk);
    // A period that fits runs as one repeating QTimer; a longer one is walked in pieces.
    m_timer.setSingleShot(m_interval > MaxChunk);
    m_timer.start(int(m_chunk));
}

void WindowTimer::onFire()
{
    if (m_interval <= MaxChunk) {
        emit timeout();
        return;
    }
    m_left -= m_chunk;
    if (m_left > 0) {
        arm();
        return;
    }
    // Re-armed before the tick so a handler that changes the timer has the last word.
    m_left = m_interval;
    arm();
    emit timeout();
}
