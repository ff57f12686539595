#include "FileVersion.h"

#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class NoteResult { Found, Absent, Broken };

struct ElfHandle {
    Elf *e = nullptr;
    ~ElfHandle()
    {
        if (e) {
            elf_end(e);
        }
    }
};

struct FdHandle {
    int fd = -1;
    ~FdHandle()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

quint16 fromFile(const unsigned char *p, bool bigEndian)
{
    return bigEndian ? quint16((p[0] << 8) | p[1]) : quint16((p[1] << 8) | p[0]);
}

NoteResult findNote(Elf *e, quint64 fileSize, quint16 (&out)[4])
{
    GElf_Ehdr eh;
    if (!gelf_getehdr(e, &eh)) {
        return NoteResult::Broken;
    }
    // libelf reads a section table that lies past the end of a cut-off file as "no sections",
    // so the header's own count is checked against the file size here.
    quint64 declared = eh.e_shnum;
    if (declared == 0 && eh.e_shoff != 0) {
        declared = 1; // extended numbering keeps the real count in the first entry
    }
    if (declared > 0 && (eh.e_shoff > fileSize || eh.e_shentsize == 0 ||
                         (fileSize - eh.e_shoff) / eh.e_shentsize < declared)) {
        return NoteResult::Broken;
    }
    size_t shnum = 0;
    if (elf_getshdrnum(e, &shnum) != 0 || shnum < declared) {
        return NoteResult::Broken;
    }
    const bool bigEndian = eh.e_ident[EI_DATA] == ELFDATA2MSB;
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(e, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) {
            return NoteResult::Broken;
        }
        if (sh.sh_type != SHT_NOTE) {
            continue;
        }
        if (sh.sh_offset > fileSize || sh.sh_size > fileSize - sh.sh_offset) {
            return NoteResult::Broken;
        }
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data) {
            return NoteResult::Broken;
        }
        size_t offset = 0;
        GElf_Nhdr nh;
        size_t nameOff = 0;
        size_t descOff = 0;
        while (offset < data->d_size &&
               (offset = gelf_getnote(data, offset, &nh, &nameOff, &descOff)) > 0) {
            const auto *bytes = static_cast<const unsigned char *>(data->d_buf);
            if (nh.n_type != QelvaroVersionNote::Type ||
                nh.n_namesz != sizeof QelvaroVersionNote::Name ||
                std::memcmp(bytes + nameOff, QelvaroVersionNote::Name, nh.n_namesz) != 0) {
                continue;
            }
            if (nh.n_descsz != QelvaroVersionNote::DescSize) {
                // Ours by name but not of the known shape: no version to give.
                return NoteResult::Absent;
            }
            for (int i = 0; i < 4; ++i) {
                out[i] = fromFile(bytes + descOff + 2 * i, bigEndian);
            }
            return NoteResult::Found;
        }
    }
    return NoteResult::Absent;
}

} // namespace

QString GetFileVersionText(const QString &FileName)
{
    static const bool versionOk = elf_version(EV_CURRENT) != EV_NONE;
    if (!versionOk) {
        return QStringLiteral("-1");
    }
    FdHandle fd;
    fd.fd = ::open(QFile::encodeName(FileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd.fd < 0) {
        // The file cannot be read at all: no version data.
        return QString();
    }
    struct stat st;
    if (fstat(fd.fd, &st) != 0) {
        return QStringLiteral("-1");
    }
    if (!S_ISREG(st.st_mode)) {
        return QString();
    }
    ElfHandle elf;
    elf.e = elf_begin(fd.fd, ELF_C_READ, nullptr);
    if (!elf.e) {
        return QStringLiteral("-1");
    }
    if (elf_kind(elf.e) != ELF_K_ELF) {
        // A cut-off ELF header still starts with the magic bytes; anything else is not ours.
        unsigned char magic[SELFMAG];
        if (pread(fd.fd, magic, SELFMAG, 0) == SELFMAG &&
            std::memcmp(magic, ELFMAG, SELFMAG) == 0) {
            return QStringLiteral("-1");
        }
        return QString();
    }
    quint16 v[4] = {0, 0, 0, 0};
    switch (findNote(elf.e, quint64(st.st_size), v)) {
    case NoteResult::Found:
        return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
    case NoteResult::Absent:
        return QString();
    case NoteResult::Broken:
        break;
    }
    return QStringLiteral("-1");
}
