// ParseWave on any bytes: the sample data it hands out lies inside the input, right after a
// "data" chunk header that claims at least that much, inside what the RIFF form claims, and
// only after a format was read.

#include "FuzzSupport.h"
#include "WaveFile.h"

#include <QtEndian>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    WaveFile w;
    const bool ok = ParseWave(QByteArrayView(bytes, qsizetype(size)), w);
    if (!ok)
        return 0;

    const char *begin = w.Data.data();
    const qsizetype length = w.Data.size();
    FUZZ_CHECK(begin != nullptr && begin >= bytes + 20, QStringLiteral("data before the chunks"));
    FUZZ_CHECK(length >= 0 && begin + length <= bytes + size, QStringLiteral("data past the end"));
    const qsizetype at = begin - bytes;
    FUZZ_CHECK(std::memcmp(begin - 8, "data", 4) == 0, QStringLiteral("no data chunk header"));
    FUZZ_CHECK(qFromLittleEndian<quint32>(begin - 4) >= quint64(length),
               QStringLiteral("more data than the chunk claims"));
    FUZZ_CHECK(quint64(at + length) <= 8 + quint64(qFromLittleEndian<quint32>(bytes + 4)),
               QStringLiteral("data past the RIFF form"));
    FUZZ_CHECK(std::memcmp(bytes, "RIFF", 4) == 0 && std::memcmp(bytes + 8, "WAVE", 4) == 0,
               QStringLiteral("accepted without the RIFF WAVE header"));
    // A format chunk with its 16 bytes lies between the header and the data.
    bool format = false;
    for (qsizetype p = 12; p + 32 <= at && !format; ++p)
        format = std::memcmp(bytes + p, "fmt ", 4) == 0;
    FUZZ_CHECK(format, QStringLiteral("accepted without a format chunk"));
    return 0;
}
