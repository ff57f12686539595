/*
 * Walks the chunks of a RIFF WAVE form, reading little-endian fields in place, and stops at the
 * first data chunk, which must come after the format. Out.Data points into File, so File's bytes
 * must outlive it.
 */
#include "WaveFile.h"

#include <QtEndian>

namespace {

quint32 U32(QByteArrayView b, qsizetype at)
{
    return qFromLittleEndian<quint32>(b.data() + at);
}

quint16 U16(QByteArrayView b, qsizetype at)
{
    return qFromLittleEndian<quint16>(b.data() + at);
}

} // namespace

bool ParseWave(QByteArrayView File, WaveFile &Out)
{
    // Out is reset first, so a false return leaves no fields from an earlier parse.
    Out = WaveFile();
    if (File.size() < 12 || File.first(4) != "RIFF" || File.sliced(8, 4) != "WAVE")
        return false;
    // The form may claim more than is there; what is there counts.
    const qsizetype end = std::min<qsizetype>(File.size(), 8 + qsizetype(U32(File, 4)));
    bool haveFormat = false;
    qsizetype at = 12;
    while (at + 8 <= end) {
        const QByteArrayView id = File.sliced(at, 4);
        const qsizetype size = qsizetype(U32(File, at + 4));
        const qsizetype body = at + 8;
        // The body is clipped to what remains, so a data chunk that is cut short yields the bytes
        // that are there.
        const qsizetype avail = std::min(size, end - body);
        if (id == "fmt ") {
            // 16 bytes reach BitsPerSample at offset 14.
            if (avail < 16)
                return false;
            Out.FormatTag = U16(File, body);
            Out.Channels = U16(File, body + 2);
            Out.SamplesPerSec = U32(File, body + 4);
            Out.BlockAlign = U16(File, body + 12);
            Out.BitsPerSample = U16(File, body + 14);
            haveFormat = true;
        } else if (id == "data") {
            Out.Data = File.sliced(body, avail);
            // A data chunk met before any format gives false.
            return haveFormat;
        }
        // Chunks are word-aligned.
        at = body + size + (size & 1);
    }
    return false;
}
