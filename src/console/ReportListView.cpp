/*
 * Widens every valid change to the full width of its rows, so all cells of each changed row
 * repaint; invalid ranges pass through unchanged.
 */
#include "ReportListView.h"

void ReportListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                                 const QList<int> &roles)
{
    if (!topLeft.isValid() || !bottomRight.isValid()) {
        QTreeWidget::dataChanged(topLeft, bottomRight, roles);
        return;
    }
    const int last = model()->columnCount(topLeft.parent()) - 1;
    QTreeWidget::dataChanged(topLeft.siblingAtColumn(0), bottomRight.siblingAtColumn(last), roles);
}
