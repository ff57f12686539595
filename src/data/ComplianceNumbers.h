#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class QSqlDatabase;

// The conditioning record of a period, computed from the laboratory's own readings. In or out
// of tolerance is the database's judgement (the eligibility flags the climate alarm sums, the
// out-of-tolerance values the sensor list marks), never a threshold of ours.
//
// Times are local time in milliseconds since the epoch, as the readings are stamped.

struct ComplianceReading {
    qint64 time = 0;
    double temperature = 0;    // NaN when null
    double temperatureDif = 0; // the database's out-of-tolerance value; NaN when null
    double moisture = 0;
    double moistureDif = 0;
    // The eligibility flags: 1 in tolerance, 0 out, -1 null (unknown: never counted as in).
    int temperatureOk = -1;
    int moistureOk = -1;
};

// Time in the period with no reading for longer than the gap limit.
struct ComplianceGap {
    qint64 start = 0; // the gap limit after the last reading (or the period's start)
    qint64 end = 0;   // the next reading (or the period's end)
};

// Consecutive out-of-tolerance readings (temperature or humidity out), without a gap between.
struct Excursion {
    qint64 start = 0; // the first out reading, or the period's start when cut there
    qint64 end = 0;   // the next reading in tolerance, or the gap limit, or the period's end
    bool cutAtStart = false;
    bool cutAtEnd = false;    // still out when the period ended
    bool temperature = false; // temperature was out in at least one of its readings
    bool moisture = false;
    double peakTemperatureDif = 0; // the largest deviation by magnitude (sign kept); NaN if none
    double peakMoistureDif = 0;
    int readings = 0;
    qint64 durationMs() const { return end - start; }
};

struct SensorCompliance {
    QString sensorId;
    int readings = 0; // readings inside the period
    qint64 periodMs = 0;
    qint64 coveredMs = 0; // each reading stands until the next one, capped at the gap limit
    qint64 gapMs = 0;     // periodMs - coveredMs
    QList<ComplianceGap> gaps;
    qint64 temperatureInMs = 0; // covered time judged in tolerance
    qint64 moistureInMs = 0;
    qint64 bothInMs = 0;
    qint64 temperatureUnknownMs = 0; // covered time whose flag was null
    qint64 moistureUnknownMs = 0;
    double temperatureMin = 0, temperatureMax = 0, temperatureMean = 0; // NaN without values
    double moistureMin = 0, moistureMax = 0, moistureMean = 0;
    // (Plain over the non-null values of the readings inside the period, not weighted by time.)
    QList<Excursion> excursions;
    // Shares of covered time (0 when nothing is covered).
    double temperatureShare() const;
    double moistureShare() const;
    double bothShare() const;
};

struct CompliancePeriod {
    qint64 from = 0;                    // inclusive
    qint64 to = 0;                      // exclusive
    qint64 gapLimitMs = 10 * 60 * 1000; // [alarm] stale_minutes
};

// One sensor's numbers. `readings` in time order; it may begin up to the gap limit before the
// period (a reading there stands for the period's first moments).
SensorCompliance ComputeCompliance(const QString &sensorId,
                                   const QList<ComplianceReading> &readings,
                                   const CompliancePeriod &period);

// Every sensor's readings of a period, by sensor id.
struct ComplianceData {
    QList<QString> sensorIds;                 // ascending by number
    QList<QList<ComplianceReading>> readings; // parallel to sensorIds
};

// Every sensor's readings of a time range, bound as TrendStartValue() binds a time (the range's
// start, then its end, exclusive). Runs unchanged on Oracle, SQLite and ODBC servers.
inline const QString SqlComplianceReadings = QStringLiteral(
    "select N_SENSORID, D_TIME, N_TEMPERATURE, N_TEMPERATUREELIGIBLE, N_TEMPERATURESTDDIF, "
    "N_MOISTURE, N_MOISTUREELIGIBLE, N_MOISTURESTDDIF from B_CTN_TEMPERATUREMOISTURE "
    "where D_TIME >= ? and D_TIME < ? order by N_SENSORID, D_TIME");

// Reads the readings of [from - gap limit, to) on an open connection of the calling thread.
// Sensors in `alsoSensors` (named or watched ones) appear even without readings. `progress`
// gets rows read so far and returns false to stop (the read then fails with "cancelled").
// Returns the driver's message on failure, empty on success.
QString ReadComplianceData(QSqlDatabase &db, const CompliancePeriod &period,
                           const QList<QString> &alsoSensors,
                           const std::function<bool(qint64 rows)> &progress, ComplianceData &out);

// The excursions of every sensor as a spreadsheet reads them: UTF-8 with a byte-order mark,
// a header line, lines ended by CR LF.
QByteArray ExcursionsCsv(const QList<SensorCompliance> &sensors,
                         const std::function<QString(const QString &)> &sensorName);
