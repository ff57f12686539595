#include "EscalationChannels.h"

#include "EscalationMessage.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr qsizetype kMaxReply = 16 * 1024;

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Easy newEasy()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return Easy(curl_easy_init());
}

size_t keepReply(char *data, size_t size, size_t count, void *user)
{
    auto *reply = static_cast<QByteArray *>(user);
    const size_t n = size * count;
    const qsizetype room = kMaxReply - reply->size();
    if (room > 0)
        reply->append(data, qMin(room, qsizetype(n)));
    return n;
}

struct Upload {
    const QByteArray *data;
    qsizetype offset = 0;
};

size_t readUpload(char *buffer, size_t size, size_t count, void *user)
{
    auto *u = static_cast<Upload *>(user);
    const qsizetype n = qMin(qsizetype(size * count), u->data->size() - u->offset);
    memcpy(buffer, u->data->constData() + u->offset, size_t(n));
    u->offset += n;
    return size_t(n);
}

void commonOptions(CURL *c, const EscalationSettings &s, const DeliveryLimits &limits, char *error)
{
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(limits.totalMs));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, QFile::encodeName(s.caFile).constData());
}

// perform, woken every 100 ms to see whether the owner is going away.
CURLcode perform(CURL *c, const std::atomic<bool> &cancel)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        return CURLE_FAILED_INIT;
    int running = 1;
    bool cancelled = false;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK || !running)
            break;
        if (cancel.load()) {
            cancelled = true;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)
            break;
    }
    CURLcode code = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE)
            code = msg->data.result;
    }
    curl_multi_remove_handle(multi.get(), c);
    if (cancelled)
        return CURLE_ABORTED_BY_CALLBACK;
    return code;
}

QString curlError(CURLcode code, const char *buffer)
{
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return QStringLiteral("已取消（程序退出）");
    const QString text = QString::fromUtf8(buffer).trimmed();
    return text.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : text;
}

QByteArray userAgent()
{
    return QByteArrayLiteral("Qelvaro/") + QByteArray::number(QELVARO_VERSION_MAJOR) + '.' +
           QByteArray::number(QELVARO_VERSION_MINOR) + '.' +
           QByteArray::number(QELVARO_VERSION_PATCH) + '.' +
           QByteArray::number(QELVARO_VERSION_BUILD);
}

} // namespace

DeliveryResult postWebhook(const EscalationSettings &s, const QByteArray &body,
                           const DeliveryLimits &limits, const std::atomic<bool> &cancel)
{
    Easy easy = newEasy();
    if (!easy)
        return {false, QStringLiteral("libcurl 初始化失败")};
    CURL *c = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    QByteArray reply;
    const QByteArray url = s.webhookUrl.toUtf8();
    const QByteArray agent = userAgent();
    Slist headers(curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
    if (headers)
        curl_slist_append(headers.get(), "Expect:");
    commonOptions(c, s, limits, error);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &keepReply);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = perform(c, cancel);
    if (code != CURLE_OK)
        return {false, curlError(code, error)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const QString shortReply = QString::fromUtf8(reply.left(200)).simplified();
    if (status < 200 || status > 299)
        return {false, QStringLiteral("HTTP %1 %2").arg(status).arg(shortReply).trimmed()};
    // Chat robots answer 200 with an error code for a wrong token or a refused body.
    const QJsonObject o = QJsonDocument::fromJson(reply).object();
    if (o.contains(QLatin1String("errcode")) && o.value(QLatin1String("errcode")).toInt() != 0)
        return {false, QStringLiteral("errcode %1 %2")
                           .arg(o.value(QLatin1String("errcode")).toInt())
                           .arg(o.value(QLatin1String("errmsg")).toString().left(200))
                           .trimmed()};
    return {true, {}};
}

DeliveryResult sendMail(const EscalationSettings &s, const QByteArray &message,
                        const DeliveryLimits &limits, const std::atomic<bool> &cancel)
{
    const QString scheme = QUrl(s.smtpUrl).scheme().toLower();
    if (scheme != u"smtps" && scheme != u"smtp")
        return {false, QStringLiteral("smtp_url 须以 smtps:// 或 smtp:// 开头")};
    if (s.mailTo.isEmpty())
        return {false, QStringLiteral("没有收件人（mail_to）")};
    Easy easy = newEasy();
    if (!easy)
        return {false, QStringLiteral("libcurl 初始化失败")};
    CURL *c = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    const QByteArray url = s.smtpUrl.toUtf8();
    const QByteArray user = s.smtpUser.toUtf8();
    const QByteArray password = s.smtpPassword.toUtf8();
    const QString fromText = s.mailFrom.isEmpty() ? s.smtpUser : s.mailFrom;
    const QByteArray from = '<' + mailAddress(fromText).toUtf8() + '>';
    Slist rcpt;
    for (const QString &to : s.mailTo) {
        const QByteArray a = '<' + mailAddress(to).toUtf8() + '>';
        curl_slist *l = curl_slist_append(rcpt.get(), a.constData());
        if (!l)
            return {false, QStringLiteral("内存不足")};
        rcpt.release();
        rcpt.reset(l);
    }
    Upload upload{&message};
    commonOptions(c, s, limits, error);
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Credentials go only over TLS: STARTTLS is required on smtp://.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    // Environment proxies are for HTTP; mail goes straight to its server.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    if (!user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    const CURLcode code = perform(c, cancel);
    if (code != CURLE_OK)
        return {false, curlError(code, error)};
    return {true, {}};
}
