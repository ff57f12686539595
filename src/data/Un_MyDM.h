#pragma once

#include "DbWorker.h"
#include "QelvaroSettings.h"
#include "SysUtils.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <memory>

class DbQuery;

// What the console last saw of the database: the read-outs' failure values say only that
// something failed, this says what and since when.
struct DbHealth {
    // The last call could not reach the database (logon refused, server unreachable or not
    // answering, connection lost, driver missing); an error of the statement itself does not
    // count, since the database answered it.
    bool connectionFailed = false;
    QString message;        // the driver's message of the last failure, of any kind
    QDateTime lastGoodRead; // the last statement that ran; invalid before the first
};

// One database connection under its own Qt connection name. The Qt connection lives on a
// thread of its own (DbWorker) that makes every driver call, so the caller, whatever its
// thread, waits for a logon or a statement at most waitLimit(); a call still running then is
// left to that thread, the connection counts as logged off, and until the call returns every
// use fails at once. The next use after it has returned logs on afresh. Drivers:
//   QOCI     database = net service name
//   QODBC    database = DSN
//   QSQLITE  database = lab database file, opened read-only (a missing file fails, it is never
//            created); after every open the file InsUserDatabasePath(file) is attached as INSUSER.
// Use one DbConnection (and its queries) from one thread at a time.
class DbConnection {
public:
    explicit DbConnection(const QString &connectionName);
    ~DbConnection();
    DbConnection(const DbConnection &) = delete;
    DbConnection &operator=(const DbConnection &) = delete;

    // Logs off first when connected. Opens nothing.
    void configure(const QString &driver, const QString &database, const QString &user,
                   const QString &password);
    void setWaitLimit(std::chrono::milliseconds limit) { m_waitLimit = limit; }
    std::chrono::milliseconds waitLimit() const { return m_waitLimit; }

    const QString &connectionName() const { return m_name; }
    const QString &driverName() const { return m_driver; }
    const QString &databaseName() const { return m_database; }

    bool connected() const { return m_connected; }
    // Logs on; throws EDatabaseError (missing driver plugin or client, refused logon, missing
    // file, no answer within the wait limit...). Does nothing when already connected.
    void open();
    // false: closes every query open on this connection, then logs off. true: open().
    void setConnected(bool on);

    // While a budget is set, every call shares its deadline (see DbCallBudget); a call with no
    // time left fails at once.
    void setBudget(const QDeadlineTimer &deadline) { m_budget = deadline; }
    const QDeadlineTimer &budget() const { return m_budget; }

    const DbHealth &health() const { return m_health; }
    // A call given up on is still running on the connection's thread.
    bool stuck() const { return m_worker->stuck(); }
    // The one call that may come from another thread: a call waiting now gives up at once (as
    // when its wait limit is reached), for a console that is closing.
    void giveUpWaits() { m_worker->giveUpWaits(); }

    struct Link;      // the Qt connection, reached only on the connection's thread
    struct Statement; // a statement's outcome, handed from that thread to the caller

private:
    friend class DbQuery;
    void attach(DbQuery *q);
    void detach(DbQuery *q);
    // Runs the statement on the connection's thread, logging on first when needed; a statement
    // that finds the connection lost logs on again and runs once more. Throws EDatabaseError.
    std::shared_ptr<Statement> run(const QString &sql);
    // Hands job to the connection's thread and waits at most the wait limit.
    void call(std::function<void(Link &)> job);
    void lose();
    void failed(const QString &message, bool connection);

    QString m_name;
    QString m_driver;
    QString m_database;
    bool m_driverAvailable = false;
    bool m_connected = false;
    std::chrono::milliseconds m_waitLimit{5000};
    QDeadlineTimer m_budget{QDeadlineTimer::Forever};
    DbHealth m_health;
    QList<DbQuery *> m_queries;
    std::shared_ptr<Link> m_link;
    std::unique_ptr<DbWorker> m_worker;
};

// One monitor tick's database work: every call made on the connection while this lives waits
// for the database at most the connection's wait limit in all, however many calls the tick
// makes (the pool monitor makes up to four logons).
class DbCallBudget {
public:
    explicit DbCallBudget(DbConnection &connection) : m_conn(connection)
    {
        m_conn.setBudget(QDeadlineTimer(m_conn.waitLimit()));
    }
    ~DbCallBudget() { m_conn.setBudget(QDeadlineTimer(QDeadlineTimer::Forever)); }
    DbCallBudget(const DbCallBudget &) = delete;
    DbCallBudget &operator=(const DbCallBudget &) = delete;

private:
    DbConnection &m_conn;
};

// A column value of the current row. Without a current row (empty result, end passed) it is
// null.
class DbField {
public:
    DbField() = default;
    // dateTimeText: the value is the text of a date-time column ("yyyy-MM-dd HH:mm:ss"), as
    // SQLite hands it back.
    DbField(const QString &name, const QVariant &value, bool text, bool dateTimeText = false)
        : m_name(name), m_value(value), m_text(text), m_dateTimeText(dateTimeText)
    {}

    const QString &name() const { return m_name; }
    // The value; a date-time column's text comes back as a QDateTime in local time.
    QVariant value() const;
    // The value as the driver handed it (a date-time column's text stays text).
    const QVariant &raw() const { return m_value; }
    bool isNull() const { return m_value.isNull(); }
    // Whether the column holds text (as opposed to numbers or date-times).
    bool isText() const { return m_text; }
    // ValueToText; a null value throws EConvertError.
    QString asString() const;
    // ValueToInt; a null value throws EConvertError.
    int asInteger() const;

private:
    QString m_name;
    QVariant m_value;
    bool m_text = false;
    bool m_dateTimeText = false;
};

// A statement's result as read, row by row. A copy shares the values (nothing is copied), so it
// can be read on another thread while its query goes on to a result of its own.
struct DbRows {
    QStringList names;
    QList<bool> textColumns;
    QList<bool> dateTimeColumns; // SQLite's date-time text
    QList<QVariant> values;      // row by row, names.size() values each
    qsizetype rows = 0;
    QString fetchError; // met after the last row read

    // Names are matched without regard to case; with two columns of the same name the first is
    // found. -1: none.
    int indexOf(const QString &name) const;
    // A column out of range throws EDatabaseError; a row out of range gives a null value.
    DbField field(qsizetype row, int column) const;
};

// A query object on a DbConnection. "Open" is tracked here, not taken from Qt.
//   open     connects when needed, executes, stands on the first row (empty: at the end at once)
//   close    releases the result; nothing on a closed query
//   refresh  executes again and stands on the first row of the new result
//   first    right after open/refresh stays put; after a move executes again
//   next     one row forward; eof() is true once the last row has been passed
//   setSql   replaces the statement and closes the query, also when the text is the same
// Each execution reads the whole result and finishes the statement at once: a statement left
// part-way through would hold the database's read snapshot for the whole connection (SQLite),
// so every other query on it would see stale data. A fetch error after the first row is kept
// and thrown by the next() that reaches it.
// Failures throw EDatabaseError.
class DbQuery {
public:
    explicit DbQuery(DbConnection *connection = nullptr);
    ~DbQuery();
    DbQuery(const DbQuery &) = delete;
    DbQuery &operator=(const DbQuery &) = delete;

    // Closes the query and binds it to another connection.
    void setConnection(DbConnection *connection);
    DbConnection *connection() const { return m_conn; }

    const QString &sql() const { return m_sql; }
    void setSql(const QString &text);

    bool isOpen() const { return m_open; }
    void open();
    void close();
    void refresh();
    void first();
    void next();
    // True on a closed query.
    bool eof() const { return !m_open || m_eof; }
    // The whole result (empty when closed), and the row the query stands on (-1: none).
    const DbRows &rows() const { return m_result; }
    qsizetype currentRow() const { return eof() ? -1 : m_row; }

    int fieldCount() const;
    // Column names are matched without regard to case; with two columns of the same name the
    // first one is found. An unknown name or position throws EDatabaseError.
    DbField fieldByName(const QString &name) const;
    DbField field(int index) const;
    int indexOf(const QString &name) const;

private:
    friend class DbConnection;
    void execute();
    void requireOpen() const;

    void clearResult();

    DbConnection *m_conn = nullptr;
    QString m_sql;
    DbRows m_result;
    qsizetype m_row = 0;
    bool m_open = false;
    bool m_eof = true;
    bool m_moved = false;
};

// The data module. Create, use and destroy it on one thread: a second one for another thread is
// just `TMyDM dm;` (or `TMyDM dm(settings);`) inside that thread: it gets its own connection
// name and the same settings.
class TMyDM {
public:
    explicit TMyDM(const QelvaroSettings &settings = QelvaroSettings::instance(),
                   const QString &connectionName = {});
    ~TMyDM();
    TMyDM(const TMyDM &) = delete;
    TMyDM &operator=(const TMyDM &) = delete;

    // Runs from the constructor: configures the connections, opens nothing.
    void DataModuleCreate();

    // The integer value of a one-value statement, or -2 when running or reading it fails. Logs
    // off first, closing every query open on SQLConn; the connection stays up afterwards.
    int QueryInteger(const QString &sql);

    const QelvaroSettings &settings() const { return m_settings; }

    QString AppPath;             // program folder with a trailing separator
    QString ADOConnectionString; // configured, never opened

    DbConnection SQLConn;
    DbQuery SQLDS1;
    DbQuery SQLQueryA;
    DbQuery SQLQueryB;
    DbQuery SQLQueryC;
    DbQuery SQLQry;

private:
    QelvaroSettings m_settings;
};

// The program's data module, created by the program block after the main window.
extern TMyDM *MyDM;

// The Jet connection string naming the two files; the password comes from the settings.
QString BuildJetConnectionString(const QString &dataSource, const QString &systemDatabase,
                                 const QString &password);

// Where the INSUSER schema of a lab database file lives: "insuser.db" in the same folder.
QString InsUserDatabasePath(const QString &databaseFile);
