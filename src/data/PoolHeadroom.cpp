#include "PoolHeadroom.h"

namespace {
bool count(const QString &text, qint64 &out)
{
    if (text.isEmpty() || text.size() > 12)
        return false;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    out = text.toLongLong();
    return true;
}
} // namespace

PoolHeadroom PoolHeadroomOf(const QString &currentText, const QString &limitText)
{
    PoolHeadroom h;
    if (!count(currentText, h.current) || !count(limitText, h.limit) || h.limit == 0)
        return {};
    h.known = true;
    // Rounded to the nearest tenth in whole numbers, except just below the warning, where a
    // rounded 80.0 would disagree with the colour: that stays 79.9.
    h.warning = h.current * 100 >= qint64(PoolHeadroom::WarningPercent) * h.limit;
    h.tenthsPercent = (h.current * 2000 / h.limit + 1) / 2;
    if (!h.warning)
        h.tenthsPercent = qMin(h.tenthsPercent, qint64(PoolHeadroom::WarningPercent) * 10 - 1);
    h.text = QStringLiteral("%1 / %2（%3.%4%）")
                 .arg(h.current)
                 .arg(h.limit)
                 .arg(h.tenthsPercent / 10)
                 .arg(h.tenthsPercent % 10);
    return h;
}
