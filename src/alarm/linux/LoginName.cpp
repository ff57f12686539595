#include "LoginName.h"

#include <pwd.h>
#include <unistd.h>

QString LoginName()
{
    const uid_t uid = getuid();
    // The account database names the account even when the environment was changed (su, sudo).
    passwd pw{};
    passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    for (const char *var : {"USER", "LOGNAME"}) {
        const QString v = qEnvironmentVariable(var);
        if (!v.isEmpty())
            return v;
    }
    return QString::number(uid);
}
