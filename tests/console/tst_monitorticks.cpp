#include "MonitorTicks.h"

#include <QtTest/QTest>

#include <atomic>
#include <future>

// A tick whose results come in two parts: the first is applied while the work goes on, once,
// and always before the rest.
class TstMonitorTicks : public QObject {
    Q_OBJECT
private slots:
    void twoParts_data();
    void twoParts();
};

void TstMonitorTicks::twoParts_data()
{
    QTest::addColumn<bool>("announce");   // the work says its first part is done
    QTest::addColumn<int>("dropAt");      // switched off: 0 never, 1 after the first part
    QTest::addColumn<bool>("firstEarly"); // the first part is applied while the work waits
    QTest::addColumn<int>("firsts");
    QTest::addColumn<int>("applies");

    QTest::newRow("announced") << true << 0 << true << 1 << 1;
    QTest::newRow("never announced: first just before the rest") << false << 0 << false << 1 << 1;
    QTest::newRow("switched off after the first part") << true << 1 << true << 1 << 0;
}

void TstMonitorTicks::twoParts()
{
    QFETCH(bool, announce);
    QFETCH(int, dropAt);
    QFETCH(bool, firstEarly);
    QFETCH(int, firsts);
    QFETCH(int, applies);

    MonitorTicks ticks;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto made = std::make_shared<int>(0); // written by the work, read by the parts
    QList<QString> order;
    int seen = -1; // what the first part saw of the work
    bool ended = false;
    connect(&ticks, &MonitorTicks::tickEnded, this, [&ended] { ended = true; });

    QVERIFY(ticks.start(
        0, nullptr,
        [announce, opened, made] {
            *made = 1;
            if (announce)
                MonitorTicks::firstPartDone();
            opened.wait();
        },
        [&order, &seen, made] {
            order << QStringLiteral("first");
            seen = *made;
        },
        [&order] { order << QStringLiteral("apply"); }));
    QVERIFY(!ticks.start(0, nullptr, [] {}, [] {}, [] {}));

    if (firstEarly) {
        QTRY_COMPARE(order, QList<QString>{QStringLiteral("first")});
        QCOMPARE(seen, 1);
    } else {
        QTest::qWait(200);
        QVERIFY(order.isEmpty());
    }
    if (dropAt == 1)
        ticks.drop(0);
    gate.set_value();
    QTRY_VERIFY(ended);
    QCOMPARE(order.count(QStringLiteral("first")), firsts);
    QCOMPARE(order.count(QStringLiteral("apply")), applies);
    QCOMPARE(order.value(0), QStringLiteral("first"));
    QCOMPARE(seen, 1);
    QTRY_VERIFY(!ticks.busy());
}

QTEST_GUILESS_MAIN(TstMonitorTicks)
#include "tst_monitorticks.moc"
