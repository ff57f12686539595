/*
 * Builds the usage reports and posts them: each Post method takes a body from one BuildContent
 * function, which gathers values through the Get functions, writes them as one JSON line and
 * form-encodes it through formBody and UmsFormEncode, then sends it through HttpPost to the base
 * address plus a fixed path. Configuration and the cached device identifier live in one
 * function-local UnitState guarded by its mutex, and every accessor copies a value out under that
 * lock and releases it before slow work. The salt has its own lock, so reading and creating the
 * stored identifier is one step. SetBaseUrl builds the machine identity first when it is not
 * filled, and may post the client data at once.
 */
#include "UnUmsAgent.h"

#include "FileVersion.h"
#include "UnMachineCode.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

using Json = nlohmann::ordered_json;

namespace {

// Process-wide configuration; each field is read or written only while lock is held, and callers
// copy values out instead of keeping references.
struct UnitState {
    QMutex lock;
    QString baseUrl;
    QString appKey;
    QString moduleName;
    // When true, SetBaseUrl posts the client data right after storing the address.
    bool postClientDataOnUrl = false;
    // Empty means not worked out yet: GetDeviceId fills it, and ClearCachedDeviceId and ResetState
    // empty it again.
    QString cachedDeviceId;
    // Called by GetScreenResolution outside the lock; ResetState leaves it in place.
    std::function<QSize()> screenSize;
};

// A function-local static is built on first use, so the state exists for any caller, including
// ones running during static initialisation, and its construction is thread-safe.
UnitState &unit()
{
    static UnitState s;
    return s;
}

// Separate from the unit lock, so the store read and write in GetSalt never hold up the
// configuration accessors.
QMutex saltLock;

// The JSON library holds std::string, so each QString goes in as its UTF-8 bytes.
std::string text(const QString &s)
{
    return s.toUtf8().toStdString();
}

// Values are escaped as JSON requires, so a quote in a laboratory name cannot break the body.
QByteArray formBody(const Json &j)
{
    // Indent -1 gives one line without line breaks, ensure_ascii false keeps UTF-8 bytes as they
    // are, and the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    // fromRawData wraps line's buffer without copying; the buffer stays valid because line
    // outlives the encoding call.
    return QByteArrayLiteral("content=") +
           UmsFormEncode(QByteArray::fromRawData(line.data(), qsizetype(line.size())));
}

QString moduleNameNow()
{
    QMutexLocker lock(&unit().lock);
    return unit().moduleName;
}

QString removeSpaces(QString s)
{
    return s.remove(QLatin1Char(' '));
}

} // namespace

// ---- Encoding and addresses ---------------------------------------------------------------

QByteArray UmsFormEncode(const QByteArray &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    // Worst case every byte becomes three characters.
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        // Unsigned, so bytes from 0x80 up compare and index the hex table correctly; the UTF-8
        // byte 0xE4, for instance, becomes "%E4".
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '!' || c == '$' || c == '\'' || c == '(' ||
                          c == ')' || c == '*' || c == '-' || c == '.' || c == '@' || c == '_';
        if (keep) {
            out.append(ch);
        } else if (c == ' ') {
            // A literal '+' is not in the kept set, so it goes out as "%2B" and cannot be mistaken
            // for a space.
            out.append('+');
        } else {
            out.append('%');
            // High nibble first: '"' (0x22) becomes "%22".
            out.append(hex[c >> 4]);
            out.append(hex[c & 0x0F]);
        }
    }
    return out;
}

void SplitUrl(const QString &address, QString &host, QString &path, int &port)
{
    QString rest = address;
    if (rest.left(7).compare(QLatin1String("http://"), Qt::CaseInsensitive) == 0)
        rest.remove(0, 7);
    host = rest;
    path = QStringLiteral("/");
    port = 80;
    // The first slash ends the host; the path keeps everything after it, query included, e.g.
    // "h:8080/ums?x=1" gives path "/ums?x=1".
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    if (slash >= 0) {
        host = rest.left(slash);
        path = rest.mid(slash);
    }
    // Searched only in the host part, so a colon in the path does not count; the first colon wins.
    const qsizetype colon = host.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        // Qt's conversion stops at a NUL and would read "8\0x" as 8.
        const QString portText = host.mid(colon + 1);
        bool ok = false;
        // Empty or non-numeric text leaves ok false and port 80, e.g. "h:" and "h:abc" both give
        // 80; a number out of range such as 99999 passes here unchanged.
        const int p = portText.contains(QChar(u'\0')) ? 0 : portText.toInt(&ok, 10);
        port = ok ? p : 80;
        host = host.left(colon);
    }
}

UmsPlatform::HttpRequest HttpPostRequest(const QString &address, const QByteArray &body)
{
    QString host;
    QString path;
    int port = 80;
    SplitUrl(address, host, path, port);

    UmsPlatform::HttpRequest r;
    r.host = host.toUtf8();
    r.port = port;
    r.path = path.toUtf8();
    // TLS is chosen by port alone: "h:443/x" goes over TLS, every other port as plain HTTP.
    r.tls = port == 443;
    r.userAgent = QByteArrayLiteral("UserAgent");
    r.headerLine = QByteArrayLiteral("Content-Type: application/x-www-form-urlencoded");
    r.body = body;
    return r;
}

QByteArray HttpPost(const QString &address, const QByteArray &body)
{
    // Catching everything keeps any exception from reaching the report callers; a failure becomes
    // an empty reply.
    try {
        return UmsPlatform::HttpExchange(HttpPostRequest(address, body));
    } catch (...) {
        return {};
    }
}

// ---- Value rules ---------------------------------------------------------------------------

QString DateTimeText(const QDateTime &t)
{
    // Local time to the second, 24-hour clock, e.g. "2024-03-05 14:07:09" in form.
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString GetNowText()
{
    return DateTimeText(QDateTime::currentDateTime());
}

QString GetAppVersion()
{
    return GetFileVersionText(UmsPlatform::ProgramFilePath());
}

QString GetUserId()
{
    // A name set through SetModuleName takes precedence; while it is empty the local user name is
    // reported.
    const QString name = moduleNameNow();
    return name.isEmpty() ? GetLocalUserName() : name;
}

QString ComputeDeviceId(const TDeviceInfo &info)
{
    // Hyphens are removed and the rest lower-cased, so "AB-CD" becomes "abcd".
    QString id = info.ProductUUID;
    id.remove(QLatin1Char('-'));
    if (!id.isEmpty())
        return id.toLower();
    // Without a product UUID the identifier is the lower-case MD5 text of the machine code.
    return GetMD5Text(GetMachineCode(info)).toLower();
}

QString GetDeviceId()
{
    // Worked out once per process: later reports carry the first one's identifier even when
    // the machine identity is built again in between. That first one must come from a collected
    // record, whichever thread gets here first: an empty record gives the same identifier on
    // every machine.
    {
        // First look under the lock; the collection below runs without it, so other accessors are
        // not held up while the device record is read.
        QMutexLocker lock(&unit().lock);
        if (!unit().cachedDeviceId.isEmpty())
            return unit().cachedDeviceId;
    }
    const QString id = ComputeDeviceId(CollectedDeviceInfo());
    QMutexLocker lock(&unit().lock);
    // When two threads race past the first check, only the first stored value is kept and both
    // return it.
    if (unit().cachedDeviceId.isEmpty())
        unit().cachedDeviceId = id;
    return unit().cachedDeviceId;
}

void ClearCachedDeviceId()
{
    QMutexLocker lock(&unit().lock);
    unit().cachedDeviceId.clear();
}

QString GetImei(const TDeviceInfo &info)
{
    // The first non-empty field in this order wins.
    for (const QString *s : {&info.IdentifyingNumber, &info.BoardSerial, &info.BiosSerial}) {
        if (!s->isEmpty())
            return *s;
    }
    // Without any serial the first 16 characters of the machine code stand in.
    return GetMachineCode(info).left(16);
}

QString GetImei()
{
    return GetImei(CollectedDeviceInfo());
}

QString GetImsi(const TDeviceInfo &info)
{
    const QString imei = GetImei(info);
    // The reverse order, skipping whatever equals the IMEI in any case: with only BoardSerial set
    // the IMEI is that serial and the IMSI falls to the MD5 text of the adapter addresses, first
    // 16 characters.
    for (const QString *s : {&info.BiosSerial, &info.BoardSerial, &info.IdentifyingNumber}) {
        if (!s->isEmpty() && s->compare(imei, Qt::CaseInsensitive) != 0)
            return *s;
    }
    return GetMD5Text(info.MacAddresses).left(16);
}

QString GetImsi()
{
    return GetImsi(CollectedDeviceInfo());
}

QString GetDeviceName(const TDeviceInfo &info)
{
    // Vendor and product joined by a hyphen; both empty leave just "-", which falls back to the
    // computer name and then the user name. Spaces go at the end: "Acme Corp" and "Model 5" give
    // "AcmeCorp-Model5".
    QString name = info.Vendor + QLatin1Char('-') + info.ProductName;
    if (name == QLatin1String("-"))
        name = GetLocalComputerName();
    if (name.isEmpty())
        name = GetLocalUserName();
    return removeSpaces(name);
}

QString GetDeviceName()
{
    return GetDeviceName(CollectedDeviceInfo());
}

QString GetOsVersionText(const TDeviceInfo &info)
{
    return removeSpaces(info.OSName.trimmed());
}

QString GetOsVersionText()
{
    return GetOsVersionText(CollectedDeviceInfo());
}

QString GetSalt()
{
    // Read, and create when missing, as one step: two threads must not store two identifiers.
    QMutexLocker lock(&saltLock);
    // A stored identifier is returned as it is, without any check of its form.
    const QString stored = UmsPlatform::ReadUserId();
    if (!stored.isEmpty())
        return stored;
    const QUuid uuid = QUuid::createUuid();
    // A null UUID gives 32 zeros, which are not stored, so the next call tries again.
    if (uuid.isNull())
        return QString(32, QLatin1Char('0'));
    // Id128 is 32 hex digits with no braces or hyphens.
    const QString id = QString::fromLatin1(uuid.toByteArray(QUuid::Id128)).toLower();
    // The identifier is returned whether or not the write succeeded, so after a failed write the
    // next call makes a new one.
    UmsPlatform::WriteUserId(id);
    return id;
}

QString GetScreenResolution()
{
    std::function<QSize()> provider;
    {
        QMutexLocker lock(&unit().lock);
        // Copied under the lock and called outside it: a provider that is slow, or that calls back
        // into an accessor, cannot hold or re-enter the non-recursive unit lock.
        provider = unit().screenSize;
    }
    if (!provider)
        return QStringLiteral("null");
    const QSize size = provider();
    // A zero or negative side gives "null"; 1920 by 1080 gives "1920x1080".
    if (size.width() <= 0 || size.height() <= 0)
        return QStringLiteral("null");
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QString CleanProcessorBrand(const QString &brand)
{
    QString s = brand;
    // Marks are removed in any case, then every space, so "Intel(R) Core(TM) i7" becomes
    // "IntelCorei7"; trimmed then only drops other whitespace such as tabs.
    s.remove(QLatin1String("(R)"), Qt::CaseInsensitive);
    s.remove(QLatin1String("(TM)"), Qt::CaseInsensitive);
    s.remove(QLatin1Char(' '));
    return s.trimmed();
}

QString EstimateCoreCount(const QString &brand)
{
    // Matches "4-core", "4 core" and "4core" as whole words, in any case.
    static const QRegularExpression counted(QStringLiteral("\\b(\\d+)[- ]?core\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    // A count given in digits is rounded down to the nearest value the service knows.
    const auto m = counted.match(brand);
    if (m.hasMatch()) {
        const int n = m.captured(1).toInt();
        // Rounds down: 12 gives 8, 5 gives 4; a count of 0 matches none and falls through to the
        // words.
        for (int v : {8, 6, 4, 3, 2, 1}) {
            if (n >= v)
                return QString::number(v);
        }
    }
    // Tried in order and the first match wins, so a brand naming both "dual" and "hexa" gives 6.
    static const std::array<std::pair<QRegularExpression, int>, 5> words = {{
        {QRegularExpression(QStringLiteral("\\b(octa|eight|x8)\\b"),
                            QRegularExpression::CaseInsensitiveOption),
         8},
        {QRegularExpression(QStringLiteral("\\b(hexa|hex|six|x6)\\b"),
                            QRegularExpression::CaseInsensitiveOption),
         6},
        {QRegularExpression(QStringLiteral("\\b(quad|x4)\\b"),
                            QRegularExpression::CaseInsensitiveOption),
         4},
        {QRegularExpression(QStringLiteral("\\b(triple|tri|x3)\\b"),
                            QRegularExpression::CaseInsensitiveOption),
         3},
        {QRegularExpression(QStringLiteral("\\b(dual|duo|x2)\\b"),
                            QRegularExpression::CaseInsensitiveOption),
         2},
    }};
    for (const auto &[re, n] : words) {
        if (re.match(brand).hasMatch())
            return QString::number(n);
    }
    return QStringLiteral("1");
}

QString GetProcessorName()
{
    const auto brand = UmsPlatform::CpuBrandString();
    // An unreadable brand gives "null"; an empty one still goes through cleaning and gives an
    // empty text.
    if (!brand)
        return QStringLiteral("null");
    return CleanProcessorBrand(*brand);
}

QString GetProcessorCoreCount()
{
    const auto brand = UmsPlatform::CpuBrandString();
    // Unlike the processor name, a blank brand also gives "null" here.
    if (!brand || brand->trimmed().isEmpty())
        return QStringLiteral("null");
    return EstimateCoreCount(*brand);
}

QString LocaleIdFromName(const QString &localeName)
{
    // Windows locale numbers of the locales the console is likely to meet.
    static const std::array<std::pair<const char *, int>, 40> table = {{
        {"zh_CN", 2052}, {"zh_SG", 4100},  {"zh_TW", 1028},  {"zh_HK", 3076}, {"zh_MO", 5124},
        {"en_US", 1033}, {"en_GB", 2057},  {"en_AU", 3081},  {"en_CA", 4105}, {"en_NZ", 5129},
        {"en_IE", 6153}, {"en_IN", 16393}, {"en_SG", 18441}, {"ja_JP", 1041}, {"ko_KR", 1042},
        {"de_DE", 1031}, {"de_AT", 3079},  {"de_CH", 2055},  {"fr_FR", 1036}, {"fr_CA", 3084},
        {"fr_CH", 4108}, {"fr_BE", 2060},  {"es_ES", 3082},  {"es_MX", 2058}, {"it_IT", 1040},
        {"pt_BR", 1046}, {"pt_PT", 2070},  {"ru_RU", 1049},  {"nl_NL", 1043}, {"pl_PL", 1045},
        {"tr_TR", 1055}, {"ar_SA", 1025},  {"he_IL", 1037},  {"th_TH", 1054}, {"vi_VN", 1066},
        {"id_ID", 1057}, {"ms_MY", 1086},  {"uk_UA", 1058},  {"cs_CZ", 1029}, {"sv_SE", 1053},
    }};
    QString name = localeName;
    // Codeset and modifier are cut off, '.' before '@': "sr_RS@latin" becomes "sr_RS".
    for (QChar stop : {QLatin1Char('.'), QLatin1Char('@')}) {
        const qsizetype at = name.indexOf(stop);
        if (at >= 0)
            name.truncate(at);
    }
    // "zh-CN.UTF-8" becomes "zh_CN" and returns the table's 2052; "C" or an empty name finds
    // nothing and gives "null".
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    for (const auto &[key, id] : table) {
        if (name.compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
            return QString::number(id);
    }
    return QStringLiteral("null");
}

QString GetLanguageId()
{
    return LocaleIdFromName(UmsPlatform::LocaleName());
}

// ---- Body builders -------------------------------------------------------------------------

QByteArray EventManager::BuildContent(const QString &eventIdentifier, const QString &acc,
                                      const QString &activity, const QString &label,
                                      const QString &attachment)
{
    // The ordered JSON type keeps insertion order, so the body lists the fields exactly as
    // assigned here.
    Json j;
    j["time"] = text(GetNowText());
    j["version"] = text(GetAppVersion());
    j["event_identifier"] = text(eventIdentifier);
    j["appkey"] = text(UmsAgent::AppKey());
    j["activity"] = text(activity);
    j["label"] = text(label);
    j["acc"] = text(acc);
    j["attachment"] = text(attachment);
    j["userid"] = text(GetUserId());
    // The first device identifier of the process may collect the device record here.
    j["deviceid"] = text(GetDeviceId());
    return formBody(j);
}

QByteArray UsinglogManager::BuildContent(const QString &activities, const QDateTime &startTime)
{
    const QDateTime now = QDateTime::currentDateTime();
    // A start after now is clamped to 0; Qt gives 0 too when either time is invalid.
    const qint64 duration = qMax<qint64>(0, startTime.msecsTo(now));
    Json j;
    // Process and thread numbers joined by '_', e.g. "4120_4121".
    j["session_id"] = text(QString::number(UmsPlatform::ProcessId()) + QLatin1Char('_') +
                           QString::number(UmsPlatform::ThreadId()));
    // Both ends go out as date-time texts in the DateTimeText form.
    j["start_millis"] = text(DateTimeText(startTime));
    j["end_millis"] = text(DateTimeText(now));
    j["duration"] = text(QString::number(duration));
    j["version"] = text(GetAppVersion());
    j["activities"] = text(activities);
    j["appkey"] = text(UmsAgent::AppKey());
    // The stored name, also when empty: this body has no fall-back.
    j["userid"] = text(UmsAgent::ModuleName());
    j["deviceid"] = text(GetDeviceId());
    return formBody(j);
}

QByteArray ClientdataManager::BuildContent()
{
    // One record serves the IMEI, IMSI, addresses, name and system text, so they agree with each
    // other; the device identifier comes from its own cache.
    const TDeviceInfo info = CollectedDeviceInfo();
    Json j;
    j["platform"] = "Windows";
    j["ismobiledevice"] = true;
    j["havewifi"] = true;
    j["imei"] = text(GetImei(info));
    j["userid"] = text(GetUserId());
    j["appkey"] = text(UmsAgent::AppKey());
    j["resolution"] = text(GetScreenResolution());
    j["network"] = "wifi";
    j["version"] = text(GetAppVersion());
    j["os_version"] = text(GetOsVersionText(info));
    j["deviceid"] = text(GetDeviceId());
    j["havebt"] = true;
    j["phonetype"] = 2;
    j["havegps"] = "false";
    // This field carries the cleaned processor brand, and mccmnc below carries the estimated core
    // count.
    j["modulename"] = text(GetProcessorName());
    j["time"] = text(GetNowText());
    j["wifimac"] = text(info.MacAddresses);
    j["devicename"] = text(GetDeviceName(info));
    j["mccmnc"] = text(GetProcessorCoreCount());
    j["imsi"] = text(GetImsi(info));
    j["language"] = text(GetLanguageId());
    j["havegravity"] = false;
    // May create and store the salt identifier on the first report.
    j["salt"] = text(GetSalt());
    return formBody(j);
}

QByteArray TagManager::BuildContent(const QString &tags)
{
    Json j;
    j["tags"] = text(tags);
    j["deviceid"] = text(GetDeviceId());
    j["appkey"] = text(UmsAgent::AppKey());
    return formBody(j);
}

QByteArray OtherManager::BuildContent(const QString &clientId)
{
    Json j;
    j["appkey"] = text(UmsAgent::AppKey());
    j["deviceid"] = text(GetDeviceId());
    j["clientid"] = text(clientId);
    return formBody(j);
}

// ---- The client ----------------------------------------------------------------------------

void UmsAgent::InitMachineInfo()
{
    BuildMachineInfo();
}

void UmsAgent::SetAppKey(const QString &key)
{
    QMutexLocker lock(&unit().lock);
    unit().appKey = key;
}

void UmsAgent::SetModuleName(const QString &name)
{
    QMutexLocker lock(&unit().lock);
    unit().moduleName = name;
}

void UmsAgent::SetPostClientDataOnUrl(bool value)
{
    QMutexLocker lock(&unit().lock);
    unit().postClientDataOnUrl = value;
}

void UmsAgent::SetBaseUrl(const QString &url)
{
    // The identity is built only when the snapshot is not filled yet, before the address is
    // stored.
    if (!DeviceInfoSnapshot().Filled)
        BuildMachineInfo();
    bool postNow = false;
    {
        QMutexLocker lock(&unit().lock);
        unit().baseUrl = url;
        // The flag is read in the same locked step that stores the address; the post waits until
        // the lock is released, since building the body takes the non-recursive lock again.
        postNow = unit().postClientDataOnUrl;
    }
    if (postNow)
        PostClientData();
}

void UmsAgent::SetScreenSizeProvider(std::function<QSize()> provider)
{
    QMutexLocker lock(&unit().lock);
    unit().screenSize = std::move(provider);
}

void UmsAgent::ResetState()
{
    // The screen size provider and the stored salt are left alone.
    QMutexLocker lock(&unit().lock);
    unit().baseUrl.clear();
    unit().appKey.clear();
    unit().moduleName.clear();
    unit().postClientDataOnUrl = false;
    unit().cachedDeviceId.clear();
}

QString UmsAgent::BaseUrl()
{
    QMutexLocker lock(&unit().lock);
    return unit().baseUrl;
}

QString UmsAgent::AppKey()
{
    QMutexLocker lock(&unit().lock);
    return unit().appKey;
}

QString UmsAgent::ModuleName()
{
    return moduleNameNow();
}

bool UmsAgent::PostClientDataOnUrl()
{
    QMutexLocker lock(&unit().lock);
    return unit().postClientDataOnUrl;
}

QByteArray UmsAgent::Post(const QString &address, const QByteArray &body)
{
    return HttpPost(address, body);
}

void UmsAgent::PostEvent(const QString &eventIdentifier, const QString &activity)
{
    // An event is always sent with acc "1" and empty label and attachment.
    const QByteArray body =
        EventManager::BuildContent(eventIdentifier, QStringLiteral("1"), activity, {}, {});
    // The base address is joined as given, so one ending in '/' gives "//ums/..."; before any base
    // address is set the host is empty and HttpExchange sends nothing.
    Post(BaseUrl() + QStringLiteral("/ums/postEvent"), body);
}

void UmsAgent::PostActivityLog(const QString &activities, const QDateTime &startTime)
{
    const QByteArray body = UsinglogManager::BuildContent(activities, startTime);
    Post(BaseUrl() + QStringLiteral("/ums/postActivityLog"), body);
}

void UmsAgent::PostClientData()
{
    const QByteArray body = ClientdataManager::BuildContent();
    Post(BaseUrl() + QStringLiteral("/ums/postClientData"), body);
}

void UmsAgent::PostPushId(const QString &clientId)
{
    const QByteArray body = OtherManager::BuildContent(clientId);
    Post(BaseUrl() + QStringLiteral("/ums/postPushid"), body);
}

void UmsAgent::PostTag(const QString &tags)
{
    const QByteArray body = TagManager::BuildContent(tags);
    Post(BaseUrl() + QStringLiteral("/ums/posttag"), body);
}
