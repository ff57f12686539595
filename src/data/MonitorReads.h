#pragma once

#include "StaleSensors.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QList>
#include <QString>
#include <QStringList>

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
    // Rows of the sensor list up to the first that cannot be shown: the sensor, then the
    // reading columns in the list's order.
    QList<QStringList> listed;
    QList<StaleReadingRow> staleRows; // every row read, for the stale rule
    bool readInFull = false;          // the statement ran and every row was read
    bool ruleFailed = false;          // the rule's reading threw
    ClimateVerdict verdict;
    DbHealth health;
};
ClimateRead ReadClimate(TMyDM &dm, int watched);

struct SamplingRead {
    bool answered = false;  // the statement ran
    bool countRead = false; // and its value could be read as text
    QString count;
    DbHealth health;
};
SamplingRead ReadSampling(TMyDM &dm);

// The reading columns of a latest-readings row in the order the list shows them.
extern const QString ReadingColumns[5];
