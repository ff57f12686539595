#pragma once

// The one HTTP and mail exchange of the program: the usage reports, the escalation's webhook and
// mail, and the heartbeat all go through runExchange(). Every rule that keeps a transfer bounded
// lives here once: time limits, the stall rule, the reply cap, cancellation, and the quick exit
// that never leaves a caller waiting for a name server.
//
// runExchange() blocks the calling thread; each caller already runs it off the window's thread
// (the usage client on whichever thread posts, the escalation and the heartbeat on their own).
// It never throws.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

struct ExchangeRequest {
    enum class Kind { Get, Post, Mail };
    Kind kind = Kind::Get;
    QByteArray url;
    // Schemes the URL (and nothing else) may use, as curl spells them: "http,https".
    QByteArray protocols = QByteArrayLiteral("http,https");
    QByteArray userAgent; // empty: none sent
    // Extra header lines; "Name:" alone removes a header curl would add itself.
    QList<QByteArray> headers;
    // The POST body, or the whole mail (RFC 5322 bytes).
    QByteArray body;
    // The path goes out as given ("." and ".." included) over HTTP/1.1.
    bool pathAsIs = false;
    bool http11 = false;

    // Mail only. The envelope addresses are bare ("a@example.org"); credentials are used only
    // over TLS, which is always required (smtps:// or STARTTLS).
    QByteArray mailFrom;
    QList<QByteArray> mailTo;
    QByteArray user;
    QByteArray password;
};

struct ExchangeOptions {
    // Name resolution and connecting, together.
    int connectMs = 10000;
    // The whole exchange.
    int totalMs = 30000;
    // After connecting, a transfer that moves no byte (sent or received, reply headers included)
    // for this long is given up; 0: only the total limit applies. Checked every 100 ms, unlike
    // curl's low-speed rule, which averages over whole seconds.
    int stallMs = 0;

    enum class ReplyRule {
        // Keep the first maxReplyBytes of the body and read (and drop) the rest.
        KeepHead,
        // Read the body only when the reply announces a numeric Content-Length of at most
        // maxReplyBytes; otherwise the transfer ends unread and fails.
        DeclaredLength,
        // Read the whole body; one longer than maxReplyBytes (announced or as it arrives) ends
        // the transfer and fails it.
        WithinCap,
    };
    ReplyRule replyRule = ReplyRule::KeepHead;
    qint64 maxReplyBytes = 16 * 1024;

    // Takes the body piece by piece instead of the reply; false ends the transfer and fails it.
    std::function<bool(const char *data, qint64 size)> sink;
    // Bytes of the body received so far and the announced total (-1: unknown), each time curl
    // reports progress.
    std::function<void(qint64 received, qint64 total)> progress;
    // Redirects followed (only to the request's protocols); 0: none.
    int maxRedirects = 0;
    // A reply status of 400 or more fails the transfer before any of its body is taken.
    bool failOnHttpError = false;

    // The proxy from the environment (http_proxy, https_proxy, no_proxy), else none at all.
    bool environmentProxy = true;
    // Peer and host name are always verified, against the system's store or this PEM bundle.
    QString caFile;
    // Abandon a transfer still resolving a name at once instead of waiting for the resolver
    // (CURLOPT_QUICK_EXIT). Off only where the caller prefers a slow but complete clean-up.
    bool quickExit = true;
    // Asked at least every 100 ms on the calling thread; true ends the exchange as cancelled.
    std::function<bool()> cancelled;
};

struct ExchangeResult {
    enum class Outcome {
        Done,      // a complete reply (any status) or an accepted mail
        Failed,    // refused, reset, timed out, cut short, unreadable reply
        Stalled,   // nothing moved for stallMs
        Cancelled, // options.cancelled said so
    };
    Outcome outcome = Outcome::Failed;
    long status = 0;  // the reply's status code when one arrived
    QByteArray reply; // per the reply rule; empty unless Done
    QString error;    // why not Done; may hold the URL, so redact before showing it

    bool done() const { return outcome == Outcome::Done; }
};

ExchangeResult runExchange(const ExchangeRequest &request, const ExchangeOptions &options);
