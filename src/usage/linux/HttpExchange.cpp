// The usage reports' HTTP exchange: the service's rules over the program's one exchange.

#include "UnUmsAgent.h"

#include "Exchange.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

// The service answers with a few bytes and nobody reads the reply: a longer one is not read,
// so a peer cannot make a report hold its body in memory.
constexpr qint64 kMaxReplyBytes = 64 * 1024;

constexpr qint64 kNoDeadline = std::numeric_limits<qint64>::max();
std::atomic<qint64> finishBy{kNoDeadline}; // steady clock, ns since its epoch

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Bytes that cannot stand in a request line raw are escaped; the rest goes as given.
QByteArray requestTarget(const QByteArray &path)
{
    QByteArray out;
    out.reserve(path.size());
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '#') {
            out.append('%');
            out.append(hex[c >> 4]);
            out.append(hex[c & 0x0F]);
        } else {
            out.append(ch);
        }
    }
    if (!out.startsWith('/'))
        out.prepend('/');
    return out;
}

bool plainHost(const QByteArray &host)
{
    if (host.isEmpty())
        return false;
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F || ch == '/' || ch == '?' || ch == '#' || ch == '@' ||
            ch == '\\' || ch == '[' || ch == ']' || ch == ':')
            return false;
    }
    return true;
}

} // namespace

void UmsPlatform::FinishBy(std::chrono::steady_clock::time_point deadline)
{
    const qint64 at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    // The earliest deadline stands.
    qint64 seen = finishBy.load();
    while (at < seen && !finishBy.compare_exchange_weak(seen, at)) {
    }
}

void UmsPlatform::ClearFinishBy()
{
    finishBy = kNoDeadline;
}

QByteArray UmsPlatform::HttpExchange(const HttpRequest &r)
{
    // An address without a usable host sends nothing.
    if (!plainHost(r.host) || r.port <= 0 || r.port > 65535)
        return {};
    if (nowNs() >= finishBy.load())
        return {};

    ExchangeRequest q;
    q.kind = ExchangeRequest::Kind::Post;
    q.url = (r.tls ? QByteArray("https://") : QByteArray("http://")) + r.host + ':' +
            QByteArray::number(r.port) + requestTarget(r.path);
    // The path goes out as given ("." and ".." segments included), over HTTP/1.1 also with TLS.
    q.pathAsIs = true;
    q.http11 = true;
    q.userAgent = r.userAgent;
    // Only the one header line of the protocol: curl's own Accept and Expect are dropped.
    q.headers = {r.headerLine, QByteArrayLiteral("Expect:"), QByteArrayLiteral("Accept:")};
    q.body = r.body;

    ExchangeOptions o;
    o.connectMs = r.phaseTimeoutMs;
    o.totalMs = r.totalTimeoutMs;
    o.stallMs = r.phaseTimeoutMs;
    o.replyRule = ExchangeOptions::ReplyRule::DeclaredLength;
    o.maxReplyBytes = kMaxReplyBytes;
    o.cancelled = [] { return nowNs() >= finishBy.load(); };

    ExchangeResult x = runExchange(q, o);
    return x.done() ? x.reply : QByteArray();
}
