#pragma once

#include <QTreeWidget>

// A report-style list whose rows take their text colour from their own cells (the hook of
// ListViewDelegate). Qt repaints only the cells whose data changed, which would leave the other
// cells of a row in their old colour; here a change to any cell repaints its whole row.
class ReportListView : public QTreeWidget {
    Q_OBJECT
public:
    explicit ReportListView(QWidget *parent = nullptr) : QTreeWidget(parent) {}

protected:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
};
