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

ClimateRead ReadClimate(TMyDM &dm, int watched)
{
    ClimateRead r;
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
            // A null value ends the list at its row, but the stale rule still sees every row:
            // it needs only the sensor, the id and the time.
            bool listing = true;
            // Positions looked up once, not for every value (-1, a missing column, throws).
            const StaleColumns stale = StaleColumnsOf(query);
            int reading[std::size(ReadingColumns)];
            for (size_t c = 0; c < std::size(ReadingColumns); ++c)
                reading[c] = query.indexOf(ReadingColumns[c]);
            while (!query.eof()) {
                r.staleRows << StaleReadingRowOf(query, stale);
                if (listing) {
                    try {
                        QStringList row;
                        row.reserve(1 + qsizetype(std::size(ReadingColumns)));
                        row << query.field(stale.sensor).asString();
                        for (const int column : reading)
                            row << query.field(column).asString();
                        r.listed << row;
                    } catch (const Exception &) {
                        listing = false;
                    }
                }
                query.next();
            }
            r.readInFull = true;
        } catch (...) {
            // A failed statement: the rows read so far are shown, silently.
        }
        try {
            r.verdict = ClimateAlarmRule(dm.SQLQueryC, watched);
        } catch (...) {
            r.ruleFailed = true;
        }
    }
    r.health = dm.SQLConn.health();
    return r;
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
