#pragma once

#include "LabDb.h"
#include "QelvaroSettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>

// Every data test row runs through both drivers the lab database can be reached with.
inline const QStringList kDrivers{QStringLiteral("QSQLITE"), QStringLiteral("QODBC")};

// A `_data` table of one "driver" column, one row per driver.
inline void addDriverRows()
{
    QTest::addColumn<QString>("driver");
    for (const QString &d : kDrivers)
        QTest::newRow(qPrintable(d)) << d;
}

// A fresh lab database file in its own folder.
struct LabFixture {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("cotton.db"));
    labsim::LabDb lab = labsim::LabDb::create(path);

    QelvaroSettings settings(const QString &driver = QStringLiteral("QSQLITE")) const
    {
        QelvaroSettings s;
        s.dbDriver = driver;
        s.dbName = driver == QLatin1String("QODBC") ? QStringLiteral("Cotton") : path;
        s.dbPassword = QStringLiteral("made-up");
        s.jetPassword = QStringLiteral("made-up-too");
        s.speakDetails = QStringLiteral("off"); // the recordings alone
        return s;
    }
};

// A private ODBC set-up: the SQLite ODBC driver and a DSN "Cotton" on the given file. The
// driver manager reads the two files named by ODBCSYSINI / ODBCINI, never the system's.
inline QString sqliteOdbcDriver()
{
    const QStringList candidates = {QStringLiteral("/usr/lib/x86_64-linux-gnu/odbc"),
                                    QStringLiteral("/usr/lib/aarch64-linux-gnu/odbc"),
                                    QStringLiteral("/usr/lib/odbc"),
                                    QStringLiteral("/usr/lib64/odbc")};
    for (const QString &d : candidates) {
        const QString f = QDir(d).filePath(QStringLiteral("libsqlite3odbc.so"));
        if (QFile::exists(f))
            return f;
    }
    return {};
}

inline bool setUpOdbcDsn(const QString &folder, const QString &dbFile)
{
    const QString driver = sqliteOdbcDriver();
    if (driver.isEmpty())
        return false;
    QFile inst(QDir(folder).filePath(QStringLiteral("odbcinst.ini")));
    QFile dsn(QDir(folder).filePath(QStringLiteral("odbc.ini")));
    if (!inst.open(QIODevice::WriteOnly) || !dsn.open(QIODevice::WriteOnly))
        return false;
    inst.write("[SQLite3]\nDriver=" + driver.toUtf8() + "\nDontDLClose=1\n");
    // NoCreat: a missing file fails instead of being made empty.
    dsn.write("[Cotton]\nDriver=SQLite3\nDatabase=" + dbFile.toUtf8() +
              "\nTimeout=5000\nNoCreat=1\n");
    inst.close();
    dsn.close();
    // Keep the driver manager and the driver mapped to the end, so that the leak checker can
    // name what they leave behind.
    for (const QByteArray &lib :
         {QByteArray("libodbc.so.2"), QByteArray("libodbcinst.so.2"), driver.toUtf8()})
        dlopen(lib.constData(), RTLD_NOW | RTLD_NODELETE);
    qputenv("ODBCSYSINI", folder.toUtf8());
    qputenv("ODBCINI", dsn.fileName().toUtf8());
    return true;
}
