#include "LocalInstants.h"

#include <QDateTime>

namespace {
constexpr qint64 kEpochJulianDay = 2440588; // 1970-01-01
constexpr qint64 kDayMs = 86'400'000;

// The local time as QDateTime reads it, or no offset when it does not exist as given.
bool offsetAt(QDate d, QTime t, int &offset)
{
    const QDateTime dt(d, t);
    if (!dt.isValid() || dt.date() != d || dt.time() != t)
        return false;
    offset = dt.offsetFromUtc();
    return true;
}
} // namespace

int LocalInstants::offsetOfHour(QDate d, int hour)
{
    const QDate before = hour == 0 ? d.addDays(-1) : d;
    const QDate after = hour == 23 ? d.addDays(1) : d;
    int first = 0;
    int other = 0;
    if (!offsetAt(before, QTime(hour == 0 ? 23 : hour - 1, 59, 59), first))
        return kUnsteady;
    const QTime inside[] = {QTime(hour, 0), QTime(hour, 59, 59, 999)};
    for (const QTime &t : inside) {
        if (!offsetAt(d, t, other) || other != first)
            return kUnsteady;
    }
    if (!offsetAt(after, QTime((hour + 1) % 24, 0), other) || other != first)
        return kUnsteady;
    return first;
}

bool LocalInstants::steadyMs(QDate d, QTime t, qint64 &ms)
{
    const qint64 key = d.toJulianDay() * 24 + t.hour();
    auto it = m_offsets.constFind(key);
    if (it == m_offsets.cend())
        it = m_offsets.insert(key, offsetOfHour(d, t.hour()));
    if (*it == kUnsteady)
        return false;
    ms = (d.toJulianDay() - kEpochJulianDay) * kDayMs + t.msecsSinceStartOfDay() -
         qint64(*it) * 1000;
    return true;
}

bool LocalInstants::toMs(QDate d, QTime t, qint64 &ms)
{
    if (!d.isValid() || !t.isValid())
        return false;
    if (steadyMs(d, t, ms))
        return true;
    const QDateTime dt(d, t);
    if (!dt.isValid())
        return false;
    ms = dt.toMSecsSinceEpoch();
    return true;
}

qint64 LocalInstants::toMs(const QDateTime &local)
{
    qint64 ms = 0;
    if (local.timeSpec() == Qt::LocalTime && steadyMs(local.date(), local.time(), ms))
        return ms;
    return local.toMSecsSinceEpoch();
}
