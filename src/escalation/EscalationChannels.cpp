/*
 * Builds the two delivery requests, a webhook POST and an SMTP mail, runs each through
 * runExchange, and turns the exchange's outcome into a DeliveryResult that says delivered or gives
 * the reason why not. Both channels take their connect and total limits, reply cap, CA file and
 * cancel check from optionsFor. A cancelled exchange reports a fixed text instead of the
 * exchange's own error. The error texts are returned unredacted, so hiding secrets is left to the
 * caller.
 */
#include "EscalationChannels.h"

#include "EscalationMessage.h"
#include "Exchange.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace {

// Cap on reply bytes kept by the exchange; postWebhook shows at most 200 of them and parses the
// rest only for errcode.
constexpr qsizetype kMaxReply = 16 * 1024;

ExchangeOptions optionsFor(const EscalationSettings &s, const DeliveryLimits &limits,
                           const std::atomic<bool> &cancel)
{
    ExchangeOptions o;
    o.connectMs = limits.connectMs;
    o.totalMs = limits.totalMs;
    o.replyRule = ExchangeOptions::ReplyRule::KeepHead;
    o.maxReplyBytes = kMaxReply;
    o.caFile = s.caFile;
    // The lambda holds a reference to the caller's flag, so it is valid only while that atomic
    // lives; both callers use the options within their own call.
    o.cancelled = [&cancel] { return cancel.load(); };
    return o;
}

QString exchangeError(const ExchangeResult &r)
{
    // Cancellation gets a fixed text, so shutting down reads as such rather than as a network
    // failure.
    if (r.outcome == ExchangeResult::Outcome::Cancelled)
        return QStringLiteral("已取消（程序退出）");
    return r.error;
}

} // namespace

QByteArray deliveryUserAgent()
{
    // The four build numbers joined by dots.
    return QByteArrayLiteral("Qelvaro/") + QByteArray::number(QELVARO_VERSION_MAJOR) + '.' +
           QByteArray::number(QELVARO_VERSION_MINOR) + '.' +
           QByteArray::number(QELVARO_VERSION_PATCH) + '.' +
           QByteArray::number(QELVARO_VERSION_BUILD);
}

DeliveryResult postWebhook(const EscalationSettings &s, const QByteArray &body,
                           const DeliveryLimits &limits, const std::atomic<bool> &cancel)
{
    ExchangeRequest q;
    q.kind = ExchangeRequest::Kind::Post;
    q.url = s.webhookUrl.toUtf8();
    q.userAgent = deliveryUserAgent();
    q.headers = {QByteArrayLiteral("Content-Type: application/json; charset=utf-8"),
                 QByteArrayLiteral("Expect:")};
    q.body = body;
    const ExchangeResult x = runExchange(q, optionsFor(s, limits, cancel));
    // Any exchange that did not finish (transport failure or cancel) is a failure; no HTTP status
    // is looked at then.
    if (!x.done())
        return {false, exchangeError(x)};
    const QByteArray &reply = x.reply;
    const long status = x.status;
    // Whitespace is collapsed so a multi-line error page fits on one line; with an empty reply the
    // trailing space is trimmed, giving e.g. "HTTP 404".
    const QString shortReply = QString::fromUtf8(reply.left(200)).simplified();
    if (status < 200 || status > 299)
        return {false, QStringLiteral("HTTP %1 %2").arg(status).arg(shortReply).trimmed()};
    // Chat robots answer 200 with an error code for a wrong token or a refused body.
    const QJsonObject o = QJsonDocument::fromJson(reply).object();
    // A reply that is not a JSON object parses to an empty object, so a 2xx reply without errcode,
    // or with errcode 0, counts as delivered.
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
    ExchangeRequest q;
    q.kind = ExchangeRequest::Kind::Mail;
    q.url = s.smtpUrl.toUtf8();
    q.protocols = QByteArrayLiteral("smtp,smtps");
    q.user = s.smtpUser.toUtf8();
    q.password = s.smtpPassword.toUtf8();
    // Without mail_from the SMTP user is the sender; mailAddress strips a display name so the
    // envelope gets the bare address.
    q.mailFrom = mailAddress(s.mailFrom.isEmpty() ? s.smtpUser : s.mailFrom).toUtf8();
    for (const QString &to : s.mailTo)
        q.mailTo.append(mailAddress(to).toUtf8());
    q.body = message;
    ExchangeOptions o = optionsFor(s, limits, cancel);
    // Environment proxies are for HTTP; mail goes straight to its server.
    o.environmentProxy = false;
    const ExchangeResult x = runExchange(q, o);
    if (!x.done())
        return {false, exchangeError(x)};
    return {true, {}};
}
