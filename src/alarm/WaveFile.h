#pragma once

#include <QByteArrayView>
#include <QtGlobal>

// The parts of a RIFF/WAVE file that playback needs.
struct WaveFile {
    quint16 FormatTag = 0; // 1 = PCM
    quint16 Channels = 0;
    quint32 SamplesPerSec = 0;
    quint16 BlockAlign = 0;
    quint16 BitsPerSample = 0;
    QByteArrayView Data; // the sample data, inside the array that was parsed
};

// Reads the "fmt " and "data" chunks of a RIFF "WAVE" form; other chunks are skipped. False when
// either is missing or the file is cut short before the format.
bool ParseWave(QByteArrayView File, WaveFile &Out);
