#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace labsim {

// One row of B_CTN_TEMPERATUREMOISTURE. A null QVariant writes NULL.
struct Reading {
    QVariant sensorId;
    QVariant id;   // null: the next free N_ID
    QVariant time; // null: now (local time); a QDateTime is stored as "yyyy-MM-dd HH:mm:ss"
    QVariant temperature = 20.0;
    QVariant temperatureEligible = 1;
    QVariant temperatureStdDif = 0;
    QVariant moisture = 65.0;
    QVariant moistureEligible = 1;
    QVariant moistureStdDif = 0;
};

// A lab database file with every table the console reads, under the names and columns it uses.
// The INSUSER schema lives in a second file, "insuser.db" in the same folder as the main file
// (InsUserPath); the console attaches it after every logon.
// All calls throw std::runtime_error on failure.
class LabDb {
public:
    // How the readings will come. Bulk: all at once from BulkReadings, which builds the readings'
    // indexes at its end.
    enum class Fill { ByRow, Bulk };

    // Makes a new lab database with empty tables (WAL mode). Fails when the file or its
    // insuser.db already exists.
    static LabDb create(const QString &path, Fill fill = Fill::ByRow);
    // Opens an existing lab database for writing.
    static LabDb open(const QString &path);
    static QString InsUserPath(const QString &path);

    LabDb(LabDb &&other) noexcept;
    LabDb &operator=(LabDb &&other) noexcept;
    ~LabDb();

    const QString &path() const { return m_path; }

    // The content of a fresh laboratory: the six watched sensors and four others with a few
    // readings each, the laboratory record, a version, pool limits and counts, some lots.
    void seed();
    // The same without the readings, for a file whose readings come from elsewhere.
    void seedLab();

    // Returns the reading's N_ID.
    qint64 addReading(const Reading &r);
    // A reading with consistent out-of-tolerance values: 0 when eligible, a deviation when not.
    qint64 addSensorReading(qint64 sensorId, int temperatureEligible = 1, int moistureEligible = 1);
    void clearReadings();
    // Appends readings in one prepared statement (the caller holds the transaction); a null id
    // is not allowed here. A QString time is stored as given.
    void addReadings(const QList<Reading> &readings);

    // A row of v$parameter (replaced when it exists); the value is stored as given (text, or
    // NULL for a null QVariant).
    void setParameter(const QString &name, const QVariant &value);
    // v$process / v$session get exactly n rows.
    void setProcessCount(int n);
    void setSessionCount(int n);
    // b_ctn_autolot gets `checked` lots with N_ISCHECKED=1 and `unchecked` with 0.
    void setAutolots(int checked, int unchecked = 0);
    // The one row of b_db_version.
    void setDbVersion(const QVariant &version);
    // The one row of INSUSER.B_CHECKUNIT_INFO.
    void setLabInfo(const QVariant &number, const QVariant &name, const QVariant &checkUnit);

    // Anything else a fixture needs.
    void exec(const QString &sql);
    qint64 scalar(const QString &sql);

    static const QList<qint64> &WatchedSensors();
    static const QList<qint64> &OtherSensors();

    // Loads readings into a file made with Fill::Bulk as fast as SQLite takes them: no
    // journal and no syncing (a failed load leaves a file to throw away), one transaction, one
    // prepared statement, then the indexes built over the whole table. The file is back in WAL
    // mode after finish().
    class BulkReadings {
    public:
        explicit BulkReadings(LabDb &lab);
        ~BulkReadings();
        BulkReadings(const BulkReadings &) = delete;
        BulkReadings &operator=(const BulkReadings &) = delete;

        // `time` is "yyyy-MM-dd HH:mm:ss" (19 characters, no terminator needed).
        void add(qint64 id, const char *time, double temperature, int temperatureEligible,
                 double temperatureStdDif, double moisture, int moistureEligible,
                 double moistureStdDif, qint64 sensorId);
        void finish();

    private:
        LabDb &m_lab;
        sqlite3_stmt *m_insert = nullptr;
        bool m_open = false;
    };

private:
    explicit LabDb(sqlite3 *db, const QString &path) : m_db(db), m_path(path) {}
    void seedTables();
    void bindExec(const char *sql, const QList<QVariant> &values);
    void execUtf8(const char *sql);

    sqlite3 *m_db = nullptr;
    QString m_path;
};

} // namespace labsim
