// When the database counts as lost: a script of switches, answers and failures on a monotonic
// clock -> due or not after each step.

#include "DatabaseLost.h"

#include <QtTest>

class TstDatabaseLost : public QObject {
    Q_OBJECT
private slots:
    void rule_data();
    void rule();
};

void TstDatabaseLost::rule_data()
{
    // Steps: on:M / off:M switch monitor M (p pool, c climate, s sampling); ok:M an answer,
    // x:M a failed call; +S the clock moves S seconds. due: one digit per step, 1 = due after it.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("due");
    QTest::newRow("failing for two minutes") << "on:p x:p +119 x:p +1 x:p" << "000011";
    QTest::newRow("counts from the last answer") << "on:p +600 ok:p x:p +119 x:p +1"
                                                 << "0000001";
    QTest::newRow("clears at the first answer") << "on:s x:s +120 x:s ok:s x:s"
                                                << "001100";
    QTest::newRow("any monitor's answer will do") << "on:p on:c x:p +200 ok:c x:p"
                                                  << "000100";
    QTest::newRow("long periods without a failure are not a loss")
        << "on:c ok:c +300 ok:c" << "0000";
    QTest::newRow("a silence longer than the limit, then one failure")
        << "on:c ok:c +300 x:c" << "0001";
    QTest::newRow("nothing on: never due") << "x:p +300 x:p" << "000";
    QTest::newRow("all switched off ends it") << "on:p x:p +120 off:p" << "0010";
    QTest::newRow("a switched-off monitor's answers do not count")
        << "on:p on:s x:p +120 off:s ok:s" << "000111";
    QTest::newRow("switched on again counts afresh") << "on:p x:p +120 off:p on:p x:p"
                                                     << "001000";
    QTest::newRow("a second monitor on keeps the count") << "on:p x:p +119 on:s x:s +1"
                                                         << "000001";
}

void TstDatabaseLost::rule()
{
    QFETCH(QString, steps);
    QFETCH(QString, due);
    qint64 now = 5'000'000;
    DatabaseLostRule r(2, [&now] { return now; });
    auto monitor = [](QChar c) {
        return c == u'p' ? AlarmMonitor::Pool : c == u'c' ? AlarmMonitor::Climate
                                                           : AlarmMonitor::Sampling;
    };
    QString seen;
    for (const QString &step : steps.split(u' ')) {
        const QChar m = step.back();
        if (step.startsWith(u"on:"))
            r.switchedOn(monitor(m));
        else if (step.startsWith(u"off:"))
            r.switchedOff(monitor(m));
        else if (step.startsWith(u"ok:"))
            r.answered(monitor(m));
        else if (step.startsWith(u"x:"))
            r.failed(monitor(m));
        else if (step.startsWith(u'+'))
            now += step.mid(1).toLongLong() * 1000;
        else
            QFAIL(qPrintable(step));
        seen += r.due() ? u'1' : u'0';
        QCOMPARE(r.detail().isEmpty(), !r.due());
    }
    QCOMPARE(seen, due);
}

QTEST_GUILESS_MAIN(TstDatabaseLost)
#include "tst_databaselost.moc"
