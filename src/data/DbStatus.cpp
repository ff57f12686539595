/*
 * Turns a DbHealth into the texts the window shows: the status line only while the connection
 * fails, the hover tip also for one refused statement, each followed by the last good read's time,
 * and a slow tick's duration against its period.
 */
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

// 12345 ms against a 10000 ms period reads 12.3 and 10, because 'g' drops the period's trailing
// zeros.
QString SlowTickText(const QString &monitor, qint64 tookMs, qint64 periodMs)
{
    // Short enough for the status line's own place beside the link.
    return QStringLiteral("%1用时 %2 秒，超周期 %3 秒")
        .arg(monitor, QString::number(double(tookMs) / 1000.0, 'f', 1),
             QString::number(double(periodMs) / 1000.0, 'g', 6));
}
