#pragma once

#include <QObject>
#include <QTimer>

// The window timer the monitors count on, over QTimer whose rules differ:
// - setting the period it already has changes nothing (QTimer restarts the count);
// - a different period restarts the count from that moment;
// - period 0 means no ticks while the timer stays enabled (QTimer would fire on every pass);
// - enabling starts a full period, so the first tick comes one period later;
// - periods are unsigned 32-bit milliseconds, beyond what one QTimer interval holds.
class WindowTimer : public QObject {
    Q_OBJECT
public:
    explicit WindowTimer(QObject *parent = nullptr, quint32 interval = 1000);

    bool enabled() const { return m_enabled; }
    void setEnabled(bool on);
    quint32 interval() const { return m_interval; }
    void setInterval(quint32 ms);

    // Held from a tick until its work is done: no ticks come meanwhile, and releasing starts a
    // full period, so a tick never overlaps the one before. Enabling and periods set while held
    // take effect on release.
    void setHeld(bool held);
    bool held() const { return m_held; }

    // True while ticks are coming: enabled with a non-zero period, not held.
    bool isTicking() const { return m_timer.isActive(); }
    // Milliseconds until the next tick, -1 when not ticking.
    qint64 remainingTime() const;

    // Longest single QTimer interval a period is walked in; tests shorten it to see a long
    // period run in pieces. Affects timers armed afterwards.
    static void setLongestPiece(int ms);

signals:
    void timeout();

private:
    void restart();
    void arm();
    void onFire();

    QTimer m_timer;
    quint32 m_interval;
    bool m_enabled = false;
    bool m_held = false;
    quint64 m_left = 0; // of the current period, when it spans several QTimer intervals
    quint64 m_chunk = 0;
};
