#pragma once

#include "LocalInstants.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

class DbQuery;
struct DbRows;

// One row of the climate list as the stale rule needs it.
struct StaleReadingRow {
    QString sensor; // N_SENSORID as the list shows it
    QVariant id;    // N_ID
    QVariant time;  // D_TIME as the driver hands it
};

// What one tick's judgement found.
struct StaleResult {
    bool due = false;
    // The table's newest reading has not changed for the whole period: due even when no
    // watched sensor is in the rows, every watched sensor in the rows is listed, and every
    // row of the list is stale.
    bool tableStalled = false;
    QStringList sensors;                  // stale watched sensors, ascending as the list shows them
    QMap<QString, QDateTime> lastReading; // each stale sensor's newest reading (server time)
    // One short line for the window and the history; empty when not due.
    QString detail;
};

// The no-data alarm of the sensor feed, judged on the rows the climate tick already reads.
//
// A watched sensor (AlarmSensorList, the same substring membership as the climate rule) is stale
// when its newest reading is more than staleMinutes older than the newest reading in the rows;
// both times come from the database server, so its clock may differ from the PC's. The whole
// table is stale when its newest reading (highest N_ID and latest D_TIME) has not changed for
// more than staleMinutes by the console's own monotonic clock, measured from the tick that first
// saw it.
//
// A reading whose time cannot be read takes no part: it never makes a sensor stale nor counts as
// the table's newest. A watched sensor without rows is not judged (as in the climate rule), and
// with no usable time at all nothing is judged and the table's memory is kept as it was, so a
// failed read neither raises the alarm nor restarts the count.
class StaleSensors {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    // The PC's wall clock, only for the age shown when the whole table stalls.
    using WallClock = std::function<QDateTime()>;

    explicit StaleSensors(int staleMinutes = 10, Clock clock = {}, WallClock wall = {});

    int staleMinutes() const { return m_staleMinutes; }
    // Also forgets the table's newest reading.
    void setStaleMinutes(int minutes);

    // Judges one tick's complete rows and remembers the result.
    const StaleResult &judge(const QList<StaleReadingRow> &rows);
    // A tick whose rows could not be read in full: nothing is due, the table's memory is kept.
    const StaleResult &skip();
    // The monitor was switched off: no result, and the table's newest is forgotten, so the count
    // starts again with the next tick.
    void reset();

    const StaleResult &result() const { return m_result; }

    // D_TIME as the drivers give it: a QDateTime (ODBC, OCI, and QSQLITE through the data layer),
    // a QDate (its midnight), or text "yyyy-MM-dd HH:mm:ss" with an optional fraction, a 'T' in
    // place of the blank, or the date alone. Anything else, null and empty included, gives an
    // invalid time.
    static QDateTime readingTime(const QVariant &value);
    // The same time as milliseconds since the epoch, converted through `local`; false where
    // readingTime gives an invalid time.
    static bool readingInstant(const QVariant &value, LocalInstants &local, qint64 &ms);

private:
    int m_staleMinutes;
    Clock m_clock;
    WallClock m_wall;
    StaleResult m_result;
    bool m_seen = false;
    qint64 m_seenTime = 0;
    qint64 m_seenId = 0;
    bool m_seenHasId = false;
    qint64 m_seenAt = 0;
};

// The row the climate tick's query stands on. Never throws: a value that cannot be read is null.
StaleReadingRow StaleReadingRowOf(const DbQuery &query);
// The same, with the columns' positions looked up once for the whole result (-1: missing).
struct StaleColumns {
    int sensor = -1;
    int id = -1;
    int time = -1;
};
StaleColumns StaleColumnsOf(const DbRows &rows);
// Row `row` of a result (-1: none). sensorRead, when given, tells whether the sensor could be
// read as text (when not, nothing was).
StaleReadingRow StaleReadingRowOf(const DbRows &rows, qsizetype row, const StaleColumns &columns,
                                  bool *sensorRead = nullptr);
