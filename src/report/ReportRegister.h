#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The register of generated reports: one row per report in the alarm history file (its own
// table "report_register", its own row "report_register" in schema_versions), so a report can
// be checked later against what this installation produced.
//
// A report carries its id in its PDF metadata (ReportIdMark); the register keeps the id with
// the SHA-256 of the whole file. What verification proves and what it does not: README.

struct ReportRecord {
    QString reportId;  // a UUID without braces
    QByteArray sha256; // hex, lower case
    QDateTime from;    // the period [from, to), local time
    QDateTime to;
    QDateTime generated;
    QString user;
    QString fileName; // the file's name when it was written (no folder)
    int sensors = 0;
    int pages = 0;
};

namespace ReportRegisterSchema {
inline constexpr int kVersion = 1;
inline constexpr char kUnit[] = "report_register";
} // namespace ReportRegisterSchema

// The text around a report id in the PDF's XMP packet: "<qelvaro:ReportId>ID</qelvaro:ReportId>".
inline constexpr char ReportIdOpen[] = "<qelvaro:ReportId>";
inline constexpr char ReportIdClose[] = "</qelvaro:ReportId>";

// The register in one file; every call opens its own connection on the calling thread and
// closes it before returning, so it may be used from any thread and beside the history's writer.
class ReportRegister {
public:
    explicit ReportRegister(const QString &historyFile, int lockWaitMs = 5000)
        : m_path(historyFile), m_lockWaitMs(lockWaitMs)
    {}

    // Creates the table when missing and enters the record. Empty on success, else why not.
    QString add(const ReportRecord &record);
    // Takes a record out again (the report could not be put in place after all).
    QString remove(const QString &reportId);
    // The record of an id or of a hash; false when there is none (or the file cannot be read:
    // `error` says so).
    bool findById(const QString &reportId, ReportRecord &out, QString *error = nullptr) const;
    bool findBySha256(const QByteArray &sha256, ReportRecord &out, QString *error = nullptr) const;

private:
    template <typename F> QString withConnection(bool create, F &&work) const;
    QString m_path;
    int m_lockWaitMs;
};

// The report id a file claims in its metadata; empty when it has none.
QString ReportIdInPdf(const QByteArray &pdf);

// What a file is, as `qelvaro --verify-report` tells it.
struct ReportVerification {
    enum Verdict {
        Unchanged, // this installation registered exactly these bytes
        Changed,   // it carries the id of a registered report, but its bytes differ
        Foreign,   // no report of this installation (no id, or an id not in the register)
        Unreadable // the file or the register could not be read
    };
    Verdict verdict = Foreign;
    QString reportId;    // as the file claims it
    QByteArray sha256;   // of the file, hex
    ReportRecord record; // Unchanged, Changed: the register's entry
    QString error;       // Unreadable: why
};

ReportVerification VerifyReport(const QString &pdfPath, const QString &historyFile);

// The verdict as lines for people (English, as the other command-line texts).
QString VerificationText(const ReportVerification &v, const QString &pdfPath);
