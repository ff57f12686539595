/*
 * Lets a hook recolour a row's text through the option palette before painting, then draws each
 * cell's right and bottom edges in light grey, so neighbouring cells together close the grid.
 */
#include "ListViewDelegate.h"

#include <QPainter>

ListViewDelegate::ListViewDelegate(QObject *parent, RowColorHook hook)
    : QStyledItemDelegate(parent), m_hook(std::move(hook))
{}

void ListViewDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    if (!m_hook)
        return;
    QColor color = option->palette.color(QPalette::Text);
    m_hook(index.row(), color);
    option->palette.setColor(QPalette::Text, color);
}

void ListViewDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    // Save and restore keep the grey pen from leaking into whatever the view paints next.
    painter->save();
    painter->setPen(QColor(0xC0, 0xC0, 0xC0));
    const QRect r = option.rect;
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
}
