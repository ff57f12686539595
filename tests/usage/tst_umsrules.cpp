// The usage client's rules that need no peer: form encoding, address splitting, the request
// handed to the platform, and the machine values with their fall-backs.

#include "UnMachineCode.h"
#include "UnUmsAgent.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <thread>

using Json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

// Lets QTest data columns carry an optional host name. An empty optional means the name could not
// be read, which differs from a name that is an empty string.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A host-name source that returns whatever the test stores in it, including no value at all.
struct FakeNames : IHostNameSource {
    std::optional<QString> computer;
    std::optional<QString> user;
    std::optional<QString> ComputerName() const override { return computer; }
    std::optional<QString> UserName() const override { return user; }
};

// Swaps in host names for the length of one test.
class NamesScope {
public:
    // Copies the current sources, replaces only Names and installs the copy, so every other source
    // stays as it was.
    NamesScope(std::optional<QString> computer, std::optional<QString> user)
        : m_saved(MachineSources())
    {
        auto names = std::make_shared<FakeNames>();
        names->computer = std::move(computer);
        names->user = std::move(user);
        TMachineSources s = m_saved;
        s.Names = names;
        SetMachineSources(s);
    }
    // Puts the saved sources back when the scope ends, including when a QTest check fails and
    // returns from the test function early.
    ~NamesScope() { SetMachineSources(m_saved); }

private:
    TMachineSources m_saved;
};

// Decodes form text by hand: '+' back to space first, then the percent escapes. The order matters,
// because a literal plus arrives as %2B and must stay a plus after decoding.
Json bodyJson(const QByteArray &form)
{
    Q_ASSERT(form.startsWith("content="));
    QByteArray plus = form.mid(8);
    plus.replace('+', ' ');
    return Json::parse(QByteArray::fromPercentEncoding(plus).toStdString());
}

QString str(const Json &j, const char *key)
{
    return QString::fromStdString(j.at(key).get<std::string>());
}

// The shape of a lowercase MD5 hex text: exactly 32 characters from 0-9 and a-f.
const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));

} // namespace

// Tests the client's functions directly, with no server. Machine values come from the device info
// set in initTestCase and from swapped host-name sources, and each test clears the fields it
// changed.
class TestUmsRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void formEncoding_data();
    void formEncoding();
    void formEncodingAllBytes();
    void splitUrl_data();
    void splitUrl();
    void postRequest_data();
    void postRequest();

    void dateTimeText();
    void deviceId_data();
    void deviceId();
    void deviceIdIsCached();
    void imeiAndImsi_data();
    void imeiAndImsi();
    void deviceName_data();
    void deviceName();
    void osVersion_data();
    void osVersion();
    void processorBrand_data();
    void processorBrand();
    void coreCount_data();
    void coreCount();
    void processorOfThisMachine();
    void localeId_data();
    void localeId();
    void languageFromEnvironment_data();
    void languageFromEnvironment();
    void screenResolution_data();
    void screenResolution();
    void saltKeptPerUser();
    void defaultStoreIsPerUser();

    void userIdFallback_data();
    void userIdFallback();
    void activityLogTimes_data();
    void activityLogTimes();
    void sessionIdNamesCallingThread();
    void valuesAreEscaped();

private:
    // All user-store files live here, so the salt tests write only into a temporary directory.
    QTemporaryDir m_dir;
};

void TestUmsRules::initTestCase()
{
    QVERIFY(m_dir.isValid());
    UmsPlatform::SetUserStoreFile(m_dir.filePath(QStringLiteral("usage.ini")));
    UpdateDeviceInfo([](TDeviceInfo &d) {
        // Starts from an empty record. Filled marks it as already collected, so the values below
        // are the only ones used.
        d = TDeviceInfo{};
        d.Filled = true;
        d.CpuSignature = QStringLiteral("000906EA-00100800-7FFAFBBF-BFEBFBFF");
        // The only MAC address. imeiAndImsi uses its digest as the imsi fall-back.
        d.MacAddresses = QStringLiteral("52-54-00-12-34-56");
    });
}

// ---- Encoding and addresses ------------------------------------------------------------------

void TestUmsRules::formEncoding_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("letters and digits") << QByteArray("AZaz09") << QByteArray("AZaz09");
    // These punctuation marks are sent unchanged.
    QTest::newRow("kept specials") << QByteArray("!$'()*-.@_") << QByteArray("!$'()*-.@_");
    // Each space becomes its own '+', so two spaces give "++".
    QTest::newRow("space") << QByteArray("a b  c") << QByteArray("a+b++c");
    QTest::newRow("json punctuation") << QByteArray("{\":,}") << QByteArray("%7B%22%3A%2C%7D");
    // '~' is escaped along with the other ASCII marks, and '+' itself becomes %2B.
    QTest::newRow("other ascii") << QByteArray("~#%&+/=?[]\\^`|<>;")
                                 << QByteArray(
                                        "%7E%23%25%26%2B%2F%3D%3F%5B%5D%5C%5E%60%7C%3C%3E%3B");
    // The NUL is appended separately, because a char literal would end at it. The length of 4
    // keeps the first four bytes of the literal.
    QTest::newRow("controls") << QByteArray("\t\r\n\x7f", 4) + QByteArray(1, '\0')
                              << QByteArray("%09%0D%0A%7F%00");
    QTest::newRow("high bytes") << QByteArray("\xff\x80\xab") << QByteArray("%FF%80%AB");
    // Each UTF-8 byte is escaped in upper-case hex. The ASCII ':' becomes %3A and '(' stays as it
    // is.
    QTest::newRow("chinese label")
        << QStringLiteral(u"打开连结池监测:(单位:").toUtf8()
        << QByteArray("%E6%89%93%E5%BC%80%E8%BF%9E%E7%BB%93%E6%B1%A0%E7%9B%91%E6%B5%8B%3A(%E5%8D%95"
                      "%E4%BD%8D%3A");
    // Empty input gives empty output.
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestUmsRules::formEncoding()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(UmsFormEncode(input), expected);
}

void TestUmsRules::formEncodingAllBytes()
{
    // Cross-check every byte against Qt's encoder configured to the same rule.
    for (int b = 0; b < 256; ++b) {
        const QByteArray one(1, char(b));
        // By default toPercentEncoding keeps letters, digits and -._~. The first argument adds
        // !$'()*@ to the kept set and the second forces ~ to be escaped. Space is the only byte
        // handled apart, as '+' instead of %20.
        QByteArray qt = one.toPercentEncoding("!$'()*@", "~");
        if (b == ' ')
            qt = "+";
        QCOMPARE(UmsFormEncode(one), qt);
    }
}

void TestUmsRules::splitUrl_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("port");
    // With no port given, 80 is assumed.
    QTest::newRow("service address")
        << QStringLiteral("http://stats.example/mtj/index.php?/ums/postEvent")
        << QStringLiteral("stats.example") << QStringLiteral("/mtj/index.php?/ums/postEvent") << 80;
    QTest::newRow("capital scheme and port")
        << QStringLiteral("HTTP://Stats.Example:8080/a?b/c") << QStringLiteral("Stats.Example")
        << QStringLiteral("/a?b/c") << 8080;
    QTest::newRow("mixed-case scheme, no path")
        << QStringLiteral("HtTp://host") << QStringLiteral("host") << QStringLiteral("/") << 80;
    QTest::newRow("secure scheme is not recognised")
        << QStringLiteral("https://host/x") << QStringLiteral("https") << QStringLiteral("//host/x")
        << 80;
    // A port that cannot be read falls back to 80, but the host still ends at the colon.
    QTest::newRow("port not a number") << QStringLiteral("http://host:abc/x")
                                       << QStringLiteral("host") << QStringLiteral("/x") << 80;
    QTest::newRow("empty port") << QStringLiteral("http://host:/x") << QStringLiteral("host")
                                << QStringLiteral("/x") << 80;
    // "1:2" is not a number, so 80 is used.
    QTest::newRow("second colon") << QStringLiteral("http://host:1:2/x") << QStringLiteral("host")
                                  << QStringLiteral("/x") << 80;
    QTest::newRow("port 443") << QStringLiteral("http://host:443") << QStringLiteral("host")
                              << QStringLiteral("/") << 443;
    // An address without a scheme is split the same way.
    QTest::newRow("no scheme") << QStringLiteral("host:81/x") << QStringLiteral("host")
                               << QStringLiteral("/x") << 81;
    // A path-only address gives an empty host.
    QTest::newRow("empty base address")
        << QStringLiteral("/ums/postEvent") << QString() << QStringLiteral("/ums/postEvent") << 80;
    // Empty input gives the path "/" and port 80.
    QTest::newRow("nothing") << QString() << QString() << QStringLiteral("/") << 80;
}

void TestUmsRules::splitUrl()
{
    QFETCH(QString, address);
    // The outputs start out with other values, so a branch that forgets to assign one fails the
    // comparison.
    QString host = QStringLiteral("stale");
    QString path = QStringLiteral("stale");
    int port = -1;
    // Results come back through the reference arguments; the return value is not used.
    SplitUrl(address, host, path, port);
    QTEST(host, "host");
    QTEST(path, "path");
    QTEST(port, "port");
}

void TestUmsRules::postRequest_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << QStringLiteral("http://127.0.0.1:8080/mtj/index.php?/ums/posttag")
                           << QByteArray("127.0.0.1") << 8080
                           << QByteArray("/mtj/index.php?/ums/posttag") << false;
    // TLS is chosen by the port number alone, not by the scheme: 443 turns it on.
    QTest::newRow("443 selects tls")
        << QStringLiteral("http://stats.example:443/x") << QByteArray("stats.example") << 443
        << QByteArray("/x") << true;
    QTest::newRow("capital scheme, 443")
        << QStringLiteral("HTTP://stats.example:443") << QByteArray("stats.example") << 443
        << QByteArray("/") << true;
    // Only 443 selects TLS; 8443 stays plain.
    QTest::newRow("8443 stays plain")
        << QStringLiteral("http://stats.example:8443/x") << QByteArray("stats.example") << 8443
        << QByteArray("/x") << false;
}

void TestUmsRules::postRequest()
{
    QFETCH(QString, address);
    const auto r = HttpPostRequest(address, "content=%7B%7D");
    QTEST(r.host, "host");
    QTEST(r.port, "port");
    QTEST(r.path, "path");
    QTEST(r.tls, "tls");
    QCOMPARE(r.userAgent, QByteArray("UserAgent"));
    QCOMPARE(r.headerLine, QByteArray("Content-Type: application/x-www-form-urlencoded"));
    QCOMPARE(r.body, QByteArray("content=%7B%7D"));
    // Each phase of the exchange is cut after 3000 ms without progress.
    QCOMPARE(r.phaseTimeoutMs, 3000);
}

// ---- Values --------------------------------------------------------------------------------

void TestUmsRules::dateTimeText()
{
    // Each field is zero-padded to two digits, so 7:08:09 gives 07:08:09.
    QCOMPARE(DateTimeText(QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9))),
             QStringLiteral("2024-03-05 07:08:09"));
    QCOMPARE(DateTimeText(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59))),
             QStringLiteral("1999-12-31 23:59:59"));
    // The current time uses the same text shape.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                .match(GetNowText())
                .hasMatch());
}

void TestUmsRules::deviceId_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("expected"); // empty: the machine-code digest
    QTest::newRow("uuid") << QStringLiteral("4C4C4544-0042-3510-8052-B4C04F4E3732")
                          << QStringLiteral("4c4c4544004235108052b4c04f4e3732");
    // A failed query's text is lowered like a UUID and used as it stands.
    QTest::newRow("failed product query") << QStringLiteral("Error") << QStringLiteral("error");
    // An empty UUID leads to the machine-code digest.
    QTest::newRow("empty") << QString() << QString();
    // Nothing is left after the dashes are removed, so the machine-code digest is used as well.
    QTest::newRow("only dashes") << QStringLiteral("----") << QString();
}

void TestUmsRules::deviceId()
{
    QFETCH(QString, uuid);
    QFETCH(QString, expected);
    UpdateDeviceInfo([&](TDeviceInfo &d) { d.ProductUUID = uuid; });
    const QString id = ComputeDeviceId(DeviceInfoSnapshot());
    // Rows with an empty expected column check the fall-back: the lowercase MD5 text of the
    // machine code.
    if (expected.isEmpty()) {
        QVERIFY(hex32.match(id).hasMatch());
        QCOMPARE(id, GetMD5Text(GetMachineCode()).toLower());
    } else {
        QCOMPARE(id, expected);
    }
}

void TestUmsRules::deviceIdIsCached()
{
    // The first GetDeviceId call computes the identifier from this UUID and caches it.
    UpdateDeviceInfo([](TDeviceInfo &d) { d.ProductUUID = QStringLiteral("1111-2222"); });
    const QString first = GetDeviceId();
    QVERIFY(!first.isEmpty());
    UpdateDeviceInfo([](TDeviceInfo &d) { d.ProductUUID = QStringLiteral("CAFE-F00D"); });
    // A fresh computation follows the new UUID: CAFE-F00D becomes cafef00d.
    QCOMPARE(ComputeDeviceId(DeviceInfoSnapshot()), QStringLiteral("cafef00d"));
    // GetDeviceId keeps returning the value cached by the first call.
    QCOMPARE(GetDeviceId(), first);
    // Clears the UUID. The cached identifier stays in place for the rest of the run.
    UpdateDeviceInfo([](TDeviceInfo &d) { d.ProductUUID.clear(); });
}

void TestUmsRules::imeiAndImsi_data()
{
    QTest::addColumn<QString>("ident");
    QTest::addColumn<QString>("board");
    QTest::addColumn<QString>("bios");
    QTest::addColumn<QString>("imei"); // "<code>": machine-code prefix
    QTest::addColumn<QString>("imsi"); // "<mac>": MAC digest prefix
    // imei is the identifying number when there is one. imsi is the BIOS serial when it differs
    // from imei.
    QTest::newRow("all different") << "ID1"
                                   << "BRD"
                                   << "BIOS"
                                   << "ID1"
                                   << "BIOS";
    // Without an identifying number, the board serial becomes imei.
    QTest::newRow("no identifying number") << ""
                                           << "BRD"
                                           << "BIOS"
                                           << "BRD"
                                           << "BIOS";
    // A BIOS serial equal to imei apart from case is passed over in favour of the board serial.
    QTest::newRow("bios equals imei ignoring case") << "abc"
                                                    << "BRD"
                                                    << "ABC"
                                                    << "abc"
                                                    << "BRD";
    // imei takes the BIOS serial when nothing comes before it. imsi may not repeat it, so imsi
    // falls back to the MAC digest.
    QTest::newRow("only bios") << ""
                               << ""
                               << "BIOS"
                               << "BIOS"
                               << "<mac>";
    // Board and BIOS both match imei apart from case, so imsi falls back to the MAC digest.
    QTest::newRow("all equal ignoring case") << "x1"
                                             << "X1"
                                             << "x1"
                                             << "x1"
                                             << "<mac>";
    // With no serials at all, imei is the first 16 characters of the machine code.
    QTest::newRow("all empty") << ""
                               << ""
                               << ""
                               << "<code>"
                               << "<mac>";
    // "Error" counts as an ordinary value: imei keeps it, and both other serials equal it, so imsi
    // falls back to the MAC digest.
    QTest::newRow("failed queries") << "Error"
                                    << "Error"
                                    << "Error"
                                    << "Error"
                                    << "<mac>";
}

void TestUmsRules::imeiAndImsi()
{
    QFETCH(QString, ident);
    QFETCH(QString, board);
    QFETCH(QString, bios);
    QFETCH(QString, imei);
    QFETCH(QString, imsi);
    UpdateDeviceInfo([&](TDeviceInfo &d) {
        d.IdentifyingNumber = ident;
        d.BoardSerial = board;
        d.BiosSerial = bios;
    });
    // The fall-back rows are filled in at run time, because the machine code and the MAC digest
    // are computed.
    if (imei == QLatin1String("<code>"))
        imei = GetMachineCode().left(16);
    // The digest of the MAC text set in initTestCase, cut to 16 characters.
    if (imsi == QLatin1String("<mac>"))
        imsi = GetMD5Text(QStringLiteral("52-54-00-12-34-56")).left(16);
    QCOMPARE(GetImei(), imei);
    QCOMPARE(GetImsi(), imsi);
    // Every row also checks that imsi differs from imei even when case is ignored.
    QVERIFY(GetImsi().compare(GetImei(), Qt::CaseInsensitive) != 0);
    // Clears the serials, so later tests start without them.
    UpdateDeviceInfo([](TDeviceInfo &d) {
        d.IdentifyingNumber.clear();
        d.BoardSerial.clear();
        d.BiosSerial.clear();
    });
}

void TestUmsRules::deviceName_data()
{
    QTest::addColumn<QString>("vendor");
    QTest::addColumn<QString>("product");
    QTest::addColumn<std::optional<QString>>("computer");
    QTest::addColumn<std::optional<QString>>("user");
    QTest::addColumn<QString>("expected");
    // An empty optional means the name could not be read at all.
    const std::optional<QString> none;
    const auto t = [](const char *s) { return std::optional<QString>(QString::fromUtf8(s)); };
    // With both vendor and product present, the computer and user names are not consulted.
    QTest::newRow("vendor and product")
        << "LENOVO"
        << "ThinkCentre M920t" << t("lab pc") << t("op") << "LENOVO-ThinkCentreM920t";
    // A vendor without a product still gets the trailing dash. Blanks are removed and the dot
    // stays.
    QTest::newRow("vendor only") << "Dell Inc."
                                 << "" << t("lab pc") << t("op") << "DellInc.-";
    // Without vendor and product the computer name is used, with its blanks removed.
    QTest::newRow("computer name") << ""
                                   << "" << t("lab pc 3") << t("op") << "labpc3";
    // An empty computer name falls through to the user name.
    QTest::newRow("empty computer name") << ""
                                         << "" << t("") << t("lab user") << "labuser";
    // When no name can be read at all, the result is Unknown.
    QTest::newRow("no names at all") << ""
                                     << "" << none << none << "Unknown";
    // "Error" from a failed query passes as an ordinary vendor and product.
    QTest::newRow("failed product query") << "Error"
                                          << "Error" << t("pc") << t("op") << "Error-Error";
}

void TestUmsRules::deviceName()
{
    QFETCH(QString, vendor);
    QFETCH(QString, product);
    QFETCH(std::optional<QString>, computer);
    QFETCH(std::optional<QString>, user);
    // Scoped, so the fake names are removed again when the test ends.
    NamesScope names(computer, user);
    UpdateDeviceInfo([&](TDeviceInfo &d) {
        d.Vendor = vendor;
        d.ProductName = product;
    });
    QTEST(GetDeviceName(), "expected");
    // Clears vendor and product for later tests.
    UpdateDeviceInfo([](TDeviceInfo &d) {
        d.Vendor.clear();
        d.ProductName.clear();
    });
}

void TestUmsRules::osVersion_data()
{
    QTest::addColumn<QString>("osName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("token") << "WinNT"
                           << "WinNT";
    // Tabs are removed as well as spaces, inside the text and at both ends.
    QTest::newRow("blanks") << "  Win 7 \t"
                            << "Win7";
    // Empty stays empty, with no fall-back text.
    QTest::newRow("empty") << ""
                           << "";
}

void TestUmsRules::osVersion()
{
    QFETCH(QString, osName);
    UpdateDeviceInfo([&](TDeviceInfo &d) { d.OSName = osName; });
    QTEST(GetOsVersionText(), "expected");
}

void TestUmsRules::processorBrand_data()
{
    QTest::addColumn<QString>("brand");
    QTest::addColumn<QString>("expected");
    // "(R)", "(TM)" and every blank are dropped; the rest is kept as written.
    QTest::newRow("intel") << "Intel(R) Core(TM) i5-8500 CPU @ 3.00GHz"
                           << "IntelCorei5-8500CPU@3.00GHz";
    // The marks are matched in any case, and the leading padding goes too.
    QTest::newRow("any case, padded") << "       Intel(r) Xeon(tm) CPU E5-2680 0 @ 2.70GHz"
                                      << "IntelXeonCPUE5-26800@2.70GHz";
    QTest::newRow("amd") << "AMD Ryzen 5 3600 6-Core Processor "
                         << "AMDRyzen536006-CoreProcessor";
    // Tabs count as blanks.
    QTest::newRow("other white space trimmed") << "\tAMD Athlon(tm) 64\t"
                                               << "AMDAthlon64";
    // An empty brand gives empty text.
    QTest::newRow("none recorded") << ""
                                   << "";
}

void TestUmsRules::processorBrand()
{
    QFETCH(QString, brand);
    QTEST(CleanProcessorBrand(brand), "expected");
}

void TestUmsRules::coreCount_data()
{
    QTest::addColumn<QString>("brand");
    QTest::addColumn<QString>("expected");
    // A brand with no count marker gives 1.
    QTest::newRow("single") << "Intel(R) Pentium(R) 4 CPU 3.00GHz"
                            << "1";
    QTest::newRow("no marker") << "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz"
                               << "1";
    QTest::newRow("no marker, xeon") << "Intel(R) Xeon(R) CPU X5450 @ 3.00GHz"
                                     << "1";
    QTest::newRow("duo") << "Intel(R) Core(TM)2 Duo CPU E8400 @ 3.00GHz"
                         << "2";
    QTest::newRow("dual") << "Intel(R) Pentium(R) Dual  CPU  E2180  @ 2.00GHz"
                          << "2";
    // The X2, X3, X4 and X6 markers give their own number.
    QTest::newRow("x2") << "AMD Athlon(tm) II X2 250 Processor"
                        << "2";
    QTest::newRow("dual-core") << "Dual-Core AMD Opteron(tm) Processor 2218"
                               << "2";
    QTest::newRow("x3") << "AMD Phenom(tm) II X3 720 Processor"
                        << "3";
    QTest::newRow("quad") << "Intel(R) Core(TM)2 Quad CPU Q9400 @ 2.66GHz"
                          << "4";
    QTest::newRow("x4") << "AMD Phenom(tm) II X4 965 Processor"
                        << "4";
    QTest::newRow("quad-core") << "Quad-Core AMD Opteron(tm) Processor 2350"
                               << "4";
    QTest::newRow("six-core") << "Six-Core AMD Opteron(tm) Processor 2435"
                              << "6";
    QTest::newRow("x6") << "AMD Phenom(tm) II X6 1090T Processor"
                        << "6";
    QTest::newRow("6-core") << "AMD Ryzen 5 3600 6-Core Processor"
                            << "6";
    QTest::newRow("eight-core") << "AMD FX(tm)-8350 Eight-Core Processor"
                                << "8";
    // Counts above 8 are reported as 8.
    QTest::newRow("16-core") << "AMD Ryzen 9 5950X 16-Core Processor"
                             << "8";
    // The 4 inside 64 is not taken as a four-core marker, so the result is 8.
    QTest::newRow("64-core is not 4") << "AMD EPYC 7B13 64-Core Processor"
                                      << "8";
    QTest::newRow("12-core") << "AMD Ryzen 9 3900X 12-Core Processor"
                             << "8";
}

void TestUmsRules::coreCount()
{
    QFETCH(QString, brand);
    QTEST(EstimateCoreCount(brand), "expected");
}

void TestUmsRules::processorOfThisMachine()
{
#if defined(__x86_64__) || defined(__i386__)
    // Every x86 processor this runs on records a brand; the values keep their shapes.
    const auto brand = UmsPlatform::CpuBrandString();
    QVERIFY(brand.has_value());
    QVERIFY(!brand->trimmed().isEmpty());
    const QString name = GetProcessorName();
    QVERIFY(!name.isEmpty());
    QVERIFY(!name.contains(u' '));
    QVERIFY(!name.contains(u"(r)"_s, Qt::CaseInsensitive));
    QVERIFY(!name.contains(u"(tm)"_s, Qt::CaseInsensitive));
    const QStringList counts{u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"6"_s, u"8"_s};
    // The count is one of the values that EstimateCoreCount can produce.
    QVERIFY(counts.contains(GetProcessorCoreCount()));
#else
    // Without an x86 brand string, both values are the text null.
    QCOMPARE(GetProcessorName(), u"null"_s);
    QCOMPARE(GetProcessorCoreCount(), u"null"_s);
#endif
}

void TestUmsRules::localeId_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Encoding suffixes after the dot are ignored.
    QTest::newRow("zh_CN.UTF-8") << "zh_CN.UTF-8"
                                 << "2052";
    QTest::newRow("zh_CN") << "zh_CN"
                           << "2052";
    // A dash between language and country works like an underscore.
    QTest::newRow("zh-CN") << "zh-CN"
                           << "2052";
    QTest::newRow("zh_CN.GBK") << "zh_CN.GBK"
                               << "2052";
    QTest::newRow("zh_TW.Big5") << "zh_TW.Big5"
                                << "1028";
    QTest::newRow("en_US.UTF-8") << "en_US.UTF-8"
                                 << "1033";
    QTest::newRow("en_GB") << "en_GB.UTF-8"
                           << "2057";
    // A modifier after '@' is ignored as well.
    QTest::newRow("de_DE@euro") << "de_DE@euro"
                                << "1031";
    // The C and POSIX locales have no identifier and give null.
    QTest::newRow("C") << "C"
                       << "null";
    QTest::newRow("C.UTF-8") << "C.UTF-8"
                             << "null";
    QTest::newRow("POSIX") << "POSIX"
                           << "null";
    QTest::newRow("unknown") << "xx_YY"
                             << "null";
    // A language without a country is not enough and gives null.
    QTest::newRow("language only") << "zh"
                                   << "null";
    QTest::newRow("empty") << ""
                           << "null";
}

void TestUmsRules::localeId()
{
    QFETCH(QString, name);
    QTEST(LocaleIdFromName(name), "expected");
}

void TestUmsRules::languageFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcMessages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("expected");
    // With only LANG set, its value decides.
    QTest::newRow("LANG") << QByteArray() << QByteArray() << QByteArray("zh_CN.UTF-8") << "2052";
    // LC_ALL takes precedence over both LC_MESSAGES and LANG.
    QTest::newRow("LC_ALL wins") << QByteArray("en_US.UTF-8") << QByteArray("ja_JP.UTF-8")
                                 << QByteArray("zh_CN.UTF-8") << "1033";
    // LC_MESSAGES comes before LANG, so ja_JP gives 1041.
    QTest::newRow("LC_MESSAGES before LANG")
        << QByteArray() << QByteArray("ja_JP.UTF-8") << QByteArray("zh_CN.UTF-8") << "1041";
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << "null";
}

void TestUmsRules::languageFromEnvironment()
{
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcMessages);
    QFETCH(QByteArray, lang);
    // Saves the three variables so that the row's settings can be undone.
    const QByteArray saved[] = {qgetenv("LC_ALL"), qgetenv("LC_MESSAGES"), qgetenv("LANG")};
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    const QByteArray values[] = {lcAll, lcMessages, lang};
    // An empty column means the variable is unset, not set to an empty string.
    for (int i = 0; i < 3; ++i) {
        if (values[i].isEmpty())
            qunsetenv(names[i]);
        else
            qputenv(names[i], values[i]);
    }
    // The value is read before the environment is restored. The check comes after the restore, so
    // a failing QTEST still leaves the environment as it was.
    const QString id = GetLanguageId();
    for (int i = 0; i < 3; ++i) {
        if (saved[i].isEmpty())
            qunsetenv(names[i]);
        else
            qputenv(names[i], saved[i]);
    }
    QTEST(id, "expected");
}

void TestUmsRules::screenResolution_data()
{
    QTest::addColumn<bool>("haveProvider");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("expected");
    // Without a provider there is no screen to ask, so the result is null.
    QTest::newRow("no provider") << false << QSize() << "null";
    QTest::newRow("full hd") << true << QSize(1920, 1080) << "1920x1080";
    QTest::newRow("small") << true << QSize(800, 600) << "800x600";
    // A default-constructed QSize is invalid and gives null.
    QTest::newRow("unreadable") << true << QSize() << "null";
    // A size of 0x0 is also reported as null.
    QTest::newRow("zero") << true << QSize(0, 0) << "null";
}

void TestUmsRules::screenResolution()
{
    QFETCH(bool, haveProvider);
    QFETCH(QSize, size);
    // An empty function object removes the provider.
    if (haveProvider)
        UmsAgent::SetScreenSizeProvider([size] { return size; });
    else
        UmsAgent::SetScreenSizeProvider({});
    QTEST(GetScreenResolution(), "expected");
    // Removes the provider again, so later tests see no screen.
    UmsAgent::SetScreenSizeProvider({});
}

void TestUmsRules::saltKeptPerUser()
{
    // A separate file, so this test starts with no stored salt.
    const QString file = m_dir.filePath(QStringLiteral("salt.ini"));
    UmsPlatform::SetUserStoreFile(file);
    const auto stored = [&] {
        return QSettings(file, QSettings::IniFormat).value("dskMetrics/ID");
    };

    // The first call creates a 32-digit hex salt and stores it under dskMetrics/ID.
    const QString first = GetSalt();
    QVERIFY(hex32.match(first).hasMatch());
    QCOMPARE(stored().toString(), first);
    // The second call reads the stored salt back instead of making a new one.
    QCOMPARE(GetSalt(), first);

    // An emptied value is replaced by a new one.
    QSettings(file, QSettings::IniFormat).setValue("dskMetrics/ID", QString());
    const QString second = GetSalt();
    QVERIFY(hex32.match(second).hasMatch());
    // The replacement is freshly random, so it differs from the first salt.
    QVERIFY(second != first);
    QCOMPARE(stored().toString(), second);

    // A missing file is created again.
    QVERIFY(QFile::remove(file));
    const QString third = GetSalt();
    QVERIFY(hex32.match(third).hasMatch());
    QVERIFY(QFile::exists(file));

    // Switches back to the file the other tests use.
    UmsPlatform::SetUserStoreFile(m_dir.filePath(QStringLiteral("usage.ini")));
}

void TestUmsRules::defaultStoreIsPerUser()
{
    // An empty name selects the default location. Its path is read before the test file is put
    // back.
    UmsPlatform::SetUserStoreFile(QString());
    const QString file = UmsPlatform::UserStoreFile();
    UmsPlatform::SetUserStoreFile(m_dir.filePath(QStringLiteral("usage.ini")));
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    QVERIFY(!configHome.isEmpty()); // set by the test's environment: never the real home
    QVERIFY2(file.startsWith(configHome + QLatin1Char('/')), qPrintable(file));
}

// ---- Bodies --------------------------------------------------------------------------------

void TestUmsRules::userIdFallback_data()
{
    QTest::addColumn<QString>("moduleName");
    QTest::addColumn<QString>("fallbackUser");
    QTest::addColumn<QString>("activityLogUser");
    // With a module name set, all three bodies send it as userid.
    QTest::newRow("module name set") << QStringLiteral(u"棉检一室") << QStringLiteral(u"棉检一室")
                                     << QStringLiteral(u"棉检一室");
    // Without a module name, event and client data fall back to the user name, while the activity
    // log sends an empty userid.
    QTest::newRow("module name empty") << QString() << QStringLiteral("lab operator") << QString();
}

void TestUmsRules::userIdFallback()
{
    QFETCH(QString, moduleName);
    QFETCH(QString, fallbackUser);
    QFETCH(QString, activityLogUser);
    // The user name given to these fake names is the fall-back.
    NamesScope names(QStringLiteral("pc"), QStringLiteral("lab operator"));
    UmsAgent::SetModuleName(moduleName);
    QCOMPARE(GetUserId(), fallbackUser);
    // BuildContent returns the form-encoded body without sending it, so the value can be checked
    // with no server.
    QCOMPARE(str(bodyJson(EventManager::BuildContent(u"e"_s, u"1"_s, u"a"_s, {}, {})), "userid"),
             fallbackUser);
    QCOMPARE(str(bodyJson(ClientdataManager::BuildContent()), "userid"), fallbackUser);
    QCOMPARE(str(bodyJson(UsinglogManager::BuildContent(u"a"_s, QDateTime::currentDateTime())),
                 "userid"),
             activityLogUser);
    // Clears the module name for later tests.
    UmsAgent::SetModuleName(QString());
}

void TestUmsRules::activityLogTimes_data()
{
    QTest::addColumn<int>("startAgoMs");
    QTest::addColumn<qint64>("minDuration");
    // Started 1.5 s back, so the duration is at least 1500 ms.
    QTest::newRow("started 1.5 s ago") << 1500 << qint64(1500);
    // A start 5 s in the future gives a duration of 0, never a negative one.
    QTest::newRow("start in the future") << -5000 << qint64(0);
}

void TestUmsRules::activityLogTimes()
{
    QFETCH(int, startAgoMs);
    QFETCH(qint64, minDuration);
    const QDateTime start = QDateTime::currentDateTime().addMSecs(-startAgoMs);
    // before and after bracket the build. end_millis, taken in between, must equal the text of one
    // of them, even when the second changes between the two.
    const QDateTime before = QDateTime::currentDateTime();
    const Json j = bodyJson(UsinglogManager::BuildContent(QStringLiteral("x"), start));
    const QDateTime after = QDateTime::currentDateTime();
    // start_millis is the given start, formatted like any other time.
    QCOMPARE(str(j, "start_millis"), DateTimeText(start));
    const QString end = str(j, "end_millis");
    QVERIFY(end == DateTimeText(before) || end == DateTimeText(after));
    bool ok = false;
    const qint64 duration = str(j, "duration").toLongLong(&ok);
    QVERIFY(ok);
    QVERIFY(duration >= minDuration);
    // The upper bound is the time from start to after, clamped at 0 for a future start.
    QVERIFY(duration <= qMax<qint64>(0, start.msecsTo(after)));
    // A future start gives exactly the text "0".
    if (startAgoMs < 0)
        QCOMPARE(str(j, "duration"), QStringLiteral("0"));
}

void TestUmsRules::sessionIdNamesCallingThread()
{
    const auto sessionOf = [] {
        return str(bodyJson(UsinglogManager::BuildContent(u"x"_s, QDateTime::currentDateTime())),
                   "session_id");
    };
    const auto expected = [] { return QStringLiteral("%1_%2").arg(::getpid()).arg(::gettid()); };
    // On the calling thread, the session names this thread.
    QCOMPARE(sessionOf(), expected());
    QString other;
    QString otherExpected;
    // Built on another thread, the session carries that thread's id. other and otherExpected are
    // read only after join.
    std::thread t([&] {
        other = sessionOf();
        otherExpected = expected();
    });
    t.join();
    QCOMPARE(other, otherExpected);
    // Same process but a different thread, so the two sessions differ.
    QVERIFY(other != sessionOf());
}

void TestUmsRules::valuesAreEscaped()
{
    // Mixes quotes, a backslash, a newline, a tab and the control character 0x01 with Chinese text
    // and spaces.
    const QString activity = QStringLiteral(u"棉检 \"A\" 室\\分室\n\t") + QChar(0x01);
    const QByteArray form = EventManager::BuildContent(u"ev"_s, u"1"_s, activity, {}, {});
    QByteArray plus = form.mid(8);
    plus.replace('+', ' ');
    const QByteArray decoded = QByteArray::fromPercentEncoding(plus);
    const QByteArray escaped = "\"activity\":\"棉检 \\\"A\\\" 室\\\\分室\\n\\t\\u0001\"";
    QVERIFY2(decoded.contains(escaped), decoded.constData());
    // Parsing gives back the original text, so nothing was lost in escaping.
    QCOMPARE(str(Json::parse(decoded.toStdString()), "activity"), activity);
}

QTEST_GUILESS_MAIN(TestUmsRules)
#include "tst_umsrules.moc"
