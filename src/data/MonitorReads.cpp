#include "MonitorReads.h"

#include "MonitorStatements.h"
#include "SysUtils.h"

#include <iterator>

const QString ReadingColumns[5] = {QStringLiteral("D_TIME"), QStringLiteral("N_TEMPERATURE"),
                                   QStringLiteral("N_TEMPERATURESTDDIF"),
                                   QStringLiteral("N_MOISTURE"),
                                   QStringLiteral("N_MOISTURESTDDIF")};

PoolRead ReadPool(TMyDM &dm, bool readProcessLimit, bool readSessionLimit)
{
    PoolRead r;
    {
        const DbCallBudget budget(dm.SQLConn);
        // The limits are fetched once: a read-out that holds anything, "-2" included, stays.
        if (readProcessLimit) {
            r.processLimitRead = true;
            r.processLimit = dm.QueryInteger(SqlProcessLimit);
        }
        if (readSessionLimit) {
            r.sessionLimitRead = true;
            r.sessionLimit = dm.QueryInteger(SqlSessionLimit);
        }
        r.processes = dm.QueryInteger(SqlCurrentProcesses);
        r.sessions = dm.QueryInteger(SqlCurrentSessions);
    }
    r.health = dm.SQLConn.health();
    return r;
}

void ReadClimate(TMyDM &dm, int watched, ClimateRead &r, const std::function<void()> &listed)
{
    {
        const DbCallBudget budget(dm.SQLConn);
        DbQuery &query = dm.SQLQueryA;
        SetLatestReadingsSQL(query, watched);
        try {
            if (query.isOpen())
                query.refresh();
            else
                query.open();
            query.first();
            r.rows = query.rows();
            r.answered = true;
        } catch (...) {
            // A failed statement: the list is emptied, silently.
        }
        if (listed)
            listed();
        try {
            r.verdict = ClimateAlarmRule(dm.SQLQueryC, watched);
        } catch (...) {
            r.ruleFailed = true;
        }
    }
    r.health = dm.SQLConn.health();
}

void ListClimate(ClimateRead &r)
{
    const DbRows &rows = r.rows;
    // A null value ends the list at its row, but the stale rule still sees every row: it needs
    // only the sensor, the id and the time.
    bool listing = true;
    // Positions looked up once, not for every value (-1, a missing column, throws).
    const StaleColumns stale = StaleColumnsOf(rows);
    int reading[std::size(ReadingColumns)];
    for (size_t c = 0; c < std::size(ReadingColumns); ++c)
        reading[c] = rows.indexOf(ReadingColumns[c]);
    r.staleRows.reserve(rows.rows);
    r.listed.reserve(rows.rows);
    for (qsizetype i = 0; i < rows.rows; ++i) {
        bool sensorRead = false;
        r.staleRows << StaleReadingRowOf(rows, i, stale, &sensorRead);
        // A sensor that cannot be shown ends the list.
        listing = listing && sensorRead;
        if (!listing)
            continue;
        try {
            QStringList row;
            row.reserve(1 + qsizetype(std::size(ReadingColumns)));
            row << r.staleRows.constLast().sensor;
            for (const int column : reading)
                row << rows.field(i, column).asString();
            r.listed << std::move(row);
        } catch (const Exception &) {
            listing = false;
        }
    }
    // Rows that ended in a fetch error are shown, but were not all read.
    r.readInFull = r.answered && rows.fetchError.isEmpty();
}

SamplingRead ReadSampling(TMyDM &dm)
{
    SamplingRead r;
    {
        const DbCallBudget budget(dm.SQLConn);
        try {
            DbQuery &query = dm.SQLQueryB;
            if (query.isOpen())
                query.refresh();
            else
                query.open();
            r.answered = true;
            r.count = query.field(0).asString();
            r.countRead = true;
        } catch (const Exception &) {
        }
    }
    r.health = dm.SQLConn.health();
    return r;
}
