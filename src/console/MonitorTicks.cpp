#include "MonitorTicks.h"

#include "JobThread.h"
#include "WindowTimer.h"
#include "funVolume.h"

MonitorTicks::MonitorTicks(QObject *parent)
    : QObject(parent), m_db(new JobThread(this)), m_audio(new JobThread(this))
{
    connect(m_db, &JobThread::finished, this, &MonitorTicks::workFinished);
    connect(m_audio, &JobThread::finished, this, &MonitorTicks::soundFinished);
}

MonitorTicks::~MonitorTicks()
{
    shutDown({});
}

bool MonitorTicks::start(int m, WindowTimer *timer, std::function<void()> work,
                         std::function<void()> apply)
{
    Slot &s = m_slots[m];
    if (s.running)
        return false;
    s.running = true;
    s.applied = false;
    s.startedGeneration = s.generation;
    s.timer = timer;
    s.apply = std::move(apply);
    s.lastSound = 0;
    s.clock.start();
    if (timer)
        timer->setHeld(true);
    s.work = m_db->run(std::move(work));
    return true;
}

void MonitorTicks::onDatabase(std::function<void()> work)
{
    m_db->run(std::move(work));
}

void MonitorTicks::drop(int m)
{
    ++m_slots[m].generation;
}

void MonitorTicks::play(const QString &name)
{
    const quint64 ticket = m_audio->run([name] { PlayAlarm(name); });
    ++m_soundsQueued;
    if (m_applying >= 0)
        m_slots[m_applying].lastSound = ticket;
}

bool MonitorTicks::busy() const
{
    for (const Slot &s : m_slots) {
        if (s.running)
            return true;
    }
    return m_soundsQueued > 0 || m_db->pending() > 0;
}

void MonitorTicks::workFinished(quint64 ticket)
{
    for (int m = 0; m < Monitors; ++m) {
        Slot &s = m_slots[m];
        if (!s.running || s.work != ticket)
            continue;
        const qint64 took = s.clock.elapsed();
        s.overrunMs = s.timer && took > qint64(s.timer->interval()) ? took : 0;
        const std::function<void()> apply = std::move(s.apply);
        s.apply = nullptr;
        if (s.generation == s.startedGeneration && apply && !m_shut) {
            // An apply may show a box, whose loop may apply another monitor's results.
            const int outer = m_applying;
            m_applying = m;
            apply();
            m_applying = outer;
        }
        s.applied = true;
        if (s.lastSound == 0 || s.lastSound <= m_soundsDone)
            end(m);
        return;
    }
}

void MonitorTicks::soundFinished(quint64 ticket)
{
    m_soundsDone = ticket;
    --m_soundsQueued;
    for (int m = 0; m < Monitors; ++m) {
        const Slot &s = m_slots[m];
        if (s.running && s.applied && s.lastSound != 0 && s.lastSound <= ticket)
            end(m);
    }
}

void MonitorTicks::end(int m)
{
    Slot &s = m_slots[m];
    s.running = false;
    s.lastSound = 0;
    if (s.timer)
        s.timer->setHeld(false);
    emit tickEnded(m);
}

void MonitorTicks::shutDown(const std::function<void()> &hurry)
{
    m_shut = true;
    m_db->shutDown(hurry);
    m_audio->shutDown();
}
