#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The machine's identity as the usage reports send it: one record filled from the processor,
// the drives, the adapters, the OS and the firmware, plus the digests built on it.

struct TDeviceInfo {
    bool Filled = false;
    QString Vendor;
    QString IdentifyingNumber;
    QString ProductVersion;
    QString ProductName;
    QString ProductUUID;
    QString BoardSerial;
    QString BoardManufacturer;
    QString BoardProduct;
    QString BiosSerial;
    QString DiskSerials;
    QString MacAddresses;
    QString CpuSerial;
    QString CpuSignature;
    QString CpuVendors;
    QString OSName;

    bool operator==(const TDeviceInfo &) const = default;
};

// DeviceInfo is written by the registration thread while the window's thread reads it, so it
// is only reached through these calls; each one is atomic with respect to the others.
TDeviceInfo DeviceInfoSnapshot();
// Runs Change on the record under the lock (for Filled and for tests).
void UpdateDeviceInfo(const std::function<void(TDeviceInfo &)> &Change);
void SetDeviceInfoFilled(bool Filled);
// Empties every text and clears Filled, as at program start: nothing collected yet.
void ClearDeviceInfo();

// Collects every value into DeviceInfo; true when the three firmware queries ran cleanly.
// Never throws. Collections are serialised; readers see either the old or the new record.
bool BuildMachineInfo();
// The record as a report may use it: unless a collection has finished (or the record is marked
// Filled), one runs first on the calling thread, or the one running elsewhere is waited for. A
// collection only reads files, so this is short. ClearDeviceInfo makes the record uncollected.
TDeviceInfo CollectedDeviceInfo();
// The three firmware queries into DeviceInfo (may throw TIdentityError when the firmware
// service cannot be reached at all).
bool QueryWmiIdentity();

QString GetMachineString();
QString GetMachineCode();
// The same over a given record.
QString GetMachineString(const TDeviceInfo &Info);
QString GetMachineCode(const TDeviceInfo &Info);
QString GetMD5Text(const QString &Text);
QString GetLocalComputerName();
QString GetLocalUserName();

// The hardware steps; each may throw TIdentityError.
QString GetCpuSerial();
QString GetCpuSignature();
QString GetCpuVendors();
QString GetDiskSerials();
QString GetOSName();
// GetMacAddresses and FormatMacAddress live in UnNetCardMac.h.

// The "_" / "," joining rule: empty texts before the first non-empty one vanish.
QString JoinSerials(const QStringList &Parts, QChar Separator);

class TIdentityError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- Version token -------------------------------------------------------------------------

enum class TOSPlatform { Unknown, Win32s, Windows9x, WindowsNT, Linux };

struct TOSVersionFacts {
    TOSPlatform Platform = TOSPlatform::Unknown;
    int Major = 0;
    int Minor = 0;
    // 0 when the extended version query failed; 1 = workstation, others = server kinds.
    int ProductType = 0;
    // 9 = x64.
    int ProcessorArchitecture = 0;
    bool ServerR2 = false;
};

// The token table, independent of where the facts came from.
QString OSNameFromFacts(const TOSVersionFacts &Facts);

// ---- Sources, one small interface each, so another platform can supply its own ------------

struct TCpuIdRegs {
    quint32 Eax = 0;
    quint32 Ebx = 0;
    quint32 Ecx = 0;
    quint32 Edx = 0;
};

// Processor identification, read once when the source is made.
class ICpuIdSource {
public:
    virtual ~ICpuIdSource() = default;
    virtual int LogicalProcessorCount() const = 0;
    // Leaf 0 or 1 of the given processor; nothing when it has no identification instruction.
    virtual std::optional<TCpuIdRegs> Leaf(int Processor, quint32 LeafNo) const = 0;
};

// Serial texts of the physical drives that answered, in drive order, trimmed.
class IDiskSerialSource {
public:
    virtual ~IDiskSerialSource() = default;
    virtual QStringList Serials() const = 0;
};

// Hardware addresses of the network adapters in list order; throws TIdentityError when the
// list cannot be had or holds no adapter.
class IAdapterSource {
public:
    virtual ~IAdapterSource() = default;
    virtual QList<QByteArray> Addresses() const = 0;
};

// Firmware identity (the BIOS, baseboard and product classes).
class IFirmwareSource {
public:
    virtual ~IFirmwareSource() = default;
    // Throws TIdentityError when the service is not there at all.
    virtual void Connect() = 0;
    // The first object of the query; nothing when there is none. A property that is null comes
    // back as nothing. Throws TIdentityError when the query fails.
    virtual std::optional<QList<std::optional<QString>>>
    QueryFirst(const QString &QueryText, const QStringList &Properties) = 0;
};

// Version facts of the running OS; throws TIdentityError when they cannot be judged.
class IOSVersionSource {
public:
    virtual ~IOSVersionSource() = default;
    virtual TOSVersionFacts Facts() const = 0;
};

// Computer and user name; nothing when the call fails.
class IHostNameSource {
public:
    virtual ~IHostNameSource() = default;
    virtual std::optional<QString> ComputerName() const = 0;
    virtual std::optional<QString> UserName() const = 0;
};

struct TMachineSources {
    std::shared_ptr<ICpuIdSource> Cpu;
    std::shared_ptr<IDiskSerialSource> Disks;
    std::shared_ptr<IAdapterSource> Adapters;
    std::shared_ptr<IFirmwareSource> Firmware;
    std::shared_ptr<IOSVersionSource> OS;
    std::shared_ptr<IHostNameSource> Names;
};

// The platform's sources, reading the system below Root ("/" on a live machine). The processor
// and drive readings are taken here.
TMachineSources CreateMachineSources(const QString &Root = QStringLiteral("/"));

// Takes the start-up readings now (call before the window is made); later calls do nothing.
void InitMachineIdentity();
// Replaces the sources used by every call above (tests point them at a fixture tree).
void SetMachineSources(const TMachineSources &Sources);
TMachineSources MachineSources();
