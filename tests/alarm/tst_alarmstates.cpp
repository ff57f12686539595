// The alarm states as a table: a sequence of ticks and user actions -> which ticks speak, the
// events recorded and where the alarm ends.

#include "AlarmStates.h"

#include <QtTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Registers AlarmState as a metatype so the data table can carry it as a column and QFETCH can
// read it back. Without this, addColumn<AlarmState> and QFETCH(AlarmState, …) do not compile.
Q_DECLARE_METATYPE(AlarmState)

class TstAlarmStates : public QObject {
    Q_OBJECT
private slots:
    void sequences_data();
    void sequences();
    void transitionRecords();
    void monitorsAreIndependent();
    void shelveEndsWithoutTicks();
    void figureUnknownUntilDecided();

private:
    // A fixed starting instant shared by every test. The tests that move time copy it into a local
    // `now`, so each row starts from the same moment and earlier rows cannot shift later ones.
    QDateTime m_now{QDate(2026, 12, 13), QTime(8, 0)};
};

namespace {
// Turns the recorded transitions into their event keys joined by single spaces, so a whole history
// compares against one string such as "raised acknowledged". An empty list gives an empty string,
// which is what the "never due" row expects.
QString eventKeys(const QList<AlarmTransition> &ts)
{
    QStringList k;
    for (const AlarmTransition &t : ts)
        k << alarmEventKey(t.kind);
    return k.join(u' ');
}
} // namespace

// The speech string has one digit per D, n or u step only; the other steps add nothing. For
// example, "D a D D" has three ticks, so its speech is "100".
void TstAlarmStates::sequences_data()
{
    // Steps, applied to the climate monitor:
    //   D        a due tick without sensors      D:A,B  a due tick with the sensors A and B
    //   n        a tick that finds it not due    u      a tick that could not decide
    //   a        acknowledge all                 s15 / s60 / s480  shelve for so many minutes
    //   +M       the clock moves M minutes       c      the window's shelve check
    //   w+M/w-M  only the PC's wall clock is set M minutes forward or back
    //   off      the monitor's box unticked
    // speech: one digit per tick (D, n, u) in order, 1 = this tick speaks.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("speech");
    QTest::addColumn<QString>("events");
    QTest::addColumn<AlarmState>("state");

    using S = AlarmState;
    QTest::newRow("never due") << "n n u n"
                               << "0000"
                               << "" << S::Normal;
    // While unacknowledged, every due tick speaks, but only the first one records "raised".
    QTest::newRow("due speaks on every tick, as before") << "D D D"
                                                         << "111"
                                                         << "raised" << S::Unacknowledged;
    QTest::newRow("clears, next occurrence speaks again") << "D n D"
                                                          << "101"
                                                          << "raised cleared raised"
                                                          << S::Unacknowledged;
    // After acknowledgement, further due ticks return false and record nothing.
    QTest::newRow("acknowledged is silent while due") << "D a D D"
                                                      << "100"
                                                      << "raised acknowledged"
                                                      << S::Acknowledged;
    QTest::newRow("acknowledged, cleared, due again speaks")
        << "D a D n D"
        << "1001"
        << "raised acknowledged cleared raised" << S::Unacknowledged;
    // With nothing active, acknowledging records no event, so the later D still raises and speaks.
    QTest::newRow("acknowledging with nothing due does nothing") << "a D"
                                                                 << "1"
                                                                 << "raised" << S::Unacknowledged;
    // An undecided tick records nothing and leaves the state unacknowledged, so the next due tick
    // speaks again.
    QTest::newRow("undecided tick keeps it speaking next time") << "D u D"
                                                                << "101"
                                                                << "raised" << S::Unacknowledged;
    // Acknowledged survives an undecided tick: the last D is silent and no "cleared" appears.
    QTest::newRow("undecided tick does not clear an acknowledged alarm")
        << "D a u D"
        << "100"
        << "raised acknowledged" << S::Acknowledged;
    // B was never acknowledged. A due set that gains B speaks and records a second "raised" with
    // no "cleared" between; the repeat with the same set stays silent (digit 1, 1, 1 here because
    // the set grew on the second tick).
    QTest::newRow("set grows after acknowledgement: speaks") << "D:A a D:A,B D:A,B"
                                                             << "111"
                                                             << "raised acknowledged raised"
                                                             << S::Unacknowledged;
    // Sensor sets compare as sets: B,A after acknowledging A,B is the same alarm, so it stays
    // silent.
    QTest::newRow("set reorders: silent") << "D:A,B a D:B,A"
                                          << "10"
                                          << "raised acknowledged" << S::Acknowledged;
    QTest::newRow("set shrinks: silent") << "D:A,B a D:B"
                                         << "10"
                                         << "raised acknowledged" << S::Acknowledged;
    // The acknowledged set remembers A and B after the due set shrinks to A. B coming back is
    // therefore silent.
    QTest::newRow("acknowledged sensor leaves and comes back: silent")
        << "D:A,B a D:A D:A,B"
        << "100"
        << "raised acknowledged" << S::Acknowledged;
    // C was never in the acknowledged set, so the tick with A,C speaks and re-raises, even though
    // B had left.
    QTest::newRow("new sensor after the set shrank: speaks") << "D:A,B a D:A D:A,C"
                                                             << "101"
                                                             << "raised acknowledged raised"
                                                             << S::Unacknowledged;
    // Clearing behind the shelve is recorded: the next occurrence is a new alarm.
    QTest::newRow("shelved is silent whatever is due") << "D s15 D n D"
                                                       << "1000"
                                                       << "raised shelved cleared" << S::Shelved;
    // The middle D falls inside the shelve and is silent. At +15 the time is up, so the tick
    // re-arms, records "rearmed", and speaks because the alarm is still due; no second "raised" is
    // recorded.
    QTest::newRow("shelve re-arms on a tick when its time is up, still due: speaks")
        << "D s15 D +15 D"
        << "101"
        << "raised shelved rearmed" << S::Unacknowledged;
    // Fourteen of fifteen minutes have passed, so the tick stays silent and the monitor stays
    // shelved.
    QTest::newRow("not yet up one minute early") << "D s15 +14 D"
                                                 << "10"
                                                 << "raised shelved" << S::Shelved;
    // The check at 61 minutes re-arms without a tick. The following due tick then speaks: the
    // digits are the first D and the last D.
    QTest::newRow("re-armed by the shelve check, next due tick speaks")
        << "D s60 +61 c D"
        << "11"
        << "raised shelved rearmed" << S::Unacknowledged;
    // The n inside the shelve records "cleared". The re-arm then leaves nothing active, so the
    // next D is a fresh "raised".
    QTest::newRow("re-armed when no longer due: normal, next occurrence speaks")
        << "D s15 n +20 c D"
        << "101"
        << "raised shelved cleared rearmed raised" << S::Unacknowledged;
    // Only the first quiet tick behind the shelve records "cleared"; the later n, u and n add
    // nothing.
    QTest::newRow("cleared once behind the shelve, not again") << "D s15 n n u n"
                                                               << "10000"
                                                               << "raised shelved cleared"
                                                               << S::Shelved;
    // w-60 moves only the wall clock, and +15 then moves both clocks. The wall clock ends 45
    // minutes before the shelve's start, yet the check re-arms because the monotonic clock has
    // advanced 15 minutes.
    QTest::newRow("PC's clock set back an hour: the shelve still ends on time")
        << "D s15 w-60 +15 c"
        << "1"
        << "raised shelved rearmed" << S::Unacknowledged;
    // The wall clock jumps 60 minutes past the shelve end, but the monotonic clock has not moved,
    // so neither the check nor the tick ends the shelve.
    QTest::newRow("PC's clock set forward an hour: the shelve does not end early")
        << "D s15 w+60 c D"
        << "10"
        << "raised shelved" << S::Shelved;
    // Once the time is up, an undecided tick re-arms as well, and the next due tick speaks.
    QTest::newRow("re-armed by an undecided tick") << "D s15 +15 u D"
                                                   << "101"
                                                   << "raised shelved rearmed"
                                                   << S::Unacknowledged;
    // Shelving a monitor with nothing active records "shelved" with no "raised". The ticks at 0
    // and 479 minutes are silent; the one at 480 re-arms and speaks.
    QTest::newRow("shelving a quiet monitor silences its next occurrence")
        << "s480 D +479 D +1 D"
        << "001"
        << "shelved rearmed" << S::Unacknowledged;
    // acknowledgeAll does not touch a shelved monitor: no acknowledged record, and the next D
    // stays silent.
    QTest::newRow("acknowledge leaves a shelve alone") << "D s15 a D"
                                                       << "10"
                                                       << "raised shelved" << S::Shelved;
    // Switched off, the state is unknown: never recorded as cleared.
    QTest::newRow("switched off ends an active alarm") << "D off D"
                                                       << "11"
                                                       << "raised switched-off raised"
                                                       << S::Unacknowledged;
    // Switching off an acknowledged alarm returns the monitor to Normal.
    QTest::newRow("switched off ends an acknowledged alarm")
        << "D a off"
        << "1"
        << "raised acknowledged switched-off" << S::Normal;
    // Switching off does not cancel the shelve. The shelve still runs out and re-arms to
    // Unacknowledged, because the D inside the shelve was due.
    QTest::newRow("switching off keeps a shelve running") << "D s15 off D +15 c"
                                                          << "10"
                                                          << "raised shelved rearmed"
                                                          << S::Unacknowledged;
    // Switching off while shelved with nothing due re-arms to nothing active. The next D then
    // raises afresh and speaks.
    QTest::newRow("switched off while shelved and quiet re-arms to normal")
        << "D s15 off +15 c D"
        << "11"
        << "raised shelved rearmed raised" << S::Unacknowledged;
}

// Replays one row's steps against the climate monitor, then compares the speech digits, the event
// keys, the final state and the untouched other monitors.
void TstAlarmStates::sequences()
{
    QFETCH(QString, steps);
    QFETCH(QString, speech);
    QFETCH(QString, events);
    QFETCH(AlarmState, state);

    // Two clocks are used: the wall clock `now` and a monotonic count in milliseconds. Both
    // lambdas capture by reference, so steps that change the locals are seen by `states` on its
    // next call.
    QDateTime now = m_now;
    qint64 monotonic = 1'000'000;
    AlarmStates states([&] { return now; });
    states.setMonotonicClock([&] { return monotonic; });
    QList<AlarmTransition> seen;
    connect(&states, &AlarmStates::transition, this,
            [&](const AlarmTransition &t) { seen << t; });
    const AlarmMonitor m = AlarmMonitor::Climate;
    QString spoke;
    for (const QString &step : steps.split(u' ')) {
        if (step.startsWith(u'D')) {
            // "D:A,B" gives mid(2) = "A,B" and the sensors {A, B}; a bare "D" has size 1 and gives
            // no sensors. The detail passed is the same sensors joined by commas.
            const QStringList sensors =
                step.size() > 2 ? step.mid(2).split(u',') : QStringList();
            spoke += states.tick(m, true, sensors.join(u','), sensors) ? u'1' : u'0';
        } else if (step == u"n") {
            spoke += states.tick(m, false, {}) ? u'1' : u'0';
        } else if (step == u"u") {
            // An undecided step never speaks, but it still takes a digit so the speech string
            // lines up with the ticks.
            states.undecided(m);
            spoke += u'0';
        } else if (step == u"a") {
            states.acknowledgeAll(QStringLiteral("lab"));
        } else if (step.startsWith(u's')) {
            states.shelve(m, std::chrono::minutes(step.mid(1).toInt()), QStringLiteral("lab"));
        } else if (step.startsWith(u'+')) {
            // +M moves both clocks together: M*60 seconds on the wall clock and M*60000 ms on the
            // monotonic one. For example, +15 adds 900 s and 900000 ms.
            now = now.addSecs(60 * step.mid(1).toInt());
            monotonic += 60'000 * step.mid(1).toInt();
        } else if (step.startsWith(u'w')) {
            // Only the wall clock moves. mid(1) keeps the sign, so "w-60" gives toInt -60 and
            // moves `now` back 3600 s.
            now = now.addSecs(60 * step.mid(1).toInt());
        } else if (step == u"c") {
            states.checkShelves();
        } else if (step == u"off") {
            states.monitorSwitchedOff(m);
        } else {
            // An unknown step letter fails the row rather than being skipped silently.
            QFAIL(qPrintable(u"unknown step "_s + step));
        }
    }
    QCOMPARE(spoke, speech);
    QCOMPARE(eventKeys(seen), events);
    QCOMPARE(states.state(m), state);
    // Every transition recorded must belong to the climate monitor.
    for (const AlarmTransition &t : std::as_const(seen))
        QCOMPARE(t.monitor, m);
    // The others never moved.
    for (AlarmMonitor other : {AlarmMonitor::Pool, AlarmMonitor::Sampling, AlarmMonitor::Stale})
        QCOMPARE(states.state(other), AlarmState::Normal);
}

// Traces one climate alarm through raised, acknowledged, shelved, rearmed and cleared, one minute
// apart apart from the hour-long shelve, then checks the fields of each record.
void TstAlarmStates::transitionRecords()
{
    // What each record carries: the console's time, since when, the detail and sensors of the
    // moment, the user and the shelve's end.
    QDateTime now = m_now;
    AlarmStates states([&] { return now; });
    QList<AlarmTransition> seen;
    int changes = 0;
    connect(&states, &AlarmStates::transition, this,
            [&](const AlarmTransition &t) { seen << t; });
    connect(&states, &AlarmStates::changed, this, [&] { ++changes; });
    const AlarmMonitor m = AlarmMonitor::Climate;
    const QDateTime t0 = now;

    QVERIFY(states.tick(m, true, QStringLiteral("65910103"), {QStringLiteral("65910103")}));
    // The first due tick emits changed once.
    QCOMPARE(changes, 1);
    now = now.addSecs(60);
    // A due tick with the same detail changes nothing; a new detail is news for the strip.
    QVERIFY(states.tick(m, true, QStringLiteral("65910103"), {QStringLiteral("65910103")}));
    // The same detail again emits no change.
    QCOMPARE(changes, 1);
    // The sensors arrive as 05,03 but are read back as 03,05, and the new detail counts as a
    // change.
    QVERIFY(states.tick(m, true, QStringLiteral("65910103,65910105"),
                        {QStringLiteral("65910105"), QStringLiteral("65910103")}));
    QCOMPARE(changes, 2);
    QCOMPARE(states.since(m), t0);
    QCOMPARE(states.sensors(m),
             (QStringList{QStringLiteral("65910103"), QStringLiteral("65910105")}));
    now = now.addSecs(60);
    states.acknowledgeAll(QStringLiteral("zhang"));
    now = now.addSecs(60);
    states.shelve(m, 1h, QStringLiteral("li"));
    // The shelve ends one hour after the moment of shelving, which is t0+180 s.
    QCOMPARE(states.shelvedUntil(m), now.addSecs(3600));
    now = now.addSecs(3600);
    states.checkShelves();
    QCOMPARE(states.state(m), AlarmState::Unacknowledged);
    QVERIFY(!states.shelvedUntil(m).isValid());
    now = now.addSecs(60);
    QVERIFY(!states.tick(m, false, {}));
    QVERIFY(!states.since(m).isValid());
    // Six changes in all: the raise, the new detail, the acknowledgement, the shelve, the re-arm
    // and the clearing.
    QCOMPARE(changes, 6);

    QCOMPARE(eventKeys(seen), u"raised acknowledged shelved rearmed cleared"_s);
    const AlarmTransition &raised = seen[0], &ack = seen[1], &shelved = seen[2],
                          &rearmed = seen[3], &cleared = seen[4];
    QCOMPARE(raised.at, t0);
    QCOMPARE(raised.since, t0);
    QCOMPARE(raised.detail, u"65910103"_s);
    QCOMPARE(ack.user, u"zhang"_s);
    // The acknowledgement comes 120 s after t0: the raise at t0, then two 60-second steps.
    QCOMPARE(ack.at, t0.addSecs(120));
    QCOMPARE(ack.sensors.size(), 2);
    QCOMPARE(shelved.user, u"li"_s);
    // Shelved at t0+180 for 3600 s, so `until` is t0+3780, and the re-arm happens at that same
    // instant.
    QCOMPARE(shelved.until, t0.addSecs(180 + 3600));
    QCOMPARE(rearmed.at, t0.addSecs(180 + 3600));
    QVERIFY(rearmed.user.isEmpty());
    // The clearing record says what cleared and since when.
    QCOMPARE(cleared.detail, u"65910103,65910105"_s);
    QCOMPARE(cleared.since, t0);
    // The clearing tick comes 60 s after the re-arm: t0+240+3600.
    QCOMPARE(cleared.at, t0.addSecs(240 + 3600));
}

void TstAlarmStates::monitorsAreIndependent()
{
    AlarmStates states([this] { return m_now; });
    QList<AlarmTransition> seen;
    connect(&states, &AlarmStates::transition, this,
            [&](const AlarmTransition &t) { seen << t; });
    QVERIFY(states.tick(AlarmMonitor::Pool, true, u"215 ≥ 210"_s));
    QVERIFY(states.tick(AlarmMonitor::Sampling, true, u"33 ≥ 32"_s));
    QVERIFY(states.anyUnacknowledged());
    states.shelve(AlarmMonitor::Sampling, 15min, u"lab"_s);
    // Only Pool is unacknowledged here; Sampling is shelved. The acknowledgement therefore records
    // one event, for Pool.
    states.acknowledgeAll(u"lab"_s);
    // One acknowledgement record, for the alarm that was unacknowledged.
    QCOMPARE(eventKeys(seen), u"raised raised shelved acknowledged"_s);
    QCOMPARE(seen.last().monitor, AlarmMonitor::Pool);
    QCOMPARE(states.state(AlarmMonitor::Pool), AlarmState::Acknowledged);
    QCOMPARE(states.state(AlarmMonitor::Sampling), AlarmState::Shelved);
    QVERIFY(!states.anyUnacknowledged());
    QVERIFY(states.anyActive());
    // An acknowledged alarm with a new figure stays silent, but its detail is still updated.
    QVERIFY(!states.tick(AlarmMonitor::Pool, true, u"216 ≥ 210"_s));
    QCOMPARE(states.detail(AlarmMonitor::Pool), u"216 ≥ 210"_s);
    states.monitorSwitchedOff(AlarmMonitor::Pool);
    QCOMPARE(states.state(AlarmMonitor::Pool), AlarmState::Normal);
    QCOMPARE(seen.last().kind, AlarmEventKind::SwitchedOff);
    // The switched-off record carries the last known detail at its start.
    QVERIFY(seen.last().detail.startsWith(u"216 ≥ 210"_s));
    QCOMPARE(states.state(AlarmMonitor::Sampling), AlarmState::Shelved);
    // A stale-data alarm follows the same rules as climate: a set of sensors.
    QVERIFY(states.tick(AlarmMonitor::Stale, true, u"65910101"_s, {u"65910101"_s}));
    states.acknowledgeAll(u"lab"_s);
    QVERIFY(!states.tick(AlarmMonitor::Stale, true, u"65910101"_s, {u"65910101"_s}));
    // A new sensor, 65910102, makes the stale alarm speak again, even though the detail string is
    // empty.
    QVERIFY(states.tick(AlarmMonitor::Stale, true, u""_s, {u"65910101"_s, u"65910102"_s}));
}

// A monitor that ticks rarely still re-arms on time through the window's check.
void TstAlarmStates::shelveEndsWithoutTicks()
{
    // A monitor that ticks rarely still re-arms on time through the window's check.
    QDateTime now = m_now;
    AlarmStates states([&] { return now; });
    int changes = 0;
    connect(&states, &AlarmStates::changed, this, [&] { ++changes; });
    QVERIFY(states.tick(AlarmMonitor::Pool, true, u"215 ≥ 210"_s));
    states.shelve(AlarmMonitor::Pool, 8h, u"lab"_s);
    // Two changes so far: the raise and the shelve.
    QCOMPARE(changes, 2);
    // One second short of eight hours, the check leaves the shelve in place and emits nothing.
    now = now.addSecs(8 * 3600 - 1);
    states.checkShelves();
    QCOMPARE(states.state(AlarmMonitor::Pool), AlarmState::Shelved);
    QCOMPARE(changes, 2);
    now = now.addSecs(1);
    states.checkShelves();
    QCOMPARE(states.state(AlarmMonitor::Pool), AlarmState::Unacknowledged);
    QCOMPARE(changes, 3);
    // After the re-arm, the next due tick speaks.
    QVERIFY(states.tick(AlarmMonitor::Pool, true, u"215 ≥ 210"_s));
}

void TstAlarmStates::figureUnknownUntilDecided()
{
    AlarmStates states([this] { return m_now; });
    int changes = 0;
    connect(&states, &AlarmStates::changed, this, [&] { ++changes; });
    QVERIFY(states.tick(AlarmMonitor::Sampling, true, u"32 ≥ 1"_s));
    QVERIFY(!states.unknown(AlarmMonitor::Sampling));
    states.undecided(AlarmMonitor::Sampling);
    // The alarm stands; only its figure is no longer known, and the strip is told once.
    QCOMPARE(states.state(AlarmMonitor::Sampling), AlarmState::Unacknowledged);
    QVERIFY(states.unknown(AlarmMonitor::Sampling));
    QCOMPARE(states.detail(AlarmMonitor::Sampling), u"32 ≥ 1"_s);
    // Two changes: the raise, and the figure becoming unknown.
    QCOMPARE(changes, 2);
    states.undecided(AlarmMonitor::Sampling);
    // A second undecided call on an already unknown figure emits no change.
    QCOMPARE(changes, 2);
    // A decided due tick clears the unknown flag, and it speaks because the alarm is still
    // unacknowledged. The unknown flag is per monitor, so Pool is unaffected.
    QVERIFY(states.tick(AlarmMonitor::Sampling, true, u"33 ≥ 1"_s));
    QVERIFY(!states.unknown(AlarmMonitor::Sampling));
    QVERIFY(!states.unknown(AlarmMonitor::Pool));
}

QTEST_GUILESS_MAIN(TstAlarmStates)
#include "tst_alarmstates.moc"
