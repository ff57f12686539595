// The console against a real database server: a private PostgreSQL cluster reached through
// QODBC and psqlODBC with the DSN "Cotton", user InsUser and the password from the settings.
// One server for the whole program; every row leaves it running and answering.

#include "../console/ConsoleTest.h"
#include "AlarmStates.h"
#include "DbStatusLine.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "PgServer.h"
#include "TickWait.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "Un_WSDMonitor.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTreeWidget>

using namespace Qt::StringLiterals;

namespace {

const QString kPassword = u"made-up pass 'word' #7"_s;
const QString kFailed = u"失败"_s;
const QString kMinusTwo = u"-2"_s;
// Short for the test: the hung server costs a tick this long.
constexpr int kTimeoutMs = 2000;

enum class Fault {
    WrongPassword,
    StoppedAndStarted,
    RestartedWithQueryOpen,
    SessionKilled,
    Hung,
    HungAtLogon
};
// Longer than psqlODBC's 3 s connect time-out of the DSN, so that one tick's logons would add up
// past it without the tick's shared limit.
constexpr int kLogonTimeoutMs = 4000;

// A settings file for the private DSN; a null user leaves the program's default.
void writeSettings(const QString &ini, const QString &user, const QString &password)
{
    QFile::remove(ini);
    QSettings f(ini, QSettings::IniFormat);
    f.setValue(u"database/driver"_s, u"QODBC"_s);
    f.setValue(u"database/name"_s, u"Cotton"_s);
    if (!user.isNull())
        f.setValue(u"database/user"_s, user);
    f.setValue(u"database/password"_s, password);
}

} // namespace

Q_DECLARE_METATYPE(Fault)

class TstPgServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void logonUsesSettings_data();
    void logonUsesSettings();
    void statementsOnTheServer();
    void serverFaults_data();
    void serverFaults();
    void checkCommand_data();
    void checkCommand();

private:
    QelvaroSettings settings() const;
    std::unique_ptr<PgServer> m_server;
    QTemporaryDir m_dir;
};

void TstPgServer::initTestCase()
{
    QElapsedTimer t;
    t.start();
    m_server = std::make_unique<PgServer>(kPassword);
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
    m_server->useOdbcDsn();
    qInfo("server ready in %lld ms on port %d", t.elapsed(), m_server->port());
}

void TstPgServer::cleanupTestCase()
{
    m_server.reset();
}

QelvaroSettings TstPgServer::settings() const
{
    QelvaroSettings s;
    s.dbDriver = u"QODBC"_s;
    s.dbName = u"Cotton"_s;
    s.dbUser = u"InsUser"_s;
    s.dbPassword = kPassword;
    s.speakDetails = u"off"_s; // the recordings alone
    s.dbTimeoutMs = kTimeoutMs;
    return s;
}

// --- the logon ---------------------------------------------------------------------------------

void TstPgServer::logonUsesSettings_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("answers");
    QTest::newRow("user and password of the file") << u"InsUser"_s << kPassword << true;
    QTest::newRow("wrong password") << u"InsUser"_s << u"made-up"_s << false;
    QTest::newRow("no password") << u"InsUser"_s << QString() << false;
    QTest::newRow("another user") << u"postgres"_s << kPassword << false;
}

void TstPgServer::logonUsesSettings()
{
    // The logon comes from qelvaro.ini, read the way the program reads it.
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, answers);
    const QString ini = m_dir.filePath(u"qelvaro.ini"_s);
    writeSettings(ini, user, password);
    TMyDM dm(QelvaroSettings::load(ini));
    const int sessions = dm.QueryInteger(u"select count(*) from v$session"_s);
    if (answers) {
        // The session just opened is among them.
        QVERIFY2(sessions >= 1, qPrintable(dm.SQLConn.health().message));
    } else {
        QCOMPARE(sessions, -2);
        QVERIFY(dm.SQLConn.health().connectionFailed);
        // "password authentication failed", or "no password supplied"
        QVERIFY2(dm.SQLConn.health().message.contains(u"password"_s),
                 qPrintable(dm.SQLConn.health().message));
        // The password never shows in what the console keeps of the failure.
        if (!password.isEmpty())
            QVERIFY(!dm.SQLConn.health().message.contains(password));
    }
}

// --- the statements, byte for byte -----------------------------------------------------------

void TstPgServer::statementsOnTheServer()
{
    TMyDM dm(settings());
    QCOMPARE(dm.QueryInteger(u"select value from v$parameter where name = 'processes' "_s), 300);
    QCOMPARE(dm.QueryInteger(u"select value from v$parameter where name = 'sessions'  "_s), 472);
    QVERIFY(dm.QueryInteger(u"select count(*) from v$process"_s) >= 1);
    QVERIFY(dm.QueryInteger(u"select count(*) from v$session"_s) >= 1);

    dm.SQLQueryB.setSql(u"select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"_s);
    dm.SQLQueryB.open();
    QCOMPARE(dm.SQLQueryB.field(0).asString(), u"30"_s);

    LibInfo.Clear();
    ReadDbVersion(dm);
    ReadLabInfo(dm);
    const TLibInfo info = LibInfo.Snapshot();
    QCOMPARE(info.DbVersion, u"2.3.1"_s);
    QCOMPARE(info.LabName, u"示范棉花纤维检验实验室"_s);
    QCOMPARE(info.LabNumber, u"12"_s);
    QCOMPARE(info.CheckUnit, u"示范纤维检验所"_s);
    LibInfo.Clear();

    // PostgreSQL refuses a subquery in FROM without an alias: the sensor statements fail here,
    // so the list stays empty and no climate alarm is due, as on any database error.
    SetLatestReadingsSQL(dm.SQLQueryA, 2);
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, dm.SQLQueryA.open());
    QVERIFY2(dm.SQLConn.health().message.contains(u"alias"_s),
             qPrintable(dm.SQLConn.health().message));
    QVERIFY(!dm.SQLConn.health().connectionFailed);
    QVERIFY(ReadingsWithinTolerance(dm.SQLQueryC, 2));
}

// --- faults with the monitors running ----------------------------------------------------------

void TstPgServer::serverFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("wrong password") << Fault::WrongPassword;
    QTest::newRow("server stopped, then started") << Fault::StoppedAndStarted;
    QTest::newRow("restarted while a query is open") << Fault::RestartedWithQueryOpen;
    QTest::newRow("session killed by the server") << Fault::SessionKilled;
    QTest::newRow("server hung longer than a tick") << Fault::Hung;
    QTest::newRow("server hung, the pool monitor logs on") << Fault::HungAtLogon;
}

void TstPgServer::serverFaults()
{
    QFETCH(Fault, fault);
    QelvaroSettings s = settings();
    if (fault == Fault::HungAtLogon)
        s.dbTimeoutMs = kLogonTimeoutMs;
    TMyDM dm(s);
    MyDM = &dm;
    const auto dropDm = qScopeGuard([] { MyDM = nullptr; });
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(s);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    qint64 monotonic = 0; // the database-lost alarm's clock
    w.DatabaseLost().setClock([&monotonic] { return monotonic; });
    w.cbAutoLot->click(); // sets the sampling statement
    w.CheckBox2->click();
    for (WindowTimer *t : {w.TimerLJC, w.TimerWSD, w.TimerCJ})
        t->setEnabled(false);
    // The registration's own connection comes and goes with it.
    QVERIFY(WaitForRegistration(30000));
    const int threads = DbWorker::runningThreads();

    // Each tick timed; the whole round of three.
    auto tick = [&w](WindowTimer *t) {
        QElapsedTimer e;
        e.start();
        TickAndWait(w, t);
        return e.elapsed();
    };
    auto round = [&] { return tick(w.TimerCJ) + tick(w.TimerLJC) + tick(w.TimerWSD); };
    auto allGood = [&] {
        bool n = false;
        return w.ledtAutoLotNum->text() == u"30"_s && w.leCurPro->text().toInt(&n) > 0 && n &&
               w.leCurSess->text().toInt() > 0;
    };
    auto allFailed = [&] {
        return w.ledtAutoLotNum->text() == kFailed && w.leCurPro->text() == kMinusTwo &&
               w.leCurSess->text() == kMinusTwo;
    };
    // The status line and the failure values' tooltips say what is wrong and since when.
    auto saysWhy = [&](const QString &what) {
        const QString last = u"上次成功读取："_s +
                             dm.SQLConn.health().lastGoodRead.toString(u"yyyy-MM-dd HH:mm:ss"_s);
        QStringList texts{w.DbStatus->toolTip(), w.leCurPro->toolTip()};
        if (w.ledtAutoLotNum->text() == kFailed)
            texts << w.ledtAutoLotNum->toolTip();
        for (const QString &t : std::as_const(texts)) {
            if (!t.startsWith(u"数据库连接失败："_s) || !t.contains(what) || !t.contains(last))
                return false;
        }
        return w.DbStatus->isVisible() && w.leMaxPro->toolTip().isEmpty();
    };

    round();
    QVERIFY2(allGood(), qPrintable(dm.SQLConn.health().message));
    QCOMPARE(w.leMaxPro->text(), u"300"_s);
    QCOMPARE(w.leMaxSess->text(), u"472"_s);
    // The sensor statements are refused by this server (see statementsOnTheServer).
    QCOMPARE(w.ListView1->topLevelItemCount(), 0);
    QVERIFY(!dm.SQLConn.health().connectionFailed);
    QVERIFY(w.DbStatus->isHidden());

    QElapsedTimer back;
    qint64 longestTick = 0;
    switch (fault) {
    case Fault::WrongPassword: {
        // The password changes on the server: every new logon is refused until it is put
        // back (the sampling query's open session may still answer the first round).
        bool ok = false;
        const auto putBack = [this](bool *done) {
            m_server->psql(u"alter role \"InsUser\" password '%1'"_s.arg(
                               QString(kPassword).replace(u'\'', u"''"_s)),
                           done);
        };
        auto restore = qScopeGuard([&] { putBack(nullptr); });
        m_server->psql(u"alter role \"InsUser\" password 'something else'"_s, &ok);
        QVERIFY(ok);
        for (int i = 0; i < 2; ++i)
            longestTick = std::max(longestTick, round());
        QVERIFY(allFailed());
        QVERIFY(saysWhy(u"password authentication failed"_s));
        // Refused logons are no answer: after the limit the console says the database is lost,
        // once per failing tick of a monitor that is on (pool and sampling).
        QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);
        monotonic += 120'000;
        round();
        QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Unacknowledged);
        QCOMPARE(audio.fake.played, (QStringList{u"SJKZD_WAV"_s, u"SJKZD_WAV"_s}));
        audio.fake.played.clear();
        restore.dismiss();
        putBack(&ok);
        QVERIFY(ok);
        back.start();
        break;
    }
    case Fault::StoppedAndStarted:
        QVERIFY(m_server->stop());
        for (int i = 0; i < 2; ++i) {
            longestTick = std::max(longestTick, round());
            QVERIFY(allFailed());
        }
        QVERIFY2(saysWhy(u"Connection refused"_s), qPrintable(w.DbStatus->toolTip()));
        QVERIFY(m_server->start());
        back.start();
        break;
    case Fault::RestartedWithQueryOpen:
        // The sampling query stays open between ticks on a connection the restart ends.
        tick(w.TimerCJ);
        QVERIFY(dm.SQLQueryB.isOpen());
        QVERIFY(m_server->stop());
        QVERIFY(m_server->start());
        back.start();
        break;
    case Fault::SessionKilled:
        tick(w.TimerCJ);
        QVERIFY(dm.SQLQueryB.isOpen());
        QVERIFY(m_server->terminateSessions() >= 1);
        back.start();
        break;
    case Fault::Hung: {
        tick(w.TimerCJ);
        QVERIFY(dm.SQLQueryB.isOpen());
        m_server->hang();
        const auto resume = qScopeGuard([this] { m_server->resume(); });
        // The first tick waits out the limit on a statement that gets no answer; while that
        // statement is still out, the other ticks fail at once.
        const qint64 first = tick(w.TimerCJ);
        QCOMPARE(w.ledtAutoLotNum->text(), kFailed);
        QVERIFY(dm.SQLConn.stuck());
        const qint64 pool = tick(w.TimerLJC);
        const qint64 climate = tick(w.TimerWSD);
        QVERIFY(allFailed());
        qInfo("hung server: first tick %lld ms, the next ones %lld ms and %lld ms (limit %d ms)",
              first, pool, climate, kTimeoutMs);
        QVERIFY2(first >= kTimeoutMs - 100 && first < kTimeoutMs + 2000,
                 qPrintable(QString::number(first)));
        QVERIFY2(pool < 500 && climate < 500, qPrintable(u"%1 %2"_s.arg(pool).arg(climate)));
        // Longer than a tick: no pile of threads, no box, the window still answers.
        QTest::qWait(kTimeoutMs);
        longestTick = round();
        QVERIFY(allFailed());
        QCOMPARE(DbWorker::runningThreads(), threads);
        QVERIFY2(saysWhy(u"answer"_s), qPrintable(w.DbStatus->toolTip()));
        m_server->resume();
        back.start();
        // Back: the statement left out returns, then the next tick starts afresh.
        QTRY_VERIFY_WITH_TIMEOUT(!dm.SQLConn.stuck(), 10000);
        break;
    }
    case Fault::HungAtLogon: {
        // Every logon gets the connection but no answer: the DSN's connect time-out ends each
        // after 3 s, so four of them would hold the pool tick 12 s; the tick's limit cuts that.
        m_server->hang();
        const auto resume = qScopeGuard([this] { m_server->resume(); });
        const qint64 pool = tick(w.TimerLJC);
        QCOMPARE(w.leCurPro->text(), kMinusTwo);
        QCOMPARE(w.leCurSess->text(), kMinusTwo);
        qInfo("hung server at logon: pool tick %lld ms (limit %d ms)", pool, kLogonTimeoutMs);
        QVERIFY2(pool >= kLogonTimeoutMs - 100 && pool < kLogonTimeoutMs + 1500,
                 qPrintable(QString::number(pool)));
        longestTick = pool;
        QVERIFY(saysWhy(u"answer"_s));
        QCOMPARE(DbWorker::runningThreads(), threads);
        m_server->resume();
        back.start();
        QTRY_VERIFY_WITH_TIMEOUT(!dm.SQLConn.stuck(), 10000);
        break;
    }
    }
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(audio.fake.played.isEmpty());

    // The first round after the server is back shows every figure again.
    QElapsedTimer firstRound;
    firstRound.start();
    round();
    QVERIFY2(allGood(), qPrintable(u"%1 / %2 / %3: %4"_s.arg(
                            w.ledtAutoLotNum->text(), w.leCurPro->text(), w.leCurSess->text(),
                            dm.SQLConn.health().message)));
    QVERIFY(!dm.SQLConn.health().connectionFailed);
    QVERIFY(w.DbStatus->isHidden());
    QVERIFY(w.leCurPro->toolTip().isEmpty() && w.ledtAutoLotNum->toolTip().isEmpty());
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);
    qInfo("recovered %lld ms after the server was back (first round %lld ms); longest round "
          "while away %lld ms",
          back.elapsed(), firstRound.elapsed(), longestTick);
    // Generous: a fault round waits for the logon's 3 s connect time-out at worst, once per
    // tick, and never longer than the limit in a tick.
    QVERIFY2(longestTick < 3 * (s.dbTimeoutMs + 1500), qPrintable(QString::number(longestTick)));
    QCOMPARE(w.leMaxPro->text(), u"300"_s);
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(DbWorker::runningThreads(), threads);
}

// --- qelvaro --check ---------------------------------------------------------------------------

void TstPgServer::checkCommand_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("answers") << kPassword << 0
                             << QStringList{
                                    u"driver plugin QODBC: installed"_s,
                                    u"logon: ok"_s,
                                    u"pool, process limit: 300"_s,
                                    u"pool, session limit: 472"_s,
                                    u"sampling count: 30"_s,
                                    u"sensor list (N=2): error: "_s,
                                    u"subquery in FROM must have an alias"_s,
                                    u"database version: 2.3.1, "_s,
                                    u"laboratory: 12, 示范棉花纤维检验实验室, 示范纤维检验所"_s,
                                    u"result: the database answers"_s};
    QTest::newRow("password refused")
        << u"made-up"_s << 1
        << QStringList{u"logon: failed"_s, u"password authentication failed"_s,
                       u"result: the database does not answer"_s};
}

void TstPgServer::checkCommand()
{
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    const QString ini = m_dir.filePath(u"check.ini"_s);
    writeSettings(ini, QString(), password);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // the DSN included
    env.insert(u"QELVARO_CONFIG"_s, ini);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(QELVARO_PROGRAM), {u"--check"_s});
    QVERIFY(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAll());
    QVERIFY2(p.exitCode() == exitCode, qPrintable(out));
    for (const QString &l : lines)
        QVERIFY2(out.contains(l), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(l, out)));
    QVERIFY(!out.contains(password));
}

CONSOLE_TEST_MAIN(TstPgServer)
#include "tst_pgserver.moc"
