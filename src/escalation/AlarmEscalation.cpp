#include "AlarmEscalation.h"

#include "EscalationMessage.h"
#include "SecretRedaction.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

const QString kWebhook = QStringLiteral("webhook");
const QString kMail = QStringLiteral("mail");

QString channelCaption(const QString &channel)
{
    return channel == kMail ? QStringLiteral("邮件") : QStringLiteral("Webhook");
}

AlarmMonitor monitorFromKey(const QString &key)
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (alarmMonitorKey(m) == key)
            return m;
    }
    return AlarmMonitor::Pool;
}

AlarmNoticeKind noticeFromKey(const QString &key)
{
    for (AlarmNoticeKind k : {AlarmNoticeKind::Escalation, AlarmNoticeKind::Reminder,
                              AlarmNoticeKind::Recovery, AlarmNoticeKind::Test,
                              AlarmNoticeKind::MonitorOff}) {
        if (alarmNoticeKey(k) == key)
            return k;
    }
    return AlarmNoticeKind::Escalation;
}

// One message for one channel, shaped already.
struct Outgoing {
    QString channel;
    AlarmMonitor monitor = AlarmMonitor::Pool;
    AlarmNoticeKind kind = AlarmNoticeKind::Escalation;
    QDateTime since;
    QByteArray payload;
};

QByteArray messageIdDomain(const QString &host)
{
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9.-]+$"));
    return ok.match(host).hasMatch() ? host.toLatin1() : QByteArrayLiteral("qelvaro.invalid");
}

} // namespace

// The delivery thread: owns its connection to the history file and does every transfer.
class EscalationWorker {
public:
    using TransitionSink = std::function<void(const AlarmTransition &)>;
    using ReportSink = std::function<void(const QList<ChannelReport> &)>;

    EscalationWorker(EscalationSettings s, QString file, AlarmEscalation::Options o,
                     SecretRedactor redactor, TransitionSink onTransition, ReportSink onReport)
        : m_settings(std::move(s)), m_file(std::move(file)), m_options(std::move(o)),
          m_redactor(std::move(redactor)), m_emit(std::move(onTransition)),
          m_report(std::move(onReport))
    {
        m_thread = std::thread([this] { run(); });
    }

    ~EscalationWorker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cancel = true;
        m_wake.notify_all();
        m_thread.join();
    }

    void post(QList<Outgoing> items)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming += std::move(items);
        }
        m_wake.notify_all();
    }

    void postTest(QList<Outgoing> items)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tests.append(std::move(items));
        }
        m_wake.notify_all();
    }

private:
    qint64 now() const { return m_options.clock().toMSecsSinceEpoch(); }

    void run()
    {
        const QString name = QStringLiteral("escalation-%1").arg(quintptr(this));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            QDir().mkpath(QFileInfo(m_file).absolutePath());
            db.setDatabaseName(m_file);
            if (!db.open() || !createTable(db)) {
                // The history file is unusable: messages still go out, but only this run
                // remembers them.
                db.close();
                db.setDatabaseName(QStringLiteral(":memory:"));
                if (!db.open() || !createTable(db))
                    qWarning("escalation: no queue; messages are sent once, without retries");
            }
            m_db = db;
            loop();
            m_db = QSqlDatabase();
        }
        QSqlDatabase::removeDatabase(name);
    }

    static bool createTable(QSqlDatabase &db)
    {
        QSqlQuery q(db);
        // The history store keeps the file in WAL mode too; whoever comes first sets it.
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        return q.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS escalation_queue ("
            " id INTEGER PRIMARY KEY AUTOINCREMENT,"
            " channel TEXT NOT NULL, monitor TEXT NOT NULL, notice TEXT NOT NULL,"
            " since_ms INTEGER, created_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL,"
            " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, payload BLOB NOT NULL)"));
    }

    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            QList<Outgoing> incoming;
            incoming.swap(m_incoming);
            QList<QList<Outgoing>> tests;
            tests.swap(m_tests);
            const bool stopping = m_stop;
            lock.unlock();
            for (const Outgoing &o : incoming)
                store(o);
            if (stopping)
                return;
            for (const QList<Outgoing> &t : tests)
                runTest(t);
            const qint64 next = deliverDue();
            lock.lock();
            if (m_stop || !m_incoming.isEmpty() || !m_tests.isEmpty())
                continue;
            // Waits at most a second, so a clock that jumps (tests) is seen soon.
            if (next < 0)
                m_wake.wait(lock);
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(qBound(qint64(1), next - now(), qint64(1000))));
        }
    }

    void store(const Outgoing &o)
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
            "INSERT INTO escalation_queue (channel, monitor, notice, since_ms, created_ms, next_ms,"
            " payload) VALUES (?, ?, ?, ?, ?, ?, ?)"));
        const qint64 t = now();
        q.addBindValue(o.channel);
        q.addBindValue(alarmMonitorKey(o.monitor));
        q.addBindValue(alarmNoticeKey(o.kind));
        q.addBindValue(o.since.isValid() ? QVariant(o.since.toMSecsSinceEpoch()) : QVariant());
        q.addBindValue(t);
        q.addBindValue(t);
        q.addBindValue(o.payload);
        if (!q.exec()) {
            // Not even the queue takes it: one attempt now is all it gets.
            DeliveryResult r = deliver(o.channel, o.payload);
            report(o, r.delivered ? AlarmEventKind::Escalated : AlarmEventKind::DeliveryFailed,
                   r.delivered ? QString()
                               : QStringLiteral("未能存入队列，只试了一次：") + r.error);
        }
    }

    DeliveryResult deliver(const QString &channel, const QByteArray &payload)
    {
        if (channel == kWebhook && m_settings.webhookEnabled())
            return postWebhook(m_settings, payload, m_options.limits, m_cancel);
        if (channel == kMail && m_settings.mailEnabled())
            return sendMail(m_settings, payload, m_options.limits, m_cancel);
        return {false, QStringLiteral("该通道已不在设置中")};
    }

    void report(const Outgoing &o, AlarmEventKind kind, const QString &why)
    {
        AlarmTransition t;
        t.at = m_options.clock();
        t.monitor = o.monitor;
        t.kind = kind;
        t.since = o.since;
        t.detail = channelCaption(o.channel) + QStringLiteral("：") + alarmNoticeCaption(o.kind);
        if (!why.isEmpty())
            t.detail += QStringLiteral("，") + m_redactor.apply(why);
        m_emit(t);
    }

    // Delivers what is due; returns when the next row is due (ms since the epoch), -1 for none.
    qint64 deliverDue()
    {
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT id, channel, monitor, notice, since_ms, created_ms,"
                                   " attempts, last_error, payload FROM escalation_queue"
                                   " WHERE next_ms <= %1 ORDER BY id")
                        .arg(now())))
            return now() + 1000;
        struct Row {
            qint64 id, created;
            int attempts;
            QString lastError;
            Outgoing o;
        };
        QList<Row> rows;
        while (q.next()) {
            Row r;
            r.id = q.value(0).toLongLong();
            r.o.channel = q.value(1).toString();
            r.o.monitor = monitorFromKey(q.value(2).toString());
            r.o.kind = noticeFromKey(q.value(3).toString());
            if (!q.value(4).isNull())
                r.o.since = QDateTime::fromMSecsSinceEpoch(q.value(4).toLongLong());
            r.created = q.value(5).toLongLong();
            r.attempts = q.value(6).toInt();
            r.lastError = q.value(7).toString();
            r.o.payload = q.value(8).toByteArray();
            rows.append(r);
        }
        q.finish();
        for (const Row &r : rows) {
            if (m_cancel)
                break;
            if (now() - r.created >= m_options.giveUpMs) {
                remove(r.id);
                report(r.o, AlarmEventKind::DeliveryFailed,
                       QStringLiteral("一天内未能送达，已放弃：") + r.lastError);
                continue;
            }
            const DeliveryResult res = deliver(r.o.channel, r.o.payload);
            if (m_cancel && !res.delivered)
                break; // going away: the attempt does not count
            if (res.delivered) {
                remove(r.id);
                report(r.o, AlarmEventKind::Escalated, {});
                continue;
            }
            const QString why = m_redactor.apply(res.error);
            if (r.o.channel != kWebhook && r.o.channel != kMail) {
                remove(r.id);
                continue;
            }
            if ((r.o.channel == kWebhook && !m_settings.webhookEnabled()) ||
                (r.o.channel == kMail && !m_settings.mailEnabled())) {
                remove(r.id);
                report(r.o, AlarmEventKind::DeliveryFailed, why + QStringLiteral("，已丢弃"));
                continue;
            }
            const int attempts = r.attempts + 1;
            qint64 delay = m_options.firstRetryMs;
            for (int i = 1; i < attempts && delay < m_options.maxRetryMs; ++i)
                delay *= 2;
            delay = qMin(delay, m_options.maxRetryMs);
            QSqlQuery u(m_db);
            u.prepare(QStringLiteral("UPDATE escalation_queue SET attempts = ?, next_ms = ?,"
                                     " last_error = ? WHERE id = ?"));
            u.addBindValue(attempts);
            u.addBindValue(now() + delay);
            u.addBindValue(why);
            u.addBindValue(r.id);
            u.exec();
            if (attempts == 1)
                report(r.o, AlarmEventKind::DeliveryFailed, why + QStringLiteral("；稍后重试"));
        }
        QSqlQuery n(m_db);
        if (n.exec(QStringLiteral("SELECT min(next_ms) FROM escalation_queue")) && n.next() &&
            !n.value(0).isNull())
            return n.value(0).toLongLong();
        return -1;
    }

    void remove(qint64 id)
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("DELETE FROM escalation_queue WHERE id = ?"));
        q.addBindValue(id);
        q.exec();
    }

    void runTest(const QList<Outgoing> &items)
    {
        QList<ChannelReport> reports;
        for (const Outgoing &o : items) {
            if (m_cancel)
                return;
            const DeliveryResult r = deliver(o.channel, o.payload);
            reports.append({channelCaption(o.channel), r.delivered, m_redactor.apply(r.error)});
        }
        m_report(reports);
    }

    const EscalationSettings m_settings;
    const QString m_file;
    const AlarmEscalation::Options m_options;
    const SecretRedactor m_redactor;
    const TransitionSink m_emit;
    const ReportSink m_report;
    QSqlDatabase m_db; // the thread's own

    std::mutex m_mutex;
    std::condition_variable m_wake;
    QList<Outgoing> m_incoming;
    QList<QList<Outgoing>> m_tests;
    bool m_stop = false;
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};

struct AlarmEscalation::Private {
    EscalationSettings settings;
    Options options;
    std::function<QString()> laboratory;
    EscalationPolicy policy;
    QString host = consoleHostName();
    QTimer timer;
    std::unique_ptr<EscalationWorker> worker;
    AlarmEscalation *q = nullptr;

    // The delivery thread's results reach the window's thread through this queue under a lock
    // of our own, so the hand-over is ordered where race checkers can see it (Qt's event queue
    // is not built for them).
    std::mutex handedLock;
    std::deque<std::function<void()>> handed;

    void handOver(std::function<void()> action)
    {
        {
            std::lock_guard lock(handedLock);
            handed.push_back(std::move(action));
        }
        QMetaObject::invokeMethod(q, "runHandedOver", Qt::QueuedConnection);
    }

    Private(const EscalationSettings &s, const Options &o, std::function<QString()> lab)
        : settings(s), options(o), laboratory(std::move(lab)),
          policy(s.afterMinutes, s.repeatMinutes)
    {
        if (!options.clock)
            options.clock = [] { return QDateTime::currentDateTime(); };
    }

    QList<Outgoing> shape(const AlarmNotice &n) const
    {
        const MessageOrigin origin{laboratory ? laboratory() : QString(), host};
        QList<Outgoing> out;
        if (settings.webhookEnabled())
            out.append({kWebhook, n.monitor, n.kind, n.since,
                        webhookBody(n, origin, settings.webhookFormat)});
        if (settings.mailEnabled()) {
            MailHeader h;
            h.from = settings.mailFrom.isEmpty() ? settings.smtpUser : settings.mailFrom;
            h.to = settings.mailTo;
            h.date = n.at.toLocalTime();
            h.messageId = QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' +
                          messageIdDomain(host);
            out.append({kMail, n.monitor, n.kind, n.since, mailMessage(n, origin, h)});
        }
        return out;
    }
};

AlarmEscalation::AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                                 std::function<QString()> laboratory, QObject *parent)
    : AlarmEscalation(settings, historyFile, std::move(laboratory), Options(), parent)
{
}

AlarmEscalation::AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                                 std::function<QString()> laboratory, const Options &options,
                                 QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(settings, options, std::move(laboratory)))
{
    d->q = this;
    if (!settings.enabled())
        return;
    SecretRedactor redactor;
    redactor.addUrl(settings.webhookUrl);
    // The mail server's address is no secret; a logon written into it is.
    redactor.addSecret(QUrl(settings.smtpUrl).userInfo());
    redactor.addSecret(QUrl(settings.smtpUrl).password());
    redactor.addSecret(settings.smtpPassword);
    d->worker = std::make_unique<EscalationWorker>(
        settings, historyFile, d->options, redactor,
        [this](const AlarmTransition &t) {
            d->handOver([this, t] { emit transition(t); });
        },
        [this](const QList<ChannelReport> &r) {
            d->handOver([this, r] { emit testFinished(r); });
        });
    connect(&d->timer, &QTimer::timeout, this, &AlarmEscalation::poll);
    d->timer.start(d->options.pollMs);
}

AlarmEscalation::~AlarmEscalation()
{
    d->worker.reset();
}

void AlarmEscalation::runHandedOver()
{
    std::function<void()> action;
    {
        std::lock_guard lock(d->handedLock);
        if (d->handed.empty())
            return;
        action = std::move(d->handed.front());
        d->handed.pop_front();
    }
    action();
}

bool AlarmEscalation::enabled() const
{
    return d->worker != nullptr;
}

void AlarmEscalation::onTransition(const AlarmTransition &t)
{
    if (!d->worker)
        return;
    d->policy.feed(t);
    // A recovery goes out at once rather than with the next tick.
    poll();
}

void AlarmEscalation::poll()
{
    if (!d->worker)
        return;
    QList<Outgoing> out;
    for (const AlarmNotice &n : d->policy.poll(d->options.clock()))
        out += d->shape(n);
    if (!out.isEmpty())
        d->worker->post(std::move(out));
}

void AlarmEscalation::sendTestMessage()
{
    if (!d->worker) {
        d->handOver([this] {
            emit testFinished({{QStringLiteral("报警通知"), false,
                                QStringLiteral("qelvaro.ini 中没有设置 [escalation]")}});
        });
        return;
    }
    AlarmNotice n;
    n.kind = AlarmNoticeKind::Test;
    n.at = d->options.clock();
    d->worker->postTest(d->shape(n));
}

QString AlarmEscalation::describe(const QList<ChannelReport> &reports)
{
    QStringList lines;
    for (const ChannelReport &r : reports) {
        lines << r.channel + QStringLiteral("：") +
                     (r.delivered ? QStringLiteral("已送达")
                                  : QStringLiteral("失败（%1）").arg(r.detail));
    }
    return lines.join(u'\n');
}
