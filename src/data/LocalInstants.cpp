/*
 * Converts local dates and times, or their fixed-position text, to milliseconds since the epoch,
 * caching one UTC offset per hour keyed by julian day and hour. An hour whose offset agrees at its
 * edges and inside is computed from that offset; any other hour, and any failure of that path,
 * goes through QDateTime.
 */
#include "LocalInstants.h"

#include <QDateTime>

namespace {
constexpr qint64 kEpochJulianDay = 2440588; // 1970-01-01
constexpr qint64 kDayMs = 86'400'000;

// The local time as QDateTime reads it, or no offset when it does not exist as given.
bool offsetAt(QDate d, QTime t, int &offset)
{
    const QDateTime dt(d, t);
    // A time that QDateTime skips or shifts does not round-trip, and that marks the hour as
    // unsteady.
    if (!dt.isValid() || dt.date() != d || dt.time() != t)
        return false;
    offset = dt.offsetFromUtc();
    return true;
}

char16_t at(QStringView s, qsizetype i)
{
    return s[i].unicode();
}

char16_t at(QByteArrayView s, qsizetype i)
{
    return uchar(s[i]);
}

template <typename Text> int digits(Text s, int from, int count, bool &ok)
{
    int v = 0;
    for (int i = from; i < from + count; ++i) {
        const char16_t c = at(s, i);
        if (c < u'0' || c > u'9') {
            ok = false;
            return 0;
        }
        v = v * 10 + (c - u'0');
    }
    return v;
}
} // namespace

int LocalInstants::offsetOfHour(QDate d, int hour)
{
    // The second before hour 0 lies on the previous day, and the start of the hour after 23 lies
    // on the next day.
    const QDate before = hour == 0 ? d.addDays(-1) : d;
    const QDate after = hour == 23 ? d.addDays(1) : d;
    int first = 0;
    int other = 0;
    if (!offsetAt(before, QTime(hour == 0 ? 23 : hour - 1, 59, 59), first))
        return kUnsteady;
    // Both ends of the hour must match the second before it and the start of the next hour, so a
    // change in mid-hour shows as a mismatch.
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
    const qint64 day = d.toJulianDay();
    const qint64 key = day * 24 + t.hour();
    // Readings come in runs of the same hour: the hash only when the hour changes.
    if (key != m_lastKey) {
        auto it = m_offsets.constFind(key);
        if (it == m_offsets.cend())
            it = m_offsets.insert(key, offsetOfHour(d, t.hour()));
        m_lastKey = key;
        m_lastOffset = *it;
    }
    if (m_lastOffset == kUnsteady)
        return false;
    // Day 2440589 at 08:00 with offset 3600 gives 86400000 + 28800000 - 3600000 = 111600000.
    ms = (day - kEpochJulianDay) * kDayMs + t.msecsSinceStartOfDay() - qint64(m_lastOffset) * 1000;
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
    // Only a local-time value can use the cached offset; UTC or fixed-offset values go straight to
    // QDateTime.
    if (local.timeSpec() == Qt::LocalTime && steadyMs(local.date(), local.time(), ms))
        return ms;
    return local.toMSecsSinceEpoch();
}

template <typename Text> qint64 LocalInstants::readText(Text s)
{
    if (s.size() < 19 || at(s, 4) != u'-' || at(s, 7) != u'-' ||
        (at(s, 10) != u' ' && at(s, 10) != u'T') || at(s, 13) != u':' || at(s, 16) != u':')
        return -1;
    bool ok = true;
    const int year = digits(s, 0, 4, ok), month = digits(s, 5, 2, ok), day = digits(s, 8, 2, ok);
    const int hour = digits(s, 11, 2, ok), minute = digits(s, 14, 2, ok),
              second = digits(s, 17, 2, ok);
    int ms = 0;
    // A fraction needs at least one digit after the dot: ".5" becomes 500 and ".12" becomes 120.
    if (s.size() > 20 && at(s, 19) == u'.') {
        const int n = int(qMin<qsizetype>(3, s.size() - 20));
        ms = digits(s, 20, n, ok);
        for (int i = n; i < 3; ++i)
            ms *= 10;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, ms);
    qint64 out = 0;
    // ok is false only when a position held a non-digit; an invalid date such as month 13 fails in
    // toMs instead.
    if (!ok || !toMs(date, time, out))
        return -1;
    return out;
}

qint64 LocalInstants::fromText(QStringView text)
{
    return readText(text);
}

qint64 LocalInstants::fromText(QByteArrayView text)
{
    return readText(text);
}
