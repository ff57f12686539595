// PlayAlarm through real alsa-lib, with "default" routed into a file by a private configuration.
// That configuration has no mixer, as on a machine without one.

#include "AudioTestSupport.h"
#include "funVolume.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class tst_AlarmAlsa : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void writesTheRecording_data();
    void writesTheRecording();
    void unknownNamePlaysDefaultSound();
    void noSoundDevice();

private:
    // Routes "default" into a raw file; a fresh configuration file each time so alsa-lib reads
    // it again.
    bool routeIntoFile(const QString &Out);

    QTemporaryDir m_dir;
    int m_configs = 0;
    QStringList m_shown;
};

void tst_AlarmAlsa::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void tst_AlarmAlsa::init()
{
    m_shown.clear();
    SetAlarmMessageHandler([this](const QString &m) { m_shown << m; });
}

void tst_AlarmAlsa::cleanup()
{
    SetAlarmMessageHandler(nullptr);
}

bool tst_AlarmAlsa::routeIntoFile(const QString &Out)
{
    QFile::remove(Out);
    const QByteArray conf = "pcm.!default { type file; slave.pcm { type null }; file \"" +
                            QFile::encodeName(Out) + "\"; format \"raw\" }\n";
    return UseAlsaConfig(m_dir.filePath(QStringLiteral("file%1.conf").arg(++m_configs)), conf);
}

void tst_AlarmAlsa::writesTheRecording_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("recording");
    QTest::newRow("wsd_wav") << u"wsd_wav"_s << u"WSD_WAV"_s;
    QTest::newRow("JCS_WAV") << u"JCS_WAV"_s << u"JCS_WAV"_s;
    QTest::newRow("vol_wav") << u"vol_wav"_s << u"VOL_WAV"_s;
    QTest::newRow("sjzd_wav") << u"sjzd_wav"_s << u"SJZD_WAV"_s;
    QTest::newRow("sjkzd_wav") << u"sjkzd_wav"_s << u"SJKZD_WAV"_s;
}

void tst_AlarmAlsa::writesTheRecording()
{
    QFETCH(QString, name);
    QFETCH(QString, recording);
    const QString out = m_dir.filePath(name + u".raw"_s);
    QVERIFY(routeIntoFile(out));

    PlayAlarm(name);

    QFile f(out);
    QVERIFY2(f.open(QIODevice::ReadOnly), "nothing was played");
    const QByteArray wave = RecordingFile(recording);
    QVERIFY(wave.size() > 44);
    // Exactly the sample data: no header, nothing lost, nothing added.
    QVERIFY(f.readAll() == wave.sliced(44));
    // No mixer: nothing is said.
    QCOMPARE(m_shown, QStringList());
}

void tst_AlarmAlsa::unknownNamePlaysDefaultSound()
{
    const QString out = m_dir.filePath(u"default.raw"_s);
    QVERIFY(routeIntoFile(out));

    PlayAlarm(u"nosuch_wav"_s);

    QFile f(out);
    QVERIFY2(f.open(QIODevice::ReadOnly), "nothing was played");
    const QByteArray played = f.readAll();
    QVERIFY(!played.isEmpty());
    for (const QString &r : {u"JCS_WAV"_s, u"VOL_WAV"_s, u"WSD_WAV"_s})
        QVERIFY(played != RecordingFile(r).sliced(44));
    QCOMPARE(m_shown, QStringList());
}

void tst_AlarmAlsa::noSoundDevice()
{
    QVERIFY(UseAlsaConfig(m_dir.filePath(u"empty.conf"_s), QByteArray()));
    PlayAlarm(u"jcs_wav"_s);
    // Neither the sound nor the missing mixer is reported.
    QCOMPARE(m_shown, QStringList());
    bool ok = true;
    GetVolume(mlkMaster, &ok);
    QVERIFY(!ok);
}

QTEST_GUILESS_MAIN(tst_AlarmAlsa)
#include "tst_alarm_alsa.moc"
