#pragma once

#include "Un_MyDM.h"

#include <QString>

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
bool EligibleSumsNonZero(DbQuery &query, const QString &sensorList);
