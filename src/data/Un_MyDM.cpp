/*
 * Runs SQL for the program through a connection whose Qt SQL connection lives on a worker thread
 * of its own. The caller blocks on each call for at most a wait limit, and a call given up on is
 * left running there. DbConnection holds the caller's view (logged on or not, the health record),
 * while Link and Statement are touched only on the worker and reached through shared pointers, so
 * they outlive a call that times out. Each statement's rows are read whole into DbRows; DbQuery
 * walks them by row index and DbField converts single values. TMyDM owns one connection and the
 * queries on it; its connection must be configured before any query opens.
 */
#include "Un_MyDM.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaType>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

TMyDM *MyDM = nullptr;

namespace {
// The default name, and the stem of the numbered names used when it is taken.
const QString kMainConnectionName = QStringLiteral("CottonDB");

// Connection names in use by data modules of this process.
std::mutex g_namesLock;
// Names claimed by data modules that still exist; the counter makes the first numbered name
// "CottonDB-2".
QSet<QString> g_names;
int g_nameCounter = 1;

// A wanted name that is already in use falls back to the stem, not to the wanted name plus a
// number: with "CottonDB" taken, the next claims get "CottonDB-2", then "CottonDB-3". Names Qt
// already knows from other code are skipped as well.
QString claimConnectionName(const QString &wanted)
{
    std::lock_guard guard(g_namesLock);
    QString name = wanted.isEmpty() ? kMainConnectionName : wanted;
    while (g_names.contains(name) || QSqlDatabase::contains(name))
        name = kMainConnectionName + QLatin1Char('-') + QString::number(++g_nameCounter);
    g_names.insert(name);
    return name;
}

// Called by the data module's destructor so that a later module can claim the name again.
void releaseConnectionName(const QString &name)
{
    std::lock_guard guard(g_namesLock);
    g_names.remove(name);
}

QString errorText(const QSqlError &e)
{
    QString t = e.text().trimmed();
    return t.isEmpty() ? QStringLiteral("Database error") : t;
}

// Used only for drivers other than SQLite, to decide which columns are text; Bool counts as a
// number.
bool isNumericMetaType(int id)
{
    switch (id) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// What a QSQLITE column was declared as: date-times come back as text and are turned back into
// date-times; only columns declared as text count as text.
enum class SqliteKind { Unknown, Text, Numeric, DateTime };

// The checks run in this order, so "DATETIME" and "TIMESTAMP" count as date-times before "TEXT" is
// looked for, "VARCHAR" is text, and "INTEGER" or "REAL" fall through to numeric. A column with no
// declared type, such as an expression, is Unknown.
SqliteKind sqliteKind(const char *declType)
{
    if (!declType || !*declType)
        return SqliteKind::Unknown;
    const QByteArray t = QByteArray(declType).toUpper();
    if (t.contains("DATE") || t.contains("TIME"))
        return SqliteKind::DateTime;
    if (t.contains("CHAR") || t.contains("CLOB") || t.contains("TEXT"))
        return SqliteKind::Text;
    if (t.contains("BLOB"))
        return SqliteKind::Unknown;
    return SqliteKind::Numeric;
}

// Only the SQLite driver hands out a "sqlite3_stmt*" handle; every other driver gets null here,
// which sends linkExecute to the column's meta type instead.
sqlite3_stmt *sqliteStatement(const QSqlQuery &q)
{
    const QVariant h = q.result() ? q.result()->handle() : QVariant();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3_stmt*") == 0)
        return *static_cast<sqlite3_stmt *const *>(h.constData());
    return nullptr;
}

// "yyyy-MM-dd HH:mm:ss" (or with a T), optionally followed by a fraction of a second.
bool isDateTimeText(const QString &s)
{
    // In the pattern a '0' stands for any digit, position 10 takes a space or a 'T', and every
    // other character must match exactly. A date alone is too short and fails; ":00.5" at the end
    // passes, while ":00Z" fails.
    static constexpr char16_t pattern[] = u"0000-00-00 00:00:00";
    if (s.size() < 19)
        return false;
    for (int i = 0; i < 19; ++i) {
        const QChar c = s[i];
        const char16_t p = pattern[i];
        if (p == u'0' ? !c.isDigit() : (i == 10 ? c != u' ' && c != u'T' : c != p))
            return false;
    }
    if (s.size() == 19)
        return true;
    if (s[19] != u'.')
        return false;
    for (qsizetype i = 20; i < s.size(); ++i) {
        if (!s[i].isDigit())
            return false;
    }
    return true;
}

QDateTime parseDateTimeText(const QString &s)
{
    QString t = s;
    // Qt's ISO parser wants the 'T', so a stored space is swapped for it first. A 10-character
    // date alone becomes the local start of that day; any other text gives an invalid value.
    if (t.size() > 10 && t[10] == u' ')
        t[10] = u'T';
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid() && t.size() == 10)
        dt = QDate::fromString(t, Qt::ISODate).startOfDay();
    return dt;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// The connection's thread side. Nothing here is reached from any other thread.

struct DbConnection::Link {
    // The Qt connection name, which linkRemove uses to drop the connection.
    QString name;
    // Kept so that linkOpen can name a missing plugin and can tell when to attach the second
    // SQLite file.
    QString driver;
    QString database;
    QSqlDatabase db;
};

// A statement's outcome, written on the connection's thread, read by the caller only when the
// call finished within the wait.
struct DbConnection::Statement {
    QString logonError;    // the logon failed: nothing ran
    QString error;         // the statement failed
    bool lost = false;     // ... because the connection was gone and could not be made again
    bool loggedOn = false; // the connection is up afterwards
    DbRows result;
};

namespace {

void linkClose(DbConnection::Link &l)
{
    if (l.db.isValid() && l.db.isOpen())
        l.db.close();
}

// The handle is dropped before the name is removed, so no copy of the connection is still alive at
// removal.
void linkRemove(DbConnection::Link &l)
{
    linkClose(l);
    if (l.db.isValid()) {
        l.db = QSqlDatabase();
        QSqlDatabase::removeDatabase(l.name);
    }
}

void linkConfigure(DbConnection::Link &l, const QString &driver, const QString &database,
                   const QString &user, const QString &password)
{
    // The previous connection goes first, because addDatabase below reuses the same name.
    linkRemove(l);
    l.driver = driver;
    l.database = database;
    // Without its plugin the connection stays invalid and every open fails, quietly.
    if (!QSqlDatabase::isDriverAvailable(driver))
        return;
    l.db = QSqlDatabase::addDatabase(driver, l.name);
    l.db.setDatabaseName(database);
    if (driver == QLatin1String("QSQLITE")) {
        // A SQLite file is opened read-only, and a statement waits up to 5 s for a writer before
        // failing.
        l.db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
    } else {
        l.db.setUserName(user);
        l.db.setPassword(password);
    }
}

QString missingDriverText(const QString &driver)
{
    if (driver == QLatin1String("QOCI"))
        return QStringLiteral("The Qt SQL driver plugin QOCI is not installed (it is built "
                              "against the Oracle client).");
    return QStringLiteral("The Qt SQL driver plugin %1 is not installed.").arg(driver);
}

// Logs on afresh (a connection left open by a call given up on is closed first). Empty: done.
QString linkOpen(DbConnection::Link &l)
{
    // Closes any connection left open first, so each call here starts a new logon.
    if (!l.db.isValid())
        return missingDriverText(l.driver);
    linkClose(l);
    if (!l.db.open())
        return errorText(l.db.lastError());
    if (l.driver == QLatin1String("QSQLITE")) {
        // ATTACH lasts only as long as this logon.
        QSqlQuery q(l.db);
        // The second file sits beside the main one (see InsUserDatabasePath); statements can then
        // reach its tables through the INSUSER prefix.
        q.prepare(QStringLiteral("ATTACH DATABASE ? AS INSUSER"));
        q.addBindValue(InsUserDatabasePath(l.database));
        if (!q.exec()) {
            const QString err = errorText(q.lastError());
            // The statement is dropped before the close, and the connection is closed so that no
            // half-prepared logon counts as open.
            q = QSqlQuery();
            l.db.close();
            return err;
        }
    }
    return {};
}

// Whether a failed statement found the connection itself gone (server restarted, session
// killed, network down) rather than the database refusing the statement.
bool connectionLost(const QSqlError &e)
{
    // Not the error type: QSQLITE reports every failed statement as a connection error.
    const QString t = e.text() + QLatin1Char(' ') + e.nativeErrorCode();
    // ODBC's connection-exception states; Oracle's lost-contact and killed-session errors.
    static const char *const marks[] = {
        "08S01",
        "08003",
        "08006",
        "08001",
        "ORA-03113",
        "ORA-03114",
        "ORA-03135",
        "ORA-00028",
        "ORA-01012",
        "ORA-02396",
        "ORA-12537",
        "ORA-12570",
        "no connection to the server",
        "server closed the connection",
        "connection has been lost",
        "terminating connection",
        "connection not open",
    };
    // A case-insensitive search of the message plus the native code; for instance a native code
    // "ORA-03113" counts as lost.
    for (const char *m : marks) {
        if (t.contains(QLatin1String(m), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// Runs sql and reads its whole result into out. False when it failed (error in out->error).
bool linkExecute(DbConnection::Link &l, const QString &sql, DbConnection::Statement &out,
                 QSqlError &failure)
{
    // Forward-only, since the rows are read once, straight into the buffer.
    QSqlQuery q(l.db);
    q.setForwardOnly(true);
    if (!q.exec(sql)) {
        failure = q.lastError();
        out.error = errorText(failure);
        return false;
    }
    // Column kinds come from SQLite's declared types when there is a SQLite statement. Otherwise a
    // column is text unless its meta type is a number, a date, a time or a date-time.
    const QSqlRecord rec = q.record();
    sqlite3_stmt *stmt = sqliteStatement(q);
    const int columns = rec.count();
    out.result.names.reserve(columns);
    out.result.textColumns.reserve(columns);
    out.result.dateTimeColumns.reserve(columns);
    for (int i = 0; i < columns; ++i) {
        out.result.names.append(rec.fieldName(i));
        bool text = true;
        bool dateTime = false;
        if (stmt) {
            switch (sqliteKind(sqlite3_column_decltype(stmt, i))) {
            case SqliteKind::Text:
                text = true;
                break;
            case SqliteKind::DateTime:
                text = false;
                dateTime = true;
                break;
            case SqliteKind::Numeric:
            case SqliteKind::Unknown:
                text = false;
                break;
            }
        } else {
            const int id = rec.field(i).metaType().id();
            text = !isNumericMetaType(id) && id != QMetaType::QDateTime && id != QMetaType::QDate &&
                   id != QMetaType::QTime;
        }
        out.result.textColumns.append(text);
        out.result.dateTimeColumns.append(dateTime);
    }
    // Values are stored row by row: row r, column c sits at r * columns + c, the index
    // DbRows::field reads.
    qsizetype rows = 0;
    while (q.next()) {
        for (int i = 0; i < columns; ++i)
            out.result.values.append(q.value(i));
        ++rows;
    }
    if (q.lastError().isValid()) {
        // An error before any row means the whole statement failed and its partial result is
        // cleared. After some rows the rows are kept, and fetchError is raised later by
        // DbQuery::next once the cursor passes them.
        if (rows == 0) {
            failure = q.lastError();
            out.error = errorText(failure);
            out.result = DbRows();
            return false;
        }
        out.result.fetchError = errorText(q.lastError());
    }
    q.finish();
    out.result.rows = rows;
    return true;
}

void linkStatement(DbConnection::Link &l, const QString &sql, bool logOn,
                   DbConnection::Statement &out)
{
    // A failed logon leaves loggedOn false and runs nothing.
    if (logOn) {
        out.logonError = linkOpen(l);
        if (!out.logonError.isEmpty())
            return;
    }
    out.loggedOn = true;
    QSqlError failure;
    // Success, or a failure the database itself reported, ends here with loggedOn true.
    if (linkExecute(l, sql, out, failure) || !connectionLost(failure))
        return;
    // The server went away under an open connection (restart, killed session): one fresh
    // logon and one more try, so the first use after it is back already succeeds.
    const QString reopen = linkOpen(l);
    // When the logon fails again the connection counts as lost, and the caller sees the logon
    // message.
    if (!reopen.isEmpty()) {
        out.loggedOn = false;
        out.lost = true;
        out.error = reopen;
        return;
    }
    // Cleared so that a retry that succeeds reports success.
    out.error.clear();
    // A second loss closes the link. A refusal on the retry keeps loggedOn true and leaves the
    // refusal in out.error.
    if (!linkExecute(l, sql, out, failure) && connectionLost(failure)) {
        linkClose(l);
        out.loggedOn = false;
        out.lost = true;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
DbConnection::DbConnection(const QString &connectionName)
    : m_name(connectionName), m_link(std::make_shared<Link>()),
      m_worker(std::make_unique<DbWorker>())
{
    // The Link keeps the name because the worker creates and removes the Qt connection under it.
    m_link->name = connectionName;
}

DbConnection::~DbConnection()
{
    // Each attached query forgets the connection, so its own destructor and setConnection never
    // reach this object once it is gone.
    for (DbQuery *q : std::as_const(m_queries))
        q->m_conn = nullptr;
    m_queries.clear();
    // The Qt connection goes on its own thread, after whatever is still running there.
    m_worker->post([link = std::move(m_link)] { linkRemove(*link); });
    m_worker.reset();
}

void DbConnection::configure(const QString &driver, const QString &database, const QString &user,
                             const QString &password)
{
    // Closes every attached query and posts a close when the connection was up, so no result from
    // the old settings survives.
    setConnected(false);
    m_driver = driver;
    m_database = database;
    // Checked here as well, so that open and run can report a missing plugin without a trip to the
    // worker.
    m_driverAvailable = QSqlDatabase::isDriverAvailable(driver);
    m_worker->post([link = m_link, driver, database, user, password] {
        linkConfigure(*link, driver, database, user, password);
    });
}

void DbConnection::call(std::function<void(Link &)> job)
{
    // The message names the full limit even when the budget cut the wait short.
    const double seconds = double(m_waitLimit.count()) / 1000.0;
    std::chrono::milliseconds wait = m_waitLimit;
    if (!m_budget.isForever()) {
        // The wait is the smaller of the limit and what the budget has left: with a 5000 ms limit
        // and 1200 ms left, the call waits 1200 ms.
        wait = std::min(wait, std::chrono::milliseconds(m_budget.remainingTime()));
        if (wait.count() <= 0) {
            // The tick has waited its limit already: nothing more is started in it.
            lose();
            const QString message =
                QStringLiteral("The database did not answer within %1 s.").arg(seconds);
            failed(message, true);
            throw EDatabaseError(message);
        }
    }
    const DbWorker::Outcome outcome =
        m_worker->call([link = m_link, job = std::move(job)] { job(*link); }, wait);
    if (outcome == DbWorker::Outcome::Done)
        return;
    // Left to its thread: this side counts as logged off and does not wait for it again.
    lose();
    // Any outcome other than Done or TimedOut gets the message about a call given up on earlier
    // that is still unanswered.
    const QString message =
        outcome == DbWorker::Outcome::TimedOut
            ? QStringLiteral("The database did not answer within %1 s.").arg(seconds)
            : QStringLiteral("The database has still not answered a call given up on after "
                             "%1 s.")
                  .arg(seconds);
    failed(message, true);
    throw EDatabaseError(message);
}

void DbConnection::lose()
{
    // Closing a query drops its buffered rows; the worker's Link is left untouched.
    for (DbQuery *q : std::as_const(m_queries))
        q->close();
    m_connected = false;
}

void DbConnection::failed(const QString &message, bool connection)
{
    // Only run records lastGoodRead; this records the latest failure and whether it was the
    // connection's.
    m_health.message = message;
    m_health.connectionFailed = connection;
}

void DbConnection::open()
{
    if (m_connected)
        return;
    if (!m_driverAvailable) {
        const QString message = missingDriverText(m_driver);
        failed(message, true);
        throw EDatabaseError(message);
    }
    // The error lives in shared memory so the job can still write it if call gives up and throws
    // first.
    auto error = std::make_shared<QString>();
    call([error](Link &l) { *error = linkOpen(l); });
    if (!error->isEmpty()) {
        failed(*error, true);
        throw EDatabaseError(*error);
    }
    m_connected = true;
    m_health.connectionFailed = false;
}

std::shared_ptr<DbConnection::Statement> DbConnection::run(const QString &sql)
{
    // With no plugin, open throws the missing-plugin message before anything is posted.
    if (!m_connected && !m_driverAvailable)
        open(); // throws, naming the missing plugin
    auto out = std::make_shared<Statement>();
    // When logged off, the logon and the statement run in the same worker call.
    const bool logOn = !m_connected;
    call([out, sql, logOn](Link &l) { linkStatement(l, sql, logOn, *out); });
    // Logon failed: nothing ran and the connection stays logged off.
    if (!out->logonError.isEmpty()) {
        m_connected = false;
        failed(out->logonError, true);
        throw EDatabaseError(out->logonError);
    }
    if (!out->loggedOn) {
        // Lost and not back: every query on this connection is gone with it.
        lose();
        failed(out->error, true);
        throw EDatabaseError(out->error);
    }
    m_connected = true;
    // The database refused the statement but the connection is up, so this counts as a statement
    // error, not a connection failure.
    if (!out->error.isEmpty()) {
        failed(out->error, false);
        throw EDatabaseError(out->error);
    }
    m_health.connectionFailed = false;
    m_health.lastGoodRead = QDateTime::currentDateTime();
    return out;
}

void DbConnection::setConnected(bool on)
{
    // Switching on logs on at once and throws as open does.
    if (on) {
        open();
        return;
    }
    const bool wasConnected = m_connected;
    lose();
    // The close is posted without waiting, so it runs after any call still on the worker.
    if (wasConnected)
        m_worker->post([link = m_link] { linkClose(*link); });
}

void DbConnection::attach(DbQuery *q)
{
    // A query is held at most once, so detach removes it completely.
    if (!m_queries.contains(q))
        m_queries.append(q);
}

void DbConnection::detach(DbQuery *q)
{
    m_queries.removeAll(q);
}

// ---------------------------------------------------------------------------------------------
QVariant DbField::value() const
{
    // A date-time column that SQLite returned as text becomes a QDateTime. Text that does not
    // parse is returned unchanged.
    if (m_dateTimeText && m_value.metaType().id() == QMetaType::QString) {
        const QDateTime dt = parseDateTimeText(m_value.toString());
        if (dt.isValid())
            return dt;
    }
    return m_value;
}

QString DbField::asString() const
{
    if (m_dateTimeText && m_value.metaType().id() == QMetaType::QString) {
        // Straight from the text: going through QDateTime costs a time-zone look-up per value.
        const QString s = m_value.toString();
        // A 19-character value with the fraction ".000" at 00:00:00 gives its first 10 characters
        // only. A time of 08:30:15 with ".250" gives the date, a space and "08:30:15", with the
        // fraction dropped and a 'T' turned into a space.
        if (isDateTimeText(s)) {
            const QStringView time = QStringView(s).mid(11, 8);
            const QStringView fraction = QStringView(s).mid(19);
            const bool midnight =
                time == u"00:00:00" && std::all_of(fraction.begin(), fraction.end(),
                                                   [](QChar c) { return c == u'.' || c == u'0'; });
            if (midnight)
                return s.left(10);
            return s.left(10) + QLatin1Char(' ') + time.toString();
        }
    }
    return ValueToText(m_value);
}

int DbField::asInteger() const
{
    // Goes through value(), so a date-time column is converted before ValueToInt sees it.
    return ValueToInt(value());
}

// ---------------------------------------------------------------------------------------------
DbQuery::DbQuery(DbConnection *connection)
{
    setConnection(connection);
}

DbQuery::~DbQuery()
{
    // Detaching after the close keeps the connection from touching this query again.
    close();
    if (m_conn)
        m_conn->detach(this);
}

void DbQuery::setConnection(DbConnection *connection)
{
    // Closing first keeps the rows of the old connection from outliving the switch.
    close();
    if (m_conn)
        m_conn->detach(this);
    m_conn = connection;
    if (m_conn)
        m_conn->attach(this);
}

void DbQuery::setSql(const QString &text)
{
    close();
    m_sql = text;
}

void DbQuery::open()
{
    if (m_open)
        return;
    // m_open is set only after execute succeeds, so a failed open leaves the query closed.
    if (!m_conn)
        throw EDatabaseError(QStringLiteral("The query has no connection."));
    execute();
    m_open = true;
}

void DbQuery::close()
{
    clearResult();
    m_open = false;
}

void DbQuery::clearResult()
{
    m_result = DbRows();
    m_row = 0;
    // An empty result is at its end; m_moved records whether next has run since the last execute.
    m_eof = true;
    m_moved = false;
}

void DbQuery::execute()
{
    clearResult();
    const std::shared_ptr<DbConnection::Statement> r = m_conn->run(m_sql);
    m_result = std::move(r->result);
    // The rows are taken from the Statement, which is shared with the worker job.
    m_eof = m_result.rows == 0;
}

void DbQuery::requireOpen() const
{
    if (!m_open)
        throw EDatabaseError(QStringLiteral("Cannot perform this operation on a closed query."));
}

void DbQuery::refresh()
{
    requireOpen();
    // A failed re-run closes the query, so no stale rows stay readable.
    try {
        execute();
    } catch (...) {
        close();
        throw;
    }
}

void DbQuery::first()
{
    requireOpen();
    // Before any next this does nothing; after one it runs the statement again and the cursor
    // starts at row 0 of fresh rows.
    if (m_moved)
        refresh();
}

void DbQuery::next()
{
    requireOpen();
    if (m_eof)
        return;
    m_moved = true;
    // Once the cursor passes the last row, field reads give null values. A fetch error is thrown
    // only then, after every row that was read.
    if (++m_row >= m_result.rows) {
        m_eof = true;
        if (!m_result.fetchError.isEmpty())
            throw EDatabaseError(m_result.fetchError);
    }
}

int DbQuery::fieldCount() const
{
    requireOpen();
    return int(m_result.names.size());
}

int DbQuery::indexOf(const QString &name) const
{
    return m_result.indexOf(name);
}

int DbRows::indexOf(const QString &name) const
{
    // Called for every value of every row: a name of another length cannot match (case folding
    // keeps the length of UTF-16 text), and the statements' own spelling usually matches exactly.
    for (int i = 0; i < names.size(); ++i) {
        const QString &n = names[i];
        // The length check comes first, so "N_ID" is never compared with "D_TIME"; "n_id" still
        // matches "N_ID".
        if (n.size() == name.size() && (n == name || n.compare(name, Qt::CaseInsensitive) == 0))
            return i;
    }
    return -1;
}

DbField DbQuery::fieldByName(const QString &name) const
{
    requireOpen();
    const int i = indexOf(name);
    if (i < 0)
        throw EDatabaseError(QStringLiteral("Field '%1' not found.").arg(name));
    return field(i);
}

DbField DbQuery::field(int index) const
{
    requireOpen();
    return m_result.field(currentRow(), index);
}

DbField DbRows::field(qsizetype row, int column) const
{
    if (column < 0 || column >= names.size())
        throw EDatabaseError(QStringLiteral("Field index %1 out of range.").arg(column));
    QVariant v;
    // A row outside the result gives a null value with the column's name and kinds; QueryInteger
    // relies on this to see "no row" as null.
    if (row >= 0 && row < rows)
        v = values[row * names.size() + column];
    return DbField(names[column], v, textColumns[column], dateTimeColumns[column]);
}

// ---------------------------------------------------------------------------------------------
TMyDM::TMyDM(const QelvaroSettings &settings, const QString &connectionName)
    : SQLConn(claimConnectionName(connectionName)), m_settings(settings)
{
    // Design-time text, one line break per line; every user replaces it before opening.
    SQLQueryA.setSql(QStringLiteral(
        "select *  from \n"
        "  (\n"
        "  select  N_ID,\n"
        "             D_TIME,\n"
        "             N_TEMPERATURE,\n"
        "             N_TEMPERATUREELIGIBLE,\n"
        "             N_TEMPERATURESTDDIF,\n"
        "             N_MOISTURE,\n"
        "             N_MOISTUREELIGIBLE,\n"
        "             N_MOISTURESTDDIF,\n"
        "             N_SENSORID,\n"
        "            row_number()  over(partition by N_SENSORID order by N_ID desc)  myid\n"
        "            from B_CTN_TEMPERATUREMOISTURE\n"
        "  ) \n"
        "  where myid<4 order by N_SENSORID\n"));
    // The connection must already hold its claimed name, since DataModuleCreate configures it and
    // attaches the queries.
    DataModuleCreate();
}

TMyDM::~TMyDM()
{
    const QString name = SQLConn.connectionName();
    // Every query lets go of the connection before it is switched off, and the name is read first
    // so it can be released last.
    SQLDS1.setConnection(nullptr);
    SQLQueryA.setConnection(nullptr);
    SQLQueryB.setConnection(nullptr);
    SQLQueryC.setConnection(nullptr);
    SQLQry.setConnection(nullptr);
    SQLConn.setConnected(false);
    // SQLConn removes its Qt connection when destroyed; the name is free again after that,
    // which is close enough for the name registry.
    releaseConnectionName(name);
}

void TMyDM::DataModuleCreate()
{
    // Without an application object, the folder of the running executable is found through the
    // Linux /proc link.
    QString folder = QCoreApplication::instance()
                         ? QCoreApplication::applicationDirPath()
                         : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    AppPath = QDir::toNativeSeparators(folder);
    // AppPath always ends with a separator, so file names can be appended to it directly.
    if (!AppPath.endsWith(QDir::separator()))
        AppPath += QDir::separator();
    ADOConnectionString =
        BuildJetConnectionString(AppPath + QStringLiteral("Cotton.mdb"),
                                 AppPath + QStringLiteral("Secured.mdw"), m_settings.jetPassword);
    SQLDS1.setConnection(&SQLConn);
    SQLQueryA.setConnection(&SQLConn);
    SQLQueryB.setConnection(&SQLConn);
    SQLQueryC.setConnection(&SQLConn);
    SQLQry.setConnection(&SQLConn);
    // The configure step is only posted to the worker; the first open or run that follows waits
    // for it.
    SQLConn.configure(m_settings.dbDriver, m_settings.dbName, m_settings.dbUser,
                      m_settings.dbPassword);
    SQLConn.setWaitLimit(std::chrono::milliseconds(m_settings.dbTimeoutMs));
}

int TMyDM::QueryInteger(const QString &sql)
{
    // Switching off closes SQLDS1 and makes run log on afresh for this statement.
    SQLConn.setConnected(false);
    SQLDS1.close();
    SQLDS1.setConnection(&SQLConn);
    SQLDS1.setSql(sql);
    try {
        SQLDS1.open();
        if (SQLDS1.fieldCount() < 1)
            throw EDatabaseError(QStringLiteral("The statement gave no column."));
        const DbField f = SQLDS1.field(0);
        int value = 0;
        // A missing row or a NULL gives 0 for a number column; a text column is turned into a
        // conversion error instead.
        if (f.isNull()) {
            // No row or NULL: 0 for a number, a failed conversion for text.
            if (f.isText())
                throw EConvertError(QStringLiteral("'' is not a valid integer value."));
        } else {
            value = f.asInteger();
        }
        SQLDS1.close();
        return value;
    } catch (...) {
        SQLDS1.close();
        return -2;
    }
}

QString BuildJetConnectionString(const QString &dataSource, const QString &systemDatabase,
                                 const QString &password)
{
    // The pieces are joined in this fixed order, with the three arguments inserted unchanged.
    return QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Password=") + password +
           QStringLiteral(";User ID=CottonMdbUser;Data Source=") + dataSource +
           QStringLiteral(";Mode=Share Deny None;Persist Security Info=True;") +
           QStringLiteral("Jet OLEDB:System database=") + systemDatabase;
}

QString InsUserDatabasePath(const QString &databaseFile)
{
    // The file "insuser.db" in the database file's own folder, made absolute; a relative
    // "data/cotton.db" gives the absolute "data" folder plus "insuser.db".
    return QFileInfo(databaseFile).absoluteDir().filePath(QStringLiteral("insuser.db"));
}
