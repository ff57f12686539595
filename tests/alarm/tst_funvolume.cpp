// PlayAlarm's steps and failure handling against a fake sound service, and the recordings
// themselves.

#include "AudioTestSupport.h"
#include "FakeAudio.h"
#include "WaveFile.h"
#include "funVolume.h"

#include <QtEndian>
#include <QtTest>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

using Ops = QStringList;

// The fake's log for one read of line Kind: open, select the line, check for a volume control,
// read, close. The mixer is opened and closed for each access.
Ops Read(int Kind = 0)
{
    return {QStringLiteral("open"), QStringLiteral("line %1").arg(Kind),
            QStringLiteral("has volume"), QStringLiteral("read"), QStringLiteral("close")};
}

Ops Write(quint16 Value)
{
    return {QStringLiteral("open"), QStringLiteral("line 0"), QStringLiteral("has volume"),
            QStringLiteral("write %1").arg(Value), QStringLiteral("close")};
}

// The mixer steps when the line has no volume control (also the restore that has nothing to
// write).
const Ops NoControl = {QStringLiteral("open"), QStringLiteral("line 0"),
                       QStringLiteral("has volume"), QStringLiteral("close")};
// When the line lookup fails, the mixer is closed without asking for a volume control.
const Ops NoLine = {QStringLiteral("open"), QStringLiteral("line 0"), QStringLiteral("close")};
// When the mixer cannot be opened, only the attempt is logged; there is nothing to close.
const Ops NoMixer = {QStringLiteral("open")};

// Every playback is logged as a stop followed by the play, so a new alarm first stops whatever is
// sounding.
Ops Play(const QString &What)
{
    return {QStringLiteral("stop"), QStringLiteral("play ") + What};
}

// A raw RIFF chunk: a four-byte id and a body of any length.
struct Chunk {
    QByteArray id;
    QByteArray body;
};

// Builds a WAVE file from the chunks. Each size field holds the unpadded body length, and an odd
// body gets one zero pad byte: "xyz" is written with size 3 and takes 4 bytes. The RIFF size
// counts "WAVE" plus the chunks, not the 8-byte header.
QByteArray Riff(const QList<Chunk> &Chunks)
{
    QByteArray form("WAVE");
    for (const Chunk &c : Chunks) {
        form += c.id;
        char size[4];
        qToLittleEndian<quint32>(quint32(c.body.size()), size);
        form += QByteArray(size, 4) + c.body;
        if (c.body.size() & 1)
            form += '\0';
    }
    char size[4];
    qToLittleEndian<quint32>(quint32(form.size()), size);
    return QByteArray("RIFF") + QByteArray(size, 4) + form;
}

// Builds a 16-byte PCM format body with tag 1. The byte rate is Rate*Channels*Bits/8 and the block
// align is Channels*Bits/8: for 1, 16000, 16 these are 32000 and 2.
QByteArray PcmFormat(quint16 Channels, quint32 Rate, quint16 Bits)
{
    QByteArray f(16, '\0');
    qToLittleEndian<quint16>(1, f.data());
    qToLittleEndian<quint16>(Channels, f.data() + 2);
    qToLittleEndian<quint32>(Rate, f.data() + 4);
    qToLittleEndian<quint32>(Rate * Channels * Bits / 8, f.data() + 8);
    qToLittleEndian<quint16>(quint16(Channels * Bits / 8), f.data() + 12);
    qToLittleEndian<quint16>(Bits, f.data() + 14);
    return f;
}

} // namespace

class tst_FunVolume : public QObject {
    Q_OBJECT

private slots:
    void playAlarm_data();
    void playAlarm();
    void messageComesWithMixerClosed_data();
    void messageComesWithMixerClosed();
    void exceptionsStayInside_data();
    void exceptionsStayInside();
    void mixerRoutinesUseTheLineAsked_data();
    void mixerRoutinesUseTheLineAsked();
    void recordings_data();
    void recordings();
    void parseWave_data();
    void parseWave();

private:
};

// Each row gives the expected sequence of mixer ops: read the volume, raise it to 65535, play,
// write the reading back. It also gives the messages shown, the final volume and what was played.
// Names are upper-cased; unknown names and paths fall back to "default".
void tst_FunVolume::playAlarm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("volumeBefore");
    QTest::addColumn<Ops>("ops");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<int>("volumeAfter");
    QTest::addColumn<QStringList>("played");

    const QString wsd = QStringLiteral("WSD_WAV");
    const QStringList none;
    QTest::newRow("all well") << u"wsd_wav"_s << QString() << 30000
                              << Ops(Read() + Write(65535) + Play(wsd) + Write(30000)) << none
                              << 30000 << QStringList{wsd};
    QTest::newRow("already full") << u"wsd_wav"_s << QString() << 65535
                                  << Ops(Read() + Write(65535) + Play(wsd) + Write(65535)) << none
                                  << 65535 << QStringList{wsd};
    QTest::newRow("silent") << u"wsd_wav"_s << QString() << 0
                            << Ops(Read() + Write(65535) + Play(wsd) + Write(0)) << none << 0
                            << QStringList{wsd};
    QTest::newRow("upper case") << u"JCS_WAV"_s << QString() << 100
                                << Ops(Read() + Write(65535) + Play(u"JCS_WAV"_s) + Write(100))
                                << none << 100 << QStringList{u"JCS_WAV"_s};
    QTest::newRow("mixed case") << u"Vol_Wav"_s << QString() << 100
                                << Ops(Read() + Write(65535) + Play(u"VOL_WAV"_s) + Write(100))
                                << none << 100 << QStringList{u"VOL_WAV"_s};
    QTest::newRow("no such recording")
        << u"nosuch_wav"_s << QString() << 100
        << Ops(Read() + Write(65535) + Play(u"default"_s) + Write(100)) << none << 100
        << QStringList{u"default"_s};
    QTest::newRow("a path is no name")
        << u"sounds/WSD_WAV.wav"_s << QString() << 100
        << Ops(Read() + Write(65535) + Play(u"default"_s) + Write(100)) << none << 100
        << QStringList{u"default"_s};
    // When no mixer can be opened, each of the three accesses just logs "open". No message is
    // shown and the alarm still plays.
    QTest::newRow("no mixer") << u"wsd_wav"_s << u"noMixer"_s << 30000
                              << Ops(NoMixer + NoMixer + Play(wsd) + NoMixer) << none << 30000
                              << QStringList{wsd};
    QTest::newRow("no line") << u"wsd_wav"_s << u"noLine"_s << 30000
                             << Ops(NoLine + NoLine + Play(wsd) + NoLine) << none << 30000
                             << QStringList{wsd};
    const QString lineInfo = QStringLiteral("GetLineInfo Error");
    // With no volume control, each of the three accesses (read, raise, restore) shows the same
    // message once.
    QTest::newRow("no volume control")
        << u"wsd_wav"_s << u"noVolume"_s << 30000
        << Ops(NoControl + NoControl + Play(wsd) + NoControl)
        << QStringList{lineInfo, lineInfo, lineInfo} << 30000 << QStringList{wsd};
    // Without a reading nothing is written back: the volume stays at full scale.
    QTest::newRow("reading fails")
        << u"wsd_wav"_s << u"readFails"_s << 30000
        << Ops(Read() + Write(65535) + Play(wsd) + NoControl)
        << QStringList{u"GetControlDetails Error"_s} << 65535 << QStringList{wsd};
    const QString setDetails = QStringLiteral("SetControlDetails Error");
    // Both writes fail, once for the raise and once for the restore, and each failure shows a
    // message. The fake's volume never moves from 30000.
    QTest::newRow("writing fails")
        << u"wsd_wav"_s << u"writeFails"_s << 30000
        << Ops(Read() + Write(65535) + Play(wsd) + Write(30000))
        << QStringList{setDetails, setDetails} << 30000 << QStringList{wsd};
    // Without a sound device nothing is played, but the volume is still raised and then restored.
    QTest::newRow("no sound device")
        << u"wsd_wav"_s << u"noDevice"_s << 30000
        << Ops(Read() + Write(65535) + Play(wsd) + Write(30000)) << none << 30000 << QStringList();
}

void tst_FunVolume::playAlarm()
{
    QFETCH(QString, name);
    QFETCH(QString, failure);
    QFETCH(int, volumeBefore);
    QFETCH(Ops, ops);
    QFETCH(QStringList, messages);
    QFETCH(int, volumeAfter);
    QFETCH(QStringList, played);

    ScopedFakeAudio audio;
    FakeAudio &fake = audio.fake;
    fake.volume = quint16(volumeBefore);
    fake.noMixer = failure == u"noMixer";
    fake.noLine = failure == u"noLine";
    fake.noVolume = failure == u"noVolume";
    fake.readFails = failure == u"readFails";
    fake.writeFails = failure == u"writeFails";
    fake.noDevice = failure == u"noDevice";
    QStringList shown;
    SetAlarmMessageHandler([&shown](const QString &m) { shown << m; });

    PlayAlarm(name);
    SetAlarmMessageHandler(nullptr);

    QCOMPARE(fake.ops, ops);
    QCOMPARE(shown, messages);
    QCOMPARE(int(fake.volume), volumeAfter);
    QCOMPARE(fake.played, played);
    QCOMPARE(fake.openMixers, 0);
    // The full-volume check is skipped for the failures that prevent the raise: the names starting
    // with "no", and writeFails.
    if (!played.isEmpty() && !failure.startsWith(u"no") && failure != u"writeFails")
        QCOMPARE(fake.volumeWhilePlaying, QList<quint16>{65535});
    // A named recording's bytes must reach playback whole. "default" has no recording file to
    // compare against.
    if (!played.isEmpty() && played.first() != u"default")
        QCOMPARE(fake.playedBytes.first(), RecordingFile(played.first()).size());
}

void tst_FunVolume::messageComesWithMixerClosed_data()
{
    QTest::addColumn<int>("nestAt");
    QTest::addColumn<QStringList>("played");
    const QString vol = u"VOL_WAV"_s, wsd = u"WSD_WAV"_s;
    // The outer alarm's three messages: reading, raising and restoring the volume.
    QTest::newRow("while reading") << 0 << QStringList{vol, wsd};
    QTest::newRow("while raising") << 1 << QStringList{vol, wsd};
    QTest::newRow("while restoring") << 2 << QStringList{wsd, vol};
}

// A message box runs a nested event loop in which another monitor may sound its alarm. No mixer
// is open and no recording sounds while a message is up, so the inner alarm neither meets a
// mixer held open nor cuts the outer recording short, wherever it comes.
void tst_FunVolume::messageComesWithMixerClosed()
{
    QFETCH(int, nestAt);
    QFETCH(QStringList, played);
    ScopedFakeAudio audio;
    FakeAudio &fake = audio.fake;
    fake.noVolume = true;
    QStringList atMessage;
    SetAlarmMessageHandler([&](const QString &) {
        // At each message, records how many mixers are open and what is sounding.
        atMessage << u"%1 open, sounding \"%2\""_s.arg(fake.openMixers).arg(fake.sounding);
        if (atMessage.size() == nestAt + 1)
            PlayAlarm(QStringLiteral("vol_wav"));
    });
    PlayAlarm(QStringLiteral("wsd_wav"));
    SetAlarmMessageHandler(nullptr);

    // Six messages: three from the outer alarm and three from the inner one, since noVolume shows
    // one message per access. Each must come with no mixer open and nothing sounding.
    QCOMPARE(atMessage, QStringList(6, u"0 open, sounding \"\""_s));
    QCOMPARE(fake.played, played);
    QCOMPARE(fake.cutShort, QStringList());
    QCOMPARE(fake.openMixers, 0);
}

void tst_FunVolume::exceptionsStayInside_data()
{
    QTest::addColumn<bool>("inMessageBox");
    QTest::newRow("message box") << true;
    QTest::newRow("playback") << false;
}

// Nothing leaves PlayAlarm; a failing box does not silence the alarm and a failing playback
// does not leave the volume at full scale.
void tst_FunVolume::exceptionsStayInside()
{
    QFETCH(bool, inMessageBox);
    ScopedFakeAudio audio;
    FakeAudio &fake = audio.fake;
    fake.volume = 777;
    // Throws from inside the message handler or the playback, depending on the row.
    auto fail = [] { throw std::runtime_error("failed"); };
    if (inMessageBox) {
        // writeFails makes messages appear, so the throwing handler is actually reached.
        fake.writeFails = true;
        SetAlarmMessageHandler([&fail](const QString &) { fail(); });
    } else {
        // duringPlay runs inside the fake's playback, so the throw happens while the volume is at
        // full scale.
        fake.duringPlay = fail;
    }
    bool threw = false;
    try {
        PlayAlarm(u"jcs_wav"_s);
    } catch (...) {
        threw = true;
    }
    SetAlarmMessageHandler(nullptr);
    QVERIFY(!threw);
    QCOMPARE(fake.played, QStringList{u"JCS_WAV"_s});
    // The restore still runs after the throw: the last two ops write back 777 and close the mixer.
    QCOMPARE(fake.ops.last(2), (QStringList{u"write 777"_s, u"close"_s}));
    QCOMPARE(int(fake.volume), 777);
}

void tst_FunVolume::mixerRoutinesUseTheLineAsked_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("master") << int(mlkMaster);
    QTest::newRow("microphone") << int(mlkMicrophone);
    QTest::newRow("wave out") << int(mlkWaveOut);
    QTest::newRow("synthesizer") << int(mlkSynthesizer);
}

void tst_FunVolume::mixerRoutinesUseTheLineAsked()
{
    QFETCH(int, kind);
    ScopedFakeAudio audio;
    FakeAudio &fake = audio.fake;
    fake.volume = 1234;
    bool ok = false;
    // GetVolume returns the fake's 1234 on the requested line and sets ok.
    QCOMPARE(GetVolume(TMixerLineKind(kind), &ok), quint16(1234));
    QVERIFY(ok);
    SetVolume(TMixerLineKind(kind), 4321);
    const QString line = QStringLiteral("line %1").arg(kind);
    const Ops write{u"open"_s, line, u"has volume"_s, u"write 4321"_s, u"close"_s};
    QCOMPARE(fake.ops, Read(kind) + write);

    fake.readFails = true;
    QStringList shown;
    SetAlarmMessageHandler([&shown](const QString &m) { shown << m; });
    // On a failed read, GetVolume returns 0, sets ok to false and shows exactly one message.
    QCOMPARE(GetVolume(TMixerLineKind(kind), &ok), quint16(0));
    SetAlarmMessageHandler(nullptr);
    QVERIFY(!ok);
    QCOMPARE(shown, QStringList{u"GetControlDetails Error"_s});
}

void tst_FunVolume::recordings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    // The byte sizes of the recordings, each checked against the embedded file.
    QTest::newRow("JCS_WAV") << u"JCS_WAV"_s << 106036;
    QTest::newRow("VOL_WAV") << u"VOL_WAV"_s << 80686;
    QTest::newRow("WSD_WAV") << u"WSD_WAV"_s << 49494;
    QTest::newRow("SJZD_WAV") << u"SJZD_WAV"_s << 69526;
    QTest::newRow("SJKZD_WAV") << u"SJKZD_WAV"_s << 79104;
}

void tst_FunVolume::recordings()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    const QByteArray w = RecordingFile(name);
    QCOMPARE(w.size(), size);
    auto u32 = [&w](int at) { return qFromLittleEndian<quint32>(w.constData() + at); };
    auto u16 = [&w](int at) { return qFromLittleEndian<quint16>(w.constData() + at); };
    // Exactly RIFF/WAVE, "fmt " of 16 bytes, then "data" to the end: no other chunk.
    QCOMPARE(w.first(4), QByteArray("RIFF"));
    // The fixed 44-byte layout: the RIFF size is the file size minus 8, and the data size is the
    // file size minus 44. For example, 49494 gives 49486 and 49450.
    QCOMPARE(u32(4), quint32(size - 8));
    QCOMPARE(w.sliced(8, 4), QByteArray("WAVE"));
    QCOMPARE(w.sliced(12, 4), QByteArray("fmt "));
    QCOMPARE(u32(16), 16u);
    QCOMPARE(u16(20), quint16(1));  // PCM
    QCOMPARE(u16(22), quint16(1));  // mono
    QCOMPARE(u32(24), 16000u);      // samples per second
    QCOMPARE(u32(28), 32000u);      // bytes per second
    QCOMPARE(u16(32), quint16(2));  // block alignment
    QCOMPARE(u16(34), quint16(16)); // bits per sample
    QCOMPARE(w.sliced(36, 4), QByteArray("data"));
    QCOMPARE(u32(40), quint32(size - 44));

    // Something is said: the recording is not silence.
    int peak = 0;
    // Scans the 16-bit little-endian samples from offset 44. The at + 1 bound skips a trailing odd
    // byte.
    for (int at = 44; at + 1 < w.size(); at += 2)
        peak = std::max(peak, std::abs(int(qFromLittleEndian<qint16>(w.constData() + at))));
    QVERIFY2(peak > 3000, qPrintable(QString::number(peak)));

    // What is embedded is the committed file, found under any case.
    QCOMPARE(AlarmRecording(name), w);
    // Looking up a lower-case name returns the same bytes as the upper-case one.
    QCOMPARE(AlarmRecording(name.toLower()), w);
}

void tst_FunVolume::parseWave_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("data");

    const QByteArray mono = PcmFormat(1, 16000, 16);
    QTest::newRow("plain") << Riff({{"fmt ", mono}, {"data", "abcd"}}) << true << 1 << 16000 << 16
                           << QByteArray("abcd");
    // The padded odd LIST chunk must be skipped at its aligned length for "data" to be found.
    QTest::newRow("odd chunk before data")
        << Riff({{"fmt ", PcmFormat(2, 8000, 8)}, {"LIST", "xyz"}, {"data", "ab"}}) << true << 2
        << 8000 << 8 << QByteArray("ab");
    // The data chunk claims 6 bytes but the file is chopped by 2. It still parses, and yields the
    // 4 bytes that are present.
    QByteArray cut = Riff({{"fmt ", mono}, {"data", "abcdef"}});
    cut.chop(2);
    QTest::newRow("data cut short") << cut << true << 1 << 16000 << 16 << QByteArray("abcd");
    // A data chunk before the format chunk is rejected.
    QTest::newRow("data before format")
        << Riff({{"data", "ab"}, {"fmt ", mono}}) << false << 0 << 0 << 0 << QByteArray();
    QTest::newRow("no data") << Riff({{"fmt ", mono}}) << false << 0 << 0 << 0 << QByteArray();
    // A format body of 14 bytes, shorter than 16, is rejected.
    QTest::newRow("short format") << Riff({{"fmt ", mono.first(14)}, {"data", "ab"}}) << false << 0
                                  << 0 << 0 << QByteArray();
    QByteArray notRiff = Riff({{"fmt ", mono}, {"data", "ab"}});
    // The first magic byte is changed, so the file no longer starts with "RIFF".
    notRiff[0] = 'X';
    QTest::newRow("not RIFF") << notRiff << false << 0 << 0 << 0 << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << 0 << 0 << QByteArray();
}

void tst_FunVolume::parseWave()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, ok);
    WaveFile w;
    QCOMPARE(ParseWave(file, w), ok);
    // When parsing fails, the fields are not compared; the data columns for those rows are only
    // placeholders.
    if (!ok)
        return;
    // QTEST compares each value with the named column of the current row.
    QTEST(int(w.Channels), "channels");
    QTEST(int(w.SamplesPerSec), "rate");
    QTEST(int(w.BitsPerSample), "bits");
    QTEST(w.Data.toByteArray(), "data");
}

QTEST_GUILESS_MAIN(tst_FunVolume)
#include "tst_funvolume.moc"
