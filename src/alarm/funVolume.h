#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>

// Mixer line whose volume control GetVolume and SetVolume use. The program uses only the master.
enum TMixerLineKind : quint8 {
    mlkMaster = 0,      // master output (speakers)
    mlkMicrophone = 1,  // microphone source line
    mlkWaveOut = 2,     // wave-output source line
    mlkSynthesizer = 3, // synthesizer source line
};

// The sound service under the alarm: one mixer session at a time (opened and closed by each
// mixer routine) and synchronous playback. One implementation per platform; tests put a fake in.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // Opens the first mixer device. False when there is none or it cannot be opened.
    virtual bool MixerOpen() = 0;
    // Selects the line of that kind on the open mixer. False when the mixer has no such line.
    virtual bool MixerSelectLine(TMixerLineKind Kind) = 0;
    // True when the selected line has a volume control.
    virtual bool MixerHasVolume() = 0;
    // Reads the volume control as 0..65535 (65535 = the control's maximum).
    virtual bool MixerReadVolume(quint16 &Value) = 0;
    // Writes Value (0..65535) to every channel of the volume control.
    virtual bool MixerWriteVolume(quint16 Value) = 0;
    // Releases the mixer; called exactly once after every successful MixerOpen.
    virtual void MixerClose() = 0;

    // Stops whatever this process is still playing.
    virtual void StopPlayback() = 0;
    // Plays a complete RIFF/WAVE file and returns when it has finished. Name is the recording's
    // resource name (e.g. "WSD_WAV"). False when it could not be played.
    virtual bool PlayWave(const QString &Name, const QByteArray &Wave) = 0;
    // As PlayWave, and ends early (false) once *Stop is set, from any thread: a stop meant for
    // one sound never cuts another that starts meanwhile. A backend that cannot stop in the
    // middle checks the flag before it starts.
    virtual bool PlayWaveUntil(const QString &Name, const QByteArray &Wave,
                               const std::atomic_bool *Stop)
    {
        return !(Stop && Stop->load()) && PlayWave(Name, Wave);
    }
    // Plays the system's default sound synchronously (used when no recording has the name).
    virtual bool PlayDefaultSound() = 0;
};

// Turns the master volume to full scale, plays the recording "jcs_wav", "vol_wav", "wsd_wav" or
// "sjzd_wav" (the stale-data alarm) (any case) synchronously and puts the volume back. Never
// throws.
void PlayAlarm(const QString &Name);

// PlayAlarm's steps for a sound made at run time (a spoken detail): full scale, stop what plays,
// play Wave, put the volume back. Nothing is played once *Stop is set, and setting it while Wave
// plays ends it. Never throws.
void PlayAlarmWave(const QString &Name, const QByteArray &Wave,
                   const std::atomic_bool *Stop = nullptr);

// Volume of the line's control, 0..65535. When there is no reading, returns 0 and sets *Ok false.
quint16 GetVolume(TMixerLineKind Kind, bool *Ok = nullptr);
void SetVolume(TMixerLineKind Kind, quint16 Value);

// Replaces the sound service; returns the previous one. nullptr puts the real one back.
// The backend is not owned.
AudioBackend *SetAudioBackend(AudioBackend *b);

// Where the mixer routines' messages ("GetLineInfo Error", ...) go. The console shows a plain
// modal box with one OK button; without a handler they go to the warning log.
void SetAlarmMessageHandler(std::function<void(const QString &)> h);

// The embedded recording of that name (case-insensitive), or an empty array.
QByteArray AlarmRecording(const QString &Name);
