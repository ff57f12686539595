// [escalation] as qelvaro.ini spells it: lists, bounds, and the shipped file leaving it off.

#include "QelvaroSettings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TstEscalationSettings : public QObject {
    Q_OBJECT
private slots:
    void shippedFileLeavesItOff();
    void keys_data();
    void keys();
    void heartbeat_data();
    void heartbeat();
};

void TstEscalationSettings::shippedFileLeavesItOff()
{
    // QELVARO_SOURCE_DIR is joined to the literal at compile time, so this reads the ini file kept
    // in the source tree.
    const auto s = QelvaroSettings::load(QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini"));
    QVERIFY(!s.escalation.enabled());
    // The defaults stay in place even though escalation is off.
    QCOMPARE(s.escalation.afterMinutes, 5);
    QCOMPARE(s.escalation.repeatMinutes, 60);
    QCOMPARE(s.escalation.webhookFormat, u"json"_s);
}

void TstEscalationSettings::keys_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("to");
    QTest::addColumn<bool>("enabled");

    // A section with no keys gives the defaults 5, 60 and json, and leaves escalation off.
    QTest::newRow("empty section")
        << QByteArray("[escalation]\n") << 5 << 60 << u"json"_s << QStringList() << false;
    // A webhook URL alone turns escalation on. A repeat of 0 is accepted here, while an after of 0
    // in the next row falls back to 5.
    QTest::newRow("webhook, text, no reminders")
        << QByteArray("[escalation]\nafter_minutes=10\nrepeat_minutes=0\nformat=text\n"
                      "webhook_url=https://chat.example.invalid/send?key=abc\n")
        << 10 << 0 << u"text"_s << QStringList() << true;
    // Each bad value falls back to its default on its own: after 0 becomes 5, repeat -5 becomes 60
    // and format xml becomes json.
    QTest::newRow("out of range and unknown keep the defaults")
        << QByteArray("[escalation]\nafter_minutes=0\nrepeat_minutes=-5\nformat=xml\n") << 5 << 60
        << u"json"_s << QStringList() << false;
    // The spaces after the commas are trimmed from each recipient.
    QTest::newRow("recipients by comma")
        << QByteArray("[escalation]\nsmtp_url=smtps://mail.example.invalid\n"
                      "mail_to=a@example.invalid, b@example.invalid,c@example.invalid\n")
        << 5 << 60 << u"json"_s
        << QStringList{u"a@example.invalid"_s, u"b@example.invalid"_s, u"c@example.invalid"_s}
        << true;
    // Unquoted, a semicolon starts a comment in an INI file.
    QTest::newRow("recipients by semicolon, quoted")
        << QByteArray("[escalation]\nsmtp_url=smtps://mail.example.invalid\n"
                      "mail_to=\"a@example.invalid; b@example.invalid\"\n")
        << 5 << 60 << u"json"_s << QStringList{u"a@example.invalid"_s, u"b@example.invalid"_s}
        << true;
    // An SMTP URL with an empty recipient list leaves escalation off.
    QTest::newRow("mail without recipients is off")
        << QByteArray("[escalation]\nsmtp_url=smtps://mail.example.invalid\nmail_to=\n") << 5 << 60
        << u"json"_s << QStringList() << false;
}

void TstEscalationSettings::keys()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, after);
    QFETCH(int, repeat);
    QFETCH(QString, format);
    QFETCH(QStringList, to);
    QFETCH(bool, enabled);
    // The temporary directory and its file are removed when the test function returns.
    QTemporaryDir dir;
    const QString path = dir.filePath(u"q.ini"_s);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(ini);
    // The file is closed before loading so the written bytes are on disk.
    f.close();
    const EscalationSettings s = QelvaroSettings::load(path).escalation;
    QCOMPARE(s.afterMinutes, after);
    QCOMPARE(s.repeatMinutes, repeat);
    QCOMPARE(s.webhookFormat, format);
    QCOMPARE(s.mailTo, to);
    QCOMPARE(s.enabled(), enabled);
}

void TstEscalationSettings::heartbeat_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<bool>("escalation");

    // An empty ini makes the test read the shipped file, which has no heartbeat URL and a period
    // of 5.
    QTest::newRow("shipped file: off") << QByteArray() << QString() << 5 << false;
    // The heartbeat alone does not switch the escalation's queue on.
    QTest::newRow("address and period")
        << QByteArray("[escalation]\nheartbeat_url= https://up.example.org/api/push/T?status=up \n"
                      "heartbeat_minutes=2\n")
        << u"https://up.example.org/api/push/T?status=up"_s << 2 << false;
    // 1440 minutes is the largest period kept. The rows below show that 0, 1441 and the text "5m"
    // each revert to 5.
    QTest::newRow("longest period")
        << QByteArray("[escalation]\nheartbeat_minutes=1440\n") << QString() << 1440 << false;
    QTest::newRow("0 keeps the default")
        << QByteArray("[escalation]\nheartbeat_minutes=0\n") << QString() << 5 << false;
    QTest::newRow("over a day keeps the default")
        << QByteArray("[escalation]\nheartbeat_minutes=1441\n") << QString() << 5 << false;
    QTest::newRow("not a number keeps the default")
        << QByteArray("[escalation]\nheartbeat_minutes=5m\n") << QString() << 5 << false;
}

void TstEscalationSettings::heartbeat()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, url);
    QFETCH(int, minutes);
    QFETCH(bool, escalation);
    // The shipped file is used unless the row supplies its own ini bytes.
    QString path = QStringLiteral(QELVARO_SOURCE_DIR "/qelvaro.ini");
    QTemporaryDir dir;
    if (!ini.isEmpty()) {
        path = dir.filePath(u"q.ini"_s);
        // The QFile goes out of scope at the closing brace, which closes it before the settings
        // are loaded.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(ini);
    }
    const EscalationSettings s = QelvaroSettings::load(path).escalation;
    // The expected URL has the spaces around the ini value trimmed.
    QCOMPARE(s.heartbeatUrl, url);
    QCOMPARE(s.heartbeatMinutes, minutes);
    // Whether the heartbeat is on depends only on whether a URL is set, independent of the
    // escalation switch below.
    QCOMPARE(s.heartbeatEnabled(), !url.isEmpty());
    QCOMPARE(s.enabled(), escalation);
}

QTEST_GUILESS_MAIN(TstEscalationSettings)
#include "tst_escalationsettings.moc"
