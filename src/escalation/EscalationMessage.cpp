/*
 * Turns an AlarmNotice and its origin into the text people read, the webhook JSON and RFC 5322
 * mail messages, including the multipart report mail with its PDF. noticeText is the one source of
 * the wording: the "text" webhook format, the JSON "text" field and the mail body all use it. Mail
 * is built by mailHead for the headers, encodeHeaderWord for non-ASCII subjects and file names,
 * and textBody and base64Lines for bodies wrapped at 76 characters with CRLF line ends.
 */
#include "EscalationMessage.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace {

// Escalation and Reminder share a caption because both are about an alarm still unacknowledged; a
// value outside the enum gives an empty string.
QString stateCaption(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation:
    case AlarmNoticeKind::Reminder:
        return QStringLiteral("未确认");
    case AlarmNoticeKind::Recovery:
        return QStringLiteral("已解除");
    case AlarmNoticeKind::Test:
        return QStringLiteral("测试");
    case AlarmNoticeKind::MonitorOff:
        return QStringLiteral("监测已关闭，状况未知");
    }
    return {};
}

// The machine-readable counterpart of stateCaption, written to the JSON "state" field.
QString stateKey(AlarmNoticeKind k)
{
    switch (k) {
    case AlarmNoticeKind::Escalation:
    case AlarmNoticeKind::Reminder:
        return QStringLiteral("unacknowledged");
    case AlarmNoticeKind::Recovery:
        return QStringLiteral("cleared");
    case AlarmNoticeKind::Test:
        return QStringLiteral("test");
    case AlarmNoticeKind::MonitorOff:
        return QStringLiteral("monitor-off");
    }
    return {};
}

QString localText(const QDateTime &t)
{
    // An invalid time gives an empty string, so its line shows the label with nothing after it.
    return t.isValid() ? t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                       : QString();
}

QString isoText(const QDateTime &t)
{
    if (!t.isValid())
        return {};
    const QDateTime local = t.toLocalTime();
    // A fixed offset makes the ISO text carry it, e.g. 28800 seconds gives the suffix "+08:00".
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

// Which sensors when the alarm is about a set of them, else "value ≥ threshold".
QString what(const AlarmNotice &n, const MessageOrigin &o)
{
    if (!n.sensors.isEmpty())
        return o.names.sensorsLabel(n.sensors);
    return n.detail;
}

QString laboratory(const MessageOrigin &o)
{
    // An empty laboratory name becomes a placeholder, so subjects and texts never show a blank
    // there.
    return o.laboratory.isEmpty() ? QStringLiteral("（未登记）") : o.laboratory;
}

std::string utf8(const QString &s)
{
    return s.toUtf8().toStdString();
}

QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray b = data.toBase64();
    QByteArray out;
    // Every line ends with CRLF, the last one too; empty data gives empty output. E.g. 100 bytes
    // become 136 characters: lines of 76 and 60.
    for (qsizetype i = 0; i < b.size(); i += 76)
        out += b.mid(i, 76) + "\r\n";
    return out;
}

} // namespace

QString consoleHostName()
{
    const QString h = QSysInfo::machineHostName();
    return h.isEmpty() ? QStringLiteral("localhost") : h;
}

QString noticeSubject(const AlarmNotice &n, const MessageOrigin &o)
{
    // A test subject has no monitor, since a test is about no alarm.
    if (n.kind == AlarmNoticeKind::Test)
        return QStringLiteral("[Qelvaro] 测试消息 - %1").arg(laboratory(o));
    return QStringLiteral("[Qelvaro] %1：%2 - %3")
        .arg(alarmNoticeCaption(n.kind), alarmMonitorCaption(n.monitor), laboratory(o));
}

QString noticeText(const AlarmNotice &n, const MessageOrigin &o)
{
    QStringList lines;
    if (n.kind == AlarmNoticeKind::Test) {
        lines << QStringLiteral("Qelvaro 测试消息：报警通知可以送达。");
        lines << QStringLiteral("实验室：") + laboratory(o);
        lines << QStringLiteral("时间：") + localText(n.at);
        lines << QStringLiteral("主机：") + o.host;
        return lines.join(u'\n');
    }
    QString head = QStringLiteral("Qelvaro ") + alarmNoticeCaption(n.kind);
    // Only reminders carry their round number in the heading.
    if (n.kind == AlarmNoticeKind::Reminder)
        head += QStringLiteral("（第 %1 次通知）").arg(n.round);
    lines << head;
    lines << QStringLiteral("实验室：") + laboratory(o);
    lines << QStringLiteral("监测：") + alarmMonitorCaption(n.monitor);
    const QString w = what(n, o);
    if (!w.isEmpty())
        lines << (n.sensors.isEmpty() ? QStringLiteral("情况：") : QStringLiteral("探头：")) + w;
    lines << QStringLiteral("开始时间：") + localText(n.since);
    if (n.kind == AlarmNoticeKind::Recovery)
        lines << QStringLiteral("解除时间：") + localText(n.at);
    else if (n.kind == AlarmNoticeKind::MonitorOff)
        lines << QStringLiteral("关闭时间：") + localText(n.at);
    lines << QStringLiteral("状态：") + stateCaption(n.kind);
    lines << QStringLiteral("主机：") + o.host;
    return lines.join(u'\n');
}

QByteArray webhookBody(const AlarmNotice &n, const MessageOrigin &o, const QString &format)
{
    Json j;
    // Only "text" selects the chat format; any other value, "json" included, gives the generic
    // object.
    if (format == QLatin1String("text")) {
        j["msgtype"] = "text";
        j["text"]["content"] = utf8(noticeText(n, o));
    } else {
        j["event"] = utf8(alarmNoticeKey(n.kind));
        j["laboratory"] = utf8(o.laboratory);
        // A test notice carries only event, laboratory, at, host and text.
        if (n.kind != AlarmNoticeKind::Test) {
            j["monitor"] = utf8(alarmMonitorKey(n.monitor));
            j["monitorCaption"] = utf8(alarmMonitorCaption(n.monitor));
            j["what"] = utf8(what(n, o));
            Json sensors = Json::array();
            for (const QString &s : n.sensors)
                sensors.push_back(utf8(s));
            j["sensors"] = sensors;
            j["since"] = utf8(isoText(n.since));
            j["state"] = utf8(stateKey(n.kind));
            j["round"] = n.round;
        }
        j["at"] = utf8(isoText(n.at));
        j["host"] = utf8(o.host);
        j["text"] = utf8(noticeText(n, o));
    }
    // Compact output with non-ASCII kept as UTF-8; the replace handler substitutes invalid UTF-8
    // instead of throwing.
    const std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QByteArray encodeHeaderWord(const QString &text)
{
    const QByteArray u = text.toUtf8();
    static const QRegularExpression plain(QStringLiteral("^[\\x20-\\x7e]*$"));
    // "=?" is excluded because a reader could take it for the start of an encoded word.
    if (plain.match(text).hasMatch() && !text.contains(QLatin1String("=?")))
        return u;
    // 39 bytes encode to 52 characters: with "=?UTF-8?B?", "?=" and "Subject: " in front, each
    // line stays under 76.
    QByteArray out;
    qsizetype i = 0;
    while (i < u.size()) {
        // E.g. "ab" followed by three-byte characters: these occupy bytes 2–4 … 38–40, so byte 39
        // is a continuation byte and the chunk ends at 38.
        qsizetype end = qMin(i + 39, u.size());
        // Never split a character: back off continuation bytes.
        while (end < u.size() && end > i && (quint8(u[end]) & 0xC0) == 0x80)
            --end;
        // Each encoded word is folded onto its own line: CRLF plus a space.
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + u.mid(i, end - i).toBase64() + "?=";
        i = end;
    }
    return out;
}

QString mailAddress(const QString &text)
{
    // The last '<' and '>' are used, and only when '>' follows '<'; e.g. "Name <addr>" gives
    // "addr", and anything else is returned trimmed.
    const qsizetype open = text.lastIndexOf(u'<');
    const qsizetype close = text.lastIndexOf(u'>');
    if (open >= 0 && close > open)
        return text.mid(open + 1, close - open - 1).trimmed();
    return text.trimmed();
}

namespace {

// Date, From, To, Subject, Message-ID and MIME-Version, each line ended.
QByteArray mailHead(const MailHeader &h, const QString &subject)
{
    QStringList to;
    for (const QString &t : h.to)
        to << u'<' + mailAddress(t) + u'>';
    QByteArray m;
    // The C locale gives English day and month names whatever the system's language.
    m += "Date: " +
         QLocale::c().toString(h.date, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss ")).toLatin1();
    // The offset in minutes becomes ±HHMM: 28800 s gives 480 min, "+0800"; −12600 s gives −210,
    // "-0330".
    const int off = h.date.offsetFromUtc() / 60;
    m += QByteArray(off < 0 ? "-" : "+") +
         QByteArray::number(qAbs(off) / 60).rightJustified(2, '0') +
         QByteArray::number(qAbs(off) % 60).rightJustified(2, '0') + "\r\n";
    // The display name is always the same; only the address comes from the header.
    m += "From: Qelvaro <" + mailAddress(h.from).toUtf8() + ">\r\n";
    m += "To: " + to.join(QStringLiteral(", ")).toUtf8() + "\r\n";
    m += "Subject: " + encodeHeaderWord(subject) + "\r\n";
    m += "Message-ID: <" + h.messageId + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    return m;
}

QByteArray textBody(QString text)
{
    // Line feeds become CRLF before encoding, so the decoded body has mail line ends; a final CRLF
    // is added.
    text.replace(u'\n', QStringLiteral("\r\n"));
    return base64Lines(text.toUtf8() + "\r\n");
}

// RFC 2231 parameter continuations (name*0*=UTF-8''..; name*1*=..), percent-encoded UTF-8, each
// piece short enough for its own folded line; an escape is never split.
QByteArray extendedParameter(const char *name, const QString &value)
{
    // The first set stays literal; '*', quote, '%' and parentheses are always escaped, since they
    // are special in RFC 2231 values.
    const QByteArray encoded = value.toUtf8().toPercentEncoding(QByteArrayLiteral("!#$&+^`{}~"),
                                                                QByteArrayLiteral("*'%()"));
    QByteArray out;
    qsizetype i = 0;
    // The n == 0 condition makes an empty value still give one piece, "name*0*=UTF-8''".
    for (int n = 0; i < encoded.size() || n == 0; ++n) {
        qsizetype end = qMin(i + 48, encoded.size());
        // Pieces hold up to 48 bytes; if a cut would fall inside "%XY" it backs off: '%' as the
        // last byte means 1, '%' one byte earlier means 2.
        if (end < encoded.size() && encoded[end - 1] == '%')
            end -= 1;
        else if (end < encoded.size() && end >= 2 && encoded[end - 2] == '%')
            end -= 2;
        out += ";\r\n " + QByteArray(name) + '*' + QByteArray::number(n) +
               "*=" + (n == 0 ? QByteArrayLiteral("UTF-8''") : QByteArray()) +
               encoded.mid(i, end - i);
        i = end;
    }
    return out;
}

} // namespace

QByteArray mailMessage(const AlarmNotice &n, const MessageOrigin &o, const MailHeader &h)
{
    QByteArray m = mailHead(h, noticeSubject(n, o));
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n";
    m += textBody(noticeText(n, o));
    return m;
}

QByteArray reportMailMessage(const ReportMail &r, const MailHeader &h)
{
    // Base64 never holds "=_", so the boundary cannot occur in a part.
    const QByteArray boundary = "=_qelvaro_" + QByteArray(h.messageId).replace('@', '.');
    QByteArray m = mailHead(h, r.subject);
    m += "Content-Type: multipart/mixed;\r\n boundary=\"" + boundary + "\"\r\n";
    m += "\r\n";
    m += "--" + boundary + "\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n";
    m += textBody(r.text);
    m += "--" + boundary + "\r\n";
    // The name twice over: RFC 2231 for readers that follow it, an encoded word for the others.
    m += "Content-Type: application/pdf;\r\n name=\"" + encodeHeaderWord(r.fileName) + "\"\r\n";
    m += "Content-Disposition: attachment" + extendedParameter("filename", r.fileName) + "\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n";
    // The PDF is base64 in 76-character lines, and the closing boundary follows at once.
    m += base64Lines(r.attachment);
    m += "--" + boundary + "--\r\n";
    return m;
}
