// `qelvaro --check` as an administrator runs it: the built program, no display, the settings
// from a file named by QELVARO_CONFIG, a lab database file.

#include "DataFixtures.h"
#include "LoopbackHttp.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {
// Written to both the database password and the usage app key; every test that writes it then
// checks that the output never contains it, so the value is chosen to be unlikely to turn up in
// the output by chance.
const QString kSecret = u"not-to-be-printed-4711"_s;

// One finished child run: the exit code, which is -1 when the process did not end normally, and
// its standard output and error merged into one text.
struct Run {
    int exitCode = -1;
    QString out;
};
} // namespace

// Each slot starts the program as a separate process through run() and judges only its exit code
// and printed text; initTestCase runs first because check() relies on the seeded lab database and
// the started HTTP server.
class TstCheck : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void check_data();
    void check();
    void windowStillIgnoresArguments();
    void options_data();
    void options();
    void installedSettingsOrder();
    void unreadableSettingsSaidPlainly();
    void speechAndSensorNames_data();
    void speechAndSensorNames();

private:
    // With the defaults it runs the built program with just "--check"; prefix, when not empty, is
    // a wrapper command whose first item is started, and extra holds environment entries for this
    // run only.
    Run run(const QString &ini, const QStringList &args = {u"--check"_s},
            const QString &program = QStringLiteral(QELVARO_PROGRAM),
            const QStringList &prefix = {}, const QProcessEnvironment &extra = {});
    // Its path is written as the database name wherever a row asks for the lab file.
    LabFixture m_fx;
    // Serves the update info file; its port goes into update/info_url in check().
    LoopbackHttpServer m_http;
};

// The changes here reach every child, because run() starts each one from this process's own
// environment.
void TstCheck::initTestCase()
{
    dropProxyEnvironment();
    m_fx.lab.seed();
    // The path and reply are what the "lab file, addresses" row expects to be reported as
    // answering with HTTP 200.
    m_http.server().Get("/dl/Tarnisk/Qelvaro32.inf",
                        [](const httplib::Request &, httplib::Response &res) {
                            res.set_content("[Qelvaro]\nVersion=1.0.0.0\n", "text/plain");
                        });
    m_http.start();
}

Run TstCheck::run(const QString &ini, const QStringList &args, const QString &program,
                  const QStringList &prefix, const QProcessEnvironment &extra)
{
    QProcess p;
    // Copying the whole environment keeps PATH and the like, so the child finds its libraries and
    // helper programs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The file need not exist; several tests pass a name no file has.
    env.insert(u"QELVARO_CONFIG"_s, ini);
    // Inserted before the display entries below, so a test's extra environment can change PATH or
    // XDG_CONFIG_HOME but cannot bring a display back.
    env.insert(extra);
    // No display of any kind: a program that needed one would fail to start here.
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    p.setProcessEnvironment(env);
    // The expected lines may be printed to either stream, so both are read as one text.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // With prefix {setpriv, --reuid=nobody, ..., --} the call becomes start("setpriv",
    // {"--reuid=nobody", ..., "--", program, "--check"}).
    if (prefix.isEmpty())
        p.start(program, args);
    else
        p.start(prefix.first(), prefix.mid(1) + QStringList{program} + args);
    // A hung child is killed after 60 seconds instead of blocking the whole test run.
    if (!p.waitForFinished(60000))
        p.kill();
    // The exit code only counts after a normal exit; anything else gives -1, which matches none of
    // the expected codes 0 and 1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAll())};
}

// Each row sets the driver and database written to the settings, whether the two web addresses are
// set, the expected exit code, and text lines that must each appear somewhere in the output.
void TstCheck::check_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("database"); // "LAB": the lab file
    QTest::addColumn<bool>("addresses");   // the update address answers, the statistics one not
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // each must appear in the output

    // The lines expected for the seeded lab file; the version line ends in ", " so only the
    // version number is pinned, not what follows it.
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
    // Both addresses are left empty here, and the exit code is still 0: unset addresses do not
    // make the check fail.
    QTest::newRow("lab file") << u"QSQLITE"_s << u"LAB"_s << false << 0 << good;
    // The update address points at the loopback server, while the statistics address uses port 1
    // on loopback; the row expects that one reported as not answering, yet the exit code stays 0.
    QTest::newRow("lab file, addresses")
        << u"QSQLITE"_s << u"LAB"_s << true << 0
        << QStringList{u"/dl/Tarnisk/Qelvaro32.inf answers (HTTP 200)"_s,
                       u"statistics address: http://127.0.0.1:1/mtj/index.php? does not answer"_s};
    // A database file that cannot exist makes the logon fail and the exit code 1; with addresses
    // off, the update address is reported as not set.
    QTest::newRow("missing file") << u"QSQLITE"_s << u"/nonexistent/cotton.db"_s << false << 1
                                  << QStringList{u"logon: failed"_s,
                                                 u"result: the database does not answer"_s,
                                                 u"update address: not set"_s};
    // Expects the Oracle driver plugin to be reported as not installed, both in the plugin line
    // and in the logon failure.
    QTest::newRow("Oracle plugin missing")
        << u"QOCI"_s << u"Cotton"_s << false << 1
        << QStringList{u"driver plugin QOCI: not installed (Qt's QOCI plugin is built"_s,
                       u"logon: failed"_s, u"QOCI is not installed"_s};
    // The expected "Data source name" text is part of the ODBC driver's own error message, passed
    // on in the output.
    QTest::newRow("unknown DSN") << u"QODBC"_s << u"NoSuchDsn"_s << false << 1
                                 << QStringList{u"logon: failed"_s, u"Data source name"_s};
}

// Writes a fresh settings file from the row, runs --check and checks that the exit code, the
// file's "(read)" note and every expected line are there, and that the password is shown only as
// "(set)".
void TstCheck::check()
{
    QFETCH(QString, driver);
    QFETCH(QString, database);
    QFETCH(bool, addresses);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    // The directory and its settings file are removed when the test ends.
    QTemporaryDir dir;
    const QString ini = dir.filePath(u"local.ini"_s);
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(u"database/driver"_s, driver);
        // The marker "LAB" stands for the fixture's database file; any other value is written as
        // it stands.
        s.setValue(u"database/name"_s, database == u"LAB"_s ? m_fx.path : database);
        s.setValue(u"database/password"_s, kSecret);
        s.setValue(u"usage/app_key"_s, kSecret);
        // Written as an empty value when the row has addresses off, which the "missing file" row
        // expects to be reported as not set.
        s.setValue(u"update/info_url"_s,
                   addresses ? u"http://127.0.0.1:%1/dl/Tarnisk/Qelvaro32.inf"_s.arg(m_http.port())
                             : QString());
        s.setValue(u"usage/base_url"_s,
                   addresses ? u"http://127.0.0.1:1/mtj/index.php?"_s : QString());
    }
    const Run r = run(ini);
    // On failure the whole output is printed, so the cause shows in the test log.
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.out));
    QVERIFY2(r.out.contains(ini + u" (read)"_s), qPrintable(r.out));
    for (const QString &l : lines)
        QVERIFY2(r.out.contains(l), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(l, r.out)));
    QVERIFY2(r.out.contains(u"password (set)"_s), qPrintable(r.out));
    // Covers both secrets at once, since both keys hold the same value.
    QVERIFY(!r.out.contains(kSecret));
}

void TstCheck::windowStillIgnoresArguments()
{
    // Only a first argument "--check" leads to the check: anything else still starts the window,
    // which here, without a display, cannot start at all.
    QTemporaryDir dir;
    // The settings file does not exist and "--check" comes second, so the program goes for the
    // window and fails to start without a display.
    const Run r = run(dir.filePath(u"none.ini"_s), {u"/afterupgrade"_s, u"--check"_s});
    QVERIFY(r.exitCode != 0);
    QVERIFY2(!r.out.contains(u"Qelvaro check"_s), qPrintable(r.out));
    // The same holds for "--version": not first, so no version line, which begins "qelvaro 2.",
    // may appear.
    const Run v = run(dir.filePath(u"none.ini"_s), {u"/afterupgrade"_s, u"--version"_s});
    QVERIFY(v.exitCode != 0);
    QVERIFY2(!v.out.contains(u"qelvaro 2."_s), qPrintable(v.out));
}

// The program column picks either the built program or the installed one; their help texts name
// different settings files.
void TstCheck::options_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("lines"); // each must appear in the output
    // The trailing newline makes the expected text match the whole version line, not just its
    // start.
    const QString version = u"qelvaro %1\n"_s.arg(QStringLiteral(QELVARO_VERSION_TEXT));
    const QString build = QStringLiteral(QELVARO_PROGRAM);
    const QString installed = QStringLiteral(QELVARO_INSTALLED_PROGRAM);
    QTest::newRow("version") << build << u"--version"_s << QStringList{version};
    QTest::newRow("version, installed") << installed << u"--version"_s << QStringList{version};
    // The last expected item spans two lines, so it also checks that the two settings sources are
    // listed in this order and next to each other.
    QTest::newRow("help") << build << u"--help"_s
                          << QStringList{
                                 u"Usage: qelvaro [--check | --report ... | --verify-report FILE | --version | --help]"_s,
                                 u"--check "_s, u"--report --from YYYY-MM-DD --to YYYY-MM-DD"_s,
                                 u"--verify-report FILE"_s,
                                 u"  qelvaro.ini beside the program\n"
                                 "  the file named by the environment variable QELVARO_CONFIG\n"_s};
    // The installed program lists the system file, then the user's file under XDG_CONFIG_HOME,
    // then QELVARO_CONFIG, as three consecutive lines.
    QTest::newRow("help, installed")
        << installed << u"--help"_s
        << QStringList{
               u"Usage: qelvaro"_s,
               u"  /etc/qelvaro/qelvaro.ini\n"
               "  $XDG_CONFIG_HOME/qelvaro/qelvaro.ini (default ~/.config/qelvaro/qelvaro.ini)\n"
               "  the file named by the environment variable QELVARO_CONFIG\n"_s};
}

void TstCheck::options()
{
    // Answered before any application object, so without a display of any kind.
    QFETCH(QString, program);
    QFETCH(QString, option);
    QFETCH(QStringList, lines);
    QTemporaryDir dir;
    // Run with a settings file that does not exist, yet the exit code must be 0: answering these
    // options does not depend on any settings.
    const Run r = run(dir.filePath(u"none.ini"_s), {option}, program);
    QVERIFY2(r.exitCode == 0, qPrintable(r.out));
    for (const QString &l : lines)
        QVERIFY2(r.out.contains(l), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(l, r.out)));
    // No check header means the option was answered on its own and did not go on into the check.
    QVERIFY2(!r.out.contains(u"Qelvaro check"_s), qPrintable(r.out));
}

void TstCheck::installedSettingsOrder()
{
    // The installed program: the system's file, then the user's, then QELVARO_CONFIG; the
    // database from the user's file, the password from QELVARO_CONFIG's.
    QTemporaryDir dir;
    // Once XDG_CONFIG_HOME is set to dir/xdg below, this is the user's file at
    // $XDG_CONFIG_HOME/qelvaro/qelvaro.ini.
    const QString userFile = dir.filePath(u"xdg/qelvaro/qelvaro.ini"_s);
    // The nested directories are made first, so the settings file can be written inside them.
    QVERIFY(QDir().mkpath(QFileInfo(userFile).absolutePath()));
    {
        QSettings s(userFile, QSettings::IniFormat);
        s.setValue(u"database/driver"_s, u"QSQLITE"_s);
        s.setValue(u"database/name"_s, m_fx.path);
    }
    const QString ini = dir.filePath(u"local.ini"_s);
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(u"database/password"_s, kSecret);
    }
    // Passed to run() as the extra environment, so only this child sees the changed
    // XDG_CONFIG_HOME.
    QProcessEnvironment env;
    env.insert(u"XDG_CONFIG_HOME"_s, dir.filePath(u"xdg"_s));
    const Run r = run(ini, {u"--check"_s}, QStringLiteral(QELVARO_INSTALLED_PROGRAM), {}, env);
    QVERIFY2(r.exitCode == 0, qPrintable(r.out));
    // The system file is matched only up to its opening parenthesis, since whether it exists and
    // can be read depends on the machine.
    const qsizetype system = r.out.indexOf(u"settings file: /etc/qelvaro/qelvaro.ini ("_s);
    const qsizetype user = r.out.indexOf(u"settings file: "_s + userFile + u" (read)"_s);
    const qsizetype local = r.out.indexOf(u"settings file: "_s + ini + u" (read)"_s);
    // Since system >= 0 and each later index must be greater, all three lines are present and
    // printed in this order; a missing user or local line gives -1 and fails.
    QVERIFY2(system >= 0 && system < user && user < local, qPrintable(r.out));
    // Driver and name can only come from the user's file, because the QELVARO_CONFIG file sets
    // only the password.
    QVERIFY2(r.out.contains(u"driver QSQLITE, name "_s + m_fx.path), qPrintable(r.out));
    QVERIFY2(r.out.contains(u"password (set)"_s), qPrintable(r.out));
    // The build folder's file beside the program plays no part.
    QVERIFY2(!r.out.contains(u"/src/qelvaro.ini"_s), qPrintable(r.out));
}

void TstCheck::unreadableSettingsSaidPlainly()
{
    // A settings file the user may not read: named, with the reason, and its secrets not in
    // force. Root reads everything, so as root the program runs as nobody.
    QTemporaryDir dir;
    // Others may enter and list the directory, so a run as nobody gets to the file by its path and
    // only the file's own permissions refuse it.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
    const QString ini = dir.filePath(u"secret.ini"_s);
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setValue(u"database/driver"_s, u"QSQLITE"_s);
        s.setValue(u"database/password"_s, kSecret);
    }
    // Without root the file keeps no permissions at all, so even its owner cannot read it; as root
    // it stays readable only by its owner, which nobody is not.
    QVERIFY(QFile::setPermissions(ini, ::geteuid() == 0 ? QFile::ReadOwner | QFile::WriteOwner
                                                        : QFile::Permissions()));
    // setpriv switches to user nobody and group nogroup and drops any supplementary groups before
    // starting the program; "--" ends its own options.
    const QStringList asNobody{u"setpriv"_s, u"--reuid=nobody"_s, u"--regid=nogroup"_s,
                               u"--clear-groups"_s, u"--"_s};
    // The wrapper is used only when the test itself runs as root.
    const Run r = run(ini, {u"--check"_s}, QStringLiteral(QELVARO_PROGRAM),
                      ::geteuid() == 0 ? asNobody : QStringList{});
    // The expected text includes the system's reason and the semicolon after it, so a line naming
    // only the file would not pass.
    QVERIFY2(r.out.contains(u"settings file: "_s + ini +
                            u" (exists but cannot be read: Permission denied;"_s),
             qPrintable(r.out));
    // None of its keys in force: the driver is the build folder file's.
    QVERIFY2(r.out.contains(u"driver QOCI"_s), qPrintable(r.out));
    // Checked even though the file could not be read, so that an error message printing the file's
    // content would fail here.
    QVERIFY(!r.out.contains(kSecret));
}

// Each row sets speak_details and the voice, whether espeak-ng can be found, the [sensors] lines
// to write, and what must and must not appear in the output.
void TstCheck::speechAndSensorNames_data()
{
    QTest::addColumn<QString>("speak"); // speak_details
    QTest::addColumn<QString>("voice");
    QTest::addColumn<bool>("espeak");       // espeak-ng on PATH
    QTest::addColumn<QStringList>("names"); // [sensors] id=name
    QTest::addColumn<QStringList>("lines");
    // Texts that must not appear anywhere in the output.
    QTest::addColumn<QStringList>("absent");
    const QString pinyin = u"cmn-latn-pinyin"_s;
    // Two of the three named ids are in the database and one is not; the found ones are listed
    // with their names, the other under "named but not in the database".
    QTest::newRow("installed, named sensors found and missing")
        << u"auto"_s << pinyin << true
        << QStringList{u"65910103=东调湿室 北墙"_s, u"65920102=西库房"_s, u"99999999=旧探头"_s}
        << QStringList{u"spoken details: on, /"_s, u"voice cmn-latn-pinyin, rate 175 words"_s,
                       u"named sensors found: 2 of 10 in the database (65910103=东调湿室 北墙, "
                       "65920102=西库房)"_s,
                       u"named but not in the database: 99999999=旧探头"_s}
        << QStringList{u"only the recordings"_s};
    // With "auto" and espeak-ng not found, speech is reported as unavailable with the package to
    // install; the single named sensor is found, so the missing list says "none".
    QTest::newRow("not installed")
        << u"auto"_s << pinyin << false << QStringList{u"65910103=东调湿室"_s}
        << QStringList{u"spoken details: none, espeak-ng is not "
                       "installed (Debian package espeak-ng); only "
                       "the recordings are played"_s,
                       u"named but not in the database: none"_s}
        << QStringList{u"spoken details: on"_s};
    // Asking for speech with "on" still reports it unavailable without espeak-ng; with no
    // [sensors] lines no "named sensors" line is printed.
    QTest::newRow("on but not installed")
        << u"on"_s << pinyin << false << QStringList()
        << QStringList{u"spoken details: none, espeak-ng is not installed"_s}
        << QStringList{u"named sensors"_s};
    // Turned off in the settings, so the row expects "off" with the setting named, even though
    // espeak-ng can be found.
    QTest::newRow("switched off") << u"off"_s << pinyin << true << QStringList()
                                  << QStringList{u"spoken details: off (speak_details=off); only "
                                                 "the recordings are played"_s}
                                  << QStringList{u"spoken details: on"_s};
    // espeak-ng is there but refuses the voice; this must be reported as a failure and not as
    // speech being on.
    QTest::newRow("a voice espeak-ng does not have")
        << u"auto"_s << u"zzz-nonexistent"_s << true << QStringList()
        << QStringList{u"spoken details: none, espeak-ng failed"_s,
                       u"only the recordings are played"_s}
        << QStringList{u"spoken details: on"_s};
}

void TstCheck::speechAndSensorNames()
{
    QFETCH(QString, speak);
    QFETCH(QString, voice);
    QFETCH(bool, espeak);
    QFETCH(QStringList, names);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);
    QTemporaryDir dir;
    const QString ini = dir.filePath(u"local.ini"_s);
    {
        // Written as an administrator's editor would: UTF-8 text.
        QByteArray text = "[database]\ndriver=QSQLITE\nname=" + m_fx.path.toUtf8() +
                          "\n[alarm]\nspeak_details=" + speak.toUtf8() +
                          "\nvoice=" + voice.toUtf8() + "\n[sensors]\n";
        // Each entry becomes one "id=name" line under [sensors], names with spaces or Chinese
        // characters included.
        for (const QString &n : names)
            text += n.toUtf8() + '\n';
        QFile f(ini);
        // If the file cannot be opened the test stops here, before any run.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QProcessEnvironment extra;
    // An empty directory: made the only PATH entry, no program can be found by name, espeak-ng
    // included.
    QTemporaryDir emptyBin;
    if (!espeak)
        extra.insert(u"PATH"_s, emptyBin.path());
    const Run r = run(ini, {u"--check"_s}, QStringLiteral(QELVARO_PROGRAM), {}, extra);
    // Every row expects exit code 0: how speech is set up does not make the check fail.
    QVERIFY2(r.exitCode == 0, qPrintable(r.out));
    for (const QString &l : lines)
        QVERIFY2(r.out.contains(l), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(l, r.out)));
    for (const QString &l : absent)
        QVERIFY2(!r.out.contains(l), qPrintable(u"unexpected \"%1\" in:\n%2"_s.arg(l, r.out)));
}

// The test itself opens no window, so a core application is enough; only the child processes are
// denied a display.
QTEST_GUILESS_MAIN(TstCheck)
#include "tst_check.moc"
