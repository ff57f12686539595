/*
 * Tests the machine identity collection over fake trees laid out like /sys, /proc and /etc under
 * temporary roots. It also tests the helpers that join, format and hash the collected values. A
 * test builds a Fixture and writes it with makeRoot. It then points the sources at that root with
 * CreateMachineSources and installs them globally with SetMachineSources. BuildMachineInfo then
 * fills one shared record, which tests read through DeviceInfoSnapshot. init reinstalls the live
 * sources and clears the record before every test function, so no test depends on what an earlier
 * one left behind. Runs that must lack root rights go through a forked child and a pipe.
 */
#include "UnMachineCode.h"
#include "UnNetCardMac.h"
#include "UnUmsAgent.h"

#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// A tree of real files below a temporary root, laid out like the parts of /sys, /proc and /etc
// that the identity sources read.
class Fixture {
public:
    // Any earlier node at the same path is replaced, whatever its kind, so a later call wins. This
    // is how rows override single files of machine().
    Fixture &file(const QString &path, const QByteArray &content)
    {
        m_nodes[path] = {content, false, {}};
        return *this;
    }
    // A file only root may read, as the kernel exports serials and the UUID.
    Fixture &rootOnly(const QString &path, const QByteArray &content)
    {
        m_nodes[path] = {content, true, {}};
        return *this;
    }
    // The target is stored as given, so a relative target is resolved from the link's own folder
    // when the tree is read.
    Fixture &link(const QString &path, const QString &target)
    {
        m_nodes[path] = {{}, false, target};
        return *this;
    }
    // A named pipe: whoever reads it waits until the test writes.
    Fixture &fifo(const QString &path)
    {
        m_nodes[path] = {{}, false, {}, true};
        return *this;
    }
    // A "/." key only makes its folder: writeTo creates the parent and writes nothing for it.
    Fixture &dir(const QString &path) { return file(path + QStringLiteral("/."), {}); }
    // The match is on plain text, not whole path parts. For example, "sys/class/net/eth" drops
    // both eth0 and eth1, and dmi + "board_" drops every board file.
    Fixture &remove(const QString &prefix)
    {
        for (auto it = m_nodes.begin(); it != m_nodes.end();) {
            it = it.key().startsWith(prefix) ? m_nodes.erase(it) : std::next(it);
        }
        return *this;
    }
    // Nodes of the right-hand side replace those at the same path, so the later fixture wins.
    Fixture operator+(const Fixture &o) const
    {
        Fixture f = *this;
        for (auto it = o.m_nodes.cbegin(); it != o.m_nodes.cend(); ++it) {
            f.m_nodes[it.key()] = it.value();
        }
        return f;
    }

    // Nodes are written in the map's sorted path order, and each node's parent folders are created
    // first. The first failure returns false and leaves the tree partly written.
    bool writeTo(const QString &root) const
    {
        for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it) {
            const QString path = root + u'/' + it.key();
            const QString parent = QFileInfo(path).path();
            if (!QDir().mkpath(parent)) {
                return false;
            }
            if (it.key().endsWith(QStringLiteral("/."))) {
                continue;
            }
            if (it->fifo) {
                if (::mkfifo(QFile::encodeName(path).constData(), 0644) != 0) {
                    return false;
                }
                continue;
            }
            if (!it->target.isEmpty()) {
                if (!QFile::link(it->target, path)) {
                    return false;
                }
                continue;
            }
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(it->content) != it->content.size()) {
                return false;
            }
            f.close();
            if (it->rootOnly) {
                // Root ignores the mode; the unprivileged run is what finds it closed.
                ::chmod(QFile::encodeName(path).constData(), geteuid() == 0 ? 0400 : 0);
            }
        }
        return true;
    }

private:
    // One node is one of four kinds: plain content, a root-only file, a link when target is
    // non-empty, or a named pipe when fifo is set.
    struct Node {
        QByteArray content;
        bool rootOnly = false;
        QString target;
        bool fifo = false;
    };
    QMap<QString, Node> m_nodes;
};
// These declarations let the types serve as QTest data columns and be fetched with QFETCH.
Q_DECLARE_METATYPE(Fixture)
Q_DECLARE_METATYPE(TDeviceInfo)
Q_DECLARE_METATYPE(TOSVersionFacts)

namespace {

const QString dmi = QStringLiteral("sys/class/dmi/id/");

// Every firmware file the product, board and BIOS values are read from, each ending in a newline,
// as the kernel writes them.
Fixture fullDmi()
{
    return Fixture()
        .file(dmi + QStringLiteral("bios_vendor"), "SeaBIOS\n")
        .file(dmi + QStringLiteral("bios_version"), "1.16.2-debian\n")
        .file(dmi + QStringLiteral("bios_date"), "04/01/2014\n")
        .file(dmi + QStringLiteral("product_serial"), "PF1ABCDE\n")
        .file(dmi + QStringLiteral("board_serial"), "L1HF81E00AB\n")
        .file(dmi + QStringLiteral("board_vendor"), "LENOVO\n")
        .file(dmi + QStringLiteral("board_name"), "20L5CTO1WW\n")
        .file(dmi + QStringLiteral("sys_vendor"), "LENOVO\n")
        .file(dmi + QStringLiteral("product_version"), "ThinkPad T480\n")
        .file(dmi + QStringLiteral("product_name"), "20L5CTO1WW\n")
        .file(dmi + QStringLiteral("product_uuid"), "4c4c4544-0042-3510-8052-b4c04f4b4e32\n");
}

// Each drive gets a device folder and a serial file. The order of the list does not matter,
// because the fixture's map sorts paths; the order in the record comes from the collection.
Fixture disks(const QList<QPair<QString, QByteArray>> &serials)
{
    Fixture f;
    for (const auto &[name, serial] : serials) {
        f.dir(QStringLiteral("sys/block/") + name + QStringLiteral("/device"))
            .file(QStringLiteral("sys/block/") + name + QStringLiteral("/serial"), serial);
    }
    // No device behind these: never counted as drives.
    f.dir(QStringLiteral("sys/block/loop0")).dir(QStringLiteral("sys/block/zram0"));
    return f;
}

// A physical adapter under sys/class/net; the ifindex value, not the name, decides where it
// appears in the joined list.
Fixture adapter(const QString &name, int index, const QByteArray &address)
{
    const QString d = QStringLiteral("sys/class/net/") + name + u'/';
    return Fixture()
        .file(d + QStringLiteral("type"), "1\n")
        .file(d + QStringLiteral("flags"), "0x1003\n")
        .file(d + QStringLiteral("ifindex"), QByteArray::number(index) + '\n')
        .file(d + QStringLiteral("address"), address + '\n');
}

// veth0 is reachable from sys/class/net only through a link into the virtual devices folder.
// Neither it nor lo appears in machineRecord's addresses.
Fixture loopbackAndVirtual()
{
    const QString v = QStringLiteral("sys/devices/virtual/net/veth0/");
    return Fixture()
        .file(QStringLiteral("sys/class/net/lo/type"), "772\n")
        .file(QStringLiteral("sys/class/net/lo/flags"), "0x9\n")
        .file(QStringLiteral("sys/class/net/lo/ifindex"), "1\n")
        .file(QStringLiteral("sys/class/net/lo/address"), "00:00:00:00:00:00\n")
        .file(v + QStringLiteral("type"), "1\n")
        .file(v + QStringLiteral("flags"), "0x1003\n")
        .file(v + QStringLiteral("ifindex"), "9\n")
        .file(v + QStringLiteral("address"), "a6:1e:3c:00:11:22\n")
        .link(QStringLiteral("sys/class/net/veth0"),
              QStringLiteral("../../devices/virtual/net/veth0"));
}

Fixture system()
{
    return Fixture()
        .file(QStringLiteral("proc/sys/kernel/ostype"), "Linux\n")
        .file(QStringLiteral("proc/sys/kernel/osrelease"), "6.1.0-18-amd64\n")
        .file(QStringLiteral("proc/sys/kernel/hostname"), "lab-pc-07\n")
        .file(QStringLiteral("etc/machine-id"), "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
}

// The usual machine: two real adapters listed out of index order, loopback and a veth pair.
Fixture machine()
{
    // machineRecord is what a build over this tree must give. The address list runs eth0 then
    // eth1, by index and not by listing order, and the drive serial loses its blanks.
    return fullDmi() + disks({{QStringLiteral("vda"), "  WD-WCC4N0123456  \n"}}) +
           adapter(QStringLiteral("eth1"), 3, "52:54:00:ab:cd:ef") +
           adapter(QStringLiteral("eth0"), 2, "00:1b:21:0a:0b:0c") + loopbackAndVirtual() +
           system();
}

// Every text field is set to "old" so that a row can tell which fields a build left untouched;
// Filled keeps its default.
TDeviceInfo oldRecord()
{
    TDeviceInfo d;
    for (QString *f :
         {&d.Vendor, &d.IdentifyingNumber, &d.ProductVersion, &d.ProductName, &d.ProductUUID,
          &d.BoardSerial, &d.BoardManufacturer, &d.BoardProduct, &d.BiosSerial, &d.DiskSerials,
          &d.MacAddresses, &d.CpuSerial, &d.CpuSignature, &d.CpuVendors, &d.OSName}) {
        *f = QStringLiteral("old");
    }
    return d;
}

TDeviceInfo machineRecord()
{
    TDeviceInfo d;
    d.Vendor = QStringLiteral("LENOVO");
    d.IdentifyingNumber = QStringLiteral("PF1ABCDE");
    // The product_version file's first word and its following blank are dropped, leaving "T480".
    d.ProductVersion = QStringLiteral("T480");
    d.ProductName = QStringLiteral("20L5CTO1WW");
    // The firmware UUID is kept in capitals.
    d.ProductUUID = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4B4E32");
    d.BoardSerial = QStringLiteral("L1HF81E00AB");
    d.BoardManufacturer = QStringLiteral("LENOVO");
    d.BoardProduct = QStringLiteral("20L5CTO1WW");
    d.BiosSerial = QStringLiteral("PF1ABCDE");
    d.DiskSerials = QStringLiteral("WD-WCC4N0123456");
    d.MacAddresses = QStringLiteral("00-1B-21-0A-0B-0C,52-54-00-AB-CD-EF");
    d.OSName = QStringLiteral("Linux");
    return d;
}

struct BuildOutcome {
    bool result = false;
    TDeviceInfo info;
};

// The field order must match operator>> exactly. These two only carry the record from the forked
// child to the parent.
QDataStream &operator<<(QDataStream &s, const TDeviceInfo &d)
{
    return s << d.Filled << d.Vendor << d.IdentifyingNumber << d.ProductVersion << d.ProductName
             << d.ProductUUID << d.BoardSerial << d.BoardManufacturer << d.BoardProduct
             << d.BiosSerial << d.DiskSerials << d.MacAddresses << d.CpuSerial << d.CpuSignature
             << d.CpuVendors << d.OSName;
}

QDataStream &operator>>(QDataStream &s, TDeviceInfo &d)
{
    return s >> d.Filled >> d.Vendor >> d.IdentifyingNumber >> d.ProductVersion >> d.ProductName >>
           d.ProductUUID >> d.BoardSerial >> d.BoardManufacturer >> d.BoardProduct >>
           d.BiosSerial >> d.DiskSerials >> d.MacAddresses >> d.CpuSerial >> d.CpuSignature >>
           d.CpuVendors >> d.OSName;
}

// Runs a collection as an ordinary user: as root, in a child that drops to "nobody" first.
std::optional<BuildOutcome> buildAsPlainUser()
{
    // Without root rights the current process is already a plain user, so it collects directly.
    if (geteuid() != 0) {
        return BuildOutcome{BuildMachineInfo(), DeviceInfoSnapshot()};
    }
    int fds[2];
    if (pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Groups are dropped first, then the group ID, then the user ID, because after setuid the
        // process could no longer change its group. Each exit code other than 0 makes the parent
        // give up.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        QByteArray out;
        {
            // The stream is closed at the end of this block, before the bytes are sent.
            QDataStream s(&out, QIODevice::WriteOnly);
            const bool r = BuildMachineInfo();
            s << r << DeviceInfoSnapshot();
        }
        const char *p = out.constData();
        qsizetype left = out.size();
        // write may take only part of the buffer, so the loop carries on from where it stopped.
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, size_t(left));
            if (n <= 0) {
                _exit(3);
            }
            p += n;
            left -= n;
        }
        // _exit leaves out the atexit handlers and static destructors of the forked copy of the
        // test program.
        _exit(0);
    }
    ::close(fds[1]);
    QByteArray in;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        in.append(buf, n);
    }
    ::close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Any crash or non-zero exit gives nullopt, which every caller treats as a failed check.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    BuildOutcome o;
    QDataStream s(in);
    s >> o.result >> o.info;
    return o;
}

// Both names fail. The names test expects an empty computer name but "Unknown" for the user.
class FailingNames : public IHostNameSource {
public:
    std::optional<QString> ComputerName() const override { return std::nullopt; }
    std::optional<QString> UserName() const override { return std::nullopt; }
};

} // namespace

class TestMachineCode : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void machineStringEmptyBeforeCollection();
    void buildOverFixtures_data();
    void buildOverFixtures();
    void productUuidWithoutFirmwareUuid_data();
    void productUuidWithoutFirmwareUuid();
    void joinRules_data();
    void joinRules();
    void formatMacAddress_data();
    void formatMacAddress();
    void md5_data();
    void md5();
    void machineCodeCoversNineFields();
    void osTable_data();
    void osTable();
    void names();
    void liveMachine();
    void readersNeverSeeHalfRecord();
    void deviceIdOnlyFromCollectedRecord();

private:
    QString makeRoot(const Fixture &f);
    // The live sources are captured once, so init can restore them after a test swaps in fixture
    // sources.
    TMachineSources m_live;
    // Every written tree is kept alive until the test object goes, so the files outlive the test
    // function that made them.
    QList<std::shared_ptr<QTemporaryDir>> m_roots;
};

void TestMachineCode::initTestCase()
{
    m_live = CreateMachineSources();
}

void TestMachineCode::init()
{
    SetMachineSources(m_live);
    ClearDeviceInfo();
}

QString TestMachineCode::makeRoot(const Fixture &f)
{
    auto dir = std::make_shared<QTemporaryDir>();
    if (!dir->isValid() || !f.writeTo(dir->path())) {
        return QString();
    }
    // The unprivileged run must be able to walk in.
    ::chmod(QFile::encodeName(dir->path()).constData(), 0755);
    m_roots << dir;
    return dir->path();
}

void TestMachineCode::machineStringEmptyBeforeCollection()
{
    QCOMPARE(DeviceInfoSnapshot(), TDeviceInfo());
    QCOMPARE(GetMachineString(), QString());
    // With the record cleared, the code is the MD5 of an empty string, the same digest the md5
    // "empty" row expects.
    QCOMPARE(GetMachineCode(), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
}

void TestMachineCode::buildOverFixtures_data()
{
    QTest::addColumn<Fixture>("tree");
    QTest::addColumn<bool>("plainUser");
    QTest::addColumn<bool>("result");
    QTest::addColumn<TDeviceInfo>("expected");

    const TDeviceInfo full = machineRecord();
    QTest::newRow("full firmware tables") << machine() << false << true << full;

    // Without any firmware files, the nine firmware fields stay "old" and the build returns false.
    // Drives, addresses and the system name are still collected.
    TDeviceInfo noDmi = full;
    for (QString *f : {&noDmi.Vendor, &noDmi.IdentifyingNumber, &noDmi.ProductVersion,
                       &noDmi.ProductName, &noDmi.ProductUUID, &noDmi.BoardSerial,
                       &noDmi.BoardManufacturer, &noDmi.BoardProduct, &noDmi.BiosSerial}) {
        *f = QStringLiteral("old");
    }
    QTest::newRow("no firmware tables: values kept, false")
        << Fixture(machine()).remove(QStringLiteral("sys/class/dmi")) << false << false << noDmi;

    // Serials the plain user cannot read come out empty, not "old". The UUID is then derived from
    // etc/machine-id.
    TDeviceInfo rootOnly = full;
    rootOnly.IdentifyingNumber = QString();
    rootOnly.BiosSerial = QString();
    rootOnly.BoardSerial = QString();
    // Derived from the fixture's machine-id, never the machine-id itself.
    rootOnly.ProductUUID = QStringLiteral("D9B30D7E-1B3B-4CF4-9FB1-36B98B550324");
    QTest::newRow("root-only serials read by a plain user")
        << (machine()
                .rootOnly(dmi + QStringLiteral("product_serial"), "PF1ABCDE\n")
                .rootOnly(dmi + QStringLiteral("board_serial"), "L1HF81E00AB\n")
                .rootOnly(dmi + QStringLiteral("product_uuid"),
                          "4c4c4544-0042-3510-8052-b4c04f4b4e32\n"))
        << true << true << rootOnly;

    // With neither the UUID file nor a machine-id, the UUID is empty; the build still returns
    // true.
    TDeviceInfo noMachineId = rootOnly;
    noMachineId.ProductUUID = QString();
    QTest::newRow("root-only uuid without machine-id")
        << Fixture(machine()
                       .rootOnly(dmi + QStringLiteral("product_serial"), "PF1ABCDE\n")
                       .rootOnly(dmi + QStringLiteral("board_serial"), "L1HF81E00AB\n")
                       .rootOnly(dmi + QStringLiteral("product_uuid"),
                                 "4c4c4544-0042-3510-8052-b4c04f4b4e32\n"))
               .remove(QStringLiteral("etc/machine-id"))
        << true << true << noMachineId;

    // Missing the board serial alone fails the whole board query: all three board fields become
    // "Error" and the build returns false.
    TDeviceInfo nullBoard = full;
    nullBoard.BoardSerial = nullBoard.BoardManufacturer = nullBoard.BoardProduct =
        QStringLiteral("Error");
    QTest::newRow("board serial null: the board query fails")
        << Fixture(machine()).remove(dmi + QStringLiteral("board_serial")) << false << false
        << nullBoard;

    // A serial file holding only a newline reads as an empty value, which counts as success.
    TDeviceInfo emptyBoard = full;
    emptyBoard.BoardSerial = QString();
    QTest::newRow("board serial empty text is a value")
        << machine().file(dmi + QStringLiteral("board_serial"), "\n") << false << true
        << emptyBoard;

    // Without any board_ files, the board fields keep their old values and the build still returns
    // true.
    TDeviceInfo noBoard = full;
    noBoard.BoardSerial = noBoard.BoardManufacturer = noBoard.BoardProduct = QStringLiteral("old");
    QTest::newRow("no baseboard at all: kept, not a failure")
        << Fixture(machine()).remove(dmi + QStringLiteral("board_")) << false << true << noBoard;

    // Missing the product name marks all five product fields "Error", the vendor and serial
    // included.
    TDeviceInfo nullName = full;
    nullName.Vendor = nullName.IdentifyingNumber = nullName.ProductVersion = nullName.ProductName =
        nullName.ProductUUID = QStringLiteral("Error");
    QTest::newRow("product name null: the product query fails")
        << Fixture(machine()).remove(dmi + QStringLiteral("product_name")) << false << false
        << nullName;

    // Every occurrence of the word from the row name, in any case, is removed together with one
    // blank that follows it. The blank left before the newline stays in the value.
    TDeviceInfo thinkpads = full;
    thinkpads.ProductVersion = QStringLiteral("T480 Carbon ");
    QTest::newRow("ThinkPad in any case, start and middle")
        << machine().file(dmi + QStringLiteral("product_version"),
                          "THINKPAD T480 thinkPad Carbon ThinkPad \n")
        << false << true << thinkpads;

    TDeviceInfo plain = full;
    plain.ProductVersion = QStringLiteral("ThinkPadX1");
    QTest::newRow("ThinkPad without its blank stays")
        << machine().file(dmi + QStringLiteral("product_version"), "ThinkPadX1\n") << false << true
        << plain;

    // Only eth0 and eth1 are removed. lo and veth0 are left behind and are not counted, so the
    // address field keeps "old".
    TDeviceInfo noAdapter = full;
    noAdapter.MacAddresses = QStringLiteral("old");
    QTest::newRow("no adapter: kept, other steps run")
        << Fixture(machine()).remove(QStringLiteral("sys/class/net/eth")) << false << true
        << noAdapter;

    // Drives are joined in name order vda, vdb, vdc. The empty serial of vdb stays as an empty
    // part between two separators.
    TDeviceInfo threeDisks = full;
    threeDisks.DiskSerials = QStringLiteral("S1__S3");
    QTest::newRow("three drives, middle serial empty")
        << (Fixture(machine()).remove(QStringLiteral("sys/block")) +
            disks({{QStringLiteral("vdc"), "S3\n"},
                   {QStringLiteral("vda"), "S1\n"},
                   {QStringLiteral("vdb"), "\n"}}))
        << false << true << threeDisks;

    // A blank-only serial trims to empty, and a leading empty part vanishes from the join.
    TDeviceInfo emptyFirst = full;
    emptyFirst.DiskSerials = QStringLiteral("S2");
    QTest::newRow("first serial empty")
        << (Fixture(machine()).remove(QStringLiteral("sys/block")) +
            disks({{QStringLiteral("sda"), " \n"}, {QStringLiteral("sdb"), "S2\n"}}))
        << false << true << emptyFirst;

    // Kernel order puts sdb and sdz before sdaa, unlike a plain text sort, and the optical drive
    // sr0 is never listed.
    TDeviceInfo natural = full;
    natural.DiskSerials = QStringLiteral("B_Z_AA");
    QTest::newRow("drives in kernel order, optical left out")
        << (Fixture(machine()).remove(QStringLiteral("sys/block")) +
            disks({{QStringLiteral("sdaa"), "AA\n"},
                   {QStringLiteral("sdb"), "B\n"},
                   {QStringLiteral("sdz"), "Z\n"},
                   {QStringLiteral("sr0"), "CD\n"}}))
        << false << true << natural;

    // Missing ostype gives "Unknown" without failing the build.
    TDeviceInfo noOs = full;
    noOs.OSName = QStringLiteral("Unknown");
    QTest::newRow("system not judged")
        << Fixture(machine()).remove(QStringLiteral("proc/sys/kernel/ostype")) << false << true
        << noOs;
}

void TestMachineCode::buildOverFixtures()
{
    QFETCH(Fixture, tree);
    QFETCH(bool, plainUser);
    QFETCH(bool, result);
    QFETCH(TDeviceInfo, expected);

    const QString root = makeRoot(tree);
    QVERIFY(!root.isEmpty());
    TMachineSources sources = CreateMachineSources(root);
    SetMachineSources(sources);
    // Seeding the record with oldRecord makes every field the build skips visible as "old".
    UpdateDeviceInfo([](TDeviceInfo &d) { d = oldRecord(); });

    std::optional<BuildOutcome> out;
    if (plainUser) {
        out = buildAsPlainUser();
    } else {
        const bool r = BuildMachineInfo();
        out = BuildOutcome{r, DeviceInfoSnapshot()};
    }
    QVERIFY(out);
    // The processor is the real one; the fixture covers everything read from files.
    expected.CpuSerial = GetCpuSerial();
    expected.CpuSignature = GetCpuSignature();
    expected.CpuVendors = GetCpuVendors();
    QVERIFY(!expected.CpuVendors.isEmpty());

    // Field-by-field comparisons name the failing field. The whole-record comparison after them
    // also covers Filled and the processor fields.
    QCOMPARE(out->info.Vendor, expected.Vendor);
    QCOMPARE(out->info.IdentifyingNumber, expected.IdentifyingNumber);
    QCOMPARE(out->info.ProductVersion, expected.ProductVersion);
    QCOMPARE(out->info.ProductName, expected.ProductName);
    QCOMPARE(out->info.ProductUUID, expected.ProductUUID);
    QCOMPARE(out->info.BoardSerial, expected.BoardSerial);
    QCOMPARE(out->info.BoardManufacturer, expected.BoardManufacturer);
    QCOMPARE(out->info.BoardProduct, expected.BoardProduct);
    QCOMPARE(out->info.BiosSerial, expected.BiosSerial);
    QCOMPARE(out->info.DiskSerials, expected.DiskSerials);
    QCOMPARE(out->info.MacAddresses, expected.MacAddresses);
    QCOMPARE(out->info.OSName, expected.OSName);
    QCOMPARE(out->info, expected);
    QCOMPARE(out->result, result);
}

void TestMachineCode::productUuidWithoutFirmwareUuid_data()
{
    QTest::addColumn<Fixture>("tree");
    QTest::addColumn<bool>("plainUser");
    QTest::addColumn<QString>("uuid");

    // Expected values worked out once with Python's hmac: HMAC-SHA256 keyed by the machine id's
    // 16 bytes over the application id's, the first 16 bytes with the version 4 and variant bits.
    const QByteArray machineId = "c572ca3eb2b04f82b214958b88631314\n";
    const QString derived = QStringLiteral("BB3E0A01-1418-4367-AF19-A30E7230BEFC");
    const QString firmware = QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4B4E32");
    const QString uuidFile = dmi + QStringLiteral("product_uuid");
    const QString idFile = QStringLiteral("etc/machine-id");
    const Fixture withId = machine().file(idFile, machineId);
    const Fixture withoutId = Fixture(machine()).remove(idFile);

    QTest::newRow("uuid present") << withId << false << firmware;
    QTest::newRow("uuid present, no machine-id") << withoutId << false << firmware;
    QTest::newRow("uuid missing") << Fixture(withId).remove(uuidFile) << false << derived;
    QTest::newRow("uuid missing, no machine-id")
        << Fixture(withoutId).remove(uuidFile) << false << QString();
    QTest::newRow("uuid unreadable")
        << Fixture(withId).rootOnly(uuidFile, "4c4c4544-0042-3510-8052-b4c04f4b4e32\n") << true
        << derived;
    QTest::newRow("uuid unreadable, no machine-id")
        << Fixture(withoutId).rootOnly(uuidFile, "4c4c4544-0042-3510-8052-b4c04f4b4e32\n") << true
        << QString();
    QTest::newRow("uuid missing, machine-id not yet written")
        << Fixture(withId).remove(uuidFile).file(idFile, "uninitialized\n") << false << QString();
    QTest::newRow("uuid missing, machine-id all zeros")
        << Fixture(withId).remove(uuidFile).file(idFile, QByteArray(32, '0') + '\n') << false
        << QString();
}

void TestMachineCode::productUuidWithoutFirmwareUuid()
{
    QFETCH(Fixture, tree);
    QFETCH(bool, plainUser);
    QFETCH(QString, uuid);

    const QString root = makeRoot(tree);
    QVERIFY(!root.isEmpty());
    // Installing new sources and clearing the record before each build proves that a derived UUID
    // comes again from the files alone.
    auto build = [&] {
        // Fresh sources each time: nothing is remembered between runs but the files.
        SetMachineSources(CreateMachineSources(root));
        ClearDeviceInfo();
        return plainUser ? buildAsPlainUser()
                         : std::optional<BuildOutcome>({BuildMachineInfo(), DeviceInfoSnapshot()});
    };
    const std::optional<BuildOutcome> first = build();
    QVERIFY(first);
    // A UUID the firmware does not give is no failure of the product query.
    QVERIFY(first->result);
    QCOMPARE(first->info.Vendor, QStringLiteral("LENOVO"));
    QCOMPARE(first->info.ProductName, QStringLiteral("20L5CTO1WW"));
    // Nothing that leaves the machine holds its machine-id, in any spelling.
    const QString deviceId = ComputeDeviceId(first->info);
    QFile idFile(root + QStringLiteral("/etc/machine-id"));
    if (idFile.open(QIODevice::ReadOnly)) {
        const QString id = QString::fromLatin1(idFile.readAll().trimmed());
        for (const QString &sent : {first->info.ProductUUID, deviceId}) {
            // Dashes are removed and case is ignored, so neither the UUID nor the device ID can
            // contain the machine-id text in any form.
            QVERIFY2(!QString(sent).remove(u'-').contains(id, Qt::CaseInsensitive),
                     qPrintable(sent));
        }
    }

    QCOMPARE(first->info.ProductUUID, uuid);
    if (!uuid.isEmpty()) {
        // The device ID is the UUID in lower case without dashes.
        QCOMPARE(deviceId, uuid.toLower().remove(u'-'));
    }

    const std::optional<BuildOutcome> second = build();
    QVERIFY(second);
    // Repeating the derivation on the same files must give the same UUID, or an empty one again.
    QCOMPARE(second->info.ProductUUID, first->info.ProductUUID);
}

void TestMachineCode::joinRules_data()
{
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("joined");
    const QString u = QStringLiteral("_");
    const QString c = QStringLiteral(",");
    QTest::newRow("none") << QStringList() << u << QString();
    QTest::newRow("one") << QStringList{QStringLiteral("A")} << u << QStringLiteral("A");
    QTest::newRow("middle empty") << QStringList{QStringLiteral("A"), QString(),
                                                 QStringLiteral("C")}
                                  << u << QStringLiteral("A__C");
    // As the drive serials show, empty parts before the first value are dropped, while empty parts
    // later on are kept.
    QTest::newRow("leading empties vanish")
        << QStringList{QString(), QString(), QStringLiteral("B")} << u << QStringLiteral("B");
    QTest::newRow("trailing empty stays")
        << QStringList{QStringLiteral("A"), QString()} << u << QStringLiteral("A_");
    QTest::newRow("adapters, no blank")
        << QStringList{QStringLiteral("00-11"), QStringLiteral("22-33")} << c
        << QStringLiteral("00-11,22-33");
}

void TestMachineCode::joinRules()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, separator);
    QFETCH(QString, joined);
    // Only the first character of the separator column is passed.
    QCOMPARE(JoinSerials(parts, separator.front()), joined);
}

void TestMachineCode::formatMacAddress_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    // Each byte becomes two capital hex digits joined by '-', for any count of bytes. No bytes
    // give an empty string.
    QTest::newRow("six bytes") << QByteArray::fromHex("001b210a0bfe")
                               << QStringLiteral("00-1B-21-0A-0B-FE");
    QTest::newRow("one byte") << QByteArray::fromHex("a0") << QStringLiteral("A0");
    QTest::newRow("none") << QByteArray() << QString();
    QTest::newRow("eight bytes") << QByteArray::fromHex("0102030405060708")
                                 << QStringLiteral("01-02-03-04-05-06-07-08");
}

void TestMachineCode::formatMacAddress()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(FormatMacAddress(bytes), text);
    // The pointer-and-length overload must agree with the QByteArray overload on every row.
    QCOMPARE(
        FormatMacAddress(reinterpret_cast<const quint8 *>(bytes.constData()), int(bytes.size())),
        text);
}

void TestMachineCode::md5_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("digest");
    QTest::newRow("empty") << QString() << QStringLiteral("D41D8CD98F00B204E9800998ECF8427E");
    QTest::newRow("abc") << QStringLiteral("abc")
                         << QStringLiteral("900150983CD24FB0D6963F7D28E17F72");
    QTest::newRow("chinese") << QStringLiteral("棉花纤维检验室")
                             << QStringLiteral("559A5E15F78EA5063D2A676D2F533C6E");
}

void TestMachineCode::md5()
{
    QFETCH(QString, text);
    QFETCH(QString, digest);
    // The digest is expected as 32 capital hex digits.
    QCOMPARE(GetMD5Text(text), digest);
}

void TestMachineCode::machineCodeCoversNineFields()
{
    // Every field gets a distinct letter; only nine of them, in order, make the string.
    UpdateDeviceInfo([](TDeviceInfo &d) {
        d.CpuSerial = QStringLiteral("a");
        d.CpuSignature = QStringLiteral("b");
        d.CpuVendors = QStringLiteral("c");
        d.DiskSerials = QStringLiteral("d");
        d.Vendor = QStringLiteral("e");
        d.IdentifyingNumber = QStringLiteral("f");
        d.ProductVersion = QStringLiteral("g");
        d.ProductName = QStringLiteral("h");
        d.BoardSerial = QStringLiteral("i");
        d.BiosSerial = QStringLiteral("X");
        d.MacAddresses = QStringLiteral("X");
        d.OSName = QStringLiteral("X");
        d.ProductUUID = QStringLiteral("X");
        d.BoardManufacturer = QStringLiteral("X");
        d.BoardProduct = QStringLiteral("X");
    });
    // Exactly CpuSerial, CpuSignature, CpuVendors, DiskSerials, Vendor, IdentifyingNumber,
    // ProductVersion, ProductName and BoardSerial are joined, in that order, with no separator.
    // Every "X" field is left out.
    QCOMPARE(GetMachineString(), QStringLiteral("abcdefghi"));
    QCOMPARE(GetMachineCode(), GetMD5Text(QStringLiteral("abcdefghi")));
    // Setting Filled must not change the machine string.
    SetDeviceInfoFilled(true);
    QVERIFY(DeviceInfoSnapshot().Filled);
    QCOMPARE(GetMachineString(), QStringLiteral("abcdefghi"));
    ClearDeviceInfo();
    QCOMPARE(DeviceInfoSnapshot(), TDeviceInfo());
}

void TestMachineCode::osTable_data()
{
    QTest::addColumn<TOSVersionFacts>("facts");
    QTest::addColumn<QString>("token");
    using P = TOSPlatform;
    // Builds NT facts; arch and the R2 flag default to 0 and false.
    auto nt = [](int major, int minor, int type, int arch = 0, bool r2 = false) {
        return TOSVersionFacts{P::WindowsNT, major, minor, type, arch, r2};
    };
    QTest::newRow("9x") << TOSVersionFacts{P::Windows9x, 4, 10, 0, 0, false}
                        << QStringLiteral("Win95/98");
    QTest::newRow("win32s") << TOSVersionFacts{P::Win32s, 3, 1, 0, 0, false}
                            << QStringLiteral("Unknown");
    QTest::newRow("unknown platform") << TOSVersionFacts{} << QStringLiteral("Unknown");
    QTest::newRow("2000") << nt(5, 0, 1) << QStringLiteral("Win2000");
    QTest::newRow("xp") << nt(5, 1, 1) << QStringLiteral("WinXP");
    QTest::newRow("2003 r2") << nt(5, 2, 3, 0, true) << QStringLiteral("WinServer2003R2");
    // On 5.2, the R2 flag decides before the product type and architecture are looked at.
    QTest::newRow("r2 flag wins over x64 workstation")
        << nt(5, 2, 1, 9, true) << QStringLiteral("WinServer2003R2");
    QTest::newRow("xp x64") << nt(5, 2, 1, 9) << QStringLiteral("WinXP");
    // A 5.2 workstation counts as XP only with architecture 9; with 0 it is a server.
    QTest::newRow("5.2 x86 workstation") << nt(5, 2, 1, 0) << QStringLiteral("WinServer2003");
    QTest::newRow("2003") << nt(5, 2, 3, 9) << QStringLiteral("WinServer2003");
    QTest::newRow("vista") << nt(6, 0, 1) << QStringLiteral("WinVista");
    // On 6.0, only types 2 and 3 count as servers, so type 0 from a failed query still gives the
    // workstation name.
    QTest::newRow("vista, extended query failed") << nt(6, 0, 0) << QStringLiteral("WinVista");
    QTest::newRow("2008") << nt(6, 0, 3) << QStringLiteral("WinServer2008");
    QTest::newRow("domain controller 2008") << nt(6, 0, 2) << QStringLiteral("WinServer2008");
    QTest::newRow("7") << nt(6, 1, 1) << QStringLiteral("Win7");
    QTest::newRow("2008 r2") << nt(6, 1, 3) << QStringLiteral("WinServer2008R2");
    // Versions the table does not list, both older and newer, fall back to the generic token.
    QTest::newRow("8") << nt(6, 2, 1) << QStringLiteral("WinNT");
    QTest::newRow("8.1") << nt(6, 3, 1) << QStringLiteral("WinNT");
    QTest::newRow("10") << nt(10, 0, 1) << QStringLiteral("WinNT");
    QTest::newRow("nt4") << nt(4, 0, 1) << QStringLiteral("WinNT");
    QTest::newRow("linux") << TOSVersionFacts{P::Linux, 6, 1, 0, 0, false}
                           << QStringLiteral("Linux");
}

void TestMachineCode::osTable()
{
    QFETCH(TOSVersionFacts, facts);
    QFETCH(QString, token);
    QCOMPARE(OSNameFromFacts(facts), token);
}

void TestMachineCode::names()
{
    const QString root = makeRoot(system());
    QVERIFY(!root.isEmpty());
    TMachineSources s = CreateMachineSources(root);
    SetMachineSources(s);
    // The computer name comes from proc/sys/kernel/hostname with its newline removed.
    QCOMPARE(GetLocalComputerName(), QStringLiteral("lab-pc-07"));
    QCOMPARE(GetOSName(), QStringLiteral("Linux"));

    const QString bare = makeRoot(Fixture().dir(QStringLiteral("etc")));
    QVERIFY(!bare.isEmpty());
    SetMachineSources(CreateMachineSources(bare));
    // In a tree with no kernel files, the computer name is empty while the OS name is "Unknown".
    QCOMPARE(GetLocalComputerName(), QString());
    QCOMPARE(GetOSName(), QStringLiteral("Unknown"));
    // The user name does not come from the tree: it is the effective user's.
    const passwd *pw = getpwuid(geteuid());
    QVERIFY(pw);
    QCOMPARE(GetLocalUserName(), QString::fromLocal8Bit(pw->pw_name));

    // Only the name source is swapped; the other sources stay on the first tree.
    s.Names = std::make_shared<FailingNames>();
    SetMachineSources(s);
    QCOMPARE(GetLocalComputerName(), QString());
    QCOMPARE(GetLocalUserName(), QStringLiteral("Unknown"));
}

void TestMachineCode::liveMachine()
{
    // The real sources on this machine, checked against what the kernel shows elsewhere.
    const bool ok = BuildMachineInfo();
    const TDeviceInfo d = DeviceInfoSnapshot();
    // The build succeeds exactly when the machine has a firmware table folder.
    QCOMPARE(ok, QFileInfo(QStringLiteral("/sys/class/dmi/id")).isDir());

    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    QVERIFY(cpuinfo.open(QIODevice::ReadOnly));
    const QString info = QString::fromLatin1(cpuinfo.readAll());
    QString vendors;
    int family = -1;
    int model = -1;
    // vendor_id lines are joined over every processor, while family and model come from the first
    // processor only.
    for (const QString &line : info.split(QLatin1Char('\n'))) {
        const QString key = line.section(QLatin1Char(':'), 0, 0).trimmed();
        const QString value = line.section(QLatin1Char(':'), 1).trimmed();
        if (key == QStringLiteral("vendor_id")) {
            vendors += value;
        } else if (key == QStringLiteral("cpu family") && family < 0) {
            family = value.toInt();
        } else if (key == QStringLiteral("model") && model < 0) {
            model = value.toInt();
        }
    }
#if defined(__x86_64__) || defined(__i386__)
    QCOMPARE(d.CpuVendors, vendors);
    // On these processors the serial is expected as six groups of four zeros.
    QCOMPARE(d.CpuSerial, QStringLiteral("0000-0000-0000-0000-0000-0000"));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{8}){3}$"))
                .match(d.CpuSignature)
                .hasMatch());
    // The first group of the signature holds the processor's signature word. The extended family
    // is added only when the base family is 0xf, and the extended model only for base families 6
    // and 0xf. For example, 0x000906EA gives family 6 and model (0x9 << 4) | 0xE = 158.
    const uint eax = d.CpuSignature.left(8).toUInt(nullptr, 16);
    const uint baseFamily = (eax >> 8) & 0xf;
    const uint fam = baseFamily == 0xf ? baseFamily + ((eax >> 20) & 0xff) : baseFamily;
    const uint mod = (baseFamily == 6 || baseFamily == 0xf)
                         ? (((eax >> 16) & 0xf) << 4) | ((eax >> 4) & 0xf)
                         : (eax >> 4) & 0xf;
    QCOMPARE(int(fam), family);
    QCOMPARE(int(mod), model);
#endif
    QCOMPARE(d.OSName, QStringLiteral("Linux"));

    // Every address reported is a non-loopback link-layer address the kernel lists.
    QStringList kernel;
    ifaddrs *list = nullptr;
    QCOMPARE(getifaddrs(&list), 0);
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        // Only link-layer entries of adapters that are not loopback are collected, formatted the
        // same way as the record's list.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && !(a->ifa_flags & IFF_LOOPBACK)) {
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
            kernel << FormatMacAddress(ll->sll_addr, ll->sll_halen);
        }
    }
    freeifaddrs(list);
    // An empty list cannot be checked entry by entry, so it passes.
    if (!d.MacAddresses.isEmpty()) {
        for (const QString &m : d.MacAddresses.split(QLatin1Char(','))) {
            QVERIFY2(kernel.contains(m), qPrintable(m));
        }
    }

    // A second run on an unchanged machine gives the same record and code.
    const QString code = GetMachineCode();
    QCOMPARE(BuildMachineInfo(), ok);
    QCOMPARE(DeviceInfoSnapshot(), d);
    QCOMPARE(GetMachineCode(), code);
}

void TestMachineCode::readersNeverSeeHalfRecord()
{
    const QString rootA = makeRoot(machine());
    const QString rootB =
        makeRoot(machine()
                     .file(dmi + QStringLiteral("sys_vendor"), "Dell Inc.\n")
                     .file(dmi + QStringLiteral("product_serial"), "7XK2Q93\n")
                     .file(dmi + QStringLiteral("board_serial"), "/7XK2Q93/CN1296/\n")
                     .file(QStringLiteral("sys/block/vda/serial"), "B-DISK\n"));
    QVERIFY(!rootA.isEmpty() && !rootB.isEmpty());
    const TMachineSources a = CreateMachineSources(rootA);
    const TMachineSources b = CreateMachineSources(rootB);

    SetMachineSources(a);
    BuildMachineInfo();
    const TDeviceInfo recA = DeviceInfoSnapshot();
    SetMachineSources(b);
    BuildMachineInfo();
    const TDeviceInfo recB = DeviceInfoSnapshot();
    // The two records must differ, or a torn snapshot could not be told apart from a whole one.
    QVERIFY(recA != recB);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // The writer alternates sources and rebuilds without pause, so snapshots are taken
            // while builds are in progress.
            SetMachineSources(i % 2 ? a : b);
            BuildMachineInfo();
        }
    });
    int torn = 0;
    int seen = 0;
    for (; seen < 20000; ++seen) {
        const TDeviceInfo s = DeviceInfoSnapshot();
        // A snapshot matching neither record would mean fields from two builds were mixed.
        if (s != recA && s != recB) {
            ++torn;
        }
    }
    stop = true;
    writer.join();
    QCOMPARE(torn, 0);
}

void TestMachineCode::deviceIdOnlyFromCollectedRecord()
{
    // What an empty record would give, the same on every machine.
    const QString emptyRecordId = GetMD5Text(GetMD5Text(QString())).toLower();
    // The fixture's firmware UUID in lower case without dashes, the form 981 checks.
    const QString firmwareId = QStringLiteral("4c4c4544004235108052b4c04f4b4e32");

    // Nothing collected yet: the first report collects the identity itself.
    const QString plain = makeRoot(machine());
    QVERIFY(!plain.isEmpty());
    SetMachineSources(CreateMachineSources(plain));
    // Clearing the agent state makes GetDeviceId find no stored identifier, so it has to collect
    // one.
    UmsAgent::ResetState();
    QCOMPARE(GetDeviceId(), firmwareId);
    QCOMPARE(DeviceInfoSnapshot().ProductUUID,
             QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4B4E32"));

    // A collection is running on another thread (held at the UUID, a pipe nobody has written
    // yet) when a report needs the identifier: it waits for that collection.
    const QString held = makeRoot(machine().fifo(dmi + QStringLiteral("product_uuid")));
    QVERIFY(!held.isEmpty());
    SetMachineSources(CreateMachineSources(held));
    ClearDeviceInfo();
    UmsAgent::ResetState();
    // The collection blocks once it reaches product_uuid, because the pipe has no writer yet.
    std::thread registration([] { BuildMachineInfo(); });
    const QByteArray fifoPath =
        QFile::encodeName(held + u'/' + dmi + QStringLiteral("product_uuid"));
    int writer = -1;
    // Opening a pipe for writing without blocking fails until someone has it open for reading.
    // Polling for up to 10 seconds therefore detects the moment the collection reaches it.
    for (QDeadlineTimer d(10000); writer < 0 && !d.hasExpired(); QThread::msleep(10)) {
        writer = ::open(fifoPath.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // once read
    }
    const bool reached = writer >= 0;
    if (!reached) {
        // Never read: still let a late reader through, so the threads end.
        writer = ::open(fifoPath.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    QString reported;
    // Asked for while the collection is held, this ID must wait for that collection rather than
    // hash the still empty record.
    std::thread window([&reported] { reported = GetDeviceId(); });
    QThread::msleep(300); // time for the report to reach the identity
    const QByteArray uuid = "4c4c4544-0042-3510-8052-b4c04f4b4e32\n";
    // Writing the UUID and closing the pipe gives the held reader its line and then end of file,
    // so the collection can finish.
    if (writer >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(writer, uuid.constData(), size_t(uuid.size()));
        ::close(writer);
    }
    // Both threads are joined before any check, since a check that fails returns at once, and a
    // std::thread destroyed while still joinable ends the program.
    registration.join();
    window.join();
    QVERIFY(reached);
    // A report that did not wait would give the empty-record ID, identical on every machine.
    QVERIFY(reported != emptyRecordId);
    QCOMPARE(reported, firmwareId);
}

QTEST_GUILESS_MAIN(TestMachineCode)
#include "tst_machinecode.moc"
