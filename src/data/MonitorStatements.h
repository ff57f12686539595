/*
 * Holds the fixed statement texts the monitors and the registration send: the process and session
 * limits and counts from v$ views, a count of rows with N_ISCHECKED=1, the version with the
 * server's time, and the lab information.
 */
#pragma once

#include <QString>

// The monitors' and the registration's statements, exactly as they are sent.
inline const QString SqlProcessLimit =
    QStringLiteral("select value from v$parameter where name = 'processes' ");
// The trailing blanks are part of the text as sent.
inline const QString SqlSessionLimit =
    QStringLiteral("select value from v$parameter where name = 'sessions'  ");
inline const QString SqlCurrentProcesses = QStringLiteral("select count(*) from v$process");
inline const QString SqlCurrentSessions = QStringLiteral("select count(*) from v$session");
inline const QString SqlSamplingCount =
    QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1");
inline const QString SqlDbVersion = QStringLiteral("select c_version,sysdate from b_db_version");
inline const QString SqlLabInfo =
    QStringLiteral("select N_LAB,C_LAB,C_CHECKUNIT from INSUSER.B_CHECKUNIT_INFO");
