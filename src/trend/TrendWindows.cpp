/*
 * Keeps at most one live trend window per sensor id and opens them from a sensor list. open()
 * looks up the window through a guarded pointer, which goes null once a closed window deletes
 * itself, so a closed sensor gets a fresh window and an open one is only brought forward. attach()
 * wires a list's double-click and context menu to open(), and that menu also lists the extra
 * entries registered with addMenuAction(). The destructor deletes whatever windows are still
 * alive.
 */
#include "TrendWindows.h"

#include "TrendWindow.h"

#include <QMenu>
#include <QTreeWidget>

TrendWindows::TrendWindows(const QelvaroSettings &settings,
                           std::function<quint32()> refreshPeriodMs, QObject *parent)
    : QObject(parent), m_settings(settings), m_period(std::move(refreshPeriodMs))
{}

TrendWindows::~TrendWindows()
{
    // Entries of windows that already closed hold null pointers here, and deleting null does
    // nothing.
    for (const QPointer<TrendWindow> &w : std::as_const(m_windows))
        delete w.data();
}

TrendWindow *TrendWindows::window(qint64 sensorId) const
{
    return m_windows.value(sensorId).data();
}

TrendWindow *TrendWindows::open(qint64 sensorId)
{
    // A null result covers both a sensor never opened and one whose window was closed and deleted;
    // either way the hash slot is overwritten below.
    TrendWindow *w = window(sensorId);
    if (!w) {
        w = new TrendWindow(m_settings, sensorId, m_period);
        w->setAttribute(Qt::WA_DeleteOnClose);
        // The console ends when its main window closes, charts open or not.
        w->setAttribute(Qt::WA_QuitOnClose, false);
        m_windows.insert(sensorId, w);
    }
    w->show();
    // Clears only the minimized bit, so a maximized or full-screen window keeps that state when it
    // comes back.
    w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->raise();
    w->activateWindow();
    return w;
}

void TrendWindows::attach(QTreeWidget *list)
{
    const auto openRow = [this](QTreeWidgetItem *item) {
        bool ok = false;
        // The id is the first column's text with its spaces trimmed, so " 42 " opens sensor 42,
        // while an empty or non-numeric cell leaves ok false and opens nothing.
        const qint64 sensor = item ? item->text(0).trimmed().toLongLong(&ok) : 0;
        if (ok)
            open(sensor);
    };
    // Not `activated`: Enter in the list keeps pressing the window's default button.
    connect(list, &QTreeWidget::itemDoubleClicked, this,
            [openRow](QTreeWidgetItem *item, int) { openRow(item); });
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this,
            [this, list, openRow](const QPoint &pos) {
                QTreeWidgetItem *item = list->itemAt(pos);
                if (!item)
                    return;
                QMenu menu(list);
                QAction *chart = menu.addAction(QStringLiteral("趋势图"));
                QList<QAction *> more;
                // m_more is read each time the menu opens, so entries added after attach() still
                // appear, in the order they were added.
                for (const auto &m : std::as_const(m_more))
                    more << menu.addAction(m.first);
                // exec() returns null when the menu is dismissed, which matches neither branch.
                QAction *chosen = menu.exec(list->viewport()->mapToGlobal(pos));
                if (chosen == chart)
                    openRow(item);
                else if (const qsizetype i = more.indexOf(chosen); chosen && i >= 0)
                    m_more.at(i).second();
            });
}

void TrendWindows::addMenuAction(const QString &caption, std::function<void()> action)
{
    m_more.append({caption, std::move(action)});
}
