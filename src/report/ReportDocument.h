#pragma once

#include "data/AlarmHistory.h"
#include "data/ComplianceNumbers.h"
#include "data/QelvaroSettings.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <functional>

class QIODevice;

// One sensor as the report shows it.
struct ReportSensor {
    QString id;
    QString name; // from [sensors]; the id when it has none
    bool watched = false;
    SensorCompliance numbers;
    const QList<ComplianceReading> *readings = nullptr; // for the charts; may be null
    QList<AlarmHistoryEntry> alarms;                    // oldest first
};

// Everything the document shows; the sensors in the order they are printed.
struct ReportContent {
    QString laboratory;
    QString checkUnit;
    QDateTime from;
    QDateTime to;
    QDateTime generated;
    QString user;
    QString version;
    QString reportId;
    ReportSettings atmosphere;
    int gapLimitMinutes = 10;
    QString alarmHistoryError; // why the alarm history could not be read; empty when it was
    QList<ReportSensor> sensors;
};

// Writes the report as PDF/A-1b on A4 with its fonts embedded. Runs on any thread once a
// QGuiApplication exists (fonts), the window's thread never needed. `progress`
// gets 0..100 as the sensors are drawn; `cancelled` is asked between sensors and table pages.
// Returns false when cancelled; `pages` gets the number of pages written.
bool WriteReportPdf(const ReportContent &content, QIODevice *out,
                    const std::function<void(int percent)> &progress,
                    const std::function<bool()> &cancelled, int *pages);

// The XMP packet of a report: PDF/A-1b identification, title, tool, and the report id.
QByteArray ReportXmp(const ReportContent &content, const QString &title);

// The family every text of the report is drawn in: a font that holds Chinese characters.
QString ReportFontFamily();
