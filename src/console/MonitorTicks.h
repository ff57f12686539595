#pragma once

#include "SpokenDetail.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class JobThread;
class SpeechSynth;
class WindowTimer;

// The monitors' ticks away from the window. A tick's database work runs on the tick thread (one
// for all monitors, so their statements keep their order on the one connection); its results
// are applied on the window's thread when they arrive; the recordings the apply asks for play
// on the audio thread, one after the other in the order asked. From its start until its last
// recording has ended a tick holds its monitor's timer, so a monitor never overlaps itself and
// its next period starts only then.
class MonitorTicks : public QObject {
    Q_OBJECT
public:
    static constexpr int Monitors = 3;

    explicit MonitorTicks(QObject *parent = nullptr);
    ~MonitorTicks() override;

    // Starts monitor m's tick: work on the tick thread, then apply on this one. False (nothing
    // started) while m's previous tick is still running.
    bool start(int m, WindowTimer *timer, std::function<void()> work, std::function<void()> apply);
    // A tick whose results come in two parts: the work calls firstPartDone() on the tick thread
    // once what `first` applies is complete, and goes on; `first` runs on this thread then,
    // beside the rest of the work (or, if the work never called it, just before apply).
    bool start(int m, WindowTimer *timer, std::function<void()> work, std::function<void()> first,
               std::function<void()> apply);
    static void firstPartDone();
    // Runs work on the tick thread behind what is queued there, with no tick of its own.
    void onDatabase(std::function<void()> work);
    // The monitor was switched off: the results of its running tick are dropped.
    void drop(int m);
    // Queues a recording; asked from inside an apply, that tick ends only after it.
    void play(const QString &name);
    // Speaks alarms' details after their recordings through this synthesizer (used on the audio
    // thread only); none: recordings alone.
    void setSpeech(std::unique_ptr<SpeechSynth> synth);
    bool speaks() const { return bool(m_synth); }
    // Queues the spoken detail of alarm `key` behind what is queued (asked from inside an apply,
    // that tick ends only after it). Alarms whose speech is queued while an earlier one's is
    // still to come form one round: beyond SpokenDetails' phrases for the round, nothing more is
    // said.
    void speak(int key, const SpokenAlarm &alarm);
    // The alarm was acknowledged: its speech, queued or sounding, stops at once.
    void hush(int key);
    // A tick is running, work is queued on the tick thread, or a recording is queued or playing.
    bool busy() const;
    // The last tick of m took longer than its timer's period: its database time in ms, else 0.
    qint64 overrun(int m) const { return m_slots[m].overrunMs; }

    // Drops what is queued and waits for what runs; hurry (from this thread) lets a running
    // database call give up at once.
    void shutDown(const std::function<void()> &hurry);

signals:
    // A tick has ended, its recordings included (also one whose results were dropped).
    void tickEnded(int m);

private:
    struct Slot {
        bool running = false;
        bool applied = false;   // its results are in (or dropped): only recordings may remain
        quint64 generation = 0; // counts switch-offs: results of an older one are dropped
        quint64 startedGeneration = 0;
        quint64 work = 0;      // the tick thread's ticket of its work
        quint64 lastSound = 0; // the audio thread's ticket of its last recording, 0: none
        WindowTimer *timer = nullptr;
        std::function<void()> first;
        bool firstRun = false;
        std::function<void()> apply;
        QElapsedTimer clock;
        qint64 overrunMs = 0;
    };
    // The alarms of the current round, shared with the speech on the audio thread.
    struct SpeechRound {
        std::mutex mutex;
        QList<SpokenAlarm> alarms;
        int queued = 0;
        int done = 0;
        int spoken = 0;          // phrases said in full
        bool summarized = false; // "另有两条报警" was said: the rest stay silent
        // What the alarm at index says when its turn comes: its phrase, the round's summary
        // (by the last alarm of a round of more than two), or nothing.
        QString textFor(int index);
    };
    struct Speech {
        quint64 ticket = 0;
        int key = 0;
        // Owned by the job alone, so it goes with the job on the audio thread.
        std::weak_ptr<std::atomic_bool> cancel;
    };
    quint64 queueSound(std::function<void()> job);
    void firstReached(quint64 ticket);
    void runFirst(int m);
    void workFinished(quint64 ticket);
    void soundFinished(quint64 ticket);
    void end(int m);

    JobThread *m_db;
    JobThread *m_audio;
    std::array<Slot, Monitors> m_slots;
    int m_applying = -1; // the monitor whose results are being applied
    bool m_shut = false;
    quint64 m_soundsDone = 0;
    int m_soundsQueued = 0;
    std::shared_ptr<SpeechSynth> m_synth;
    std::shared_ptr<SpeechRound> m_round;
    QList<Speech> m_speeches; // queued or sounding
};
