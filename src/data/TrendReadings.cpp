#include "TrendReadings.h"

#include "DbWorker.h"
#include "LocalInstants.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// How long a read waits for a SQLite writer, as the monitors' connection does.
constexpr auto SqliteBusyWait = std::chrono::milliseconds(5000);

QString errorText(const QSqlError &e)
{
    const QString t = e.text().trimmed();
    return t.isEmpty() ? QStringLiteral("Database error") : t;
}

double columnNumber(sqlite3_stmt *st, int c)
{
    return sqlite3_column_type(st, c) == SQLITE_NULL ? NaN : sqlite3_column_double(st, c);
}

// QSQLITE's own rows turn every value into a QVariant and every time into UTF-16 text first;
// stepping the same statement on the driver's handle reads a week several times faster.
QString readSqlite(sqlite3 *db, qint64 sensorId, const QDateTime &start,
                   const std::function<bool()> &cancelled, QList<TrendReading> &out)
{
    const QByteArray sql = SqlTrendReadings.toUtf8();
    const QByteArray from = TrendStartValue(QStringLiteral("QSQLITE"), start).toString().toUtf8();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_bind_int64(st, 1, sensorId);
    sqlite3_bind_text(st, 2, from.constData(), int(from.size()), SQLITE_STATIC);
    int rc = SQLITE_ROW;
    LocalInstants local;
    while (!cancelled() && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        const qint64 time =
            t ? local.fromText(QByteArrayView(t, sqlite3_column_bytes(st, 1))) : -1;
        if (time < 0)
            continue;
        TrendReading r;
        r.id = sqlite3_column_int64(st, 0);
        r.time = time;
        r.temperature = columnNumber(st, 2);
        r.temperatureDif = columnNumber(st, 3);
        r.moisture = columnNumber(st, 4);
        r.moistureDif = columnNumber(st, 5);
        out.append(r);
    }
    QString error;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && !cancelled())
        error = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return error;
}

} // namespace

double ReadingNumber(const QVariant &v)
{
    if (v.isNull())
        return NaN;
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : NaN;
}

QVariant TrendStartValue(const QString &driver, const QDateTime &start)
{
    if (driver == QLatin1String("QSQLITE"))
        return start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Readings are stamped in whole seconds, so a millisecond earlier selects the same ones;
    // a driver that hands the time on as text with its fraction (the SQLite ODBC driver,
    // "08:00:00.000" > "08:00:00") still finds the reading at the very start.
    return start.addMSecs(-1 - start.time().msec());
}

QString ReadTrend(QSqlDatabase &db, qint64 sensorId, const QDateTime &start,
                  const std::function<bool()> &cancelled, QList<TrendReading> &out)
{
    const QVariant h = db.driver()->handle();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0)
        return readSqlite(*static_cast<sqlite3 *const *>(h.constData()), sensorId, start, cancelled,
                          out);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(SqlTrendReadings))
        return errorText(q.lastError());
    q.addBindValue(sensorId);
    q.addBindValue(TrendStartValue(db.driverName(), start));
    if (!q.exec())
        return errorText(q.lastError());
    LocalInstants local;
    while (q.next()) {
        if (cancelled())
            break;
        const QVariant t = q.value(1);
        qint64 time = -1;
        if (t.typeId() == QMetaType::QString)
            time = local.fromText(t.toString());
        else if (t.canConvert<QDateTime>() && !t.isNull())
            time = t.toDateTime().toMSecsSinceEpoch();
        if (time < 0)
            continue; // a reading without a time has no place on the chart
        TrendReading r;
        r.id = q.value(0).toLongLong();
        r.time = time;
        r.temperature = ReadingNumber(q.value(2));
        r.temperatureDif = ReadingNumber(q.value(3));
        r.moisture = ReadingNumber(q.value(4));
        r.moistureDif = ReadingNumber(q.value(5));
        out.append(r);
    }
    const QSqlError e = q.lastError();
    q.finish();
    if (e.isValid() && !cancelled())
        return errorText(e);
    return {};
}

QString ReadTrendNewest(QSqlDatabase &db, qint64 sensorId, qint64 &newest)
{
    newest = -1;
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(SqlTrendNewest))
        return errorText(q.lastError());
    q.addBindValue(sensorId);
    if (!q.exec())
        return errorText(q.lastError());
    if (q.next()) {
        // SQLite's max() of text is text; the servers give a date-time.
        const QVariant t = q.value(0);
        if (t.typeId() == QMetaType::QString)
            newest = LocalInstants().fromText(t.toString());
        else if (!t.isNull() && t.canConvert<QDateTime>())
            newest = t.toDateTime().toMSecsSinceEpoch();
    }
    const QSqlError e = q.lastError();
    q.finish();
    return e.isValid() ? errorText(e) : QString();
}

QByteArray TrendCsv(qint64 sensorId, const QList<TrendReading> &readings)
{
    const auto num = [](double v) {
        return std::isnan(v) ? QByteArray() : QByteArray::number(v, 'g', 15);
    };
    QByteArray out("\xEF\xBB\xBF");
    out += QStringLiteral("探头编号,时间,温度,温度超差,湿度,湿度超差\r\n").toUtf8();
    const QByteArray sensor = QByteArray::number(sensorId);
    for (const TrendReading &r : readings) {
        out += sensor + ',' +
               QDateTime::fromMSecsSinceEpoch(r.time)
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                   .toLatin1() +
               ',' + num(r.temperature) + ',' + num(r.temperatureDif) + ',' + num(r.moisture) +
               ',' + num(r.moistureDif) + "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

struct TrendReader::Shared {
    QelvaroSettings settings;
    qint64 sensorId = 0;
    QString connectionName;

    std::mutex lock;
    TrendReader *sink = nullptr; // cleared by the reader's destructor
    QList<TrendBatch> done;      // read, waiting for the reader's thread to take them
    sqlite3 *handle = nullptr;   // while a SQLite connection is open
    quint64 running = 0;         // ticket of the read on the thread
    std::atomic<quint64> cancelledUpTo{0};
    std::chrono::steady_clock::time_point busySince;

    // The thread's side only.
    QSqlDatabase db;

    bool isCancelled(quint64 ticket) const { return cancelledUpTo.load() >= ticket; }
};

namespace {

std::atomic<int> g_readerCounter{0};

// Waits for a SQLite writer like a busy time-out does, but gives up at once when the read is
// cancelled (SQLite's own time-out sleeps on regardless of an interrupt).
int busyWait(void *arg, int count)
{
    auto *s = static_cast<TrendReader::Shared *>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        s->busySince = now;
    if (s->isCancelled(s->running) || now - s->busySince >= SqliteBusyWait)
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
}

void closeConnection(TrendReader::Shared &s)
{
    {
        std::lock_guard g(s.lock);
        s.handle = nullptr;
    }
    if (s.db.isValid() && s.db.isOpen())
        s.db.close();
}

// Logs on when needed; the driver's message on failure.
QString openConnection(TrendReader::Shared &s)
{
    if (!s.db.isValid()) {
        const QelvaroSettings &c = s.settings;
        if (!QSqlDatabase::isDriverAvailable(c.dbDriver))
            return QStringLiteral("The Qt SQL driver plugin %1 is not installed.").arg(c.dbDriver);
        s.db = QSqlDatabase::addDatabase(c.dbDriver, s.connectionName);
        s.db.setDatabaseName(c.dbName);
        if (c.dbDriver == QLatin1String("QSQLITE")) {
            s.db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        } else {
            s.db.setUserName(c.dbUser);
            s.db.setPassword(c.dbPassword);
        }
    }
    if (s.db.isOpen())
        return {};
    if (!s.db.open())
        return errorText(s.db.lastError());
    const QVariant h = s.db.driver()->handle();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0) {
        sqlite3 *handle = *static_cast<sqlite3 *const *>(h.constData());
        sqlite3_busy_handler(handle, busyWait, &s);
        std::lock_guard g(s.lock);
        s.handle = handle;
    }
    return {};
}

// spanMs < 0: the readings at or after `start`; else the span up to the newest reading.
void runRead(const std::shared_ptr<TrendReader::Shared> &s, quint64 ticket, QDateTime start,
             qint64 spanMs)
{
    if (s->isCancelled(ticket))
        return;
    {
        std::lock_guard g(s->lock);
        s->running = ticket;
    }
    TrendBatch batch;
    batch.ticket = ticket;
    batch.error = openConnection(*s);
    batch.logonFailed = !batch.error.isEmpty();
    if (batch.error.isEmpty() && spanMs >= 0) {
        qint64 newest = -1;
        batch.error = ReadTrendNewest(s->db, s->sensorId, newest);
        start = newest < 0 ? QDateTime() : QDateTime::fromMSecsSinceEpoch(newest - spanMs);
    }
    if (batch.error.isEmpty() && start.isValid()) {
        batch.error = ReadTrend(
            s->db, s->sensorId, start, [&s, ticket] { return s->isCancelled(ticket); },
            batch.readings);
    }
    // A failed read logs on afresh next time: the server may have gone and come back. A SQLite
    // file is opened for each read: an open handle goes on reading a file renamed or deleted
    // away, and opening one costs next to nothing.
    if (!batch.error.isEmpty() || s->settings.dbDriver == QLatin1String("QSQLITE"))
        closeConnection(*s);
    std::lock_guard g(s->lock);
    if (!s->sink || s->isCancelled(ticket))
        return;
    // Handed over under the lock, which the race checker sees (Qt's event queue it does not);
    // posted while the lock keeps the reader alive, and Qt drops the call if the reader goes.
    s->done << std::move(batch);
    QMetaObject::invokeMethod(s->sink, "takeDone", Qt::QueuedConnection);
}

void removeConnection(TrendReader::Shared &s)
{
    closeConnection(s);
    if (s.db.isValid()) {
        s.db = QSqlDatabase();
        QSqlDatabase::removeDatabase(s.connectionName);
    }
}

} // namespace

TrendReader::TrendReader(const QelvaroSettings &settings, qint64 sensorId, QObject *parent)
    : QObject(parent), m_sensorId(sensorId), m_shared(std::make_shared<Shared>())
{
    m_shared->settings = settings;
    m_shared->sensorId = sensorId;
    m_shared->connectionName = QStringLiteral("Trend-%1").arg(++g_readerCounter);
    m_shared->sink = this;
    m_worker = std::make_unique<DbWorker>();
}

void TrendReader::takeDone()
{
    QList<TrendBatch> done;
    {
        std::lock_guard g(m_shared->lock);
        done.swap(m_shared->done);
    }
    for (const TrendBatch &b : std::as_const(done))
        emit finished(b);
}

TrendReader::~TrendReader()
{
    {
        std::lock_guard g(m_shared->lock);
        m_shared->sink = nullptr;
    }
    cancel();
    m_worker->post([s = m_shared] { removeConnection(*s); });
    // A read that is ending now is waited for briefly; one stuck in its driver is left to the
    // thread, which removes the connection once the call returns.
    m_worker->call([] {}, std::chrono::milliseconds(200));
    m_worker.reset();
}

quint64 TrendReader::read(const QDateTime &start)
{
    const quint64 ticket = ++m_tickets;
    cancelBelow(ticket);
    m_worker->post([s = m_shared, ticket, start] { runRead(s, ticket, start, -1); });
    return ticket;
}

quint64 TrendReader::readLatest(qint64 spanMs)
{
    const quint64 ticket = ++m_tickets;
    cancelBelow(ticket);
    m_worker->post([s = m_shared, ticket, spanMs] {
        runRead(s, ticket, QDateTime(), std::max<qint64>(0, spanMs));
    });
    return ticket;
}

void TrendReader::cancel()
{
    cancelBelow(std::numeric_limits<quint64>::max());
}

void TrendReader::cancelBelow(quint64 ticket)
{
    Shared &s = *m_shared;
    std::lock_guard g(s.lock);
    if (s.cancelledUpTo.load() < ticket - 1)
        s.cancelledUpTo = ticket - 1;
    // Only the read that is cancelled: an interrupt reaches every statement on the handle.
    if (s.handle && s.running <= s.cancelledUpTo.load())
        sqlite3_interrupt(s.handle);
}
