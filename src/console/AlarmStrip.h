#pragma once

#include "AlarmTransition.h"

#include <QMap>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <chrono>

class AlarmStates;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

// The active alarms in the window's bottom row: one line per alarm (which monitor, what, since
// when), red while unacknowledged, in the normal text colour once acknowledged or shelved; the
// whole text in the tooltip when a line has to be cut. "确认报警" acknowledges every alarm
// (Enter or Space on it; it never becomes the window's default button), "搁置" shelves a
// monitor or opens the history. Hidden while every monitor is normal, so the window then looks
// as it always did.
class AlarmStrip : public QWidget {
    Q_OBJECT
public:
    // area: the free part of the bottom row, in the parent's coordinates.
    AlarmStrip(AlarmStates *states, const QRect &area, QWidget *parent);

    // The widget that sits in the same free space while the strip is hidden (the database
    // status line). While the strip shows, that widget keeps the lower text line and the strip
    // the upper one whenever both have something to say.
    void shareRowWith(QWidget *neighbour);

    QPushButton *acknowledgeButton() const { return m_ack; }
    QToolButton *shelveButton() const { return m_shelve; }
    // The text lines as shown (cut to fit), top first; hidden lines are empty.
    QLabel *line(int i) const { return m_lines[i]; }
    // The shelve entry of the menu for an active monitor, or null. Valid until the active
    // monitors change.
    QAction *shelveAction(AlarmMonitor m, std::chrono::minutes duration);
    QAction *historyAction() const { return m_history; }
    // The last word of the escalation about a monitor's alarm (Escalated, DeliveryFailed), shown
    // in the tooltip until that alarm clears.
    void noteDelivery(const AlarmTransition &t);

    // While some alarm is unacknowledged the window's taskbar entry asks for attention.
    bool asksForAttention() const { return m_attention; }

    static constexpr std::chrono::minutes ShelveChoices[] = {std::chrono::minutes(15),
                                                             std::chrono::hours(1),
                                                             std::chrono::hours(8)};

signals:
    void historyRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void arrange();
    void buildMenu();
    QString describe(AlarmMonitor m, bool full) const;

    AlarmStates *m_states;
    QRect m_area;
    QPointer<QWidget> m_neighbour;
    QRect m_neighbourHome;
    QLabel *m_lines[2];
    QPushButton *m_ack;
    QToolButton *m_shelve;
    QMenu *m_menu;
    QAction *m_history;
    QColor m_normalText;
    int m_menuMonitors = -1; // the monitors the menu offers, one bit each
    bool m_attention = false;
    QMap<AlarmMonitor, QString> m_delivery;
};
