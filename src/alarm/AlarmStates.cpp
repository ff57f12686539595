/*
 * Keeps one alarm entry per monitor in a fixed array and moves it between Normal, Unacknowledged,
 * Acknowledged and Shelved as deciding ticks, undecided ticks, acknowledgements, shelves and
 * switch-offs arrive. Each state change goes through emitTransition, which copies the entry's
 * current detail, sensors and since into a history row, so the order of assignments around each
 * call decides what the row carries. Public mutators compare against a copy or collect a flag, and
 * emit changed() once at the end. Shelve expiry is read from a monotonic clock, or from the wall
 * clock when a test clock was given and no monotonic one.
 */
#include "AlarmStates.h"

#include <QDeadlineTimer>

QString thresholdDetail(int value, int threshold)
{
    return QStringLiteral("%1 ≥ %2").arg(value).arg(threshold);
}

QString sensorsDetail(const QStringList &sensors)
{
    return sensors.join(u'、');
}

AlarmStates::AlarmStates(Clock clock, QObject *parent) : QObject(parent)
{
    setClock(std::move(clock));
}

void AlarmStates::setClock(Clock clock)
{
    // Records whether a clock was passed before it is moved from; monotonicNow uses this to follow
    // a test clock when no monotonic clock is set.
    m_wallIsTestClock = bool(clock);
    m_clock = clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); });
}

void AlarmStates::setMonotonicClock(Monotonic clock)
{
    m_monotonic = std::move(clock);
}

qint64 AlarmStates::monotonicNow() const
{
    if (m_monotonic)
        return m_monotonic();
    // A test that moves only the wall clock moves the shelves with it.
    if (m_wallIsTestClock)
        return m_clock().toMSecsSinceEpoch();
    // QDeadlineTimer::current() reads the system's monotonic clock, and deadline() gives it in
    // milliseconds, the unit untilMs is stored in.
    return QDeadlineTimer::current().deadline();
}

bool AlarmStates::tick(AlarmMonitor m, bool due, const QString &detail, const QStringList &sensors)
{
    // A copy of every entry, so changed() fires only when this tick altered something, a re-arm of
    // the shelve below included.
    const auto before = m_entries;
    const QDateTime now = m_clock();
    // Re-arming first matters: a monitor shelved while due whose shelve has run out becomes
    // Unacknowledged here, so the switch below speaks on this very tick instead of staying silent
    // in the Shelved case.
    rearmIfDue(m, now);
    Entry &e = at(m);
    e.unknown = false;
    bool speaks = false;

    if (!due) {
        if (e.state == AlarmState::Unacknowledged || e.state == AlarmState::Acknowledged) {
            // The history keeps what cleared and since when.
            emitTransition(m, AlarmEventKind::Cleared, now);
            e.state = AlarmState::Normal;
        } else if (e.state == AlarmState::Shelved && e.due) {
            // Cleared behind the shelve: recorded, so the next occurrence is a new alarm.
            emitTransition(m, AlarmEventKind::Cleared, now);
        }
        // Reset in every state, Shelved included, so a later due tick starts a fresh since and a
        // fresh acknowledged set.
        e.due = false;
        e.since = {};
        e.detail.clear();
        e.sensors.clear();
        e.acknowledged.clear();
    } else {
        // Sorted and without duplicates, so {B,A,A} and {A,B} compare equal in the entry and do
        // not emit changed().
        QStringList set = sensors;
        set.removeDuplicates();
        set.sort();
        // since is kept while the alarm stays due, so it marks the start of the occurrence, not
        // the latest tick.
        if (!e.due)
            e.since = now;
        e.due = true;
        e.detail = detail;
        e.sensors = set;
        switch (e.state) {
        // detail and sensors are already set above, so the Raised row carries them.
        case AlarmState::Normal:
            e.state = AlarmState::Unacknowledged;
            emitTransition(m, AlarmEventKind::Raised, now);
            speaks = true;
            break;
        case AlarmState::Unacknowledged:
            speaks = true;
            break;
        case AlarmState::Acknowledged: {
            // Only a sensor nobody has acknowledged yet is news; order and departures are not.
            bool grew = false;
            // Example: with {A,B} acknowledged, a tick with {B} stays silent, while one with {B,C}
            // raises again because C is new. acknowledged is not pruned when sensors leave, so A
            // returning is no news either.
            for (const QString &s : std::as_const(set))
                grew = grew || !e.acknowledged.contains(s);
            if (grew) {
                e.state = AlarmState::Unacknowledged;
                emitTransition(m, AlarmEventKind::Raised, now);
                speaks = true;
            }
            break;
        }
        // Shelved stays silent, while due, since and detail are still kept current for the display
        // and for the re-arm.
        case AlarmState::Shelved:
            break;
        }
    }
    if (m_entries != before)
        emit changed();
    // Emitted for every deciding tick, even one that changed nothing.
    emit decided(m, due);
    return speaks;
}

void AlarmStates::undecided(AlarmMonitor m)
{
    const bool rearmed = rearmIfDue(m, m_clock());
    Entry &e = at(m);
    const bool wasUnknown = e.unknown;
    e.unknown = true;
    // changed() only when a shelve re-armed or the entry has just become unknown; repeated
    // failures stay quiet.
    if (rearmed || !wasUnknown)
        emit changed();
}

void AlarmStates::acknowledgeAll(const QString &user, const QString &comment)
{
    const QDateTime now = m_clock();
    bool any = false;
    for (AlarmMonitor m : AllAlarmMonitors)
        any = acknowledgeOne(m, now, user, comment) || any;
    if (any)
        emit changed();
}

void AlarmStates::acknowledge(AlarmMonitor m, const QString &user, const QString &comment)
{
    if (acknowledgeOne(m, m_clock(), user, comment))
        emit changed();
}

bool AlarmStates::acknowledgeOne(AlarmMonitor m, const QDateTime &now, const QString &user,
                                 const QString &comment)
{
    Entry &e = at(m);
    if (e.state != AlarmState::Unacknowledged)
        return false;
    e.state = AlarmState::Acknowledged;
    // Every sensor present at acknowledgement is recorded, so only a sensor outside this set
    // raises the alarm again later.
    for (const QString &s : std::as_const(e.sensors))
        e.acknowledged.insert(s);
    emitTransition(m, AlarmEventKind::Acknowledged, now, user, comment);
    return true;
}

void AlarmStates::shelve(AlarmMonitor m, std::chrono::minutes duration, const QString &user)
{
    const QDateTime now = m_clock();
    Entry &e = at(m);
    // Any state can be shelved, Normal included; due and since are left alone, so the re-arm can
    // tell whether the condition still holds.
    e.state = AlarmState::Shelved;
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // The wall-clock end is for display and the history; untilMs on the monotonic clock decides
    // when the shelve actually ends. Example: 30 minutes adds 1 800 000 ms to both.
    e.until = now.addMSecs(ms);
    e.untilMs = monotonicNow() + ms;
    emitTransition(m, AlarmEventKind::Shelved, now, user);
    emit changed();
}

void AlarmStates::checkShelves()
{
    const QDateTime now = m_clock();
    bool any = false;
    for (AlarmMonitor m : AllAlarmMonitors)
        any = rearmIfDue(m, now) || any;
    if (any)
        emit changed();
}

void AlarmStates::monitorSwitchedOff(AlarmMonitor m)
{
    const auto before = m_entries;
    Entry &e = at(m);
    if (e.state == AlarmState::Unacknowledged || e.state == AlarmState::Acknowledged) {
        const QString detail = e.detail;
        // Only the SwitchedOff row carries this marked detail; it is cleared again below.
        e.detail =
            detail.isEmpty() ? QStringLiteral("监测关闭") : detail + QStringLiteral("（监测关闭）");
        emitTransition(m, AlarmEventKind::SwitchedOff, m_clock());
        e.state = AlarmState::Normal;
    }
    e.due = false;
    e.unknown = false;
    e.since = {};
    e.detail.clear();
    e.sensors.clear();
    e.acknowledged.clear();
    if (m_entries != before)
        emit changed();
}

bool AlarmStates::anyUnacknowledged() const
{
    for (const Entry &e : m_entries)
        if (e.state == AlarmState::Unacknowledged)
            return true;
    return false;
}

bool AlarmStates::anyActive() const
{
    for (const Entry &e : m_entries)
        if (e.state != AlarmState::Normal)
            return true;
    return false;
}

bool AlarmStates::rearmIfDue(AlarmMonitor m, const QDateTime &now)
{
    Entry &e = at(m);
    // Expiry is compared on the monotonic clock, so a change to the PC's time neither shortens nor
    // extends a shelve.
    if (e.state != AlarmState::Shelved || monotonicNow() < e.untilMs)
        return false;
    // Still due: it asks for attention again at once, as a new alarm would.
    e.state = e.due ? AlarmState::Unacknowledged : AlarmState::Normal;
    e.acknowledged.clear();
    // Emitted before until is cleared, so the Rearmed row still states when the shelve ended.
    emitTransition(m, AlarmEventKind::Rearmed, now);
    e.until = {};
    e.untilMs = 0;
    return true;
}

void AlarmStates::emitTransition(AlarmMonitor m, AlarmEventKind kind, const QDateTime &now,
                                 const QString &user, const QString &comment)
{
    const Entry &e = at(m);
    AlarmTransition t;
    t.at = now;
    t.monitor = m;
    t.kind = kind;
    t.detail = e.detail;
    t.sensors = e.sensors;
    t.since = e.since;
    // until is carried only by shelve rows; for other kinds it stays invalid even while the
    // monitor is shelved.
    if (kind == AlarmEventKind::Shelved || kind == AlarmEventKind::Rearmed)
        t.until = e.until;
    t.user = user;
    t.comment = comment;
    emit transition(t);
}
