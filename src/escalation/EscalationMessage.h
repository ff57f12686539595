#pragma once

#include "EscalationPolicy.h"
#include "SensorNames.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// Where a message comes from: the laboratory (from the registration) and this console.
struct MessageOrigin {
    QString laboratory;
    QString host;
    SensorNames names; // what people read call a sensor by its name; its id stays for machines
};

// The console's host name, or "localhost" when it has none.
QString consoleHostName();

// One line per fact, the same for every channel.
QString noticeSubject(const AlarmNotice &n, const MessageOrigin &o);
QString noticeText(const AlarmNotice &n, const MessageOrigin &o);

// The webhook body: "json" (a generic object) or "text" ({"msgtype":"text","text":{...}}).
QByteArray webhookBody(const AlarmNotice &n, const MessageOrigin &o, const QString &format);

// RFC 2047 encoded words (UTF-8, base64) for a header value, folded to lines under 78 characters;
// plain ASCII without specials is returned as it is.
QByteArray encodeHeaderWord(const QString &text);

// A whole RFC 5322 message: UTF-8 text/plain, base64 body, Date and Message-ID.
struct MailHeader {
    QString from;   // address
    QStringList to; // addresses
    QDateTime date;
    QByteArray messageId; // without the angle brackets
};
QByteArray mailMessage(const AlarmNotice &n, const MessageOrigin &o, const MailHeader &h);

// A report sent on schedule: a short text and the PDF as attachment (multipart/mixed, base64;
// the file name in UTF-8 as RFC 2231 and RFC 2047 both).
struct ReportMail {
    QString subject;
    QString text;
    QString fileName; // without folder
    QByteArray attachment;
};
QByteArray reportMailMessage(const ReportMail &r, const MailHeader &h);

// "<address>" from "Name <address>" or a bare address.
QString mailAddress(const QString &text);
