/*
 * Generates scheduled compliance reports in the background and records each one in the history
 * file. When the cadence is not Off, the constructor starts a timer and an immediate check. check
 * hands `run` to a JobThread with copies of the settings and options. `run` opens its own SQLite
 * connection, finds the owed period and calls generate, which writes the PDF, checks its hash,
 * records the period and queues the mail in one transaction. The worker leaves its Result in
 * Shared under the mutex; takeResult picks it up on the finished signal, emits notes and sets the
 * retry hold, while m_running keeps two runs apart.
 */
#include "ReportScheduler.h"

#include "AlarmEscalation.h"
#include "EscalationMessage.h"
#include "data/JobThread.h"
#include "data/Un_WSDMonitor.h"

#include <QAtomicInt>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>

#include <mutex>

namespace {

// Gives each worker connection a name no other connection in the process uses.
QAtomicInt g_connections;

const char kUnit[] = "report_schedule";
constexpr int kVersion = 1;

// The WAL result is not checked. INSERT OR IGNORE keeps a version row that already exists.
bool createTable(QSqlDatabase &db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_versions ("
                               " unit TEXT PRIMARY KEY, version INTEGER NOT NULL)")))
        return false;
    // One row per period generated: its cadence and first day (local), name it for good.
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS report_schedule ("
                               " cadence TEXT NOT NULL, first_day TEXT NOT NULL,"
                               " from_ms INTEGER NOT NULL, to_ms INTEGER NOT NULL,"
                               " generated_ms INTEGER NOT NULL, file TEXT NOT NULL,"
                               " sha256 TEXT NOT NULL, mailed INTEGER NOT NULL,"
                               " PRIMARY KEY (cadence, first_day))")))
        return false;
    q.prepare(
        QStringLiteral("INSERT OR IGNORE INTO schema_versions (unit, version) VALUES (?, ?)"));
    q.addBindValue(QLatin1String(kUnit));
    q.addBindValue(kVersion);
    return q.exec();
}

// The first day of the newest period generated; invalid when none was (or the file says nothing).
QDate lastGenerated(QSqlDatabase &db, ReportCadence c)
{
    QSqlQuery q(db);
    // first_day is fixed-width ISO text, so max() on the text is the latest date. With no rows it
    // yields NULL, which parses to an invalid date: nothing generated.
    q.prepare(QStringLiteral("SELECT max(first_day) FROM report_schedule WHERE cadence = ?"));
    q.addBindValue(reportCadenceKey(c));
    if (!q.exec() || !q.next())
        return {};
    return QDate::fromString(q.value(0).toString(), Qt::ISODate);
}

AlarmTransition note(const QDateTime &at, AlarmEventKind kind, const QString &detail,
                     const QDateTime &since)
{
    AlarmTransition t;
    t.at = at;
    t.kind = kind;
    t.detail = detail;
    t.since = since;
    t.user = QStringLiteral("schedule");
    return t;
}

QByteArray messageId()
{
    QString host = consoleHostName();
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9.-]+$"));
    // The host goes into a Message-ID only when it is letters, digits, dots and dashes; anything
    // else uses the fallback domain.
    if (!ok.match(host).hasMatch())
        host = QStringLiteral("qelvaro.invalid");
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' + host.toLatin1();
}

} // namespace

struct ReportScheduler::Result {
    QList<AlarmTransition> notes;
    QString failedPeriod; // a generation that failed: this period is tried again later
    bool queued = false;
};

// The job lambda holds its own shared_ptr to this, so the result slot and the cancel flag stay
// alive as long as the job runs.
struct ReportScheduler::Shared {
    std::mutex lock;
    Result result; // the last look's, taken on the window's thread
    std::atomic<bool> cancel{false};
};

ReportScheduler::ReportScheduler(const QelvaroSettings &settings, const QString &historyFile,
                                 const Options &options, QObject *parent)
    : QObject(parent), m_settings(settings), m_historyFile(historyFile), m_options(options),
      m_cadence(reportCadenceFromKey(settings.report.schedule)),
      m_shared(std::make_shared<Shared>())
{
    // Default clock and generator, so tests can inject their own through Options.
    if (!m_options.clock)
        m_options.clock = [] { return QDateTime::currentDateTime(); };
    if (!m_options.generate)
        m_options.generate = &GenerateComplianceReport;
    // A scheduler that is not enabled gets no thread and no timer, and check returns at once.
    if (!enabled())
        return;
    m_thread = std::make_unique<JobThread>();
    connect(m_thread.get(), &JobThread::finished, this, &ReportScheduler::takeResult);
    connect(&m_timer, &QTimer::timeout, this, &ReportScheduler::check);
    m_timer.start(m_options.checkMs);
    // A console started after a period ended sends it now rather than a minute later.
    QTimer::singleShot(0, this, &ReportScheduler::check);
}

ReportScheduler::~ReportScheduler()
{
    // Cancel is raised before the thread is released, so a generation in progress can stop at its
    // next check of the flag.
    m_shared->cancel = true;
    m_thread.reset();
}

QString ReportScheduler::folderFor(const QelvaroSettings &settings)
{
    if (!settings.report.folder.isEmpty())
        return settings.report.folder;
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Empty when the platform gives no writable location; generate then reports the folder as
    // unable to be made.
    return data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("reports"));
}

QString ReportScheduler::fileNameFor(const ReportPeriod &p)
{
    switch (p.cadence) {
    case ReportCadence::Daily:
        return QStringLiteral("合规报告_日_%1.pdf").arg(p.first.toString(Qt::ISODate));
    case ReportCadence::Weekly:
        return QStringLiteral("合规报告_周_%1.pdf").arg(p.first.toString(Qt::ISODate));
    case ReportCadence::Monthly:
        // Months are named by year and month only; Off gives no name.
        return QStringLiteral("合规报告_月_%1.pdf")
            .arg(p.first.toString(QStringLiteral("yyyy-MM")));
    case ReportCadence::Off:
        break;
    }
    return {};
}

void ReportScheduler::check()
{
    // m_holdUntil is on the steady clock, so moving the wall clock neither shortens nor lengthens
    // the retry wait.
    if (!enabled() || m_running || std::chrono::steady_clock::now() < m_holdUntil)
        return;
    m_running = true;
    // Everything the job needs is captured by value, so the worker never reads the scheduler's
    // members.
    m_thread->run([shared = m_shared, settings = m_settings, file = m_historyFile,
                   options = m_options, cadence = m_cadence] {
        Result r = run(settings, file, options, cadence, shared->cancel);
        std::lock_guard lock(shared->lock);
        shared->result = std::move(r);
    });
}

void ReportScheduler::takeResult()
{
    Result r;
    {
        std::lock_guard lock(m_shared->lock);
        // The result is moved out and the slot reset under the lock, so a later run never sees
        // stale notes.
        r = std::move(m_shared->result);
        m_shared->result = {};
    }
    m_running = false;
    for (const AlarmTransition &t : std::as_const(r.notes)) {
        // m_failedPeriods is only added to here, so a period that keeps failing emits its
        // ReportFailed note once for the life of the scheduler. Retries still happen.
        if (t.kind == AlarmEventKind::ReportFailed && !r.failedPeriod.isEmpty() &&
            !m_failedPeriods.insert(r.failedPeriod).second)
            continue; // said once for this period already
        emit transition(t);
    }
    // Any failure holds the next check: with retryMinutes 30, no check starts for 30 minutes; a
    // negative value counts as 0.
    if (!r.failedPeriod.isEmpty())
        m_holdUntil = std::chrono::steady_clock::now() +
                      std::chrono::minutes(qMax(0, m_options.retryMinutes));
    if (r.queued)
        emit queued();
    emit checked();
}

ReportScheduler::Result ReportScheduler::run(const QelvaroSettings &settings,
                                             const QString &historyFile, const Options &options,
                                             ReportCadence cadence, const std::atomic<bool> &cancel)
{
    Result r;
    const QString name =
        QStringLiteral("report-schedule-%1").arg(g_connections.fetchAndAddRelaxed(1));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        db.setDatabaseName(historyFile);
        // The folder is made before open so SQLite can create the file in it.
        QDir().mkpath(QFileInfo(historyFile).absolutePath());
        if (historyFile.isEmpty() || !db.open() || !createTable(db)) {
            // Without the record a report could go out on every start: none goes out, and the
            // next try waits as after a failed generation.
            r.failedPeriod = QStringLiteral("history");
            r.notes << note(options.clock(), AlarmEventKind::ReportFailed,
                            QStringLiteral("报警记录文件无法打开（%1），定时报告暂不生成")
                                .arg(db.lastError().text()),
                            {});
        } else {
            const QDateTime now = options.clock();
            const std::optional<ReportPeriod> due =
                dueReportPeriod(cadence, now, lastGenerated(db, cadence), options.zone);
            if (due)
                r = generate(db, settings, options, *due, cancel);
        }
        // Drops the handle before removeDatabase, which the name is then free to release.
        db = QSqlDatabase();
    }
    QSqlDatabase::removeDatabase(name);
    return r;
}

ReportScheduler::Result ReportScheduler::generate(QSqlDatabase &db, const QelvaroSettings &settings,
                                                  const Options &options,
                                                  const ReportPeriod &period,
                                                  const std::atomic<bool> &cancel)
{
    Result r;
    const QString folder = folderFor(settings);
    const QString path = QDir(folder).filePath(fileNameFor(period));
    const QString what = period.caption();
    // Records the period key, so takeResult holds the retry and emits the note only once per
    // period.
    const auto failed = [&](const QString &why) {
        r.failedPeriod = period.key();
        r.notes << note(options.clock(), AlarmEventKind::ReportFailed,
                        QStringLiteral("%1：%2").arg(what, why), period.from);
        return r;
    };
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return failed(QStringLiteral("文件夹 %1 无法建立").arg(QDir::toNativeSeparators(folder)));

    ReportRequest request;
    request.from = period.from;
    request.to = period.to;
    request.pdfPath = path;
    request.user = QStringLiteral("schedule");
    request.watchedSensors = AlarmSensorList.split(u',');
    const ReportOutcome outcome = options.generate(
        settings, request, [](int) {}, cancel);
    // A cancelled run returns an empty Result: no note, no hold, and the period stays unrecorded
    // so a later check tries it again.
    if (outcome.status == ReportOutcome::Cancelled || cancel)
        return {};
    // An empty period is still recorded below, so it is not tried again, but no file is read or
    // mailed.
    const bool empty = outcome.status == ReportOutcome::EmptyPeriod;
    if (outcome.status != ReportOutcome::Done && !empty)
        return failed(outcome.message.isEmpty() ? QStringLiteral("未能生成") : outcome.message);

    // What goes out is the file on disk, checked against what the generator vouched for.
    QByteArray pdf;
    if (!empty) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return failed(
                QStringLiteral("报告文件 %1 无法读取").arg(QDir::toNativeSeparators(path)));
        pdf = f.readAll();
        const QByteArray sha = QCryptographicHash::hash(pdf, QCryptographicHash::Sha256).toHex();
        // The file is compared with the hash the generator returned (lower-cased); when the
        // generator gave none, the check is skipped.
        if (!outcome.sha256.isEmpty() && sha != outcome.sha256.toLower())
            return failed(
                QStringLiteral("报告文件 %1 生成后被改动").arg(QDir::toNativeSeparators(path)));
    }

    const QStringList &to = settings.report.mailTo;
    // Mail goes out only for a real file with recipients and an SMTP URL.
    const bool mail = !empty && !to.isEmpty() && !settings.escalation.smtpUrl.isEmpty();
    const QDateTime now = options.clock();
    QSqlQuery q(db);
    // The schedule row and the queued mail share one transaction: if queuing fails, the row is
    // rolled back too, so the period counts as not generated.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(QStringLiteral("报警记录文件无法写入（%1）").arg(q.lastError().text()));
    q.prepare(QStringLiteral(
        "INSERT INTO report_schedule (cadence, first_day, from_ms, to_ms, generated_ms, file,"
        " sha256, mailed) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(reportCadenceKey(period.cadence));
    q.addBindValue(period.first.toString(Qt::ISODate));
    q.addBindValue(period.from.toMSecsSinceEpoch());
    q.addBindValue(period.to.toMSecsSinceEpoch());
    q.addBindValue(now.toMSecsSinceEpoch());
    // An empty period has neither file nor hash: empty text, which the columns take (NULL not).
    const auto text = [](const QString &t) { return t.isNull() ? QStringLiteral("") : t; };
    q.addBindValue(empty ? QStringLiteral("") : path);
    q.addBindValue(text(QString::fromLatin1(outcome.sha256)));
    q.addBindValue(int(mail));
    // The primary key (cadence, first_day) rejects a second row. If the row is there after the
    // rollback, another writer recorded the period and this run stays silent.
    if (!q.exec()) {
        const QString why = q.lastError().text();
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        // Another console on this file recorded the period first: it sends it.
        if (lastGenerated(db, period.cadence) >= period.first)
            return {};
        return failed(QStringLiteral("报警记录文件无法写入（%1）").arg(why));
    }
    if (mail) {
        ReportMail m;
        m.subject = QStringLiteral("[Qelvaro] 温湿度合规报告：%1").arg(what);
        m.text = QStringLiteral("附件是 %1 的温湿度合规报告（%2 至 %3）。\nSHA-256：%4\n主机：%5")
                     .arg(what, period.from.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                          period.to.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                          QString::fromLatin1(outcome.sha256), consoleHostName());
        m.fileName = QFileInfo(path).fileName();
        m.attachment = pdf;
        MailHeader h;
        h.from = settings.escalation.mailFrom.isEmpty() ? settings.escalation.smtpUser
                                                        : settings.escalation.mailFrom;
        h.to = to;
        h.date = now.toTimeZone(options.zone);
        h.messageId = messageId();
        AlarmEscalation::QueuedReport queued;
        queued.key = period.key();
        queued.periodStart = period.from;
        queued.recipients = to;
        queued.message = reportMailMessage(m, h);
        // Queued on the same connection, inside the open transaction.
        if (!AlarmEscalation::queueReport(db, settings.escalation, queued, now)) {
            const QString why = db.lastError().text();
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return failed(QStringLiteral("报告邮件未能排入发送队列（%1）").arg(why));
        }
    }
    // Any failure in the commit is rolled back and reported like a write failure.
    if (!QSqlQuery(db).exec(QStringLiteral("COMMIT"))) {
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return failed(QStringLiteral("报警记录文件无法写入"));
    }
    r.queued = mail;
    // An empty period emits a ReportFailed note but sets no failedPeriod, so no retry hold and no
    // repeat of the period follow.
    if (empty) {
        r.notes << note(now, AlarmEventKind::ReportFailed,
                        QStringLiteral("%1：%2").arg(what, outcome.message.isEmpty()
                                                               ? QStringLiteral("期间内没有读数")
                                                               : outcome.message),
                        period.from);
        return r;
    }
    QString detail = QStringLiteral("%1：%2，SHA-256 %3")
                         .arg(what, QDir::toNativeSeparators(path),
                              QString::fromLatin1(outcome.sha256.left(12)));
    // Recipients are set but there is no SMTP URL: the report was made and recorded, yet not
    // mailed.
    if (!to.isEmpty() && !mail)
        detail += QStringLiteral("；未发送：[escalation] 没有设置 smtp_url");
    r.notes << note(now, AlarmEventKind::ReportGenerated, detail, period.from);
    return r;
}
