// When the dead-man's switch sends, on a clock the test moves by hand: a script of watching
// changes and GET durations, played millisecond by millisecond, gives the GETs' start times.

#include "HeartbeatSchedule.h"

#include <QtTest>

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// (at ms, watching)
using Changes = QList<QPair<int, bool>>;

Q_DECLARE_METATYPE(Changes)

class TstHeartbeatSchedule : public QObject {
    Q_OBJECT
private slots:
    void starts_data();
    void starts();
    void nextDueTellsTheOwnerWhenToWake();
};

void TstHeartbeatSchedule::starts_data()
{
    QTest::addColumn<Changes>("changes");
    QTest::addColumn<int>("getMs"); // how long each GET is in flight
    QTest::addColumn<int>("untilMs");
    QTest::addColumn<QList<int>>("expected");

    // Period 100 ms throughout.
    QTest::newRow("never watching") << Changes{} << 10 << 500 << QList<int>{};
    QTest::newRow("watching: at once, then every period")
        << Changes{{0, true}} << 10 << 450 << QList<int>{0, 100, 200, 300, 400};
    QTest::newRow("watching starts late")
        << Changes{{130, true}} << 10 << 350 << QList<int>{130, 230, 330};
    QTest::newRow("stops when watching ends")
        << Changes{{0, true}, {150, false}} << 10 << 600 << QList<int>{0, 100};
    QTest::newRow("a new start sends at once") << Changes{{0, true}, {150, false}, {220, true}}
                                               << 10 << 450 << QList<int>{0, 100, 220, 320, 420};
    QTest::newRow("off and on within a period: at once again")
        << Changes{{0, true}, {40, false}, {60, true}} << 10 << 200 << QList<int>{0, 60, 160};
    // The database-lost alarm rises while watching: the GET in flight ends, no further one.
    QTest::newRow("watching ends while a GET is in flight")
        << Changes{{0, true}, {105, false}} << 30 << 500 << QList<int>{0, 100};
    // Toggling while a GET runs is no reason for a second one right after it.
    QTest::newRow("restart while in flight: no extra GET")
        << Changes{{0, true}, {10, false}, {20, true}} << 50 << 250 << QList<int>{0, 100, 200};
    // A GET slower than the period: the next starts when it ends, never two at once, and the
    // missed periods are not made up in a burst.
    QTest::newRow("slow GETs never overlap")
        << Changes{{0, true}} << 250 << 800 << QList<int>{0, 250, 500, 750};
}

void TstHeartbeatSchedule::starts()
{
    QFETCH(Changes, changes);
    QFETCH(int, getMs);
    QFETCH(int, untilMs);
    QFETCH(QList<int>, expected);

    // Far from the clock's epoch, as a real monotonic clock is.
    const HeartbeatSchedule::TimePoint t0 = HeartbeatSchedule::Clock::now();
    HeartbeatSchedule s(100ms);
    QList<int> started;
    int endsAt = -1;
    for (int ms = 0; ms <= untilMs; ++ms) {
        const auto now = t0 + Ms(ms);
        if (endsAt == ms) {
            s.finished();
            endsAt = -1;
        }
        for (const auto &c : changes) {
            if (c.first == ms)
                s.setWatching(c.second, now);
        }
        if (s.due(now)) {
            QVERIFY2(!s.inFlight(), "two GETs in flight");
            s.started(now);
            started.append(ms);
            endsAt = ms + getMs;
        }
    }
    QCOMPARE(started, expected);
}

void TstHeartbeatSchedule::nextDueTellsTheOwnerWhenToWake()
{
    const auto t0 = HeartbeatSchedule::Clock::now();
    HeartbeatSchedule s(Ms(5 * 60'000));
    QVERIFY(!s.nextDue());
    s.setWatching(true, t0);
    QCOMPARE(s.nextDue(), std::optional(t0));
    s.started(t0);
    // In flight: only the end of the GET wakes the owner.
    QVERIFY(!s.nextDue());
    s.finished();
    QCOMPARE(s.nextDue(), std::optional(t0 + Ms(5 * 60'000)));
    QVERIFY(!s.due(t0 + Ms(5 * 60'000 - 1)));
    QVERIFY(s.due(t0 + Ms(5 * 60'000)));
    s.setWatching(false, t0 + 1s);
    QVERIFY(!s.nextDue());
    QVERIFY(!s.due(t0 + Ms(10 * 60'000)));
}

QTEST_GUILESS_MAIN(TstHeartbeatSchedule)
#include "tst_heartbeatschedule.moc"
