#include "DataFixtures.h"
#include "StaleSensors.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <ctime>

using namespace Qt::StringLiterals;

// The stale-data rule as a table of ticks: rows as the climate tick reads them, times from the
// database server (its clock set apart from the PC's), the console's clock injected.
class TstStaleSensors : public QObject {
    Q_OBJECT
private slots:
    void stalledWithoutWatchedSensors();
    void judge_data();
    void judge();
    void readingTime_data();
    void readingTime();
    void instantsAcrossClockChanges_data();
    void instantsAcrossClockChanges();
    void switchedOffCountsAgain();
    void incompleteReadKeepsTheCount();
    void throughTheDrivers_data();
    void throughTheDrivers();
};

namespace {

// "SENSOR ID SECONDS": a reading SECONDS before the server's now (its clock `ahead` minutes
// ahead of the PC's), as text the way SQLite hands D_TIME back. A time given as "@TEXT" is
// that text as it stands.
QList<StaleReadingRow> rowsOf(const QStringList &layout, int ahead)
{
    const QDateTime serverNow = QDateTime::currentDateTime().addSecs(qint64(ahead) * 60);
    QList<StaleReadingRow> rows;
    for (const QString &s : layout) {
        const QStringList f = s.split(u' ');
        StaleReadingRow r;
        r.sensor = f[0];
        r.id = f[1].toLongLong();
        const QString t = s.section(u' ', 2);
        r.time = t.startsWith(u'@')
                     ? t.mid(1)
                     : serverNow.addSecs(-t.toLongLong()).toString(u"yyyy-MM-dd HH:mm:ss"_s);
        rows << r;
    }
    return rows;
}

} // namespace

void TstStaleSensors::judge_data()
{
    QTest::addColumn<int>("ahead");     // server clock minus the PC's, in minutes
    QTest::addColumn<QList<int>>("at"); // the console's clock at each tick, in seconds
    QTest::addColumn<QList<QStringList>>("ticks");
    QTest::addColumn<QString>("stale"); // after the last tick
    QTest::addColumn<bool>("table");
    QTest::addColumn<int>("lastAgo"); // the first stale sensor's last reading

    const QStringList fresh{u"65910101 1 0"_s, u"65910102 2 300"_s, u"65920101 3 20"_s};
    QTest::newRow("all fresh") << 0 << QList<int>{0} << QList<QStringList>{fresh} << "" << false
                               << 0;
    QTest::newRow("lag of exactly the limit")
        << 0 << QList<int>{0} << QList<QStringList>{{u"65910101 1 0"_s, u"65910102 2 600"_s}} << ""
        << false << 0;
    QTest::newRow("one sensor lags")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910101 1 0"_s, u"65910102 2 601"_s, u"65910103 3 30"_s}}
        << "65910102" << false << 601;
    QTest::newRow("a sensor's newest row counts")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910101 5 0"_s, u"65910102 2 1500"_s, u"65910102 4 500"_s}} << ""
        << false << 0;
    QTest::newRow("its newest, not its first row")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910101 5 0"_s, u"65910102 4 900"_s, u"65910102 2 1500"_s}}
        << "65910102" << false << 900;
    QTest::newRow("unwatched sensor never stale")
        << 0 << QList<int>{0} << QList<QStringList>{{u"65910101 1 0"_s, u"65920101 2 7200"_s}} << ""
        << false << 0;
    QTest::newRow("watched by substring, as the climate rule")
        << 0 << QList<int>{0} << QList<QStringList>{{u"65910101 1 0"_s, u"6591010 2 7200"_s}}
        << "6591010" << false << 7200;
    QTest::newRow("an unwatched sensor is the newest")
        << 0 << QList<int>{0} << QList<QStringList>{{u"65910101 1 700"_s, u"65920101 2 0"_s}}
        << "65910101" << false << 700;
    QTest::newRow("several, in the list's order")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910106 1 900"_s, u"65910101 2 0"_s, u"6591010 3 4000"_s,
                               u"65910103 4 700"_s}}
        << "6591010,65910103,65910106" << false << 4000;

    // The server's clock set apart from the PC's changes nothing.
    QTest::newRow("server an hour ahead, fresh")
        << 60 << QList<int>{0, 300}
        << QList<QStringList>{fresh, {u"65910101 4 0"_s, u"65910102 5 0"_s}} << "" << false << 0;
    QTest::newRow("server an hour behind, fresh")
        << -60 << QList<int>{0, 300}
        << QList<QStringList>{fresh, {u"65910101 4 0"_s, u"65910102 5 0"_s}} << "" << false << 0;
    QTest::newRow("server an hour ahead, one lags")
        << 60 << QList<int>{0} << QList<QStringList>{{u"65910101 1 0"_s, u"65910102 2 900"_s}}
        << "65910102" << false << 900;
    QTest::newRow("server a day behind, one lags")
        << -1440 << QList<int>{0} << QList<QStringList>{{u"65910101 1 0"_s, u"65910102 2 900"_s}}
        << "65910102" << false << 900;

    // The whole feed stops: the table's newest reading stays, by the console's clock.
    const QStringList stopped{u"65910101 7 0"_s, u"65910102 8 0"_s, u"65920101 9 0"_s};
    QTest::newRow("feed stops, not yet")
        << 0 << QList<int>{0, 300, 600} << QList<QStringList>{stopped, stopped, stopped} << ""
        << false << 0;
    QTest::newRow("feed stopped") << 0 << QList<int>{0, 300, 601}
                                  << QList<QStringList>{stopped, stopped, stopped}
                                  << "65910101,65910102" << true << 0;
    QTest::newRow("feed stopped, server an hour ahead")
        << 60 << QList<int>{0, 601} << QList<QStringList>{stopped, stopped} << "65910101,65910102"
        << true << 0;
    QTest::newRow("feed goes on") << 0 << QList<int>{0, 400, 800}
                                  << QList<QStringList>{stopped,
                                                        {u"65910101 10 0"_s, u"65910102 8 0"_s},
                                                        {u"65910101 10 0"_s, u"65910102 11 0"_s}}
                                  << "" << false << 0;
    QTest::newRow("a new reading in the same second")
        << 0 << QList<int>{0, 601}
        << QList<QStringList>{{u"65910101 1 @2026-12-13 10:00:00"_s},
                              {u"65910101 2 @2026-12-13 10:00:00"_s}}
        << "" << false << 0;
    QTest::newRow("an empty read keeps the count")
        << 0 << QList<int>{0, 300, 601} << QList<QStringList>{stopped, {}, stopped}
        << "65910101,65910102" << true << 0;

    // What cannot be read never raises the alarm.
    QTest::newRow("unreadable time takes no part")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910101 1 0"_s, u"65910102 2 @garbage"_s,
                               u"65910103 3 @2026-13-45 10:00:00"_s}}
        << "" << false << 0;
    QTest::newRow("unreadable time is not the newest")
        << 0 << QList<int>{0}
        << QList<QStringList>{{u"65910101 1 0"_s, u"65920101 2 @9999-99-99 99:99:99"_s}} << ""
        << false << 0;
    QTest::newRow("only unreadable times, for long")
        << 0 << QList<int>{0, 3600}
        << QList<QStringList>{{u"65910101 1 @garbage"_s}, {u"65910101 1 @garbage"_s}} << "" << false
        << 0;
    QTest::newRow("feed stopped, a sensor without a time is left out")
        << 0 << QList<int>{0, 601}
        << QList<QStringList>{{u"65910101 7 0"_s, u"65910102 8 @garbage"_s},
                              {u"65910101 7 0"_s, u"65910102 8 @garbage"_s}}
        << "65910101" << true << 0;
    QTest::newRow("no rows") << 0 << QList<int>{0, 3600} << QList<QStringList>{{}, {}} << ""
                             << false << 0;
}

void TstStaleSensors::judge()
{
    QFETCH(int, ahead);
    QFETCH(QList<int>, at);
    QFETCH(QList<QStringList>, ticks);
    QFETCH(QString, stale);
    QFETCH(bool, table);
    QFETCH(int, lastAgo);

    qint64 now = 1'000'000;
    StaleSensors rule(10, [&now] { return now; });
    QList<StaleReadingRow> last;
    for (int i = 0; i < ticks.size(); ++i) {
        now = 1'000'000 + qint64(at[i]) * 1000;
        last = rowsOf(ticks[i], ahead);
        rule.judge(last);
    }
    const StaleResult &r = rule.result();
    const QStringList expected = stale.isEmpty() ? QStringList() : stale.split(u',');
    QCOMPARE(r.sensors, expected);
    QCOMPARE(r.due, !expected.isEmpty());
    QCOMPARE(r.tableStalled, table);
    QCOMPARE(r.lastReading.keys().size(), expected.size());
    QCOMPARE(r.detail.isEmpty(), !r.due);
    if (!r.due)
        return;
    for (const QString &s : expected)
        QVERIFY2(r.detail.contains(s) || table, qPrintable(r.detail));
    // The first stale sensor's last reading is its newest usable time, in the server's clock.
    QDateTime want;
    for (const StaleReadingRow &row : std::as_const(last)) {
        const QDateTime t = StaleSensors::readingTime(row.time);
        if (row.sensor == expected.first() && t.isValid() && (!want.isValid() || t > want))
            want = t;
    }
    QCOMPARE(r.lastReading.value(expected.first()), want);
    if (lastAgo > 0) {
        const QDateTime serverNow = QDateTime::currentDateTime().addSecs(qint64(ahead) * 60);
        QVERIFY(qAbs(want.secsTo(serverNow) - lastAgo) <= 2);
    }
    if (table)
        QVERIFY2(r.detail.startsWith(u"全部探头数据中断"_s), qPrintable(r.detail));
    else
        QVERIFY2(r.detail.startsWith(u"探头数据中断："_s), qPrintable(r.detail));
}

void TstStaleSensors::readingTime_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QDateTime>("time");

    const QDateTime t(QDate(2026, 12, 13), QTime(10, 5, 9));
    const QDateTime midnight = QDate(2026, 12, 13).startOfDay();
    QTest::newRow("date-time (ODBC, OCI, SQLite via the data layer)") << QVariant(t) << t;
    QTest::newRow("date alone") << QVariant(QDate(2026, 12, 13)) << midnight;
    QTest::newRow("SQLite text") << QVariant(u"2026-12-13 10:05:09"_s) << t;
    QTest::newRow("ISO text") << QVariant(u"2026-12-13T10:05:09"_s) << t;
    QTest::newRow("with a fraction") << QVariant(u"2026-12-13 10:05:09.250"_s) << t.addMSecs(250);
    QTest::newRow("date text") << QVariant(u"2026-12-13"_s) << midnight;
    QTest::newRow("bytes") << QVariant(QByteArray("2026-12-13 10:05:09")) << t;
    QTest::newRow("padded text") << QVariant(u" 2026-12-13 10:05:09 "_s) << t;
    QTest::newRow("a tenth") << QVariant(u"2026-12-13 10:05:09.5"_s) << t.addMSecs(500);
    QTest::newRow("hundredths") << QVariant(u"2026-12-13 10:05:09.25"_s) << t.addMSecs(250);
    QTest::newRow("microseconds") << QVariant(u"2026-12-13 10:05:09.250400"_s) << t.addMSecs(250);
    QTest::newRow("hour 24") << QVariant(u"2026-12-12 24:00:00"_s)
                             << QDateTime::fromString(u"2026-12-12T24:00:00"_s, Qt::ISODate);
    QTest::newRow("UTC date-time") << QVariant(t.toUTC()) << t;

    QTest::newRow("null") << QVariant() << QDateTime();
    QTest::newRow("null date-time") << QVariant(QMetaType(QMetaType::QDateTime)) << QDateTime();
    QTest::newRow("empty text") << QVariant(u""_s) << QDateTime();
    QTest::newRow("garbage") << QVariant(u"garbage"_s) << QDateTime();
    QTest::newRow("no such day") << QVariant(u"2026-02-30 10:05:09"_s) << QDateTime();
    QTest::newRow("no such hour") << QVariant(u"2026-12-13 25:05:09"_s) << QDateTime();
    QTest::newRow("other order") << QVariant(u"13/12/2026 10:05:09"_s) << QDateTime();
    QTest::newRow("with a zone") << QVariant(u"2026-12-13 10:05:09+08:00"_s) << QDateTime();
    QTest::newRow("a number") << QVariant(46004.42) << QDateTime();
    QTest::newRow("an integer") << QVariant(20261213) << QDateTime();
}

void TstStaleSensors::readingTime()
{
    QFETCH(QVariant, value);
    QFETCH(QDateTime, time);
    const QDateTime got = StaleSensors::readingTime(value);
    QCOMPARE(got.isValid(), time.isValid());
    if (time.isValid())
        QCOMPARE(got, time);
    // The rule's own reading of it.
    LocalInstants local;
    qint64 ms = 0;
    QCOMPARE(StaleSensors::readingInstant(value, local, ms), time.isValid());
    if (time.isValid())
        QCOMPARE(ms, time.toMSecsSinceEpoch());
}

void TstStaleSensors::instantsAcrossClockChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("an hour forward and back") << QByteArray("Europe/Berlin");
    QTest::newRow("the other side of the world") << QByteArray("America/New_York");
    QTest::newRow("half an hour") << QByteArray("Australia/Lord_Howe");
    QTest::newRow("no changes") << QByteArray("Asia/Shanghai");
}

// Every few minutes of a year, as SQLite's text and as a driver's local date-time, against
// QDateTime's own reading of the same local time.
void TstStaleSensors::instantsAcrossClockChanges()
{
    QFETCH(QByteArray, zone);
    QVERIFY(QFile::exists(u"/usr/share/zoneinfo/"_s + QString::fromLatin1(zone)));
    const QByteArray saved = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    tzset();
    const auto restore = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");
        tzset();
    });
    QVERIFY(QDateTime(QDate(2026, 1, 1), QTime(0, 0)).offsetFromUtc() !=
                QDateTime(QDate(2026, 7, 1), QTime(0, 0)).offsetFromUtc() ||
            zone == "Asia/Shanghai");

    LocalInstants local;
    int checked = 0;
    // 7 min 13 s apart, so every minute of the hour comes round; the changes' days every 30 s.
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0));
    for (qint64 s = 0; s < 366 * 86400; s += 433) {
        const QDateTime wall = start.addSecs(s);
        const bool changeDay = wall.offsetFromUtc() != wall.addDays(1).offsetFromUtc() ||
                               wall.offsetFromUtc() != wall.addDays(-1).offsetFromUtc();
        const int step = changeDay ? 30 : 433;
        for (int k = 0; k < 433; k += step) {
            const QDateTime at = wall.addSecs(k);
            // The wall-clock reading of it, as text and as a date and time.
            const QString text = at.toString(u"yyyy-MM-dd HH:mm:ss"_s);
            const QDateTime expected = StaleSensors::readingTime(QVariant(text));
            qint64 ms = 0;
            const bool ok = StaleSensors::readingInstant(QVariant(text), local, ms);
            QVERIFY2(ok == expected.isValid(), qPrintable(text));
            // Where the clocks go back, a time is read twice, and which of the two QDateTime
            // gives depends on what mktime was asked before: either will do.
            const QString format = u"yyyy-MM-dd HH:mm:ss"_s;
            bool twice = false;
            for (int shift : {-3600, -1800, 1800, 3600})
                twice = twice || at.addSecs(shift).toString(format) == text;
            if (ok && twice)
                QVERIFY2(QDateTime::fromMSecsSinceEpoch(ms).toString(format) == text,
                         qPrintable(text));
            else if (ok)
                QVERIFY2(ms == expected.toMSecsSinceEpoch(), qPrintable(text));
            // The instant itself (the second pass of an hour the clocks go back over too).
            QVERIFY2(local.toMs(at) == at.toMSecsSinceEpoch(), qPrintable(text));
            ++checked;
        }
    }
    QVERIFY(checked > 70000);
}

void TstStaleSensors::switchedOffCountsAgain()
{
    qint64 now = 0;
    StaleSensors rule(10, [&now] { return now; });
    const QList<StaleReadingRow> rows = rowsOf({u"65910101 1 0"_s}, 0);
    rule.judge(rows);
    now = 601'000;
    QVERIFY(rule.judge(rows).due);
    rule.reset();
    QVERIFY(!rule.result().due);
    // The first tick after switching on starts the count; the alarm needs the full period again.
    now = 700'000;
    QVERIFY(!rule.judge(rows).due);
    now = 1'300'000;
    QVERIFY(!rule.judge(rows).due);
    now = 1'300'001;
    QVERIFY(rule.judge(rows).due);
    // A shorter period applies to the next tick, counted afresh.
    rule.setStaleMinutes(1);
    QVERIFY(!rule.judge(rows).due);
    now += 60'001;
    QVERIFY(rule.judge(rows).due);
}

void TstStaleSensors::incompleteReadKeepsTheCount()
{
    qint64 now = 0;
    StaleSensors rule(10, [&now] { return now; });
    const QList<StaleReadingRow> rows = rowsOf({u"65910101 1 0"_s, u"65910102 2 900"_s}, 0);
    QVERIFY(rule.judge(rows).due);
    // A tick cut short says nothing is due and does not restart the table's count.
    now = 300'000;
    QVERIFY(!rule.skip().due);
    QVERIFY(rule.result().sensors.isEmpty());
    now = 601'000;
    const StaleResult &r = rule.judge(rows);
    QVERIFY(r.tableStalled);
    QCOMPARE(r.sensors, (QStringList{u"65910101"_s, u"65910102"_s}));
}

void TstStaleSensors::throughTheDrivers_data()
{
    addDriverRows();
}

void TstStaleSensors::throughTheDrivers()
{
    // D_TIME as each driver really hands it over, read from the latest-readings result the way
    // the climate tick reads it: a date-time, a midnight, and text that is no time at all.
    QFETCH(QString, driver);
    LabFixture fx;
    QTemporaryDir odbc;
    QVERIFY2(setUpOdbcDsn(odbc.path(), fx.path), "SQLite ODBC driver not installed");
    const QDateTime newest(QDate(2026, 12, 13), QTime(10, 5, 9));
    auto add = [&](qint64 sensor, const QVariant &time) {
        labsim::Reading r;
        r.sensorId = sensor;
        r.time = time;
        fx.lab.addReading(r);
    };
    add(65910101, newest.addSecs(-60));
    add(65910101, newest);
    add(65910102, QDateTime(QDate(2026, 12, 13), QTime(0, 0)));
    add(65910103, u"garbage"_s);
    add(65910104, newest.addSecs(-300));

    TMyDM dm(fx.settings(driver));
    DbQuery &q = dm.SQLQueryA;
    SetLatestReadingsSQL(q, 2);
    q.open();
    QList<StaleReadingRow> rows;
    for (q.first(); !q.eof(); q.next())
        rows << StaleReadingRowOf(q);
    QCOMPARE(rows.size(), 5);
    QMap<QString, QList<QDateTime>> times;
    for (const StaleReadingRow &r : std::as_const(rows))
        times[r.sensor] << StaleSensors::readingTime(r.time);
    QCOMPARE(times.keys(),
             (QStringList{u"65910101"_s, u"65910102"_s, u"65910103"_s, u"65910104"_s}));
    QVERIFY(times[u"65910101"_s].contains(newest));
    QCOMPARE(times[u"65910102"_s], QList<QDateTime>{QDate(2026, 12, 13).startOfDay()});
    QCOMPARE(times[u"65910103"_s], QList<QDateTime>{QDateTime()});
    QCOMPARE(times[u"65910104"_s], QList<QDateTime>{newest.addSecs(-300)});

    qint64 now = 0;
    StaleSensors rule(10, [&now] { return now; });
    const StaleResult &r = rule.judge(rows);
    QCOMPARE(r.sensors, QStringList{u"65910102"_s});
    QCOMPARE(r.lastReading.value(u"65910102"_s), QDate(2026, 12, 13).startOfDay());
    // The ids come through too: a new reading in the same second is news.
    add(65910104, newest);
    q.refresh();
    rows.clear();
    for (q.first(); !q.eof(); q.next())
        rows << StaleReadingRowOf(q);
    now = 601'000;
    QVERIFY(!rule.judge(rows).tableStalled);
    now = 1'202'000;
    QVERIFY(rule.judge(rows).tableStalled);
}

void TstStaleSensors::stalledWithoutWatchedSensors()
{
    // Only unwatched sensors, and the feed stopped half an hour before this console started: due,
    // and the age is the reading's, not the time this console has watched it.
    qint64 now = 0;
    const QDateTime newest(QDate(2026, 12, 13), QTime(10, 0));
    QDateTime wall = newest.addSecs(30 * 60);
    StaleSensors rule(10, [&now] { return now; }, [&wall] { return wall; });
    QList<StaleReadingRow> rows{{u"65920101"_s, 7, newest}, {u"65920102"_s, 8, newest}};
    QVERIFY(!rule.judge(rows).due);
    now = 601'000;
    wall = wall.addSecs(601);
    const StaleResult &r = rule.judge(rows);
    QVERIFY(r.due);
    QVERIFY(r.tableStalled);
    QVERIFY(r.sensors.isEmpty());
    QCOMPARE(r.detail, u"全部探头数据中断：最新读数 2026-12-13 10:00:00，40 分钟无新数据"_s);
    // A PC clock behind the server's: the time watched here is what is certain.
    wall = newest.addSecs(-3600);
    QCOMPARE(rule.judge(rows).detail,
             u"全部探头数据中断：最新读数 2026-12-13 10:00:00，10 分钟无新数据"_s);
}

QTEST_GUILESS_MAIN(TstStaleSensors)
#include "tst_stalesensors.moc"
