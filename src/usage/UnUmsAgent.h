#pragma once

// Client of the statistics service. Every report is one line of JSON, form-encoded and posted as
// the field "content"; the call blocks until the exchange is over and never reports a failure.

#include <QByteArray>
#include <QDateTime>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

struct TDeviceInfo;

// Class-level operations only. The configuration is process-wide and guarded by a lock: the
// registration thread sets it up and posts while the window's thread posts too.
class UmsAgent {
public:
    UmsAgent() = delete;

    static void InitMachineInfo();
    static void SetAppKey(const QString &key);
    static void SetModuleName(const QString &name);
    static void SetPostClientDataOnUrl(bool value);
    // Builds the machine identity unless it is filled, then posts the client data when asked to.
    static void SetBaseUrl(const QString &url);

    static void PostEvent(const QString &eventIdentifier, const QString &activity);
    static void PostActivityLog(const QString &activities, const QDateTime &startTime);
    static void PostClientData();
    static void PostPushId(const QString &clientId);
    static void PostTag(const QString &tags);

    // The console hands in how to read the primary screen's size; without one the resolution is
    // "null". Core code never asks the window system itself. It is called on whichever thread
    // posts the client data (the registration thread), so it must not touch widgets there:
    // return a size read on the window's thread.
    static void SetScreenSizeProvider(std::function<QSize()> provider);

    // Back to how a new process finds the client: no configuration and no device identifier
    // worked out yet (the screen size provider stays). Tests start from there.
    static void ResetState();

    // Snapshots of the configuration.
    static QString BaseUrl();
    static QString AppKey();
    static QString ModuleName();
    static bool PostClientDataOnUrl();

private:
    static QByteArray Post(const QString &address, const QByteArray &body);
};

// Body builders: each returns the form body, "content=" + the encoded JSON.
class EventManager {
public:
    EventManager() = delete;
    static QByteArray BuildContent(const QString &eventIdentifier, const QString &acc,
                                   const QString &activity, const QString &label,
                                   const QString &attachment);
};

class UsinglogManager {
public:
    UsinglogManager() = delete;
    static QByteArray BuildContent(const QString &activities, const QDateTime &startTime);
};

class ClientdataManager {
public:
    ClientdataManager() = delete;
    static QByteArray BuildContent();
};

class TagManager {
public:
    TagManager() = delete;
    static QByteArray BuildContent(const QString &tags);
};

class OtherManager {
public:
    OtherManager() = delete;
    static QByteArray BuildContent(const QString &clientId);
};

namespace UmsPlatform {
struct HttpRequest;
}

// One blocking POST; returns the reply body, empty when nothing was read. Never throws.
QByteArray HttpPost(const QString &address, const QByteArray &body);
// The request HttpPost hands to the platform: TLS exactly when the port is 443.
UmsPlatform::HttpRequest HttpPostRequest(const QString &address, const QByteArray &body);
// Only "http://" is stripped (any case); the path keeps the query; the port is 80 unless a number
// follows the first ":".
void SplitUrl(const QString &address, QString &host, QString &path, int &port);
// The service's form encoding of UTF-8 bytes: A-Z a-z 0-9 and !$'()*-.@_ unchanged, space as
// "+", everything else as %XX with upper-case hex.
QByteArray UmsFormEncode(const QByteArray &bytes);

// Values of the reports. Each has a fixed fall-back instead of an error. Those taken from the
// machine identity never read a record no collection has filled (see CollectedDeviceInfo).
QString GetNowText();
QString GetAppVersion();
QString GetUserId();
QString GetDeviceId();
// Forgets the cached device identifier, as at program start; the next report works it out anew.
void ClearCachedDeviceId();
QString GetImei();
QString GetImsi();
QString GetDeviceName();
QString GetSalt();
QString GetOsVersionText();
QString GetScreenResolution();
QString GetProcessorName();
QString GetProcessorCoreCount();
QString GetLanguageId();

// The same rules over a given identity record, without the cache.
QString ComputeDeviceId(const TDeviceInfo &info);
QString GetImei(const TDeviceInfo &info);
QString GetImsi(const TDeviceInfo &info);
QString GetDeviceName(const TDeviceInfo &info);
QString GetOsVersionText(const TDeviceInfo &info);

// Rules over raw platform readings.
QString CleanProcessorBrand(const QString &brand);
QString EstimateCoreCount(const QString &brand);
QString LocaleIdFromName(const QString &localeName);
QString DateTimeText(const QDateTime &t);

// What each operating system supplies (linux/ and, later, windows/).
namespace UmsPlatform {

struct HttpRequest {
    QByteArray host;
    int port = 80;
    QByteArray path;  // sent as given, query included
    bool tls = false; // certificates are checked
    QByteArray userAgent;
    QByteArray headerLine; // one "Name: value" line
    QByteArray body;
    int phaseTimeoutMs = 3000; // connect, and each stretch without progress while sending or
                               // waiting for the reply
    int totalTimeoutMs = 9000;
};

// The reply body when it carried a numeric Content-Length of at most 64 KiB and arrived whole,
// else empty. Never throws. Runs through the program's one exchange (exchange/Exchange.h).
QByteArray HttpExchange(const HttpRequest &request);

// Every exchange in flight, on any thread, and every one started later ends by deadline at the
// latest, with no reply; the earliest deadline given stands. The window's close sets it, so its
// last reports get what time is left and nothing keeps the close waiting for a name server or a
// peer. ClearFinishBy lifts it (tests).
void FinishBy(std::chrono::steady_clock::time_point deadline);
void ClearFinishBy();

// The processor's brand text as the processor records it; nullopt when it cannot be read.
std::optional<QString> CpuBrandString();
// The user's locale name, e.g. "zh_CN.UTF-8"; empty when unset.
QString LocaleName();
qint64 ProcessId();
qint64 ThreadId();
QString ProgramFilePath();

// The per-user store of the salt identifier. An empty path restores the default file.
void SetUserStoreFile(const QString &path);
QString UserStoreFile();
QString ReadUserId();
bool WriteUserId(const QString &id);

} // namespace UmsPlatform
