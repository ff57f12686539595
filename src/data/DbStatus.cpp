#include "DbStatus.h"

namespace {

QString lastGoodRead(const DbHealth &h)
{
    if (!h.lastGoodRead.isValid())
        return QStringLiteral("上次成功读取：无");
    return QStringLiteral("上次成功读取：") +
           h.lastGoodRead.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

QString DbStatusText(const DbHealth &health)
{
    if (!health.connectionFailed)
        return {};
    return QStringLiteral("数据库连接失败：") + health.message.simplified() + QLatin1Char('\n') +
           lastGoodRead(health);
}

QString DbFailureTip(const DbHealth &health)
{
    if (health.connectionFailed)
        return DbStatusText(health);
    if (health.message.isEmpty())
        return {};
    return QStringLiteral("数据库错误：") + health.message.simplified() + QLatin1Char('\n') +
           lastGoodRead(health);
}
