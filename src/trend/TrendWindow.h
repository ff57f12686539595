#pragma once

#include "QelvaroSettings.h"
#include "TrendReadings.h"

#include <QTimer>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QChart;
class QChartView;
class QCategoryAxis;
class QLabel;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

// One sensor's temperature and humidity against time: a line per quantity on its own value
// axis, out-of-tolerance readings as red points, a chosen range back from the newest reading
// (the server's clock stamped it; this PC's may differ). It reads on a connection of its own
// off the window's thread and takes in new readings at the given period (the climate
// monitor's; 0 takes in none). Loading and failures show in the window itself.
class TrendWindow : public QWidget {
    Q_OBJECT
public:
    enum Range { Hour1, Hours8, Hours24, Days7 };

    TrendWindow(const QelvaroSettings &settings, qint64 sensorId,
                std::function<quint32()> refreshPeriodMs, QWidget *parent = nullptr,
                Range range = Hours24);
    ~TrendWindow() override;

    qint64 sensorId() const { return m_sensorId; }
    Range range() const { return m_range; }
    // Loads the range afresh.
    void setRange(Range range);
    static qint64 rangeMs(Range range);

    // A full load of the range has not come back yet.
    bool loading() const { return m_loadTicket != 0; }
    // What the window says over the chart: "加载中…", "数据库连接失败：" or "读取失败：" with the
    // driver's message (until a read succeeds), or empty.
    QString statusText() const;
    QString chartTitle() const;
    // The reading shown for the pointer's last position.
    QString hoverText() const;
    // Where the last export went, or why it failed.
    QString noticeText() const;
    // The time the range ends at: the newest reading's, or this PC's while there is none.
    qint64 rangeEnd() const { return m_end; }
    // The readings of the range, oldest first.
    const QList<TrendReading> &readings() const { return m_readings; }
    QChartView *chartView() const { return m_view; }

    // The nearest reading to a time, as hovering there shows it.
    void showReadingNear(qint64 time);
    // Where the file went, or why it could not be written, shows beside the hover line.
    bool exportPng(const QString &path);
    bool exportCsv(const QString &path);

signals:
    // A load or a refresh came back and is drawn (or its failure shown).
    void updated();

protected:
    void resizeEvent(QResizeEvent *e) override;

private:
    void load();
    void refresh();
    void scheduleRefresh();
    void received(const TrendBatch &batch);
    void redraw();
    void showTimeRange(qint64 from, qint64 to);
    void setStatus(const QString &text, bool failure);
    void showFailure(const TrendBatch &batch);
    void setNotice(const QString &text, bool failure);
    void chooseExportFile(bool png);

    qint64 m_sensorId;
    std::function<quint32()> m_period;
    TrendReader *m_reader;
    Range m_range = Hours24;
    quint64 m_loadTicket = 0;    // full load under way
    quint64 m_refreshTicket = 0; // refresh under way
    QList<TrendReading> m_readings;
    qint64 m_end = 0;         // where the range ends
    QDateTime m_lastGoodRead; // this PC's clock, for people to read
    QTimer m_refreshTimer;

    QButtonGroup *m_ranges;
    QChart *m_chart;
    QChartView *m_view;
    QLineSeries *m_temperature;
    QLineSeries *m_moisture;
    QScatterSeries *m_temperatureOut;
    QScatterSeries *m_moistureOut;
    QCategoryAxis *m_timeAxis;
    QValueAxis *m_temperatureAxis;
    QValueAxis *m_moistureAxis;
    QLabel *m_status; // over the chart
    bool m_statusFailure = false;
    QLabel *m_hover;  // below it
    QLabel *m_notice; // beside the hover line
};
