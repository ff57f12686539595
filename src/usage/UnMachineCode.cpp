/*
 * Keeps one process-wide identity record behind a mutex, fills it from replaceable machine
 * sources, and derives a machine string and an MD5 code from it. A collection takes one copy of
 * the sources and starts from a snapshot of the record. It runs the processor, OS, adapter and
 * drive steps, then the firmware queries on a private copy, and commits the result under the
 * record lock. Collections and firmware-only refreshes are serialised by a separate build lock, so
 * the record lock is only held briefly for copying. The sources are created lazily on first use
 * and can be replaced.
 */
#include "UnMachineCode.h"

#include "UnNetCardMac.h"

#include <QCryptographicHash>

#include <mutex>

namespace {

std::mutex &recordLock()
{
    static std::mutex m;
    return m;
}

TDeviceInfo &record()
{
    static TDeviceInfo r;
    return r;
}

// Whether a collection has finished since start-up (or since the record was cleared).
bool &collected()
{
    static bool c = false;
    return c;
}

bool completeLocked()
{
    // Must be called with recordLock held; a Filled flag set by a caller counts as complete, so
    // CollectedDeviceInfo then returns the record without collecting.
    return collected() || record().Filled;
}

// Two collections at once would interleave their fields; one at a time keeps each whole.
std::mutex &buildLock()
{
    static std::mutex m;
    return m;
}

std::mutex &sourcesLock()
{
    static std::mutex m;
    return m;
}

std::optional<TMachineSources> &sourcesSlot()
{
    // Empty until MachineSources first runs or SetMachineSources fills it; guarded by sourcesLock.
    static std::optional<TMachineSources> s;
    return s;
}

template <typename T> T &need(const std::shared_ptr<T> &p)
{
    // A missing source raises TIdentityError, which each caller either lets propagate or turns
    // into a fallback value.
    if (!p) {
        throw TIdentityError("source not available");
    }
    return *p;
}

QString hex8(quint32 v)
{
    // Eight upper-case hex digits, zero-padded: 0x806EA gives "000806EA".
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

QString vendorText(const TCpuIdRegs &r)
{
    QByteArray b;
    // Bytes are taken low byte first from Ebx, then Edx, then Ecx, giving 12 Latin-1 characters
    // per processor.
    for (quint32 w : {r.Ebx, r.Edx, r.Ecx}) {
        for (int i = 0; i < 4; ++i) {
            b.append(char((w >> (8 * i)) & 0xff));
        }
    }
    return QString::fromLatin1(b);
}

// Runs one firmware query and writes its properties in order into the copy; any failure sets
// all of the query's fields to "Error".
bool runQuery(IFirmwareSource &fw, TDeviceInfo &d, const QString &text, const QStringList &props,
              const QList<QString TDeviceInfo::*> &fields, bool stripThinkPad)
{
    try {
        const auto object = fw.QueryFirst(text, props);
        // No object at all is not a failure: the fields keep the values the copy already had.
        if (!object) {
            return true;
        }
        // Values are mapped to fields by position, so the property list and the field list must be
        // the same length.
        if (object->size() != fields.size()) {
            throw TIdentityError("unexpected property count");
        }
        for (qsizetype i = 0; i < fields.size(); ++i) {
            const auto &v = object->at(i);
            if (!v) {
                throw TIdentityError("null property");
            }
            d.*fields[i] = *v;
            if (stripThinkPad && fields[i] == &TDeviceInfo::ProductVersion) {
                d.ProductVersion.remove(QStringLiteral("ThinkPad "), Qt::CaseInsensitive);
            }
        }
        return true;
    } catch (const std::exception &) {
        // Fields already written before the failure are overwritten too, so a failed query never
        // leaves a mix of new and old values.
        for (auto f : fields) {
            d.*f = QStringLiteral("Error");
        }
        return false;
    }
}

// The firmware part on a private copy, so that readers never see it half done.
bool queryWmiInto(const TMachineSources &src, TDeviceInfo &d)
{
    auto &fw = need(src.Firmware);
    // A missing firmware source or a throwing Connect escapes from here; collect swallows it,
    // while QueryWmiIdentity passes it on.
    fw.Connect();
    bool result = true;
    // &= does not short-circuit, so all three queries run even after one has failed, and the
    // result is true only if all three succeeded.
    result &= runQuery(fw, d, QStringLiteral("SELECT SerialNumber FROM Win32_BIOS"),
                       {QStringLiteral("SerialNumber")}, {&TDeviceInfo::BiosSerial}, false);
    result &= runQuery(
        fw, d, QStringLiteral("SELECT SerialNumber,Manufacturer,Product FROM Win32_BaseBoard"),
        {QStringLiteral("SerialNumber"), QStringLiteral("Manufacturer"), QStringLiteral("Product")},
        {&TDeviceInfo::BoardSerial, &TDeviceInfo::BoardManufacturer, &TDeviceInfo::BoardProduct},
        false);
    result &= runQuery(fw, d,
                       QStringLiteral("Select Vendor,IdentifyingNumber,Version,Name,UUID From "
                                      "Win32_ComputerSystemProduct"),
                       {QStringLiteral("Vendor"), QStringLiteral("IdentifyingNumber"),
                        QStringLiteral("Version"), QStringLiteral("Name"), QStringLiteral("UUID")},
                       {&TDeviceInfo::Vendor, &TDeviceInfo::IdentifyingNumber,
                        &TDeviceInfo::ProductVersion, &TDeviceInfo::ProductName,
                        &TDeviceInfo::ProductUUID},
                       true);
    return result;
}

QString cpuSerial(const TMachineSources &src)
{
    const auto &cpu = need(src.Cpu);
    // Empty with no processors or no leaf 0; otherwise the fixed text, whatever the processor
    // reports.
    if (cpu.LogicalProcessorCount() < 1 || !cpu.Leaf(0, 0)) {
        return QString();
    }
    // The processor serial number is switched off on every processor still made.
    return QStringLiteral("0000-0000-0000-0000-0000-0000");
}

QString cpuSignature(const TMachineSources &src)
{
    const auto &cpu = need(src.Cpu);
    if (cpu.LogicalProcessorCount() < 1) {
        return QString();
    }
    const auto r = cpu.Leaf(0, 1);
    if (!r) {
        return QString();
    }
    // Leaf 1 of processor 0 only, as four eight-digit words joined by '-', 35 characters in all.
    return QStringList{hex8(r->Eax), hex8(r->Ebx), hex8(r->Ecx), hex8(r->Edx)}.join(
        QLatin1Char('-'));
}

QString cpuVendors(const TMachineSources &src)
{
    const auto &cpu = need(src.Cpu);
    QString s;
    // Processors without a leaf add nothing; the rest are concatenated with no separator, 12
    // characters each.
    for (int i = 0; i < cpu.LogicalProcessorCount(); ++i) {
        if (const auto r = cpu.Leaf(i, 0)) {
            s += vendorText(*r);
        }
    }
    return s;
}

QString diskSerials(const TMachineSources &src)
{
    return JoinSerials(need(src.Disks).Serials(), QLatin1Char('_'));
}

QString osName(const TMachineSources &src)
{
    try {
        // A missing OS source and a throwing Facts both give "Unknown", so this step never throws.
        return OSNameFromFacts(need(src.OS).Facts());
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

QString macAddresses(const TMachineSources &src)
{
    return MacAddressesFrom(need(src.Adapters));
}

// Whole: d is a full collection, not the firmware part alone.
TDeviceInfo commit(const TDeviceInfo &d, bool whole)
{
    std::lock_guard g(recordLock());
    // Filled belongs to the record, not to the collection: it is carried over so a commit never
    // sets or clears it.
    const bool filled = record().Filled;
    record() = d;
    record().Filled = filled;
    if (whole) {
        collected() = true;
    }
    return record();
}

// One collection; the caller holds buildLock.
bool collect(TDeviceInfo *committed = nullptr)
{
    // One set of sources for the whole run, so a run reads one machine.
    const TMachineSources src = MachineSources();
    // Starting from the current record means a step that throws leaves that field at its previous
    // value instead of empty.
    TDeviceInfo d = DeviceInfoSnapshot();
    auto step = [&src](QString &field, QString (*get)(const TMachineSources &)) {
        try {
            field = get(src);
        } catch (...) {
        }
    };
    step(d.CpuSerial, &cpuSerial);
    step(d.CpuSignature, &cpuSignature);
    step(d.CpuVendors, &cpuVendors);
    step(d.OSName, &osName);
    step(d.MacAddresses, &macAddresses);
    step(d.DiskSerials, &diskSerials);
    bool result = false;
    // The copy replaces d only if queryWmiInto returns, so a thrown error leaves every firmware
    // field as it was.
    TDeviceInfo withFirmware = d;
    try {
        result = queryWmiInto(src, withFirmware);
        d = withFirmware;
    } catch (...) {
        // The service could not be reached: the firmware fields keep their old values.
        result = false;
    }
    // Committed as whole even when steps failed, so CollectedDeviceInfo does not collect again
    // until ClearDeviceInfo.
    const TDeviceInfo now = commit(d, true);
    if (committed) {
        *committed = now;
    }
    return result;
}

} // namespace

TDeviceInfo DeviceInfoSnapshot()
{
    std::lock_guard g(recordLock());
    return record();
}

void UpdateDeviceInfo(const std::function<void(TDeviceInfo &)> &Change)
{
    std::lock_guard g(recordLock());
    Change(record());
}

void SetDeviceInfoFilled(bool Filled)
{
    UpdateDeviceInfo([Filled](TDeviceInfo &d) { d.Filled = Filled; });
}

void ClearDeviceInfo()
{
    std::lock_guard g(recordLock());
    // Resetting collected here is what makes the next CollectedDeviceInfo run a fresh collection.
    record() = TDeviceInfo();
    collected() = false;
}

bool BuildMachineInfo()
{
    std::lock_guard build(buildLock());
    return collect();
}

TDeviceInfo CollectedDeviceInfo()
{
    {
        std::lock_guard g(recordLock());
        if (completeLocked()) {
            return record();
        }
    }
    // Waiting on buildLock without holding recordLock lets a running collection commit in the
    // meantime.
    std::lock_guard build(buildLock());
    {
        // A collection that was running when this call came has finished by now.
        std::lock_guard g(recordLock());
        if (completeLocked()) {
            return record();
        }
    }
    TDeviceInfo d;
    // The collection's own committed record is returned, so a write made after its commit cannot
    // change what this call hands back.
    collect(&d);
    return d;
}

bool QueryWmiIdentity()
{
    std::lock_guard build(buildLock());
    // Commits as not whole, so the collected flag is left as it was; the non-firmware fields are
    // written back as snapshotted, and a thrown error commits nothing.
    TDeviceInfo d = DeviceInfoSnapshot();
    const bool result = queryWmiInto(MachineSources(), d);
    commit(d, false);
    return result;
}

QString GetMachineString()
{
    return GetMachineString(DeviceInfoSnapshot());
}

QString GetMachineString(const TDeviceInfo &d)
{
    // Concatenated with no separator; the UUID, board maker and product, BIOS serial, MAC
    // addresses and OS name are not part of it.
    return d.CpuSerial + d.CpuSignature + d.CpuVendors + d.DiskSerials + d.Vendor +
           d.IdentifyingNumber + d.ProductVersion + d.ProductName + d.BoardSerial;
}

QString GetMachineCode()
{
    return GetMD5Text(GetMachineString());
}

QString GetMachineCode(const TDeviceInfo &Info)
{
    return GetMD5Text(GetMachineString(Info));
}

QString GetMD5Text(const QString &Text)
{
    // The UTF-8 bytes are hashed, giving 32 upper-case hex characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(Text.toUtf8(), QCryptographicHash::Md5).toHex().toUpper());
}

QString GetLocalComputerName()
{
    try {
        // Empty on any failure, while the user name falls back to "Unknown".
        return need(MachineSources().Names).ComputerName().value_or(QString());
    } catch (...) {
        return QString();
    }
}

QString GetLocalUserName()
{
    try {
        return need(MachineSources().Names).UserName().value_or(QStringLiteral("Unknown"));
    } catch (...) {
        return QStringLiteral("Unknown");
    }
}

QString GetCpuSerial()
{
    // These read the current sources directly and never touch the record; apart from GetOSName, a
    // missing source throws.
    return cpuSerial(MachineSources());
}

QString GetCpuSignature()
{
    return cpuSignature(MachineSources());
}

QString GetCpuVendors()
{
    return cpuVendors(MachineSources());
}

QString GetDiskSerials()
{
    return diskSerials(MachineSources());
}

QString GetOSName()
{
    return osName(MachineSources());
}

QString JoinSerials(const QStringList &Parts, QChar Separator)
{
    QString s;
    for (const auto &p : Parts) {
        // An empty part before the first non-empty one leaves s empty, so it vanishes; later empty
        // parts still add a separator: {"", "A", "", "B"} with '_' gives "A__B".
        if (s.isEmpty()) {
            s = p;
        } else {
            s += Separator;
            s += p;
        }
    }
    return s;
}

QString OSNameFromFacts(const TOSVersionFacts &f)
{
    switch (f.Platform) {
    case TOSPlatform::Windows9x:
        return QStringLiteral("Win95/98");
    case TOSPlatform::Linux:
        return QStringLiteral("Linux");
    case TOSPlatform::Win32s:
    case TOSPlatform::Unknown:
        return QStringLiteral("Unknown");
    case TOSPlatform::WindowsNT:
        break;
    }
    // ProductType 0 is neither server nor workstation, so 6.0 with type 0 gives "WinVista" and 5.2
    // with type 0 gives "WinServer2003".
    const bool server = f.ProductType != 0 && f.ProductType != 1;
    const bool workstation = f.ProductType == 1;
    if (f.Major == 5 && f.Minor == 0) {
        return QStringLiteral("Win2000");
    }
    if (f.Major == 5 && f.Minor == 1) {
        return QStringLiteral("WinXP");
    }
    if (f.Major == 5 && f.Minor == 2) {
        if (f.ServerR2) {
            return QStringLiteral("WinServer2003R2");
        }
        if (workstation && f.ProcessorArchitecture == 9) {
            return QStringLiteral("WinXP");
        }
        return QStringLiteral("WinServer2003");
    }
    if (f.Major == 6 && f.Minor == 0) {
        return server ? QStringLiteral("WinServer2008") : QStringLiteral("WinVista");
    }
    if (f.Major == 6 && f.Minor == 1) {
        return server ? QStringLiteral("WinServer2008R2") : QStringLiteral("Win7");
    }
    // Any other NT version, including 6.2 and later, falls through to "WinNT".
    return QStringLiteral("WinNT");
}

void InitMachineIdentity()
{
    // The returned copy is discarded; only the lazy creation matters.
    MachineSources();
}

void SetMachineSources(const TMachineSources &Sources)
{
    std::lock_guard g(sourcesLock());
    sourcesSlot() = Sources;
}

TMachineSources MachineSources()
{
    std::lock_guard g(sourcesLock());
    // Created once under the lock, so concurrent first calls do not make two sets; the returned
    // copy shares the source objects through shared_ptr.
    if (!sourcesSlot()) {
        sourcesSlot() = CreateMachineSources();
    }
    return *sourcesSlot();
}
