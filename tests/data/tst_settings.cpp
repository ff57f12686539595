/*
 * Tests QelvaroSettings: loading one ini file over the defaults or over earlier settings, and
 * value checks that keep a default for a bad value. It also covers the search order of settings
 * files and loadAll's report per file, the [sensors] names that SensorNames turns into labels, and
 * the [alarm] speech keys. writeFile and EnvGuard prepare files and environment variables for each
 * test; EnvGuard restores the environment when its scope ends, so tests do not affect each other.
 * Several tests also load the shipped qelvaro.ini from the source folder to pin the defaults it
 * spells out.
 */
#include "QelvaroSettings.h"
#include "SensorNames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

void writeFile(const QString &path, const QByteArray &text)
{
    // Creates missing parent folders, so nested paths such as etc/qelvaro/qelvaro.ini can be
    // written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY in a void helper returns only from writeFile; the calling test still records the
    // failure.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Sets an environment variable for one scope, or unsets it for a null value.
class EnvGuard {
public:
    // The old state is read before anything changes, so the destructor can tell an unset variable
    // from one that was set to empty.
    EnvGuard(const char *name, const QString &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value.toLocal8Bit());
    }
    ~EnvGuard()
    {
        // Puts back the old value, or unsets a variable that did not exist before.
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shippedFileKeepsSecretsIntact();
    void missingFileGivesDefaultsWithoutSecrets();
    void missingKeysKeepDefaults();
    void localFileReadsOverShippedOne();
    void databaseTimeout_data();
    void databaseTimeout();
    void staleMinutes_data();
    void staleMinutes();
    void fileOrder_data();
    void fileOrder();
    void unreadableFileIsReported();
    void sensorNames_data();
    void sensorNames();
    void sensorNamesLayered();
    void speechSettings_data();
    void speechSettings();
};

void TestSettings::shippedFileKeepsSecretsIntact()
{
    // The shipped file must round-trip the punctuation in the passwords unchanged.
    const auto s = QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"));
    QCOMPARE(s.dbUser, QStringLiteral("InsUser"));
    QCOMPARE(s.dbName, QStringLiteral("Cotton"));
    // Only the sizes and single characters are compared, so the test never spells out the secrets.
    QCOMPARE(s.dbPassword.size(), 30);
    QVERIFY(s.dbPassword.contains(QLatin1Char('&')));
    QVERIFY(s.dbPassword.endsWith(QStringLiteral("RPzJ8U")));
    QCOMPARE(s.jetPassword.size(), 13);
    QCOMPARE(s.usageAppKey.size(), 32);
    QVERIFY(s.usageBaseUrl.isEmpty());
}

void TestSettings::missingFileGivesDefaultsWithoutSecrets()
{
    // A missing file gives the built-in defaults. The secrets have no built-in value and stay
    // empty.
    const auto s = QelvaroSettings::load(QStringLiteral("/nonexistent/qelvaro.ini"));
    QCOMPARE(s.dbDriver, QStringLiteral("QOCI"));
    QCOMPARE(s.dbName, QStringLiteral("Cotton"));
    QCOMPARE(s.dbUser, QStringLiteral("InsUser"));
    QVERIFY(s.dbPassword.isEmpty());
    QVERIFY(s.jetPassword.isEmpty());
    QVERIFY(s.usageAppKey.isEmpty());
}

void TestSettings::missingKeysKeepDefaults()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[database]\ndriver=QSQLITE\nname=/tmp/lab.db\n");
    f.close();
    const auto s = QelvaroSettings::load(path);
    QCOMPARE(s.dbDriver, QStringLiteral("QSQLITE"));
    QCOMPARE(s.dbName, QStringLiteral("/tmp/lab.db"));
    // The user key is absent from the file, so its default stays in force.
    QCOMPARE(s.dbUser, QStringLiteral("InsUser"));
}

void TestSettings::localFileReadsOverShippedOne()
{
    // A local file redirects the database; the shipped secrets stay in force.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("local.ini"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        "[database]\ndriver=QSQLITE\nname=/tmp/lab.db\n[usage]\nbase_url=http://127.0.0.1:1/x?\n");
    f.close();
    const auto shipped = QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"));
    // The second argument is the base: keys in the local file override it, and every key the file
    // lacks keeps the shipped value.
    const auto s = QelvaroSettings::load(path, shipped);
    QCOMPARE(s.dbDriver, QStringLiteral("QSQLITE"));
    QCOMPARE(s.dbName, QStringLiteral("/tmp/lab.db"));
    QCOMPARE(s.usageBaseUrl, QStringLiteral("http://127.0.0.1:1/x?"));
    QCOMPARE(s.dbPassword, shipped.dbPassword);
    QCOMPARE(s.usageAppKey, shipped.usageAppKey);
    QVERIFY(!s.dbPassword.isEmpty());
}

void TestSettings::databaseTimeout_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("ms");
    // The file gives seconds and the result is in milliseconds, so 2.5 becomes 2500. Zero,
    // negative or non-numeric values keep 20000.
    QTest::newRow("absent: 20 s") << QByteArray() << 20000;
    QTest::newRow("whole seconds") << QByteArray("timeout=8") << 8000;
    QTest::newRow("fraction") << QByteArray("timeout=2.5") << 2500;
    QTest::newRow("zero keeps the default") << QByteArray("timeout=0") << 20000;
    QTest::newRow("negative keeps the default") << QByteArray("timeout=-3") << 20000;
    QTest::newRow("not a number keeps the default") << QByteArray("timeout=soon") << 20000;
}

void TestSettings::databaseTimeout()
{
    QFETCH(QByteArray, line);
    QFETCH(int, ms);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // For the "absent" row the line is empty, which writes a blank line under [database].
    f.write("[database]\ndriver=QSQLITE\n" + line + "\n");
    f.close();
    QCOMPARE(QelvaroSettings::load(path).dbTimeoutMs, ms);
    // The shipped file says the default out loud.
    QCOMPARE(QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini")).dbTimeoutMs,
             20000);
}

void TestSettings::staleMinutes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("minutes");
    // Accepted values are whole minutes from 1 to 1440. Zero, 1441, a fraction or text keep 10.
    QTest::newRow("absent: 10") << QByteArray() << 10;
    QTest::newRow("set") << QByteArray("stale_minutes=30") << 30;
    QTest::newRow("one minute") << QByteArray("stale_minutes=1") << 1;
    QTest::newRow("a day") << QByteArray("stale_minutes=1440") << 1440;
    QTest::newRow("zero keeps the default") << QByteArray("stale_minutes=0") << 10;
    QTest::newRow("over a day keeps the default") << QByteArray("stale_minutes=1441") << 10;
    QTest::newRow("fraction keeps the default") << QByteArray("stale_minutes=2.5") << 10;
    QTest::newRow("not a number keeps the default") << QByteArray("stale_minutes=soon") << 10;
}

void TestSettings::staleMinutes()
{
    QFETCH(QByteArray, line);
    QFETCH(int, minutes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[alarm]\n" + line + "\n");
    f.close();
    QCOMPARE(QelvaroSettings::load(path).staleMinutes, minutes);
    QCOMPARE(QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini")).staleMinutes,
             10);
}

void TestSettings::fileOrder_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("xdgSet");       // XDG_CONFIG_HOME set, or HOME/.config
    QTest::addColumn<bool>("explicitSet");  // QELVARO_CONFIG names a file
    QTest::addColumn<QStringList>("order"); // file names read, first to last
    QTest::addColumn<QString>("name");      // [database] name in force
    QTest::addColumn<QString>("user");      // [database] user in force
    QTest::addColumn<QString>("password");  // [database] password in force

    const QString sys = QStringLiteral("system"), usr = QStringLiteral("user"),
                  exp = QStringLiteral("explicit"), bes = QStringLiteral("beside");
    // Installed: system file, then the user file, then QELVARO_CONFIG. Each key comes from the
    // last file that has it, so name comes from explicit, user from the user file and password
    // from system.
    QTest::newRow("installed: system, user, QELVARO_CONFIG")
        << true << true << true << QStringList{sys, usr, exp} << exp << usr << sys;
    // Without XDG_CONFIG_HOME, the user file is looked for under HOME/.config.
    QTest::newRow("installed: user folder defaults to ~/.config")
        << true << false << true << QStringList{sys, usr, exp} << exp << usr << sys;
    QTest::newRow("installed, no QELVARO_CONFIG")
        << true << true << false << QStringList{sys, usr} << usr << usr << sys;
    // In the build folder the user's file is never read, only the file beside the program and
    // QELVARO_CONFIG.
    QTest::newRow("build folder: beside the program, QELVARO_CONFIG; no user file")
        << false << true << true << QStringList{bes, exp} << exp << bes << bes;
    QTest::newRow("build folder alone")
        << false << true << false << QStringList{bes} << bes << bes << bes;
}

void TestSettings::fileOrder()
{
    QFETCH(bool, installed);
    QFETCH(bool, xdgSet);
    QFETCH(bool, explicitSet);
    QFETCH(QStringList, order);
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, password);

    // Every file names the database; the user's file and the build folder's also the user; only
    // the system's and the build folder's carry the password: each key comes from the last file
    // that has it.
    QTemporaryDir dir;
    const QString system = dir.filePath(QStringLiteral("etc/qelvaro/qelvaro.ini"));
    const QString programFolder = dir.filePath(QStringLiteral("build/src"));
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString xdg = dir.filePath(QStringLiteral("xdg"));
    const QString userFile =
        (xdgSet ? xdg : home + QStringLiteral("/.config")) + QStringLiteral("/qelvaro/qelvaro.ini");
    const QString explicitFile = dir.filePath(QStringLiteral("local.ini"));
    writeFile(system, "[database]\nname=system\nuser=system\npassword=system\n");
    writeFile(userFile, "[database]\nname=user\nuser=user\n");
    writeFile(explicitFile, "[database]\nname=explicit\n");
    writeFile(programFolder + QStringLiteral("/qelvaro.ini"),
              "[database]\nname=beside\nuser=beside\npassword=beside\n");

    // HOME always points into the temporary folder, so a real user's settings cannot reach the
    // test.
    EnvGuard h("HOME", home);
    // A null value unsets the variable for this row.
    EnvGuard x("XDG_CONFIG_HOME", xdgSet ? xdg : QString());
    EnvGuard e("QELVARO_CONFIG", explicitSet ? explicitFile : QString());
    // The system file and the program folder are passed in, so the result does not depend on where
    // the test binary runs.
    const QStringList paths = QelvaroSettings::searchPath(
        installed ? SettingsLayout::Installed : SettingsLayout::BuildFolder, system, programFolder);

    const QHash<QString, QString> pathOf{
        {QStringLiteral("system"), system},
        {QStringLiteral("user"), userFile},
        {QStringLiteral("explicit"), explicitFile},
        {QStringLiteral("beside"), programFolder + QStringLiteral("/qelvaro.ini")}};
    QStringList expected;
    for (const QString &o : order)
        expected << pathOf.value(o);
    QCOMPARE(paths, expected);

    QList<SettingsFile> files;
    const QelvaroSettings s = QelvaroSettings::loadAll(paths, &files);
    QCOMPARE(s.dbName, name);
    QCOMPARE(s.dbUser, user);
    QCOMPARE(s.dbPassword, password);
    // loadAll reports one entry for each path it was given.
    QCOMPARE(files.size(), paths.size());
    for (const SettingsFile &f : files)
        QCOMPARE(f.state, SettingsFile::Read);
}

void TestSettings::unreadableFileIsReported()
{
    // A file that exists but cannot be opened changes nothing and is told apart from a missing
    // one. (A folder in the file's place fails even for root; the permission case itself runs
    // as another user in tst_check.)
    QTemporaryDir dir;
    const QString good = dir.filePath(QStringLiteral("good.ini"));
    const QString unreadable = dir.filePath(QStringLiteral("unreadable.ini"));
    const QString missing = dir.filePath(QStringLiteral("missing.ini"));
    writeFile(good, "[database]\nname=good\npassword=kept\n");
    // A folder in the file's place exists but cannot be read as a file.
    QVERIFY(QDir().mkpath(unreadable));
    QList<SettingsFile> files;
    const QelvaroSettings s = QelvaroSettings::loadAll({good, unreadable, missing}, &files);
    QCOMPARE(s.dbName, QStringLiteral("good"));
    QCOMPARE(s.dbPassword, QStringLiteral("kept"));
    QCOMPARE(files.size(), 3);
    QCOMPARE(files[0].state, SettingsFile::Read);
    // The unreadable entry gives its path and an error text; the missing file is told apart as
    // Missing.
    QCOMPARE(files[1].state, SettingsFile::Unreadable);
    QCOMPARE(files[1].path, unreadable);
    QVERIFY(!files[1].error.isEmpty());
    QCOMPARE(files[2].state, SettingsFile::Missing);
}

using NameMap = QMap<QString, QString>;

void TestSettings::sensorNames_data()
{
    // The file's bytes as an editor saves them: UTF-8, no byte-order mark unless said.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<NameMap>("names");
    QTest::addColumn<QStringList>("ids");
    // Unnamed ids appear as themselves, and the labels are joined with "、".
    QTest::addColumn<QString>("labels"); // the ids' labels as the alarm texts join them
    const QStringList two{QStringLiteral("65910103"), QStringLiteral("65910105")};
    QTest::newRow("Chinese name with a space, one sensor unnamed")
        << QByteArray("[sensors]\n65910103=东调湿室 北墙\n")
        << NameMap{{QStringLiteral("65910103"), QStringLiteral("东调湿室 北墙")}} << two
        << QStringLiteral("东调湿室 北墙、65910105");
    // A leading byte-order mark is skipped, and the key and the name are trimmed.
    QTest::newRow("byte-order mark, spaces around key and name")
        << QByteArray("\xEF\xBB\xBF[sensors]\n 65910105 =  西库房  \n")
        << NameMap{{QStringLiteral("65910105"), QStringLiteral("西库房")}} << two
        << QStringLiteral("65910103、西库房");
    QTest::newRow("empty name ignored")
        << QByteArray("[sensors]\n65910103=\n65910105=南墙\n")
        << NameMap{{QStringLiteral("65910105"), QStringLiteral("南墙")}} << two
        << QStringLiteral("65910103、南墙");
    // The comma survives, but the name comes back with a space after it.
    QTest::newRow("a comma in a name survives")
        << QByteArray("[sensors]\n65910103=一号,北\n")
        << NameMap{{QStringLiteral("65910103"), QStringLiteral("一号, 北")}} << two
        << QStringLiteral("一号, 北、65910105");
    QTest::newRow("other sections untouched") << QByteArray("[alarm]\n65910103=x\n") << NameMap()
                                              << two << QStringLiteral("65910103、65910105");
}

void TestSettings::sensorNames()
{
    QFETCH(QByteArray, body);
    QFETCH(NameMap, names);
    QFETCH(QStringList, ids);
    QFETCH(QString, labels);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    writeFile(path, body);
    const auto s = QelvaroSettings::load(path);
    QCOMPARE(s.sensorNames, names);
    const SensorNames sn(s.sensorNames);
    QCOMPARE(sn.sensorsLabel(ids), labels);
    for (const QString &id : ids) {
        QCOMPARE(sn.isNamed(id), names.contains(id));
        // sensorLabel falls back to the id itself for an unnamed sensor.
        QCOMPARE(sn.sensorLabel(id), names.value(id, id));
    }
    // The shipped file's section is an example in comments: nobody is named.
    QVERIFY(QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"))
                .sensorNames.isEmpty());
}

void TestSettings::sensorNamesLayered()
{
    // A user's file renames one sensor and takes another's name away; the rest stay.
    QTemporaryDir dir;
    const QString system = dir.filePath(QStringLiteral("system.ini"));
    const QString user = dir.filePath(QStringLiteral("user.ini"));
    writeFile(system, "[sensors]\n1=甲\n2=乙\n3=丙\n");
    // In a later file an empty value takes a name away: sensor 3 loses its name and sensor 1 keeps
    // the system file's.
    writeFile(user, "[sensors]\n2=乙室\n3=\n");
    const auto s = QelvaroSettings::loadAll({system, user});
    QCOMPARE(s.sensorNames, (NameMap{{QStringLiteral("1"), QStringLiteral("甲")},
                                     {QStringLiteral("2"), QStringLiteral("乙室")}}));
}

void TestSettings::speechSettings_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("speak");
    QTest::addColumn<QString>("voice");
    QTest::addColumn<int>("rate");
    const QString pinyin = QStringLiteral("cmn-latn-pinyin");
    // Defaults are auto, the pinyin voice and rate 175.
    QTest::newRow("absent: auto, pinyin voice, 175")
        << QByteArray() << QStringLiteral("auto") << pinyin << 175;
    // speak_details ignores case: "Off" reads as "off".
    QTest::newRow("set") << QByteArray("speak_details=Off\nvoice=cmn\nrate=120")
                         << QStringLiteral("off") << QStringLiteral("cmn") << 120;
    // The rate's accepted range is 80 to 450.
    QTest::newRow("on, limits of the rate")
        << QByteArray("speak_details=on\nrate=80") << QStringLiteral("on") << pinyin << 80;
    QTest::newRow("fastest rate") << QByteArray("rate=450") << QStringLiteral("auto") << pinyin
                                  << 450;
    // A speak value other than auto, on or off, a voice starting with '-', or a rate of 451 each
    // keep their default.
    QTest::newRow("out of range and unknown keep the defaults")
        << QByteArray("speak_details=yes\nvoice=-x\nrate=451") << QStringLiteral("auto") << pinyin
        << 175;
    // A rate of 79 and a voice containing a space are also rejected.
    QTest::newRow("slow and spaces keep the defaults")
        << QByteArray("rate=79\nvoice=cmn latn") << QStringLiteral("auto") << pinyin << 175;
    // A voice with a "+" variant is accepted as written.
    QTest::newRow("voice with a variant")
        << QByteArray("voice=cmn+f2") << QStringLiteral("auto") << QStringLiteral("cmn+f2") << 175;
}

void TestSettings::speechSettings()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, speak);
    QFETCH(QString, voice);
    QFETCH(int, rate);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    writeFile(path, "[alarm]\n" + lines + "\n");
    const auto s = QelvaroSettings::load(path);
    QCOMPARE(s.speakDetails, speak);
    QCOMPARE(s.speechVoice, voice);
    QCOMPARE(s.speechRate, rate);
    // The shipped file says the defaults out loud.
    const auto shipped = QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"));
    QCOMPARE(shipped.speakDetails, QStringLiteral("auto"));
    QCOMPARE(shipped.speechVoice, QStringLiteral("cmn-latn-pinyin"));
    QCOMPARE(shipped.speechRate, 175);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
