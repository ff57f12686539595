/*
 * Creates, opens and fills an SQLite lab database holding the tables and views the console
 * queries, plus a companion insuser.db in the same directory that is attached as INSUSER. create()
 * makes both files fresh and open() attaches an existing pair. The set and seed methods replace a
 * table's rows. BulkReadings streams readings through one prepared insert inside a single
 * transaction with journaling and syncing off, and builds the reading indexes only in finish().
 * Every failure is raised as std::runtime_error carrying SQLite's message.
 */
#include "LabDb.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <stdexcept>

namespace labsim {

namespace {
// Numbers are NUMERIC: numeric affinity (0 reads back as integer 0, 23.5 as a real), and the
// SQLite ODBC driver reports them as numbers (NUMBER would reach ODBC clients as text). Times are
// TIMESTAMP so ODBC keeps the time of day.
const char *const kMainSchema = R"(
CREATE TABLE v$parameter (NAME VARCHAR2(80), VALUE VARCHAR2(512));
CREATE TABLE v$process (PID NUMERIC);
CREATE TABLE v$session (SID NUMERIC);
CREATE TABLE B_CTN_TEMPERATUREMOISTURE (
    N_ID NUMERIC,
    D_TIME TIMESTAMP,
    N_TEMPERATURE NUMERIC,
    N_TEMPERATUREELIGIBLE NUMERIC,
    N_TEMPERATURESTDDIF NUMERIC,
    N_MOISTURE NUMERIC,
    N_MOISTUREELIGIBLE NUMERIC,
    N_MOISTURESTDDIF NUMERIC,
    N_SENSORID NUMERIC);
CREATE TABLE b_ctn_autolot (N_ID NUMERIC, C_LOTNO VARCHAR2(40), N_ISCHECKED NUMERIC);
CREATE TABLE b_db_version_data (C_VERSION VARCHAR2(40));
CREATE VIEW b_db_version AS
    SELECT C_VERSION, datetime('now', 'localtime') AS SYSDATE FROM b_db_version_data;
)";

// Left to the end of a bulk load: building them over the whole table at once takes a fraction of
// the time of keeping them up to date row by row, and leaves them compact.
const char *const kReadingIndexes = R"(
CREATE INDEX B_CTN_TM_SENSOR ON B_CTN_TEMPERATUREMOISTURE (N_SENSORID, N_ID);
-- The trend chart's range of one sensor, and every sensor's readings of a report's period in
-- the order it reads them: with every column both read, neither looks up the table.
CREATE INDEX B_CTN_TM_SENSOR_TIME ON B_CTN_TEMPERATUREMOISTURE (N_SENSORID, D_TIME, N_ID,
    N_TEMPERATURE, N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, N_MOISTUREELIGIBLE,
    N_MOISTURESTDDIF);
-- The climate monitor ranks every reading per sensor at each tick: in this index's order and
-- with every column it reads, that is one pass without a sort or a look-up in the table.
CREATE INDEX B_CTN_TM_LATEST ON B_CTN_TEMPERATUREMOISTURE (N_SENSORID, N_ID DESC, D_TIME,
    N_TEMPERATURE, N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, N_MOISTUREELIGIBLE,
    N_MOISTURESTDDIF);
)";

// The schema of the second file, which create() makes before the main file so that the later
// ATTACH finds it.
const char *const kInsUserSchema = R"(
CREATE TABLE B_CHECKUNIT_INFO (N_LAB NUMERIC, C_LAB VARCHAR2(100), C_CHECKUNIT VARCHAR2(100));
)";

// Appends SQLite's latest error text for db; with a null db the message is just what.
[[noreturn]] void fail(sqlite3 *db, const QString &what)
{
    QString msg = what;
    if (db)
        msg += QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db));
    throw std::runtime_error(msg.toStdString());
}

// A failed open can still hand back a handle, which is closed before throwing. The 5000 ms busy
// timeout makes a locked file wait rather than fail at once.
sqlite3 *openFile(const QString &path, int flags)
{
    sqlite3 *db = nullptr;
    const QByteArray p = QFile::encodeName(path);
    if (sqlite3_open_v2(p.constData(), &db, flags, nullptr) != SQLITE_OK) {
        const QString msg = QStringLiteral("cannot open %1: %2")
                                .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db) : "?"));
        sqlite3_close(db);
        throw std::runtime_error(msg.toStdString());
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// The error text SQLite allocated is freed before the exception is thrown.
void execOn(sqlite3 *db, const char *sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const QString msg = QString::fromUtf8(err ? err : "?");
        sqlite3_free(err);
        throw std::runtime_error(msg.toStdString());
    }
}

// i is SQLite's 1-based parameter index. Integers and bools bind as int64 (a bool as 0 or 1),
// floats as doubles, and QDateTime as 19-character "yyyy-MM-dd HH:mm:ss" text matching the times
// BulkReadings takes. Anything else binds as its string form.
void bindValue(sqlite3 *db, sqlite3_stmt *st, int i, const QVariant &v)
{
    int rc = SQLITE_OK;
    if (v.isNull()) {
        rc = sqlite3_bind_null(st, i);
    } else {
        switch (v.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::Bool:
            rc = sqlite3_bind_int64(st, i, v.toLongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(st, i, v.toDouble());
            break;
        case QMetaType::QDateTime: {
            const QByteArray t =
                v.toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, because t dies at the end of this
            // block.
            rc = sqlite3_bind_text(st, i, t.constData(), int(t.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const QByteArray t = v.toString().toUtf8();
            rc = sqlite3_bind_text(st, i, t.constData(), int(t.size()), SQLITE_TRANSIENT);
            break;
        }
        }
    }
    if (rc != SQLITE_OK)
        fail(db, QStringLiteral("bind"));
}
} // namespace

QString LabDb::InsUserPath(const QString &path)
{
    // For dir/lab.db this yields dir/insuser.db, a sibling of the main file whatever its name.
    return QFileInfo(path).absoluteDir().filePath(QStringLiteral("insuser.db"));
}

LabDb LabDb::create(const QString &path, Fill fill)
{
    const QString ins = InsUserPath(path);
    // Refuses if either file exists, so a created database never mixes with older data.
    if (QFileInfo::exists(path) || QFileInfo::exists(ins))
        throw std::runtime_error(
            QStringLiteral("%1 or %2 already exists").arg(path, ins).toStdString());
    {
        // The handle is closed on both the success path and the failure path, and the error is
        // rethrown.
        sqlite3 *idb = openFile(ins, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        try {
            execOn(idb, kInsUserSchema);
        } catch (...) {
            sqlite3_close(idb);
            throw;
        }
        sqlite3_close(idb);
    }
    LabDb lab(openFile(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), path);
    // Set before BEGIN, because SQLite cannot switch into WAL inside a transaction.
    lab.execUtf8("PRAGMA journal_mode=WAL");
    lab.execUtf8("BEGIN");
    lab.execUtf8(kMainSchema);
    // Only ByRow builds the indexes now; any other fill leaves them to BulkReadings::finish().
    if (fill == Fill::ByRow)
        lab.execUtf8(kReadingIndexes);
    lab.execUtf8("COMMIT");
    // Run after COMMIT, because SQLite refuses ATTACH inside a transaction.
    lab.bindExec("ATTACH DATABASE ? AS INSUSER", {ins});
    return lab;
}

LabDb LabDb::open(const QString &path)
{
    LabDb lab(openFile(path, SQLITE_OPEN_READWRITE), path);
    lab.bindExec("ATTACH DATABASE ? AS INSUSER", {InsUserPath(path)});
    return lab;
}

// The moved-from object keeps a null handle, and sqlite3_close on null does nothing, so its
// destructor is harmless.
LabDb::LabDb(LabDb &&other) noexcept : m_db(other.m_db), m_path(std::move(other.m_path))
{
    other.m_db = nullptr;
}

LabDb &LabDb::operator=(LabDb &&other) noexcept
{
    if (this != &other) {
        // Closes this object's own connection before taking over the other's.
        sqlite3_close(m_db);
        m_db = other.m_db;
        m_path = std::move(other.m_path);
        other.m_db = nullptr;
    }
    return *this;
}

LabDb::~LabDb()
{
    sqlite3_close(m_db);
}

void LabDb::execUtf8(const char *sql)
{
    execOn(m_db, sql);
}

void LabDb::exec(const QString &sql)
{
    execOn(m_db, sql.toUtf8().constData());
}

// Returns the first column of the first row as int64, or 0 when there is no row. Errors are raised
// only after the statement is finalized.
qint64 LabDb::scalar(const QString &sql)
{
    sqlite3_stmt *st = nullptr;
    const QByteArray s = sql.toUtf8();
    if (sqlite3_prepare_v2(m_db, s.constData(), int(s.size()), &st, nullptr) != SQLITE_OK)
        fail(m_db, sql);
    const int rc = sqlite3_step(st);
    // Read before finalize, which invalidates the column.
    const qint64 v = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(m_db, sql);
    return v;
}

// SQLITE_ROW also counts as success, so a statement that yields rows runs only its first step.
void LabDb::bindExec(const char *sql, const QList<QVariant> &values)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(m_db, QString::fromUtf8(sql));
    try {
        for (int i = 0; i < values.size(); ++i)
            bindValue(m_db, st, i + 1, values[i]);
    } catch (...) {
        sqlite3_finalize(st);
        throw;
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(m_db, QString::fromUtf8(sql));
}

const QList<qint64> &LabDb::WatchedSensors()
{
    static const QList<qint64> ids{65910101, 65910102, 65910103, 65910104, 65910105, 65910106};
    return ids;
}

const QList<qint64> &LabDb::OtherSensors()
{
    static const QList<qint64> ids{65910201, 65910202, 65920101, 65920102};
    return ids;
}

// A null id becomes max(N_ID) + 1 (a max of 41 gives 42, an empty table gives 1), and a null time
// becomes now. Returns the id actually stored.
qint64 LabDb::addReading(const Reading &r)
{
    QVariant id = r.id;
    if (id.isNull())
        id = scalar(QStringLiteral("select coalesce(max(N_ID), 0) + 1 from "
                                   "B_CTN_TEMPERATUREMOISTURE"));
    QVariant time = r.time;
    if (time.isNull())
        time = QDateTime::currentDateTime();
    bindExec("insert into B_CTN_TEMPERATUREMOISTURE (N_ID, D_TIME, N_TEMPERATURE, "
             "N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, N_MOISTUREELIGIBLE, "
             "N_MOISTURESTDDIF, N_SENSORID) values (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, time, r.temperature, r.temperatureEligible, r.temperatureStdDif, r.moisture,
              r.moistureEligible, r.moistureStdDif, r.sensorId});
    return id.toLongLong();
}

qint64 LabDb::addSensorReading(qint64 sensorId, int temperatureEligible, int moistureEligible)
{
    Reading r;
    r.sensorId = sensorId;
    r.temperatureEligible = temperatureEligible;
    r.moistureEligible = moistureEligible;
    // Eligible readings get in-range values with zero deviation; ineligible ones get 23.5 with 1.5
    // and 71.2 with 3.2. Any nonzero flag counts as eligible.
    r.temperature = temperatureEligible ? 20.5 : 23.5;
    r.temperatureStdDif = temperatureEligible ? QVariant(0) : QVariant(1.5);
    r.moisture = moistureEligible ? 64.0 : 71.2;
    r.moistureStdDif = moistureEligible ? QVariant(0) : QVariant(3.2);
    return addReading(r);
}

// Takes each id and time as given, so a null one stores NULL. No transaction is opened here, which
// leaves batching to the caller.
void LabDb::addReadings(const QList<Reading> &readings)
{
    sqlite3_stmt *st = nullptr;
    const char *sql = "insert into B_CTN_TEMPERATUREMOISTURE (N_ID, D_TIME, N_TEMPERATURE, "
                      "N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, "
                      "N_MOISTUREELIGIBLE, N_MOISTURESTDDIF, N_SENSORID) "
                      "values (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK)
        fail(m_db, QString::fromUtf8(sql));
    try {
        for (const Reading &r : readings) {
            const QVariant values[] = {r.id,
                                       r.time,
                                       r.temperature,
                                       r.temperatureEligible,
                                       r.temperatureStdDif,
                                       r.moisture,
                                       r.moistureEligible,
                                       r.moistureStdDif,
                                       r.sensorId};
            for (int i = 0; i < 9; ++i)
                bindValue(m_db, st, i + 1, values[i]);
            if (sqlite3_step(st) != SQLITE_DONE)
                fail(m_db, QString::fromUtf8(sql));
            // Reset lets the same statement run again; all nine parameters are rebound on each
            // pass.
            sqlite3_reset(st);
        }
    } catch (...) {
        sqlite3_finalize(st);
        throw;
    }
    sqlite3_finalize(st);
}

void LabDb::clearReadings()
{
    execUtf8("delete from B_CTN_TEMPERATUREMOISTURE");
}

void LabDb::setParameter(const QString &name, const QVariant &value)
{
    // Deleting first keeps one row per name. The value is stored as text, and a null value stays
    // NULL.
    bindExec("delete from v$parameter where NAME = ?", {name});
    bindExec("insert into v$parameter (NAME, VALUE) values (?, ?)",
             {name, value.isNull() ? QVariant() : QVariant(value.toString())});
}

namespace {
// table and column are pasted into the SQL, so they must be fixed names. The recursive CTE yields
// 1..n: n = 3 inserts 1, 2 and 3, while n <= 0 leaves the table empty.
void fillRows(LabDb &lab, const char *table, const char *column, int n)
{
    lab.exec(QStringLiteral("delete from %1").arg(QLatin1String(table)));
    if (n > 0)
        lab.exec(QStringLiteral("with recursive c(i) as (select 1 union all select i + 1 from c "
                                "where i < %1) insert into %2 (%3) select i from c")
                     .arg(n)
                     .arg(QLatin1String(table), QLatin1String(column)));
}
} // namespace

void LabDb::setProcessCount(int n)
{
    fillRows(*this, "v$process", "PID", n);
}

void LabDb::setSessionCount(int n)
{
    fillRows(*this, "v$session", "SID", n);
}

void LabDb::setAutolots(int checked, int unchecked)
{
    execUtf8("delete from b_ctn_autolot");
    // Negative counts count as 0. For 30 and 12 this makes 42 rows with lot numbers L000001 to
    // L000042, where ids 1 to 30 are checked.
    const int total = qMax(0, checked) + qMax(0, unchecked);
    if (total > 0)
        exec(QStringLiteral("with recursive c(i) as (select 1 union all select i + 1 from c where "
                            "i < %1) insert into b_ctn_autolot (N_ID, C_LOTNO, N_ISCHECKED) "
                            "select i, printf('L%06d', i), case when i <= %2 then 1 else 0 end "
                            "from c")
                 .arg(total)
                 .arg(qMax(0, checked)));
}

void LabDb::setDbVersion(const QVariant &version)
{
    execUtf8("delete from b_db_version_data");
    // A single row, so the b_db_version view returns one version next to the current local time.
    bindExec("insert into b_db_version_data (C_VERSION) values (?)", {version});
}

void LabDb::setLabInfo(const QVariant &number, const QVariant &name, const QVariant &checkUnit)
{
    // Goes through the INSUSER attachment that create() and open() set up.
    execUtf8("delete from INSUSER.B_CHECKUNIT_INFO");
    bindExec("insert into INSUSER.B_CHECKUNIT_INFO (N_LAB, C_LAB, C_CHECKUNIT) values (?, ?, ?)",
             {number, name, checkUnit});
}

void LabDb::seedTables()
{
    setLabInfo(12, QStringLiteral("示范棉花纤维检验实验室"), QStringLiteral("示范纤维检验所"));
    setDbVersion(QStringLiteral("2.3.1"));
    setParameter(QStringLiteral("processes"), QStringLiteral("300"));
    setParameter(QStringLiteral("sessions"), QStringLiteral("472"));
    setProcessCount(205);
    setSessionCount(231);
    setAutolots(30, 12);
}

// Writes every seeded table except the readings as one transaction, rolled back if any step
// throws.
void LabDb::seedLab()
{
    execUtf8("BEGIN");
    try {
        seedTables();
        execUtf8("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void LabDb::seed()
{
    execUtf8("BEGIN");
    try {
        seedTables();
        // Three rounds one minute apart, starting five minutes ago, across all ten listed sensors,
        // giving 30 readings.
        const QDateTime start = QDateTime::currentDateTime().addSecs(-5 * 60);
        QList<qint64> sensors = WatchedSensors();
        sensors += OtherSensors();
        // After whatever history the file already holds: a higher N_ID is a newer reading.
        qint64 id = scalar(QStringLiteral("select coalesce(max(N_ID), 0) from "
                                          "B_CTN_TEMPERATUREMOISTURE"));
        for (int round = 0; round < 3; ++round) {
            for (qint64 s : std::as_const(sensors)) {
                Reading r;
                r.id = ++id;
                r.sensorId = s;
                r.time = start.addSecs(round * 60);
                // The values vary by sensor and round in steps of 0.1, so the readings do not all
                // repeat.
                r.temperature = 20.0 + double((s + round) % 7) / 10.0;
                r.moisture = 64.0 + double((s + 2 * round) % 9) / 10.0;
                addReading(r);
            }
        }
        execUtf8("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

LabDb::BulkReadings::BulkReadings(LabDb &lab) : m_lab(lab)
{
    // Leaving WAL needs the only connection to the file, which a fresh file's creator has.
    m_lab.execUtf8("PRAGMA journal_mode=OFF");
    // With syncing off, SQLite no longer waits for writes to reach the disk.
    m_lab.execUtf8("PRAGMA synchronous=OFF");
    // Room for the index builds' sorting; its runs go to temporary files (held in memory, a year
    // of readings took 1.8 GB and longer; with SQLite's small default cache, longer too).
    m_lab.execUtf8("PRAGMA cache_size=-262144");
    const char *sql = "insert into B_CTN_TEMPERATUREMOISTURE (N_ID, D_TIME, N_TEMPERATURE, "
                      "N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, N_MOISTURE, "
                      "N_MOISTUREELIGIBLE, N_MOISTURESTDDIF, N_SENSORID) "
                      "values (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(m_lab.m_db, sql, -1, &m_insert, nullptr) != SQLITE_OK)
        fail(m_lab.m_db, QString::fromUtf8(sql));
    // Begun only after the insert is prepared. m_open tells the destructor there is a transaction
    // to roll back.
    m_lab.execUtf8("BEGIN");
    m_open = true;
}

// Destroying the object without finish() discards the whole batch.
LabDb::BulkReadings::~BulkReadings()
{
    sqlite3_finalize(m_insert);
    if (m_open)
        sqlite3_exec(m_lab.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void LabDb::BulkReadings::add(qint64 id, const char *time, double temperature,
                              int temperatureEligible, double temperatureStdDif, double moisture,
                              int moistureEligible, double moistureStdDif, qint64 sensorId)
{
    sqlite3_bind_int64(m_insert, 1, id);
    // SQLITE_STATIC means SQLite does not copy the text, so time must hold 19 characters that stay
    // valid until the step returns.
    sqlite3_bind_text(m_insert, 2, time, 19, SQLITE_STATIC);
    sqlite3_bind_double(m_insert, 3, temperature);
    sqlite3_bind_int(m_insert, 4, temperatureEligible);
    sqlite3_bind_double(m_insert, 5, temperatureStdDif);
    sqlite3_bind_double(m_insert, 6, moisture);
    sqlite3_bind_int(m_insert, 7, moistureEligible);
    sqlite3_bind_double(m_insert, 8, moistureStdDif);
    sqlite3_bind_int64(m_insert, 9, sensorId);
    const int rc = sqlite3_step(m_insert);
    // Reset before checking rc, so the statement can be reused even after a failed insert.
    sqlite3_reset(m_insert);
    if (rc != SQLITE_DONE)
        fail(m_lab.m_db, QStringLiteral("insert reading"));
}

// The indexes are built inside the same transaction. If the build throws, m_open stays true and
// the destructor rolls everything back. After COMMIT, syncing goes back to FULL, the cache back to
// SQLite's 2000 KiB default, and the journal back to WAL, which is possible only outside a
// transaction.
void LabDb::BulkReadings::finish()
{
    m_lab.execUtf8(kReadingIndexes);
    m_lab.execUtf8("COMMIT");
    m_open = false;
    m_lab.execUtf8("PRAGMA synchronous=FULL");
    m_lab.execUtf8("PRAGMA cache_size=-2000");
    m_lab.execUtf8("PRAGMA journal_mode=WAL");
}

} // namespace labsim
