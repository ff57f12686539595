#pragma once

#include <QDateTime>
#include <QString>

// `qelvaro --report --from DATE --to DATE --out FILE.pdf [--csv FILE.csv]`: the compliance
// report without a window. The period runs in local time from the start of the first date up
// to the start of the second. Exit codes:
enum ReportExit {
    ReportOk = 0,
    ReportDatabaseFailed = 1,
    ReportBadArguments = 2,
    ReportEmptyPeriod = 3,
    ReportNotWritten = 4, // the file, the register, or cancelled
};

// `qelvaro --verify-report FILE`: what the file is. Exit codes:
enum VerifyExit {
    VerifyUnchanged = 0, // a report of this installation, byte for byte as registered
    VerifyChanged = 1,
    VerifyBadArguments = 2,
    VerifyForeign = 3,
    VerifyUnreadable = 4,
};

// The report command's arguments (argv after "--report"); `error` says what is wrong.
struct ReportArguments {
    QDateTime from;
    QDateTime to;
    QString out;
    QString csv;
};
bool ParseReportArguments(const QStringList &args, ReportArguments &parsed, QString &error);

int RunReportCommand(int argc, char **argv);
int RunVerifyReportCommand(int argc, char **argv);
