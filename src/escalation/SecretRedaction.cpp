#include "SecretRedaction.h"

#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

QString redactUrl(const QString &url)
{
    const QUrl u(url);
    if (!u.isValid() || u.host().isEmpty())
        return QStringLiteral("(地址无效)");
    QString out = u.scheme() + QStringLiteral("://") + u.host(QUrl::FullyEncoded);
    if (u.port() >= 0)
        out += u':' + QString::number(u.port());
    if (!u.path().isEmpty() && u.path() != u"/")
        out += QStringLiteral("/…");
    return out;
}

void SecretRedactor::addSecret(const QString &secret)
{
    // Very short pieces ("/", "v2") are no secret and would mangle every text.
    if (secret.size() < 4 || m_secrets.contains(secret))
        return;
    m_secrets.append(secret);
    std::sort(m_secrets.begin(), m_secrets.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
}

void SecretRedactor::addUrl(const QString &url)
{
    if (url.isEmpty())
        return;
    addSecret(url);
    const QUrl u(url);
    // What follows the host, whole and in pieces, as written and decoded.
    const qsizetype hostEnd = [&] {
        const qsizetype scheme = url.indexOf(QLatin1String("://"));
        const qsizetype from = scheme < 0 ? 0 : scheme + 3;
        const qsizetype slash = url.indexOf(QRegularExpression(QStringLiteral("[/?#]")), from);
        return slash < 0 ? url.size() : slash;
    }();
    const QString tail = url.mid(hostEnd);
    addSecret(tail);
    // Query values are secrets whatever they look like; path segments when they look like a
    // token (long, or with digits), so words such as "webhook" stay readable.
    for (const QString &pair : u.query(QUrl::FullyEncoded).split(u'&', Qt::SkipEmptyParts)) {
        const QString value = pair.section(u'=', 1);
        addSecret(value);
        addSecret(QUrl::fromPercentEncoding(value.toUtf8()));
    }
    static const QRegularExpression digit(QStringLiteral("\\d"));
    for (const QString &seg : u.path(QUrl::FullyEncoded).split(u'/', Qt::SkipEmptyParts)) {
        if (seg.size() >= 20 || (seg.size() >= 8 && seg.contains(digit))) {
            addSecret(seg);
            addSecret(QUrl::fromPercentEncoding(seg.toUtf8()));
        }
    }
    addSecret(u.userInfo());
    addSecret(u.password());
    addSecret(u.path());
    addSecret(u.query());
}

QString SecretRedactor::apply(QString text) const
{
    for (const QString &s : m_secrets)
        text.replace(s, QStringLiteral("***"));
    return text;
}
