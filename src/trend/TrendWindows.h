#pragma once

#include "QelvaroSettings.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>

class QTreeWidget;
class TrendWindow;

// The open trend windows, one per sensor. They close with this object.
class TrendWindows : public QObject {
    Q_OBJECT
public:
    TrendWindows(const QelvaroSettings &settings, std::function<quint32()> refreshPeriodMs,
                 QObject *parent = nullptr);
    ~TrendWindows() override;

    // Shows the sensor's window, raising the one already open.
    TrendWindow *open(qint64 sensorId);
    TrendWindow *window(qint64 sensorId) const;

    // A double-click on a row of the sensor list, or "趋势图" in the row's context menu, opens
    // the window of the sensor in the row's first column.
    void attach(QTreeWidget *list);
    // One more entry below "趋势图" in that menu, for what is not the row's own.
    void addMenuAction(const QString &caption, std::function<void()> action);

private:
    QelvaroSettings m_settings;
    std::function<quint32()> m_period;
    QHash<qint64, QPointer<TrendWindow>> m_windows;
    QList<std::pair<QString, std::function<void()>>> m_more;
};
