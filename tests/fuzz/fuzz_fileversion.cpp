// GetFileVersionText on any file contents: the answer is "", "-1" or four numbers, a file that
// does not even start like an ELF file has no version, and a version read is one the file holds
// after the note's name.

#include "FileVersion.h"
#include "FuzzSupport.h"

#include <QRegularExpression>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int memoryFile = -1;

QString memoryFilePath()
{
    return QStringLiteral("/proc/self/fd/%1").arg(memoryFile);
}

QString versionAt(const uint8_t *d, bool bigEndian)
{
    QStringList parts;
    for (size_t i = 0; i < 4; ++i, d += 2)
        parts << QString::number(bigEndian ? (d[0] << 8) | d[1] : (d[1] << 8) | d[0]);
    return parts.join(u'.');
}

// The descriptor follows the name padded to the note section's alignment: 4 bytes, or 8 for a
// section aligned to 8, whose notes start their descriptor at the next 8-byte boundary after the
// 12-byte header and the 8-byte name (readelf and libelf both read them so).
bool holdsVersion(const uint8_t *data, size_t size, const QString &version)
{
    const bool bigEndian = size > 5 && data[5] == 2;
    const size_t name = sizeof QelvaroVersionNote::Name;
    for (size_t p = 0; p + name <= size; ++p) {
        if (std::memcmp(data + p, QelvaroVersionNote::Name, name) != 0)
            continue;
        for (size_t desc : {p + name, p + name + 4}) {
            if (desc + QelvaroVersionNote::DescSize <= size &&
                versionAt(data + desc, bigEndian) == version)
                return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // One file in memory, rewritten for every input and read back through its path.
    memoryFile = memfd_create("fuzz_fileversion", MFD_CLOEXEC);
    if (memoryFile < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(memoryFile, 0) == 0);
    FUZZ_CHECK(pwrite(memoryFile, data, size, 0) == ssize_t(size));
    const QString version = GetFileVersionText(memoryFilePath());

    static const QRegularExpression numbers(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)$"));
    const auto m = numbers.match(version);
    FUZZ_CHECK(version.isEmpty() || version == QLatin1String("-1") || m.hasMatch(),
               fuzzShow(version));
    if (m.hasMatch()) {
        for (int i = 1; i <= 4; ++i)
            FUZZ_CHECK(m.captured(i).toUInt() <= 0xFFFF, version);
        FUZZ_CHECK(holdsVersion(data, size, version), version);
    }
    if (size < 4 || std::memcmp(data,
                                "\x7F"
                                "ELF",
                                4) != 0)
        FUZZ_CHECK(version.isEmpty(), fuzzShow(version) + QStringLiteral(" from no ELF file"));
    return 0;
}
