#pragma once

#include <QString>

// Settings read once at start from qelvaro.ini: the file named by QELVARO_CONFIG, else the one
// beside the program. Secrets have no default here; a missing file leaves them empty so the
// first logon fails cleanly. Nothing is ever written back.
struct QelvaroSettings {
    // [database]
    QString dbDriver = QStringLiteral("QOCI"); // QOCI | QODBC | QSQLITE
    QString dbName = QStringLiteral("Cotton"); // TNS alias, ODBC DSN or SQLite file
    QString dbUser = QStringLiteral("InsUser");
    QString dbPassword;
    QString jetPassword;
    // [usage]
    QString usageBaseUrl;
    QString usageAppKey;
    // [update]
    QString updateInfoUrl;
    QString updatePublicKey; // base64 Ed25519
    // [console]
    QString siteUrl;

    // Reads the file at path; missing keys keep their defaults.
    static QelvaroSettings load(const QString &path);
    // Where the settings file is looked for.
    static QString defaultPath();
    // The settings of this process, read from defaultPath() on first use.
    static const QelvaroSettings &instance();
    // Tests and tools may replace the process settings before anything reads them.
    static void setInstance(const QelvaroSettings &s);
};
