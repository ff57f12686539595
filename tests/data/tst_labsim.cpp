#include "DataFixtures.h"
#include "LabSimulator.h"
#include "Un_WSDMonitor.h"

#include <QProcess>
#include <QTest>

// The embedded lab database as the console sees it, and the simulator that keeps it changing.
class TestLabSim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void seededDatabaseAnswersTheConsole();
    void readerIsNotBlockedByTheWriter();
    void simulatorWandersAroundTheThresholds();
    void commandLine();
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

void TestLabSim::simulatorWandersAroundTheThresholds()
{
    LabFixture fx;
    fx.lab.seed();
    labsim::LabSimulator sim(fx.lab, 12345);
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
    runLabsim({QStringLiteral("init"), db}, &code);
    QCOMPARE(code, 0);
    {
        QelvaroSettings s;
        s.dbDriver = QStringLiteral("QSQLITE");
        s.dbName = db;
        TMyDM dm(s);
        QVERIFY(dm.QueryInteger(QStringLiteral("select count(*) from v$process")) > 0);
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
    runLabsim({QStringLiteral("run"), dir.filePath(QStringLiteral("missing.db"))}, &code);
    QCOMPARE(code, 1);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("missing.db"))));
    runLabsim({QStringLiteral("bogus")}, &code);
    QCOMPARE(code, 2);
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
