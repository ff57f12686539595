#pragma once

#include "funVolume.h"

#include <QList>
#include <QStringList>

#include <functional>
#include <utility>

// A sound service without a sound card: it keeps one volume value, records every operation in
// order and can be told which step fails.
class FakeAudio : public AudioBackend {
public:
    // Failures, one per step.
    bool noMixer = false;    // no mixer device / it cannot be opened
    bool noLine = false;     // the mixer has no such line
    bool noVolume = false;   // the line has no volume control
    bool readFails = false;  // reading the control fails
    bool writeFails = false; // writing the control fails
    bool noDevice = false;   // nothing can be played

    quint16 volume = 30000; // the master control's value

    // Every call: "open", "line 0", "has volume", "read", "write 65535", "close", "stop",
    // "play WSD_WAV", "play default".
    QStringList ops;
    // The recordings sounded, by name ("WSD_WAV"); the default sound shows as "default".
    QStringList played;
    // The volume at the moment each recording started.
    QList<quint16> volumeWhilePlaying;
    // Size of each recording handed over.
    QList<qsizetype> playedBytes;
    // Runs inside each playback, e.g. to sound another alarm meanwhile.
    std::function<void()> duringPlay;

    int openMixers = 0; // mixers open right now
    // The recording sounding right now, empty between recordings.
    QString sounding;
    // Recordings that a StopPlayback ended before they had finished.
    QStringList cutShort;

    bool MixerOpen() override
    {
        ops << QStringLiteral("open");
        if (noMixer)
            return false;
        ++openMixers;
        return true;
    }
    bool MixerSelectLine(TMixerLineKind Kind) override
    {
        ops << QStringLiteral("line %1").arg(int(Kind));
        return !noLine;
    }
    bool MixerHasVolume() override
    {
        ops << QStringLiteral("has volume");
        return !noVolume;
    }
    bool MixerReadVolume(quint16 &Value) override
    {
        ops << QStringLiteral("read");
        if (readFails)
            return false;
        Value = volume;
        return true;
    }
    bool MixerWriteVolume(quint16 Value) override
    {
        ops << QStringLiteral("write %1").arg(Value);
        if (writeFails)
            return false;
        volume = Value;
        return true;
    }
    void MixerClose() override
    {
        ops << QStringLiteral("close");
        --openMixers;
    }
    void StopPlayback() override
    {
        ops << QStringLiteral("stop");
        if (!sounding.isEmpty())
            cutShort << sounding;
    }
    bool PlayWave(const QString &Name, const QByteArray &Wave) override
    {
        ops << QStringLiteral("play ") + Name;
        return play(Name, Wave.size());
    }
    bool PlayDefaultSound() override
    {
        ops << QStringLiteral("play default");
        return play(QStringLiteral("default"), 0);
    }

private:
    bool play(const QString &Name, qsizetype Bytes)
    {
        if (noDevice)
            return false;
        played << Name;
        playedBytes << Bytes;
        volumeWhilePlaying << volume;
        const QString before = std::exchange(sounding, Name);
        if (duringPlay)
            duringPlay();
        sounding = before;
        return true;
    }
};

// Puts a FakeAudio in place for the life of the scope.
class ScopedFakeAudio {
public:
    ScopedFakeAudio() : m_prev(SetAudioBackend(&fake)) {}
    ~ScopedFakeAudio() { SetAudioBackend(m_prev); }
    ScopedFakeAudio(const ScopedFakeAudio &) = delete;
    ScopedFakeAudio &operator=(const ScopedFakeAudio &) = delete;

    FakeAudio fake;

private:
    AudioBackend *m_prev;
};
