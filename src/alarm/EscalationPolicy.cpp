#include "EscalationPolicy.h"

QString alarmNoticeKey(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation: return QStringLiteral("escalation");
    case AlarmNoticeKind::Reminder: return QStringLiteral("reminder");
    case AlarmNoticeKind::Recovery: return QStringLiteral("recovery");
    case AlarmNoticeKind::Test: return QStringLiteral("test");
    case AlarmNoticeKind::MonitorOff: return QStringLiteral("monitor-off");
    }
    return {};
}

QString alarmNoticeCaption(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation: return QStringLiteral("报警未确认");
    case AlarmNoticeKind::Reminder: return QStringLiteral("报警仍未确认");
    case AlarmNoticeKind::Recovery: return QStringLiteral("报警已解除");
    case AlarmNoticeKind::Test: return QStringLiteral("测试消息");
    case AlarmNoticeKind::MonitorOff: return QStringLiteral("监测已关闭，状况未知");
    }
    return {};
}

EscalationPolicy::EscalationPolicy(int afterMinutes, int repeatMinutes)
    : m_afterMs(qint64(afterMinutes) * 60000), m_repeatMs(qint64(repeatMinutes) * 60000)
{
}

void EscalationPolicy::feed(const AlarmTransition &t)
{
    Track &k = track(t.monitor);
    auto startCounting = [&k](const QDateTime &from) {
        k.countFrom = from;
        k.nextDue = QDateTime();
        k.round = 0;
    };
    switch (t.kind) {
    case AlarmEventKind::Raised:
        if (!k.active)
            k.since = t.since.isValid() ? t.since : t.at;
        k.active = true;
        k.detail = t.detail;
        k.sensors = t.sensors;
        // A repeated raise while already counting keeps the countdown.
        if (!k.countFrom.isValid())
            startCounting(t.at);
        break;
    case AlarmEventKind::Acknowledged:
    case AlarmEventKind::Shelved:
        k.countFrom = QDateTime();
        break;
    case AlarmEventKind::Rearmed:
        // Still due after the shelve: unacknowledged again, the grace counts from now.
        if (t.since.isValid()) {
            if (!k.active)
                k.since = t.since;
            k.active = true;
            if (!t.detail.isEmpty())
                k.detail = t.detail;
            if (!t.sensors.isEmpty())
                k.sensors = t.sensors;
            startCounting(t.at);
        }
        break;
    case AlarmEventKind::Cleared:
    case AlarmEventKind::SwitchedOff:
        if (k.escalated) {
            AlarmNotice n;
            n.kind = t.kind == AlarmEventKind::Cleared ? AlarmNoticeKind::Recovery
                                                       : AlarmNoticeKind::MonitorOff;
            n.monitor = t.monitor;
            n.at = t.at;
            n.since = k.since;
            n.detail = k.detail;
            n.sensors = k.sensors;
            m_recoveries.append(n);
        }
        k = Track();
        break;
    case AlarmEventKind::Escalated:
    case AlarmEventKind::DeliveryFailed:
    case AlarmEventKind::SettingChanged:
        break;
    }
}

QList<AlarmNotice> EscalationPolicy::poll(const QDateTime &now)
{
    QList<AlarmNotice> due;
    due.swap(m_recoveries);
    for (AlarmMonitor m : AllAlarmMonitors) {
        Track &k = track(m);
        if (!k.active || !k.countFrom.isValid())
            continue;
        if (!k.nextDue.isValid())
            k.nextDue = k.countFrom.addMSecs(m_afterMs);
        if (now < k.nextDue)
            continue;
        AlarmNotice n;
        n.kind = k.round == 0 ? AlarmNoticeKind::Escalation : AlarmNoticeKind::Reminder;
        n.monitor = m;
        n.at = now;
        n.since = k.since;
        n.detail = k.detail;
        n.sensors = k.sensors;
        n.round = ++k.round;
        due.append(n);
        k.escalated = true;
        if (m_repeatMs <= 0) {
            k.countFrom = QDateTime();
        } else {
            while (k.nextDue <= now)
                k.nextDue = k.nextDue.addMSecs(m_repeatMs);
        }
    }
    return due;
}
