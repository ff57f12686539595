// The spoken detail after an alarm's recording: made by espeak-ng on the audio thread and
// played through real alsa-lib, whose "default" a private configuration routes into files or a
// pipe the test reads at the pace of a sound card.

#include "../alarm/AudioTestSupport.h"
#include "AlarmBand.h"
#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "SpeechSynth.h"
#include "SpokenDetail.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WaveFile.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;

class TstSpokenAlarms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void spokenAfterRecording_data();
    void spokenAfterRecording();
    void acknowledgedMidSentence();
    void dueTogether_data();
    void dueTogether();

private:
    // The pool monitor on, 215 processes against 210; the window made from the settings.
    void raisePool(TfrmMain &w);

    QTemporaryDir m_dir;
    int m_configs = 0;
    QByteArray m_path;
    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<BoxRecorder> m_boxes;
};

CONSOLE_TEST_MAIN(TstSpokenAlarms)

namespace {

// What the console says for 215 processes against 210.
SpokenAlarm PoolAlarm()
{
    SpokenAlarm a;
    a.monitor = AlarmMonitor::Pool;
    a.value = u"215"_s;
    a.threshold = u"210"_s;
    return a;
}

// The phrase as the synthesizer makes it here, the reference for what was played.
QByteArray Spoken(const QString &phrase)
{
    const SpeechResult r = CreateSpeechSynth()->synthesize(ApplyPronunciations(phrase));
    return r.ok ? r.wave : QByteArray();
}

QByteArray Samples(const QByteArray &wave)
{
    WaveFile w;
    return ParseWave(wave, w) ? w.Data.toByteArray() : QByteArray();
}

QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads every stream written into a pipe, one per playback, the first as fast as it comes and
// the others at `bytesPerSecond`, so a playback lasts as long as on a sound card.
class PipeSink {
public:
    PipeSink(const QString &path, int bytesPerSecond)
        : m_path(QFile::encodeName(path)), m_rate(bytesPerSecond)
    {
        ::mkfifo(m_path.constData(), 0600);
        m_thread = std::thread([this] { run(); });
    }
    ~PipeSink()
    {
        m_stop = true;
        m_thread.join();
    }
    QList<QByteArray> streams() const
    {
        std::lock_guard lock(m_mutex);
        return m_streams;
    }
    // The bytes of the stream being read right now; -1 between streams.
    qsizetype current() const
    {
        std::lock_guard lock(m_mutex);
        return m_open ? m_streams.constLast().size() : -1;
    }

private:
    void run()
    {
        while (!m_stop) {
            // Opened without waiting for a writer, so that the pipe is made small before one
            // comes: a small pipe keeps the writer within a few milliseconds of what was read.
            const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK);
            if (fd < 0)
                return;
            ::fcntl(fd, F_SETPIPE_SZ, 4096);
            bool started = false;
            while (!m_stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                char buf[1024];
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0)
                    continue;
                if (n == 0) // POLLHUP: the writer has gone
                    break;
                bool paced = false;
                {
                    std::lock_guard lock(m_mutex);
                    if (!started)
                        m_streams << QByteArray();
                    started = m_open = true;
                    m_streams.last().append(buf, n);
                    paced = m_streams.size() > 1;
                }
                if (paced)
                    std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 * n / m_rate));
            }
            ::close(fd);
            std::lock_guard lock(m_mutex);
            m_open = false;
        }
    }

    QByteArray m_path;
    int m_rate;
    std::atomic_bool m_stop{false};
    mutable std::mutex m_mutex;
    QList<QByteArray> m_streams;
    bool m_open = false;
    std::thread m_thread;
};

// The fake sound service, keeping the spoken waves.
class SpeechAudio : public FakeAudio {
public:
    QList<QByteArray> spoken;
    bool PlayWave(const QString &Name, const QByteArray &Wave) override
    {
        if (Name == u"speech"_s)
            spoken << Wave;
        return FakeAudio::PlayWave(Name, Wave);
    }
};

} // namespace

void TstSpokenAlarms::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_path = qgetenv("PATH");
    QVERIFY2(!QStandardPaths::findExecutable(u"espeak-ng"_s).isEmpty(),
             "espeak-ng is not installed");
}

void TstSpokenAlarms::init()
{
    m_lab = std::make_unique<LabFixture>();
    m_lab->settings.speakDetails = u"auto"_s;
    m_boxes = std::make_unique<BoxRecorder>();
}

void TstSpokenAlarms::cleanup()
{
    qputenv("PATH", m_path);
    m_boxes.reset();
    m_lab.reset();
}

void TstSpokenAlarms::raisePool(TfrmMain &w)
{
    m_lab->lab->setProcessCount(215);
    w.ledtJCPT->setText(u"210"_s);
    w.CheckBox2->click();
    TickAndWait(w, w.TimerLJC);
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Pool), AlarmState::Unacknowledged);
}

void TstSpokenAlarms::spokenAfterRecording_data()
{
    QTest::addColumn<QString>("speak");
    QTest::addColumn<bool>("onPath"); // espeak-ng can be found
    QTest::addColumn<bool>("spoken");
    QTest::newRow("auto, espeak-ng found") << u"auto"_s << true << true;
    QTest::newRow("on") << u"on"_s << true << true;
    QTest::newRow("auto, not on PATH") << u"auto"_s << false << false;
    QTest::newRow("on, not on PATH") << u"on"_s << false << false;
    QTest::newRow("off") << u"off"_s << true << false;
}

void TstSpokenAlarms::spokenAfterRecording()
{
    QFETCH(QString, speak);
    QFETCH(bool, onPath);
    QFETCH(bool, spoken);
    const QString dir = m_dir.filePath(QString::number(++m_configs));
    QVERIFY(QDir().mkpath(dir));
    const QString out = dir + u"/out.wav"_s;
    // Each playback into a file of its own: out.wav, then out.wav.0001, ...
    QVERIFY(UseAlsaConfig(dir + u"/asound.conf"_s,
                          "pcm.!default { type file; slave.pcm { type null }; file \"" +
                              QFile::encodeName(out) + "\"; format \"wav\"; truncate false }\n"));
    if (!onPath)
        qputenv("PATH", QFile::encodeName(dir));
    m_lab->settings.speakDetails = speak;
    TfrmMain w(m_lab->settings);
    w.show();
    QElapsedTimer took;
    took.start();
    raisePool(w);
    const qint64 tickMs = took.elapsed();

    // The recording first, as without speech.
    QCOMPARE(Samples(ReadAll(out)), RecordingFile(u"JCS_WAV"_s).sliced(44));
    const QByteArray said = ReadAll(out + u".0001"_s);
    QVERIFY(!QFile::exists(out + u".0002"_s));
    if (!spoken) {
        QVERIFY(said.isEmpty());
        return;
    }
    QVERIFY2(!said.isEmpty(), "nothing was said after the recording");
    // Then the alarm's detail: a PCM stream with its real sizes, exactly the phrase's samples.
    QByteArray wave = said;
    QString why;
    QVERIFY2(NormalizeSpeechWave(wave, &why), qPrintable(why));
    QCOMPARE(wave, said);
    const double seconds = SpeechWaveSeconds(said);
    QVERIFY2(seconds > 1.5 && seconds < 10, qPrintable(QString::number(seconds)));
    qputenv("PATH", m_path);
    QElapsedTimer synth;
    synth.start();
    const QByteArray reference = Spoken(SpokenDetail(PoolAlarm()));
    qInfo("spoken %.2f s, synthesized in %lld ms, the tick with its sounds took %lld ms", seconds,
          synth.elapsed(), tickMs);
    QCOMPARE(Samples(said), Samples(reference));
}

void TstSpokenAlarms::acknowledgedMidSentence()
{
    const QByteArray full = Samples(Spoken(SpokenDetail(PoolAlarm())));
    QVERIFY(full.size() > 44100); // over a second at 22050 Hz
    const QString fifo = m_dir.filePath(u"sink"_s);
    QVERIFY(UseAlsaConfig(m_dir.filePath(u"fifo.conf"_s),
                          "pcm.!default { type file; slave.pcm { type null }; file \"" +
                              QFile::encodeName(fifo) + "\"; format \"raw\" }\n"));
    PipeSink sink(fifo, 44100); // 22050 frames of 16-bit mono a second
    TfrmMain w(m_lab->settings);
    w.show();
    m_lab->lab->setProcessCount(215);
    w.ledtJCPT->setText(u"210"_s);
    w.CheckBox2->click();
    emit w.TimerLJC->timeout();

    // Half a second into the sentence, someone acknowledges.
    QTRY_VERIFY_WITH_TIMEOUT(sink.streams().size() == 2 && sink.current() >= 22050, 20000);
    QElapsedTimer stopped;
    stopped.start();
    const qsizetype heard = sink.current();
    w.alarmBand->acknowledgeAllButton()->click();
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Pool), AlarmState::Acknowledged);
    QTRY_VERIFY_WITH_TIMEOUT(sink.current() < 0, 5000);
    const qint64 stopMs = stopped.elapsed();
    WaitForTicks(w);
    const QList<QByteArray> streams = sink.streams();
    QCOMPARE(streams.size(), 2);
    QCOMPARE(streams[0], RecordingFile(u"JCS_WAV"_s).sliced(44));
    // What was played is the sentence's beginning, cut within half a second: the file receives
    // what enters the device's 0.2 s buffer, which a sound card would drop unplayed.
    QVERIFY(full.startsWith(streams[1]));
    QVERIFY2(streams[1].size() - heard < 44100 / 2,
             qPrintable(QString::number(streams[1].size() - heard)));
    QVERIFY2(stopMs < 500, qPrintable(QString::number(stopMs)));
    qInfo("stopped %lld ms after the acknowledgement, %.2f s past it, %.2f of %.2f s played",
          stopMs, (streams[1].size() - heard) / 44100.0, streams[1].size() / 44100.0,
          full.size() / 44100.0);
}

void TstSpokenAlarms::dueTogether_data()
{
    QTest::addColumn<bool>("climate"); // a third alarm due in the same round
    QTest::addColumn<QStringList>("played");
    QTest::addColumn<QStringList>("said");

    SpokenAlarm sampling;
    sampling.monitor = AlarmMonitor::Sampling;
    sampling.value = u"32"_s;
    const QString pool = SpokenDetail(PoolAlarm());
    QTest::newRow("two: both in full")
        << false << QStringList{u"JCS_WAV"_s, u"speech"_s, u"VOL_WAV"_s, u"speech"_s}
        << QStringList{pool, SpokenDetail(sampling)};
    QTest::newRow("three: one in full, a summary for the rest")
        << true << QStringList{u"JCS_WAV"_s, u"speech"_s, u"WSD_WAV"_s, u"VOL_WAV"_s, u"speech"_s}
        << QStringList{pool, u"另有两条报警"_s};
}

void TstSpokenAlarms::dueTogether()
{
    QFETCH(bool, climate);
    QFETCH(QStringList, played);
    QFETCH(QStringList, said);
    SpeechAudio audio;
    AudioBackend *prev = SetAudioBackend(&audio);
    auto restore = qScopeGuard([prev] { SetAudioBackend(prev); });
    // Recordings last long enough for the other ticks to be applied meanwhile.
    audio.duringPlay = [&audio] {
        if (audio.sounding != u"speech"_s)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    labsim::LabDb &lab = *m_lab->lab;
    lab.setProcessCount(215);
    lab.setAutolots(32);
    if (climate) {
        lab.clearReadings();
        for (qint64 s : labsim::LabDb::WatchedSensors())
            lab.addSensorReading(s);
        lab.addSensorReading(65910103, 0, 1);
        lab.addSensorReading(65910103, 0, 1);
    }
    TfrmMain w(m_lab->settings);
    w.show();
    w.ledtJCPT->setText(u"210"_s);
    w.ledtCJPT->setText(u"32"_s);
    w.ledtWsdPt->setText(u"2"_s);
    w.CheckBox2->click();
    w.cbAutoLot->click();
    if (climate)
        w.CheckBox3->click();
    WaitForTicks(w);

    emit w.TimerLJC->timeout();
    if (climate)
        emit w.TimerWSD->timeout();
    emit w.TimerCJ->timeout();
    WaitForTicks(w);
    QCOMPARE(audio.played, played);
    QCOMPARE(audio.spoken.size(), said.size());
    for (int i = 0; i < said.size(); ++i)
        QVERIFY2(audio.spoken[i] == Spoken(said[i]), qPrintable(said[i]));
    // Each at full scale, the volume put back after it, never overlapping.
    QStringList steps;
    for (const QString &op : std::as_const(audio.ops)) {
        if (op.startsWith(u"write"_s) || op.startsWith(u"play"_s))
            steps << op;
    }
    QStringList expected;
    for (const QString &p : played)
        expected << u"write 65535"_s << u"play "_s + p << u"write 30000"_s;
    QCOMPARE(steps, expected);
}

#include "tst_spokenalarms.moc"
