#pragma once

#include "data/QelvaroSettings.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>

// One report: the period [from, to) in local time, where it goes, who asked.
struct ReportRequest {
    QDateTime from;
    QDateTime to;
    QString pdfPath;            // written whole or not at all
    QString csvPath;            // the excursions; empty: none
    QString user;               // the login name that asked ("schedule" when the schedule did)
    QStringList watchedSensors; // listed first
};

struct ReportOutcome {
    enum Status { Done, DatabaseFailed, EmptyPeriod, WriteFailed, Cancelled };
    Status status = Done;
    QString message;   // a sentence for people (Chinese), empty when Done
    QByteArray sha256; // of the PDF, hex
    int pages = 0;
    int sensors = 0;
};

// Generates a report on the calling thread (never the window's) with a connection of its own
// made from the settings. `progress` gets 0..100; `cancel` stops it between steps. Each
// generated report is entered in the register (the alarm history file) with its SHA-256.
ReportOutcome GenerateComplianceReport(const QelvaroSettings &settings,
                                       const ReportRequest &request,
                                       const std::function<void(int percent)> &progress,
                                       const std::atomic<bool> &cancel);
