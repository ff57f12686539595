#include "funVolume.h"

#include "PlatformAudio.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <atomic>
#include <mutex>

// The recordings live in this static library, so they are registered by hand (outside any
// namespace, as the macro requires).
static void InitResources()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(alarm_sounds); });
}

namespace {

std::atomic<AudioBackend *> g_backend{nullptr};
std::mutex g_handlerMutex;
std::function<void(const QString &)> g_handler;

AudioBackend *Backend()
{
    AudioBackend *b = g_backend.load();
    return b ? b : PlatformAudioBackend();
}

void ShowMessage(const QString &Text)
{
    std::function<void(const QString &)> h;
    {
        std::lock_guard lock(g_handlerMutex);
        h = g_handler;
    }
    if (!h) {
        qWarning().noquote() << Text;
        return;
    }
    // A box that fails to show must not cost the alarm its sound.
    try {
        h(Text);
    } catch (...) {
    }
}

// Steps 1 to 4 shared by both mixer routines: open the mixer, find the line and its volume
// control. True with the mixer open and the control found. A message is only noted here and shown
// by the caller after the mixer is closed, so no mixer stays open under a modal box (another
// timer may sound an alarm from inside it).
bool OpenVolumeControl(AudioBackend *b, TMixerLineKind Kind, bool &Opened, QString &Message)
{
    Opened = false;
    if (!b->MixerOpen())
        return false;
    Opened = true;
    if (!b->MixerSelectLine(Kind))
        return false;
    if (!b->MixerHasVolume()) {
        Message = QStringLiteral("GetLineInfo Error");
        return false;
    }
    return true;
}

// Writes Value when there is one; without one it still walks the same steps (and says the same
// things) but leaves the control alone.
void WriteVolume(TMixerLineKind Kind, const quint16 *Value)
{
    AudioBackend *b = Backend();
    bool opened = false;
    QString message;
    if (OpenVolumeControl(b, Kind, opened, message) && Value && !b->MixerWriteVolume(*Value))
        message = QStringLiteral("SetControlDetails Error");
    if (opened)
        b->MixerClose();
    if (!message.isEmpty())
        ShowMessage(message);
}

// The stored name of the recording that Name means, or empty. Listing the folder rather than
// building a path keeps the caller's text from reaching anything but the recordings.
QString RecordingName(const QString &Name)
{
    InitResources();
    const QStringList entries = QDir(QStringLiteral(":/WAVE")).entryList(QDir::Files);
    for (const QString &entry : entries) {
        if (entry.compare(Name, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return {};
}

} // namespace

AudioBackend *SetAudioBackend(AudioBackend *b)
{
    AudioBackend *prev = g_backend.exchange(b);
    return prev ? prev : PlatformAudioBackend();
}

void SetAlarmMessageHandler(std::function<void(const QString &)> h)
{
    std::lock_guard lock(g_handlerMutex);
    g_handler = std::move(h);
}

quint16 GetVolume(TMixerLineKind Kind, bool *Ok)
{
    if (Ok)
        *Ok = false;
    AudioBackend *b = Backend();
    bool opened = false;
    QString message;
    quint16 value = 0;
    if (OpenVolumeControl(b, Kind, opened, message)) {
        if (b->MixerReadVolume(value)) {
            if (Ok)
                *Ok = true;
        } else {
            value = 0;
            message = QStringLiteral("GetControlDetails Error");
        }
    }
    if (opened)
        b->MixerClose();
    if (!message.isEmpty())
        ShowMessage(message);
    return value;
}

void SetVolume(TMixerLineKind Kind, quint16 Value)
{
    WriteVolume(Kind, &Value);
}

QByteArray AlarmRecording(const QString &Name)
{
    const QString entry = RecordingName(Name);
    if (entry.isEmpty())
        return {};
    QFile f(QStringLiteral(":/WAVE/") + entry);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {

// Full scale around Play, the volume put back whatever happens to the sound.
template <typename F> void AtFullScale(F Play)
{
    try {
        bool haveSaved = false;
        const quint16 saved = GetVolume(mlkMaster, &haveSaved);
        SetVolume(mlkMaster, 65535);
        try {
            AudioBackend *b = Backend();
            b->StopPlayback();
            Play(b);
        } catch (...) {
        }
        // Without a reading there is nothing true to put back.
        WriteVolume(mlkMaster, haveSaved ? &saved : nullptr);
    } catch (...) {
    }
}

} // namespace

void PlayAlarm(const QString &Name)
{
    AtFullScale([&Name](AudioBackend *b) {
        const QString resource = RecordingName(Name);
        const QByteArray wave = AlarmRecording(resource);
        if (wave.isEmpty())
            b->PlayDefaultSound();
        else
            b->PlayWave(resource, wave);
    });
}

void PlayAlarmWave(const QString &Name, const QByteArray &Wave, const std::atomic_bool *Stop)
{
    if (Wave.isEmpty() || (Stop && Stop->load()))
        return;
    AtFullScale([&](AudioBackend *b) { b->PlayWaveUntil(Name, Wave, Stop); });
}
