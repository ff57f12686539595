/*
 * Runs each monitor's tick in two phases: its work on a database job thread, then its apply on the
 * owning thread when that job finishes, with an optional first callback in between. A Slot per
 * monitor holds the tick's callbacks, its job ticket, a generation that drop bumps to discard
 * stale results, and the last sound the tick queued. The tick's timer stays held until the apply
 * has run and that sound has finished. Sounds and speech go to a second job thread, and speech is
 * gathered into a shared round so a burst of alarms can end in one summary.
 */
#include "MonitorTicks.h"

#include "JobThread.h"
#include "SpeechSynth.h"
#include "WindowTimer.h"
#include "funVolume.h"

#include <QDebug>

MonitorTicks::MonitorTicks(QObject *parent)
    : QObject(parent), m_db(new JobThread(this)), m_audio(new JobThread(this)),
      m_round(std::make_shared<SpeechRound>())
{
    connect(m_db, &JobThread::reached, this, &MonitorTicks::firstReached);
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
    return start(m, timer, std::move(work), {}, std::move(apply));
}

bool MonitorTicks::start(int m, WindowTimer *timer, std::function<void()> work,
                         std::function<void()> first, std::function<void()> apply)
{
    Slot &s = m_slots[m];
    // A monitor whose previous tick has not ended is refused, so its ticks never overlap.
    if (s.running)
        return false;
    s.running = true;
    s.applied = false;
    // Remembered so that the results of a tick overtaken by drop are thrown away while the tick
    // still ends.
    s.startedGeneration = s.generation;
    s.timer = timer;
    s.first = std::move(first);
    s.firstRun = false;
    s.apply = std::move(apply);
    s.lastSound = 0;
    s.clock.start();
    if (timer)
        timer->setHeld(true);
    s.work = m_db->run(std::move(work));
    return true;
}

void MonitorTicks::firstPartDone()
{
    JobThread::announce();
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
    queueSound([name] { PlayAlarm(name); });
}

quint64 MonitorTicks::queueSound(std::function<void()> job)
{
    const quint64 ticket = m_audio->run(std::move(job));
    ++m_soundsQueued;
    // A sound queued from inside a first or apply callback belongs to that monitor's tick, which
    // then waits for the sound to finish.
    if (m_applying >= 0)
        m_slots[m_applying].lastSound = ticket;
    return ticket;
}

void MonitorTicks::setSpeech(std::unique_ptr<SpeechSynth> synth)
{
    m_synth = std::move(synth);
}

void MonitorTicks::speak(int key, const SpokenAlarm &alarm)
{
    if (!m_synth || m_shut)
        return;
    int index = 0;
    {
        std::lock_guard lock(m_round->mutex);
        // When every queued speech is done, a new round starts from empty.
        if (m_round->done == m_round->queued) {
            m_round->alarms.clear();
            m_round->queued = m_round->done = 0;
            m_round->spoken = 0;
            m_round->summarized = false;
        }
        index = int(m_round->alarms.size());
        m_round->alarms << alarm;
        ++m_round->queued;
    }
    // The job owns what it uses (the window may go while it runs), the flag alone: allocated
    // apart from its count, it is freed on the audio thread once the job is done.
    std::shared_ptr<std::atomic_bool> cancel(new std::atomic_bool(false));
    const std::weak_ptr<std::atomic_bool> handle = cancel;
    const quint64 ticket =
        queueSound([synth = m_synth, round = m_round, cancel = std::move(cancel), index] {
            const QString text = round->textFor(index);
            if (!text.isEmpty() && !cancel->load()) {
                const SpeechResult r = synth->synthesize(ApplyPronunciations(text), cancel.get());
                if (r.ok)
                    PlayAlarmWave(QStringLiteral("speech"), r.wave, cancel.get());
                else if (!r.canceled)
                    qWarning().noquote() << "Spoken detail:" << r.error;
            }
            std::lock_guard lock(round->mutex);
            // Counted even when nothing was said or the job was cancelled, so the round can still
            // empty.
            ++round->done;
        });
    m_speeches << Speech{ticket, key, handle};
}

QString MonitorTicks::SpeechRound::textFor(int index)
{
    std::lock_guard lock(mutex);
    // Decided when its turn comes: alarms that joined meanwhile count.
    const int n = int(alarms.size());
    if (summarized)
        return {};
    const int unsaid = n - spoken;
    // With alarms A to E queued before A's turn: A is said alone, B to D get nothing, and E gets
    // the summary built from the list starting at A. In a round of one or two alarms, each alarm
    // is said alone.
    if (n <= 2 || spoken == 0 || unsaid == 1) {
        ++spoken;
        return SpokenDetail(alarms[index]);
    }
    // The summary comes with the last one, for all not said.
    if (index < n - 1)
        return {};
    // Once the round is summarised, any later alarm in the same round gets empty text.
    summarized = true;
    return SpokenDetails(alarms.mid(n - unsaid - 1)).constLast();
}

void MonitorTicks::hush(int key)
{
    for (const Speech &s : std::as_const(m_speeches)) {
        if (s.key != key)
            continue;
        // A flag whose job has already been freed can no longer be locked and is skipped.
        if (const auto cancel = s.cancel.lock())
            cancel->store(true);
    }
}

bool MonitorTicks::busy() const
{
    for (const Slot &s : m_slots) {
        if (s.running)
            return true;
    }
    return m_soundsQueued > 0 || m_db->pending() > 0;
}

void MonitorTicks::firstReached(quint64 ticket)
{
    for (int m = 0; m < Monitors; ++m) {
        const Slot &s = m_slots[m];
        if (s.running && s.work == ticket) {
            runFirst(m);
            return;
        }
    }
}

void MonitorTicks::runFirst(int m)
{
    Slot &s = m_slots[m];
    // first runs at most once per tick, and never for a dropped tick or after shutdown.
    if (s.firstRun || !s.first || s.generation != s.startedGeneration || m_shut)
        return;
    s.firstRun = true;
    // A copy: a box it shows may run a loop that hands the slot's own on to be freed.
    const std::function<void()> first = s.first;
    const int outer = m_applying;
    m_applying = m;
    first();
    m_applying = outer;
}

void MonitorTicks::workFinished(quint64 ticket)
{
    for (int m = 0; m < Monitors; ++m) {
        Slot &s = m_slots[m];
        if (!s.running || s.work != ticket)
            continue;
        const qint64 took = s.clock.elapsed();
        // The overrun is the whole duration when it passes the timer's interval: 1300 ms against a
        // 1000 ms interval records 1300, while 900 ms records 0.
        s.overrunMs = s.timer && took > qint64(s.timer->interval()) ? took : 0;
        // Runs first now if the work never got it called earlier, so that it comes before apply.
        runFirst(m);
        std::function<void()> first = std::move(s.first);
        s.first = nullptr;
        std::function<void()> apply = std::move(s.apply);
        s.apply = nullptr;
        if (s.generation == s.startedGeneration && apply && !m_shut) {
            // An apply may show a box, whose loop may apply another monitor's results.
            const int outer = m_applying;
            m_applying = m;
            apply();
            m_applying = outer;
        }
        // The results it holds may be thousands of rows: freed on the tick thread, not here.
        m_db->run([first = std::move(first), done = std::move(apply)] {});
        s.applied = true;
        // The tick ends now unless a sound its callbacks queued is still pending; in that case
        // soundFinished ends it later.
        if (s.lastSound == 0 || s.lastSound <= m_soundsDone)
            end(m);
        return;
    }
}

void MonitorTicks::soundFinished(quint64 ticket)
{
    m_soundsDone = ticket;
    --m_soundsQueued;
    // Speeches up to the finished ticket are forgotten, so hush no longer reaches them.
    m_speeches.removeIf([ticket](const Speech &s) { return s.ticket <= ticket; });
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
    // Set first, so no new speech, first or apply runs while the threads wind down.
    m_shut = true;
    for (const Speech &s : std::as_const(m_speeches)) {
        if (const auto cancel = s.cancel.lock())
            cancel->store(true);
    }
    m_db->shutDown(hurry);
    m_audio->shutDown();
}
