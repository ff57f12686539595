/*
 * Reads the Linux machine facts behind the identity: processor leaves per logical processor, disk
 * serials from the block devices, physical adapter addresses, firmware values from the DMI
 * directory answered in place of the named Windows classes, the kernel type and release, and the
 * host and user names. Every path is taken under a Root, so tests can point the sources at a
 * prepared tree. All file access goes through readFile, whose status tells missing, denied and
 * failed apart; the sources turn these into left-out values, nullopt, a derived UUID or a
 * TIdentityError. CreateMachineSources builds one of each; the processor and disk sources read
 * everything in their constructors, the others on each call.
 */
#include "LinuxMachineSources.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// Missing covers an absent file or a path part that is no directory; Denied covers permissions;
// anything else is Failed.
enum class ReadStatus { Ok, Missing, Denied, Failed };

struct FileRead {
    ReadStatus Status = ReadStatus::Failed;
    QByteArray Data;
};

// sysfs files report a page as their size, so read until the end instead of trusting stat.
FileRead readFile(const QString &path)
{
    FileRead r;
    // O_CLOEXEC keeps the descriptor out of child processes started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is read straight after the failing open, before any other call can change it.
        r.Status = (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::Missing
                   : (errno == EACCES || errno == EPERM) ? ReadStatus::Denied
                                                         : ReadStatus::Failed;
        return r;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried without losing data already appended.
            if (errno == EINTR) {
                continue;
            }
            // A read error makes the status not Ok; any bytes already appended stay in Data but
            // callers look only at the status.
            r.Status =
                (errno == EACCES || errno == EPERM) ? ReadStatus::Denied : ReadStatus::Failed;
            ::close(fd);
            return r;
        }
        if (n == 0) {
            break;
        }
        r.Data.append(buf, n);
        // Stops once more than 1 MiB has arrived, so Data can hold up to 1 MiB plus one buffer,
        // still with status Ok.
        if (r.Data.size() > 1 << 20) {
            break;
        }
    }
    ::close(fd);
    r.Status = ReadStatus::Ok;
    return r;
}

// One value per sysfs file: the kernel ends it with a line feed.
QString lineOf(const QByteArray &data)
{
    QByteArray d = data;
    // Only one trailing line feed is dropped; carriage returns and spaces stay.
    if (d.endsWith('\n')) {
        d.chop(1);
    }
    return QString::fromUtf8(d);
}

QString under(const QString &root, const QString &rel)
{
    // An empty root gives "/" + rel, so an empty Root means the real filesystem root.
    QString r = root;
    if (!r.endsWith(QLatin1Char('/'))) {
        r += QLatin1Char('/');
    }
    return r + rel;
}

// Natural order for device names: digit runs compare as numbers, letter runs shorter first
// (so sdb comes before sdaa, as the kernel numbers them).
bool naturalLess(const QString &a, const QString &b)
{
    // Each name splits into alternating runs of digits and non-digits; every captured run has at
    // least one character.
    static const QRegularExpression runs(QStringLiteral("(\\d+|\\D+)"));
    auto ia = runs.globalMatch(a);
    auto ib = runs.globalMatch(b);
    while (ia.hasNext() && ib.hasNext()) {
        const QString x = ia.next().captured(1);
        const QString y = ib.next().captured(1);
        const bool dx = x.front().isDigit();
        const bool dy = y.front().isDigit();
        // A digit run sorts before a non-digit run at the same place.
        if (dx != dy) {
            return dx;
        }
        if (dx) {
            const qulonglong nx = x.toULongLong();
            const qulonglong ny = y.toULongLong();
            if (nx != ny) {
                return nx < ny;
            }
        } else if (x.size() != y.size()) {
            // Shorter letter runs first: "sdb" (3) before "sdaa" (4).
            return x.size() < y.size();
        }
        // Equal numbers with different text, such as "01" and "1", fall back to text order.
        if (x != y) {
            return x < y;
        }
    }
    // When all runs so far are equal, the name with fewer runs comes first; equal names give
    // false.
    return !ia.hasNext() && ib.hasNext();
}

#if defined(__x86_64__) || defined(__i386__)
std::optional<TCpuIdRegs> cpuid(quint32 leaf)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Fails when the leaf lies above the highest one the processor supports.
    if (!__get_cpuid(leaf, &a, &b, &c, &d)) {
        return std::nullopt;
    }
    return TCpuIdRegs{a, b, c, d};
}
#else
// Off x86 every leaf reads as nullopt.
std::optional<TCpuIdRegs> cpuid(quint32)
{
    return std::nullopt;
}
#endif

} // namespace

// ---- Processor ----------------------------------------------------------------------------

TLinuxCpuIdSource::TLinuxCpuIdSource()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // A failing count is taken as one processor.
    const int count = online > 0 ? int(online) : 1;

    cpu_set_t saved;
    CPU_ZERO(&saved);
    std::vector<int> allowed;
    // The calling thread's mask is saved so it can be put back after pinning.
    const bool haveMask = sched_getaffinity(0, sizeof saved, &saved) == 0;
    if (haveMask) {
        // allowed lists the permitted processor numbers in ascending order.
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &saved)) {
                allowed.push_back(i);
            }
        }
    }
    // One reading per online processor: reading k is taken pinned to allowed[k], and readings
    // beyond the allowed list on whatever processor the thread runs.
    for (int k = 0; k < count; ++k) {
        // A processor this process may not run on reads where it stands; only the first
        // processor's leaf 1 is ever used, and that one is always pinned when possible.
        if (k < int(allowed.size())) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(allowed[size_t(k)], &one);
            // The result is not checked; when pinning fails the reading comes from wherever the
            // thread is.
            sched_setaffinity(0, sizeof one, &one);
        }
        m_readings.push_back({cpuid(0), cpuid(1)});
    }
    if (haveMask) {
        // Pinning happens only when the mask was read, so restoring under the same condition
        // undoes every pin.
        sched_setaffinity(0, sizeof saved, &saved);
    }
}

int TLinuxCpuIdSource::LogicalProcessorCount() const
{
    return int(m_readings.size());
}

std::optional<TCpuIdRegs> TLinuxCpuIdSource::Leaf(int Processor, quint32 LeafNo) const
{
    // Outside the readings gives nullopt, as does any leaf other than 0 and 1.
    if (Processor < 0 || Processor >= m_readings.size()) {
        return std::nullopt;
    }
    const auto &r = m_readings[Processor];
    if (LeafNo == 0) {
        return r.Leaf0;
    }
    if (LeafNo == 1) {
        return r.Leaf1;
    }
    return std::nullopt;
}

// ---- Drives -------------------------------------------------------------------------------

TSysfsDiskSerialSource::TSysfsDiskSerialSource(const QString &Root)
{
    const QDir block(under(Root, QStringLiteral("sys/block")));
    QStringList names = block.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    // Names starting "sr" or "fd" are removed, and so is any entry without a device entry below
    // it, such as a block device with no hardware behind it.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const QString &n) {
                                   // Optical and floppy drives are no physical disks here.
                                   return n.startsWith(QLatin1String("sr")) ||
                                          n.startsWith(QLatin1String("fd")) ||
                                          !QFileInfo::exists(
                                              block.filePath(n + QStringLiteral("/device")));
                               }),
                names.end());
    // Natural order keeps sda … sdz before sdaa, and nvme0n2 before nvme0n10.
    std::sort(names.begin(), names.end(), naturalLess);
    // At most the first 16 disks in that order are read.
    if (names.size() > 16) {
        names.resize(16);
    }
    for (const QString &n : names) {
        const QString dir = block.filePath(n);
        // Only a Missing file falls back to device/serial; Denied or Failed on the first file
        // stops there.
        FileRead r = readFile(dir + QStringLiteral("/serial"));
        if (r.Status == ReadStatus::Missing) {
            r = readFile(dir + QStringLiteral("/device/serial"));
        }
        if (r.Status == ReadStatus::Ok) {
            // A serial that trims to empty is still kept as an empty entry.
            m_serials << QString::fromUtf8(r.Data).trimmed();
            continue;
        }
        if (r.Status == ReadStatus::Missing) {
            // SCSI and SATA disks: the unit serial number page (4-byte header, then text).
            r = readFile(dir + QStringLiteral("/device/vpd_pg80"));
            if (r.Status == ReadStatus::Ok && r.Data.size() >= 4) {
                // Bytes 2 and 3 hold the text length, high byte first: 0x00 then 0x0A gives 10;
                // mid keeps only what is there when the length runs past the end.
                const int len = (quint8(r.Data[2]) << 8) | quint8(r.Data[3]);
                m_serials << QString::fromLatin1(r.Data.mid(4, len)).trimmed();
            }
        }
        // A disk that gives no serial did not answer; it is left out.
    }
}

QStringList TSysfsDiskSerialSource::Serials() const
{
    return m_serials;
}

// ---- Adapters -----------------------------------------------------------------------------

TSysfsAdapterSource::TSysfsAdapterSource(const QString &Root) : m_root(Root)
{}

QList<QByteArray> TSysfsAdapterSource::Addresses() const
{
    // A missing adapter directory throws, while a directory with no usable adapter throws later
    // with its own message.
    const QDir net(under(m_root, QStringLiteral("sys/class/net")));
    if (!net.exists()) {
        throw TIdentityError("adapter list not available");
    }
    struct Adapter {
        long Index;
        QString Name;
        QByteArray Address;
    };
    std::vector<Adapter> list;
    for (const QString &n : net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const QString dir = net.filePath(n);
        // Virtual devices (bridges, veth, ifb, tunnels) get a new random address on each boot.
        if (QFileInfo(dir).canonicalFilePath().contains(QLatin1String("/devices/virtual/"))) {
            continue;
        }
        const FileRead type = readFile(dir + QStringLiteral("/type"));
        // An adapter whose type reads 772 is skipped.
        if (type.Status == ReadStatus::Ok && type.Data.trimmed() == "772") {
            continue;
        }
        const FileRead flags = readFile(dir + QStringLiteral("/flags"));
        // Base 0 accepts the "0x" text the kernel writes; any adapter with bit 0x8 set is skipped.
        if (flags.Status == ReadStatus::Ok && (flags.Data.trimmed().toLong(nullptr, 0) & 0x8)) {
            continue;
        }
        const FileRead addr = readFile(dir + QStringLiteral("/address"));
        if (addr.Status != ReadStatus::Ok) {
            continue;
        }
        const QByteArray text = addr.Data.trimmed();
        if (text.isEmpty()) {
            continue;
        }
        // Colons are removed before hex decoding: "00:11:22:33:44:55" gives six bytes.
        const QByteArray bytes = QByteArray::fromHex(QByteArray(text).replace(':', ""));
        if (bytes.isEmpty()) {
            continue;
        }
        const FileRead index = readFile(dir + QStringLiteral("/ifindex"));
        bool ok = false;
        // A missing or unreadable index becomes LONG_MAX, so such adapters sort after all numbered
        // ones, by name.
        long ix = index.Status == ReadStatus::Ok ? index.Data.trimmed().toLong(&ok) : 0;
        list.push_back({ok ? ix : LONG_MAX, n, bytes});
    }
    if (list.empty()) {
        throw TIdentityError("no adapter");
    }
    // Ordered by interface index, then by name for equal indexes, so the address order is stable
    // between calls.
    std::sort(list.begin(), list.end(), [](const Adapter &a, const Adapter &b) {
        return a.Index != b.Index ? a.Index < b.Index : a.Name < b.Name;
    });
    QList<QByteArray> out;
    for (const auto &a : list) {
        out << a.Address;
    }
    return out;
}

// ---- Firmware -----------------------------------------------------------------------------

namespace {

struct DmiClass {
    // Presence is checked on files alone; an object none of whose files exists yields no row.
    QStringList PresenceFiles;     // the object exists when any of these does
    // Keys are lower case because QueryFirst lower-cases the requested property names before
    // looking them up.
    QHash<QString, QString> Files; // property (lower case) -> file
};

const QHash<QString, DmiClass> &dmiClasses()
{
    // Keyed by lower-case class name, as QueryFirst lower-cases the class it finds in the query
    // text.
    static const QHash<QString, DmiClass> classes = {
        // The BIOS serial that Windows reports is the system serial of the firmware tables.
        {QStringLiteral("win32_bios"),
         {{QStringLiteral("bios_vendor"), QStringLiteral("bios_version"),
           QStringLiteral("bios_date"), QStringLiteral("bios_release")},
          {{QStringLiteral("serialnumber"), QStringLiteral("product_serial")}}}},
        {QStringLiteral("win32_baseboard"),
         {{QStringLiteral("board_serial"), QStringLiteral("board_vendor"),
           QStringLiteral("board_name"), QStringLiteral("board_version")},
          {{QStringLiteral("serialnumber"), QStringLiteral("board_serial")},
           {QStringLiteral("manufacturer"), QStringLiteral("board_vendor")},
           {QStringLiteral("product"), QStringLiteral("board_name")}}}},
        {QStringLiteral("win32_computersystemproduct"),
         {{QStringLiteral("sys_vendor"), QStringLiteral("product_serial"),
           QStringLiteral("product_version"), QStringLiteral("product_name"),
           QStringLiteral("product_uuid")},
          {{QStringLiteral("vendor"), QStringLiteral("sys_vendor")},
           {QStringLiteral("identifyingnumber"), QStringLiteral("product_serial")},
           {QStringLiteral("version"), QStringLiteral("product_version")},
           {QStringLiteral("name"), QStringLiteral("product_name")},
           {QStringLiteral("uuid"), QStringLiteral("product_uuid")}}}},
    };
    return classes;
}

// This program's application id, made once at random; a fixed part of the identifier below.
constexpr char ApplicationId[] = "\xc6\x44\x4f\x5d\x4b\x46\x40\x2a\x92\x05\xba\xa0\x66\x91\x67\xe2";

// The machine-id must never leave the machine (machine-id(5)). In its place goes an id of this
// application, derived as systemd derives application-specific ids: HMAC-SHA256 keyed by the
// machine id's 16 bytes over the application id, the first half shaped as a version 4 UUID.
// Stable on this machine, useless on any other. Empty when there is no valid machine-id.
QString applicationSpecificUuid(const QString &root)
{
    const FileRead r = readFile(under(root, QStringLiteral("etc/machine-id")));
    const QByteArray text = r.Status == ReadStatus::Ok ? r.Data.trimmed() : QByteArray();
    static const QRegularExpression hex32(QStringLiteral("^[0-9a-fA-F]{32}$"));
    const QByteArray machineId = QByteArray::fromHex(text);
    // All zeros is what systemd refuses too: every such machine would share one id.
    if (!hex32.match(QString::fromLatin1(text)).hasMatch() ||
        machineId.count('\0') == machineId.size()) {
        return QString();
    }
    // sizeof minus one leaves out the literal's closing NUL; the bytes stay in static storage, so
    // wrapping without a copy is enough.
    const QByteArray appId = QByteArray::fromRawData(ApplicationId, sizeof ApplicationId - 1);
    // The application id is the message and the machine id the key; only the first 16 of the 32
    // digest bytes are used.
    QByteArray id =
        QMessageAuthenticationCode::hash(appId, machineId, QCryptographicHash::Sha256).left(16);
    // Byte 6 gets version 4 in its high nibble and byte 8 the variant bits 10, as in a version 4
    // UUID.
    id[6] = char((id[6] & 0x0f) | 0x40);
    id[8] = char((id[8] & 0x3f) | 0x80);
    // Upper-case, hyphenated and without braces, 36 characters.
    return QUuid::fromRfc4122(id).toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

TDmiFirmwareSource::TDmiFirmwareSource(const QString &Root) : m_root(Root)
{}

void TDmiFirmwareSource::Connect()
{
    // Connect only checks that the directory exists; no value is read here.
    if (!QFileInfo(under(m_root, QStringLiteral("sys/class/dmi/id"))).isDir()) {
        throw TIdentityError("no firmware tables");
    }
}

std::optional<QList<std::optional<QString>>>
TDmiFirmwareSource::QueryFirst(const QString &QueryText, const QStringList &Properties)
{
    static const QRegularExpression from(QStringLiteral("\\bfrom\\s+(\\w+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // The class is the word after the first "from" in any case: "SELECT UUID FROM
    // Win32_ComputerSystemProduct" looks up "win32_computersystemproduct".
    const auto m = from.match(QueryText);
    const auto cls = dmiClasses().constFind(m.captured(1).toLower());
    // Without a match the captured name is empty, which no class has, so both cases throw alike.
    if (!m.hasMatch() || cls == dmiClasses().cend()) {
        throw TIdentityError("unknown class");
    }
    const QString dir = under(m_root, QStringLiteral("sys/class/dmi/id/"));
    const bool present = std::any_of(cls->PresenceFiles.cbegin(), cls->PresenceFiles.cend(),
                                     [&](const QString &f) { return QFileInfo::exists(dir + f); });
    // An absent object is no failure: nullopt tells the caller there is no row.
    if (!present) {
        return std::nullopt;
    }
    QList<std::optional<QString>> values;
    // One value per requested property, in request order; one unknown property throws for the
    // whole query.
    for (const QString &p : Properties) {
        const auto file = cls->Files.constFind(p.toLower());
        if (file == cls->Files.cend()) {
            throw TIdentityError("unknown property");
        }
        const FileRead r = readFile(dir + *file);
        const bool uuid = *file == QLatin1String("product_uuid");
        switch (r.Status) {
        case ReadStatus::Ok:
            // Only the UUID is upper-cased, to match the derived one; other values keep their
            // case.
            values << (uuid ? lineOf(r.Data).toUpper() : lineOf(r.Data));
            break;
        case ReadStatus::Missing:
            // The kernel leaves the UUID out when the firmware holds none: no failure, just
            // no firmware UUID.
            if (uuid) {
                // A missing file gives nullopt for ordinary properties but a derived UUID,
                // possibly empty, for the UUID.
                values << applicationSpecificUuid(m_root);
            } else {
                values << std::nullopt;
            }
            break;
        case ReadStatus::Denied:
            // Serials are root-only on most kernels; a plain user still needs stable values.
            values << (uuid ? applicationSpecificUuid(m_root) : QString());
            break;
        case ReadStatus::Failed:
            throw TIdentityError("firmware value not readable");
        }
    }
    return values;
}

// ---- OS -----------------------------------------------------------------------------------

TLinuxOSVersionSource::TLinuxOSVersionSource(const QString &Root) : m_root(Root)
{}

TOSVersionFacts TLinuxOSVersionSource::Facts() const
{
    const FileRead type = readFile(under(m_root, QStringLiteral("proc/sys/kernel/ostype")));
    // The type must read exactly "Linux" after trimming.
    if (type.Status != ReadStatus::Ok || type.Data.trimmed() != "Linux") {
        throw TIdentityError("unknown system");
    }
    TOSVersionFacts f;
    f.Platform = TOSPlatform::Linux;
    const FileRead rel = readFile(under(m_root, QStringLiteral("proc/sys/kernel/osrelease")));
    if (rel.Status == ReadStatus::Ok) {
        // "6.8.0-45-generic" gives Major 6 and Minor 8; an unreadable release keeps the values
        // TOSVersionFacts starts with.
        const QList<QByteArray> parts = rel.Data.trimmed().split('.');
        f.Major = parts.value(0).toInt();
        // A second part such as "8-rc1" does not parse and gives 0.
        f.Minor = parts.size() > 1 ? QByteArray(parts[1]).toInt() : 0;
    }
    return f;
}

// ---- Names --------------------------------------------------------------------------------

TLinuxHostNameSource::TLinuxHostNameSource(const QString &Root) : m_root(Root)
{}

std::optional<QString> TLinuxHostNameSource::ComputerName() const
{
    const FileRead r = readFile(under(m_root, QStringLiteral("proc/sys/kernel/hostname")));
    if (r.Status != ReadStatus::Ok) {
        return std::nullopt;
    }
    return lineOf(r.Data);
}

std::optional<QString> TLinuxHostNameSource::UserName() const
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // When the system gives no size hint, 16384 bytes are used.
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{};
    passwd *found = nullptr;
    // Looks up the effective user; an error (a too-small buffer included), no entry or an empty
    // name gives nullopt.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name) {
        return std::nullopt;
    }
    return QString::fromLocal8Bit(found->pw_name);
}

// ---- Factory ------------------------------------------------------------------------------

TMachineSources CreateMachineSources(const QString &Root)
{
    TMachineSources s;
    // The processor source takes no Root and always reads the real processors, briefly pinning the
    // calling thread while it is built.
    s.Cpu = std::make_shared<TLinuxCpuIdSource>();
    s.Disks = std::make_shared<TSysfsDiskSerialSource>(Root);
    s.Adapters = std::make_shared<TSysfsAdapterSource>(Root);
    s.Firmware = std::make_shared<TDmiFirmwareSource>(Root);
    s.OS = std::make_shared<TLinuxOSVersionSource>(Root);
    s.Names = std::make_shared<TLinuxHostNameSource>(Root);
    return s;
}
