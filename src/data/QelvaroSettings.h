#pragma once

#include "EscalationSettings.h"

#include <QString>

// Settings read once at start from qelvaro.ini beside the program; a file named by
// QELVARO_CONFIG is read over it, so a local file can redirect the database without carrying
// a copy of the secrets. Secrets have no default here; a missing file leaves them empty so the
// first logon fails cleanly. Nothing is ever written back.
struct QelvaroSettings {
    // [database]
    QString dbDriver = QStringLiteral("QOCI"); // QOCI | QODBC | QSQLITE
    QString dbName = QStringLiteral("Cotton"); // TNS alias, ODBC DSN or SQLite file
    QString dbUser = QStringLiteral("InsUser");
    QString dbPassword;
    QString jetPassword;
    // How long a monitor's tick waits for the database in all before it shows its failure
    // value ("timeout", in seconds).
    int dbTimeoutMs = 5000;
    // [usage]
    QString usageBaseUrl;
    QString usageAppKey;
    // [update]
    QString updateInfoUrl;
    QString updatePublicKey; // base64 Ed25519
    // [console]
    QString siteUrl;
    // [escalation]
    EscalationSettings escalation;

    // Reads the file at path over base; keys missing from the file keep base's values.
    static QelvaroSettings load(const QString &path, const QelvaroSettings &base);
    static QelvaroSettings load(const QString &path);
    // The shipped file beside the program.
    static QString shippedPath();
    // The settings of this process: the shipped file, then QELVARO_CONFIG over it, on first use.
    static const QelvaroSettings &instance();
    // Tests and tools may replace the process settings before anything reads them.
    static void setInstance(const QelvaroSettings &s);
};
