#include "StaleRows.h"

#include "StaleSensors.h"

#include <QTreeWidget>

void MarkStaleRows(QTreeWidget *list, const StaleResult &stale)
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
        if (IsStaleRow(item) == marked && item->toolTip(0) == tip)
            continue;
        item->setData(0, StaleRowRole, marked ? QVariant(true) : QVariant());
        for (int c = 0; c < list->columnCount(); ++c)
            item->setToolTip(c, tip);
    }
}

bool IsStaleRow(const QTreeWidgetItem *item)
{
    return item->data(0, StaleRowRole).toBool();
}
