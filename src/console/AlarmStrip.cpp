#include "AlarmStrip.h"

#include "AlarmStates.h"
#include "LoginName.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

namespace {

// Inside the strip: two text lines on the left, then "搁置", then "确认报警" in the slot of the
// hidden cancel button, level with "确定".
constexpr int ButtonTop = 3, ButtonHeight = 25, AckWidth = 75, ShelveWidth = 44, Gap = 3;
constexpr int LineHeight = 16;

QString durationCaption(std::chrono::minutes d)
{
    if (d < std::chrono::hours(1))
        return QStringLiteral("%1 分钟").arg(d.count());
    return QStringLiteral("%1 小时").arg(std::chrono::duration_cast<std::chrono::hours>(d).count());
}

} // namespace

AlarmStrip::AlarmStrip(AlarmStates *states, const QRect &area, QWidget *parent)
    : QWidget(parent), m_states(states), m_area(area)
{
    const int textWidth = area.width() - AckWidth - ShelveWidth - 2 * Gap;
    QFont small = font();
    small.setPixelSize(11);
    m_normalText = palette().color(QPalette::WindowText);
    for (int i = 0; i < 2; ++i) {
        m_lines[i] = new QLabel(this);
        m_lines[i]->setFont(small);
        m_lines[i]->setGeometry(0, i * (LineHeight + 1), textWidth, LineHeight);
        m_lines[i]->setTextFormat(Qt::PlainText);
    }
    m_shelve = new QToolButton(this);
    m_shelve->setText(QStringLiteral("搁置"));
    m_shelve->setToolTip(QStringLiteral("搁置一项报警，或查看报警记录"));
    m_shelve->setPopupMode(QToolButton::InstantPopup);
    m_shelve->setGeometry(textWidth + Gap, ButtonTop, ShelveWidth, ButtonHeight);
    m_menu = new QMenu(m_shelve);
    m_shelve->setMenu(m_menu);
    m_history = new QAction(QStringLiteral("报警记录…"), this);
    connect(m_history, &QAction::triggered, this, &AlarmStrip::historyRequested);
    connect(m_menu, &QMenu::aboutToShow, this, &AlarmStrip::buildMenu);

    m_ack = new QPushButton(QStringLiteral("确认报警"), this);
    m_ack->setGeometry(area.width() - AckWidth, ButtonTop, AckWidth, ButtonHeight);
    // Enter on the button itself acknowledges; anywhere else it still presses "确定".
    m_ack->setAutoDefault(true);
    m_ack->setDefault(false);
    connect(m_ack, &QPushButton::clicked, this, [this] { m_states->acknowledgeAll(LoginName()); });

    connect(m_states, &AlarmStates::changed, this, &AlarmStrip::refresh);
    // Until something is active the strip takes no room at all.
    setGeometry(QRect(area.topLeft(), QSize()));
    hide();
    refresh();
}

void AlarmStrip::shareRowWith(QWidget *neighbour)
{
    if (m_neighbour)
        m_neighbour->removeEventFilter(this);
    m_neighbour = neighbour;
    m_neighbourHome = neighbour ? neighbour->geometry() : QRect();
    if (neighbour)
        neighbour->installEventFilter(this);
    refresh();
}

QAction *AlarmStrip::shelveAction(AlarmMonitor m, std::chrono::minutes duration)
{
    buildMenu();
    for (QAction *a : m_menu->actions()) {
        if (!a->menu() || a->menu()->property("monitor").toInt() != int(m))
            continue;
        for (QAction *d : a->menu()->actions())
            if (d->property("minutes").toLongLong() == duration.count())
                return d;
    }
    return nullptr;
}

bool AlarmStrip::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_neighbour && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        refresh();
    return QWidget::eventFilter(watched, event);
}

QString AlarmStrip::describe(AlarmMonitor m, bool full) const
{
    // The line has room for the minute; the tooltip gives the date and the second.
    const QDateTime now = m_states->now();
    auto when = [&](const QDateTime &t) {
        return t.toString(full ? QStringLiteral("yyyy-MM-dd HH:mm:ss")
                          : t.date() == now.date() ? QStringLiteral("HH:mm")
                                                   : QStringLiteral("MM-dd HH:mm"));
    };
    QString text = alarmMonitorCaption(m);
    // Without an answer the last figure may be long gone: say so, keep it for the tooltip.
    const QString detail = !m_states->unknown(m) ? m_states->detail(m)
                           : full ? QStringLiteral("数值未知（上次 %1）").arg(m_states->detail(m))
                                  : QStringLiteral("数值未知");
    switch (m_states->state(m)) {
    case AlarmState::Normal:
        return {};
    case AlarmState::Unacknowledged:
    case AlarmState::Acknowledged:
        if (!detail.isEmpty())
            text += u' ' + detail;
        text += QStringLiteral(" 自") + when(m_states->since(m));
        // On the line the colour says it; the tooltip spells it out.
        if (full && m_states->state(m) == AlarmState::Acknowledged)
            text += QStringLiteral(" 已确认");
        return text;
    case AlarmState::Shelved:
        text += QStringLiteral(" 搁置至") +
                when(m_states->shelvedUntil(m));
        if (m_states->isDue(m) && !detail.isEmpty())
            text += u' ' + detail;
        return text;
    }
    return text;
}

void AlarmStrip::noteDelivery(const AlarmTransition &t)
{
    if (t.kind != AlarmEventKind::Escalated && t.kind != AlarmEventKind::DeliveryFailed)
        return;
    if (m_states->state(t.monitor) == AlarmState::Normal)
        return; // a recovery message: the alarm is gone from the strip already
    m_delivery[t.monitor] = alarmEventCaption(t.kind) + QStringLiteral("：") + t.detail;
    refresh();
}

void AlarmStrip::refresh()
{
    // Unacknowledged alarms first, so the red ones stay in sight when lines run short; a lost
    // database first of all, since it explains the others' unknown figures.
    constexpr AlarmMonitor order[] = {AlarmMonitor::Database, AlarmMonitor::Pool,
                                      AlarmMonitor::Climate, AlarmMonitor::Sampling,
                                      AlarmMonitor::Stale};
    static_assert(std::size(order) == std::size(AllAlarmMonitors));
    QList<AlarmMonitor> active;
    for (bool unack : {true, false})
        for (AlarmMonitor m : order)
            if (m_states->state(m) != AlarmState::Normal &&
                (m_states->state(m) == AlarmState::Unacknowledged) == unack)
                active << m;

    const bool shareLine = m_neighbour && !m_neighbour->isHidden();
    const int lines = shareLine ? 1 : 2;
    QStringList all, tips;
    for (AlarmMonitor m : AllAlarmMonitors)
        if (!active.contains(m))
            m_delivery.remove(m);
    for (AlarmMonitor m : std::as_const(active)) {
        all << describe(m, false);
        tips << describe(m, true);
        if (m_delivery.contains(m))
            tips << QStringLiteral("    ") + m_delivery.value(m);
    }
    const QString tip = tips.join(u'\n');
    for (int i = 0; i < 2; ++i) {
        QLabel *l = m_lines[i];
        QString text;
        bool red = false;
        if (i < lines && i < active.size()) {
            // The last line takes whatever is left.
            const qsizetype take = i == lines - 1 ? active.size() - i : 1;
            text = all.mid(i, take).join(QStringLiteral("；"));
            for (qsizetype k = i; k < i + take; ++k)
                red = red || m_states->state(active[k]) == AlarmState::Unacknowledged;
        }
        l->setText(l->fontMetrics().elidedText(text, Qt::ElideRight, l->width()));
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, red ? QColor(Qt::red) : m_normalText);
        l->setPalette(p);
        l->setToolTip(tip);
    }
    setToolTip(tip);

    const bool show = !active.isEmpty();
    setVisible(show);
    arrange();

    m_attention = m_states->anyUnacknowledged();
    if (m_attention && window()->isVisible())
        QApplication::alert(window());
    // A tick that speaks holds the window for the recording: show why before it starts.
    if (show)
        repaint();
}

void AlarmStrip::arrange()
{
    const bool active = !isHidden();
    setGeometry(active ? m_area : QRect(m_area.topLeft(), QSize()));
    if (m_neighbour) {
        // One line high: the status line's second line (its last good read) stays in its
        // tooltip rather than showing half.
        const QRect lower(m_area.left(), m_area.top() + LineHeight + 1, m_lines[1]->width(),
                          qMin(m_neighbour->fontMetrics().lineSpacing(),
                               m_area.height() - LineHeight - 1));
        m_neighbour->setGeometry(active ? lower : m_neighbourHome);
        if (active)
            m_neighbour->raise();
    }
}

void AlarmStrip::buildMenu()
{
    // Built as it opens, never while one of its entries is being handled; kept while the same
    // monitors are active.
    int active = 0;
    for (AlarmMonitor m : AllAlarmMonitors)
        if (m_states->state(m) != AlarmState::Normal)
            active |= 1 << int(m);
    if (active == m_menuMonitors && !m_menu->isEmpty())
        return;
    m_menuMonitors = active;
    m_menu->clear();
    for (QMenu *sub : m_menu->findChildren<QMenu *>(Qt::FindDirectChildrenOnly))
        delete sub;
    for (AlarmMonitor m : AllAlarmMonitors) {
        if (m_states->state(m) == AlarmState::Normal)
            continue;
        QMenu *sub = m_menu->addMenu(QStringLiteral("搁置 ") + alarmMonitorCaption(m));
        sub->setProperty("monitor", int(m));
        for (std::chrono::minutes d : ShelveChoices) {
            QAction *a = sub->addAction(durationCaption(d));
            a->setProperty("minutes", qlonglong(d.count()));
            connect(a, &QAction::triggered, this,
                    [this, m, d] { m_states->shelve(m, d, LoginName()); });
        }
    }
    if (!m_menu->isEmpty())
        m_menu->addSeparator();
    m_menu->addAction(m_history);
}
