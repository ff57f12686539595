#include "FileVersion.h"

QString GetFileVersionText(const QString &FileName)
{
    Q_UNUSED(FileName);
    return QString();
}
