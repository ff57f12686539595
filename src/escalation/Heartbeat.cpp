/*
 * Runs a background thread that GETs heartbeat_url whenever the HeartbeatSchedule says a beat is
 * due, records each outcome in a shared Status, and tells the window's thread by a queued call to
 * publish, which emits statusChanged. All state shared between the threads sits in Private under
 * one mutex; the thread lets go of it only for the network call. setWatching changes the schedule
 * under the lock and wakes the thread; the destructor sets stop and cancel, wakes the thread and
 * joins it.
 */
#include "Heartbeat.h"

#include "Exchange.h"
#include "HeartbeatSchedule.h"
#include "SecretRedaction.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

Q_LOGGING_CATEGORY(lcHeartbeat, "qelvaro.heartbeat")

using Clock = HeartbeatSchedule::Clock;

// The thread wakes at least this often, so a schedule never sleeps past a missed notification.
constexpr std::chrono::milliseconds kMaxSleep{1000};

} // namespace

struct Heartbeat::Private {
    EscalationSettings settings;
    Options options;
    SecretRedactor redactor;
    Heartbeat *q = nullptr;

    // Everything below is shared between the window's thread and the heartbeat thread.
    mutable std::mutex lock;
    std::condition_variable wake;
    HeartbeatSchedule schedule;
    Status status;
    bool stop = false;
    std::atomic<bool> cancel{false};
    std::thread thread;

    Private(const EscalationSettings &s, const Options &o)
        : settings(s), options(o),
          schedule(o.period.count() > 0 ? o.period
                                        : std::chrono::milliseconds(s.heartbeatMinutes * 60'000))
    {
        // The URL is registered so error texts that quote it come out masked.
        redactor.addUrl(s.heartbeatUrl);
    }

    // Ok, or why not (redacted).
    QString beat()
    {
        ExchangeRequest r;
        r.kind = ExchangeRequest::Kind::Get;
        r.url = settings.heartbeatUrl.toUtf8();
        r.userAgent = deliveryUserAgent();
        ExchangeOptions o;
        o.connectMs = options.limits.connectMs;
        o.totalMs = options.limits.totalMs;
        // A transfer that makes no progress for as long as the connect limit is cut off.
        o.stallMs = options.limits.connectMs;
        // Only the status matters, so little of the reply is kept.
        o.maxReplyBytes = 1024;
        o.caFile = settings.caFile;
        o.cancelled = [this] { return cancel.load(); };
        const ExchangeResult x = runExchange(r, o);
        // Cancel is checked first, so a shutdown is not reported as a redacted network error.
        if (x.outcome == ExchangeResult::Outcome::Cancelled)
            return QStringLiteral("已取消（程序退出）");
        if (!x.done())
            return redactor.apply(x.error);
        if (x.status < 200 || x.status > 299)
            return QStringLiteral("HTTP %1").arg(x.status);
        return {};
    }

    void run()
    {
        std::unique_lock lk(lock);
        while (!stop) {
            const auto now = Clock::now();
            if (schedule.due(now)) {
                // started and finished bracket the GET under the lock, while the GET itself runs
                // unlocked so setWatching and status() never wait on the network.
                schedule.started(now);
                lk.unlock();
                const QString why = beat();
                lk.lock();
                schedule.finished();
                // Going away: a GET cut short by the close is nobody's news.
                if (stop)
                    break;
                if (why.isEmpty()) {
                    ++status.sent;
                    status.lastError.clear();
                    status.lastSuccess = QDateTime::currentDateTime();
                } else {
                    ++status.failed;
                    status.lastError = why;
                    qCWarning(lcHeartbeat).noquote()
                        << QStringLiteral("心跳发送失败（%1）：%2")
                               .arg(redactUrl(settings.heartbeatUrl), why);
                }
                // Only a wake-up crosses Qt's queue; the status is read under the lock.
                QMetaObject::invokeMethod(q, "publish", Qt::QueuedConnection);
                // Loops back without sleeping, so a beat that is due again is sent at once.
                continue;
            }
            const auto next = schedule.nextDue();
            if (next)
                wake.wait_for(lk,
                              std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*next - now),
                                         std::chrono::milliseconds(1), kMaxSleep));
            else
                wake.wait(lk);
        }
    }
};

Heartbeat::Heartbeat(const EscalationSettings &settings, QObject *parent)
    : Heartbeat(settings, Options(), parent)
{}

Heartbeat::Heartbeat(const EscalationSettings &settings, const Options &options, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(settings, options))
{
    d->q = this;
    // The thread starts only when the heartbeat is configured; enabled() reports it by testing
    // joinable.
    if (settings.heartbeatEnabled())
        d->thread = std::thread([this] { d->run(); });
}

Heartbeat::~Heartbeat()
{
    if (!d->thread.joinable())
        return;
    {
        std::lock_guard lk(d->lock);
        // stop is set under the lock so the thread cannot miss it between its check and its wait.
        d->stop = true;
    }
    // The atomic cancel, set outside the lock, cuts short a GET in flight, which holds no lock.
    d->cancel = true;
    d->wake.notify_all();
    d->thread.join();
}

bool Heartbeat::enabled() const
{
    return d->thread.joinable();
}

void Heartbeat::setWatching(bool watching)
{
    if (!enabled())
        return;
    {
        std::lock_guard lk(d->lock);
        // The heartbeat thread reads the schedule, so it is changed under the lock; the notify
        // makes the thread work out its sleep again.
        d->schedule.setWatching(watching, Clock::now());
    }
    d->wake.notify_all();
}

Heartbeat::Status Heartbeat::status() const
{
    std::lock_guard lk(d->lock);
    // A copy is taken under the lock, so the caller never sees a half-updated Status.
    return d->status;
}

void Heartbeat::publish()
{
    emit statusChanged();
}
