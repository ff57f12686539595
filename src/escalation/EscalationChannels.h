#pragma once

// The two channels, through the program's one exchange (exchange/Exchange.h). Both block the
// calling thread (never the window's) for at most the limits, and return early when cancel becomes
// true. TLS peers are verified against the system's store, or the settings' CA file when one is
// set.

#include "EscalationSettings.h"

#include <QByteArray>
#include <QString>

#include <atomic>

struct DeliveryLimits {
    int connectMs = 10000;
    int totalMs = 30000;
};

struct DeliveryResult {
    bool delivered = false;
    QString error; // why not; may hold secrets until redacted
};

// POST of body (JSON) to webhook_url; the proxy comes from the environment. Delivered on a 2xx
// reply, except a chat robot's reply with a non-zero "errcode".
DeliveryResult postWebhook(const EscalationSettings &s, const QByteArray &body,
                           const DeliveryLimits &limits, const std::atomic<bool> &cancel);

// One message (RFC 5322 bytes) to every mail_to address over smtps:// (TLS) or smtp:// with
// STARTTLS required; any other scheme is refused before connecting.
DeliveryResult sendMail(const EscalationSettings &s, const QByteArray &message,
                        const DeliveryLimits &limits, const std::atomic<bool> &cancel);

// "Qelvaro/2.0.0.2": what the deliveries and the heartbeat call themselves.
QByteArray deliveryUserAgent();
