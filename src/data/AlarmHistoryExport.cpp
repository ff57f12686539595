#include "AlarmHistoryExport.h"

#include "DbWorker.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using Clock = std::chrono::steady_clock;

struct AlarmHistoryExport::Shared {
    QString historyPath;
    std::atomic<bool> cancelled{false}; // the export under way

    std::mutex lock;
    AlarmHistoryExport *sink = nullptr; // cleared by the owner's destructor
    sqlite3 *handle = nullptr;          // while the export's connection is open
    // What the export's thread has to tell the owner, handed over under the lock (the race
    // checker cannot see Qt's event queue).
    qint64 written = 0;
    qint64 total = -1;
    bool progressNew = false;
    std::optional<Result> result;
    bool called = false; // a takeNews() is on its way

    // The export's thread only.
    Clock::time_point busySince;
};

namespace {

std::atomic<int> g_exportCounter{0};

// How long a read waits for another program's exclusive lock on the history file.
constexpr auto kLockWait = std::chrono::milliseconds(1000);
// Progress is handed over at most this often.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

using Shared = AlarmHistoryExport::Shared;

// Waits for a lock like a busy time-out does, but gives up at once when cancelled (SQLite's own
// time-out sleeps on regardless of an interrupt).
int busyWait(void *arg, int count)
{
    auto *s = static_cast<Shared *>(arg);
    const auto now = Clock::now();
    if (count == 0)
        s->busySince = now;
    if (s->cancelled.load() || now - s->busySince >= kLockWait)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
}

// Under the lock; posts one takeNews() for whatever piles up until it runs.
void callOwner(Shared &s)
{
    if (!s.sink || s.called)
        return;
    s.called = true;
    QMetaObject::invokeMethod(s.sink, "takeNews", Qt::QueuedConnection);
}

void tellProgress(Shared &s, qint64 written, qint64 total)
{
    const std::lock_guard g(s.lock);
    s.written = written;
    s.total = total;
    s.progressNew = true;
    callOwner(s);
}

// The entries into `out`, read through a connection of this thread; an empty error on success
// (a history file that does not exist yet gives a header alone).
AlarmHistoryExport::Result writeEntries(Shared &s, const AlarmHistoryFilter &filter, QIODevice &out)
{
    using Status = AlarmHistoryExport::Status;
    AlarmHistoryExport::Result r;
    const QString name = QStringLiteral("AlarmHistoryExport-%1").arg(++g_exportCounter);
    {
        QSqlDatabase db;
        // Opening would create the file.
        if (QFileInfo(s.historyPath).isFile()) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(s.historyPath);
            if (!db.open()) {
                r.error = db.lastError().text();
            } else {
                const QVariant h = db.driver()->handle();
                if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0) {
                    sqlite3 *handle = *static_cast<sqlite3 *const *>(h.constData());
                    sqlite3_busy_handler(handle, busyWait, &s);
                    const std::lock_guard g(s.lock);
                    s.handle = handle;
                }
                // One snapshot for the count and the entries: alarms written meanwhile wait
                // for the next export.
                db.transaction();
            }
        }
        if (r.error.isEmpty()) {
            const qint64 total = db.isOpen() ? AlarmHistoryModel::count(db, filter) : 0;
            tellProgress(s, 0, total);
            auto last = Clock::now();
            const AlarmHistoryModel::CsvOutcome o =
                AlarmHistoryModel::writeCsv(db, filter, out, [&](qint64 rows) {
                    if (s.cancelled.load())
                        return false;
                    if (const auto now = Clock::now(); now - last >= kProgressEvery) {
                        last = now;
                        tellProgress(s, rows, total);
                    }
                    return true;
                });
            r.rows = o.rows;
            r.error = o.error;
            if (o.error.isEmpty())
                tellProgress(s, o.rows, total);
        }
        {
            const std::lock_guard g(s.lock);
            s.handle = nullptr;
        }
        if (db.isOpen()) {
            db.rollback();
            db.close();
        }
    }
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    r.status = r.error.isEmpty() ? Status::Done : Status::Failed;
    return r;
}

void runExport(const std::shared_ptr<Shared> &s, const AlarmHistoryFilter &filter,
               const QString &target)
{
    using Status = AlarmHistoryExport::Status;
    AlarmHistoryExport::Result r;
    {
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly)) {
            r.error = file.errorString();
        } else {
            r = writeEntries(*s, filter, file);
            // An interrupted read fails: it was the cancel.
            if (s->cancelled.load()) {
                r.status = Status::Cancelled;
                r.error.clear();
            } else if (r.status == Status::Done && !file.commit()) {
                r.status = Status::Failed;
                r.error = file.errorString();
            }
        }
        // Not committed: the temporary file goes with the object, and `target` is untouched.
    }
    if (r.status != Status::Done)
        r.rows = 0;
    r.path = target;
    const std::lock_guard g(s->lock);
    s->result = std::move(r);
    callOwner(*s);
}

} // namespace

AlarmHistoryExport::AlarmHistoryExport(const QString &historyPath, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->historyPath = historyPath;
    m_shared->sink = this;
}

AlarmHistoryExport::~AlarmHistoryExport()
{
    {
        const std::lock_guard g(m_shared->lock);
        m_shared->sink = nullptr;
    }
    cancel();
    m_worker.reset();
}

bool AlarmHistoryExport::start(const AlarmHistoryFilter &filter, const QString &target)
{
    if (m_running)
        return false;
    m_running = true;
    m_shared->cancelled = false;
    if (!m_worker) // a dialog opened only to look starts no thread
        m_worker = std::make_unique<DbWorker>();
    m_worker->post([s = m_shared, filter, target] { runExport(s, filter, target); });
    return true;
}

void AlarmHistoryExport::cancel()
{
    if (!m_running)
        return;
    const std::lock_guard g(m_shared->lock);
    m_shared->cancelled = true;
    if (m_shared->handle)
        sqlite3_interrupt(m_shared->handle);
}

void AlarmHistoryExport::takeNews()
{
    qint64 written = 0;
    qint64 total = -1;
    bool progressNew = false;
    std::optional<Result> result;
    {
        const std::lock_guard g(m_shared->lock);
        m_shared->called = false;
        written = m_shared->written;
        total = m_shared->total;
        progressNew = std::exchange(m_shared->progressNew, false);
        result.swap(m_shared->result);
    }
    if (progressNew)
        Q_EMIT progress(written, total);
    if (result) {
        m_running = false;
        Q_EMIT finished(*result);
    }
}
