// The report bodies on any texts: the form body holds only the characters the service copies
// and %XX escapes, the form value is one line of valid JSON with the keys in their order, and
// each text comes back as it went in. An unpaired surrogate, which no code page can hold, goes
// out as "?", as the conversion to the system's code page would send it.

#include "FuzzSupport.h"
#include "UnMachineCode.h"
#include "UnUmsAgent.h"

#include <QDateTime>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <cstring>
#include <initializer_list>
#include <string>

using Json = nlohmann::ordered_json;

namespace {

QString appVersion;
QString deviceId;
QString localUser;

bool kept(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!$'()*-.@_", c) != nullptr;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // lower case is not the service's form
}

// Undoes the form encoding, checking that every byte was written the one way it must be.
std::string formValue(const QByteArray &body)
{
    FUZZ_CHECK(body.startsWith("content="), QString::fromLatin1(body.left(40)));
    std::string out;
    for (qsizetype i = 8; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            FUZZ_CHECK(i + 2 < body.size(), QStringLiteral("cut-off escape"));
            const int hi = hexDigit(body[i + 1]);
            const int lo = hexDigit(body[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0, QString::fromLatin1(body.mid(i, 3)));
            const auto byte = static_cast<unsigned char>(hi * 16 + lo);
            FUZZ_CHECK(
                !kept(byte) && byte != ' ',
                QStringLiteral("%1 escaped though it is copied").arg(QLatin1Char(char(byte))));
            out += char(byte);
            i += 2;
        } else {
            FUZZ_CHECK(kept(c), QStringLiteral("byte %1 copied raw").arg(c));
            out += char(c);
        }
    }
    return out;
}

Json parsed(const QByteArray &body, std::initializer_list<const char *> keys)
{
    const std::string line = formValue(body);
    FUZZ_CHECK(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
               QStringLiteral("more than one line"));
    Json j;
    try {
        j = Json::parse(line);
    } catch (const Json::exception &e) {
        fuzzFail("valid JSON", __FILE__, __LINE__, QString::fromUtf8(e.what()));
    }
    FUZZ_CHECK(j.is_object() && j.size() == keys.size(), QString::fromStdString(line));
    auto it = j.begin();
    for (const char *key : keys) {
        FUZZ_CHECK(it.key() == key, QString::fromStdString(it.key()));
        ++it;
    }
    return j;
}

QString textOf(const Json &j, const char *key)
{
    FUZZ_CHECK(j.at(key).is_string(), QString::fromLatin1(key));
    // Read back without dropping a leading U+FEFF as QString::fromUtf8 would.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return utf8.decode(j.at(key).get<std::string>());
}

// What a text becomes on the wire: unchanged, except an unpaired surrogate becomes "?".
QString sent(const QString &s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            out += s[i];
            out += s[++i];
        } else if (s[i].isSurrogate()) {
            out += u'?';
        } else {
            out += s[i];
        }
    }
    return out;
}

#define FUZZ_SENT(j, key, value)                                                                   \
    FUZZ_CHECK(textOf(j, key) == sent(value), QLatin1String(key) + QStringLiteral(": ") +          \
                                                  fuzzShow(textOf(j, key)) +                       \
                                                  QStringLiteral(" for ") + fuzzShow(value))

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    appVersion = GetAppVersion();
    deviceId = GetDeviceId();
    localUser = GetLocalUserName();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Fields split at "|": key, module name, event identifier, count, activity, label,
    // attachment; a start time in the future when there is an eighth.
    QStringList f = fuzzText(data, size).split(u'|');
    const bool startLater = f.size() > 7;
    while (f.size() < 7)
        f << QString();
    UmsAgent::SetAppKey(f[0]);
    UmsAgent::SetModuleName(f[1]);

    static const QRegularExpression timeText(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));

    const Json event = parsed(EventManager::BuildContent(f[2], f[3], f[4], f[5], f[6]),
                              {"time", "version", "event_identifier", "appkey", "activity", "label",
                               "acc", "attachment", "userid", "deviceid"});
    FUZZ_CHECK(timeText.match(textOf(event, "time")).hasMatch());
    FUZZ_SENT(event, "version", appVersion);
    FUZZ_SENT(event, "event_identifier", f[2]);
    FUZZ_SENT(event, "appkey", f[0]);
    FUZZ_SENT(event, "activity", f[4]);
    FUZZ_SENT(event, "label", f[5]);
    FUZZ_SENT(event, "acc", f[3]);
    FUZZ_SENT(event, "attachment", f[6]);
    FUZZ_SENT(event, "userid", f[1].isEmpty() ? localUser : f[1]);
    FUZZ_SENT(event, "deviceid", deviceId);

    const QDateTime start =
        QDateTime::currentDateTime().addSecs(startLater ? 3600 : -3600).addMSecs(-250);
    const Json log = parsed(UsinglogManager::BuildContent(f[4], start),
                            {"session_id", "start_millis", "end_millis", "duration", "version",
                             "activities", "appkey", "userid", "deviceid"});
    FUZZ_SENT(log, "start_millis", start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    FUZZ_CHECK(timeText.match(textOf(log, "end_millis")).hasMatch());
    bool number = false;
    const qint64 duration = textOf(log, "duration").toLongLong(&number);
    FUZZ_CHECK(number && (startLater ? duration == 0 : duration >= 3600250),
               textOf(log, "duration"));
    FUZZ_SENT(log, "activities", f[4]);
    FUZZ_SENT(log, "appkey", f[0]);
    FUZZ_SENT(log, "userid", f[1]);
    FUZZ_SENT(log, "deviceid", deviceId);

    const Json tag = parsed(TagManager::BuildContent(f[5]), {"tags", "deviceid", "appkey"});
    FUZZ_SENT(tag, "tags", f[5]);
    FUZZ_SENT(tag, "deviceid", deviceId);
    FUZZ_SENT(tag, "appkey", f[0]);

    const Json push = parsed(OtherManager::BuildContent(f[6]), {"appkey", "deviceid", "clientid"});
    FUZZ_SENT(push, "appkey", f[0]);
    FUZZ_SENT(push, "deviceid", deviceId);
    FUZZ_SENT(push, "clientid", f[6]);
    return 0;
}
