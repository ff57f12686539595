#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Rows waiting in the escalation queue of a history file, read through a connection of the
// test's own; -1 when the file cannot be read.
inline int queued(const QString &file)
{
    int n = -1;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("probe"));
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT count(*) FROM escalation_queue")) && q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("probe"));
    return n;
}
