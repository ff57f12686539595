/*
 * Checks and repairs a synthesizer's WAVE output and measures its length, both through ParseWave.
 * NormalizeSpeechWave patches the header of the array in place, so any later parse of the same
 * bytes sees the true RIFF and data sizes.
 */
#include "SpeechSynth.h"

#include "WaveFile.h"

#include <QtEndian>

bool NormalizeSpeechWave(QByteArray &wave, QString *why)
{
    auto fail = [why](const char *what) {
        if (why)
            *why = QString::fromLatin1(what);
        return false;
    };
    WaveFile w;
    if (!ParseWave(wave, w))
        return fail("not a RIFF/WAVE stream with a format and a data chunk");
    if (w.FormatTag != 1)
        return fail("not PCM");
    if (w.Channels == 0 || w.SamplesPerSec == 0 ||
        (w.BitsPerSample != 8 && w.BitsPerSample != 16) ||
        w.BlockAlign != w.Channels * (w.BitsPerSample / 8))
        return fail("an unusable PCM format");
    // w.Data views wave's own bytes, so this difference is the offset at which the samples start.
    const qsizetype dataAt = w.Data.data() - wave.constData();
    // This is bytes, not samples, rounded down to whole frames: 1001 data bytes at BlockAlign 2
    // keep 1000.
    const qsizetype samples = w.Data.size() - w.Data.size() % w.BlockAlign;
    if (samples == 0)
        return fail("no samples");
    wave.truncate(dataAt + samples);
    // The RIFF size counts everything after its 8-byte header, and the data chunk's size field is
    // the four bytes just before its body.
    qToLittleEndian<quint32>(quint32(wave.size() - 8), wave.data() + 4);
    qToLittleEndian<quint32>(quint32(samples), wave.data() + dataAt - 4);
    return true;
}

double SpeechWaveSeconds(const QByteArray &wave)
{
    WaveFile w;
    if (!ParseWave(wave, w) || w.BlockAlign == 0 || w.SamplesPerSec == 0)
        return 0;
    // Whole frames over the rate: 32000 bytes, BlockAlign 2, 16000 Hz gives 1.0 s.
    return double(w.Data.size() / w.BlockAlign) / w.SamplesPerSec;
}
