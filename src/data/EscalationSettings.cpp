/*
 * Overlays the [escalation] keys of an ini file on a base value: each key that is present and
 * usable replaces its field, and anything else leaves base's value, so a partial file keeps the
 * defaults.
 */
#include "EscalationSettings.h"

#include <QRegularExpression>
#include <QSettings>

namespace {

void readText(QSettings &ini, const char *key, QString &field)
{
    const QVariant v = ini.value(QLatin1String(key));
    if (v.isValid())
        field = v.toString().trimmed();
}

// A minute count that is not a whole number, or that lies outside low..high, is ignored rather
// than clamped; repeat_minutes may be 0, while the others start at 1.
void readMinutes(QSettings &ini, const char *key, int low, int high, int &field)
{
    bool ok = false;
    const int v = ini.value(QLatin1String(key)).toString().trimmed().toInt(&ok);
    if (ok && v >= low && v <= high)
        field = v;
}

} // namespace

EscalationSettings EscalationSettings::read(QSettings &ini, const EscalationSettings &base)
{
    EscalationSettings s = base;
    readMinutes(ini, "escalation/after_minutes", 1, 7 * 24 * 60, s.afterMinutes);
    readMinutes(ini, "escalation/repeat_minutes", 0, 7 * 24 * 60, s.repeatMinutes);
    readText(ini, "escalation/webhook_url", s.webhookUrl);
    QString format;
    readText(ini, "escalation/format", format);
    // Any other format, an empty one included, keeps base's.
    if (format == QLatin1String("json") || format == QLatin1String("text"))
        s.webhookFormat = format;
    readText(ini, "escalation/smtp_url", s.smtpUrl);
    readText(ini, "escalation/smtp_user", s.smtpUser);
    const QVariant password = ini.value(QLatin1String("escalation/smtp_password"));
    // The password is not trimmed, so leading or trailing blanks stay part of it.
    if (password.isValid())
        s.smtpPassword = password.toString();
    readText(ini, "escalation/mail_from", s.mailFrom);
    // An unquoted list with commas reads as a string list; a quoted one may use ; or blanks.
    const QVariant to = ini.value(QLatin1String("escalation/mail_to"));
    if (to.isValid()) {
        // A present mail_to replaces base's list entirely, so "a, b;c" gives three addresses.
        s.mailTo.clear();
        static const QRegularExpression sep(QStringLiteral("[,;\\s]+"));
        for (const QString &part : to.toStringList())
            s.mailTo += part.split(sep, Qt::SkipEmptyParts);
    }
    readText(ini, "escalation/ca_file", s.caFile);
    readText(ini, "escalation/heartbeat_url", s.heartbeatUrl);
    readMinutes(ini, "escalation/heartbeat_minutes", 1, 24 * 60, s.heartbeatMinutes);
    return s;
}
