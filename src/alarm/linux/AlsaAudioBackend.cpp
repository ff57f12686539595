// The sound service on Linux: ALSA's PCM "default" for playback and its simple mixer on
// "default" for the volume.

#include "PlatformAudio.h"
#include "WaveFile.h"
#include "funVolume.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// alsa-lib prints its own diagnostics on stderr (there is no card on many machines); the
// routines report through their results instead.
void SilentAlsaError(const char *, int, const char *, int, const char *, ...)
{}

// 8-bit WAVE samples are unsigned, while wider ones are signed little-endian, and 24-bit samples
// are packed in 3 bytes. Any other width gives UNKNOWN, which PlayPcm refuses.
snd_pcm_format_t PcmFormat(quint16 Bits)
{
    switch (Bits) {
    case 8:
        return SND_PCM_FORMAT_U8;
    case 16:
        return SND_PCM_FORMAT_S16_LE;
    case 24:
        return SND_PCM_FORMAT_S24_3LE;
    case 32:
        return SND_PCM_FORMAT_S32_LE;
    default:
        return SND_PCM_FORMAT_UNKNOWN;
    }
}

// Holds one mixer session (m_mixer, m_elem, m_capture) from MixerOpen to MixerClose, plus a stop
// generation that every running PlayPcm compares against its own snapshot.
class AlsaAudioBackend final : public AudioBackend {
public:
    // The handler is process-wide in alsa-lib, so its messages are silenced for every ALSA user in
    // the process.
    AlsaAudioBackend() { snd_lib_error_set_handler(SilentAlsaError); }

    bool MixerOpen() override
    {
        // Any earlier session is closed first, so a repeated open does not leave a mixer handle
        // behind.
        MixerClose();
        snd_mixer_t *m = nullptr;
        if (snd_mixer_open(&m, 0) < 0)
            return false;
        // On failure the half-built handle is closed and m_mixer stays null.
        if (snd_mixer_attach(m, "default") < 0 ||
            snd_mixer_selem_register(m, nullptr, nullptr) < 0 || snd_mixer_load(m) < 0) {
            snd_mixer_close(m);
            return false;
        }
        m_mixer = m;
        return true;
    }

    bool MixerSelectLine(TMixerLineKind Kind) override
    {
        // Cleared first, so a failed lookup never leaves the previous line selected.
        m_elem = nullptr;
        if (!m_mixer)
            return false;
        // Names are tried in order, and the first that exists at index 0 wins; the microphone
        // tries "Mic", then "Capture".
        for (const char *name : ElementNames(Kind)) {
            snd_mixer_selem_id_t *id = nullptr;
            snd_mixer_selem_id_alloca(&id);
            snd_mixer_selem_id_set_name(id, name);
            snd_mixer_selem_id_set_index(id, 0);
            if (snd_mixer_elem_t *e = snd_mixer_find_selem(m_mixer, id)) {
                m_elem = e;
                return true;
            }
        }
        return false;
    }

    bool MixerHasVolume() override
    {
        if (!m_elem)
            return false;
        // An element without a playback volume is treated as a capture one. m_capture then chooses
        // the API in Range, FirstChannel and the read and write, so this call must come before
        // them.
        m_capture = !snd_mixer_selem_has_playback_volume(m_elem);
        return !m_capture || snd_mixer_selem_has_capture_volume(m_elem);
    }

    bool MixerReadVolume(quint16 &Value) override
    {
        long min = 0, max = 0, raw = 0;
        if (!Range(min, max))
            return false;
        // The first channel stands for all of them.
        const int rc = m_capture
                           ? snd_mixer_selem_get_capture_volume(m_elem, FirstChannel(), &raw)
                           : snd_mixer_selem_get_playback_volume(m_elem, FirstChannel(), &raw);
        if (rc < 0)
            return false;
        raw = std::clamp(raw, min, max);
        // Down here and up in the write, so that a value read is written back unchanged for any
        // range up to 65535 steps.
        Value = quint16((qint64(raw - min) * 65535) / (max - min));
        return true;
    }

    bool MixerWriteVolume(quint16 Value) override
    {
        long min = 0, max = 0;
        if (!Range(min, max))
            return false;
        // Rounds up, so Value 0 maps to min and 65535 maps to max.
        const long raw = min + long((qint64(Value) * (max - min) + 65534) / 65535);
        const int rc = m_capture ? snd_mixer_selem_set_capture_volume_all(m_elem, raw)
                                 : snd_mixer_selem_set_playback_volume_all(m_elem, raw);
        return rc >= 0;
    }

    void MixerClose() override
    {
        m_elem = nullptr;
        if (m_mixer)
            snd_mixer_close(m_mixer);
        m_mixer = nullptr;
    }

    // A PlayPcm on any thread sees the changed generation at its next check and stops.
    void StopPlayback() override { ++m_stopGeneration; }

    bool PlayWave(const QString &, const QByteArray &Wave) override
    {
        WaveFile w;
        if (!ParseWave(Wave, w) || w.FormatTag != 1)
            return false;
        // Plays without a stop flag, so only StopPlayback can end it early.
        return PlayPcm(PcmFormat(w.BitsPerSample), w.Channels, w.SamplesPerSec, w.BlockAlign,
                       w.Data.data(), w.Data.size());
    }

    bool PlayWaveUntil(const QString &, const QByteArray &Wave,
                       const std::atomic_bool *Stop) override
    {
        WaveFile w;
        if (!ParseWave(Wave, w) || w.FormatTag != 1)
            return false;
        return PlayPcm(PcmFormat(w.BitsPerSample), w.Channels, w.SamplesPerSec, w.BlockAlign,
                       w.Data.data(), w.Data.size(), Stop);
    }

    bool PlayDefaultSound() override
    {
        // A short two-tone chime stands in for the desktop's default sound.
        constexpr unsigned rate = 16000;
        // Two tones of rate/5 = 3200 samples (0.2 s) each, at amplitude 8000. The fade is 1 until
        // the last rate/50 = 320 samples, then falls linearly so each tone ends near zero.
        std::vector<qint16> samples;
        for (double freq : {880.0, 660.0}) {
            const unsigned n = rate / 5;
            for (unsigned i = 0; i < n; ++i) {
                const double fade = std::min(1.0, double(n - i) / (rate / 50));
                samples.push_back(
                    qint16(8000 * fade * std::sin(2 * M_PI * freq * double(i) / rate)));
            }
        }
        // Mono signed 16-bit, so a frame is 2 bytes.
        return PlayPcm(SND_PCM_FORMAT_S16_LE, 1, rate, 2,
                       reinterpret_cast<const char *>(samples.data()),
                       qsizetype(samples.size() * sizeof(qint16)));
    }

private:
    static std::vector<const char *> ElementNames(TMixerLineKind Kind)
    {
        switch (Kind) {
        case mlkMaster:
            return {"Master"};
        case mlkMicrophone:
            return {"Mic", "Capture"};
        case mlkWaveOut:
            return {"PCM"};
        case mlkSynthesizer:
            return {"Synth"};
        }
        return {};
    }

    snd_mixer_selem_channel_id_t FirstChannel() const
    {
        // Takes the first channel the element reports in the chosen direction, and falls back to
        // MONO when it reports none.
        for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c) {
            const auto ch = snd_mixer_selem_channel_id_t(c);
            if (m_capture ? snd_mixer_selem_has_capture_channel(m_elem, ch)
                          : snd_mixer_selem_has_playback_channel(m_elem, ch))
                return ch;
        }
        return SND_MIXER_SCHN_MONO;
    }

    bool Range(long &Min, long &Max) const
    {
        if (!m_elem)
            return false;
        const int rc = m_capture ? snd_mixer_selem_get_capture_volume_range(m_elem, &Min, &Max)
                                 : snd_mixer_selem_get_playback_volume_range(m_elem, &Min, &Max);
        // Max > Min also keeps MixerReadVolume's division from being by zero.
        return rc >= 0 && Max > Min;
    }

    // Writes the frames and waits until the device has played them; another StopPlayback or
    // *Stop ends it early, between two periods, and what the device still holds is dropped.
    bool PlayPcm(snd_pcm_format_t Format, unsigned Channels, unsigned Rate, unsigned FrameBytes,
                 const char *Data, qsizetype Bytes, const std::atomic_bool *Stop = nullptr)
    {
        if (Format == SND_PCM_FORMAT_UNKNOWN || Channels == 0 || Rate == 0 || FrameBytes == 0)
            return false;
        // A StopPlayback after this snapshot ends this playback before or between writes.
        const unsigned generation = m_stopGeneration.load();
        snd_pcm_t *pcm = nullptr;
        // A blocking open of a card that another program holds waits until it is let go, which
        // would freeze the window; opened without waiting, a busy card just stays silent.
        if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            return false;
        // Switched back to blocking, so writei waits for room in the buffer and drain waits for
        // the end of the sound.
        if (snd_pcm_nonblock(pcm, 0) < 0) {
            snd_pcm_close(pcm);
            return false;
        }
        // Software resampling is allowed, and the latency is 200000 µs, i.e. 0.2 s.
        if (snd_pcm_set_params(pcm, Format, SND_PCM_ACCESS_RW_INTERLEAVED, Channels, Rate, 1,
                               200000) < 0) {
            snd_pcm_close(pcm);
            return false;
        }
        bool ok = true;
        bool stopped = false;
        // Integer division drops a trailing partial frame.
        snd_pcm_uframes_t left = snd_pcm_uframes_t(Bytes / FrameBytes);
        const char *p = Data;
        while (left > 0) {
            if (m_stopGeneration.load() != generation || (Stop && Stop->load())) {
                stopped = true;
                break;
            }
            const snd_pcm_sframes_t n =
                snd_pcm_writei(pcm, p, std::min<snd_pcm_uframes_t>(left, 1024));
            if (n < 0) {
                // Recovery is silent. When it succeeds the same frames are written again; when it
                // fails the playback is abandoned.
                if (snd_pcm_recover(pcm, int(n), 1) < 0) {
                    ok = false;
                    break;
                }
                continue;
            }
            left -= snd_pcm_uframes_t(n);
            p += n * FrameBytes;
        }
        // A stop set during the last write still drops the sound rather than waiting for it to
        // finish.
        if (!stopped && ok && Stop && Stop->load())
            stopped = true;
        // drop discards what the device holds, while drain blocks until it has been played.
        if (stopped || !ok)
            snd_pcm_drop(pcm);
        else
            snd_pcm_drain(pcm);
        snd_pcm_close(pcm);
        return ok;
    }

    snd_mixer_t *m_mixer = nullptr;
    snd_mixer_elem_t *m_elem = nullptr;
    bool m_capture = false;
    std::atomic<unsigned> m_stopGeneration{0};
};

} // namespace

AudioBackend *PlatformAudioBackend()
{
    // Built on the first call, and kept until the process exits.
    static AlsaAudioBackend backend;
    return &backend;
}
