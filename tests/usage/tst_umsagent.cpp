// The usage client against real peers on loopback: the five reports as the service receives
// them, the reply rules, the time bounds, the proxy settings and TLS.

#include "LoopbackServers.h"

#include "UnMachineCode.h"
#include "UnUmsAgent.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <latch>
#include <thread>

using Json = nlohmann::ordered_json;
using namespace Qt::StringLiterals;

namespace {

// Selects which of the five posting operations post() calls. The data table of
// reportsReachTheService stores it as an int and casts it back with Report(report), so no metatype
// is needed for the enum.
enum Report { Event, ActivityLog, ClientData, PushId, Tag };

// Fixed key set once in initTestCase and expected verbatim as "appkey" in every body. It holds
// only hex digits, which the form rule leaves as they are, so its Latin-1 bytes can be spliced
// straight into the exact-byte bodies of tagAndPushIdExactBytes.
const QString appKey = u"0123456789abcdef0123456789abcdef"_s; // made up
// Module name set in initTestCase. The tests expect it back as "userid" and inside the activity
// text, so it also covers UTF-8 and percent-encoding of non-ASCII text.
const QString labName = u"棉纺检验室"_s;
// The identifier expected from the ProductUUID set in initTestCase: the UUID in lower case with
// its dashes removed, so 4C4C4544-0042-3510-... becomes 4c4c4544004235108052.... initTestCase
// checks GetDeviceId against it before any test relies on it.
const QString deviceId = u"4c4c4544004235108052b4c04f4e3732"_s;

// Skips the eight bytes of "content=", undoes the form encoding with formDecode and parses the
// result as JSON. A body that is not JSON makes Json::parse throw instead of returning.
Json bodyJson(const QByteArray &form)
{
    return Json::parse(formDecode(form.mid(8)).toStdString());
}

// Reads one string member. at() throws for a missing key and get<std::string> throws for a
// non-string value, so a value sent bare, such as true or 2, cannot pass as text.
QString str(const Json &j, const char *key)
{
    return QString::fromStdString(j.at(key).get<std::string>());
}

// Lists the keys in document order. This holds only because Json is ordered_json, which keeps
// insertion order, so reportsReachTheService checks the order the client wrote the keys in as well
// as their names.
QStringList keysOf(const Json &j)
{
    QStringList keys;
    for (const auto &[k, v] : j.items())
        keys << QString::fromStdString(k);
    return keys;
}

// The note linked into this test program carries the project's version.
QString programVersion()
{
    // Joins the four version macros with dots, for example 1.2.3.4. The result must match the
    // "version" field of event, activity-log and client-data bodies.
    return u"%1.%2.%3.%4"_s.arg(QELVARO_VERSION_MAJOR)
        .arg(QELVARO_VERSION_MINOR)
        .arg(QELVARO_VERSION_PATCH)
        .arg(QELVARO_VERSION_BUILD);
}

// Matches date-time text such as 2024-03-05 07:08:09: a four-digit year, then two digits per
// field. Both ends are anchored, so milliseconds or a zone suffix fail the match.
const QRegularExpression nowPattern(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"_s);

} // namespace

// Sends each report to a CaptureServer on loopback and inspects what arrived. RawServer peers
// cover raw replies, proxies and TLS. The agent settings are process-wide, so a test that changes
// the base address or the proxy environment puts it back.
class TestUmsAgent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void reportsReachTheService_data();
    void reportsReachTheService();
    void eventBody();
    void activityLogBody();
    void clientDataBody();
    void tagAndPushIdExactBytes();
    void setBaseUrlPostsClientDataWhenAsked_data();
    void setBaseUrlPostsClientDataWhenAsked();
    void emptyBaseUrlSendsNothing();
    void concurrentPostsShareOneDeviceId();

    void replyHandling_data();
    void replyHandling();
    void pathSentAsGiven();
    void timeBounds_data();
    void timeBounds();
    void proxyFromEnvironment();
    void tlsIsSpokenAndCertificatesChecked();

private:
    QList<CapturedRequest> post(Report report);

    // Holds usage.ini for the whole run, so the salt that client-data reports store goes into a
    // temporary directory.
    QTemporaryDir m_dir;
    // Created in initTestCase after the proxy variables are dropped. Tests that point the agent
    // elsewhere return it to this server's base URL when they finish.
    std::unique_ptr<CaptureServer> m_server;
};

void TestUmsAgent::initTestCase()
{
    // Clears the proxy variables first, so requests to loopback go straight to the test servers.
    // proxyFromEnvironment and emptyBaseUrlSendsNothing set them only for their own run.
    dropProxyEnvironment();
    // Fixes the locale, so the language in client data is 2052 whatever the machine uses. LC_ALL
    // takes precedence over the other locale variables.
    qputenv("LC_ALL", "zh_CN.UTF-8");
    QVERIFY(m_dir.isValid());
    // Has to come before any report, because client data writes its salt to this store.
    UmsPlatform::SetUserStoreFile(m_dir.filePath(u"usage.ini"_s));
    m_server = std::make_unique<CaptureServer>();

    // A known identity; Filled keeps SetBaseUrl from collecting the real one over it.
    UpdateDeviceInfo([](TDeviceInfo &d) {
        d = TDeviceInfo{};
        d.Filled = true;
        d.Vendor = u"LENOVO"_s;
        d.ProductName = u"ThinkCentre M920t"_s;
        d.ProductUUID = u"4C4C4544-0042-3510-8052-B4C04F4E3732"_s;
        d.IdentifyingNumber = u"PC1ABCDE"_s;
        d.BoardSerial = u"L1HF95W01XY"_s;
        // Same letters as IdentifyingNumber in another case. The client therefore passes over the
        // BIOS serial and sends the board serial as imsi, which clientDataBody checks.
        d.BiosSerial = u"pc1abcde"_s;
        d.MacAddresses = u"52-54-00-12-34-56,52-54-00-AB-CD-EF"_s;
        // Has blanks at both ends and inside. The client strips them all, so clientDataBody
        // expects DebianGNU/Linux12.
        d.OSName = u" Debian GNU/Linux 12 "_s;
    });
    // Gives client data a fixed resolution of 1920x1080, with no screen needed in a GUI-less test.
    UmsAgent::SetScreenSizeProvider([] { return QSize(1920, 1080); });
    // Keeps the SetBaseUrl call below from posting client data, so the capture server starts
    // empty. setBaseUrlPostsClientDataWhenAsked turns the flag on for one call only.
    UmsAgent::SetPostClientDataOnUrl(false);
    UmsAgent::SetAppKey(appKey);
    UmsAgent::SetModuleName(labName);
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    // Checks that the identifier comes from the UUID above. The call also caches it, so later
    // tests keep seeing this value even after the device info changes.
    QCOMPARE(GetDeviceId(), deviceId);
}

void TestUmsAgent::init()
{
    // Drops requests left over from earlier tests, so each test's take() sees only its own.
    m_server->take();
}

// Makes one report through the agent, then collects what the server received. Calling take() right
// after the post depends on the exchange being over when the posting call returns.
QList<CapturedRequest> TestUmsAgent::post(Report report)
{
    switch (report) {
    case Event:
        UmsAgent::PostEvent(u"start"_s, u"TfrmMain"_s);
        break;
    case ActivityLog:
        // The start lies 2.5 s in the past, so activityLogBody can require a duration of at least
        // 2500 ms.
        UmsAgent::PostActivityLog(u"打开连结池监测:(单位:"_s + labName + u")"_s,
                                  QDateTime::currentDateTime().addMSecs(-2500));
        break;
    case ClientData:
        UmsAgent::PostClientData();
        break;
    case PushId:
        UmsAgent::PostPushId(u"lab-7"_s);
        break;
    case Tag:
        UmsAgent::PostTag(u"Cotton Lab"_s);
        break;
    }
    return m_server->take();
}

// ---- The five reports ----------------------------------------------------------------------

void TestUmsAgent::reportsReachTheService_data()
{
    QTest::addColumn<int>("report");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QStringList>("keys");
    // Each key list is in the order the client writes it, because keysOf compares order as well as
    // names.
    QTest::newRow("event") << int(Event) << QByteArray("/ums/postEvent")
                           << QStringList{u"time"_s,    u"version"_s,    u"event_identifier"_s,
                                          u"appkey"_s,  u"activity"_s,   u"label"_s,
                                          u"acc"_s,     u"attachment"_s, u"userid"_s,
                                          u"deviceid"_s};
    QTest::newRow("activity log") << int(ActivityLog) << QByteArray("/ums/postActivityLog")
                                  << QStringList{
                                         u"session_id"_s, u"start_millis"_s, u"end_millis"_s,
                                         u"duration"_s,   u"version"_s,      u"activities"_s,
                                         u"appkey"_s,     u"userid"_s,       u"deviceid"_s};
    // Client data has the most keys. Some of them carry bare JSON values, which clientDataBody
    // checks on the raw text.
    QTest::newRow("client data")
        << int(ClientData) << QByteArray("/ums/postClientData")
        << QStringList{u"platform"_s,  u"ismobiledevice"_s, u"havewifi"_s,   u"imei"_s,
                       u"userid"_s,    u"appkey"_s,         u"resolution"_s, u"network"_s,
                       u"version"_s,   u"os_version"_s,     u"deviceid"_s,   u"havebt"_s,
                       u"phonetype"_s, u"havegps"_s,        u"modulename"_s, u"time"_s,
                       u"wifimac"_s,   u"devicename"_s,     u"mccmnc"_s,     u"imsi"_s,
                       u"language"_s,  u"havegravity"_s,    u"salt"_s};
    QTest::newRow("push id") << int(PushId) << QByteArray("/ums/postPushid")
                             << QStringList{u"appkey"_s, u"deviceid"_s, u"clientid"_s};
    QTest::newRow("tag") << int(Tag) << QByteArray("/ums/posttag")
                         << QStringList{u"tags"_s, u"deviceid"_s, u"appkey"_s};
}

void TestUmsAgent::reportsReachTheService()
{
    QFETCH(int, report);
    QFETCH(QByteArray, path);
    QFETCH(QStringList, keys);
    const auto got = post(Report(report));
    // Exactly one request per report: no retry and no extra client-data post.
    QCOMPARE(got.size(), 1);
    const CapturedRequest &r = got.first();
    // The base URL ends in "/mtj/index.php?" and the report path is appended after the question
    // mark, giving for example /mtj/index.php?/ums/postEvent.
    QCOMPARE(r.target, "/mtj/index.php?" + path);
    QCOMPARE(r.headers.value("content-type"), QByteArray("application/x-www-form-urlencoded"));
    // The client names itself with the fixed text UserAgent, not a library default.
    QCOMPARE(r.headers.value("user-agent"), QByteArray("UserAgent"));
    QVERIFY(r.body.startsWith("content="));
    // The encoded text is exactly the rule applied to a one-line JSON object.
    const QByteArray json = formDecode(r.body.mid(8));
    // Encoding the decoded JSON again must give back the bytes that were sent, so the body used
    // UmsFormEncode exactly and nothing else.
    QCOMPARE(r.body, "content=" + UmsFormEncode(json));
    const Json j = Json::parse(json.toStdString());
    // A compact dump of the parsed JSON reproduces the sent text byte for byte: one line, no
    // spaces between tokens, and the key order kept by ordered_json.
    QCOMPARE(QByteArray::fromStdString(j.dump()), json);
    QCOMPARE(keysOf(j), keys);
    QCOMPARE(str(j, "appkey"), appKey);
    QCOMPARE(str(j, "deviceid"), deviceId);
}

void TestUmsAgent::eventBody()
{
    const auto got = post(Event);
    QCOMPARE(got.size(), 1);
    const Json j = bodyJson(got.first().body);
    QVERIFY(nowPattern.match(str(j, "time")).hasMatch());
    QCOMPARE(str(j, "version"), programVersion());
    QCOMPARE(str(j, "event_identifier"), u"start"_s);
    QCOMPARE(str(j, "activity"), u"TfrmMain"_s);
    // label and attachment are sent as empty strings, not left out and not null; str would throw
    // on a missing or null value.
    QCOMPARE(str(j, "label"), QString());
    // acc is the text "1", not the number 1.
    QCOMPARE(str(j, "acc"), u"1"_s);
    QCOMPARE(str(j, "attachment"), QString());
    // userid carries the module name set in initTestCase.
    QCOMPARE(str(j, "userid"), labName);
}

void TestUmsAgent::activityLogBody()
{
    const auto got = post(ActivityLog);
    QCOMPARE(got.size(), 1);
    // The Chinese label arrives as its UTF-8 bytes; ':' is escaped, '(' is not.
    QVERIFY(got.first().body.contains("%22activities%22%3A%22%E6%89%93%E5%BC%80%E8%BF%9E%E7%BB%93"
                                      "%E6%B1%A0%E7%9B%91%E6%B5%8B%3A(%E5%8D%95%E4%BD%8D%3A"));
    const Json j = bodyJson(got.first().body);
    // The session is the process id and the kernel thread id joined by an underscore. post() runs
    // on this test thread, so the gettid here matches.
    QCOMPARE(str(j, "session_id"), u"%1_%2"_s.arg(::getpid()).arg(::gettid()));
    QVERIFY(nowPattern.match(str(j, "start_millis")).hasMatch());
    QVERIFY(nowPattern.match(str(j, "end_millis")).hasMatch());
    const qint64 duration = str(j, "duration").toLongLong();
    // The lower bound comes from the start set 2.5 s back. The one-minute upper bound only rejects
    // a wildly wrong value.
    QVERIFY2(duration >= 2500 && duration < 60000, qPrintable(str(j, "duration")));
    QCOMPARE(str(j, "version"), programVersion());
    QCOMPARE(str(j, "activities"), u"打开连结池监测:(单位:"_s + labName + u")"_s);
    QCOMPARE(str(j, "userid"), labName);
}

void TestUmsAgent::clientDataBody()
{
    const auto got = post(ClientData);
    QCOMPARE(got.size(), 1);
    // The first checks look at the raw JSON text, because parsed values would hide whether true, 2
    // and "false" were sent bare or quoted.
    const QByteArray json = formDecode(got.first().body.mid(8));
    // Bare values stay bare; "havegps" is a quoted text.
    const QByteArray head = "{\"platform\":\"Windows\",\"ismobiledevice\":true,\"havewifi\":true,";
    const QByteArray middle = ",\"havebt\":true,\"phonetype\":2,\"havegps\":\"false\",";
    const QByteArray tail = ",\"havegravity\":false,\"salt\":\"";
    QVERIFY(json.startsWith(head));
    QVERIFY(json.contains(middle));
    QVERIFY(json.contains(tail));
    const Json j = Json::parse(json.toStdString());
    // imei is the identifying number, because the device info has one.
    QCOMPARE(str(j, "imei"), u"PC1ABCDE"_s);
    QCOMPARE(str(j, "userid"), labName);
    QCOMPARE(str(j, "resolution"), u"1920x1080"_s);
    QCOMPARE(str(j, "network"), u"wifi"_s);
    QCOMPARE(str(j, "version"), programVersion());
    // Every blank in " Debian GNU/Linux 12 " is gone, both inside and at the ends.
    QCOMPARE(str(j, "os_version"), u"DebianGNU/Linux12"_s);
    // modulename carries the processor name, not the name set with SetModuleName, and all spaces
    // are removed from it.
    QCOMPARE(str(j, "modulename"), GetProcessorName());
    QVERIFY(!str(j, "modulename").contains(u' '));
    QVERIFY(nowPattern.match(str(j, "time")).hasMatch());
    QCOMPARE(str(j, "wifimac"), u"52-54-00-12-34-56,52-54-00-AB-CD-EF"_s);
    // Vendor and product are joined by a dash, with the blanks removed from each: LENOVO and
    // ThinkCentre M920t give LENOVO-ThinkCentreM920t.
    QCOMPARE(str(j, "devicename"), u"LENOVO-ThinkCentreM920t"_s);
    // mccmnc carries the estimated core count. null is accepted because the count is the text null
    // when no x86 brand string can be read.
    const QStringList counts{u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"6"_s, u"8"_s, u"null"_s};
    QVERIFY(counts.contains(str(j, "mccmnc")));
    // The BIOS serial equals the IMEI but for case, so the board serial is sent.
    QCOMPARE(str(j, "imsi"), u"L1HF95W01XY"_s);
    // 2052 follows from LC_ALL=zh_CN.UTF-8, which initTestCase set.
    QCOMPARE(str(j, "language"), u"2052"_s);
    const QString salt = str(j, "salt");
    QVERIFY(QRegularExpression(u"^[0-9a-f]{32}$"_s).match(salt).hasMatch());
    // The salt that was sent must equal the one kept in the user store under dskMetrics/ID.
    QCOMPARE(QSettings(UmsPlatform::UserStoreFile(), QSettings::IniFormat)
                 .value("dskMetrics/ID")
                 .toString(),
             salt);
}

void TestUmsAgent::tagAndPushIdExactBytes()
{
    // Both values are plain hex digits, which the encoding leaves alone, so they can be spliced
    // into the expected bytes as they are.
    const QByteArray key = appKey.toLatin1();
    const QByteArray id = deviceId.toLatin1();
    auto got = post(Tag);
    QCOMPARE(got.size(), 1);
    // The space in "Cotton Lab" becomes '+'. Quotes, colons and commas become %22, %3A and %2C,
    // and braces become %7B and %7D.
    QCOMPARE(got.first().body, "content=%7B%22tags%22%3A%22Cotton+Lab%22%2C%22deviceid%22%3A%22" +
                                   id + "%22%2C%22appkey%22%3A%22" + key + "%22%7D");
    got = post(PushId);
    QCOMPARE(got.size(), 1);
    // Push id uses a different key order from the tag report: appkey first and clientid last.
    QCOMPARE(got.first().body, "content=%7B%22appkey%22%3A%22" + key +
                                   "%22%2C%22deviceid%22%3A%22" + id +
                                   "%22%2C%22clientid%22%3A%22lab-7%22%7D");
}

void TestUmsAgent::setBaseUrlPostsClientDataWhenAsked_data()
{
    QTest::addColumn<bool>("postOnUrl");
    QTest::addColumn<int>("expected");
    QTest::newRow("asked") << true << 1;
    QTest::newRow("not asked") << false << 0;
}

void TestUmsAgent::setBaseUrlPostsClientDataWhenAsked()
{
    QFETCH(bool, postOnUrl);
    QFETCH(int, expected);
    // SetBaseUrl itself reads the flag, so the flag is switched off again straight after.
    // Otherwise every later SetBaseUrl in the run would also post client data.
    UmsAgent::SetPostClientDataOnUrl(postOnUrl);
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    UmsAgent::SetPostClientDataOnUrl(false);
    const auto got = m_server->take();
    // "asked" gives one client-data post and "not asked" gives none.
    QCOMPARE(got.size(), expected);
    if (expected)
        QCOMPARE(got.first().target, QByteArray("/mtj/index.php?/ums/postClientData"));
}

void TestUmsAgent::emptyBaseUrlSendsNothing()
{
    // Every request curl makes goes to this proxy, whatever its host: a report that left the
    // process at all would arrive here.
    RawServer proxy(RawServer::Mode::Canned, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The canned proxy answers any request with ok, so a report routed through it would complete
    // rather than hang.
    const QByteArray proxyUrl = "http://127.0.0.1:" + QByteArray::number(proxy.port());
    // Sets all three lower-case variables, so a request by any scheme would be routed to the
    // proxy.
    for (const char *v : {"http_proxy", "https_proxy", "all_proxy"})
        qputenv(v, proxyUrl);
    // Runs on every exit, including a failed QCOMPARE that returns early. Later tests then neither
    // go through the proxy nor keep the empty address.
    const auto restore = qScopeGuard([this] {
        dropProxyEnvironment();
        UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
    });

    UmsAgent::SetBaseUrl(QString());
    QElapsedTimer t;
    t.start();
    for (Report report : {Event, ActivityLog, ClientData, PushId, Tag})
        QCOMPARE(post(report).size(), 0);
    // With no address nothing is attempted, so all five reports end quickly instead of waiting for
    // time-outs.
    QVERIFY(t.elapsed() < 3000);
    // Read before the control post below, so it holds only what the five reports sent, which
    // should be nothing.
    const QByteArray sent = proxy.received();

    // A report with a host does reach the proxy, so the silence above means something.
    UmsAgent::SetBaseUrl(u"http://127.0.0.1:%1/mtj/index.php?"_s.arg(RawServer::closedPort()));
    // The base points at a closed port. The proxy answers in the server's place, so the request
    // arrives even though nothing listens there.
    UmsAgent::PostTag(u"x"_s);
    QCOMPARE(sent, QByteArray());
    QVERIFY2(proxy.received().startsWith("POST http://127.0.0.1:"), proxy.received().constData());
}

void TestUmsAgent::concurrentPostsShareOneDeviceId()
{
    // Nothing is cached yet: the registration thread and the window's thread work the
    // identifier out at the same moment. The registration then reconfigures and collects
    // another identity before its next report; every report keeps the first identifier.
    ClearCachedDeviceId();
    // Saved so the identity changed by the registration thread can be put back for later tests.
    const TDeviceInfo before = DeviceInfoSnapshot();
    // Both threads wait at the latch, so their first posts start together while no identifier is
    // cached.
    std::latch start(2);
    std::thread registration([&start] {
        start.arrive_and_wait();
        UmsAgent::PostTag(u"from registration"_s);
        // Reconfigures repeatedly between reports. Neither SetModuleName nor SetAppKey may replace
        // the cached identifier.
        for (int i = 0; i < 20; ++i) {
            UmsAgent::SetModuleName(i % 2 ? labName : u"另一个实验室"_s);
            UmsAgent::SetAppKey(appKey);
        }
        UmsAgent::SetModuleName(labName);
        // A new UUID that gives a different identifier whenever the identifier is computed again.
        UpdateDeviceInfo(
            [](TDeviceInfo &d) { d.ProductUUID = u"0A0B0C0D-0E0F-1011-1213-141516171819"_s; });
        UmsAgent::PostPushId(u"8"_s);
    });
    start.arrive_and_wait();
    for (int i = 0; i < 4; ++i)
        UmsAgent::PostEvent(u"tick"_s, u"TfrmMain"_s);
    registration.join();
    // Shows that the changed identity really gives another identifier. Equal deviceids below can
    // therefore only come from the cache.
    const QString later = ComputeDeviceId(DeviceInfoSnapshot());
    UpdateDeviceInfo([&before](TDeviceInfo &d) { d = before; });

    QCOMPARE(later, u"0a0b0c0d0e0f10111213141516171819"_s);
    const auto got = m_server->take();
    // Six reports in all: one tag and one push id from the registration thread, and four events
    // from this thread.
    QCOMPARE(got.size(), 6);
    for (const auto &r : got)
        QCOMPARE(str(bodyJson(r.body), "deviceid"), deviceId);
}

// ---- The exchange --------------------------------------------------------------------------

void TestUmsAgent::replyHandling_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("with length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                                 << QByteArray("ok");
    // A status of 500 is not treated as a failure: its body is returned like any other.
    QTest::newRow("error status read like success")
        << QByteArray("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops")
        << QByteArray("oops");
    // Only Content-Length bytes are taken, so "hello" is cut to "he".
    QTest::newRow("length shorter than body")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello") << QByteArray("he");
    // A length that is not a number gives an empty reply; the client does not read on until the
    // connection closes.
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello") << QByteArray();
    // A negative length gives an empty reply too.
    QTest::newRow("negative length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello") << QByteArray();
    // Without a length no body is read, even though the server closes the connection after it.
    QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello")
                               << QByteArray();
    QTest::newRow("not http") << QByteArray("garbage\r\n\r\n") << QByteArray();
    // An empty canned reply: the peer closes without sending anything.
    QTest::newRow("closed without a word") << QByteArray() << QByteArray();
}

void TestUmsAgent::replyHandling()
{
    QFETCH(QByteArray, reply);
    RawServer peer(RawServer::Mode::Canned, reply);
    const QString address = u"http://127.0.0.1:%1/mtj/index.php?/ums/postEvent"_s.arg(peer.port());
    // QTEST compares the reply with the expected column of the current row.
    QTEST(HttpPost(address, "content=%7B%7D"), "expected");
    const QByteArray request = peer.received();
    QVERIFY2(request.startsWith("POST /mtj/index.php?/ums/postEvent HTTP/1.1\r\n"),
             request.constData());
    // The body follows the blank line unchanged, with nothing after it.
    QVERIFY(request.endsWith("\r\n\r\ncontent=%7B%7D"));
    // The one header line is there; curl's own Expect is not.
    QVERIFY(request.contains("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
    QVERIFY(!request.contains("Expect:"));
}

void TestUmsAgent::pathSentAsGiven()
{
    // "." and ".." segments reach the service untouched.
    const QByteArray path = "/a/../mtj/./index.php?/ums/../postEvent";
    RawServer peer(RawServer::Mode::Canned, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The base has no path, so the whole path text comes from the appended string, dots included.
    HttpPost(u"http://127.0.0.1:%1"_s.arg(peer.port()) + QString::fromLatin1(path), "content=x");
    const QByteArray request = peer.received();
    QVERIFY2(request.startsWith("POST " + path + " HTTP/1.1\r\n"), request.constData());
}

void TestUmsAgent::timeBounds_data()
{
    QTest::addColumn<bool>("silentPeer");
    QTest::addColumn<int>("boundMs");
    // Refused at once; a peer that accepts and never answers is cut off by the time-outs.
    QTest::newRow("closed port") << false << 2000;
    // A peer that accepts the connection and never answers has to be left within ten seconds.
    QTest::newRow("never answers") << true << 10000;
}

void TestUmsAgent::timeBounds()
{
    QFETCH(bool, silentPeer);
    QFETCH(int, boundMs);
    std::unique_ptr<RawServer> peer;
    if (silentPeer)
        peer = std::make_unique<RawServer>(RawServer::Mode::Silent);
    // The closed-port row needs no server. closedPort gives a port nothing listens on, so the
    // connection is refused at once.
    const int port = peer ? peer->port() : RawServer::closedPort();
    QElapsedTimer t;
    t.start();
    const QByteArray reply = HttpPost(u"http://127.0.0.1:%1/x"_s.arg(port), "content=%7B%7D");
    const qint64 elapsed = t.elapsed();
    QVERIFY(reply.isEmpty());
    QVERIFY2(elapsed < boundMs, qPrintable(QString::number(elapsed)));
    // The posting operations go the same way and swallow the failure.
    UmsAgent::SetBaseUrl(u"http://127.0.0.1:%1/mtj/index.php?"_s.arg(port));
    // The posting operation is timed against the same bound as the direct HttpPost above.
    t.restart();
    UmsAgent::PostTag(u"x"_s);
    QVERIFY2(t.elapsed() < boundMs, qPrintable(QString::number(t.elapsed())));
    // Returns the agent to the capture server for later tests. It is not reached if an assertion
    // above fails.
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_server->baseUrl()));
}

void TestUmsAgent::proxyFromEnvironment()
{
    RawServer proxy(RawServer::Mode::Record);
    // The target port is closed, so a request that reached anyone must have gone through the
    // proxy.
    const int target = RawServer::closedPort();
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.port()));
    HttpPost(u"http://127.0.0.1:%1/mtj/index.php?/ums/posttag"_s.arg(target), "content=x");
    // Dropped straight after the post, so no later test is routed through this proxy.
    dropProxyEnvironment();
    const QByteArray request = proxy.received();
    // A request sent through a proxy carries the full absolute URL in its request line, not just
    // the path.
    QVERIFY2(request.startsWith("POST http://127.0.0.1:" + QByteArray::number(target) +
                                "/mtj/index.php?/ums/posttag HTTP/1.1\r\n"),
             request.constData());
    QVERIFY(request.endsWith("\r\n\r\ncontent=x"));
}

void TestUmsAgent::tlsIsSpokenAndCertificatesChecked()
{
    // Port 443 in an http address switches the request to TLS. The request is built once, and only
    // its port is pointed at each peer below.
    UmsPlatform::HttpRequest r = HttpPostRequest(u"http://127.0.0.1:443/x"_s, "content=x");
    QVERIFY(r.tls);

    // The exchange opens with a TLS handshake record.
    {
        RawServer peer(RawServer::Mode::Record);
        // Only the port changes, so host and tls stay as they were built for 443.
        r.port = peer.port();
        // The recording peer never completes the handshake, so the exchange gives nothing back.
        QVERIFY(UmsPlatform::HttpExchange(r).isEmpty());
        const QByteArray hello = peer.received();
        QVERIFY(hello.size() > 5);
        QCOMPARE(quint8(hello.at(0)), quint8(0x16));
        // HTTP/1.1 is the only protocol offered (the ALPN list holds "http/1.1" alone).
        QVERIFY(hello.contains(QByteArray("\x00\x10\x00\x0b\x00\x09\x08http/1.1", 13)));
    }

    // A server whose certificate nobody vouches for never sees the request.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    QVERIFY(key);
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed.
    X509_set_issuer_name(cert, name);
    QVERIFY(X509_sign(cert, key, EVP_sha256()) > 0);
    // Counts requests that reach the handler. It is atomic because the handler runs on the server
    // thread.
    std::atomic<int> seen{0};
    {
        httplib::SSLServer server(cert, key);
        QVERIFY(server.is_valid());
        server.Post(R"(.*)", [&](const httplib::Request &, httplib::Response &res) {
            ++seen;
            res.set_content("ok", "text/plain");
        });
        // Binding before listening gives the port up front, so r can point at it before the thread
        // starts.
        r.port = server.bind_to_any_port("127.0.0.1");
        std::thread t([&] { server.listen_after_bind(); });
        // Waits until the server accepts connections, so an empty reply cannot be blamed on a
        // server that was not yet listening.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const QByteArray reply = UmsPlatform::HttpExchange(r);
        // Stops the server before the join, because listen_after_bind blocks until stop is called.
        server.stop();
        t.join();
        QVERIFY(reply.isEmpty());
    }
    // Freed only after the server that uses them has gone out of scope.
    X509_free(cert);
    EVP_PKEY_free(key);
    // No request reached the handler: the client ended the exchange at the certificate check.
    QCOMPARE(seen.load(), 0);
}

QTEST_GUILESS_MAIN(TestUmsAgent)
#include "tst_umsagent.moc"
