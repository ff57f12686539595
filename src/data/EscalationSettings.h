#pragma once

#include <QString>
#include <QStringList>

class QSettings;

// qelvaro.ini [escalation]: who hears about an alarm that nobody acknowledges. With neither
// channel set the escalation stays off: nothing is queued, sent or written.
struct EscalationSettings {
    int afterMinutes = 5;   // unacknowledged this long: first message
    int repeatMinutes = 60; // then again this often while still unacknowledged; 0 = never
    // Webhook: HTTP(S) POST of a JSON body. format "json" (a generic object) or "text" (the
    // chat-robot shape {"msgtype":"text","text":{"content":...}}).
    QString webhookUrl;
    QString webhookFormat = QStringLiteral("json");
    // E-mail: smtps://host[:465] (TLS) or smtp://host[:587] (STARTTLS, required).
    QString smtpUrl;
    QString smtpUser;
    QString smtpPassword;
    QString mailFrom;
    QStringList mailTo;
    // PEM bundle of a private CA that signs the webhook's, the mail server's or the heartbeat's
    // certificate.
    QString caFile;
    // Dead-man's switch: a GET to this address every heartbeatMinutes while the console is
    // watching, so an uptime service notices when the GETs stop. Empty: off. It may carry a
    // token, so it is never shown or logged whole.
    QString heartbeatUrl;
    int heartbeatMinutes = 5;

    bool webhookEnabled() const { return !webhookUrl.isEmpty(); }
    bool mailEnabled() const { return !smtpUrl.isEmpty() && !mailTo.isEmpty(); }
    bool enabled() const { return webhookEnabled() || mailEnabled(); }
    bool heartbeatEnabled() const { return !heartbeatUrl.isEmpty(); }

    // Reads [escalation] over base; missing or unusable keys keep base's values.
    static EscalationSettings read(QSettings &ini, const EscalationSettings &base);
};
