// When an unacknowledged alarm becomes a message: scripts of transitions and polls on the
// console's clock (minutes from a fixed start), and the messages they must give.

#include "EscalationPolicy.h"

#include <QtTest>

namespace {

const QDateTime T0 = QDateTime(QDate(2026, 12, 13), QTime(2, 0), Qt::UTC);

QDateTime at(double minutes)
{
    return T0.addMSecs(qint64(minutes * 60000));
}

// Steps: "raise@0 poll@5 ack@6 shelve@7 rearm@8 rearm-normal@8 clear@9", monitor pool unless
// the step names another after a colon ("raise:climate@0"). Polls give "kind:monitor@minute".
QString run(EscalationPolicy &policy, const QString &script)
{
    QStringList got;
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        const QString what = step.section(u'@', 0, 0);
        const double minute = step.section(u'@', 1).toDouble();
        const QString verb = what.section(u':', 0, 0);
        const QString mon = what.section(u':', 1);
        AlarmTransition t;
        t.at = at(minute);
        t.monitor = mon == u"climate" ? AlarmMonitor::Climate : AlarmMonitor::Pool;
        t.since = at(0);
        t.detail = QStringLiteral("150 ≥ 140");
        if (verb == u"poll") {
            for (const AlarmNotice &n : policy.poll(t.at))
                got << QStringLiteral("%1:%2@%3")
                           .arg(alarmNoticeKey(n.kind), alarmMonitorKey(n.monitor))
                           .arg(double(T0.msecsTo(n.at)) / 60000);
            continue;
        }
        if (verb == u"raise") {
            t.kind = AlarmEventKind::Raised;
            t.since = t.at;
        } else if (verb == u"ack") {
            t.kind = AlarmEventKind::Acknowledged;
        } else if (verb == u"shelve") {
            t.kind = AlarmEventKind::Shelved;
            t.until = t.at.addSecs(900);
        } else if (verb == u"rearm") {
            t.kind = AlarmEventKind::Rearmed;
        } else if (verb == u"rearm-normal") {
            t.kind = AlarmEventKind::Rearmed;
            t.since = QDateTime();
        } else if (verb == u"clear") {
            t.kind = AlarmEventKind::Cleared;
            t.since = QDateTime();
        } else if (verb == u"failed") {
            t.kind = AlarmEventKind::DeliveryFailed;
        } else {
            qFatal("unknown step %s", qPrintable(step));
        }
        policy.feed(t);
    }
    return got.join(u' ');
}

} // namespace

class TstEscalationPolicy : public QObject {
    Q_OBJECT
private slots:
    void timings_data();
    void timings();
};

void TstEscalationPolicy::timings_data()
{
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("messages");

    QTest::newRow("escalates once after the grace, not before")
        << 5 << 60 << "raise@0 poll@4.99 poll@5 poll@5.5 poll@64" << "escalation:pool@5";
    QTest::newRow("repeats while unacknowledged")
        << 5 << 60 << "raise@0 poll@5 poll@64.9 poll@65 poll@100 poll@125"
        << "escalation:pool@5 reminder:pool@65 reminder:pool@125";
    QTest::newRow("a late poll sends one reminder, then keeps the rhythm")
        << 5 << 60 << "raise@0 poll@5 poll@200 poll@244 poll@245"
        << "escalation:pool@5 reminder:pool@200 reminder:pool@245";
    QTest::newRow("repeat 0: once only") << 5 << 0 << "raise@0 poll@5 poll@65 poll@1000"
                                         << "escalation:pool@5";
    QTest::newRow("acknowledged before the grace: nothing, not even on clearing")
        << 5 << 60 << "raise@0 poll@3 ack@4 poll@5 poll@100 clear@101 poll@102" << "";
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
        << 5 << 60 << "raise@0 shelve@2 poll@5 poll@100" << "";
    QTest::newRow("shelved after escalating: no reminder")
        << 5 << 60 << "raise@0 poll@5 shelve@6 poll@65" << "escalation:pool@5";
    QTest::newRow("re-armed while still due: the grace counts from the re-arm")
        << 5 << 60 << "raise@0 shelve@1 rearm@16 poll@20 poll@21" << "escalation:pool@21";
    QTest::newRow("re-armed while normal: nothing")
        << 5 << 60 << "raise@0 shelve@1 rearm-normal@16 poll@30" << "";
    QTest::newRow("acknowledged, then raised again (set grew): a new escalation after the grace")
        << 5 << 60 << "raise@0 poll@5 ack@6 raise@10 poll@14 poll@15 poll@74 poll@75 clear@80 poll@80"
        << "escalation:pool@5 escalation:pool@15 reminder:pool@75 recovery:pool@80";
    QTest::newRow("a repeated raise while unacknowledged keeps the countdown")
        << 5 << 60 << "raise@0 raise@3 poll@5" << "escalation:pool@5";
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
    EscalationPolicy policy(after, repeat);
    QCOMPARE(run(policy, script), messages);
}

QTEST_GUILESS_MAIN(TstEscalationPolicy)
#include "tst_escalationpolicy.moc"
