// `qelvaro --check` as an administrator runs it: the built program, no display, the settings
// from a file named by QELVARO_CONFIG, a lab database file.

#include "DataFixtures.h"
#include "LoopbackHttp.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {
const QString kSecret = u"not-to-be-printed-4711"_s;

struct Run {
    int exitCode = -1;
    QString out;
};
} // namespace

class TstCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void check_data();
    void check();
    void windowStillIgnoresArguments();

private:
    Run run(const QString &ini, const QStringList &args = {u"--check"_s});
    LabFixture m_fx;
    LoopbackHttpServer m_http;
};

void TstCheck::initTestCase()
{
    dropProxyEnvironment();
    m_fx.lab.seed();
    m_http.server().Get("/dl/Tarnisk/Qelvaro32.inf",
                        [](const httplib::Request &, httplib::Response &res) {
                            res.set_content("[Qelvaro]\nVersion=1.0.0.0\n", "text/plain");
                        });
    m_http.start();
}

Run TstCheck::run(const QString &ini, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QELVARO_CONFIG"_s, ini);
    // No display of any kind: a program that needed one would fail to start here.
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(QELVARO_PROGRAM), args);
    if (!p.waitForFinished(60000))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAll())};
}

void TstCheck::check_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("database"); // "LAB": the lab file
    QTest::addColumn<bool>("addresses");   // the update address answers, the statistics one not
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // each must appear in the output

    const QStringList good{u"driver plugin QSQLITE: installed"_s,
                           u"logon: ok"_s,
                           u"pool, process limit: 300"_s,
                           u"pool, session limit: 472"_s,
                           u"pool, current processes: 205"_s,
                           u"pool, current sessions: 231"_s,
                           u"sampling count: 30"_s,
                           u"sensor list (N=2): 20 rows"_s,
                           u"climate alarm rule (N=2): 10 rows"_s,
                           u"database version: 2.3.1, "_s,
                           u"laboratory: 12, 示范棉花纤维检验实验室, 示范纤维检验所"_s,
                           u"result: the database answers"_s};
    QTest::newRow("lab file") << u"QSQLITE"_s << u"LAB"_s << false << 0 << good;
    QTest::newRow("lab file, addresses")
        << u"QSQLITE"_s << u"LAB"_s << true << 0
        << QStringList{u"/dl/Tarnisk/Qelvaro32.inf answers (HTTP 200)"_s,
                       u"statistics address: http://127.0.0.1:1/mtj/index.php? does not answer"_s};
    QTest::newRow("missing file") << u"QSQLITE"_s << u"/nonexistent/cotton.db"_s << false << 1
                                  << QStringList{u"logon: failed"_s,
                                                 u"result: the database does not answer"_s,
                                                 u"update address: not set"_s};
    QTest::newRow("Oracle plugin missing")
        << u"QOCI"_s << u"Cotton"_s << false << 1
        << QStringList{u"driver plugin QOCI: not installed (Qt's QOCI plugin is built"_s,
                       u"logon: failed"_s, u"QOCI is not installed"_s};
    QTest::newRow("unknown DSN") << u"QODBC"_s << u"NoSuchDsn"_s << false << 1
                                 << QStringList{u"logon: failed"_s, u"Data source name"_s};
}

void TstCheck::check()
{
    QFETCH(QString, driver);
    QFETCH(QString, database);
    QFETCH(bool, addresses);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    QTemporaryDir dir;
    const QString ini = dir.filePath(u"local.ini"_s);
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(u"database/driver"_s, driver);
        s.setValue(u"database/name"_s, database == u"LAB"_s ? m_fx.path : database);
        s.setValue(u"database/password"_s, kSecret);
        s.setValue(u"usage/app_key"_s, kSecret);
        s.setValue(u"update/info_url"_s,
                   addresses ? u"http://127.0.0.1:%1/dl/Tarnisk/Qelvaro32.inf"_s.arg(m_http.port())
                             : QString());
        s.setValue(u"usage/base_url"_s,
                   addresses ? u"http://127.0.0.1:1/mtj/index.php?"_s : QString());
    }
    const Run r = run(ini);
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.out));
    QVERIFY2(r.out.contains(ini + u" (read)"_s), qPrintable(r.out));
    for (const QString &l : lines)
        QVERIFY2(r.out.contains(l), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(l, r.out)));
    QVERIFY2(r.out.contains(u"password (set)"_s), qPrintable(r.out));
    QVERIFY(!r.out.contains(kSecret));
}

void TstCheck::windowStillIgnoresArguments()
{
    // Only a first argument "--check" leads to the check: anything else still starts the window,
    // which here, without a display, cannot start at all.
    QTemporaryDir dir;
    const Run r = run(dir.filePath(u"none.ini"_s), {u"/afterupgrade"_s, u"--check"_s});
    QVERIFY(r.exitCode != 0);
    QVERIFY2(!r.out.contains(u"Qelvaro check"_s), qPrintable(r.out));
}

QTEST_GUILESS_MAIN(TstCheck)
#include "tst_check.moc"
