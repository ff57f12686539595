#pragma once

#include "QelvaroSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class DbWorker;
class QSqlDatabase;

// One sensor's readings over a time range, for the trend chart. The statement binds the sensor
// and the start time and runs unchanged on Oracle, SQLite and ODBC servers.
inline const QString SqlTrendReadings = QStringLiteral(
    "select N_ID, D_TIME, N_TEMPERATURE, N_TEMPERATURESTDDIF, N_MOISTURE, N_MOISTURESTDDIF "
    "from B_CTN_TEMPERATUREMOISTURE where N_SENSORID = ? and D_TIME >= ? order by D_TIME");

struct TrendReading {
    qint64 id = 0;
    qint64 time = 0;           // local time, milliseconds since the epoch
    double temperature = 0;    // NaN when null
    double temperatureDif = 0; // out-of-tolerance value; NaN when null
    double moisture = 0;
    double moistureDif = 0;
    // Out of tolerance as the sensor list draws it: a value other than 0 (null is not).
    bool temperatureOut() const { return temperatureDif == temperatureDif && temperatureDif != 0; }
    bool moistureOut() const { return moistureDif == moistureDif && moistureDif != 0; }
};

// The time of the sensor's newest reading: where a chart's range ends, on the clock that
// stamped the readings rather than this PC's.
inline const QString SqlTrendNewest =
    QStringLiteral("select max(D_TIME) from B_CTN_TEMPERATUREMOISTURE where N_SENSORID = ?");

// The start time as bound for the driver: SQLite keeps D_TIME as "yyyy-MM-dd HH:mm:ss" text and
// compares text; the others get a date-time (see the .cpp for its millisecond).
QVariant TrendStartValue(const QString &driver, const QDateTime &start);

// A reading's number as the drivers hand it (a number, or text over ODBC); NaN when null or
// not a number.
double ReadingNumber(const QVariant &v);

// Runs the statement on an open connection of the calling thread, appending to `out`. Stops
// between rows once `cancelled` says so. Returns the driver's message on failure, empty on
// success (a cancelled read counts as success with the rows read so far).
QString ReadTrend(QSqlDatabase &db, qint64 sensorId, const QDateTime &start,
                  const std::function<bool()> &cancelled, QList<TrendReading> &out);

// The time of the sensor's newest reading into `newest` (-1 when it has none). Returns the
// driver's message on failure, empty on success.
QString ReadTrendNewest(QSqlDatabase &db, qint64 sensorId, qint64 &newest);

// The readings as a spreadsheet reads them: UTF-8 with a byte-order mark, a header line,
// lines ended by CR LF.
QByteArray TrendCsv(qint64 sensorId, const QList<TrendReading> &readings);

// What one read brought.
struct TrendBatch {
    quint64 ticket = 0;
    QList<TrendReading> readings;
    QString error;            // the driver's message; empty when the read succeeded
    bool logonFailed = false; // the error came from logging on, not from the statement
};

Q_DECLARE_METATYPE(TrendBatch)

// Reads one sensor's readings on a thread of its own with a connection of its own, configured
// from the settings as the monitors' (a read-only SQLite file waits up to 5 s for a writer).
// Reads run one after the other; a new one cancels those not finished. Destroying the reader
// cancels its read and returns at once: a SQLite read is interrupted, any other ends at its
// next row; a driver call that does not return is left to the thread.
class TrendReader : public QObject {
    Q_OBJECT
public:
    TrendReader(const QelvaroSettings &settings, qint64 sensorId, QObject *parent = nullptr);
    ~TrendReader() override;

    qint64 sensorId() const { return m_sensorId; }
    // Starts a read of the readings at or after `start`; `finished` gives its ticket back.
    quint64 read(const QDateTime &start);
    // Starts a read of the `spanMs` up to and including the newest reading.
    quint64 readLatest(qint64 spanMs);
    // Cancels every read given so far; none of them reports.
    void cancel();

    struct Shared;

signals:
    void finished(const TrendBatch &batch);

private:
    Q_INVOKABLE void takeDone();
    void cancelBelow(quint64 ticket);

    qint64 m_sensorId;
    quint64 m_tickets = 0;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<DbWorker> m_worker;
};
