// The program file's version, kept in a note section so it survives strip and can be read back
// from the file alone (GetFileVersionText).
#include "FileVersion.h"

#include <cstdint>

namespace {

struct VersionNoteLayout {
    std::uint32_t namesz;
    std::uint32_t descsz;
    std::uint32_t type;
    char name[sizeof QelvaroVersionNote::Name];
    std::uint16_t desc[4];
};

static_assert(sizeof QelvaroVersionNote::Name % 4 == 0, "note name must keep the 4-byte padding");
static_assert(sizeof(VersionNoteLayout) == 12 + sizeof QelvaroVersionNote::Name + 8);

} // namespace

extern "C" {
__attribute__((section(".note.qelvaro.version"), used, aligned(4)))
const VersionNoteLayout qelvaro_version_note = {
    sizeof QelvaroVersionNote::Name,
    QelvaroVersionNote::DescSize,
    QelvaroVersionNote::Type,
    {'Q', 'e', 'l', 'v', 'a', 'r', 'o', '\0'},
    {QELVARO_VERSION_MAJOR, QELVARO_VERSION_MINOR, QELVARO_VERSION_PATCH, QELVARO_VERSION_BUILD},
};
}
