// The master volume on a real mixer: a private PulseAudio server with a null sink, reached
// through ALSA's pulse plugins, so "default" has a "Master" control (0..65536) and plays in real
// time. pactl reads and sets the sink's volume from outside.

#include "AudioTestSupport.h"
#include "funVolume.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

const QString Sink = u"qelvaro_alarm"_s;

} // namespace

class tst_AlarmPulse : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void fullDuringPlaybackThenRestored_data();
    void fullDuringPlaybackThenRestored();
    void volumeScale_data();
    void volumeScale();
    void lineWithoutControl();

private:
    // The sink's per-channel volumes, or empty when pactl fails.
    QList<int> sinkVolume();
    bool setSinkVolume(int Raw);

    QTemporaryDir m_dir;
    ChildServer m_pulse;
    QProcessEnvironment m_env;
    QString m_pactl;
    QStringList m_shown;
};

void tst_AlarmPulse::initTestCase()
{
    const QString pulseaudio = QStandardPaths::findExecutable(u"pulseaudio"_s);
    m_pactl = QStandardPaths::findExecutable(u"pactl"_s);
    if (pulseaudio.isEmpty() || m_pactl.isEmpty())
        QSKIP("pulseaudio is not installed");
    QVERIFY(m_dir.isValid());

    // Everything the server and its clients keep goes into the private folder.
    const QString dir = m_dir.path();
    const QString socket = m_dir.filePath(u"native"_s);
    const QString cookie = m_dir.filePath(u"cookie"_s);
    QProcessEnvironment server;
    server.insert(u"PATH"_s, qEnvironmentVariable("PATH"));
    for (const QString &var : {u"HOME"_s, u"XDG_RUNTIME_DIR"_s, u"XDG_CONFIG_HOME"_s,
                               u"PULSE_RUNTIME_PATH"_s, u"PULSE_STATE_PATH"_s})
        server.insert(var, dir);
    server.insert(u"PULSE_COOKIE"_s, cookie);
    m_env = server;
    m_env.insert(u"PULSE_SERVER"_s, u"unix:"_s + socket);
    qputenv("PULSE_SERVER", (u"unix:"_s + socket).toLocal8Bit());
    qputenv("PULSE_COOKIE", cookie.toLocal8Bit());

    // -n: no default script, so no hardware detection and no session bus; the modules are given
    // here. Running as root needs no --system for a private server.
    QVERIFY(m_pulse.start(pulseaudio,
                          {u"-n"_s, u"--daemonize=no"_s, u"--exit-idle-time=-1"_s,
                           u"--use-pid-file=no"_s, u"--log-target=stderr"_s, u"--log-level=error"_s,
                           u"-L"_s, u"module-null-sink sink_name=%1"_s.arg(Sink), u"-L"_s,
                           u"module-native-protocol-unix socket=%1 auth-anonymous=1"_s.arg(socket)},
                          server));
    const bool up = m_pulse.waitReady(
        [this] {
            return RunTool(m_pactl, {u"get-sink-volume"_s, Sink}, m_env);
        },
        15000);
    QVERIFY2(up, qPrintable(m_pulse.output()));

    QVERIFY(UseAlsaConfig(m_dir.filePath(u"pulse.conf"_s),
                          "pcm.!default { type pulse }\nctl.!default { type pulse }\n"));
}

void tst_AlarmPulse::cleanupTestCase()
{
    m_pulse.stop();
}

void tst_AlarmPulse::init()
{
    m_shown.clear();
    SetAlarmMessageHandler([this](const QString &m) { m_shown << m; });
}

void tst_AlarmPulse::cleanup()
{
    SetAlarmMessageHandler(nullptr);
    SetAudioBackend(nullptr);
}

QList<int> tst_AlarmPulse::sinkVolume()
{
    QByteArray out;
    if (!RunTool(m_pactl, {u"get-sink-volume"_s, Sink}, m_env, &out))
        return {};
    // "Volume: front-left: 40000 /  61% / -12.87 dB,   front-right: 40000 / ..."
    QList<int> v;
    static const QRegularExpression channel(u":\\s*(\\d+)\\s*/"_s);
    auto it = channel.globalMatch(QString::fromLatin1(out));
    while (it.hasNext())
        v << it.next().captured(1).toInt();
    return v;
}

bool tst_AlarmPulse::setSinkVolume(int Raw)
{
    return RunTool(m_pactl, {u"set-sink-volume"_s, Sink, QString::number(Raw)}, m_env);
}

void tst_AlarmPulse::fullDuringPlaybackThenRestored_data()
{
    QTest::addColumn<int>("before");
    QTest::newRow("muted") << 0;
    QTest::newRow("one step") << 1;
    QTest::newRow("half") << 32768;
    QTest::newRow("some") << 40000;
    QTest::newRow("full") << 65536;
}

void tst_AlarmPulse::fullDuringPlaybackThenRestored()
{
    QFETCH(int, before);
    QVERIFY(setSinkVolume(before));
    QCOMPARE(sinkVolume(), QList<int>({before, before}));

    ObservingBackend observer(SetAudioBackend(nullptr));
    QList<int> atStart, atEnd;
    observer.beforePlay = [&] { atStart = sinkVolume(); };
    observer.afterPlay = [&] { atEnd = sinkVolume(); };
    SetAudioBackend(&observer);

    PlayAlarm(u"wsd_wav"_s);

    QCOMPARE(atStart, QList<int>({65536, 65536}));
    QCOMPARE(atEnd, QList<int>({65536, 65536}));
    // The lowest step of a range wider than 16 bits has no value of its own.
    const int expected = before == 1 ? 0 : before;
    QCOMPARE(sinkVolume(), QList<int>({expected, expected}));
    QCOMPARE(m_shown, QStringList());
}

void tst_AlarmPulse::volumeScale_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("raw");
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("one") << 1 << 2;
    QTest::newRow("below half") << 32767 << 32768;
    QTest::newRow("half") << 32768 << 32769;
    QTest::newRow("full scale") << 65535 << 65536;
}

// 0..65535 spans the control's whole range and reads back as written.
void tst_AlarmPulse::volumeScale()
{
    QFETCH(int, value);
    QFETCH(int, raw);
    SetVolume(mlkMaster, quint16(value));
    QCOMPARE(sinkVolume(), QList<int>({raw, raw}));
    bool ok = false;
    QCOMPARE(int(GetVolume(mlkMaster, &ok)), value);
    QVERIFY(ok);
    QCOMPARE(m_shown, QStringList());
}

// The pulse mixer has no synthesizer line: nothing is read, written or said.
void tst_AlarmPulse::lineWithoutControl()
{
    QVERIFY(setSinkVolume(20000));
    bool ok = true;
    GetVolume(mlkSynthesizer, &ok);
    QVERIFY(!ok);
    SetVolume(mlkSynthesizer, 65535);
    QCOMPARE(sinkVolume(), QList<int>({20000, 20000}));
    QCOMPARE(m_shown, QStringList());
}

QTEST_GUILESS_MAIN(tst_AlarmPulse)
#include "tst_alarm_pulse.moc"
