// The start-up registration and the window's usage reports, with the real window offscreen, a
// real lab database file and a capturing HTTP server on loopback.

#include "../console/ConsoleTest.h"
#include "../usage/LoopbackServers.h"

#include "LinkLabel.h"
#include "UnMachineCode.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "UnUmsAgent.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

const QString appKey = u"00112233445566778899aabbccddeeff"_s; // made up
const QString labName = u"棉检一室 \"东\""_s;

struct Report {
    QByteArray path; // the report's path after the base address
    Json body;
};

QString str(const Json &j, const char *key)
{
    return QString::fromStdString(j.at(key).get<std::string>());
}

QList<Report> reportsOf(const QList<CapturedRequest> &requests)
{
    QList<Report> out;
    for (const CapturedRequest &c : requests) {
        Report r;
        r.path = c.target.mid(c.target.indexOf('?') + 1);
        r.body = Json::parse(formDecode(c.body.mid(8)).toStdString()); // after "content="
        out << r;
    }
    return out;
}

QByteArrayList pathsOf(const QList<Report> &reports)
{
    QByteArrayList p;
    for (const Report &r : reports)
        p << r.path;
    return p;
}

// Holds the lab database's write lock: every reader then waits out its busy time-out.
void lockDatabase(labsim::LabDb &db)
{
    db.exec(u"PRAGMA locking_mode=EXCLUSIVE"_s);
    db.exec(u"BEGIN EXCLUSIVE"_s);
    db.exec(u"update b_db_version_data set C_VERSION = C_VERSION"_s);
}

} // namespace

Q_DECLARE_METATYPE(TLibInfo)

class TstRegistration : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startReports_data();
    void startReports();
    void monitorAndLinkReports_data();
    void monitorAndLinkReports();
    void tickBeforeRegistrationFinished();
    void earlyReportCarriesMachineDeviceId();
    void closeReports();
    void closeWhileRegistrationBlocked();
    void programEndsWhileRegistrationRuns_data();
    void programEndsWhileRegistrationRuns();
    void runUmsAgentTimer();

public slots:
    void openUrl(const QUrl &url) { m_opened << url; }

private:
    QelvaroSettings windowSettings() const;
    // Waits for the registration and takes what it posted.
    QList<Report> registrationReports();

    QTemporaryDir m_home;
    std::unique_ptr<CaptureServer> m_server;
    std::unique_ptr<LabFixture> m_lab;
    QList<QUrl> m_opened;
};

void TstRegistration::initTestCase()
{
    dropProxyEnvironment();
    QVERIFY(m_home.isValid());
    UmsPlatform::SetUserStoreFile(m_home.filePath(u"usage.ini"_s));
    m_server = std::make_unique<CaptureServer>();
    QDesktopServices::setUrlHandler(u"http"_s, this, "openUrl");
}

void TstRegistration::cleanupTestCase()
{
    QDesktopServices::unsetUrlHandler(u"http"_s);
}

void TstRegistration::init()
{
    // As at program start: empty records and a client that has not been set up.
    LibInfo.Clear();
    ClearDeviceInfo();
    UmsAgent::ResetState();
    m_lab = std::make_unique<LabFixture>();
    m_lab->lab->setLabInfo(12, labName, u"纤检所"_s);
    m_lab->lab->setDbVersion(u"2.3.1"_s);
    m_server->take();
    m_opened.clear();
}

void TstRegistration::cleanup()
{
    QVERIFY(WaitForRegistration(30000));
    m_lab.reset();
}

QelvaroSettings TstRegistration::windowSettings() const
{
    QelvaroSettings s = m_lab->settings;
    s.usageBaseUrl = QString::fromLatin1(m_server->baseUrl());
    s.usageAppKey = appKey;
    s.siteUrl = u"http://127.0.0.1:9/"_s;
    return s;
}

QList<Report> TstRegistration::registrationReports()
{
    [&] { QVERIFY(WaitForRegistration(30000)); }();
    return reportsOf(m_server->take());
}

void TstRegistration::startReports_data()
{
    QTest::addColumn<QString>("database"); // "lab", "nulls" or "gone"
    QTest::addColumn<TLibInfo>("lib");
    QTest::addColumn<QString>("moduleName");

    QTest::newRow("lab database") << u"lab"_s << TLibInfo{u"12"_s, labName, u"纤检所"_s, u"2.3.1"_s}
                                  << QString(labName + u"[12]"_s);
    QTest::newRow("NULL columns") << u"nulls"_s << TLibInfo{u"0"_s, u"0"_s, u"0"_s, u"0"_s}
                                  << u"0[0]"_s;
    QTest::newRow("database unreachable") << u"gone"_s << TLibInfo{} << u"[]"_s;
}

void TstRegistration::startReports()
{
    QFETCH(QString, database);
    QFETCH(TLibInfo, lib);
    QFETCH(QString, moduleName);

    if (database == u"nulls"_s) {
        m_lab->lab->setLabInfo({}, {}, {});
        m_lab->lab->setDbVersion({});
    } else if (database == u"gone"_s) {
        m_lab->takeDown();
    }

    BoxRecorder boxes;
    TfrmMain w(windowSettings());
    w.show();
    const QList<Report> r = registrationReports();

    QCOMPARE(LibInfo.Snapshot(), lib);
    QCOMPARE(UmsAgent::ModuleName(), moduleName);
    QCOMPARE(pathsOf(r), (QByteArrayList{"/ums/postClientData", "/ums/postEvent", "/ums/posttag",
                                         "/ums/postPushid"}));
    QCOMPARE(str(r[0].body, "userid"), moduleName);
    QCOMPARE(str(r[0].body, "appkey"), appKey);
    QCOMPARE(str(r[1].body, "event_identifier"), u"login"_s);
    QCOMPARE(str(r[1].body, "activity"), u"Qelvaro-开启"_s);
    QCOMPARE(str(r[1].body, "userid"), moduleName);
    QCOMPARE(str(r[2].body, "tags"), lib.DbVersion);
    QCOMPARE(str(r[3].body, "clientid"), u"8"_s);
    for (const Report &each : r)
        QCOMPARE(str(each.body, "appkey"), appKey);
    // The window's own connection was left alone, and nothing was shown.
    QVERIFY(!MyDM->SQLConn.connected());
    QVERIFY(boxes.boxes.isEmpty());
}

void TstRegistration::monitorAndLinkReports_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("toggles");

    QTest::newRow("CheckBox2") << u"CheckBox2"_s
                               << QString(u"打开连结池监测:(单位:"_s + labName + u")"_s) << true;
    QTest::newRow("CheckBox3") << u"CheckBox3"_s
                               << QString(u"打开温湿度监测:(单位:"_s + labName + u")"_s) << true;
    QTest::newRow("cbAutoLot") << u"cbAutoLot"_s
                               << QString(u"打开抽检个数监测:(单位:"_s + labName + u")"_s) << true;
    QTest::newRow("Label3") << u"Label3"_s << u"单击连结:http://127.0.0.1:9/"_s << false;
}

void TstRegistration::monitorAndLinkReports()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(bool, toggles);

    TfrmMain w(windowSettings());
    w.show();
    QCOMPARE(registrationReports().size(), 4);
    const QString start = DateTimeText(StartTime);

    auto act = [&] {
        if (control == u"CheckBox2"_s)
            w.CheckBox2->click();
        else if (control == u"CheckBox3"_s)
            w.CheckBox3->click();
        else if (control == u"cbAutoLot"_s)
            w.cbAutoLot->click();
        else
            QTest::mouseClick(w.Label3, Qt::LeftButton, {}, QPoint(20, 10));
    };
    auto expectOneLog = [&] {
        const QList<Report> r = reportsOf(m_server->take());
        QCOMPARE(pathsOf(r), QByteArrayList{"/ums/postActivityLog"});
        QCOMPARE(str(r[0].body, "activities"), text);
        QCOMPARE(str(r[0].body, "start_millis"), start);
        QCOMPARE(str(r[0].body, "userid"), QString(labName + u"[12]"_s));
    };

    act();
    expectOneLog();
    if (!toggles) {
        QCOMPARE(m_opened, QList<QUrl>{QUrl(u"http://127.0.0.1:9/"_s)});
        return;
    }
    act(); // unticked: nothing
    QCOMPARE(m_server->take().size(), 0);
    act(); // ticked again: a second log, still from the start of the run
    expectOneLog();
    act();
}

void TstRegistration::tickBeforeRegistrationFinished()
{
    // The client is set up as an earlier registration of this process left it; this one is held
    // at the database, so the laboratory record is still empty when the box is ticked.
    UmsAgent::SetAppKey(appKey);
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    lockDatabase(*m_lab->lab);

    TfrmMain w(windowSettings());
    QElapsedTimer shown;
    w.show();
    shown.start();
    w.CheckBox2->click();
    QVERIFY(shown.elapsed() < 4000); // well inside the database's busy time-out
    QVERIFY(!WaitForRegistration(0));
    QList<Report> r = reportsOf(m_server->take());
    QCOMPARE(pathsOf(r), QByteArrayList{"/ums/postActivityLog"});
    QCOMPARE(str(r[0].body, "activities"), u"打开连结池监测:(单位:)"_s);

    // Let the database go and tick the next box while the registration reads the record: the
    // name is either still empty or complete, never torn (and the race check sees no race).
    m_lab->lab.reset();
    w.CheckBox3->click();
    r = registrationReports();
    QList<Report> logs;
    for (qsizetype i = r.size() - 1; i >= 0; --i) {
        if (r[i].path == "/ums/postActivityLog")
            logs.prepend(r.takeAt(i));
    }
    QCOMPARE(logs.size(), 1);
    QVERIFY(
        QStringList({u"打开温湿度监测:(单位:)"_s, u"打开温湿度监测:(单位:"_s + labName + u")"_s})
            .contains(str(logs[0].body, "activities")));
    QCOMPARE(pathsOf(r), (QByteArrayList{"/ums/postClientData", "/ums/postEvent", "/ums/posttag",
                                         "/ums/postPushid"}));
    QCOMPARE(UmsAgent::ModuleName(), QString(labName + u"[12]"_s));

    // Once it is over, the name is there.
    w.cbAutoLot->click();
    r = reportsOf(m_server->take());
    QCOMPARE(r.size(), 1);
    QCOMPARE(str(r[0].body, "activities"),
             QString(u"打开抽检个数监测:(单位:"_s + labName + u")"_s));
}

void TstRegistration::earlyReportCarriesMachineDeviceId()
{
    // This machine's identifier, from a collected record; then back to an empty one.
    BuildMachineInfo();
    const QString machineId = ComputeDeviceId(DeviceInfoSnapshot());
    // What a record never filled gives: the digest of the empty machine code, on every machine.
    QVERIFY(machineId != GetMD5Text(GetMD5Text(QString())).toLower());
    ClearDeviceInfo();

    // The client knows where to post, as an earlier registration of this process left it (Filled
    // keeps SetBaseUrl from collecting); this registration is held at the database, before it
    // collects the machine identity.
    UmsAgent::SetAppKey(appKey);
    SetDeviceInfoFilled(true);
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    ClearDeviceInfo();
    lockDatabase(*m_lab->lab);

    TfrmMain w(windowSettings());
    QElapsedTimer shown;
    w.show();
    shown.start();
    w.CheckBox2->click();
    QVERIFY(shown.elapsed() < 4000); // the window does not wait for the registration
    QVERIFY(!WaitForRegistration(0));
    const QList<Report> early = reportsOf(m_server->take());
    QCOMPARE(pathsOf(early), QByteArrayList{"/ums/postActivityLog"});
    QCOMPARE(str(early[0].body, "deviceid"), machineId);

    m_lab->lab.reset();
    const QList<Report> start = registrationReports();
    QCOMPARE(pathsOf(start), (QByteArrayList{"/ums/postClientData", "/ums/postEvent",
                                             "/ums/posttag", "/ums/postPushid"}));
    for (const Report &r : start)
        QCOMPARE(str(r.body, "deviceid"), machineId);
}

void TstRegistration::closeReports()
{
    TfrmMain w(windowSettings());
    // StartTime is taken inside show(): between these two clocks' starts.
    QElapsedTimer beforeShow, afterShow;
    beforeShow.start();
    w.show();
    afterShow.start();
    QCOMPARE(registrationReports().size(), 4);
    QTest::qWait(1200);

    qsizetype reportsAtBox = -1;
    QList<CapturedRequest> beforeBox;
    MessageBoxes::Hook prev = MessageBoxes::setTestHook([&](const MessageBoxes::Box &b) {
        QCOMPARE(b.text, u"程序结束"_s);
        beforeBox = m_server->take();
        reportsAtBox = beforeBox.size();
    });
    const qint64 lowest = afterShow.elapsed();
    QVERIFY(w.close());
    const qint64 highest = beforeShow.elapsed();
    MessageBoxes::setTestHook(std::move(prev));

    QCOMPARE(reportsAtBox, 2); // both reports were over before the box came up
    const QList<Report> r = reportsOf(beforeBox);
    QCOMPARE(pathsOf(r), (QByteArrayList{"/ums/postEvent", "/ums/postActivityLog"}));
    QCOMPARE(str(r[0].body, "event_identifier"), u"login"_s);
    QCOMPARE(str(r[0].body, "activity"), u"Qelvaro-退出"_s);
    QCOMPARE(str(r[1].body, "activities"), u"Qelvaro-退出"_s);
    QCOMPARE(str(r[1].body, "start_millis"), DateTimeText(StartTime));
    // The run's length, from the moment the window was shown (both ends in whole milliseconds).
    const qint64 duration = str(r[1].body, "duration").toLongLong();
    QVERIFY2(duration >= lowest - 2 && duration <= highest + 2,
             qPrintable(u"%1 not in [%2, %3]"_s.arg(duration).arg(lowest).arg(highest)));
    QCOMPARE(m_server->take().size(), 0);
}

void TstRegistration::closeWhileRegistrationBlocked()
{
    UmsAgent::SetAppKey(appKey);
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    lockDatabase(*m_lab->lab);
    BoxRecorder boxes;
    {
        TfrmMain w(windowSettings());
        w.show();
        QElapsedTimer closing;
        closing.start();
        QVERIFY(w.close());
        QVERIFY(closing.elapsed() < 4000); // the window does not wait out the database
    }
    QVERIFY(!WaitForRegistration(0));
    QCOMPARE(boxes.texts(), QStringList{u"程序结束"_s});
    QCOMPARE(pathsOf(reportsOf(m_server->take())),
             (QByteArrayList{"/ums/postEvent", "/ums/postActivityLog"}));
    // The registration outlives its window and still does its work.
    m_lab->lab.reset();
    QCOMPARE(registrationReports().size(), 4);
}

void TstRegistration::programEndsWhileRegistrationRuns_data()
{
    QTest::addColumn<QString>("registration"); // what holds it when the window closes
    QTest::addColumn<int>("closeAfterMs");     // -1: once the registration is over
    QTest::addColumn<QByteArrayList>("reports");
    QTest::addColumn<bool>("registrationFinished");

    // Held at the database before the client knows its address: the exit reports go nowhere.
    QTest::newRow("slow database") << u"database"_s << 300 << QByteArrayList{} << false;
    // Every exchange waits out its time-out; the exit reports take theirs, then the program ends
    // in the middle of one of the registration's.
    QTest::newRow("dead network") << u"network"_s << 1000 << QByteArrayList{} << false;
    QTest::newRow("registration over")
        << u"none"_s << -1
        << QByteArrayList{"/ums/postClientData", "/ums/postEvent", "/ums/posttag",
                          "/ums/postPushid",     "/ums/postEvent", "/ums/postActivityLog"}
        << true;
}

void TstRegistration::programEndsWhileRegistrationRuns()
{
    QFETCH(QString, registration);
    QFETCH(int, closeAfterMs);
    QFETCH(QByteArrayList, reports);
    QFETCH(bool, registrationFinished);

    std::unique_ptr<RawServer> silent;
    QString baseUrl = QString::fromLatin1(m_server->baseUrl());
    if (registration == u"database"_s) {
        lockDatabase(*m_lab->lab);
    } else if (registration == u"network"_s) {
        silent = std::make_unique<RawServer>(RawServer::Mode::Silent);
        baseUrl = u"http://127.0.0.1:%1/mtj/index.php?"_s.arg(silent->port());
    }

    const QString ini = m_lab->dir.filePath(u"qelvaro.ini"_s);
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(u"database/driver"_s, u"QSQLITE"_s);
        s.setValue(u"database/name"_s, m_lab->path);
        s.setValue(u"usage/base_url"_s, baseUrl);
        s.setValue(u"usage/app_key"_s, appKey);
    }
    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QELVARO_CONFIG"_s, ini);
    env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"host-config"_s));
    host.setProcessEnvironment(env);
    host.start(QCoreApplication::applicationDirPath() + u"/registration_host"_s,
               {QString::number(closeAfterMs)});
    QVERIFY(host.waitForStarted());

    // The host says when its loop has ended; from then on only the way out is left.
    QElapsedTimer afterLoop;
    QByteArray out;
    const QDeadlineTimer giveUp(60000);
    while (!out.contains("loop-ended") && host.state() == QProcess::Running &&
           !giveUp.hasExpired()) {
        host.waitForReadyRead(500);
        out += host.readAllStandardOutput();
    }
    afterLoop.start();
    QVERIFY2(out.contains("loop-ended"), out.constData());
    QVERIFY(host.waitForFinished(10000));
    const qint64 exitMs = afterLoop.elapsed();
    out += host.readAllStandardOutput();
    const QByteArray err = host.readAllStandardError();

    for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "runtime error"})
        QVERIFY2(!err.contains(report), err.constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QVERIFY2(host.exitCode() == 0, err.constData());
    QVERIFY2(exitMs < 3000, qPrintable(u"%1 ms after the loop"_s.arg(exitMs)));
    QVERIFY(out.contains("box:程序结束"));
    QCOMPARE(out.contains("registration-finished"), registrationFinished);
    QCOMPARE(pathsOf(reportsOf(m_server->take())), reports);
}

void TstRegistration::runUmsAgentTimer()
{
    // The registration's own reports first, then the timer's.
    TfrmMain w(windowSettings());
    w.show();
    QCOMPARE(registrationReports().size(), 4);
    w.TimerRunUmsAgent->setEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(!w.TimerRunUmsAgent->enabled(), 10000);
    const QList<Report> r = reportsOf(m_server->take());
    QCOMPARE(pathsOf(r), (QByteArrayList{"/ums/postClientData", "/ums/postPushid"}));
    QCOMPARE(str(r[0].body, "userid"), u"Qelvaro"_s);
    QCOMPARE(str(r[1].body, "clientid"), u"8"_s);
    QCOMPARE(UmsAgent::ModuleName(), u"Qelvaro"_s);
    QTest::qWait(1500); // it ran once
    QCOMPARE(m_server->take().size(), 0);
}

CONSOLE_TEST_MAIN(TstRegistration)
#include "tst_registration.moc"
