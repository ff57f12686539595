#pragma once

#include <QStyledItemDelegate>

#include <functional>

// Paints a report-style list: grid lines around every cell, and a per-row hook that may change
// the text colour just before the row is drawn. The list must repaint a row whole when any of
// its cells changes (ReportListView does).
class ListViewDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Called with the row about to be painted and the colour it would be drawn in.
    using RowColorHook = std::function<void(int row, QColor &color)>;

    ListViewDelegate(QObject *parent, RowColorHook hook);
    // An owner that goes away before the list removes its hook first.
    void setRowColorHook(RowColorHook hook) { m_hook = std::move(hook); }

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    RowColorHook m_hook;
};
