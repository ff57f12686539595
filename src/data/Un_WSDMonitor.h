#pragma once

#include "Un_MyDM.h"

#include <QString>
#include <QStringList>

// The watched sensors. Membership is a substring test on this whole text.
inline const QString AlarmSensorList =
    QStringLiteral("65910101,65910102,65910103,65910104,65910105,65910106");

// Whether the sensor takes part in the alarms: its identifier text occurs anywhere in the list
// text, so "6591010" counts too; the empty text never does.
inline bool IsWatchedSensor(const QString &id, const QString &sensorList)
{
    return !id.isEmpty() && sensorList.contains(id);
}

// The latest-readings statement and the eligibility-sum statement for N.
QString LatestReadingsStatement(int n);
QString EligibleSumsStatement(int n);

// Puts the latest-readings statement for N into the query (which closes it); runs nothing.
void SetLatestReadingsSQL(DbQuery &query, int n);

// The alarm rule. True: no alarm is due, or the statement could not be opened. False: a watched
// sensor's latest N temperature flags, or humidity flags, add up to 0. Errors while reading the
// result (a null identifier or sum) pass to the caller.
bool ReadingsWithinTolerance(DbQuery &query, int n);

// Closes the query if open, sets the statement, opens it. False when the open failed.
bool ReopenWithSQL(DbQuery &query, const QString &sql);

// Walks the open eligibility-sum result: false at the first watched sensor with a zero sum.
// With offSensors the walk goes on past that sensor and collects every watched sensor with a zero
// sum; what it meets there (a null, a fetch error) no longer changes the answer or throws.
bool EligibleSumsNonZero(DbQuery &query, const QString &sensorList,
                         QStringList *offSensors = nullptr);

// The alarm rule as the climate tick uses it: ReadingsWithinTolerance's answer, unchanged
// (errors pass to the caller in the same cases), whether the statement ran at all, and the set
// the alarm is about, from the same rows.
struct ClimateVerdict {
    bool decided = false;        // false: the statement could not be opened
    bool withinTolerance = true; // false: the alarm is due
    QStringList sensors;         // watched sensors whose latest N temperature or humidity flags
                                 // are all out of tolerance, ascending; empty when not due
};
ClimateVerdict ClimateAlarmRule(DbQuery &query, int n);
