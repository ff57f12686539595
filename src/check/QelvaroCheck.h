#pragma once

#include "QelvaroSettings.h"

#include <QStringList>
#include <QTextStream>

// The check of the console's set-up, without a window: which settings files were read, missing
// or unreadable (never a secret), the database driver and whether its plugin is installed, a test
// logon, every monitor statement's result or error, which named sensors ([sensors]) the database
// has, whether alarm details will be spoken (and why not), and whether the update and statistics
// addresses answer. 0 when the database answers, 1 otherwise.
int RunCheck(QTextStream &out, const QelvaroSettings &settings,
             const QList<SettingsFile> &settingsFiles);

// `qelvaro --check`: the application object of a program without a display, the settings as the
// console reads them, the report on standard output.
int RunCheckCommand(int argc, char **argv);

// Whether an HTTP address answers at all (any status); the status line or the error in `what`.
bool HttpAnswers(const QString &address, QString &what);
