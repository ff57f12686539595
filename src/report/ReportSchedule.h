#pragma once

// Which report period the schedule owes, on the wall clock of the laboratory (local time): days
// from midnight to midnight, weeks from Monday 00:00 to the next Monday 00:00, calendar months.
// A period is owed once it has ended; only the most recent ended one, so a console that was off
// for weeks sends one report, not a backlog. Periods are named by the local date they start on,
// which a change of the clocks (DST) or of the zone does not move.

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <optional>

enum class ReportCadence { Off, Daily, Weekly, Monthly };

// "daily", "weekly", "monthly"; anything else is Off.
ReportCadence reportCadenceFromKey(const QString &key);
QString reportCadenceKey(ReportCadence c);

struct ReportPeriod {
    ReportCadence cadence = ReportCadence::Off;
    QDate first; // the first day
    QDate end;   // the day after the last one
    QDateTime from;
    QDateTime to; // exclusive

    bool isValid() const { return cadence != ReportCadence::Off && first.isValid(); }
    // "daily 2026-12-12": the schedule's name for it (stored; mail subjects and files).
    QString key() const;
    // What people read: "2026-12-12", "2026-12-07 至 2026-12-13", "2026年12月".
    QString caption() const;
};

// Midnight at the start of `day` in `zone`; where the clocks skip midnight, the first moment
// that exists that day.
QDateTime reportDayStart(QDate day, const QTimeZone &zone);

// The period of the cadence that holds `day`.
ReportPeriod reportPeriodHolding(ReportCadence c, QDate day, const QTimeZone &zone);

// The newest period that has ended at `now`: the one before the period holding now's date.
ReportPeriod lastEndedReportPeriod(ReportCadence c, const QDateTime &now, const QTimeZone &zone);

// The period owed at `now`, given the first day of the newest period already generated (invalid
// when none was): nothing when it has been generated already, or when a clock set back would
// make an older one look owed.
std::optional<ReportPeriod> dueReportPeriod(ReportCadence c, const QDateTime &now,
                                            QDate lastGenerated, const QTimeZone &zone);
