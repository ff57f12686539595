/*
 * Runs the self-upgrade in four steps: fetch a small INI-style information file, compare its
 * version with ours, ask through UpgradeUi, then stream the release into a file beside the program
 * and check its Ed25519 signature before swapping it in and restarting. Network work happens on
 * one std::thread at a time, and every result comes back to the owner's thread as a closure queued
 * under a mutex. The queued runDelivered call runs those closures, so Private's state is only
 * touched on that thread. A shared atomic abort flag lets the destructor or the progress dialog's
 * cancel stop a transfer. Every path ends in checkFinished, which clears busy.
 */
#include "AutoUpgrader.h"

#include "Exchange.h"
#include "QelvaroSettings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// An information file is a few lines; a program file well under this.
constexpr qint64 kMaxInfoBytes = 64 * 1024;
// Caps the release download; a larger body fails the fetch under the WithinCap rule.
constexpr qint64 kMaxReleaseBytes = 512LL * 1024 * 1024;
// A download the user watches may be slow, but not endless.
constexpr int kDownloadTotalMs = 30 * 60 * 1000;
// At most one progress update is queued per 100 ms, so a fast download does not flood the window's
// thread.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

QString restartArgument()
{
    return QStringLiteral("/afterupgrade");
}

// Passed through unchanged as the exchange's connect, total and stall timeouts and its reply cap.
struct Limits {
    int connectMs = 0;
    int totalMs = 0; // 0: no hard bound
    int stallMs = 0; // 0: no bound on a line that moves nothing
    qint64 maxBytes = 0;
};

enum class FetchStatus { Ok, Failed, Aborted };

struct Fetch {
    FetchStatus status = FetchStatus::Failed;
    QByteArray body;
};

using ProgressFn = std::function<void(qint64 received, qint64 total)>;
// Takes the body piece by piece instead of the fetch collecting it; false ends the transfer.
using SinkFn = std::function<bool(const char *data, qint64 size)>;

// A GET that gives up on its limits or as soon as abort is set (checked at least every 100 ms).
Fetch httpGet(const QUrl &url, const Limits &limits, const std::atomic<bool> &abort,
              const QByteArray &agent, ProgressFn progress = {}, SinkFn sink = {})
{
    // Starts out as Failed, so an invalid address, a non-HTTP scheme or a failed exchange all
    // return Failed with an empty body.
    Fetch result;
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https"))
        return result;

    ExchangeRequest q;
    q.url = url.toEncoded();
    q.userAgent = agent;
    ExchangeOptions o;
    o.connectMs = limits.connectMs;
    o.totalMs = limits.totalMs;
    o.stallMs = limits.stallMs;
    o.replyRule = ExchangeOptions::ReplyRule::WithinCap;
    o.maxReplyBytes = limits.maxBytes;
    o.sink = std::move(sink);
    o.progress = std::move(progress);
    o.maxRedirects = 5;
    o.failOnHttpError = true;
    // The exchange polls this, so the same flag the destructor or the cancel button sets also
    // stops the transfer.
    o.cancelled = [&abort] { return abort.load(); };
    ExchangeResult x = runExchange(q, o);

    // Abort takes precedence even over a transfer that completed, so a late cancel still reads as
    // Aborted and the body is dropped.
    if (abort.load())
        result.status = FetchStatus::Aborted;
    else if (x.done())
        result.status = FetchStatus::Ok;
    if (result.status == FetchStatus::Ok)
        result.body = std::move(x.reply);
    return result;
}

QString joinVersion(const std::array<quint16, 4> &v)
{
    return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

bool validPublicKey(const QString &base64)
{
    const auto key = QByteArray::fromBase64Encoding(base64.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // Needs strictly valid base64 that decodes to exactly the libsodium public key length; a blank
    // or malformed key fails here before any download starts.
    return key && key.decoded.size() == crypto_sign_PUBLICKEYBYTES;
}

const QString kUnchanged = QStringLiteral("原程序未作改动。");

// Until the window hands over its dialogs nobody can be asked, so nothing is installed.
class NoDialogs : public UpgradeUi {
public:
    // Always says no, so until setUi() installs real dialogs a found version ends as Declined.
    bool askUpgrade(const QString &, const QString &) override { return false; }
    void beginProgress(std::function<void()>) override {}
    void setProgress(qint64, qint64) override {}
    void endProgress() override {}
    void showMessage(const QString &) override {}
};

// Process-wide, and read only when an upgrader is constructed, so setSelfUpdateAllowed() affects
// upgraders created afterwards.
std::atomic<bool> g_selfUpdateAllowed{true};

} // namespace

std::optional<std::array<quint16, 4>> ParseVersionText(const QString &text)
{
    const QStringList parts = text.trimmed().split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::array<quint16, 4> v{};
    for (int i = 0; i < 4; ++i) {
        const QString &p = parts[i];
        // Five digits is the most a part can have; "70000" passes this check but fails the 65535
        // bound below, and "00001" is accepted as 1.
        if (p.isEmpty() || p.size() > 5)
            return std::nullopt;
        for (QChar c : p) {
            // Only ASCII digits are allowed, which keeps out signs and spaces that toUInt() would
            // accept, such as "+1".
            if (c < u'0' || c > u'9')
                return std::nullopt;
        }
        const uint n = p.toUInt();
        if (n > 65535)
            return std::nullopt;
        v[i] = quint16(n);
    }
    return v;
}

std::optional<UpgradeInfo> ParseUpgradeInfo(const QByteArray &text, const QUrl &base)
{
    QString version, file, signature;
    bool haveVersion = false, haveFile = false, haveSignature = false;
    bool inSection = false;
    QString all = QString::fromUtf8(text);
    // Drops a leading byte-order mark so that a first line starting with "[" is still recognised.
    if (all.startsWith(QChar(0xFEFF)))
        all.remove(0, 1);
    const QStringList lines = all.split(u'\n');
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            if (!line.endsWith(u']'))
                return std::nullopt;
            // The section name is matched without regard to case, so "[ qelvaro ]" counts. Lines
            // outside that section are skipped, but a header without its closing bracket anywhere
            // rejects the whole file.
            inSection = line.mid(1, line.size() - 2)
                            .trimmed()
                            .compare(QLatin1String("Qelvaro"), Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // A key line without "=", or one that starts with "=", makes the whole file malformed.
        if (eq <= 0)
            return std::nullopt;
        const QString key = line.left(eq).trimmed().toLower();
        const QString value = line.mid(eq + 1).trimmed();
        // The first of a repeated key counts, as with the platform's INI reader.
        if (key == u"version" && !haveVersion) {
            version = value;
            haveVersion = true;
        } else if (key == u"file" && !haveFile) {
            file = value;
            haveFile = true;
        } else if (key == u"signature" && !haveSignature) {
            signature = value;
            haveSignature = true;
        }
    }

    const auto v = ParseVersionText(version);
    if (!v || file.isEmpty())
        return std::nullopt;
    const QUrl relative(file, QUrl::StrictMode);
    if (!relative.isValid())
        return std::nullopt;
    const QUrl resolved = base.resolved(relative);
    const QString scheme = resolved.scheme().toLower();
    if (!resolved.isValid() || (scheme != u"http" && scheme != u"https") ||
        resolved.host().isEmpty())
        return std::nullopt;
    const auto sig = QByteArray::fromBase64Encoding(signature.toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // A missing signature decodes to nothing and fails the length check, so no UpgradeInfo exists
    // without a signature of the full length.
    if (!sig || sig.decoded.size() != crypto_sign_BYTES)
        return std::nullopt;
    return UpgradeInfo{joinVersion(*v), resolved, *sig};
}

bool VerifyUpgradeSignature(const QByteArray &data, const QByteArray &signature,
                            const QString &publicKeyBase64)
{
    // sodium_init() may be called repeatedly, and it must succeed before any libsodium
    // verification call.
    if (sodium_init() < 0)
        return false;
    const auto key = QByteArray::fromBase64Encoding(publicKeyBase64.trimmed().toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!key || key.decoded.size() != crypto_sign_PUBLICKEYBYTES ||
        signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()),
               reinterpret_cast<const unsigned char *>(key.decoded.constData())) == 0;
}

// ---------------------------------------------------------------------------------------------

struct TauAutoUpgrader::Private {
    TauAutoUpgrader *q;
    std::unique_ptr<UpgradeUi> ui;
    QString publicKey;
    QString programFile;
    RestartAction restart;
    bool selfUpdate = true;
    Limits infoLimits{5000, 15000, 0, kMaxInfoBytes};
    Limits downloadLimits{10000, kDownloadTotalMs, 30000, kMaxReleaseBytes};

    bool busy = false;
    bool downloading = false;
    std::thread worker;
    std::atomic<bool> abort{false};

    // The worker's results reach the window's thread through this queue under a lock of our
    // own, so the hand-over is ordered where race checkers can see it (Qt's event queue is
    // not built for them).
    std::mutex deliveredLock;
    std::deque<std::function<void()>> delivered;

    // Worker side.
    void deliver(std::function<void()> action)
    {
        {
            std::lock_guard lock(deliveredLock);
            delivered.push_back(std::move(action));
        }
        // One queued call is posted per closure and each call pops one closure, so the two counts
        // always stay equal.
        QMetaObject::invokeMethod(q, "runDelivered", Qt::QueuedConnection);
    }

    void joinWorker()
    {
        if (worker.joinable())
            worker.join();
    }
    // Sent as the User-Agent of both fetches.
    QByteArray agent() const { return "Qelvaro/" + q->VersionNumber.toUtf8(); }
    void onInfo(const std::optional<UpgradeInfo> &info);
    void onDownloadDone(UpgradeOutcome outcome, const QString &error);
    // Every path through a check ends here, which is what lets the next CheckUpdate() run.
    void finish(UpgradeOutcome outcome)
    {
        busy = false;
        downloading = false;
        emit q->checkFinished(outcome);
    }
};

TauAutoUpgrader::TauAutoUpgrader(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->ui = std::make_unique<NoDialogs>();
    d->selfUpdate = g_selfUpdateAllowed.load();
    d->publicKey = QelvaroSettings::instance().updatePublicKey;
    d->restart = [](const QString &program, const QStringList &args) {
        if (!QProcess::startDetached(program, args))
            return false;
        // The restart counts as done only once the new process has started; this process quits
        // through the event loop afterwards.
        QCoreApplication::quit();
        return true;
    };
}

TauAutoUpgrader::~TauAutoUpgrader()
{
    // Transfers poll the flag at least every 100 ms, so this wait is short.
    d->abort = true;
    // Joining is required because the worker captures this and uses d; a joinable std::thread may
    // not be destroyed.
    d->joinWorker();
}

void TauAutoUpgrader::runDelivered()
{
    std::function<void()> action;
    {
        std::lock_guard lock(d->deliveredLock);
        if (d->delivered.empty())
            return;
        action = std::move(d->delivered.front());
        d->delivered.pop_front();
    }
    // The closure runs outside the lock, so it can itself deliver without deadlocking.
    action();
}

void TauAutoUpgrader::CheckUpdate()
{
    if (d->busy)
        return;
    // Only numbers are compared; without a version of our own nothing can be newer.
    if (VersionControl != byNumber || !ParseVersionText(VersionNumber))
        return;
    const QUrl url(InfoFileURL.trimmed(), QUrl::StrictMode);
    if (InfoFileURL.trimmed().isEmpty() || !url.isValid())
        return;

    // A finished worker may still be joinable, and assigning a new thread over a joinable one
    // calls std::terminate.
    d->joinWorker();
    d->busy = true;
    d->abort = false;
    d->worker = std::thread([this, url, limits = d->infoLimits, agent = d->agent()] {
        const Fetch fetch = httpGet(url, limits, d->abort, agent);
        std::optional<UpgradeInfo> info;
        if (fetch.status == FetchStatus::Ok)
            info = ParseUpgradeInfo(fetch.body, url);
        // A failed fetch and a malformed file both reach onInfo as nullopt and end silently as
        // NoUpdate.
        d->deliver([this, info] { d->onInfo(info); });
    });
}

void TauAutoUpgrader::Private::onInfo(const std::optional<UpgradeInfo> &info)
{
    if (!info || abort.load())
        return finish(UpgradeOutcome::NoUpdate);
    const auto published = ParseVersionText(info->version);
    const auto current = ParseVersionText(q->VersionNumber);
    if (!published || !current || !(*current < *published))
        return finish(UpgradeOutcome::NoUpdate);

    // The ui calls below may let the event loop run, and the upgrader can be destroyed meanwhile;
    // alive tracks that, so finish() is skipped once it is gone.
    QPointer<TauAutoUpgrader> alive(q);
    if (!selfUpdate) {
        // A packaged program lives under the system's folders, kept by its package manager.
        ui->showMessage(QStringLiteral("发现新版本 %1（当前版本 %2）。\n本程序由系统的软件包安装，"
                                       "请用系统的软件包管理（例如 apt）更新 qelvaro 软件包。")
                            .arg(info->version, q->VersionNumber));
        if (alive)
            finish(UpgradeOutcome::UpdateByPackage);
        return;
    }
    const bool yes = ui->askUpgrade(q->VersionNumber, info->version);
    if (!alive)
        return;
    if (!yes)
        return finish(UpgradeOutcome::Declined);

    if (!validPublicKey(publicKey)) {
        ui->showMessage(QStringLiteral("未配置用于验证升级文件的公钥，不能安装新版本。") +
                        kUnchanged);
        if (alive)
            finish(UpgradeOutcome::Rejected);
        return;
    }

    joinWorker();
    downloading = true;
    abort = false;
    // Cancel only sets the flag. The worker notices it, ends as Cancelled, and the outcome comes
    // back through onDownloadDone like any other.
    ui->beginProgress([this] { abort = true; });
    const QString program =
        programFile.isEmpty() ? QCoreApplication::applicationFilePath() : programFile;
    worker = std::thread([this, info = *info, program, key = publicKey, limits = downloadLimits,
                          agent = agent()] {
        auto post = [this](UpgradeOutcome outcome, const QString &error = {}) {
            deliver([this, outcome, error] { onDownloadDone(outcome, error); });
        };
        // The release goes straight to a file beside the program, never whole into memory.
        // That file is gone again, or in the program's place, before the outcome is posted.
        QString error;
        // The ProgramFileReplacement lives only inside this lambda, so its temporary file is
        // removed or renamed before post() runs.
        const UpgradeOutcome outcome = [&] {
            ProgramFileReplacement file(program);
            if (!file.open(&error))
                return UpgradeOutcome::NotReplaceable;

            // Starting one interval in the past lets the first progress report through at once.
            auto last = std::chrono::steady_clock::now() - kProgressInterval;
            auto progress = [this, &last](qint64 received, qint64 total) {
                const auto now = std::chrono::steady_clock::now();
                // A report with received equal to total always passes, so the bar's last state is
                // complete even within 100 ms of the one before it.
                if (now - last < kProgressInterval && received != total)
                    return;
                last = now;
                deliver([this, received, total] {
                    // Checked on the window's thread, so reports still queued after onDownloadDone
                    // ran are dropped.
                    if (downloading)
                        ui->setProgress(received, total);
                });
            };
            const Fetch fetch =
                httpGet(info.file, limits, abort, agent, progress,
                        [&file](const char *data, qint64 size) { return file.write(data, size); });
            if (fetch.status == FetchStatus::Aborted)
                return UpgradeOutcome::Cancelled;
            if (fetch.status != FetchStatus::Ok)
                return UpgradeOutcome::DownloadFailed;
            // The signature is checked over the mapped file. An empty or unmappable file yields an
            // empty array and so fails verification.
            if (!VerifyUpgradeSignature(file.contents(), info.signature, key))
                return UpgradeOutcome::Rejected;
            // A cancel that came after a full download still prevents the swap.
            if (abort.load())
                return UpgradeOutcome::Cancelled;
            if (!file.commit(&error))
                return UpgradeOutcome::NotReplaceable;
            return UpgradeOutcome::Installed;
        }();
        post(outcome, error);
    });
}

void TauAutoUpgrader::Private::onDownloadDone(UpgradeOutcome outcome, const QString &error)
{
    // Cleared before endProgress() so progress closures still in the queue no longer touch the
    // dialog.
    downloading = false;
    ui->endProgress();
    const QString program =
        programFile.isEmpty() ? QCoreApplication::applicationFilePath() : programFile;
    QString message;
    switch (outcome) {
    case UpgradeOutcome::DownloadFailed:
        message = QStringLiteral("新版本下载失败。") + kUnchanged;
        break;
    case UpgradeOutcome::Rejected:
        message = QStringLiteral("新版本文件的签名验证失败，不能安装。") + kUnchanged;
        break;
    case UpgradeOutcome::NotReplaceable:
        message = QStringLiteral("无法替换程序文件 %1：%2\n").arg(program, error) + kUnchanged;
        break;
    case UpgradeOutcome::Installed:
        // The new program is started with the single argument from restartArgument(). Installed
        // shows a message only when that start fails, and Cancelled shows none.
        if (!restart(program, {restartArgument()}))
            message = QStringLiteral("新版本已安装，但程序未能自动重新启动，请手动重新启动。");
        break;
    default:
        break;
    }
    QPointer<TauAutoUpgrader> alive(q);
    if (!message.isEmpty())
        ui->showMessage(message);
    if (alive)
        finish(outcome);
}

bool TauAutoUpgrader::isBusy() const
{
    return d->busy;
}

void TauAutoUpgrader::setUi(std::unique_ptr<UpgradeUi> ui)
{
    // A null ui puts back the silent default rather than leaving ui empty.
    if (!ui)
        ui = std::make_unique<NoDialogs>();
    d->ui = std::move(ui);
}

void TauAutoUpgrader::setSelfUpdateAllowed(bool allowed)
{
    g_selfUpdateAllowed = allowed;
}

void TauAutoUpgrader::setSelfUpdate(bool on)
{
    d->selfUpdate = on;
}

void TauAutoUpgrader::setPublicKey(const QString &base64)
{
    d->publicKey = base64;
}

void TauAutoUpgrader::setProgramFile(const QString &path)
{
    d->programFile = path;
}

void TauAutoUpgrader::setRestartAction(RestartAction action)
{
    d->restart = std::move(action);
}

void TauAutoUpgrader::setTimeouts(int infoConnectMs, int infoTotalMs, int downloadConnectMs,
                                  int downloadStallMs)
{
    // The info fetch's byte cap and the download's total time and byte cap keep the values set in
    // Private.
    d->infoLimits.connectMs = infoConnectMs;
    d->infoLimits.totalMs = infoTotalMs;
    d->downloadLimits.connectMs = downloadConnectMs;
    d->downloadLimits.stallMs = downloadStallMs;
}
