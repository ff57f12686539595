#pragma once

#include "AlarmTransition.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class AlarmStates;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The active alarms, read from across the room: a full-width band below the window's bottom
// row, one line per alarm (monitor, what, since when, state) whose whole background says the
// state — red with white text unacknowledged, dark red for a lost database, amber once
// acknowledged, grey while shelved — each line with its own "确认" and "搁置", and "全部确认"
// for all. Up to MaxRows lines show whole; more scroll, with the count above them. While the
// database fails, the status line's whole text sits at the band's foot.
//
// Hidden and zero high while every monitor is normal; heightChanged() tells the window how much
// to grow (it places the band at its old bottom edge, so nothing above moves).
class AlarmBand : public QWidget {
    Q_OBJECT
public:
    AlarmBand(AlarmStates *states, QWidget *parent);

    // Asked before an acknowledgement (of `count` alarms): the user's comment, or nothing when
    // the user thought better of it. Without one, nothing is asked.
    using CommentAsker = std::function<std::optional<QString>(int count)>;
    void setCommentAsker(CommentAsker asker) { m_askComment = std::move(asker); }

    // The database status line: while the band shows, its text moves into the band and the line
    // itself steps aside; back at home when the band hides.
    void shareStatusWith(QLabel *status);

    int rowCount() const { return int(m_rows.size()); }
    AlarmMonitor rowMonitor(int i) const { return m_rows[i].monitor; }
    QLabel *rowText(int i) const { return m_rows[i].text; }
    QWidget *row(int i) const { return m_rows[i].frame; }
    QPushButton *rowAcknowledge(int i) const { return m_rows[i].ack; }
    QToolButton *rowShelve(int i) const { return m_rows[i].shelve; }
    // The line of monitor m, or -1.
    int rowOf(AlarmMonitor m) const;

    QPushButton *acknowledgeAllButton() const { return m_ackAll; }
    QPushButton *historyButton() const { return m_historyButton; }
    QLabel *countLabel() const { return m_count; }
    QLabel *statusText() const { return m_status; }
    QScrollArea *scrollArea() const { return m_scroll; }

    // The shelve entry of a line's menu, or null when m has no line.
    QAction *shelveAction(AlarmMonitor m, std::chrono::minutes duration) const;
    // The last word of the escalation about an alarm, in its line's tooltip until it clears.
    void noteDelivery(const AlarmTransition &t);
    // While some alarm is unacknowledged the window's taskbar entry asks for attention.
    bool asksForAttention() const { return m_attention; }
    // The height the band takes when shown (0 while hidden).
    int bandHeight() const { return m_height; }

    static constexpr int MaxRows = 4;
    static constexpr int RowHeight = 30;
    static constexpr std::chrono::minutes ShelveChoices[] = {
        std::chrono::minutes(15), std::chrono::hours(1), std::chrono::hours(8)};
    // Background and text colour of a line.
    static QColor background(AlarmMonitor m, int state);
    static QColor foreground(AlarmMonitor m, int state);

signals:
    void historyRequested();
    void heightChanged(int height);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Row {
        AlarmMonitor monitor;
        QWidget *frame = nullptr;
        QLabel *text = nullptr;
        QPushButton *ack = nullptr;
        QToolButton *shelve = nullptr;
    };

    void refresh();
    Row makeRow(AlarmMonitor m);
    QString lineText(AlarmMonitor m) const;
    QString tipText(AlarmMonitor m) const;
    void placeStatus();
    void acknowledge(std::optional<AlarmMonitor> m);

    AlarmStates *m_states;
    QPointer<QLabel> m_statusHome;
    const QObject *m_statusObject = nullptr; // the same, for the event filter
    QRect m_statusHomeGeometry;
    QLabel *m_count;
    QLabel *m_status;
    QPushButton *m_ackAll;
    QPushButton *m_historyButton;
    QScrollArea *m_scroll;
    QWidget *m_rowsHost;
    QVBoxLayout *m_rowsLayout;
    QList<Row> m_rows;
    QMap<AlarmMonitor, QString> m_delivery;
    bool m_attention = false;
    int m_height = 0;
    CommentAsker m_askComment;
};
