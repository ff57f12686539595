// When an unacknowledged alarm becomes a message: scripts of transitions and polls on the
// console's clocks (minutes from a fixed start), and the messages they must give.

#include "EscalationPolicy.h"

#include <QtTest>

namespace {

// Every minute in the scripts and in the expected messages is measured from this one fixed UTC
// instant, so the expected strings hold only small relative numbers.
const QDateTime T0 = QDateTime(QDate(2026, 12, 13), QTime(2, 0), Qt::UTC);

QDateTime at(double minutes)
{
    return T0.addMSecs(qint64(minutes * 60000));
}

// Steps: "raise@0 poll@5 ack@6 shelve@7 rearm@8 rearm-normal@8 clear@9", monitor pool unless
// the step names another after a colon ("raise:climate@0"). Polls give "kind:monitor@minute".
//
// The minute of a step is the monotonic clock's; the wall clock reads the same unless a step
// "wall-60@10" (or "wall+60@10") sets it apart from then on. Further steps: "rearm~12@21" re-arms
// an occurrence raised at 12, "off@7" switches the monitor off, "decided-normal@1" and
// "decided-due@1" are deciding ticks, "restore~-3@0" hands back an occurrence counting since -3,
// "restore-escalated~-10@0" one escalated once, "restore-acked~-10@0" one escalated and
// acknowledged. With withSince, messages also give their occurrence's start:
// "kind:monitor@at~since".
QString run(EscalationPolicy &policy, const QString &script, bool withSince = false)
{
    // Messages from every poll are gathered in script order and joined by single spaces, so a
    // script that yields nothing compares equal to an empty expected string.
    QStringList got;
    // The offset holds for all later steps until another wall step replaces it. It is set, not
    // added: wall-60 followed by wall+60 leaves +60.
    qint64 wallOffsetMs = 0;
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        // For "rearm~12@21" the parts are: what "rearm~12", minute 21, verb "rearm", no monitor
        // and since text "12". For "clear:climate@8" the verb is "clear" and the monitor is
        // "climate".
        const QString what = step.section(u'@', 0, 0);
        const double minute = step.section(u'@', 1).toDouble();
        const QString verb = what.section(u':', 0, 0).section(u'~', 0, 0);
        const QString mon = what.section(u':', 1).section(u'~', 0, 0);
        const QString sinceText = what.section(u'~', 1);
        // The monotonic reading never includes the wall offset; only t.at does. This split lets
        // the wall-clock rows check that timing follows the monotonic clock while notices carry
        // wall times.
        const qint64 mono = at(minute).toMSecsSinceEpoch();
        if (verb.startsWith(u"wall")) {
            // mid(4) drops "wall" and leaves a signed number, so wall-60 gives -3600000 ms.
            wallOffsetMs = qint64(verb.mid(4).toDouble() * 60000);
            continue;
        }
        AlarmTransition t;
        t.at = at(minute).addMSecs(wallOffsetMs);
        // Any monitor name other than climate, including none, selects the pool monitor.
        t.monitor = mon == u"climate" ? AlarmMonitor::Climate : AlarmMonitor::Pool;
        // Without "~", the occurrence start defaults to minute 0, not to the step's own minute.
        t.since = sinceText.isEmpty() ? at(0) : at(sinceText.toDouble());
        // The same detail text is used for every step, and no message string includes it.
        t.detail = QStringLiteral("150 ≥ 140");
        if (verb == u"poll") {
            // Each notice is printed as kind:monitor@minutes from T0. Whole minutes print without
            // decimals, and a notice time an hour earlier on the wall clock prints as a negative
            // number such as -55.
            for (const AlarmNotice &n : policy.poll(t.at, mono)) {
                QString line = QStringLiteral("%1:%2@%3")
                                   .arg(alarmNoticeKey(n.kind), alarmMonitorKey(n.monitor))
                                   .arg(double(T0.msecsTo(n.at)) / 60000);
                if (withSince)
                    line += QStringLiteral("~%1").arg(double(T0.msecsTo(n.since)) / 60000);
                got << line;
            }
            continue;
        }
        if (verb.startsWith(u"decided-")) {
            // decided-due passes true and decided-normal false, at the wall time. No monotonic
            // reading is given to this call.
            policy.decided(t.monitor, verb == u"decided-due", t.at);
            continue;
        }
        if (verb.startsWith(u"restore")) {
            EscalationPolicy::Saved saved;
            saved.since = t.since;
            // restore-acked keeps the start but leaves countFrom invalid. Every restore-* variant
            // is escalated with round 1, while plain restore is unescalated with round 0. For
            // example, restore-acked~-10@0 gives since -10, no countFrom, escalated and round 1.
            saved.countFrom = verb == u"restore-acked" ? QDateTime() : t.since;
            saved.escalated = verb != u"restore";
            saved.round = saved.escalated ? 1 : 0;
            saved.detail = t.detail;
            policy.restore(t.monitor, saved, t.at, mono);
            continue;
        }
        if (verb == u"raise") {
            t.kind = AlarmEventKind::Raised;
            // A raise always starts its occurrence at its own wall time, overriding any "~" start.
            t.since = t.at;
        } else if (verb == u"ack") {
            t.kind = AlarmEventKind::Acknowledged;
        } else if (verb == u"shelve") {
            t.kind = AlarmEventKind::Shelved;
            // A shelve lasts 15 minutes of wall time, so shelve@1 ends at 16.
            t.until = t.at.addSecs(900);
        } else if (verb == u"rearm") {
            t.kind = AlarmEventKind::Rearmed;
        } else if (verb == u"rearm-normal") {
            t.kind = AlarmEventKind::Rearmed;
            // An invalid since marks the condition as normal rather than still due. Clear and off
            // do the same below.
            t.since = QDateTime();
        } else if (verb == u"clear") {
            t.kind = AlarmEventKind::Cleared;
            t.since = QDateTime();
        } else if (verb == u"off") {
            t.kind = AlarmEventKind::SwitchedOff;
            t.since = QDateTime();
        } else if (verb == u"failed") {
            t.kind = AlarmEventKind::DeliveryFailed;
        } else {
            // An unrecognised verb aborts the whole run instead of being skipped.
            qFatal("unknown step %s", qPrintable(step));
        }
        // Every transition goes in with both clocks: t.at as wall time and mono as the monotonic
        // reading.
        policy.feed(t, mono);
    }
    return got.join(u' ');
}

} // namespace

class TstEscalationPolicy : public QObject {
    Q_OBJECT
private slots:
    void timings_data();
    void timings();
    void occurrences_data();
    void occurrences();
};

void TstEscalationPolicy::timings_data()
{
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("messages");

    QTest::newRow("escalates once after the grace, not before")
        << 5 << 60 << "raise@0 poll@4.99 poll@5 poll@5.5 poll@64"
        << "escalation:pool@5";
    // The reminder is not sent at 64.9 but is at 65, nothing is sent at 100, and the next reminder
    // comes at 125, 60 minutes after the previous one.
    QTest::newRow("repeats while unacknowledged")
        << 5 << 60 << "raise@0 poll@5 poll@64.9 poll@65 poll@100 poll@125"
        << "escalation:pool@5 reminder:pool@65 reminder:pool@125";
    // The schedule is 5, 65, 125, 185, 245. The poll at 200 has missed three slots but sends one
    // reminder, and the following one still falls on 245, not 260.
    QTest::newRow("a late poll sends one reminder, then keeps the rhythm")
        << 5 << 60 << "raise@0 poll@5 poll@200 poll@244 poll@245"
        << "escalation:pool@5 reminder:pool@200 reminder:pool@245";
    QTest::newRow("repeat 0: once only") << 5 << 0 << "raise@0 poll@5 poll@65 poll@1000"
                                         << "escalation:pool@5";
    QTest::newRow("acknowledged before the grace: nothing, not even on clearing")
        << 5 << 60 << "raise@0 poll@3 ack@4 poll@5 poll@100 clear@101 poll@102"
        << "";
    QTest::newRow("acknowledged after escalating: no reminder, recovery on clearing")
        << 5 << 60 << "raise@0 poll@5 ack@6 poll@65 poll@200 clear@201 poll@201"
        << "escalation:pool@5 recovery:pool@201";
    QTest::newRow("cleared while unacknowledged after escalating")
        << 5 << 60 << "raise@0 poll@5 clear@7 poll@8 poll@65"
        << "escalation:pool@5 recovery:pool@7";
    QTest::newRow("cleared within the grace: silent, and the next raise counts afresh")
        << 5 << 60 << "raise@0 clear@4 poll@5 raise@10 poll@14 poll@15"
        << "escalation:pool@15";
    QTest::newRow("shelved before the grace: nothing")
        << 5 << 60 << "raise@0 shelve@2 poll@5 poll@100"
        << "";
    QTest::newRow("shelved after escalating: no reminder")
        << 5 << 60 << "raise@0 poll@5 shelve@6 poll@65"
        << "escalation:pool@5";
    // The shelve from minute 1 ends at 16. The re-arm restarts the five-minute grace, so the
    // escalation comes at 21, not at 16.
    QTest::newRow("re-armed while still due: the grace counts from the re-arm")
        << 5 << 60 << "raise@0 shelve@1 rearm@16 poll@20 poll@21"
        << "escalation:pool@21";
    QTest::newRow("re-armed while normal: nothing")
        << 5 << 60 << "raise@0 shelve@1 rearm-normal@16 poll@30"
        << "";
    // The second raise after the acknowledgement starts a fresh count: escalation at 15, then a
    // reminder 60 minutes later at 75.
    QTest::newRow("acknowledged, then raised again (set grew): a new escalation after the grace")
        << 5 << 60
        << "raise@0 poll@5 ack@6 raise@10 poll@14 poll@15 poll@74 poll@75 clear@80 poll@80"
        << "escalation:pool@5 escalation:pool@15 reminder:pool@75 recovery:pool@80";
    QTest::newRow("a repeated raise while unacknowledged keeps the countdown")
        << 5 << 60 << "raise@0 raise@3 poll@5"
        << "escalation:pool@5";
    // The ack names no monitor, so it acknowledges pool, which stays silent. The climate monitor,
    // raised at 2, escalates at 7.
    QTest::newRow("monitors count apart")
        << 5 << 60 << "raise@0 raise:climate@2 ack@3 poll@7 clear:climate@8 poll@9"
        << "escalation:climate@7 recovery:climate@8";
    QTest::newRow("its own delivery transitions change nothing")
        << 5 << 60 << "raise@0 poll@5 failed@6 poll@64 poll@65"
        << "escalation:pool@5 reminder:pool@65";
}

void TstEscalationPolicy::timings()
{
    QFETCH(int, after);
    QFETCH(int, repeat);
    QFETCH(QString, script);
    QFETCH(QString, messages);
    // Both columns are minutes: the grace before escalating and the reminder interval, where 0
    // means no reminders.
    EscalationPolicy policy(after, repeat);
    QCOMPARE(run(policy, script), messages);
}

// Where an occurrence starts and ends: shelves that outlast it, the monitor switched off, clocks
// set by hand, and occurrences handed back after a restart.
void TstEscalationPolicy::occurrences_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("messages");
    // Whether an occurrence is left to outlive a restart.
    QTest::addColumn<bool>("remembered");

    // The re-arm carries start 12 while the condition is still due, so a new occurrence escalates
    // at 26, five minutes after the re-arm at 21.
    QTest::newRow("cleared while shelved after escalating: recovery, the next one is new")
        << "raise@0 poll@5 shelve@6 clear@8 poll@8 rearm~12@21 poll@25 poll@26"
        << "escalation:pool@5~0 recovery:pool@8~0 escalation:pool@26~12" << true;
    QTest::newRow("cleared while shelved, re-armed while normal: nothing more")
        << "raise@0 poll@5 shelve@6 clear@8 poll@8 rearm-normal@21 poll@30 poll@100"
        << "escalation:pool@5~0 recovery:pool@8~0" << false;
    QTest::newRow("cleared while shelved within the grace: silent, the next raise counts afresh")
        << "raise@0 shelve@2 clear@3 poll@3 rearm-normal@17 raise@20 poll@24 poll@25"
        << "escalation:pool@25~20" << true;
    QTest::newRow("switched off after escalating: the state is unknown, not cleared")
        << "raise@0 poll@5 off@7 poll@7 poll@100"
        << "escalation:pool@5~0 monitor-off:pool@7~0" << false;
    QTest::newRow("switched off within the grace: silent") << "raise@0 off@3 poll@3 poll@100"
                                                           << "" << false;
    // After minute 2 the wall clock runs 60 minutes behind. The poll at monotonic minute 5 reads
    // wall -55, and the escalation still comes on time.
    QTest::newRow("wall clock set back an hour: the escalation still comes after the grace")
        << "raise@0 wall-60@2 poll@4.9 poll@5"
        << "escalation:pool@-55~0" << true;
    // From minute 1 the wall clock runs 60 ahead. Monotonic 5 reads wall 65 and monotonic 65 reads
    // wall 125, so nothing comes early.
    QTest::newRow("wall clock set forward an hour: no early escalation or reminder")
        << "raise@0 wall+60@1 poll@4.9 poll@5 poll@64.9 poll@65"
        << "escalation:pool@65~0 reminder:pool@125~0" << true;
    // Counting starts from the stored start -3, so the escalation comes at 2 and the reminder 60
    // minutes later at 62.
    QTest::newRow("restored: the raise after a restart counts from the stored start")
        << "restore~-3@0 raise@0 poll@1.9 poll@2 poll@62"
        << "escalation:pool@2~-3 reminder:pool@62~-3" << true;
    QTest::newRow("restored after the raise was seen: the same")
        << "raise@0 restore~-3@0.5 poll@1.9 poll@2"
        << "escalation:pool@2~-3" << true;
    // A stored start after the current time is not used for counting. The count runs from minute 0
    // and escalates at 5, while the notice still reports start 30.
    QTest::newRow("restored with a start in the future: counts from now")
        << "restore~30@0 raise@0 poll@4.9 poll@5"
        << "escalation:pool@5~30" << true;
    QTest::newRow("restored escalated, normal at the first tick: one recovery")
        << "restore-escalated~-10@0 decided-normal@1 poll@1 decided-normal@2 poll@2"
        << "recovery:pool@1~-10" << false;
    QTest::newRow("restored escalated, still due: reminders go on, then the recovery")
        << "restore-escalated~-10@0 raise@0 decided-due@0 poll@1 poll@55 clear@56 poll@56"
        << "reminder:pool@55~-10 recovery:pool@56~-10" << false;
    // With no countFrom stored, the grace counts from the restore at 0, giving 5, while the start
    // stays at -10.
    QTest::newRow("restored escalated and acknowledged: a new grace, then a new escalation")
        << "restore-acked~-10@0 raise@0 poll@4.9 poll@5 clear@6 poll@6"
        << "escalation:pool@5~-10 recovery:pool@6~-10" << false;
    QTest::newRow("restored escalated, switched off: the state is unknown")
        << "restore-escalated~-10@0 raise@0 off@1 poll@1"
        << "monitor-off:pool@1~-10" << false;
    // The normal tick at 1 drops the restored occurrence, so the raise at 2 starts a fresh one
    // that escalates at 7.
    QTest::newRow("restored, never escalated, normal at the first tick: silent and forgotten")
        << "restore~-3@0 decided-normal@1 raise@2 poll@2 poll@6.9 poll@7"
        << "escalation:pool@7~2" << true;
}

void TstEscalationPolicy::occurrences()
{
    QFETCH(QString, script);
    QFETCH(QString, messages);
    // Every occurrences row uses a five-minute grace and a 60-minute reminder interval.
    EscalationPolicy policy(5, 60);
    QFETCH(bool, remembered);
    QCOMPARE(run(policy, script, true), messages);
    // Only the pool monitor's saved state is checked, and no script in these rows names another
    // monitor.
    QCOMPARE(policy.saved(AlarmMonitor::Pool).has_value(), remembered);
}

QTEST_GUILESS_MAIN(TstEscalationPolicy)
#include "tst_escalationpolicy.moc"
