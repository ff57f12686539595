/*
 * Checks WindowTimer against the real clock. Each rules row makes a fresh timer, plays its script
 * through run, then compares whether the timer is enabled, how many timeout signals came and what
 * remainingTime reports. A remainingTime of -1 must go together with isTicking being false. wait
 * spins the event loop rather than sleeping, so timer events are delivered during a pause. Two
 * more tests cover periods split into pieces by the static setLongestPiece, and a timeout handler
 * that changes its own timer.
 */
#include "WindowTimer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <limits>

// The window timer against real time. A script drives it: "e" enable, "d" disable, "iN" period
// N ms, "wN" run the event loop for N ms. Margins are wide: only the rules are checked.
class TstWindowTimer : public QObject {
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void longPeriodRunsInPieces();
    void handlerMayChangeItsTimer();
};

namespace {
// processEvents runs at most 10 ms per pass, so the loop ends within about one pass after ms have
// elapsed.
void wait(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void run(WindowTimer &timer, const QString &script)
{
    // SkipEmptyParts makes an empty script run no steps, which the first row relies on.
    for (const QString &step : script.split(u' ', Qt::SkipEmptyParts)) {
        const QChar op = step.front();
        const QString arg = step.mid(1);
        if (op == u'e')
            timer.setEnabled(true);
        else if (op == u'd')
            timer.setEnabled(false);
        else if (op == u'i')
            timer.setInterval(arg.toUInt());
        else if (op == u'w')
            wait(arg.toInt());
        else
            QFAIL(qPrintable(QStringLiteral("bad step ") + step));
    }
}
} // namespace

void TstWindowTimer::rules_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("minTicks");
    QTest::addColumn<int>("maxTicks");
    QTest::addColumn<qint64>("minRemaining"); // -1: not ticking
    QTest::addColumn<qint64>("maxRemaining");

    QTest::newRow("starts switched off") << "" << false << 0 << 0 << -1LL << -1LL;
    QTest::newRow("period alone starts nothing") << "i200 w400" << false << 0 << 0 << -1LL << -1LL;
    QTest::newRow("enabling starts a full period")
        << "i1000 e" << true << 0 << 0 << 850LL << 1000LL;
    // 600 ms into a 2000 ms period leaves 1400 ms; the upper bound of 1420 gives 20 ms of slack.
    QTest::newRow("first tick one period later")
        << "i2000 e w600" << true << 0 << 0 << 0LL << 1420LL;
    QTest::newRow("ticks go on") << "i150 e w1000" << true << 2 << 7 << 0LL << 150LL;
    QTest::newRow("same period changes nothing")
        << "i2000 e w600 i2000" << true << 0 << 0 << 0LL << 1420LL;
    QTest::newRow("enabling again changes nothing")
        << "i2000 e w600 e" << true << 0 << 0 << 0LL << 1420LL;
    // After 600 ms the new 2400 ms period counts from the change, so 2200 to 2400 ms remain rather
    // than 1800.
    QTest::newRow("new period restarts the count")
        << "i2000 e w600 i2400" << true << 0 << 0 << 2200LL << 2400LL;
    QTest::newRow("period 0 stops ticks, stays on")
        << "i150 e i0 w600" << true << 0 << 0 << -1LL << -1LL;
    QTest::newRow("back from 0 starts a full period")
        << "i150 e i0 w300 i1000" << true << 0 << 0 << 850LL << 1000LL;
    QTest::newRow("enabled at 0 waits for a period")
        << "i0 e w300 i150 w600" << true << 1 << 5 << 0LL << 150LL;
    QTest::newRow("disabling stops ticks")
        << "i150 e w400 d w600" << false << 1 << 8 << -1LL << -1LL;
    QTest::newRow("re-enabling starts a full period")
        << "i2000 e w600 d e" << true << 0 << 0 << 1850LL << 2000LL;
    // Remaining must stay within 1295 ms of the full 32-bit unsigned period, written as qint64
    // because it exceeds int.
    QTest::newRow("longest period")
        << "i4294967295 e" << true << 0 << 0 << 4294966000LL << 4294967295LL;
}

void TstWindowTimer::rules()
{
    QFETCH(QString, script);
    QFETCH(bool, enabled);
    QFETCH(int, minTicks);
    QFETCH(int, maxTicks);
    QFETCH(qint64, minRemaining);
    QFETCH(qint64, maxRemaining);

    WindowTimer timer(nullptr, 1000);
    int ticks = 0;
    connect(&timer, &WindowTimer::timeout, this, [&] { ++ticks; });
    run(timer, script);

    QCOMPARE(timer.enabled(), enabled);
    QVERIFY2(ticks >= minTicks && ticks <= maxTicks, qPrintable(QString::number(ticks)));
    // A row with minRemaining -1 requires exactly -1 and no ticking; otherwise the timer must tick
    // with remaining time inside the range.
    const qint64 left = timer.remainingTime();
    if (minRemaining < 0) {
        QCOMPARE(left, -1);
        QVERIFY(!timer.isTicking());
    } else {
        QVERIFY(timer.isTicking());
        QVERIFY2(left >= minRemaining && left <= maxRemaining, qPrintable(QString::number(left)));
    }
}

void TstWindowTimer::longPeriodRunsInPieces()
{
    // A period longer than one QTimer interval: ticks come once per period, not per piece.
    WindowTimer::setLongestPiece(100);
    WindowTimer timer(nullptr, 950);
    int ticks = 0;
    connect(&timer, &WindowTimer::timeout, this, [&] { ++ticks; });
    timer.setEnabled(true);
    // Above 850 ms right after enabling shows that remainingTime counts the whole period, not the
    // current piece of at most 100 ms.
    QVERIFY(timer.remainingTime() > 850);
    wait(400);
    // 400 ms in, several 100 ms pieces have run and none of them has emitted timeout.
    QCOMPARE(ticks, 0);
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 3000);
    wait(300);
    QCOMPARE(ticks, 1);
    timer.setInterval(0);
    wait(600);
    QCOMPARE(ticks, 1);
    // The piece cap is static, so it is set back here to keep it from reaching later tests.
    WindowTimer::setLongestPiece(std::numeric_limits<int>::max());
}

void TstWindowTimer::handlerMayChangeItsTimer()
{
    // A tick that switches its own timer off, or sets a new period, has the last word.
    WindowTimer timer(nullptr, 100);
    int ticks = 0;
    connect(&timer, &WindowTimer::timeout, this, [&] {
        if (++ticks == 1)
            timer.setInterval(1000);
        else
            timer.setEnabled(false);
    });
    timer.setEnabled(true);
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 2000);
    // Above 800 ms shows that the handler's 1000 ms period took effect; a restart with the old 100
    // ms period would leave at most 100.
    QVERIFY(timer.remainingTime() > 800);
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 2, 3000);
    QVERIFY(!timer.enabled());
    wait(300);
    QCOMPARE(ticks, 2);
}

QTEST_GUILESS_MAIN(TstWindowTimer)
#include "tst_windowtimer.moc"
