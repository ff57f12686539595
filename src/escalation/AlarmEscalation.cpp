#include "AlarmEscalation.h"

#include "EscalationMessage.h"
#include "SecretRedaction.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

const QString kWebhook = QStringLiteral("webhook");
const QString kMail = QStringLiteral("mail");
// A scheduled report: a whole mail with its PDF, to its own recipients.
const QString kReport = QStringLiteral("report");

QString channelCaption(const QString &channel)
{
    if (channel == kReport)
        return QStringLiteral("报告邮件");
    return channel == kMail ? QStringLiteral("邮件") : QStringLiteral("Webhook");
}

AlarmMonitor monitorFromKey(const QString &key, bool *known = nullptr)
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (alarmMonitorKey(m) == key) {
            if (known)
                *known = true;
            return m;
        }
    }
    if (known)
        *known = false;
    return AlarmMonitor::Pool;
}

AlarmNoticeKind noticeFromKey(const QString &key)
{
    for (AlarmNoticeKind k :
         {AlarmNoticeKind::Escalation, AlarmNoticeKind::Reminder, AlarmNoticeKind::Recovery,
          AlarmNoticeKind::Test, AlarmNoticeKind::MonitorOff}) {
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
    // Reports only: where it goes, and the period's name (one row per period).
    QStringList recipients;
    QString reportKey;
};

QByteArray messageIdDomain(const QString &host)
{
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9.-]+$"));
    return ok.match(host).hasMatch() ? host.toLatin1() : QByteArrayLiteral("qelvaro.invalid");
}

} // namespace

using SavedState = QList<std::pair<AlarmMonitor, EscalationPolicy::Saved>>;

// The delivery thread: owns its connection to the history file and does every transfer.
class EscalationWorker {
public:
    using TransitionSink = std::function<void(const AlarmTransition &)>;
    using ReportSink = std::function<void(const QList<ChannelReport> &)>;
    using RestoreSink = std::function<void(const SavedState &)>;

    struct Sinks {
        TransitionSink transition;
        ReportSink report;
        RestoreSink restore;
    };

    EscalationWorker(EscalationSettings s, QString file, AlarmEscalation::Options o,
                     SecretRedactor redactor, Sinks sinks)
        : m_settings(std::move(s)), m_file(std::move(file)), m_options(std::move(o)),
          m_redactor(std::move(redactor)), m_sinks(std::move(sinks)),
          m_owner(AlarmEscalation::ownerIdentity(m_settings)),
          m_instance(QUuid::createUuid().toString(QUuid::WithoutBraces))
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

    // The last one for a monitor wins; nothing: forget it.
    void postState(AlarmMonitor m, std::optional<EscalationPolicy::Saved> s)
    {
        {
            std::lock_guard lock(m_mutex);
            m_statesIn[m] = std::move(s);
        }
        m_wake.notify_all();
    }

private:
    // One queued message as this run knows it. The file's copy may lag behind (it could not be
    // written): this one decides.
    struct Row {
        qint64 id = 0; // the file's; below zero: the file refused it, kept in memory
        Outgoing o;
        qint64 createdMono = 0;
        qint64 nextMono = 0;
        qint64 claimedMono = 0; // when our claim was last known to hold
        int attempts = 0;
        QString lastError;
        bool finished = false; // delivered or given up: only its row is left to delete
        bool gone = false;     // and that row is deleted
        qint64 nextDeleteMono = 0;
        bool inFile() const { return id > 0; }
    };

    enum class Claim { Taken, Ours, Failed };

    static constexpr qint64 kScanMs = 30'000;     // rows left by a restart or a dead console
    static constexpr qint64 kFileRetryMs = 1'000; // a write the file refused

    qint64 wall() const { return m_options.clock().toMSecsSinceEpoch(); }
    qint64 mono() const { return m_options.monotonicMs(); }

    void run()
    {
        const QString name = QStringLiteral("escalation-%1").arg(quintptr(this));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            // Short: a write lock held elsewhere must not stall deliveries or the close; what
            // could not be written is retried.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
            QDir().mkpath(QFileInfo(m_file).absolutePath());
            db.setDatabaseName(m_file);
            bool usable = db.open() && createTables(db);
            // Another writer holding the file at start (a report being queued, the history) is
            // not a broken file: without this a passing lock left the queue in memory for good.
            for (int i = 0; db.isOpen() && !usable && i < 20 && !stopping(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                usable = createTables(db);
            }
            if (!usable) {
                // The history file is unusable: messages still go out, but only this run
                // remembers them.
                db.close();
                db.setDatabaseName(QStringLiteral(":memory:"));
                if (!db.open() || !createTables(db))
                    qWarning("escalation: no queue; messages are kept in memory only");
            }
            m_db = db;
            loadStates();
            loop();
            m_db = QSqlDatabase();
        }
        QSqlDatabase::removeDatabase(name);
    }

public:
    static bool createTables(QSqlDatabase &db)
    {
        QSqlQuery q(db);
        // The history store keeps the file in WAL mode too; whoever comes first sets it.
        q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        if (!q.exec(QStringLiteral(
                "CREATE TABLE IF NOT EXISTS escalation_queue ("
                " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " channel TEXT NOT NULL, monitor TEXT NOT NULL, notice TEXT NOT NULL,"
                " since_ms INTEGER, created_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL,"
                " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, payload BLOB NOT NULL,"
                " owner TEXT, claim TEXT, claim_ms INTEGER)")))
            return false;
        // Files of an older version: their rows keep a NULL owner.
        QStringList columns;
        if (!q.exec(QStringLiteral("PRAGMA table_info(escalation_queue)")))
            return false;
        while (q.next())
            columns << q.value(1).toString();
        for (const char *c : {"owner TEXT", "claim TEXT", "claim_ms INTEGER", "recipients TEXT",
                              "report_key TEXT"}) {
            const QString column = QString::fromLatin1(c);
            if (!columns.contains(column.section(u' ', 0, 0)) &&
                !q.exec(QStringLiteral("ALTER TABLE escalation_queue ADD COLUMN ") + column))
                return false;
        }
        // A period's report is queued once, whoever queues it how often.
        if (!q.exec(QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS escalation_queue_report"
                                   " ON escalation_queue (report_key)")))
            return false;
        return q.exec(
            QStringLiteral("CREATE TABLE IF NOT EXISTS escalation_state ("
                           " owner TEXT NOT NULL, monitor TEXT NOT NULL, since_ms INTEGER,"
                           " count_ms INTEGER, escalated INTEGER NOT NULL, round INTEGER NOT NULL,"
                           " detail TEXT, sensors TEXT, PRIMARY KEY (owner, monitor))"));
    }

    bool stopping()
    {
        std::lock_guard lock(m_mutex);
        return m_stop;
    }

    // The next pass looks into the file at once (a report was queued there).
    void wake()
    {
        {
            std::lock_guard lock(m_mutex);
            m_scanSoon = true;
        }
        m_wake.notify_all();
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            QList<Outgoing> incoming;
            incoming.swap(m_incoming);
            QList<QList<Outgoing>> tests;
            tests.swap(m_tests);
            for (auto &[m, s] : m_statesIn)
                m_statesOut[m] = std::move(s);
            m_statesIn.clear();
            const bool stopping = m_stop;
            if (m_scanSoon)
                m_nextScan = std::numeric_limits<qint64>::min();
            m_scanSoon = false;
            lock.unlock();
            for (const Outgoing &o : incoming)
                store(o);
            writeStates(stopping);
            if (stopping) {
                closeDown();
                return;
            }
            for (const QList<Outgoing> &t : tests)
                runTest(t);
            const qint64 waitMs = work();
            lock.lock();
            if (m_stop || m_scanSoon || !m_incoming.isEmpty() || !m_tests.isEmpty() ||
                !m_statesIn.empty())
                continue;
            // At most a second: a clock moved by a test is seen soon.
            m_wake.wait_for(lock,
                            std::chrono::milliseconds(qBound(qint64(1), waitMs, qint64(1000))));
        }
    }

    void store(const Outgoing &o)
    {
        Row r;
        r.o = o;
        r.createdMono = r.nextMono = r.claimedMono = mono();
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
            "INSERT INTO escalation_queue (channel, monitor, notice, since_ms, created_ms, next_ms,"
            " payload, owner, claim, claim_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        const qint64 t = wall();
        q.addBindValue(o.channel);
        q.addBindValue(alarmMonitorKey(o.monitor));
        q.addBindValue(alarmNoticeKey(o.kind));
        q.addBindValue(o.since.isValid() ? QVariant(o.since.toMSecsSinceEpoch()) : QVariant());
        q.addBindValue(t);
        q.addBindValue(t);
        q.addBindValue(o.payload);
        q.addBindValue(m_owner);
        q.addBindValue(m_instance);
        q.addBindValue(t);
        if (q.exec())
            r.id = q.lastInsertId().toLongLong();
        if (r.id <= 0)
            r.id = --m_memoryIds; // not in the file: this run retries it all the same
        m_rows[r.id] = r;
    }

    void writeStates(bool stopping)
    {
        const qint64 now = mono();
        if (m_statesOut.empty() || (!stopping && now < m_nextStateWrite))
            return;
        for (auto it = m_statesOut.begin(); it != m_statesOut.end();) {
            QSqlQuery q(m_db);
            if (it->second) {
                const EscalationPolicy::Saved &s = *it->second;
                q.prepare(QStringLiteral(
                    "INSERT OR REPLACE INTO escalation_state (owner, monitor, since_ms, count_ms,"
                    " escalated, round, detail, sensors) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
                q.addBindValue(m_owner);
                q.addBindValue(alarmMonitorKey(it->first));
                q.addBindValue(s.since.isValid() ? QVariant(s.since.toMSecsSinceEpoch())
                                                 : QVariant());
                q.addBindValue(s.countFrom.isValid() ? QVariant(s.countFrom.toMSecsSinceEpoch())
                                                     : QVariant());
                q.addBindValue(int(s.escalated));
                q.addBindValue(s.round);
                q.addBindValue(s.detail);
                q.addBindValue(s.sensors.join(u'\n'));
            } else {
                q.prepare(
                    QStringLiteral("DELETE FROM escalation_state WHERE owner = ? AND monitor = ?"));
                q.addBindValue(m_owner);
                q.addBindValue(alarmMonitorKey(it->first));
            }
            if (!q.exec()) {
                // Kept for the next try; the rest waits too, the file is not writable now.
                m_nextStateWrite = now + kFileRetryMs;
                return;
            }
            it = m_statesOut.erase(it);
        }
    }

    void loadStates()
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT monitor, since_ms, count_ms, escalated, round, detail,"
                                 " sensors FROM escalation_state WHERE owner = ?"));
        q.addBindValue(m_owner);
        if (!q.exec())
            return;
        SavedState states;
        while (q.next()) {
            bool known = false;
            const AlarmMonitor m = monitorFromKey(q.value(0).toString(), &known);
            if (!known)
                continue;
            EscalationPolicy::Saved s;
            if (!q.value(1).isNull())
                s.since = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong());
            if (!q.value(2).isNull())
                s.countFrom = QDateTime::fromMSecsSinceEpoch(q.value(2).toLongLong());
            s.escalated = q.value(3).toInt() != 0;
            s.round = q.value(4).toInt();
            s.detail = q.value(5).toString();
            s.sensors = q.value(6).toString().split(u'\n', Qt::SkipEmptyParts);
            states.append({m, s});
        }
        if (!states.isEmpty())
            m_sinks.restore(states);
    }

    bool channelEnabled(const QString &channel) const
    {
        if (channel == kWebhook)
            return m_settings.webhookEnabled();
        if (channel == kMail)
            return m_settings.mailEnabled();
        if (channel == kReport)
            return !m_settings.smtpUrl.isEmpty();
        return false;
    }

    DeliveryResult deliver(const Outgoing &o)
    {
        if (!channelEnabled(o.channel))
            return {false, QStringLiteral("该通道已不在设置中")};
        if (o.channel == kWebhook)
            return postWebhook(m_settings, o.payload, m_options.limits, m_cancel);
        if (o.channel == kMail)
            return sendMail(m_settings, o.payload, m_options.limits, m_cancel);
        EscalationSettings to = m_settings;
        to.mailTo = o.recipients;
        // A PDF of some megabytes needs longer than an alarm's few lines: a second per 16 KiB.
        DeliveryLimits limits = m_options.limits;
        limits.totalMs += int(qMin(o.payload.size() / 16, qsizetype(30 * 60'000)));
        return sendMail(to, o.payload, limits, m_cancel);
    }

    void report(const Outgoing &o, AlarmEventKind kind, const QString &why)
    {
        AlarmTransition t;
        t.at = m_options.clock();
        t.monitor = o.monitor;
        t.kind = kind;
        t.since = o.since;
        t.detail = channelCaption(o.channel) + QStringLiteral("：") + alarmNoticeCaption(o.kind);
        if (o.channel == kReport) {
            t.kind = kind == AlarmEventKind::Escalated ? AlarmEventKind::ReportMailed
                                                       : AlarmEventKind::ReportFailed;
            t.detail = channelCaption(o.channel) + QStringLiteral("：") + o.reportKey +
                       QStringLiteral("，收件人 ") + o.recipients.join(QStringLiteral(", "));
        }
        if (!why.isEmpty())
            t.detail += QStringLiteral("，") + m_redactor.apply(why);
        m_sinks.transition(t);
    }

    // One pass: deletes what is done, takes over rows found in the file, delivers what is due.
    // Returns how long to wait for the next pass (ms).
    qint64 work()
    {
        deleteFinished();
        if (mono() >= m_nextScan) {
            scan();
            m_nextScan = mono() + kScanMs;
        }
        if (mono() >= m_nextRefresh) {
            refreshClaims();
            m_nextRefresh = mono() + m_options.claimStaleMs / 3;
        }
        deliverDue();
        const qint64 now = mono();
        qint64 next = qMin(m_nextScan, m_nextRefresh);
        for (const auto &[id, r] : m_rows)
            next = qMin(next, r.finished ? (r.gone ? now : r.nextDeleteMono) : r.nextMono);
        return next - now;
    }

    // The row goes first from the file, then from memory: a row that is still there is never
    // delivered again, whatever the file says.
    void deleteFinished()
    {
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            Row &r = it->second;
            if (r.finished && !r.gone && mono() >= r.nextDeleteMono) {
                r.gone = deleteRow(r.id);
                r.nextDeleteMono = mono() + kFileRetryMs;
            }
            if (r.finished && r.gone)
                it = m_rows.erase(it);
            else
                ++it;
        }
    }

    bool deleteRow(qint64 id)
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("DELETE FROM escalation_queue WHERE id = ? AND owner = ?"));
        q.addBindValue(id);
        q.addBindValue(m_owner);
        if (q.exec()) {
            m_deleteFailing = false;
            return true;
        }
        // Once per fault, not once per retry.
        if (!m_deleteFailing)
            qWarning("escalation: a delivered message stays queued for now: %s",
                     qPrintable(q.lastError().text()));
        m_deleteFailing = true;
        return false;
    }

    // Claims one row for this run: ours, or an older version's, and not claimed by a console
    // that is alive. One statement, so two consoles never both get it.
    Claim claim(qint64 id)
    {
        const qint64 now = wall();
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
            "UPDATE escalation_queue SET owner = ?, claim = ?, claim_ms = ? WHERE id = ?"
            " AND (owner = ? OR owner IS NULL) AND (claim IS NULL OR claim = ? OR"
            " claim_ms IS NULL OR claim_ms < ? OR claim_ms > ?)"));
        q.addBindValue(m_owner);
        q.addBindValue(m_instance);
        q.addBindValue(now);
        q.addBindValue(id);
        q.addBindValue(m_owner);
        q.addBindValue(m_instance);
        // A claim from far in the future is a clock that was set back: stale as well.
        q.addBindValue(now - m_options.claimStaleMs);
        q.addBindValue(now + m_options.claimStaleMs);
        if (!q.exec())
            return Claim::Failed;
        return q.numRowsAffected() == 1 ? Claim::Ours : Claim::Taken;
    }

    void scan()
    {
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral(
            "SELECT id, channel, monitor, notice, since_ms, created_ms, next_ms, attempts,"
            " last_error, payload, recipients, report_key FROM escalation_queue WHERE owner = ? OR "
            "owner IS NULL"
            " ORDER BY id"));
        q.addBindValue(m_owner);
        if (!q.exec())
            return;
        std::set<qint64> seen;
        QList<Row> found;
        const qint64 nowWall = wall();
        const qint64 now = mono();
        while (q.next()) {
            const qint64 id = q.value(0).toLongLong();
            seen.insert(id);
            if (m_rows.count(id))
                continue;
            Row r;
            r.id = id;
            r.o.channel = q.value(1).toString();
            r.o.monitor = monitorFromKey(q.value(2).toString());
            r.o.kind = noticeFromKey(q.value(3).toString());
            if (!q.value(4).isNull())
                r.o.since = QDateTime::fromMSecsSinceEpoch(q.value(4).toLongLong());
            // The wall clock may have moved since these were written: an age is never below
            // zero, nor so great that the row is given up before it had the longest pause's worth
            // of tries in this run; a wait is never beyond the pause its failures earned.
            const qint64 oldest = qMax(qint64(0), m_options.giveUpMs - m_options.maxRetryMs);
            r.createdMono = now - qBound(qint64(0), nowWall - q.value(5).toLongLong(), oldest);
            r.attempts = q.value(7).toInt();
            r.nextMono = now + qBound(qint64(0), q.value(6).toLongLong() - nowWall,
                                      r.attempts > 0 ? pause(r.attempts) : 0);
            r.lastError = q.value(8).toString();
            r.o.payload = q.value(9).toByteArray();
            r.o.recipients = q.value(10).toString().split(u'\n', Qt::SkipEmptyParts);
            r.o.reportKey = q.value(11).toString();
            r.claimedMono = now;
            found.append(r);
        }
        q.finish();
        // Ours in memory but gone from the file: another run of this console took it over.
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            if (it->second.inFile() && !seen.count(it->first))
                it = m_rows.erase(it);
            else
                ++it;
        }
        for (const Row &r : found) {
            if (claim(r.id) == Claim::Ours)
                m_rows[r.id] = r;
        }
    }

    void refreshClaims()
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE escalation_queue SET claim_ms = ? WHERE claim = ?"));
        q.addBindValue(wall());
        q.addBindValue(m_instance);
        if (!q.exec())
            return;
        const qint64 now = mono();
        for (auto &[id, r] : m_rows)
            r.claimedMono = now;
    }

    // The row goes from the file now if it can, else later; this run never sends it again.
    // The wait after the attempts-th failure.
    qint64 pause(int attempts) const
    {
        qint64 delay = m_options.firstRetryMs;
        for (int i = 1; i < attempts && delay < m_options.maxRetryMs; ++i)
            delay *= 2;
        return qMin(delay, m_options.maxRetryMs);
    }

    void finish(Row &r)
    {
        r.finished = true;
        r.gone = !r.inFile() || deleteRow(r.id);
        r.nextDeleteMono = mono() + kFileRetryMs;
    }

    void deliverDue()
    {
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            if (m_cancel)
                return;
            Row &r = it->second;
            const qint64 now = mono();
            if (r.finished || now < r.nextMono) {
                ++it;
                continue;
            }
            if (now - r.createdMono >= m_options.giveUpMs) {
                finish(r);
                report(r.o, AlarmEventKind::DeliveryFailed,
                       QStringLiteral("一天内未能送达，已放弃：") + r.lastError);
                ++it;
                continue;
            }
            // Our claim may have lapsed (the file refused its renewal for a long time): then
            // another run of this console may hold the row now.
            if (r.inFile() && now - r.claimedMono >= m_options.claimStaleMs / 2) {
                const Claim c = claim(r.id);
                if (c == Claim::Taken) {
                    it = m_rows.erase(it);
                    continue;
                }
                if (c == Claim::Failed) {
                    r.nextMono = now + m_options.firstRetryMs;
                    ++it;
                    continue;
                }
                r.claimedMono = now;
            }
            const DeliveryResult res = deliver(r.o);
            if (m_cancel && !res.delivered)
                return; // going away: the attempt does not count
            if (res.delivered) {
                finish(r);
                report(r.o, AlarmEventKind::Escalated, {});
                ++it;
                continue;
            }
            const QString why = m_redactor.apply(res.error);
            if (r.o.channel != kWebhook && r.o.channel != kMail && r.o.channel != kReport) {
                finish(r);
                ++it;
                continue;
            }
            if (!channelEnabled(r.o.channel)) {
                finish(r);
                report(r.o, AlarmEventKind::DeliveryFailed, why + QStringLiteral("，已丢弃"));
                ++it;
                continue;
            }
            r.attempts += 1;
            r.lastError = why;
            const qint64 delay = pause(r.attempts);
            r.nextMono = mono() + delay;
            if (r.inFile()) {
                // For a restart only; this run goes by the row in memory.
                QSqlQuery u(m_db);
                u.prepare(QStringLiteral("UPDATE escalation_queue SET attempts = ?, next_ms = ?,"
                                         " last_error = ? WHERE id = ? AND owner = ?"));
                u.addBindValue(r.attempts);
                u.addBindValue(wall() + delay);
                u.addBindValue(why);
                u.addBindValue(r.id);
                u.addBindValue(m_owner);
                u.exec();
            }
            if (r.attempts == 1)
                report(r.o, AlarmEventKind::DeliveryFailed,
                       why + (r.inFile() ? QStringLiteral("；稍后重试")
                                         : QStringLiteral("；未能存入队列，本次运行中稍后重试")));
            ++it;
        }
    }

    // Leaves the file for the next run: done rows gone, the others' claims released. A done row
    // the file would not let go keeps its claim, so a quick restart does not send it again.
    void closeDown()
    {
        QStringList kept;
        for (auto &[id, r] : m_rows) {
            if (r.finished && !r.gone && (m_deleteFailing || !deleteRow(r.id)))
                kept << QString::number(r.id);
        }
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE escalation_queue SET claim = NULL WHERE claim = ?"
                                 " AND id NOT IN (%1)")
                      .arg(kept.join(u',')));
        q.addBindValue(m_instance);
        q.exec();
    }

    void runTest(const QList<Outgoing> &items)
    {
        QList<ChannelReport> reports;
        for (const Outgoing &o : items) {
            if (m_cancel)
                return;
            const DeliveryResult r = deliver(o);
            reports.append({channelCaption(o.channel), r.delivered, m_redactor.apply(r.error)});
        }
        m_sinks.report(reports);
    }

    const EscalationSettings m_settings;
    const QString m_file;
    const AlarmEscalation::Options m_options;
    const SecretRedactor m_redactor;
    const Sinks m_sinks;
    const QString m_owner;
    const QString m_instance; // this run's claims
    QSqlDatabase m_db;        // the thread's own

    // The delivery thread's alone.
    std::map<qint64, Row> m_rows;
    qint64 m_memoryIds = 0;
    bool m_deleteFailing = false;
    qint64 m_nextScan = std::numeric_limits<qint64>::min();
    qint64 m_nextRefresh = std::numeric_limits<qint64>::min();
    qint64 m_nextStateWrite = std::numeric_limits<qint64>::min();
    std::map<AlarmMonitor, std::optional<EscalationPolicy::Saved>> m_statesOut;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    QList<Outgoing> m_incoming;
    QList<QList<Outgoing>> m_tests;
    std::map<AlarmMonitor, std::optional<EscalationPolicy::Saved>> m_statesIn;
    bool m_stop = false;
    bool m_scanSoon = false;
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};

struct AlarmEscalation::Private {
    EscalationSettings settings;
    Options options;
    std::function<QString()> laboratory;
    EscalationPolicy policy;
    // What was last handed to the delivery thread to keep across a restart.
    std::array<std::optional<EscalationPolicy::Saved>, std::size(AllAlarmMonitors)> kept;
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
        if (!options.monotonicMs)
            options.monotonicMs = [] {
                return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
            };
    }

    qint64 mono() const { return options.monotonicMs(); }

    QList<Outgoing> shape(const AlarmNotice &n) const
    {
        const MessageOrigin origin{laboratory ? laboratory() : QString(), host,
                                   options.sensorNames};
        QList<Outgoing> out;
        if (settings.webhookEnabled())
            out.append({kWebhook,
                        n.monitor,
                        n.kind,
                        n.since,
                        webhookBody(n, origin, settings.webhookFormat),
                        {},
                        {}});
        if (settings.mailEnabled()) {
            MailHeader h;
            h.from = settings.mailFrom.isEmpty() ? settings.smtpUser : settings.mailFrom;
            h.to = settings.mailTo;
            h.date = n.at.toLocalTime();
            h.messageId =
                QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' + messageIdDomain(host);
            out.append({kMail, n.monitor, n.kind, n.since, mailMessage(n, origin, h), {}, {}});
        }
        return out;
    }
};

AlarmEscalation::AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                                 std::function<QString()> laboratory, QObject *parent)
    : AlarmEscalation(settings, historyFile, std::move(laboratory), Options(), parent)
{}

AlarmEscalation::AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                                 std::function<QString()> laboratory, const Options &options,
                                 QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(settings, options, std::move(laboratory)))
{
    d->q = this;
    if (!settings.enabled() && !(options.reportMail && !settings.smtpUrl.isEmpty()))
        return;
    SecretRedactor redactor;
    redactor.addUrl(settings.webhookUrl);
    // The mail server's address is no secret; a logon written into it is.
    redactor.addSecret(QUrl(settings.smtpUrl).userInfo());
    redactor.addSecret(QUrl(settings.smtpUrl).password());
    redactor.addSecret(settings.smtpPassword);
    EscalationWorker::Sinks sinks;
    sinks.transition = [this](const AlarmTransition &t) {
        d->handOver([this, t] { emit transition(t); });
    };
    sinks.report = [this](const QList<ChannelReport> &r) {
        d->handOver([this, r] { emit testFinished(r); });
    };
    sinks.restore = [this](const SavedState &states) {
        d->handOver([this, states] {
            for (const auto &[m, s] : states)
                d->policy.restore(m, s, d->options.clock(), d->mono());
            persist();
            poll();
        });
    };
    d->worker = std::make_unique<EscalationWorker>(settings, historyFile, d->options, redactor,
                                                   std::move(sinks));
    connect(&d->timer, &QTimer::timeout, this, &AlarmEscalation::poll);
    d->timer.start(d->options.pollMs);
}

AlarmEscalation::~AlarmEscalation()
{
    d->worker.reset();
}

void AlarmEscalation::wake()
{
    if (d->worker)
        d->worker->wake();
}

bool AlarmEscalation::queueReport(QSqlDatabase &db, const EscalationSettings &settings,
                                  const QueuedReport &report, const QDateTime &now)
{
    if (!EscalationWorker::createTables(db))
        return false;
    QSqlQuery q(db);
    // Unclaimed: the running console's queue takes it over with its next look into the file.
    q.prepare(QStringLiteral(
        "INSERT OR IGNORE INTO escalation_queue (channel, monitor, notice, since_ms, created_ms,"
        " next_ms, payload, owner, recipients, report_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(kReport);
    q.addBindValue(QStringLiteral("report"));
    q.addBindValue(QStringLiteral("report"));
    q.addBindValue(report.periodStart.isValid() ? QVariant(report.periodStart.toMSecsSinceEpoch())
                                                : QVariant());
    q.addBindValue(now.toMSecsSinceEpoch());
    q.addBindValue(now.toMSecsSinceEpoch());
    q.addBindValue(report.message);
    q.addBindValue(ownerIdentity(settings));
    q.addBindValue(report.recipients.join(u'\n'));
    q.addBindValue(report.key);
    return q.exec();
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
    d->policy.feed(t, d->mono());
    // A recovery goes out at once rather than with the next tick.
    poll();
}

void AlarmEscalation::onDecided(AlarmMonitor m, bool due)
{
    if (!d->worker)
        return;
    d->policy.decided(m, due, d->options.clock());
    poll();
}

void AlarmEscalation::poll()
{
    if (!d->worker)
        return;
    QList<Outgoing> out;
    for (const AlarmNotice &n : d->policy.poll(d->options.clock(), d->mono()))
        out += d->shape(n);
    // The messages first: a state saying "escalated" never precedes its message in the file.
    if (!out.isEmpty())
        d->worker->post(std::move(out));
    persist();
}

void AlarmEscalation::persist()
{
    for (AlarmMonitor m : AllAlarmMonitors) {
        std::optional<EscalationPolicy::Saved> s = d->policy.saved(m);
        if (s == d->kept[size_t(m)])
            continue;
        d->kept[size_t(m)] = s;
        d->worker->postState(m, std::move(s));
    }
}

QString AlarmEscalation::ownerIdentity(const EscalationSettings &s)
{
    // The mail server without a logon that may be written into its address.
    QUrl smtp(s.smtpUrl);
    smtp.setUserInfo({});
    QStringList to;
    for (const QString &t : s.mailTo)
        to << mailAddress(t).toLower();
    to.sort();
    const QString text = QStringLiteral("webhook\n%1\nsmtp\n%2\nto\n%3")
                             .arg(s.webhookUrl, smtp.toString(), to.join(u','));
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(32));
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
