/*
 * Records alarm transitions in an SQLite file through Qt SQL, with all database work done on a
 * DbWorker thread. AlarmHistory posts jobs that run on a shared Writer. The Writer opens the file
 * (checking it, upgrading the schema and purging old rows), then appends rows and purges on a
 * timer. The Writer's reports and the outcome of the open come back through a shared Inbox, which
 * queues takeInbox on the owner's thread. A problem that disables the history stops later appends
 * and purges, and only the first problem is ever emitted.
 */
#include "AlarmHistory.h"

#include "DbWorker.h"
#include "QelvaroSettings.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <mutex>

namespace {

// Qt connection names are process-wide. Every tryOpen takes a fresh number, so the reopen after a
// damaged file is moved aside never reuses a name.
QAtomicInt g_connectionCounter;
// The error code that stands for "the file's schema is newer than this program".
constexpr char kNewerMark[] = "newer-schema";

// SQLite's primary result code behind a Qt error (Qt hands it over as text).
int sqliteCode(const QSqlError &e)
{
    // Masking keeps the primary code: the extended code 517 becomes 5, SQLITE_BUSY. Text that is
    // no number, such as the newer-schema mark, gives SQLITE_ERROR and so Unwritable.
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : SQLITE_ERROR;
}

enum class Failure { Damaged, Locked, Unwritable };

// A damaged file is moved aside and recreated; locked and unwritable files disable the history for
// the run.
Failure classify(const QSqlError &e)
{
    switch (sqliteCode(e)) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return Failure::Damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return Failure::Locked;
    default:
        return Failure::Unwritable;
    }
}

QString reason(const QSqlError &e)
{
    // The driver's own message is preferred, with Qt's full text as the fallback.
    const QString t = e.databaseText().trimmed();
    return t.isEmpty() ? e.text().trimmed() : t;
}

qint64 msOrNull(const QDateTime &t) { return t.isValid() ? t.toMSecsSinceEpoch() : 0; }

// Each step takes the schema from the version before it to its own; run in order, in one
// transaction with the version row.
const char *const kUpgrades[] = {
    // 1
    "CREATE TABLE alarm_history ("
    " id INTEGER PRIMARY KEY,"
    " at_ms INTEGER NOT NULL,"       // ms since the epoch, UTC
    " monitor TEXT NOT NULL,"        // alarmMonitorKey
    " kind TEXT NOT NULL,"           // alarmEventKey
    " detail TEXT NOT NULL DEFAULT '',"
    " sensors TEXT NOT NULL DEFAULT '',"
    " since_ms INTEGER,"
    " until_ms INTEGER,"
    " user TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX alarm_history_at ON alarm_history (at_ms);"
    "CREATE INDEX alarm_history_monitor_at ON alarm_history (monitor, at_ms);",
    // 2: what the user wrote when acknowledging
    "ALTER TABLE alarm_history ADD COLUMN comment TEXT NOT NULL DEFAULT '';",
};
// kUpgrades[v] takes version v to v+1, so a new schema version needs exactly one new step here.
static_assert(std::size(kUpgrades) == AlarmHistorySchema::kVersion);

} // namespace

// The history's connection and state; touched only on the history's thread.
struct AlarmHistory::Writer {
    Options options;
    QString connection;
    QSqlDatabase db;
    // Set only once open succeeds; append and purge do nothing until then.
    bool ready = false;
    std::function<void(const QString &, bool)> report; // queued to the owner's thread

    ~Writer() { close(); }

    // An invalid handle means the connection was never opened or is already closed. The handle is
    // dropped before removeDatabase so that no copy still refers to the connection.
    void close()
    {
        if (!db.isValid())
            return;
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(connection);
    }

    QSqlError run(const QString &sql)
    {
        QSqlQuery q(db);
        if (!q.exec(sql))
            return q.lastError();
        while (q.next()) {
        }
        return {};
    }

    // Runs several statements separated by ';' (QSQLITE runs one per exec).
    QSqlError runScript(const char *script)
    {
        // The script is split at every ';', so an upgrade step must not hold a ';' inside a string
        // literal. Whitespace-only parts are skipped.
        const QStringList parts = QString::fromUtf8(script).split(u';', Qt::SkipEmptyParts);
        for (const QString &p : parts) {
            if (p.trimmed().isEmpty())
                continue;
            const QSqlError e = run(p);
            if (e.isValid())
                return e;
        }
        return {};
    }

    void open()
    {
        const QString &path = options.path;
        const QFileInfo info(path);
        // Refused when no path could be found, when its folder cannot be made, or when the path
        // names a folder; the history is then disabled.
        if (path.isEmpty() || !QDir().mkpath(info.absolutePath()) || info.isDir()) {
            report(QStringLiteral("报警记录文件 %1 无法创建（文件夹不可写），本次运行不记录报警。")
                       .arg(QDir::toNativeSeparators(path)),
                   true);
            return;
        }
        QSqlError e = tryOpen();
        // A damaged file is moved aside and one fresh file is tried. If that try fails too, its
        // error falls through to the general handling below.
        if (e.isValid() && classify(e) == Failure::Damaged) {
            close();
            const QString aside = moveAside();
            if (aside.isEmpty()) {
                report(QStringLiteral("报警记录文件 %1 已损坏，且无法改名留存，本次运行不记录报警。")
                           .arg(QDir::toNativeSeparators(path)),
                       true);
                return;
            }
            e = tryOpen();
            if (!e.isValid()) {
                report(QStringLiteral("报警记录文件已损坏，已改名为 %1 留存，并新建了记录文件。")
                           .arg(QDir::toNativeSeparators(aside)),
                       false);
                // The problem is reported with disable false: the history stays available on the
                // new file.
                ready = true;
                return;
            }
        }
        if (e.isValid()) {
            close();
            const QString file = QDir::toNativeSeparators(path);
            QString text;
            if (classify(e) == Failure::Locked)
                text = QStringLiteral("报警记录文件 %1 被其他程序锁定，本次运行不记录报警。").arg(file);
            else if (e.nativeErrorCode() == QLatin1String(kNewerMark))
                text = QStringLiteral("报警记录文件 %1 由较新版本建立，本次运行不记录报警。").arg(file);
            else
                text = QStringLiteral("报警记录文件 %1 无法写入（%2），本次运行不记录报警。")
                           .arg(file, reason(e));
            report(text, true);
            return;
        }
        ready = true;
    }

    // Opens, checks, upgrades and purges. An invalid error: ready to write.
    QSqlError tryOpen()
    {
        connection = QStringLiteral("AlarmHistory-%1").arg(g_connectionCounter.fetchAndAddRelaxed(1));
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(options.path);
        // The busy timeout sets how long a statement waits for another program's lock before
        // failing as Locked.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(options.lockWaitMs));
        if (!db.open())
            return db.lastError();
        {
            // Also turns "not a database" into an error: opening reads nothing.
            QSqlQuery q(db);
            // The first row is "ok" for a sound file. Any other first message becomes an error
            // with the SQLITE_CORRUPT code, which classify turns into Damaged.
            if (!q.exec(QStringLiteral("PRAGMA quick_check")))
                return q.lastError();
            if (!q.next())
                return q.lastError();
            if (q.value(0).toString() != QLatin1String("ok"))
                return QSqlError(q.value(0).toString(), q.value(0).toString(),
                                 QSqlError::StatementError, QString::number(SQLITE_CORRUPT));
        }
        {
            QSqlQuery q(db);
            // WAL mode keeps -wal and -shm files beside the database; moveAside carries them
            // along.
            if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
                return q.lastError();
        }
        if (QSqlError e = run(QStringLiteral("PRAGMA synchronous=FULL")); e.isValid())
            return e;
        if (QSqlError e = upgrade(); e.isValid())
            return e;
        return dropOld();
    }

    QSqlError dropOld()
    {
        // A keepDays of zero or less keeps every row.
        if (options.keepDays <= 0)
            return {};
        const QDateTime now = options.now ? options.now() : QDateTime::currentDateTime();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM alarm_history WHERE at_ms < ?"));
        // With keepDays 30, rows older than this moment 30 days ago are deleted. options.now lets
        // tests fix the clock.
        q.addBindValue(now.addDays(-options.keepDays).toMSecsSinceEpoch());
        if (!q.exec())
            return q.lastError();
        return {};
    }

    void purge()
    {
        if (!ready)
            return;
        // A failed purge does not disable the history; it is shown only if no problem was reported
        // before.
        if (const QSqlError e = dropOld(); e.isValid())
            report(QStringLiteral("报警记录清理失败（%1），过期记录下次再删。").arg(reason(e)),
                   false);
    }

    QSqlError upgrade()
    {
        // IMMEDIATE takes the write lock before the version is read, so two programs cannot both
        // run the same upgrade.
        if (QSqlError e = run(QStringLiteral("BEGIN IMMEDIATE")); e.isValid())
            return e;
        // Rolls back and returns the original error; an error from the rollback itself is ignored.
        const auto fail = [this](const QSqlError &e) {
            run(QStringLiteral("ROLLBACK"));
            return e;
        };
        if (QSqlError e = run(QStringLiteral("CREATE TABLE IF NOT EXISTS schema_versions ("
                                             " unit TEXT PRIMARY KEY, version INTEGER NOT NULL)"));
            e.isValid())
            return fail(e);
        // No row means a fresh file at version 0, so every step runs.
        int version = 0;
        {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT version FROM schema_versions WHERE unit = ?"));
            q.addBindValue(QLatin1String(AlarmHistorySchema::kUnit));
            if (!q.exec())
                return fail(q.lastError());
            if (q.next())
                version = q.value(0).toInt();
        }
        // A file from a newer schema is left untouched and refused with the newer-schema mark.
        if (version > AlarmHistorySchema::kVersion)
            return fail(QSqlError(QString(), QString(), QSqlError::UnknownError,
                                  QLatin1String(kNewerMark)));
        // A file at version 1 runs only kUpgrades[1], which adds the comment column, and its row
        // is then set to 2.
        for (int v = version; v < AlarmHistorySchema::kVersion; ++v) {
            if (QSqlError e = runScript(kUpgrades[v]); e.isValid())
                return fail(e);
        }
        if (version != AlarmHistorySchema::kVersion) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT OR REPLACE INTO schema_versions (unit, version) "
                                     "VALUES (?, ?)"));
            q.addBindValue(QLatin1String(AlarmHistorySchema::kUnit));
            q.addBindValue(AlarmHistorySchema::kVersion);
            if (!q.exec())
                return fail(q.lastError());
        }
        if (QSqlError e = run(QStringLiteral("COMMIT")); e.isValid())
            return fail(e);
        return {};
    }

    // The damaged file and its journal files get the same new name; empty when it fails.
    QString moveAside()
    {
        // The stamp is local time to the second. When that name is taken, "-2", "-3" and so on are
        // appended until a free name is found.
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside = options.path + QStringLiteral(".damaged-") + stamp;
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = options.path + QStringLiteral(".damaged-") + stamp + QLatin1Char('-') + QString::number(n);
        if (!QFile::rename(options.path, aside))
            return {};
        // The journal files follow under the same new name. One that cannot be renamed is removed,
        // so the new file never starts beside the damaged file's journal.
        for (const char *suffix : {"-wal", "-shm"}) {
            const QString side = options.path + QLatin1String(suffix);
            if (QFileInfo::exists(side) && !QFile::rename(side, aside + QLatin1String(suffix)))
                QFile::remove(side);
        }
        return aside;
    }

    void append(const AlarmTransition &t)
    {
        if (!ready)
            return;
        QSqlQuery q(db);
        // A null QString binds as NULL; coalesce stores '' instead, as the NOT NULL columns
        // require.
        q.prepare(QStringLiteral(
            "INSERT INTO alarm_history (at_ms, monitor, kind, detail, sensors, since_ms, until_ms, "
            "user, comment) VALUES (?, ?, ?, coalesce(?, ''), coalesce(?, ''), ?, ?, "
            "coalesce(?, ''), coalesce(?, ''))"));
        // A transition without a time is stamped now, so at_ms is never 0 from here.
        q.addBindValue(msOrNull(t.at.isValid() ? t.at : QDateTime::currentDateTime()));
        // Report events are filed under the report key instead of a monitor's key.
        q.addBindValue(isReportEvent(t.kind) ? reportHistoryKey() : alarmMonitorKey(t.monitor));
        q.addBindValue(alarmEventKey(t.kind));
        q.addBindValue(t.detail);
        q.addBindValue(t.sensors.join(QStringLiteral(", ")));
        // A typed null LongLong stores NULL, not 0, for a missing since or until.
        q.addBindValue(t.since.isValid() ? QVariant(t.since.toMSecsSinceEpoch()) : QVariant(QMetaType(QMetaType::LongLong)));
        q.addBindValue(t.until.isValid() ? QVariant(t.until.toMSecsSinceEpoch()) : QVariant(QMetaType(QMetaType::LongLong)));
        q.addBindValue(t.user);
        q.addBindValue(t.comment);
        // A failed write is reported but does not disable the history, so later transitions are
        // still tried.
        if (!q.exec()) {
            const QSqlError e = q.lastError();
            report(QStringLiteral("报警记录写入失败（%1），有报警未记入报警记录。").arg(reason(e)),
                   false);
        }
    }
};

AlarmHistory::Options AlarmHistory::optionsFrom(const QelvaroSettings &settings)
{
    Options o;
    // An empty alarmHistoryFile setting falls back to the default path.
    o.path = settings.alarmHistoryFile.isEmpty() ? defaultPath() : settings.alarmHistoryFile;
    o.keepDays = settings.alarmHistoryDays;
    return o;
}

QString AlarmHistory::defaultPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // No writable data folder gives an empty path, which open reports as a file that cannot be
    // created.
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(QStringLiteral("alarm-history.db"));
}

// Shared by the worker's jobs and the owner; items wait here under the lock until takeInbox runs
// them on the owner's thread.
struct AlarmHistory::Inbox {
    std::mutex lock;
    AlarmHistory *owner = nullptr; // null once the owner is going: nothing more is handed over
    QList<std::function<void(AlarmHistory *)>> items;
};

AlarmHistory::AlarmHistory(const Options &options, QObject *parent)
    : QObject(parent), m_options(options), m_worker(std::make_unique<DbWorker>()),
      m_writer(std::make_shared<Writer>()), m_inbox(std::make_shared<Inbox>())
{
    m_writer->options = options;
    m_inbox->owner = this;
    // The thread may outlive this object (a flush given up on): it hands over only while the
    // owner is there, and a call already queued to it is dropped with it.
    auto handOver = [inbox = m_inbox](std::function<void(AlarmHistory *)> item) {
        const std::lock_guard guard(inbox->lock);
        if (!inbox->owner)
            return;
        inbox->items << std::move(item);
        // The slot is invoked by name, so takeInbox must stay invokable. Each item queues one
        // call; the first call takes every waiting item, and later calls find the list empty.
        QMetaObject::invokeMethod(inbox->owner, "takeInbox", Qt::QueuedConnection);
    };
    m_writer->report = [handOver](const QString &text, bool disable) {
        handOver([text, disable](AlarmHistory *h) { h->report(text, disable); });
    };
    // Opening is the first job posted, ahead of any append.
    post([w = m_writer, handOver] {
        w->open();
        const bool ok = w->ready;
        handOver([ok](AlarmHistory *h) { Q_EMIT h->opened(ok); });
    });
    if (options.keepDays > 0 && options.purgeEvery.count() > 0) {
        // QTimer counts on the monotonic clock: setting the PC's clock does not move a purge.
        auto *timer = new QTimer(this);
        // QTimer holds an int interval, so purge periods are capped at INT_MAX milliseconds, about
        // 24.8 days.
        timer->setInterval(std::min(options.purgeEvery, std::chrono::milliseconds(INT_MAX)));
        connect(timer, &QTimer::timeout, this, &AlarmHistory::purge);
        timer->start();
    }
}

AlarmHistory::~AlarmHistory()
{
    // After the writes already queued: close on the thread that opened, then stop it.
    post([w = m_writer] { w->close(); });
    m_worker.reset();
    // The owner is cleared under the lock, so a hand-over on the thread either finishes queuing
    // first or sees null and stops.
    const std::lock_guard guard(m_inbox->lock);
    m_inbox->owner = nullptr;
}

void AlarmHistory::takeInbox()
{
    QList<std::function<void(AlarmHistory *)>> items;
    {
        const std::lock_guard guard(m_inbox->lock);
        // The items are taken under the lock and run outside it, so a handler reacting to problem
        // or opened never holds the lock.
        items.swap(m_inbox->items);
    }
    for (const auto &item : std::as_const(items))
        item(this);
}

template <typename F>
void AlarmHistory::post(F &&job)
{
    m_worker->post(std::forward<F>(job));
}

void AlarmHistory::append(const AlarmTransition &t)
{
    // Once the history is disabled, transitions are dropped here without reaching the thread.
    if (!m_available)
        return;
    post([w = m_writer, t] { w->append(t); });
}

void AlarmHistory::purge()
{
    if (m_available)
        post([w = m_writer] { w->purge(); });
}

bool AlarmHistory::flush(int timeoutMs)
{
    // True only when the empty call completes within timeoutMs; a timeout gives false.
    return m_worker->call([] {}, std::chrono::milliseconds(timeoutMs)) ==
           DbWorker::Outcome::Done;
}

void AlarmHistory::report(const QString &text, bool disable)
{
    // Disabling is never undone, and only the first problem is emitted, whichever kind it is.
    if (disable)
        m_available = false;
    if (m_reported)
        return;
    m_reported = true;
    Q_EMIT problem(text);
}
