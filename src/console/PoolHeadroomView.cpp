/*
 * Colours each pair's count amber when its headroom reaches the warning level, and shows the
 * headroom on hover. Both react to the read-outs' text changes and tooltip events, so nothing here
 * has to be called after the read-outs are written.
 */
#include "PoolHeadroomView.h"

#include "LabeledEdit.h"
#include "PoolHeadroom.h"

#include <QHelpEvent>
#include <QToolTip>

PoolHeadroomView::PoolHeadroomView(QObject *parent, const QList<Pair> &pairs)
    : QObject(parent), m_pairs(pairs)
{
    for (int i = 0; i < m_pairs.size(); ++i) {
        const Pair &p = m_pairs[i];
        // Recorded before the first refresh, so m_normal[i] keeps the colour the count had at
        // construction; refresh falls back to it once the warning clears.
        m_normal << p.current->color();
        for (LabeledEdit *e : {p.current, p.limit}) {
            e->installEventFilter(this);
            // Either text changing re-evaluates the pair, since the warning depends on both the
            // count and its limit.
            connect(e, &QLineEdit::textChanged, this, [this, i] { refresh(i); });
        }
        refresh(i);
    }
}

QString PoolHeadroomView::headroomTip(const QObject *readOut) const
{
    for (const Pair &p : m_pairs) {
        if (readOut != p.current && readOut != p.limit)
            continue;
        const PoolHeadroom h = PoolHeadroomOf(p.current->text(), p.limit->text());
        return h.known ? p.caption + QStringLiteral("：") + h.text : QString();
    }
    return {};
}

void PoolHeadroomView::refresh(int pair)
{
    const Pair &p = m_pairs[pair];
    const bool warning = PoolHeadroomOf(p.current->text(), p.limit->text()).warning;
    p.current->setColor(warning ? Amber : m_normal[pair]);
}

bool PoolHeadroomView::eventFilter(QObject *watched, QEvent *event)
{
    // Composed on hover rather than kept in the tooltip: the database status line owns that
    // and rewrites it after every tick.
    if (event->type() == QEvent::ToolTip) {
        auto *w = qobject_cast<QWidget *>(watched);
        const QString tip = headroomTip(watched);
        // Only a widget without a tooltip of its own gets the headroom, and returning true
        // consumes the event. Otherwise the event goes on to default handling, which shows the
        // widget's own tooltip.
        if (w && w->toolTip().isEmpty() && !tip.isEmpty()) {
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), tip, w);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
