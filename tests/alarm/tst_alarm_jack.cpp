// PlayAlarm waits for the recording to be heard: "default" goes through ALSA's JACK plugin to a
// private JACK server on its dummy backend, which consumes samples in real time.

#include "AudioTestSupport.h"
#include "funVolume.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

class tst_AlarmJack : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void lastsAsLongAsTheRecording_data();
    void lastsAsLongAsTheRecording();
    void stopCutsPlaybackShort();

private:
    QTemporaryDir m_dir;
    ChildServer m_jack;
    QProcessEnvironment m_env;
};

void tst_AlarmJack::initTestCase()
{
    const QString jackd = QStandardPaths::findExecutable(u"jackd"_s);
    const QString lsp = QStandardPaths::findExecutable(u"jack_lsp"_s);
    if (jackd.isEmpty() || lsp.isEmpty())
        QSKIP("jackd is not installed");
    QVERIFY(m_dir.isValid());

    const QString server = u"qelvaro-alarm-%1"_s.arg(QCoreApplication::applicationPid());
    m_env = QProcessEnvironment::systemEnvironment();
    // The server and its tools keep nothing outside the test's folder.
    m_env.insert(u"HOME"_s, m_dir.path());
    m_env.insert(u"XDG_CONFIG_HOME"_s, m_dir.path());
    m_env.insert(u"JACK_DEFAULT_SERVER"_s, server);
    m_env.insert(u"JACK_NO_START_SERVER"_s, u"1"_s);
    m_env.insert(u"JACK_NO_AUDIO_RESERVATION"_s, u"1"_s);
    qputenv("JACK_DEFAULT_SERVER", server.toLocal8Bit());
    qputenv("JACK_NO_START_SERVER", "1");

    QVERIFY(m_jack.start(jackd,
                         {u"--no-realtime"_s, u"-n"_s, server, u"-d"_s, u"dummy"_s, u"-r"_s,
                          u"16000"_s, u"-p"_s, u"256"_s},
                         m_env));
    const bool up = m_jack.waitReady([&] { return RunTool(lsp, {}, m_env); }, 15000);
    QVERIFY2(up, qPrintable(m_jack.output()));

    QVERIFY(UseAlsaConfig(m_dir.filePath(u"jack.conf"_s),
                          "pcm.!default { type plug; slave.pcm { type jack; "
                          "playback_ports { 0 system:playback_1 } } }\n"));
}

void tst_AlarmJack::cleanupTestCase()
{
    m_jack.stop();
}

void tst_AlarmJack::lastsAsLongAsTheRecording_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("recording");
    QTest::newRow("jcs_wav") << u"jcs_wav"_s << u"JCS_WAV"_s;
    QTest::newRow("vol_wav") << u"vol_wav"_s << u"VOL_WAV"_s;
    QTest::newRow("wsd_wav") << u"wsd_wav"_s << u"WSD_WAV"_s;
}

void tst_AlarmJack::lastsAsLongAsTheRecording()
{
    QFETCH(QString, name);
    QFETCH(QString, recording);
    const QByteArray wave = RecordingFile(recording);
    QVERIFY(wave.size() > 44);
    // 16-bit mono at 16 kHz.
    const qint64 lengthMs = qint64(wave.size() - 44) * 1000 / 32000;

    QElapsedTimer t;
    t.start();
    PlayAlarm(name);
    const qint64 tookMs = t.elapsed();

    qInfo("%s: call %lld ms, recording %lld ms", qPrintable(name), tookMs, lengthMs);
    QVERIFY2(m_jack.running(), qPrintable(m_jack.output()));
    QVERIFY2(tookMs >= lengthMs, qPrintable(u"returned after %1 ms"_s.arg(tookMs)));
    // Bounded, so a stuck drain shows as a failure rather than a hang.
    QVERIFY2(tookMs < lengthMs + 5000, qPrintable(u"returned after %1 ms"_s.arg(tookMs)));
}

// Another thread's playback ends early when this process stops what it plays.
void tst_AlarmJack::stopCutsPlaybackShort()
{
    AudioBackend *real = SetAudioBackend(nullptr);
    const QByteArray wave = RecordingFile(u"JCS_WAV"_s);
    const qint64 lengthMs = qint64(wave.size() - 44) * 1000 / 32000;
    std::atomic<bool> done{false};
    std::atomic<qint64> tookMs{0};
    std::thread player([&] {
        QElapsedTimer t;
        t.start();
        real->PlayWave(u"JCS_WAV"_s, wave);
        tookMs = t.elapsed();
        done = true;
    });
    // Until it is seen to end: a stop that comes before the playback has begun stops nothing.
    QDeadlineTimer deadline(lengthMs + 5000);
    while (!done && !deadline.hasExpired()) {
        QThread::msleep(100);
        real->StopPlayback();
    }
    player.join();
    QVERIFY2(tookMs < lengthMs, qPrintable(u"played %1 ms"_s.arg(tookMs.load())));
}

QTEST_GUILESS_MAIN(tst_AlarmJack)
#include "tst_alarm_jack.moc"
