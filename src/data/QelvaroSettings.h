#pragma once

#include "EscalationSettings.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// [report]: the conditioning record.
struct ReportSettings {
    // The standard atmosphere drawn as the charts' tolerance bands (the database still judges
    // each reading): target and half-width.
    double temperature = 20;
    double temperatureTolerance = 2;
    double humidity = 65;
    double humidityTolerance = 4;
    // "" (off), "daily", "weekly" (Monday to Monday) or "monthly": after each period ends its
    // report is generated and mailed to mail_to through the escalation's mail channel.
    QString schedule;
    QStringList mailTo;
    // Where scheduled reports are kept (empty: "reports" in the user's data folder).
    QString folder;
};

// One settings file of the process and what became of it.
struct SettingsFile {
    enum State { Read, Missing, Unreadable };
    QString path;
    State state = Missing;
    QString error; // why an existing file could not be read (permission)
};

// Where the program looks for qelvaro.ini, each file read over the one before, key by key:
// - from a build folder, the file beside the program;
// - installed, the system's file (it holds the database password: readable by group qelvaro
//   only), then the user's $XDG_CONFIG_HOME/qelvaro/qelvaro.ini (default ~/.config);
// then, in both, the file named by QELVARO_CONFIG, so a local file can redirect the database
// without carrying a copy of the secrets.
enum class SettingsLayout { BuildFolder, Installed };

// Settings read once at start from the files above. Secrets have no default here; a missing
// or unreadable file leaves them empty so the first logon fails cleanly. Nothing is ever
// written back.
struct QelvaroSettings {
    // [database]
    QString dbDriver = QStringLiteral("QOCI"); // QOCI | QODBC | QSQLITE
    QString dbName = QStringLiteral("Cotton"); // TNS alias, ODBC DSN or SQLite file
    QString dbUser = QStringLiteral("InsUser");
    QString dbPassword;
    QString jetPassword;
    // How long a monitor's tick waits for the database in all before it shows its failure
    // value ("timeout", in seconds). The window does not wait for it, so a large table may take
    // its time.
    int dbTimeoutMs = 20000;
    // [usage]
    QString usageBaseUrl;
    QString usageAppKey;
    // [update]
    QString updateInfoUrl;
    QString updatePublicKey; // base64 Ed25519
    // [console]
    QString siteUrl;
    // [console] start_monitors: the monitors switched on once the window is shown, as keys
    // "pool", "climate", "sampling" (empty: none, as a console always started).
    QStringList startMonitors;
    // [alarm] stale_minutes: a watched sensor lagging the table's newest reading, or the table's
    // newest reading unchanged, for longer than this is a stale-data alarm. 1 to 1440.
    int staleMinutes = 10;
    // [alarm] database_down_minutes: no answer from the database for this long, while a monitor
    // is switched on, is the database-lost alarm. 1 to 1440.
    int databaseDownMinutes = 2;
    // [alarm] ack_comment: acknowledging asks for a comment, "optional" (default), "required"
    // or "off" (nothing asked).
    QString ackComment = QStringLiteral("optional");
    // [alarm] the alarm history: its file (empty: in the user's data folder) and how many days
    // of it are kept.
    QString alarmHistoryFile;
    int alarmHistoryDays = 365;
    // [alarm] speak_details: after an alarm's recording its details are spoken (sensor names,
    // figures) by espeak-ng: "auto" (default: when espeak-ng is installed), "on" or "off".
    QString speakDetails = QStringLiteral("auto");
    // [alarm] voice: the espeak-ng voice (letters, digits and "-_+/"; not starting with "-").
    QString speechVoice = QStringLiteral("cmn-latn-pinyin");
    // [alarm] rate: words per minute, 80 to 450.
    int speechRate = 175;
    // [sensors] id=name: what the console calls a sensor. Ids and names trimmed; an empty name
    // removes a name an earlier file gave.
    QMap<QString, QString> sensorNames;
    // [escalation]
    EscalationSettings escalation;
    // [report]
    ReportSettings report;

    // Reads the file at path over base; keys missing from the file keep base's values. A
    // missing or unreadable file changes nothing; `file` tells which it was.
    static QelvaroSettings load(const QString &path, const QelvaroSettings &base,
                                SettingsFile *file = nullptr);
    static QelvaroSettings load(const QString &path);
    // Each file over the one before.
    static QelvaroSettings loadAll(const QStringList &paths, QList<SettingsFile> *files = nullptr);
    // The file beside the program.
    static QString shippedPath();
    // The files of a layout in reading order, from the environment (XDG_CONFIG_HOME, HOME,
    // QELVARO_CONFIG) as it is now.
    static QStringList searchPath(SettingsLayout layout, const QString &systemFile,
                                  const QString &programFolder);
    // Set once by the program block before anything reads the settings; the default is the
    // build folder's layout.
    static void setLayout(SettingsLayout layout, const QString &systemFile = {});
    // The settings of this process, from the layout's files, on first use.
    static const QelvaroSettings &instance();
    // The files instance() considered, in order (read, missing, or unreadable).
    static QList<SettingsFile> files();
    // Tests and tools may replace the process settings before anything reads them.
    static void setInstance(const QelvaroSettings &s);
};
