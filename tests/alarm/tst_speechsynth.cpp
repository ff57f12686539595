/*
 * Checks the speech path against a real espeak-ng. NormalizeSpeechWave must rewrite a piped WAVE
 * header so a strict parser accepts it. CreateSpeechSynth must then produce 16-bit mono sound
 * whose length fits the text, and its failures (unknown voice, program absent from PATH, cancel
 * flag, time limit) must each return no wave and set either an error or the canceled flag.
 * Hand-built headers from wave() feed the normalizer, while alarm phrases pass through
 * SpokenDetail and ApplyPronunciations, so the voice hears what an alarm would say.
 */
#include "SpeechSynth.h"
#include "SpokenDetail.h"
#include "WaveFile.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <thread>

namespace {

// Sets an environment variable for one scope.
class EnvGuard {
public:
    // Keeps the old value before overwriting it, so the destructor can put it back at scope end,
    // even when a failing check returns early.
    EnvGuard(const char *name, const QByteArray &value) : m_name(name), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvGuard() { qputenv(m_name, m_old); }

private:
    // Only the pointer is stored, so the name must outlive the guard, as the string literals
    // passed in do.
    const char *m_name;
    QByteArray m_old;
};

// A phrase long enough to take espeak-ng a few seconds even on an idle machine (150 copies took
// 0.94 s there), well inside the synthesis time limit on a busy one.
QString longText()
{
    // Three hundred copies, twice the 150 timed above, so an uncanceled run lasts well past the
    // cancel and timeout tolerances.
    QStringList parts;
    for (int i = 0; i < 300; ++i)
        parts << QStringLiteral("温湿度报警，东调湿室北墙，湿度百分之六十九点二");
    return parts.join(u'，');
}

// Builds a 44-byte header (RIFF, WAVE, a 16-byte fmt chunk, data) at 22050 Hz before the samples.
// The RIFF size keeps the all-ones placeholder a pipe writes, and a dataSize of 0xFFFFFFFF means
// the real sample count is used. Example: mono 16-bit gives a byte rate of 44100 and a block align
// of 2.
QByteArray wave(quint16 tag, quint16 channels, quint16 bits, QByteArray samples,
                quint32 dataSize = 0xFFFFFFFF)
{
    QByteArray fmt(16, '\0');
    qToLittleEndian<quint16>(tag, fmt.data());
    qToLittleEndian<quint16>(channels, fmt.data() + 2);
    qToLittleEndian<quint32>(22050, fmt.data() + 4);
    qToLittleEndian<quint32>(22050 * channels * bits / 8, fmt.data() + 8);
    qToLittleEndian<quint16>(quint16(channels * bits / 8), fmt.data() + 12);
    qToLittleEndian<quint16>(bits, fmt.data() + 14);
    QByteArray size(4, '\0');
    qToLittleEndian<quint32>(dataSize == 0xFFFFFFFF ? quint32(samples.size()) : dataSize,
                             size.data());
    QByteArray riffSize(4, '\xFF');
    // The four bytes give the fmt chunk length 16, little-endian, so the data chunk starts at
    // offset 36 and its size sits at 40, where normalize() reads it.
    return "RIFF" + riffSize + "WAVEfmt " + QByteArray("\x10\0\0\0", 4) + fmt + "data" + size +
           samples;
}

} // namespace

class TestSpeechSynth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void normalize_data();
    void normalize();
    void phrases_data();
    void phrases();
    void pronunciationReachesTheVoice();
    void rateReachesTheVoice();
    void unknownVoiceFailsCleanly();
    void missingProgram();
    void cancelStopsAtOnce_data();
    void cancelStopsAtOnce();
    void timeoutKillsIt();
};

void TestSpeechSynth::initTestCase()
{
    // The test machine installs espeak-ng: its absence is a fault of the set-up, not a skip.
    QVERIFY2(CreateSpeechSynth()->available(), "espeak-ng is not on PATH");
}

void TestSpeechSynth::normalize_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("samples"); // data bytes kept
    // 400 bytes is a whole number of frames in every layout used: 200 mono 16-bit frames, 100
    // stereo 16-bit frames, or 400 8-bit frames.
    const QByteArray pcm(400, '\x11');
    QTest::newRow("placeholder sizes, as from a pipe")
        << wave(1, 1, 16, pcm, 0x7FFFF000) << true << 400;
    // 401 bytes in 2-byte frames: the trailing x is cut, leaving 400.
    QTest::newRow("part frame dropped") << wave(1, 1, 16, pcm + "x") << true << 400;
    // 403 bytes in 4-byte stereo frames: the three extra bytes are dropped.
    QTest::newRow("stereo part frame dropped")
        << wave(1, 2, 16, pcm + "xyz", 0x7FFFF000) << true << 400;
    QTest::newRow("8-bit") << wave(1, 1, 8, pcm) << true << 400;
    QTest::newRow("A-law, not PCM") << wave(6, 1, 8, pcm) << false << 0;
    QTest::newRow("no samples") << wave(1, 1, 16, {}) << false << 0;
    // One byte is less than a single 2-byte frame, so nothing playable remains.
    QTest::newRow("one byte of a 16-bit frame") << wave(1, 1, 16, "x") << false << 0;
    QTest::newRow("no channels") << wave(1, 0, 16, pcm) << false << 0;
    QTest::newRow("text") << QByteArray("Error: no such voice") << false << 0;
    // Thirty bytes end inside the fmt chunk, which spans bytes 20 to 35, before any data chunk.
    QTest::newRow("cut before the data") << wave(1, 1, 16, pcm).first(30) << false << 0;
}

void TestSpeechSynth::normalize()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, ok);
    QFETCH(int, samples);
    QString why;
    // The bytes are rewritten in place, and the reason string must be filled exactly when
    // normalizing fails.
    QCOMPARE(NormalizeSpeechWave(bytes, &why), ok);
    QCOMPARE(why.isEmpty(), ok);
    if (!ok)
        return;
    // The header now tells the truth: a strict reader finds exactly the samples.
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 4), quint32(bytes.size() - 8));
    QCOMPARE(qFromLittleEndian<quint32>(bytes.constData() + 40), quint32(samples));
    // Header plus kept samples, with nothing left over after them.
    QCOMPARE(bytes.size(), 44 + samples);
    WaveFile w;
    QVERIFY(ParseWave(bytes, w));
    QCOMPARE(w.Data.size(), samples);
}

void TestSpeechSynth::phrases_data()
{
    QTest::addColumn<QString>("text");
    // Each row passes through ApplyPronunciations, so the synthesizer gets the same text an alarm
    // would give it.
    auto row = [](const char *name, const SpokenAlarm &a) {
        QTest::newRow(name) << ApplyPronunciations(SpokenDetail(a));
    };
    row("pool 215/210", {AlarmMonitor::Pool, QStringLiteral("215"), QStringLiteral("210"), {}});
    row("pool 100000/10000",
        {AlarmMonitor::Pool, QStringLiteral("100000"), QStringLiteral("10000"), {}});
    row("pool 101/110", {AlarmMonitor::Pool, QStringLiteral("101"), QStringLiteral("110"), {}});
    row("pool 20/15", {AlarmMonitor::Pool, QStringLiteral("20"), QStringLiteral("15"), {}});
    row("pool 10/0", {AlarmMonitor::Pool, QStringLiteral("10"), QStringLiteral("0"), {}});
    row("climate named 69.2%", {AlarmMonitor::Climate,
                                {},
                                {},
                                {{QStringLiteral("东调湿室 北墙"), {}, QStringLiteral("69.2")}}});
    row("climate unnamed 23.5 / 65.0",
        {AlarmMonitor::Climate,
         {},
         {},
         {{QStringLiteral("65910105"), QStringLiteral("23.5"), QStringLiteral("65.0")}}});
    row("climate -1.2 and 0.05", {AlarmMonitor::Climate,
                                  {},
                                  {},
                                  {{QStringLiteral("冷库"), QStringLiteral("-1.2"), {}},
                                   {QStringLiteral("3号室"), QStringLiteral("0.05"), {}}}});
    row("sampling 32", {AlarmMonitor::Sampling, QStringLiteral("32"), {}, {}});
    row("stale two sensors",
        {AlarmMonitor::Stale,
         {},
         {},
         {{QStringLiteral("东调湿室 北墙"), {}, {}}, {QStringLiteral("65910105"), {}, {}}}});
    row("database", {AlarmMonitor::Database, {}, {}, {}});
    QTest::newRow("summary") << SpokenDetails({{}, {}, {}}).last();
    // Handed over on standard input, text that looks like an option is just text.
    QTest::newRow("text like an option") << QStringLiteral("--help");
}

void TestSpeechSynth::phrases()
{
    QFETCH(QString, text);
    const auto synth = CreateSpeechSynth();
    const SpeechResult r = synth->synthesize(text);
    QVERIFY2(r.ok, qPrintable(r.error));
    QVERIFY(!r.canceled);
    WaveFile w;
    QVERIFY(ParseWave(r.wave, w));
    QCOMPARE(w.FormatTag, quint16(1));
    QCOMPARE(w.Channels, quint16(1));
    QCOMPARE(w.BitsPerSample, quint16(16));
    QVERIFY(w.SamplesPerSec >= 8000);
    QCOMPARE(qFromLittleEndian<quint32>(r.wave.constData() + 4), quint32(r.wave.size() - 8));
    // At 175 words a minute a Mandarin syllable lasts a fifth of a second or so: the sound must
    // be about as long as the text, neither a click nor a run-on.
    const double seconds = SpeechWaveSeconds(r.wave);
    // Characters stand in for syllables, punctuation included, and the wide bounds below absorb
    // the difference.
    const qsizetype syllables = text.size();
    qInfo("%-28s %5.2f s of speech, %4lld ms to make, %2lld characters", QTest::currentDataTag(),
          seconds, r.elapsedMs, qint64(syllables));
    // Example: --help has 6 characters, so the sound must last more than 0.48 s and less than 4 s.
    QVERIFY2(seconds > 0.08 * syllables && seconds < 0.5 * syllables + 1,
             qPrintable(QString::number(seconds)));
    // Not silence.
    qint32 peak = 0;
    // Reads 16-bit little-endian samples two bytes at a time, and the i + 1 bound skips a lone
    // trailing byte.
    for (qsizetype i = 0; i + 1 < w.Data.size(); i += 2)
        peak = std::max<qint32>(peak, std::abs(qFromLittleEndian<qint16>(w.Data.data() + i)));
    // A peak above 1000, out of 32767 for 16-bit samples, rules out silence and near-silence.
    QVERIFY(peak > 1000);
}

void TestSpeechSynth::pronunciationReachesTheVoice()
{
    // Without listening: the voice's phonemes for the replaced text say tiáo (tone 35), where
    // the bare characters give diào (tone 51).
    auto phonemes = [](const QString &text) {
        QProcess p;
        // The -q and -x options make espeak-ng print phoneme mnemonics instead of playing sound,
        // and the text goes in on standard input as the synthesizer sends it.
        p.start(QStringLiteral("espeak-ng"),
                {QStringLiteral("-v"), QStringLiteral("cmn-latn-pinyin"), QStringLiteral("-q"),
                 QStringLiteral("-x"), QStringLiteral("--stdin")});
        p.write(text.toUtf8());
        p.closeWriteChannel();
        // Waits at most ten seconds. After a hang only what already arrived is read, and the
        // checks below fail on it.
        p.waitForFinished(10000);
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    const QString text = QStringLiteral("东调湿室北墙");
    const QString said = phonemes(ApplyPronunciations(text));
    QVERIFY2(said.contains(QStringLiteral("thj'Au35")), qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("tj'Au51")), qPrintable(said));
    // The rest of the name is read as before.
    QVERIFY2(said.contains(QStringLiteral("s.'i.55_| s.'i.51_| p'ei21")), qPrintable(said));
}

void TestSpeechSynth::rateReachesTheVoice()
{
    const QString text = QStringLiteral("连结池监测，进程数二百一十五，报警点二百一十");
    SpeechOptions slow, fast;
    slow.rate = 80;
    fast.rate = 450;
    const SpeechResult s = CreateSpeechSynth(slow)->synthesize(text);
    const SpeechResult f = CreateSpeechSynth(fast)->synthesize(text);
    QVERIFY2(s.ok && f.ok, qPrintable(s.error + f.error));
    // The rates differ more than fivefold, but the check asks only for a factor of two, which
    // leaves a wide margin.
    QVERIFY2(SpeechWaveSeconds(s.wave) > 2 * SpeechWaveSeconds(f.wave),
             qPrintable(QStringLiteral("%1 s at 80, %2 s at 450")
                            .arg(SpeechWaveSeconds(s.wave))
                            .arg(SpeechWaveSeconds(f.wave))));
}

void TestSpeechSynth::unknownVoiceFailsCleanly()
{
    SpeechOptions o;
    o.voice = QStringLiteral("zzz-nonexistent"); // "no-..." would be Norwegian
    const SpeechResult r = CreateSpeechSynth(o)->synthesize(QStringLiteral("数据库连接中断"));
    QVERIFY(!r.ok);
    QVERIFY(!r.canceled);
    QVERIFY(r.wave.isEmpty());
    QVERIFY2(r.error.contains(QStringLiteral("voice")), qPrintable(r.error));
}

void TestSpeechSynth::missingProgram()
{
    QTemporaryDir empty;
    // A PATH naming only an empty temporary directory makes the program lookup fail, and the guard
    // restores PATH when the test returns.
    EnvGuard path("PATH", QFile::encodeName(empty.path()));
    const auto synth = CreateSpeechSynth();
    QVERIFY(!synth->available());
    QVERIFY(synth->programPath().isEmpty());
    const SpeechResult r = synth->synthesize(QStringLiteral("数据库连接中断"));
    QVERIFY(!r.ok);
    QVERIFY(!r.canceled);
    QVERIFY(r.wave.isEmpty());
    QVERIFY2(r.error.contains(QStringLiteral("not installed")), qPrintable(r.error));
}

void TestSpeechSynth::cancelStopsAtOnce_data()
{
    QTest::addColumn<int>("afterMs"); // -1: set before the call
    QTest::newRow("mid-synthesis") << 300;
    // The canceller sets the flag with no delay, racing the start of synthesis.
    QTest::newRow("as it starts") << 0;
    QTest::newRow("before the call") << -1;
}

void TestSpeechSynth::cancelStopsAtOnce()
{
    QFETCH(int, afterMs);
    const QString text = longText();
    const auto synth = CreateSpeechSynth();
    // The long text takes seconds uncanceled, so a quick return is the cancel's doing.
    static qint64 fullMs = -1;
    if (fullMs < 0) {
        const SpeechResult full = synth->synthesize(text);
        QVERIFY2(full.ok, qPrintable(full.error));
        fullMs = full.elapsedMs;
        qInfo("the long text: %.1f s of speech made in %lld ms", SpeechWaveSeconds(full.wave),
              full.elapsedMs);
    }
    // Unless the full text takes over a second, a quick return would prove nothing about the
    // cancel.
    QVERIFY2(fullMs > 1000, qPrintable(QString::number(fullMs)));

    // Already set for the row with -1, so synthesize meets the cancel at its first check.
    std::atomic_bool cancel{afterMs < 0};
    QElapsedTimer sinceCancel;
    std::atomic<qint64> canceledAt{-1};
    QElapsedTimer clock;
    clock.start();
    std::thread canceller;
    if (afterMs >= 0)
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            canceledAt = clock.elapsed();
            cancel = true;
        });
    else
        canceledAt = 0;
    const SpeechResult r = synth->synthesize(text, &cancel);
    const qint64 returnedAt = clock.elapsed();
    if (canceller.joinable())
        canceller.join();
    QVERIFY(r.canceled);
    QVERIFY(!r.ok);
    QVERIFY(r.wave.isEmpty());
    qInfo("returned %lld ms after the cancel", returnedAt - canceledAt);
    // The cancel moment and the return are read from the same QElapsedTimer, so their difference
    // is the reaction time, allowed up to 150 ms.
    QVERIFY2(returnedAt - canceledAt < 150, qPrintable(QString::number(returnedAt - canceledAt)));
    // The child is gone: a new phrase is made at once.
    const SpeechResult next = synth->synthesize(QStringLiteral("抽检个数三十二"));
    QVERIFY2(next.ok, qPrintable(next.error));
}

void TestSpeechSynth::timeoutKillsIt()
{
    SpeechOptions o;
    // 200 ms is far below the seconds longText needs. The result must be a timeout error rather
    // than a cancel, and it must come back within 600 ms.
    o.timeoutMs = 200;
    QElapsedTimer t;
    t.start();
    const SpeechResult r = CreateSpeechSynth(o)->synthesize(longText());
    QVERIFY(!r.ok);
    QVERIFY(!r.canceled);
    QVERIFY2(r.error.contains(QStringLiteral("longer than 200 ms")), qPrintable(r.error));
    QVERIFY2(t.elapsed() < 600, qPrintable(QString::number(t.elapsed())));
}

QTEST_GUILESS_MAIN(TestSpeechSynth)
#include "tst_speechsynth.moc"
