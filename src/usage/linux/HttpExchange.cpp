// The HTTP exchange of the usage reports over libcurl; the caller waits until it is over.

#include "UnUmsAgent.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// The service answers with a few bytes and nobody reads the reply: a longer one is not read,
// so a peer cannot make a report hold its body in memory.
constexpr qint64 kMaxReplyBytes = 64 * 1024;

struct Exchange {
    // Reply header state; a new status line (after a 100 Continue) starts afresh.
    bool haveLength = false;
    qint64 length = 0;
    QByteArray reply;
};

bool parseLength(QByteArray text, qint64 &out)
{
    text = text.trimmed();
    if (text.isEmpty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    bool ok = false;
    out = text.toLongLong(&ok);
    return ok;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *x = static_cast<Exchange *>(user);
    const size_t n = size * count;
    const QByteArray line(data, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        x->haveLength = false;
        x->length = 0;
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 &&
            line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
            x->haveLength = parseLength(line.mid(colon + 1), x->length);
    }
    return n;
}

size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *x = static_cast<Exchange *>(user);
    const size_t n = size * count;
    // Without a usable length the reply is not read at all.
    if (!x->haveLength || x->length > kMaxReplyBytes)
        return 0;
    const qint64 room = x->length - x->reply.size();
    if (room > 0)
        x->reply.append(data, qsizetype(qMin<qint64>(room, qint64(n))));
    return n;
}

// The phase bound after connecting: a transfer that moves nothing for that long is given up.
// curl's own low-speed check averages over whole seconds and its progress calls come about once
// a second, so either would let a quiet peer live up to a second past the bound.
class StallWatch {
public:
    explicit StallWatch(int limitMs) : m_limit(limitMs) {}

    bool stalled(CURL *c)
    {
        curl_off_t ready = 0, up = 0, down = 0;
        long headers = 0;
        curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &ready);
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(c, CURLINFO_HEADER_SIZE, &headers);
        // Connecting has its own bound; the clock starts once the request can be sent. Reply
        // header lines count as progress, as the body does: a slow peer is not a silent one.
        const curl_off_t moved = ready == 0 ? -1 : up + down + headers;
        const auto now = Clock::now();
        if (moved != m_moved) {
            m_moved = moved;
            m_lastMove = now;
            return false;
        }
        return now - m_lastMove > m_limit;
    }

private:
    std::chrono::milliseconds m_limit;
    curl_off_t m_moved = -1;
    Clock::time_point m_lastMove = Clock::now();
};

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

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

} // namespace

QByteArray UmsPlatform::HttpExchange(const HttpRequest &r)
{
    // An address without a usable host sends nothing.
    if (!plainHost(r.host) || r.port <= 0 || r.port > 65535)
        return {};

    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {};
    CURL *c = curl.get();

    const QByteArray url = (r.tls ? QByteArray("https://") : QByteArray("http://")) + r.host + ':' +
                           QByteArray::number(r.port) + requestTarget(r.path);

    // Only the one header line of the protocol: curl's own Accept and Expect are dropped.
    curl_slist *raw = curl_slist_append(nullptr, r.headerLine.constData());
    if (raw)
        raw = curl_slist_append(raw, "Expect:");
    if (raw)
        raw = curl_slist_append(raw, "Accept:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    if (!headers)
        return {};

    Exchange x;

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as given ("." and ".." segments included), over HTTP/1.1 also with TLS.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, r.userAgent.constData());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(r.phaseTimeoutMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(r.totalTimeoutMs));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    // Peer and host name are verified (curl's defaults, stated so they stay on).
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

    // Blocking like a plain perform, but woken at least every 100 ms to watch for a stall.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        return {};
    StallWatch watch(r.phaseTimeoutMs);
    int running = 1;
    bool stalled = false;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (!running)
            break;
        if (watch.stalled(c)) {
            stalled = true;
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
    // A reply cut short (reset, closed early, timed out, stalled) is no reply.
    if (stalled || running || code != CURLE_OK)
        return {};
    return x.reply;
}
