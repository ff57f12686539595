/*
 * Builds two statements that keep each sensor's latest N rows by N_ID and applies the alarm rule
 * to them. The eligibility-sum statement is reopened on the caller's query, then its rows are
 * walked for a watched sensor whose temperature or humidity flag sum is 0. ReadingsWithinTolerance
 * and ClimateAlarmRule share that walk, so they give the same answer from the same rows; the
 * second also collects the sensors.
 */
#include "Un_WSDMonitor.h"

QString LatestReadingsStatement(int n)
{
    return QStringLiteral(
               "select *  from  ( select  N_ID,D_TIME,N_TEMPERATURE,N_TEMPERATUREELIGIBLE,"
               "N_TEMPERATURESTDDIF,  N_MOISTURE,N_MOISTUREELIGIBLE,N_MOISTURESTDDIF,N_SENSORID,  "
               "row_number() over(partition by N_SENSORID order by N_ID desc)  myid  from "
               "B_CTN_TEMPERATUREMOISTURE  )  where myid<=%1 order by N_SENSORID ")
        .arg(n);
}

QString EligibleSumsStatement(int n)
{
    // Each sum counts a sensor's eligible flags over its latest N rows: with n=3 and flags 0,0,0
    // the sum is 0, which triggers the alarm.
    return QStringLiteral(
               "SELECT N_SENSORID, Max(N_ID) N_MAXID, Max(D_TIME) N_MAXID, "
               "SUM(N_TEMPERATUREELIGIBLE) N_SUMTEMPERA, SUM(N_MOISTUREELIGIBLE) N_SUMMOIS  FROM "
               "(SELECT * FROM  (SELECT N_ID,D_TIME,N_TEMPERATUREELIGIBLE,N_MOISTUREELIGIBLE,"
               "N_SENSORID, ROW_NUMBER() OVER(PARTITION BY N_SENSORID ORDER BY N_ID DESC) MYID  "
               "FROM B_CTN_TEMPERATUREMOISTURE) WHERE MYID<=%1 ORDER BY N_SENSORID)  GROUP BY "
               "N_SENSORID ")
        .arg(n);
}

void SetLatestReadingsSQL(DbQuery &query, int n)
{
    query.setSql(LatestReadingsStatement(n));
}

bool ReopenWithSQL(DbQuery &query, const QString &sql)
{
    if (query.isOpen())
        query.close();
    query.setSql(sql);
    try {
        // Any exception from open, whether from logon or statement, becomes false.
        query.open();
        return true;
    } catch (...) {
        return false;
    }
}

bool EligibleSumsNonZero(DbQuery &query, const QString &sensorList, QStringList *offSensors)
{
    // Right after open, first() stays on the first row, so nothing runs again here.
    query.first();
    bool nonZero = true;
    while (!query.eof()) {
        // Until the first zero sum, read errors pass to the caller, as ReadingsWithinTolerance
        // promises.
        if (nonZero) {
            const QString id = query.fieldByName(QStringLiteral("N_SENSORID")).asString();
            if (IsWatchedSensor(id, sensorList)) {
                const int temperature =
                    query.fieldByName(QStringLiteral("N_SUMTEMPERA")).asInteger();
                const int moisture = query.fieldByName(QStringLiteral("N_SUMMOIS")).asInteger();
                if (temperature == 0 || moisture == 0) {
                    // Without a list to fill, the first zero-sum sensor settles the answer at
                    // once.
                    if (!offSensors)
                        return false;
                    nonZero = false;
                    *offSensors << id;
                }
            }
            query.next();
            continue;
        }
        // The answer is settled: what the rest of the walk meets only costs a sensor its place
        // in the set.
        try {
            const QString id = query.fieldByName(QStringLiteral("N_SENSORID")).asString();
            if (IsWatchedSensor(id, sensorList) &&
                (query.fieldByName(QStringLiteral("N_SUMTEMPERA")).asInteger() == 0 ||
                 query.fieldByName(QStringLiteral("N_SUMMOIS")).asInteger() == 0))
                *offSensors << id;
        } catch (...) {
        }
        try {
            query.next();
        } catch (...) {
            // A fetch error only ends the collecting; the answer is already false.
            break;
        }
    }
    return nonZero;
}

bool ReadingsWithinTolerance(DbQuery &query, int n)
{
    const QString sensors = AlarmSensorList;
    if (!ReopenWithSQL(query, EligibleSumsStatement(n)))
        return true;
    return EligibleSumsNonZero(query, sensors);
}

ClimateVerdict ClimateAlarmRule(DbQuery &query, int n)
{
    ClimateVerdict v;
    const QString sensors = AlarmSensorList;
    if (!ReopenWithSQL(query, EligibleSumsStatement(n)))
        return v;
    v.decided = true;
    v.withinTolerance = EligibleSumsNonZero(query, sensors, &v.sensors);
    // Sorted so the set comes back ascending, as ClimateVerdict states.
    v.sensors.removeDuplicates();
    v.sensors.sort();
    return v;
}
