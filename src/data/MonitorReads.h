#pragma once

#include "StaleSensors.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The database half of each monitor's tick, run away from the window on the tick's thread: the
// statements in their order on the data module's connection, within one tick's time limit. What
// the window shows and decides from them is its own half.

struct PoolRead {
    bool processLimitRead = false; // asked for (its read-out was empty) and so read
    bool sessionLimitRead = false;
    int processLimit = -2;
    int sessionLimit = -2;
    int processes = -2;
    int sessions = -2;
    DbHealth health;
};
PoolRead ReadPool(TMyDM &dm, bool readProcessLimit, bool readSessionLimit);

struct ClimateRead {
    // From the tick thread, before the rule's statement runs:
    DbRows rows;           // the latest readings as the statement returned them
    bool answered = false; // it ran (its rows may still end in a fetch error)
    // Made from those by ListClimate, away from the database:
    // Rows of the sensor list up to the first that cannot be shown: the sensor, then the
    // reading columns in the list's order.
    QList<QStringList> listed;
    QList<StaleReadingRow> staleRows; // every row read, for the stale rule
    bool readInFull = false;          // the statement ran and every row was read
    // From the tick thread, after the rule's statement:
    bool ruleFailed = false; // the rule's reading threw
    ClimateVerdict verdict;
    DbHealth health;
};
// Reads into r. listed, when given, is called once rows and answered are in r, before the rule's
// statement runs; the rest is written after it.
void ReadClimate(TMyDM &dm, int watched, ClimateRead &r, const std::function<void()> &listed = {});
// Turns r's rows into the list's and the stale rule's (their text conversions are the bulk of a
// tick's own work, so they need not hold the connection).
void ListClimate(ClimateRead &r);

struct SamplingRead {
    bool answered = false;  // the statement ran
    bool countRead = false; // and its value could be read as text
    QString count;
    DbHealth health;
};
SamplingRead ReadSampling(TMyDM &dm);

// The reading columns of a latest-readings row in the order the list shows them.
extern const QString ReadingColumns[5];
