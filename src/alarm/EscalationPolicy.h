#pragma once

#include "AlarmTransition.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// Why a message goes out.
enum class AlarmNoticeKind : quint8 {
    Escalation, // unacknowledged for after_minutes
    Reminder,   // still unacknowledged, every repeat_minutes after that
    Recovery,   // cleared after having been escalated
    Test,       // "发送测试消息"
    MonitorOff, // its monitor was switched off after it had been escalated: state unknown
};

QString alarmNoticeKey(AlarmNoticeKind k);
QString alarmNoticeCaption(AlarmNoticeKind k);

// One message to send, before it is shaped for a channel.
struct AlarmNotice {
    AlarmNoticeKind kind = AlarmNoticeKind::Escalation;
    AlarmMonitor monitor = AlarmMonitor::Pool;
    QDateTime at;    // when it became due
    QDateTime since; // when the alarm was raised
    QString detail;  // "value ≥ threshold", or the sensors
    QStringList sensors;
    int round = 0; // 1 for the escalation, 2, 3, ... for reminders
};

// When an alarm is worth a message. Fed every transition of the alarm states, and asked with
// poll(now) (often, e.g. every few seconds) which messages are due.
//
// An alarm's countdown starts when it is raised (or re-armed while still due). After
// afterMinutes unacknowledged it is escalated once; still unacknowledged, again every
// repeatMinutes (0 = never). Acknowledging or shelving stops the countdown. When an acknowledged
// alarm is raised again without having cleared (a climate set that grew), the countdown starts
// afresh from that raise and its first message is an escalation again: someone was there a
// moment ago, so the same grace applies. Clearing an alarm that was escalated at any time since
// it was first raised sends a recovery message, also while it is shelved; one that never was
// escalated clears silently, and the next raise is a new occurrence. Switching the monitor off
// ends it the same way, but its message says the state is unknown, not that it cleared.
// When poll() falls behind by several repeats, one reminder goes out, not one per missed repeat.
//
// Durations count on a monotonic clock (milliseconds from any origin), so setting the PC's clock
// neither delays nor hurries a message; the wall-clock times only go into the messages. The
// overloads without one use the wall clock as the monotonic one.
//
// Across a restart: saved(m) is what an occurrence needs to outlive the console, restore() hands
// it back. A restored occurrence is taken up by the next raise of its monitor (the countdown keeps
// counting from the stored start, so a console restarted every few minutes still escalates), or
// ended by a deciding tick that finds the monitor normal (a recovery if it had been escalated).
class EscalationPolicy {
public:
    // One occurrence as it outlives the console; wall-clock times.
    struct Saved {
        QDateTime since;
        QDateTime countFrom; // invalid: not counting (acknowledged, shelved)
        bool escalated = false;
        int round = 0;
        QString detail;
        QStringList sensors;

        bool operator==(const Saved &) const = default;
    };

    EscalationPolicy(int afterMinutes, int repeatMinutes);

    void feed(const AlarmTransition &t);
    void feed(const AlarmTransition &t, qint64 monotonicMs);
    // Messages due at now, recoveries first; each is returned once.
    QList<AlarmNotice> poll(const QDateTime &now);
    QList<AlarmNotice> poll(const QDateTime &now, qint64 monotonicMs);
    // A tick of m decided: a restored occurrence that is not due any more is over.
    void decided(AlarmMonitor m, bool due, const QDateTime &now);

    // Nothing (no value) when m has no occurrence to remember.
    std::optional<Saved> saved(AlarmMonitor m) const;
    void restore(AlarmMonitor m, const Saved &s, const QDateTime &now, qint64 monotonicMs);

private:
    struct Track {
        bool active = false;     // raised and not cleared
        bool escalated = false;  // a message went out since it was raised
        bool counting = false;   // false: acknowledged, shelved, normal
        qint64 countFrom = 0;    // monotonic
        QDateTime countFromWall; // the same moment for a restart
        bool nextKnown = false;
        qint64 nextDue = 0; // monotonic
        int round = 0;
        QDateTime since;
        QString detail;
        QStringList sensors;
    };

    Track &track(AlarmMonitor m) { return m_tracks[size_t(m)]; }
    void adopt(Track &k, const Saved &s, const QDateTime &now, qint64 monotonicMs) const;
    void end(AlarmMonitor m, AlarmNoticeKind kind, const QDateTime &at, const Track &k);

    qint64 m_afterMs;
    qint64 m_repeatMs;
    std::array<Track, std::size(AllAlarmMonitors)> m_tracks;
    // Restored occurrences not yet taken up by a raise.
    std::array<std::optional<Saved>, std::size(AllAlarmMonitors)> m_restored;
    QList<AlarmNotice> m_recoveries;
};
