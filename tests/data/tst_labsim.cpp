#include "AlarmWatch.h"
#include "DataFixtures.h"
#include "LabSimulator.h"
#include "Un_WSDMonitor.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

// The embedded lab database as the console sees it, and the simulator that keeps it changing.
class TestLabSim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void seededDatabaseAnswersTheConsole();
    void readerIsNotBlockedByTheWriter();
    void stormySimulatorWandersAroundTheThresholds();
    void watchJudgesLikeTheConsole_data();
    void watchJudgesLikeTheConsole();
    void demoAlarmsNowAndThen_data();
    void demoAlarmsNowAndThen();
    void demoDependsOnTimeNotOnSteps();
    void commandLine();
    void initWritesDaysAtFullDensity_data();
    void initWritesDaysAtFullDensity();
    void initRefusesBadArguments_data();
    void initRefusesBadArguments();
    void runStopsOnSignal();
};

void TestLabSim::seededDatabaseAnswersTheConsole()
{
    LabFixture fx;
    fx.lab.seed();
    QVERIFY(QFile::exists(fx.dir.filePath(QStringLiteral("insuser.db"))));
    TMyDM dm(fx.settings());
    QCOMPARE(
        dm.QueryInteger(QStringLiteral("select value from v$parameter where name = 'processes' ")),
        300);
    QCOMPARE(
        dm.QueryInteger(QStringLiteral("select value from v$parameter where name = 'sessions'  ")),
        472);
    QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from v$process")) > 0);
    QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from v$session")) > 0);
    dm.SQLQry.setSql(
        QStringLiteral("select N_LAB,C_LAB,C_CHECKUNIT from INSUSER.B_CHECKUNIT_INFO"));
    dm.SQLQry.open();
    QVERIFY(!dm.SQLQry.fieldByName(QStringLiteral("C_LAB")).asString().isEmpty());
    dm.SQLQry.setSql(QStringLiteral("select c_version,sysdate from b_db_version"));
    dm.SQLQry.open();
    QVERIFY(!dm.SQLQry.fieldByName(QStringLiteral("C_VERSION")).asString().isEmpty());

    // Every sensor is listed, the six watched ones included, and nothing is due at start.
    SetLatestReadingsSQL(dm.SQLQueryA, 2);
    dm.SQLQueryA.open();
    QSet<qint64> sensors;
    for (; !dm.SQLQueryA.eof(); dm.SQLQueryA.next())
        sensors.insert(
            dm.SQLQueryA.fieldByName(QStringLiteral("N_SENSORID")).asString().toLongLong());
    for (qint64 s : labsim::LabDb::WatchedSensors())
        QVERIFY(sensors.contains(s));
    QVERIFY(sensors.size() > labsim::LabDb::WatchedSensors().size());
    QVERIFY(ReadingsWithinTolerance(dm.SQLQueryC, 2));
}

void TestLabSim::readerIsNotBlockedByTheWriter()
{
    LabFixture fx;
    fx.lab.setProcessCount(200);
    TMyDM dm(fx.settings());
    fx.lab.exec(QStringLiteral("BEGIN"));
    fx.lab.setProcessCount(250);
    // The reader sees the last committed state while the writer holds its transaction.
    QCOMPARE(dm.QueryInteger(QStringLiteral("select count(*) from v$process")), 200);
    fx.lab.exec(QStringLiteral("COMMIT"));
    QCOMPARE(dm.QueryInteger(QStringLiteral("select count(*) from v$process")), 250);
}

// The soak's busy laboratory: a batch of readings at every step.
void TestLabSim::stormySimulatorWandersAroundTheThresholds()
{
    LabFixture fx;
    fx.lab.seed();
    labsim::LabSimulator sim(fx.lab, 12345, labsim::LabSimulator::Mode::Stormy);
    TMyDM dm(fx.settings());
    const int sensors =
        labsim::LabDb::WatchedSensors().size() + labsim::LabDb::OtherSensors().size();
    int processesAtOrAbove = 0, processesBelow = 0, lotsAtOrAbove = 0, lotsBelow = 0, alarms = 0;
    int readings =
        dm.QueryInteger(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE"));
    for (int i = 0; i < 150; ++i) {
        QVERIFY(!sim.step().isEmpty());
        const int now =
            dm.QueryInteger(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE"));
        QCOMPARE(now, readings + sensors);
        readings = now;
        const int processes = dm.QueryInteger(QStringLiteral("select count(*) from v$process"));
        QCOMPARE(processes, sim.processCount());
        (processes >= 210 ? processesAtOrAbove : processesBelow)++;
        const int lots = dm.QueryInteger(
            QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
        QCOMPARE(lots, sim.checkedLots());
        (lots >= 32 ? lotsAtOrAbove : lotsBelow)++;
        QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from v$session")) > processes);
        if (!ReadingsWithinTolerance(dm.SQLQueryC, 2))
            ++alarms;
    }
    // Each monitor sees both sides of its default threshold, and the sensor rule trips sometimes
    // but not on every tick.
    QVERIFY(processesAtOrAbove > 0 && processesBelow > 0);
    QVERIFY(lotsAtOrAbove > 0 && lotsBelow > 0);
    QVERIFY(alarms > 0 && alarms < 150);
}

using Monitor = labsim::AlarmWatch::Monitor;
Q_DECLARE_METATYPE(QList<Monitor>)

// The instrument the demo is measured with: the console's rules at its initial settings.
void TestLabSim::watchJudgesLikeTheConsole_data()
{
    QTest::addColumn<int>("processes");
    QTest::addColumn<int>("checkedLots");
    QTest::addColumn<qint64>("sensor");
    // One sensor's readings, oldest first: temperature and humidity eligibility.
    QTest::addColumn<QList<int>>("temperature");
    QTest::addColumn<QList<int>>("moisture");
    QTest::addColumn<QList<Monitor>>("due");
    using W = labsim::AlarmWatch;
    QTest::newRow("just below every threshold") << 209 << 31 << qint64(65910103) << QList<int>{1, 0}
                                                << QList<int>{0, 1} << QList<Monitor>{};
    QTest::newRow("at every threshold")
        << 210 << 32 << qint64(65910106) << QList<int>{0, 0} << QList<int>{1, 1}
        << QList<Monitor>{W::Pool, W::Climate, W::Sampling};
    QTest::newRow("humidity alone") << 150 << 0 << qint64(65910101) << QList<int>{1, 1}
                                    << QList<int>{0, 0} << QList<Monitor>{W::Climate};
    QTest::newRow("out readings older than the latest two")
        << 150 << 0 << qint64(65910101) << QList<int>{0, 0, 1, 0} << QList<int>{1, 1, 1, 1}
        << QList<Monitor>{};
    QTest::newRow("sensor not watched")
        << 150 << 0 << qint64(65910201) << QList<int>{0, 0} << QList<int>{0, 0} << QList<Monitor>{};
}

void TestLabSim::watchJudgesLikeTheConsole()
{
    QFETCH(int, processes);
    QFETCH(int, checkedLots);
    QFETCH(qint64, sensor);
    QFETCH(QList<int>, temperature);
    QFETCH(QList<int>, moisture);
    QFETCH(QList<Monitor>, due);
    LabFixture fx;
    fx.lab.seed();
    fx.lab.setProcessCount(processes);
    fx.lab.setAutolots(checkedLots, 5);
    for (int i = 0; i < temperature.size(); ++i)
        fx.lab.addSensorReading(sensor, temperature[i], moisture[i]);
    TMyDM dm(fx.settings());
    labsim::AlarmWatch watch(dm);
    // At 60 s every monitor ticks; at 50 s only the pool monitor.
    QCOMPARE(watch.check(60), due);
    QCOMPARE(watch.check(50), due.contains(labsim::AlarmWatch::Pool)
                                  ? QList<Monitor>{labsim::AlarmWatch::Pool}
                                  : QList<Monitor>{});
    QCOMPARE(watch.tally(labsim::AlarmWatch::Pool).ticks, 2);
    QCOMPARE(watch.tally(labsim::AlarmWatch::Climate).ticks, 1);
    QCOMPARE(watch.tally(labsim::AlarmWatch::Sampling).ticks, 1);
}

// Ten simulated minutes of the demo laboratory, stepped as `labsim run` steps it, each monitor
// checked at its default period: every alarm is due now and then, not all the time, and soon.
void TestLabSim::demoAlarmsNowAndThen_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 7u, 42u, 2024u, 12345u, 65910101u})
        QTest::newRow(qPrintable(QString::number(seed))) << seed;
}

void TestLabSim::demoAlarmsNowAndThen()
{
    QFETCH(quint32, seed);
    LabFixture fx;
    fx.lab.seed();
    fx.lab.exec(QStringLiteral("PRAGMA synchronous=OFF")); // no power cuts in a test
    labsim::LabSimulator sim(fx.lab, seed);
    TMyDM dm(fx.settings());
    labsim::AlarmWatch watch(dm);
    const QDateTime start(QDate(2025, 3, 14), QTime(9, 0));
    for (int second = 0; second <= 600; ++second) {
        if (second % 3 == 0)
            sim.step(start.addSecs(second));
        watch.check(second);
    }
    const QByteArray summary = watch.summary().toUtf8();
    qInfo("seed %u: %s", seed, summary.constData());
    for (Monitor m : labsim::AlarmWatch::Monitors) {
        const labsim::AlarmWatch::Tally &t = watch.tally(m);
        QCOMPARE(t.ticks, 600 / labsim::AlarmWatch::periodSeconds(m));
        QVERIFY2(watch.share(m) >= 0.05 && watch.share(m) <= 0.20, summary.constData());
        QVERIFY2(t.firstDue > 0 && t.firstDue <= 180, summary.constData());
    }
}

namespace {
// Every row of a table, in order, as the data layer shows it.
QStringList rows(TMyDM &dm, const QString &sql)
{
    QStringList out;
    dm.SQLQry.setSql(sql);
    dm.SQLQry.open();
    for (; !dm.SQLQry.eof(); dm.SQLQry.next()) {
        QStringList row;
        for (int i = 0; i < dm.SQLQry.fieldCount(); ++i)
            row << dm.SQLQry.field(i).asString();
        out << row.join(u'|');
    }
    return out;
}
} // namespace

// The demo at a given moment is the same whether `labsim run` stepped every second or now and
// then with long pauses: a test can run it as fast as it likes.
void TestLabSim::demoDependsOnTimeNotOnSteps()
{
    const QDateTime start(QDate(2025, 3, 14), QTime(9, 0));
    QList<QStringList> seen;
    for (const QList<int> &steps :
         {QList<int>{1}, QList<int>{3}, QList<int>{7, 95, 1, 1, 38, 250}}) {
        LabFixture fx;
        fx.lab.seed();
        fx.lab.exec(QStringLiteral("PRAGMA synchronous=OFF"));
        labsim::LabSimulator sim(fx.lab, 99);
        for (int second = 0, i = 0; second < 600; second += steps[i++ % steps.size()])
            sim.step(start.addSecs(second));
        sim.step(start.addSecs(600));
        TMyDM dm(fx.settings());
        // The seeded readings (the first 30) are stamped with the time of seeding.
        seen << rows(dm, QStringLiteral("select * from B_CTN_TEMPERATUREMOISTURE where N_ID > 30 "
                                        "order by N_ID")) +
                    rows(dm, QStringLiteral("select count(*) from v$process")) +
                    rows(dm, QStringLiteral("select count(*) from v$session")) +
                    rows(dm, QStringLiteral("select N_ISCHECKED, count(*) from b_ctn_autolot "
                                            "group by N_ISCHECKED order by N_ISCHECKED"));
    }
    // 31 rounds of ten readings, at 0, 20, ... 600 s.
    QCOMPARE(seen[0].size(), 310 + 4);
    QCOMPARE(seen[1], seen[0]);
    QCOMPARE(seen[2], seen[0]);
}

namespace {
const QString kLabsim = QStringLiteral(QELVARO_BINARY_DIR "/tools/labsim/labsim");

QByteArray runLabsim(const QStringList &args, int *code)
{
    QProcess p;
    p.start(kLabsim, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return p.readAllStandardOutput();
}
} // namespace

void TestLabSim::commandLine()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("cotton.db"));
    int code = 0;
    QElapsedTimer init;
    init.start();
    runLabsim({QStringLiteral("init"), db}, &code);
    qInfo("labsim init: %lld ms", qint64(init.elapsed()));
    QCOMPARE(code, 0);
    qint64 seeded = 0; // readings up to this N_ID are history
    {
        QelvaroSettings s;
        s.dbDriver = QStringLiteral("QSQLITE");
        s.dbName = db;
        TMyDM dm(s);
        QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from v$process")) > 0);
        // A week of history behind the seeded readings, out-of-tolerance episodes included,
        // for every sensor.
        const QString since = QDateTime::currentDateTime().addDays(-7).addSecs(120).toString(
            QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        QCOMPARE(dm.QueryInteger(QStringLiteral("select count(distinct N_SENSORID) from "
                                                "B_CTN_TEMPERATUREMOISTURE where D_TIME < '%1'")
                                     .arg(since)),
                 10);
        QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE "
                                               "where N_TEMPERATURESTDDIF <> 0 or "
                                               "N_MOISTURESTDDIF <> 0")) > 10);
        seeded = dm.QueryInteger(QStringLiteral("select max(N_ID) from "
                                                "B_CTN_TEMPERATUREMOISTURE")) -
                 30;
    }
    // A second init would wipe a live laboratory: refused.
    runLabsim({QStringLiteral("init"), db}, &code);
    QCOMPARE(code, 1);
    const QByteArray out =
        runLabsim({QStringLiteral("run"), db, QStringLiteral("--interval"), QStringLiteral("0"),
                   QStringLiteral("--steps"), QStringLiteral("3")},
                  &code);
    QCOMPARE(code, 0);
    QCOMPARE(out.count('\n'), 4);
    QVERIFY(out.contains("processes"));
    {
        QelvaroSettings s;
        s.dbDriver = QStringLiteral("QSQLITE");
        s.dbName = db;
        TMyDM dm(s);
        const QString readings =
            QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE where N_ID > %1")
                .arg(seeded);
        // Three steps within a second: one round of readings on top of the seeded three.
        QCOMPARE(dm.QueryInteger(readings), 40);
        // The soak's busy laboratory reads at every step.
        runLabsim({QStringLiteral("run"), db, QStringLiteral("--stormy"),
                   QStringLiteral("--interval"), QStringLiteral("0"), QStringLiteral("--steps"),
                   QStringLiteral("3")},
                  &code);
        QCOMPARE(code, 0);
        QCOMPARE(dm.QueryInteger(readings), 70);
    }
    // The watch judges the file at the console's periods; a missing file is an error, not silence.
    QVERIFY(
        runLabsim({QStringLiteral("watch"), db, QStringLiteral("--seconds"), QStringLiteral("0")},
                  &code)
            .startsWith("pool 0/0"));
    QCOMPARE(code, 0);
    runLabsim({QStringLiteral("watch"), dir.filePath(QStringLiteral("missing.db"))}, &code);
    QCOMPARE(code, 1);
    runLabsim({QStringLiteral("run"), dir.filePath(QStringLiteral("missing.db"))}, &code);
    QCOMPARE(code, 1);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing.db"))));
    runLabsim({QStringLiteral("bogus")}, &code);
    QCOMPARE(code, 2);
}

// `labsim init FILE --days N [--interval S]` in UTC, so that every gap between two readings is
// the interval (a local clock moved back in autumn repeats an hour of text).
void TestLabSim::initWritesDaysAtFullDensity_data()
{
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("interval"); // 0: not given
    QTest::addColumn<int>("expectedInterval");
    QTest::newRow("a day at the simulator's interval") << 1 << 0 << 20;
    QTest::newRow("two days every minute") << 2 << 60 << 60;
    QTest::newRow("a day every 7 s, not a divisor of a day") << 1 << 7 << 7;
    QTest::newRow("three days hourly") << 3 << 3600 << 3600;
    QTest::newRow("eight days hourly, older than the simulator's week") << 8 << 3600 << 3600;
}

void TestLabSim::initWritesDaysAtFullDensity()
{
    QFETCH(int, days);
    QFETCH(int, interval);
    QFETCH(int, expectedInterval);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("cotton.db"));
    QStringList args{QStringLiteral("init"), db, QStringLiteral("--days"), QString::number(days)};
    if (interval)
        args << QStringLiteral("--interval") << QString::number(interval);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
    p.setProcessEnvironment(env);
    const qint64 started = QDateTime::currentSecsSinceEpoch();
    p.start(kLabsim, args);
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    labsim::LabDb lab = labsim::LabDb::open(db);
    const qint64 perSensor = qint64(days) * 86400 / expectedInterval;
    QList<qint64> sensors = labsim::LabDb::WatchedSensors();
    sensors += labsim::LabDb::OtherSensors();
    for (qint64 s : std::as_const(sensors))
        QCOMPARE(lab.scalar(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE where "
                                           "N_SENSORID = %1")
                                .arg(s)),
                 perSensor);
    QCOMPARE(lab.scalar(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE")),
             perSensor * sensors.size());
    // The newest reading is the console's "now": every sensor's, taken while init ran.
    for (qint64 s : std::as_const(sensors)) {
        const qint64 newest = lab.scalar(QStringLiteral("select strftime('%s', max(D_TIME)) from "
                                                        "B_CTN_TEMPERATUREMOISTURE where "
                                                        "N_SENSORID = %1")
                                             .arg(s));
        QVERIFY2(newest >= started && newest <= now,
                 qPrintable(QStringLiteral("sensor %1 newest %2 s ago").arg(s).arg(now - newest)));
    }
    // In N_ID order (a higher N_ID is a newer reading) each sensor reads every interval.
    QCOMPARE(lab.scalar(QStringLiteral(
                            "select count(*) from (select strftime('%s', D_TIME) - strftime('%s', "
                            "lag(D_TIME) over (partition by N_SENSORID order by N_ID)) as gap from "
                            "B_CTN_TEMPERATUREMOISTURE) where gap is null or gap <> %1")
                            .arg(expectedInterval)),
             qint64(sensors.size()));
    QCOMPARE(lab.scalar(QStringLiteral("select count(distinct N_ID) from "
                                       "B_CTN_TEMPERATUREMOISTURE")),
             perSensor * sensors.size());
    // Flags and deviations as the simulator sets them: eligible exactly when inside the
    // tolerance, the deviation the distance beyond it. Out of tolerance now and then.
    QCOMPARE(lab.scalar(QStringLiteral(
                 "select count(*) from B_CTN_TEMPERATUREMOISTURE where "
                 "(N_TEMPERATUREELIGIBLE = 1) <> (abs(N_TEMPERATURE - 20) <= 2) or "
                 "(N_TEMPERATURESTDDIF = 0) <> (N_TEMPERATUREELIGIBLE = 1) or "
                 "abs(abs(N_TEMPERATURE - 20) - 2 - abs(N_TEMPERATURESTDDIF)) > 0.05 and "
                 "N_TEMPERATUREELIGIBLE = 0 or "
                 "(N_MOISTUREELIGIBLE = 1) <> (abs(N_MOISTURE - 65) <= 3) or "
                 "(N_MOISTURESTDDIF = 0) <> (N_MOISTUREELIGIBLE = 1) or "
                 "abs(abs(N_MOISTURE - 65) - 3 - abs(N_MOISTURESTDDIF)) > 0.05 and "
                 "N_MOISTUREELIGIBLE = 0")),
             0);
    const qint64 out = lab.scalar(QStringLiteral(
        "select count(*) from B_CTN_TEMPERATUREMOISTURE where N_TEMPERATUREELIGIBLE = 0 or "
        "N_MOISTUREELIGIBLE = 0"));
    QVERIFY2(out * 10 < perSensor * sensors.size(), qPrintable(QString::number(out)));
    if (perSensor >= 1000)
        QVERIFY(out * 200 > perSensor * sensors.size());
    // The indexes the console's statements rely on, built after the load; the file back in WAL
    // mode for a reader beside the simulator; the rest of the laboratory seeded.
    QCOMPARE(lab.scalar(QStringLiteral(
                 "select count(*) from sqlite_master where type = 'index' and name in "
                 "('B_CTN_TM_SENSOR', 'B_CTN_TM_SENSOR_TIME', 'B_CTN_TM_LATEST')")),
             3);
    QCOMPARE(lab.scalar(QStringLiteral("select journal_mode = 'wal' from pragma_journal_mode")), 1);
    QVERIFY(lab.scalar(QStringLiteral("select count(*) from v$process")) > 0);
    QVERIFY(lab.scalar(QStringLiteral("select count(*) from INSUSER.B_CHECKUNIT_INFO")) > 0);

    // The simulator goes on from there: newer N_IDs, and the file keeps its age.
    int code = 0;
    runLabsim({QStringLiteral("run"), db, QStringLiteral("--interval"), QStringLiteral("0"),
               QStringLiteral("--steps"), QStringLiteral("1")},
              &code);
    QCOMPARE(code, 0);
    QCOMPARE(lab.scalar(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE")),
             (perSensor + 1) * sensors.size());
    QCOMPARE(lab.scalar(QStringLiteral("select count(distinct N_ID) from "
                                       "B_CTN_TEMPERATUREMOISTURE where N_ID > %1")
                            .arg(perSensor * sensors.size())),
             qint64(sensors.size()));
}

void TestLabSim::initRefusesBadArguments_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("named"); // the option the message is about
    QTest::newRow("negative days")
        << QStringList{QStringLiteral("--days"), QStringLiteral("-3")} << QByteArray("--days");
    QTest::newRow("zero days") << QStringList{QStringLiteral("--days"), QStringLiteral("0")}
                               << QByteArray("--days");
    QTest::newRow("days not a number")
        << QStringList{QStringLiteral("--days"), QStringLiteral("a year")} << QByteArray("--days");
    QTest::newRow("days missing") << QStringList{QStringLiteral("--days")} << QByteArray("--days");
    QTest::newRow("zero interval") << QStringList{QStringLiteral("--days"), QStringLiteral("2"),
                                                  QStringLiteral("--interval"), QStringLiteral("0")}
                                   << QByteArray("--interval");
    QTest::newRow("negative interval")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("-20")}
        << QByteArray("--interval");
    QTest::newRow("fractional interval")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("1.5")}
        << QByteArray("--interval");
    QTest::newRow("unknown option")
        << QStringList{QStringLiteral("--weeks"), QStringLiteral("2")} << QByteArray("--weeks");
}

void TestLabSim::initRefusesBadArguments()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, named);
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("cotton.db"));
    QProcess p;
    p.start(kLabsim, QStringList{QStringLiteral("init"), db} + options);
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 2);
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.startsWith("labsim: " + named), err.constData());
    QVERIFY(err.contains("usage: labsim init FILE [--days N] [--interval SECONDS]"));
    QVERIFY(!QFile::exists(db));
}

void TestLabSim::runStopsOnSignal()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("cotton.db"));
    int code = 0;
    runLabsim({QStringLiteral("init"), db}, &code);
    QCOMPARE(code, 0);
    QProcess p;
    p.start(kLabsim, {QStringLiteral("run"), db});
    QVERIFY(p.waitForReadyRead(30000));
    p.terminate();
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().endsWith("stopped\n"));
}

QTEST_GUILESS_MAIN(TestLabSim)
#include "tst_labsim.moc"
