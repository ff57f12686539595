// runExchange over libcurl: one easy handle in a private multi handle, so the calling thread is
// woken at least every 100 ms to look at the stall rule and the caller's cancellation.

#include "Exchange.h"

#include <QFile>

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait of each curl_multi_poll, which bounds how late a cancellation or a stall is
// noticed.
constexpr int kWakeMs = 100;

// These deleters hand each curl object to its own libcurl clean-up when a scope of runExchange
// ends, the early failure returns included.
struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// State of one transfer, kept on runExchange's stack and passed as the user pointer of the header,
// body, progress and read callbacks, so it must outlive the easy handle.
struct Transfer {
    const ExchangeOptions *options = nullptr;
    ExchangeOptions::ReplyRule rule = ExchangeOptions::ReplyRule::KeepHead;
    qint64 cap = 0;
    // Counts every body byte given to onBody, including those KeepHead or DeclaredLength drop, so
    // it can pass cap.
    qint64 received = 0;
    // Reply header state; a new status line (after a 100 Continue) starts afresh.
    bool haveLength = false;
    qint64 length = 0;
    QByteArray reply;
    // The upload of a mail.
    const QByteArray *upload = nullptr;
    qsizetype uploaded = 0;
};

// Accepts only a run of decimal digits after trimming, so "12abc", "-1" and an empty value fail;
// toLongLong still fails on a value too large for qint64.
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

// Called once per header line. A status line clears the length, so a value from a 100 Continue or
// a redirect reply does not carry over to the final reply; a Content-Length line, matched without
// regard to case, sets haveLength only if its value parses. Returning n tells curl the line was
// taken.
size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    const QByteArray line(data, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        t->haveLength = false;
        t->length = 0;
    } else {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 &&
            line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
            t->haveLength = parseLength(line.mid(colon + 1), t->length);
    }
    return n;
}

// With a sink the body goes there and reply stays empty; otherwise it is appended to reply.
bool take(Transfer *t, const char *data, qint64 n)
{
    if (t->options->sink)
        return t->options->sink(data, n);
    t->reply.append(data, qsizetype(n));
    return true;
}

// Returning anything but n makes curl end the transfer with a write error, which runExchange
// reports as Failed.
size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const size_t n = size * count;
    switch (t->rule) {
    case ExchangeOptions::ReplyRule::DeclaredLength: {
        // Without a usable length the reply is not read at all.
        if (!t->haveLength || t->length > t->cap)
            return 0;
        // Takes no more than the announced length: with length 100 and pieces of 60 and 60, the
        // first is kept whole, only the first 40 bytes of the second are kept, and received
        // reaches 120.
        const qint64 room = t->length - t->received;
        if (room > 0 && !take(t, data, qMin<qint64>(room, qint64(n))))
            return 0;
        break;
    }
    case ExchangeOptions::ReplyRule::KeepHead: {
        // With cap 16384, received 16000 and a piece of 1000, 384 bytes are kept and received
        // becomes 17000; later pieces find no room but still return n, so the body is read to its
        // end.
        const qint64 room = t->cap - t->received;
        if (room > 0 && !take(t, data, qMin<qint64>(room, qint64(n))))
            return 0;
        break;
    }
    case ExchangeOptions::ReplyRule::WithinCap:
        // With cap 16384 and 16000 received, a piece of 500 would make 16500, so none of it is
        // taken.
        if (t->received + qint64(n) > t->cap || !take(t, data, qint64(n)))
            return 0; // ends the transfer with a write error
        break;
    }
    t->received += qint64(n);
    return n;
}

// total and now are the download's announced and received sizes. A nonzero return aborts with
// CURLE_ABORTED_BY_CALLBACK, which runExchange counts as Cancelled only if cancelled still says
// true, so an announced size over the cap under WithinCap stays Failed. A total of 0 means no size
// is known yet and is passed on as -1.
int onProgress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto *t = static_cast<Transfer *>(user);
    const ExchangeOptions &o = *t->options;
    if (o.cancelled && o.cancelled())
        return 1;
    if (t->rule == ExchangeOptions::ReplyRule::WithinCap && total > t->cap)
        return 1;
    if (o.progress)
        o.progress(qint64(now), total > 0 ? qint64(total) : -1);
    return 0;
}

// Copies at most what fits in curl's buffer and what is left of the body; once uploaded reaches
// the body's size it returns 0, which tells curl the upload is complete.
size_t onUpload(char *buffer, size_t size, size_t count, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    const qsizetype n = qMin(qsizetype(size * count), t->upload->size() - t->uploaded);
    memcpy(buffer, t->upload->constData() + t->uploaded, size_t(n));
    t->uploaded += n;
    return size_t(n);
}

// curl's own low-speed check averages over whole seconds and its progress calls come about once
// a second, so either would let a quiet peer live up to a second past the bound.
class StallWatch {
public:
    explicit StallWatch(int limitMs) : m_limit(limitMs) {}

    // Any change in the combined count restarts the clock, so with stallMs 3000 the transfer
    // counts as stalled only after the count has stayed the same for more than 3 s. A limit of 0
    // or less never stalls.
    bool stalled(CURL *c)
    {
        if (m_limit.count() <= 0)
            return false;
        curl_off_t ready = 0, up = 0, down = 0;
        long headers = 0;
        // The pretransfer time stays 0 until curl is ready to send the request; while it does,
        // moved is -1, the value m_moved starts with.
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

ExchangeResult failed(QString why)
{
    ExchangeResult r;
    r.error = std::move(why);
    return r;
}

// curl_slist_append returns the list's head, which is the pointer list already holds once the list
// exists; releasing first keeps reset from freeing the list it has just grown. On failure NULL
// comes back and list keeps its old entries.
bool append(Slist &list, const QByteArray &line)
{
    curl_slist *l = curl_slist_append(list.get(), line.constData());
    if (!l)
        return false;
    (void)list.release();
    list.reset(l);
    return true;
}

} // namespace

ExchangeResult runExchange(const ExchangeRequest &q, const ExchangeOptions &o)
{
    try {
        // call_once makes concurrent first calls from several threads wait until the global init
        // has run once.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        // Declared before the easy handle: curl keeps pointers into them until cleanup.
        Slist headers;
        Slist rcpt;
        Transfer t;
        t.options = &o;
        t.rule = o.replyRule;
        t.cap = o.maxReplyBytes;
        t.upload = &q.body;
        const QByteArray caFile = QFile::encodeName(o.caFile);
        // curl writes a readable reason here when a transfer fails; it is preferred to
        // curl_easy_strerror below.
        char error[CURL_ERROR_SIZE] = {};

        std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
        if (!easy)
            return failed(QStringLiteral("libcurl 初始化失败"));
        CURL *c = easy.get();

        for (const QByteArray &h : q.headers) {
            if (!append(headers, h))
                return failed(QStringLiteral("内存不足"));
        }
        for (const QByteArray &to : q.mailTo) {
            if (!append(rcpt, '<' + to + '>'))
                return failed(QStringLiteral("内存不足"));
        }
        const QByteArray from = '<' + q.mailFrom + '>';

        curl_easy_setopt(c, CURLOPT_URL, q.url.constData());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, q.protocols.constData());
        // Keeps curl from using signals for its time limits, as runExchange runs on worker
        // threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_QUICK_EXIT, o.quickExit ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(o.connectMs));
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.totalMs));
        // Peer and host name are verified (curl's defaults, stated so they stay on).
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.isEmpty())
            curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
        if (!o.environmentProxy)
            curl_easy_setopt(c, CURLOPT_PROXY, "");
        if (!q.userAgent.isEmpty())
            curl_easy_setopt(c, CURLOPT_USERAGENT, q.userAgent.constData());
        if (headers)
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        if (q.pathAsIs)
            curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
        if (q.http11)
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        if (o.maxRedirects > 0) {
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(o.maxRedirects));
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, q.protocols.constData());
        }
        if (o.failOnHttpError)
            curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);

        switch (q.kind) {
        case ExchangeRequest::Kind::Get:
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            break;
        case ExchangeRequest::Kind::Post:
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            // POSTFIELDS keeps a pointer to q.body's bytes, so the body must stay unchanged until
            // the exchange ends; the explicit size allows a body that holds zero bytes.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, q.body.constData());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(q.body.size()));
            break;
        case ExchangeRequest::Kind::Mail:
            // CURLUSESSL_ALL makes curl fail rather than send the mail or the credentials
            // unencrypted.
            curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
            if (!q.user.isEmpty()) {
                curl_easy_setopt(c, CURLOPT_USERNAME, q.user.constData());
                curl_easy_setopt(c, CURLOPT_PASSWORD, q.password.constData());
            }
            curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
            curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &onUpload);
            curl_easy_setopt(c, CURLOPT_READDATA, &t);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(q.body.size()));
            break;
        }

        std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
        if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK)
            return failed(QStringLiteral("libcurl 初始化失败"));
        StallWatch watch(o.stallMs);
        // A failing perform or poll leaves the loop with running still nonzero, which is reported
        // as Failed; only when running drops to 0 does the transfer's result wait in the message
        // queue.
        int running = 1;
        ExchangeResult::Outcome cut = ExchangeResult::Outcome::Done;
        while (running) {
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK || !running)
                break;
            if (o.cancelled && o.cancelled()) {
                cut = ExchangeResult::Outcome::Cancelled;
                break;
            }
            if (watch.stalled(c)) {
                cut = ExchangeResult::Outcome::Stalled;
                break;
            }
            if (curl_multi_poll(multi.get(), nullptr, 0, kWakeMs, nullptr) != CURLM_OK)
                break;
        }
        // Stays CURLE_FAILED_INIT when no DONE message was queued, as after a break for
        // cancellation, a stall or a multi error.
        CURLcode code = CURLE_FAILED_INIT;
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE)
                code = msg->data.result;
        }
        // With quick exit a resolver still waiting for its name server is left to finish on its
        // own instead of being waited for here.
        curl_multi_remove_handle(multi.get(), c);

        ExchangeResult r;
        // Read even when the transfer failed; it stays 0 when no status line arrived.
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
        // onProgress aborts for two reasons; asking cancelled again tells the caller's
        // cancellation apart from the WithinCap limit.
        if (cut == ExchangeResult::Outcome::Done && code == CURLE_ABORTED_BY_CALLBACK &&
            o.cancelled && o.cancelled())
            cut = ExchangeResult::Outcome::Cancelled;
        if (cut == ExchangeResult::Outcome::Cancelled) {
            r.outcome = cut;
            r.error = QStringLiteral("已取消");
        } else if (cut == ExchangeResult::Outcome::Stalled) {
            r.outcome = cut;
            r.error = QStringLiteral("%1 ms 无数据往来").arg(o.stallMs);
        } else if (running || code != CURLE_OK) {
            // A reply cut short (reset, closed early, timed out) is no reply.
            const QString text = QString::fromUtf8(error).trimmed();
            r.error = text.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : text;
        } else {
            r.outcome = ExchangeResult::Outcome::Done;
            r.reply = std::move(t.reply);
        }
        return r;
    } catch (...) {
        // Any exception, such as a failed allocation in QByteArray, becomes a failed result, so
        // runExchange does not throw.
        return failed(QStringLiteral("内存不足"));
    }
}
