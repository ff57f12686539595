#pragma once

#include "Un_MyDM.h"

#include <QString>

// The status line: empty while the database answers, else "数据库连接失败：" with the driver's
// message and the time of the last good read.
QString DbStatusText(const DbHealth &health);

// What a read-out that shows its failure value ("-2", "失败") says on hover: the status line's
// text while the connection fails, else the driver's message of the statement it refused.
QString DbFailureTip(const DbHealth &health);

// A tick that took longer than its monitor's period: the window never waited for it, but the
// readings shown are that much older than the period promises.
QString SlowTickText(const QString &monitor, qint64 tookMs, qint64 periodMs);
