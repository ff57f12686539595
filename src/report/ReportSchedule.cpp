/*
 * Turns a cadence into calendar periods in a time zone and decides which one is owed.
 * reportPeriodHolding finds the day, Monday-based week or month around a date, and reportDayStart
 * turns its bounds into instants. lastEndedReportPeriod steps one period back from the one holding
 * now, and dueReportPeriod drops that period when it was already generated.
 */
#include "ReportSchedule.h"

ReportCadence reportCadenceFromKey(const QString &key)
{
    // " Weekly " gives Weekly; an empty or unknown key gives Off.
    const QString k = key.trimmed().toLower();
    if (k == QLatin1String("daily"))
        return ReportCadence::Daily;
    if (k == QLatin1String("weekly"))
        return ReportCadence::Weekly;
    if (k == QLatin1String("monthly"))
        return ReportCadence::Monthly;
    return ReportCadence::Off;
}

QString reportCadenceKey(ReportCadence c)
{
    switch (c) {
    case ReportCadence::Daily:
        return QStringLiteral("daily");
    case ReportCadence::Weekly:
        return QStringLiteral("weekly");
    case ReportCadence::Monthly:
        return QStringLiteral("monthly");
    case ReportCadence::Off:
        break;
    }
    return {};
}

QString ReportPeriod::key() const
{
    // The cadence key, a space, then the ISO first day; Off gives a leading space only.
    return reportCadenceKey(cadence) + u' ' + first.toString(Qt::ISODate);
}

QString ReportPeriod::caption() const
{
    switch (cadence) {
    case ReportCadence::Monthly:
        return first.toString(QStringLiteral("yyyy年M月"));
    case ReportCadence::Daily:
        // A one-day period prints as its single date; anything else prints as a range whose last
        // day is `end` minus one.
        if (end == first.addDays(1))
            return first.toString(Qt::ISODate);
        break;
    case ReportCadence::Weekly:
    case ReportCadence::Off:
        break;
    }
    return first.toString(Qt::ISODate) + QStringLiteral(" 至 ") +
           end.addDays(-1).toString(Qt::ISODate);
}

QDateTime reportDayStart(QDate day, const QTimeZone &zone)
{
    // Zones that move their clocks at midnight (some do) have no 00:00 on that day: step on to
    // the first minute that exists.
    for (int m = 0; m < 24 * 60; m += 15) {
        const QDateTime t(day, QTime(m / 60, m % 60), zone);
        if (t.isValid() && t.date() == day && t.time() == QTime(m / 60, m % 60))
            return t;
    }
    return QDateTime(day, QTime(0, 0), zone);
}

ReportPeriod reportPeriodHolding(ReportCadence c, QDate day, const QTimeZone &zone)
{
    ReportPeriod p;
    p.cadence = c;
    switch (c) {
    case ReportCadence::Off:
        return p;
    case ReportCadence::Daily:
        p.first = day;
        p.end = day.addDays(1);
        break;
    case ReportCadence::Weekly:
        // dayOfWeek runs from 1 (Monday) to 7 (Sunday), so a Wednesday (3) steps back 2 days to
        // Monday, and a Monday stays put.
        p.first = day.addDays(1 - day.dayOfWeek());
        p.end = p.first.addDays(7);
        break;
    case ReportCadence::Monthly:
        p.first = QDate(day.year(), day.month(), 1);
        // Starting from day 1, addMonths(1) always lands on day 1 of the next month.
        p.end = p.first.addMonths(1);
        break;
    }
    p.from = reportDayStart(p.first, zone);
    p.to = reportDayStart(p.end, zone);
    return p;
}

ReportPeriod lastEndedReportPeriod(ReportCadence c, const QDateTime &now, const QTimeZone &zone)
{
    if (c == ReportCadence::Off)
        return {};
    const QDateTime local = now.toTimeZone(zone);
    QDate today = local.date();
    // Before the first moment of a day that skipped midnight, the day has not begun.
    if (local < reportDayStart(today, zone))
        today = today.addDays(-1);
    const ReportPeriod current = reportPeriodHolding(c, today, zone);
    // The day before the current period's first day always lies in the period before it. For
    // example, any day of a month gives the whole previous month.
    return reportPeriodHolding(c, current.first.addDays(-1), zone);
}

std::optional<ReportPeriod> dueReportPeriod(ReportCadence c, const QDateTime &now,
                                            QDate lastGenerated, const QTimeZone &zone)
{
    const ReportPeriod p = lastEndedReportPeriod(c, now, zone);
    if (!p.isValid())
        return std::nullopt;
    // Also true when a newer period was generated, so a clock set back never brings an older
    // period back.
    if (lastGenerated.isValid() && lastGenerated >= p.first)
        return std::nullopt;
    return p;
}
