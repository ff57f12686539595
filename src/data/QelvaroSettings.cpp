/*
 * Builds the process's settings by layering INI files. load reads one file over a base, keeping
 * the base's value for each key that is absent, refused or out of range. loadAll chains the files
 * in order, and searchPath chooses those files from the layout and the environment. instance()
 * loads them once under g_lock into process-wide state and records what became of each file.
 * setLayout only counts before the first instance() call, and setInstance replaces the cached
 * result.
 */
#include "QelvaroSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>

#include <mutex>
#include <optional>

namespace {
std::mutex g_lock;
// Empty until the first instance() or setInstance(); all of these globals are guarded by g_lock.
std::optional<QelvaroSettings> g_settings;
QList<SettingsFile> g_files;
SettingsLayout g_layout = SettingsLayout::BuildFolder;
QString g_systemFile;

QString programFolder()
{
    // applicationDirPath needs a QCoreApplication, so without one the folder comes from the
    // /proc/self/exe link.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}
} // namespace

QelvaroSettings QelvaroSettings::load(const QString &path, const QelvaroSettings &base,
                                      SettingsFile *file)
{
    QelvaroSettings s = base;
    // Reported as Missing first, so a caller sees Missing when the file does not exist.
    SettingsFile state{path, SettingsFile::Missing, {}};
    if (file)
        *file = state;
    if (!QFileInfo::exists(path))
        return s;
    // QSettings reads an unreadable file as an empty one: find out first, so it can be said.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        if (file)
            *file = {path, SettingsFile::Unreadable, probe.errorString()};
        return s;
    }
    probe.close();
    if (file)
        file->state = SettingsFile::Read;
    QSettings ini(path, QSettings::IniFormat);
    // Only a key present in the file overwrites the field; a present but empty value clears it, so
    // a later file can blank a value an earlier one set.
    auto read = [&ini](const char *key, QString &field) {
        const QVariant v = ini.value(QLatin1String(key));
        if (v.isValid())
            field = v.toString();
    };
    read("database/driver", s.dbDriver);
    read("database/name", s.dbName);
    read("database/user", s.dbUser);
    read("database/password", s.dbPassword);
    read("database/jet_password", s.jetPassword);
    bool ok = false;
    // Seconds become milliseconds, e.g. "2.5" gives 2500; zero, negative, above 3600 or
    // non-numeric values keep the base.
    const double seconds = ini.value(QLatin1String("database/timeout")).toDouble(&ok);
    if (ok && seconds > 0 && seconds <= 3600)
        s.dbTimeoutMs = int(seconds * 1000);
    read("usage/base_url", s.usageBaseUrl);
    read("usage/app_key", s.usageAppKey);
    read("update/info_url", s.updateInfoUrl);
    read("update/public_key", s.updatePublicKey);
    read("console/site_url", s.siteUrl);
    const QVariant monitors = ini.value(QLatin1String("console/start_monitors"));
    // A present key replaces the whole list, e.g. "Pool, Climate" gives pool and climate; an empty
    // value leaves no monitors.
    if (monitors.isValid()) {
        // QSettings splits an unquoted list at its commas already.
        s.startMonitors.clear();
        for (const QString &part : monitors.toStringList())
            for (const QString &key : part.split(u',', Qt::SkipEmptyParts))
                s.startMonitors << key.trimmed().toLower();
    }
    // Starts from the base, so an absent key or an unrecognised word keeps it; " Required " is
    // stored as "required".
    QString ack = s.ackComment;
    read("alarm/ack_comment", ack);
    ack = ack.trimmed().toLower();
    if (ack == QLatin1String("optional") || ack == QLatin1String("required") ||
        ack == QLatin1String("off"))
        s.ackComment = ack;
    // ok is reused for each conversion; both minute counts accept 1 to 1440 only.
    const int down = ini.value(QLatin1String("alarm/database_down_minutes")).toInt(&ok);
    if (ok && down >= 1 && down <= 1440)
        s.databaseDownMinutes = down;
    const int stale = ini.value(QLatin1String("alarm/stale_minutes")).toInt(&ok);
    if (ok && stale >= 1 && stale <= 1440)
        s.staleMinutes = stale;
    read("alarm/history_file", s.alarmHistoryFile);
    // Any positive day count is taken, with no upper bound.
    const int days = ini.value(QLatin1String("alarm/history_days")).toInt(&ok);
    if (ok && days > 0)
        s.alarmHistoryDays = days;
    QString speak = s.speakDetails;
    read("alarm/speak_details", speak);
    speak = speak.trimmed().toLower();
    if (speak == QLatin1String("auto") || speak == QLatin1String("on") ||
        speak == QLatin1String("off"))
        s.speakDetails = speak;
    QString voice = s.speechVoice;
    read("alarm/voice", voice);
    voice = voice.trimmed();
    // The first character cannot be '-', and spaces or an empty value do not match, so these keep
    // the base voice.
    static const QRegularExpression voiceName(QStringLiteral("^[A-Za-z0-9_+/][A-Za-z0-9_+/-]*$"));
    if (voiceName.match(voice).hasMatch())
        s.speechVoice = voice;
    const int rate = ini.value(QLatin1String("alarm/rate")).toInt(&ok);
    if (ok && rate >= 80 && rate <= 450)
        s.speechRate = rate;
    s.escalation = EscalationSettings::read(ini, s.escalation);
    // Bounds are inclusive; a tolerance of 0 is refused because its lower bound is 0.01.
    auto readNumber = [&ini](const char *key, double &field, double low, double high) {
        bool ok = false;
        const double v = ini.value(QLatin1String(key)).toDouble(&ok);
        if (ok && v >= low && v <= high)
            field = v;
    };
    readNumber("report/temperature", s.report.temperature, -50, 100);
    readNumber("report/temperature_tolerance", s.report.temperatureTolerance, 0.01, 50);
    readNumber("report/humidity", s.report.humidity, 0, 100);
    readNumber("report/humidity_tolerance", s.report.humidityTolerance, 0.01, 50);
    QString schedule = s.report.schedule;
    read("report/schedule", schedule);
    schedule = schedule.trimmed().toLower();
    // Empty or "off" switches the schedule off, and any other unknown word keeps the base.
    if (schedule.isEmpty() || schedule == QLatin1String("off"))
        s.report.schedule.clear();
    else if (schedule == QLatin1String("daily") || schedule == QLatin1String("weekly") ||
             schedule == QLatin1String("monthly"))
        s.report.schedule = schedule;
    const QVariant reportMail = ini.value(QLatin1String("report/mail_to"));
    // When present, the list is replaced: entries are trimmed and blank ones dropped.
    if (reportMail.isValid()) {
        s.report.mailTo.clear();
        for (const QString &part : reportMail.toStringList())
            for (const QString &address : part.split(u',', Qt::SkipEmptyParts))
                if (!address.trimmed().isEmpty())
                    s.report.mailTo << address.trimmed();
    }
    read("report/folder", s.report.folder);
    ini.beginGroup(QStringLiteral("sensors"));
    for (const QString &key : ini.childKeys()) {
        // QSettings splits an unquoted value at its commas; a name may hold one.
        const QString name = ini.value(key).toStringList().join(QStringLiteral(", ")).trimmed();
        const QString id = key.trimmed();
        if (id.isEmpty())
            continue;
        // An empty name removes an entry inherited from an earlier file.
        if (name.isEmpty())
            s.sensorNames.remove(id);
        else
            s.sensorNames.insert(id, name);
    }
    ini.endGroup();
    return s;
}

QelvaroSettings QelvaroSettings::load(const QString &path)
{
    return load(path, QelvaroSettings());
}

QelvaroSettings QelvaroSettings::loadAll(const QStringList &paths, QList<SettingsFile> *files)
{
    // Starts from the defaults; each file's result is the base for the next, and files gets one
    // entry per path in order.
    QelvaroSettings s;
    for (const QString &path : paths) {
        SettingsFile file;
        s = load(path, s, &file);
        if (files)
            files->append(file);
    }
    return s;
}

QString QelvaroSettings::shippedPath()
{
    return QDir(programFolder()).filePath(QStringLiteral("qelvaro.ini"));
}

QStringList QelvaroSettings::searchPath(SettingsLayout layout, const QString &systemFile,
                                        const QString &programFolder)
{
    QStringList paths;
    // Installed reads the system file, then the user's file, skipping the latter when no config
    // location is known. The build layout reads the file beside the program.
    if (layout == SettingsLayout::Installed) {
        paths << systemFile;
        // $XDG_CONFIG_HOME, or ~/.config when it is unset
        const QString user =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (!user.isEmpty())
            paths << user + QStringLiteral("/qelvaro/qelvaro.ini");
    } else {
        paths << QDir(programFolder).filePath(QStringLiteral("qelvaro.ini"));
    }
    const QString local = qEnvironmentVariable("QELVARO_CONFIG");
    // Appended last, so its keys override every earlier file.
    if (!local.isEmpty())
        paths << local;
    return paths;
}

void QelvaroSettings::setLayout(SettingsLayout layout, const QString &systemFile)
{
    // g_settings is not cleared here, so a call after the first instance() has no effect.
    std::lock_guard guard(g_lock);
    g_layout = layout;
    g_systemFile = systemFile;
}

const QelvaroSettings &QelvaroSettings::instance()
{
    std::lock_guard guard(g_lock);
    // Only the first call reads files; later calls return a reference to the same cached object.
    if (!g_settings) {
        g_files.clear();
        g_settings = loadAll(searchPath(g_layout, g_systemFile, programFolder()), &g_files);
    }
    return *g_settings;
}

QList<SettingsFile> QelvaroSettings::files()
{
    // Called before taking the lock because instance() locks g_lock itself and std::mutex is not
    // recursive.
    instance();
    std::lock_guard guard(g_lock);
    return g_files;
}

void QelvaroSettings::setInstance(const QelvaroSettings &s)
{
    std::lock_guard guard(g_lock);
    // g_files is left as it was, so files() still describes what the last load read.
    g_settings = s;
}
