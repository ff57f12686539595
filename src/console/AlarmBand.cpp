/*
 * Builds and maintains the band of active alarms. Each AlarmStates::changed signal runs refresh,
 * which collects the non-normal monitors with unacknowledged ones first, each group in Order. It
 * reuses the existing Row of each monitor or makes a new one, colours and captions every row, and
 * then calls placeStatus. placeStatus lays out the header, the scroll area and the borrowed status
 * text by hand, resizes the band and emits heightChanged only when the height or size changes.
 * acknowledge counts the unacknowledged targets, asks for a comment if an asker is set, and hands
 * the call to AlarmStates. Delivery notes stay in m_delivery until their monitor leaves the active
 * set.
 */
#include "AlarmBand.h"

#include "AlarmStates.h"
#include "LoginName.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Pixel sizes for the hand-placed layout; header buttons are centred in the header row, (30 - 24)
// / 2 = 3 px from its top.
constexpr int HeaderHeight = 30, ButtonHeight = 24, RowButtonWidth = 64, HeaderButtonWidth = 90,
              Margin = 6, Gap = 4, TextPixels = 15;

// Durations under an hour are shown in minutes, otherwise in whole hours truncated by
// duration_cast: 15 min gives "15 分钟", 8 h gives "8 小时", and 90 min would give "1 小时".
QString durationCaption(std::chrono::minutes d)
{
    if (d < std::chrono::hours(1))
        return QStringLiteral("%1 分钟").arg(d.count());
    return QStringLiteral("%1 小时").arg(std::chrono::duration_cast<std::chrono::hours>(d).count());
}

// A lost database first: it explains the others' unknown figures; then unacknowledged ones.
constexpr AlarmMonitor Order[] = {AlarmMonitor::Database, AlarmMonitor::Pool, AlarmMonitor::Climate,
                                  AlarmMonitor::Sampling, AlarmMonitor::Stale};
// Compares only the counts, so a monitor added to AllAlarmMonitors without a place in Order stops
// the build.
static_assert(std::size(Order) == std::size(AllAlarmMonitors));

} // namespace

// The state arrives as an int and is cast back to AlarmState; only an unacknowledged Database line
// gets the darker red. Normal yields a default, invalid QColor, but refresh only colours rows of
// non-normal monitors.
QColor AlarmBand::background(AlarmMonitor m, int state)
{
    switch (AlarmState(state)) {
    case AlarmState::Unacknowledged:
        return m == AlarmMonitor::Database ? QColor(0x7A, 0x00, 0x00) : QColor(0xD0, 0x10, 0x10);
    case AlarmState::Acknowledged:
        return QColor(0xFF, 0xBF, 0x00);
    case AlarmState::Shelved:
        return QColor(0xA8, 0xA8, 0xA8);
    case AlarmState::Normal:
        break;
    }
    return {};
}

// White text only on the red unacknowledged background, black on amber and grey; the monitor
// argument is ignored.
QColor AlarmBand::foreground(AlarmMonitor, int state)
{
    return AlarmState(state) == AlarmState::Unacknowledged ? QColor(Qt::white) : QColor(Qt::black);
}

// The header widgets, scroll area and status label are direct children placed by placeStatus
// rather than by a layout. The band starts hidden, and the closing refresh sets its visibility and
// height from the current states.
AlarmBand::AlarmBand(AlarmStates *states, QWidget *parent) : QWidget(parent), m_states(states)
{
    m_count = new QLabel(this);
    QFont bold = font();
    bold.setBold(true);
    m_count->setFont(bold);
    m_historyButton = new QPushButton(QStringLiteral("报警记录…"), this);
    // Not auto-default, so focus on this button does not make Enter open the history.
    m_historyButton->setAutoDefault(false);
    connect(m_historyButton, &QPushButton::clicked, this, &AlarmBand::historyRequested);
    m_ackAll = new QPushButton(QStringLiteral("全部确认"), this);
    // Enter on the button itself acknowledges; anywhere else it still presses "确定".
    m_ackAll->setAutoDefault(true);
    m_ackAll->setDefault(false);
    // nullopt tells acknowledge to target every monitor.
    connect(m_ackAll, &QPushButton::clicked, this, [this] { acknowledge(std::nullopt); });

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows host follows the viewport's width, so each row spans the band.
    m_scroll->setWidgetResizable(true);
    // Created without a parent; setWidget below reparents it to the scroll area, which then owns
    // it.
    m_rowsHost = new QWidget;
    m_rowsLayout = new QVBoxLayout(m_rowsHost);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(0);
    m_scroll->setWidget(m_rowsHost);

    m_status = new QLabel(this);
    m_status->setWordWrap(true);
    // Plain text, so the status line's tooltip is shown literally.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette sp = m_status->palette();
    sp.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x00));
    m_status->setPalette(sp);

    // Every state change rebuilds rows, colours, count and height.
    connect(m_states, &AlarmStates::changed, this, &AlarmBand::refresh);
    hide();
    refresh();
}

// Stops watching the previous label if it still exists, then watches the new one. Its current
// geometry is stored as home, the place it returns to when the band hides. A null label detaches
// the status line entirely.
void AlarmBand::shareStatusWith(QLabel *status)
{
    if (m_statusHome)
        m_statusHome->removeEventFilter(this);
    m_statusHome = status;
    m_statusObject = status;
    // Snapshot at call time; later moves of the label are not tracked.
    m_statusHomeGeometry = status ? status->geometry() : QRect();
    if (status)
        status->installEventFilter(this);
    refresh();
}

// Show, hide and tooltip changes of the status label re-place it. The call is queued, so
// placeStatus runs from the event loop after the label has finished handling the event, not in the
// middle of it.
bool AlarmBand::eventFilter(QObject *watched, QEvent *event)
{
    // Compared by address: the label may be part-way through its destruction here, where
    // reading it as a QLabel would be wrong.
    if (watched == m_statusObject &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide ||
         event->type() == QEvent::ToolTipChange))
        QMetaObject::invokeMethod(this, &AlarmBand::placeStatus, Qt::QueuedConnection);
    // Passes the event on, so the label still receives it.
    return QWidget::eventFilter(watched, event);
}

// Counts the unacknowledged alarms among the targets: one monitor, or all. With none, it returns
// without asking. For example, two unacknowledged and one acknowledged under "全部确认" passes 2 to
// the asker. If the asker returns nullopt, nothing is acknowledged. Without an asker the comment
// is empty.
void AlarmBand::acknowledge(std::optional<AlarmMonitor> m)
{
    int count = 0;
    for (AlarmMonitor k : AllAlarmMonitors)
        count += (!m || *m == k) && m_states->state(k) == AlarmState::Unacknowledged;
    if (count == 0)
        return;
    QString comment;
    if (m_askComment) {
        const std::optional<QString> given = m_askComment(count);
        if (!given)
            return;
        comment = *given;
    }
    // Both calls go through AlarmStates, whose changed signal brings the refresh that recolours
    // the rows.
    if (m)
        m_states->acknowledge(*m, LoginName(), comment);
    else
        m_states->acknowledgeAll(LoginName(), comment);
}

// Linear search; refresh builds active from Order with each monitor once, so a monitor has at most
// one row.
int AlarmBand::rowOf(AlarmMonitor m) const
{
    for (int i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].monitor == m)
            return i;
    return -1;
}

// Matches the "minutes" property set in makeRow against the duration in minutes, so hours(1) finds
// the entry stored as 60. Returns null when the monitor has no row or no entry matches.
QAction *AlarmBand::shelveAction(AlarmMonitor m, std::chrono::minutes duration) const
{
    const int i = rowOf(m);
    if (i < 0)
        return nullptr;
    for (QAction *a : m_rows[i].shelve->menu()->actions())
        if (a->property("minutes").toLongLong() == duration.count())
            return a;
    return nullptr;
}

// Only escalations and failed deliveries are noted; a later note for the same monitor replaces the
// earlier one.
void AlarmBand::noteDelivery(const AlarmTransition &t)
{
    if (t.kind != AlarmEventKind::Escalated && t.kind != AlarmEventKind::DeliveryFailed)
        return;
    // A monitor already back to normal has no line, and refresh would drop the note at once
    // anyway.
    if (m_states->state(t.monitor) == AlarmState::Normal)
        return;
    // Event caption, full-width colon, then the transition's detail.
    m_delivery[t.monitor] = alarmEventCaption(t.kind) + QStringLiteral("：") + t.detail;
    refresh();
}

// Times are formatted against AlarmStates::now: a time on the same date shows as "HH:mm", an
// earlier date as "MM-dd HH:mm". Normal returns an empty string.
QString AlarmBand::lineText(AlarmMonitor m) const
{
    const QDateTime now = m_states->now();
    auto when = [&](const QDateTime &t) {
        return t.toString(t.date() == now.date() ? QStringLiteral("HH:mm")
                                                 : QStringLiteral("MM-dd HH:mm"));
    };
    QStringList parts{alarmMonitorCaption(m)};
    // Without an answer the last figure may be long gone: say so, keep it for the tooltip.
    const QString detail = m_states->unknown(m) ? QStringLiteral("数值未知") : m_states->detail(m);
    switch (m_states->state(m)) {
    case AlarmState::Normal:
        return {};
    case AlarmState::Unacknowledged:
    case AlarmState::Acknowledged:
        // Skips a detail that is empty or merely repeats the monitor's caption.
        if (!detail.isEmpty() && detail != alarmMonitorCaption(m))
            parts << detail;
        parts << QStringLiteral("自 ") + when(m_states->since(m));
        parts << (m_states->state(m) == AlarmState::Unacknowledged ? QStringLiteral("未确认")
                                                                   : QStringLiteral("已确认"));
        break;
    case AlarmState::Shelved:
        // A shelved line carries its figure only while isDue reports true.
        if (m_states->isDue(m) && !detail.isEmpty())
            parts << detail;
        parts << QStringLiteral("搁置至 ") + when(m_states->shelvedUntil(m));
        break;
    }
    // Parts are separated by three spaces.
    return parts.join(QStringLiteral("   "));
}

// Unlike the line, the tooltip keeps the last known figure inside "数值未知（上次 …）" and uses full
// timestamps. It omits an invalid start time and puts the delivery note on an indented second
// line.
QString AlarmBand::tipText(AlarmMonitor m) const
{
    const auto full = [](const QDateTime &t) {
        return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    QString text = alarmMonitorCaption(m);
    const QString detail = m_states->detail(m);
    if (!detail.isEmpty())
        text += u' ' +
                (m_states->unknown(m) ? QStringLiteral("数值未知（上次 %1）").arg(detail) : detail);
    if (m_states->since(m).isValid())
        text += QStringLiteral(" 自") + full(m_states->since(m));
    if (m_states->state(m) == AlarmState::Acknowledged)
        text += QStringLiteral(" 已确认");
    if (m_states->state(m) == AlarmState::Shelved)
        text += QStringLiteral(" 搁置至") + full(m_states->shelvedUntil(m));
    if (m_delivery.contains(m))
        text += QStringLiteral("\n    ") + m_delivery.value(m);
    return text;
}

// The frame is parented to the rows host; refresh inserts it into the layout. Each slot captures m
// by value, so a row's buttons act on its own monitor wherever the row moves.
AlarmBand::Row AlarmBand::makeRow(AlarmMonitor m)
{
    Row r;
    r.monitor = m;
    r.frame = new QWidget(m_rowsHost);
    r.frame->setAutoFillBackground(true);
    // A fixed height lets placeStatus size the scroll area as rows × RowHeight.
    r.frame->setFixedHeight(RowHeight);
    auto *lay = new QHBoxLayout(r.frame);
    lay->setContentsMargins(Margin, 2, Margin, 2);
    lay->setSpacing(Gap);
    r.text = new QLabel(r.frame);
    r.text->setTextFormat(Qt::PlainText);
    QFont f = font();
    f.setPixelSize(TextPixels);
    f.setBold(true);
    r.text->setFont(f);
    lay->addWidget(r.text, 1);
    r.ack = new QPushButton(QStringLiteral("确认"), r.frame);
    r.ack->setAutoDefault(false);
    r.ack->setFixedSize(RowButtonWidth, ButtonHeight);
    connect(r.ack, &QPushButton::clicked, this, [this, m] { acknowledge(m); });
    lay->addWidget(r.ack);
    r.shelve = new QToolButton(r.frame);
    r.shelve->setText(QStringLiteral("搁置"));
    r.shelve->setPopupMode(QToolButton::InstantPopup);
    r.shelve->setFixedSize(RowButtonWidth, ButtonHeight);
    auto *menu = new QMenu(r.shelve);
    // One entry per ShelveChoices value, tagged with its minutes for shelveAction.
    for (std::chrono::minutes d : ShelveChoices) {
        QAction *a = menu->addAction(durationCaption(d));
        a->setProperty("minutes", qlonglong(d.count()));
        // Shelving asks for no comment, only the login name.
        connect(a, &QAction::triggered, this,
                [this, m, d] { m_states->shelve(m, d, LoginName()); });
    }
    r.shelve->setMenu(menu);
    lay->addWidget(r.shelve);
    return r;
}

// Two passes, unacknowledged then the rest, each in Order. For example, Pool acknowledged, Climate
// unacknowledged and Database shelved give Climate, Database, Pool.
void AlarmBand::refresh()
{
    QList<AlarmMonitor> active;
    for (bool unack : {true, false})
        for (AlarmMonitor m : Order)
            if (m_states->state(m) != AlarmState::Normal &&
                (m_states->state(m) == AlarmState::Unacknowledged) == unack)
                active << m;
    // Drops delivery notes of monitors no longer active.
    for (AlarmMonitor m : AllAlarmMonitors)
        if (!active.contains(m))
            m_delivery.remove(m);

    // Lines are kept per monitor, so a button under the pointer survives a refresh.
    QList<Row> rows;
    for (AlarmMonitor m : std::as_const(active)) {
        const int i = rowOf(m);
        // takeAt removes the row from m_rows, so what is left afterwards are the rows of monitors
        // now normal.
        rows << (i >= 0 ? m_rows.takeAt(i) : makeRow(m));
    }
    for (const Row &old : std::as_const(m_rows))
        old.frame->deleteLater();
    m_rows = rows;
    for (int i = 0; i < m_rows.size(); ++i) {
        const Row &r = m_rows[i];
        // Removing and reinserting at index i makes the layout order follow m_rows; for a new
        // frame not yet in the layout, the removal does nothing.
        m_rowsLayout->removeWidget(r.frame);
        m_rowsLayout->insertWidget(i, r.frame);
        const int state = int(m_states->state(r.monitor));
        QPalette p = r.frame->palette();
        p.setColor(QPalette::Window, background(r.monitor, state));
        p.setColor(QPalette::WindowText, foreground(r.monitor, state));
        r.frame->setPalette(p);
        // The label gets the same palette so its text takes the foreground colour.
        r.text->setPalette(p);
        r.text->setText(lineText(r.monitor));
        const QString tip = tipText(r.monitor);
        r.frame->setToolTip(tip);
        r.text->setToolTip(tip);
        // Only an unacknowledged line can be acknowledged.
        r.ack->setEnabled(m_states->state(r.monitor) == AlarmState::Unacknowledged);
    }
    const int n = int(m_rows.size());
    // Past MaxRows the count mentions scrolling: 5 rows give "报警 5 条（滚动查看全部）".
    m_count->setText(n > MaxRows ? QStringLiteral("报警 %1 条（滚动查看全部）").arg(n)
                                 : QStringLiteral("报警 %1 条").arg(n));
    m_ackAll->setEnabled(m_states->anyUnacknowledged());

    // Visible only with rows; placeStatus then sets the height to match.
    setVisible(n > 0);
    placeStatus();

    // Recomputed on each refresh; the taskbar alert is raised only while the window is visible.
    m_attention = m_states->anyUnacknowledged();
    if (m_attention && window()->isVisible())
        QApplication::alert(window());
    // A tick that speaks holds the window for the recording: show why before it starts.
    if (n > 0)
        repaint();
}

// The band takes the home label's tooltip only while it shows and that label has both text and
// tooltip. Meanwhile the home label shrinks to a zero size at its top-left corner. When the band
// hides, the label goes back to its stored geometry. Geometry is set only when it differs.
void AlarmBand::placeStatus()
{
    const int n = int(m_rows.size());
    const bool shown = n > 0;
    // The database's word: in the band while it shows, at home otherwise.
    const QString statusText = shown && m_statusHome && !m_statusHome->toolTip().isEmpty() &&
                                       !m_statusHome->text().isEmpty()
                                   ? m_statusHome->toolTip()
                                   : QString();
    if (m_statusHome) {
        const QRect home =
            shown ? QRect(m_statusHomeGeometry.topLeft(), QSize()) : m_statusHomeGeometry;
        if (m_statusHome->geometry() != home)
            m_statusHome->setGeometry(home);
    }
    m_status->setText(statusText);

    // The band spans its parent's width.
    const int w = parentWidget() ? parentWidget()->width() : width();
    if (!shown) {
        // While hidden, the height is 0 and heightChanged fires only on the change to 0.
        if (m_height != 0) {
            m_height = 0;
            resize(w, 0);
            emit heightChanged(0);
        }
        return;
    }
    // At most MaxRows rows are visible: 6 rows give a 120 px scroll area, and the rest scroll.
    const int rowsShown = qMin(n, MaxRows);
    const int rowsHeight = rowsShown * RowHeight;
    m_count->setGeometry(Margin, 0, w / 2, HeaderHeight);
    // "全部确认" sits at the right edge with the history button to its left; with w = 800 they start
    // at x = 704 and x = 610.
    m_ackAll->setGeometry(w - Margin - HeaderButtonWidth, (HeaderHeight - ButtonHeight) / 2,
                          HeaderButtonWidth, ButtonHeight);
    m_historyButton->setGeometry(w - Margin - 2 * HeaderButtonWidth - Gap,
                                 (HeaderHeight - ButtonHeight) / 2, HeaderButtonWidth,
                                 ButtonHeight);
    // The scroll bar appears only on overflow, so rows are not narrowed otherwise.
    m_scroll->setVerticalScrollBarPolicy(n > MaxRows ? Qt::ScrollBarAlwaysOn
                                                     : Qt::ScrollBarAlwaysOff);
    m_scroll->setGeometry(0, HeaderHeight, w, rowsHeight);
    int y = HeaderHeight + rowsHeight;
    int statusHeight = 0;
    if (!statusText.isEmpty()) {
        // The wrapped height at the inner width, plus 4 px, placed 2 px below the rows.
        statusHeight = m_status->heightForWidth(w - 2 * Margin) + 4;
        m_status->setGeometry(Margin, y + 2, w - 2 * Margin, statusHeight);
    }
    m_status->setVisible(statusHeight > 0);
    // Adds a bottom margin; for example, 2 rows without status give 30 + 60 + 6 = 96.
    y += statusHeight + Margin;

    const int height = y;
    // Also resizes when only the width changed, such as after the parent widened.
    if (height != m_height || size() != QSize(w, height)) {
        m_height = height;
        resize(w, height);
        emit heightChanged(height);
    }
}
