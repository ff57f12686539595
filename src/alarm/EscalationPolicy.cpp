/*
 * Turns the alarm history into messages: feed() keeps one Track per monitor that counts from a
 * raise or re-arm until acknowledgement or shelve, and poll() issues the first escalation after
 * the grace, then reminders each repeat period, on a monotonic timeline. Ending an escalated alarm
 * queues a recovery or monitor-off notice that the next poll hands out. Across a restart, saved()
 * gives what to store; restore() or the next raise adopts it, mapping the stored wall-clock start
 * onto the current monotonic clock, and decided() reports an alarm that cleared meanwhile.
 */
#include "EscalationPolicy.h"

#include <limits>

QString alarmNoticeKey(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation:
        return QStringLiteral("escalation");
    case AlarmNoticeKind::Reminder:
        return QStringLiteral("reminder");
    case AlarmNoticeKind::Recovery:
        return QStringLiteral("recovery");
    case AlarmNoticeKind::Test:
        return QStringLiteral("test");
    case AlarmNoticeKind::MonitorOff:
        return QStringLiteral("monitor-off");
    }
    return {};
}

QString alarmNoticeCaption(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation:
        return QStringLiteral("报警未确认");
    case AlarmNoticeKind::Reminder:
        return QStringLiteral("报警仍未确认");
    case AlarmNoticeKind::Recovery:
        return QStringLiteral("报警已解除");
    case AlarmNoticeKind::Test:
        return QStringLiteral("测试消息");
    case AlarmNoticeKind::MonitorOff:
        return QStringLiteral("监测已关闭，状况未知");
    }
    return {};
}

// Minutes are widened to qint64 before multiplying; a repeat of zero or less means no reminders.
EscalationPolicy::EscalationPolicy(int afterMinutes, int repeatMinutes)
    : m_afterMs(qint64(afterMinutes) * 60000), m_repeatMs(qint64(repeatMinutes) * 60000)
{}

namespace {

constexpr qint64 Never = std::numeric_limits<qint64>::max();

} // namespace

void EscalationPolicy::feed(const AlarmTransition &t)
{
    // The wall clock's milliseconds serve as the monotonic reading here, so a clock set back or
    // forward shifts the countdown.
    feed(t, t.at.toMSecsSinceEpoch());
}

void EscalationPolicy::feed(const AlarmTransition &t, qint64 monotonicMs)
{
    Track &k = track(t.monitor);
    // The state stored before a restart, kept until an event for this monitor adopts or discards
    // it.
    std::optional<Saved> &restored = m_restored[size_t(t.monitor)];
    auto startCounting = [&] {
        k.counting = true;
        k.countFrom = monotonicMs;
        k.countFromWall = t.at;
        k.nextKnown = false;
        k.round = 0;
    };
    switch (t.kind) {
    case AlarmEventKind::Raised:
        // A raise of an alarm already active keeps its since and escalated flag; only a first
        // raise starts a new Track, taking over a stored one when present.
        if (!k.active) {
            k = Track();
            k.active = true;
            k.since = t.since.isValid() ? t.since : t.at;
            if (restored) {
                // The same occurrence as before the restart: its start and countdown go on.
                adopt(k, *restored, t.at, monotonicMs);
                restored.reset();
            }
        }
        k.detail = t.detail;
        k.sensors = t.sensors;
        // A repeated raise while already counting keeps the countdown.
        if (!k.counting)
            startCounting();
        break;
    case AlarmEventKind::Acknowledged:
    // Only counting stops: the Track stays active, so a later Cleared still knows whether an
    // escalation went out and owes a recovery.
    case AlarmEventKind::Shelved:
        k.counting = false;
        break;
    case AlarmEventKind::Rearmed:
        // Still due after the shelve: unacknowledged again, the grace counts from now. Not due
        // (it cleared while shelved): nothing is left to count.
        if (t.since.isValid()) {
            if (!k.active) {
                k = Track();
                k.active = true;
                k.since = t.since;
                if (restored) {
                    adopt(k, *restored, t.at, monotonicMs);
                    restored.reset();
                }
            }
            if (!t.detail.isEmpty())
                k.detail = t.detail;
            if (!t.sensors.isEmpty())
                k.sensors = t.sensors;
            // The countdown restarts in full at round 0, whether or not the alarm had escalated
            // before the shelve.
            startCounting();
        }
        break;
    case AlarmEventKind::Cleared:
    case AlarmEventKind::SwitchedOff: {
        Track ended = k;
        // An end arriving before any raise after a restart: the stored track decides whether a
        // notice is owed.
        if (!ended.active && restored)
            adopt(ended, *restored, t.at, monotonicMs);
        end(t.monitor,
            t.kind == AlarmEventKind::Cleared ? AlarmNoticeKind::Recovery
                                              : AlarmNoticeKind::MonitorOff,
            t.at, ended);
        k = Track();
        restored.reset();
        break;
    }
    case AlarmEventKind::Escalated:
    case AlarmEventKind::DeliveryFailed:
    case AlarmEventKind::SettingChanged:
    case AlarmEventKind::ReportGenerated:
    case AlarmEventKind::ReportMailed:
    case AlarmEventKind::ReportFailed:
        break;
    }
}

void EscalationPolicy::end(AlarmMonitor m, AlarmNoticeKind kind, const QDateTime &at,
                           const Track &k)
{
    // Nobody was told of an alarm that never escalated, so its end sends nothing.
    if (!k.escalated)
        return;
    AlarmNotice n;
    n.kind = kind;
    n.monitor = m;
    n.at = at;
    n.since = k.since;
    n.detail = k.detail;
    n.sensors = k.sensors;
    m_recoveries.append(n);
}

void EscalationPolicy::adopt(Track &k, const Saved &s, const QDateTime &now,
                             qint64 monotonicMs) const
{
    k.active = true;
    k.since = s.since;
    k.escalated = s.escalated;
    k.detail = s.detail;
    k.sensors = s.sensors;
    k.counting = s.countFrom.isValid();
    if (!k.counting)
        return;
    // A stored start in the future (the clock was set back) counts as now.
    const qint64 elapsed = qMax(qint64(0), s.countFrom.msecsTo(now));
    k.countFrom = monotonicMs - elapsed;
    k.countFromWall = s.countFrom;
    k.round = s.round;
    k.nextKnown = true;
    if (k.round == 0)
        k.nextDue = k.countFrom + m_afterMs;
    else
        k.nextDue = m_repeatMs > 0 ? k.countFrom + m_afterMs + k.round * m_repeatMs : Never;
}

void EscalationPolicy::decided(AlarmMonitor m, bool due, const QDateTime &now)
{
    std::optional<Saved> &restored = m_restored[size_t(m)];
    // Only a not-due decision for a monitor without a live Track but with a stored state means the
    // stored alarm ended during the restart.
    if (due || track(m).active || !restored)
        return;
    Track ended;
    // The monotonic reading is irrelevant here: end() uses only since, detail, sensors and
    // escalated.
    adopt(ended, *restored, now, 0);
    end(m, AlarmNoticeKind::Recovery, now, ended);
    restored.reset();
}

std::optional<EscalationPolicy::Saved> EscalationPolicy::saved(AlarmMonitor m) const
{
    const Track &k = m_tracks[size_t(m)];
    // A stored state not yet adopted is handed on, so a second restart before the alarm is seen
    // again keeps it.
    if (!k.active)
        return m_restored[size_t(m)];
    Saved s;
    s.since = k.since;
    if (k.counting)
        s.countFrom = k.countFromWall;
    s.escalated = k.escalated;
    s.round = k.round;
    s.detail = k.detail;
    s.sensors = k.sensors;
    return s;
}

void EscalationPolicy::restore(AlarmMonitor m, const Saved &s, const QDateTime &now,
                               qint64 monotonicMs)
{
    Track &k = track(m);
    if (!k.active) {
        m_restored[size_t(m)] = s;
        return;
    }
    // Raised before the stored state was read: the raise was this occurrence going on.
    const QString detail = k.detail;
    const QStringList sensors = k.sensors;
    const bool counting = k.counting;
    adopt(k, s, now, monotonicMs);
    k.detail = detail;
    k.sensors = sensors;
    // Stored as not counting but raised again since: the countdown starts from now at round 0.
    if (counting && !k.counting) {
        k.counting = true;
        k.countFrom = monotonicMs;
        k.countFromWall = now;
        k.nextKnown = false;
        k.round = 0;
    }
}

QList<AlarmNotice> EscalationPolicy::poll(const QDateTime &now)
{
    return poll(now, now.toMSecsSinceEpoch());
}

QList<AlarmNotice> EscalationPolicy::poll(const QDateTime &now, qint64 monotonicMs)
{
    QList<AlarmNotice> due;
    // Swapping hands over the queued notices and leaves the queue empty, so each is returned once.
    due.swap(m_recoveries);
    for (AlarmMonitor m : AllAlarmMonitors) {
        Track &k = track(m);
        if (!k.active || !k.counting)
            continue;
        if (!k.nextKnown) {
            // Computed lazily at the first poll after counting starts.
            k.nextDue = k.countFrom + m_afterMs;
            k.nextKnown = true;
        }
        if (monotonicMs < k.nextDue)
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
            k.nextDue = Never;
        } else {
            // Periods missed between polls are skipped, not sent in a burst. Example: after 10 and
            // repeat 30 minutes, a first poll at 100 minutes sends one Escalation and moves
            // nextDue 10→40→70→100→130.
            while (k.nextDue <= monotonicMs)
                k.nextDue += m_repeatMs;
        }
    }
    return due;
}
