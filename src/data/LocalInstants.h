#pragma once

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QStringView>
#include <QTime>

// Local wall-clock times to instants, exactly as QDateTime in local time gives them, without
// its time-zone look-up per value (glibc checks /etc/localtime each time: thousands of system
// calls per tick). An hour whose offset is the same from the second before it to the second
// after it has that one offset throughout; any other hour goes through QDateTime. Keep one for
// a batch of values: a change of the system's zone is seen by the next one.
class LocalInstants {
public:
    // Milliseconds since the epoch of local date d at time t; false where QDateTime gives no
    // valid time (a time skipped when the clocks go forward).
    bool toMs(QDate d, QTime t, qint64 &ms);
    // The instant of a valid local time, kept as it is in an hour around a change of offset.
    qint64 toMs(const QDateTime &local);
    // Milliseconds since the epoch of a "yyyy-MM-dd HH:mm:ss[.zzz]" local-time text (a 'T' in
    // place of the blank; digits past the third of the fraction and anything after are not
    // read), as SQLite hands D_TIME back; -1 when it is not one or names no valid time.
    qint64 fromText(QStringView text);
    qint64 fromText(QByteArrayView text);

private:
    template <typename Text> qint64 readText(Text s);
    static constexpr int kUnsteady = 1 << 30;
    int offsetOfHour(QDate d, int hour);
    // False for an hour near a change of offset.
    bool steadyMs(QDate d, QTime t, qint64 &ms);
    QHash<qint64, int> m_offsets; // julian day * 24 + hour -> seconds east of UTC, or kUnsteady
    qint64 m_lastKey = -1;
    int m_lastOffset = 0;
};
