#include "StaleRows.h"

#include "SensorNames.h"
#include "StaleSensors.h"
#include "Un_WSDMonitor.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTreeWidget>

namespace {

const QString WatchedTip = QStringLiteral("报警探头");

// A small bell in amber: visible beside black, red or grey text, never taken for any of them.
QIcon bellIcon()
{
    static const QIcon icon = [] {
        QPixmap pm(14, 14);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xC0, 0x80, 0x00));
        QPainterPath bell;
        bell.moveTo(7, 1.5);
        bell.cubicTo(3.5, 1.5, 3, 5, 3, 8);
        bell.lineTo(1.5, 10.5);
        bell.lineTo(12.5, 10.5);
        bell.lineTo(11, 8);
        bell.cubicTo(11, 5, 10.5, 1.5, 7, 1.5);
        p.drawPath(bell);
        p.drawEllipse(QPointF(7, 12), 1.6, 1.6);
        return QIcon(pm);
    }();
    return icon;
}

// The first cell's tooltip: the sensor's name, the bell's meaning, then `tip`, each on a line.
QString FirstTip(const QTreeWidgetItem *item, const SensorNames &names, const QString &tip)
{
    QStringList lines;
    if (names.isNamed(item->text(0)))
        lines << names.sensorLabel(item->text(0));
    if (!item->icon(0).isNull())
        lines << WatchedTip;
    if (!tip.isEmpty())
        lines << tip;
    return lines.join(u'\n');
}

} // namespace

void MarkWatchedRow(QTreeWidgetItem *item, const SensorNames &names)
{
    const bool watched = IsWatchedSensor(item->text(0), AlarmSensorList);
    if (watched != !item->icon(0).isNull())
        item->setIcon(0, watched ? bellIcon() : QIcon());
    // A stale row's tooltip is MarkStaleRows' to write.
    if (IsStaleRow(item))
        return;
    const QString first = FirstTip(item, names, {});
    if (item->toolTip(0) != first)
        item->setToolTip(0, first);
}

void MarkStaleRows(QTreeWidget *list, const StaleResult &stale, const SensorNames &names)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = list->topLevelItem(i);
        const auto last = stale.lastReading.constFind(item->text(0));
        const bool own = last != stale.lastReading.cend();
        // A stalled table leaves no row trustworthy, watched or not.
        const bool marked = own || stale.tableStalled;
        const QString tip = own ? QStringLiteral("探头数据中断，最后读数 %1")
                                      .arg(last->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                            : marked ? stale.detail
                                     : QString();
        const QString first = FirstTip(item, names, tip);
        if (IsStaleRow(item) == marked && item->toolTip(0) == first && item->toolTip(1) == tip)
            continue;
        item->setData(0, StaleRowRole, marked ? QVariant(true) : QVariant());
        for (int c = 0; c < list->columnCount(); ++c)
            item->setToolTip(c, c == 0 ? first : tip);
    }
}

bool IsStaleRow(const QTreeWidgetItem *item)
{
    return item->data(0, StaleRowRole).toBool();
}
