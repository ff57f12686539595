#include "QelvaroSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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
};

void TestSettings::shippedFileKeepsSecretsIntact()
{
    // The shipped file must round-trip the punctuation in the passwords unchanged.
    const auto s = QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"));
    QCOMPARE(s.dbUser, QStringLiteral("InsUser"));
    QCOMPARE(s.dbName, QStringLiteral("Cotton"));
    QCOMPARE(s.dbPassword.size(), 30);
    QVERIFY(s.dbPassword.contains(QLatin1Char('&')));
    QVERIFY(s.dbPassword.endsWith(QStringLiteral("RPzJ8U")));
    QCOMPARE(s.jetPassword.size(), 13);
    QCOMPARE(s.usageAppKey.size(), 32);
    QVERIFY(s.usageBaseUrl.isEmpty());
}

void TestSettings::missingFileGivesDefaultsWithoutSecrets()
{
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
    QTest::newRow("absent: 5 s") << QByteArray() << 5000;
    QTest::newRow("whole seconds") << QByteArray("timeout=8") << 8000;
    QTest::newRow("fraction") << QByteArray("timeout=2.5") << 2500;
    QTest::newRow("zero keeps the default") << QByteArray("timeout=0") << 5000;
    QTest::newRow("negative keeps the default") << QByteArray("timeout=-3") << 5000;
    QTest::newRow("not a number keeps the default") << QByteArray("timeout=soon") << 5000;
}

void TestSettings::databaseTimeout()
{
    QFETCH(QByteArray, line);
    QFETCH(int, ms);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("q.ini"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[database]\ndriver=QSQLITE\n" + line + "\n");
    f.close();
    QCOMPARE(QelvaroSettings::load(path).dbTimeoutMs, ms);
    // The shipped file says the default out loud.
    QCOMPARE(QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini")).dbTimeoutMs,
             5000);
}

void TestSettings::staleMinutes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("minutes");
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

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
