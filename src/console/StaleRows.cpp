#include "StaleRows.h"

#include "SensorNames.h"
#include "StaleSensors.h"
#include "Un_WSDMonitor.h"

#include <QTreeWidget>

namespace {

const QString WatchedTip = QStringLiteral("报警探头");

// Marks a watched sensor's row for the tooltip. No icon: the id column's width is fixed and
// an icon beside the check box cut the id ("65910…").
constexpr int WatchedRowRole = Qt::UserRole + 41;

// The first cell's tooltip: the sensor's name, whether the alarms watch it, then `tip`, each
// on a line.
QString FirstTip(const QTreeWidgetItem *item, const SensorNames &names, const QString &tip)
{
    QStringList lines;
    if (names.isNamed(item->text(0)))
        lines << names.sensorLabel(item->text(0));
    if (item->data(0, WatchedRowRole).toBool())
        lines << WatchedTip;
    if (!tip.isEmpty())
        lines << tip;
    return lines.join(u'\n');
}

} // namespace

void MarkWatchedRow(QTreeWidgetItem *item)
{
    const bool watched = IsWatchedSensor(item->text(0), AlarmSensorList);
    if (watched != item->data(0, WatchedRowRole).toBool())
        item->setData(0, WatchedRowRole, watched ? QVariant(true) : QVariant());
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
