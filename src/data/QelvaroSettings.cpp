#include "QelvaroSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <mutex>
#include <optional>

namespace {
std::mutex g_lock;
std::optional<QelvaroSettings> g_settings;

QString programFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}
} // namespace

QelvaroSettings QelvaroSettings::load(const QString &path, const QelvaroSettings &base)
{
    QelvaroSettings s = base;
    if (!QFileInfo::exists(path))
        return s;
    QSettings ini(path, QSettings::IniFormat);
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
    const double seconds = ini.value(QLatin1String("database/timeout")).toDouble(&ok);
    if (ok && seconds > 0 && seconds <= 3600)
        s.dbTimeoutMs = int(seconds * 1000);
    read("usage/base_url", s.usageBaseUrl);
    read("usage/app_key", s.usageAppKey);
    read("update/info_url", s.updateInfoUrl);
    read("update/public_key", s.updatePublicKey);
    read("console/site_url", s.siteUrl);
    s.escalation = EscalationSettings::read(ini, s.escalation);
    return s;
}

QelvaroSettings QelvaroSettings::load(const QString &path)
{
    return load(path, QelvaroSettings());
}

QString QelvaroSettings::shippedPath()
{
    return QDir(programFolder()).filePath(QStringLiteral("qelvaro.ini"));
}

const QelvaroSettings &QelvaroSettings::instance()
{
    std::lock_guard guard(g_lock);
    if (!g_settings) {
        QelvaroSettings s = load(shippedPath());
        const QString local = qEnvironmentVariable("QELVARO_CONFIG");
        if (!local.isEmpty())
            s = load(local, s);
        g_settings = s;
    }
    return *g_settings;
}

void QelvaroSettings::setInstance(const QelvaroSettings &s)
{
    std::lock_guard guard(g_lock);
    g_settings = s;
}
