#pragma once

#include "AlarmTransition.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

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
    QDateTime at;         // when it became due
    QDateTime since;      // when the alarm was raised
    QString detail;       // "value ≥ threshold", or the sensors
    QStringList sensors;
    int round = 0;        // 1 for the escalation, 2, 3, ... for reminders
};

// When an alarm is worth a message. Fed every transition of the alarm states, and asked with
// poll(now) (the console's clock; often, e.g. every few seconds) which messages are due.
//
// An alarm's countdown starts when it is raised (or re-armed while still due). After
// afterMinutes unacknowledged it is escalated once; still unacknowledged, again every
// repeatMinutes (0 = never). Acknowledging or shelving stops the countdown. When an acknowledged
// alarm is raised again without having cleared (a climate set that grew), the countdown starts
// afresh from that raise and its first message is an escalation again: someone was there a
// moment ago, so the same grace applies. Clearing an alarm that was escalated at any time since
// it was first raised sends a recovery message; one that never was escalated clears silently. Switching the monitor
// off ends it the same way, but its message says the state is unknown, not that it cleared.
// When poll() falls behind by several repeats, one reminder goes out, not one per missed repeat.
class EscalationPolicy {
public:
    EscalationPolicy(int afterMinutes, int repeatMinutes);

    void feed(const AlarmTransition &t);
    // Messages due at now, recoveries first; each is returned once.
    QList<AlarmNotice> poll(const QDateTime &now);

private:
    struct Track {
        bool active = false;      // raised and not cleared
        bool escalated = false;   // a message went out since it was raised
        QDateTime countFrom;      // invalid: not counting (acknowledged, shelved, normal)
        QDateTime nextDue;
        int round = 0;
        QDateTime since;
        QString detail;
        QStringList sensors;
    };

    Track &track(AlarmMonitor m) { return m_tracks[size_t(m)]; }

    qint64 m_afterMs;
    qint64 m_repeatMs;
    std::array<Track, std::size(AllAlarmMonitors)> m_tracks;
    QList<AlarmNotice> m_recoveries;
};
