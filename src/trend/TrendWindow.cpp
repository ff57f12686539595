/*
 * Shows one sensor's temperature and humidity over a chosen range and keeps it current. The
 * constructor builds the range buttons, a chart with two lines, two red-point series and three
 * axes, then calls load(). load() asks the reader for the whole range under a ticket. received()
 * matches each result to the pending load or refresh ticket, replaces or merges the readings,
 * trims them to the range, redraws and rearms the single-shot refresh timer. redraw() thins the
 * readings to about one per plot column, and showTimeRange() rebuilds the hand-made time ticks.
 * Hovering shows the nearest reading, and exports write through QSaveFile.
 */
#include "TrendWindow.h"
#include "SensorNames.h"
#include "TrendReduce.h"

#include <QButtonGroup>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QScatterSeries>
#include <QStandardPaths>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace {

const QString LoadingText = QStringLiteral("加载中…");

// A tick's position in milliseconds since the epoch and the label drawn at it.
struct TimeTick {
    qint64 at;
    QString label;
};

// Ticks a reader can name: every 10 minutes for an hour, every hour for 8 hours, every third
// hour of the day for 24, midnights for a week, all on this PC's local wall clock (whole
// hours and midnights stay whole across a daylight-saving change). A midnight names its day.
QList<TimeTick> timeTicks(TrendWindow::Range range, qint64 from, qint64 to)
{
    QList<TimeTick> out;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(from);
    // Seven days get one tick per local midnight, walked day by day from the date of `from` so
    // that daylight-saving days stay whole.
    if (range == TrendWindow::Days7) {
        const QLocale zh(QLocale::Chinese, QLocale::China);
        // The walk starts at the midnight on or before `from`, which the check below skips. With
        // `from` on a Monday at 14:30, the Monday midnight is dropped and the first tick falls on
        // Tuesday 00:00.
        for (QDate d = first.date();; d = d.addDays(1)) {
            const qint64 t = d.startOfDay().toMSecsSinceEpoch();
            if (t > to)
                break;
            if (t > from) // the axis starts a category there, not at a tick
                out.append({t, zh.toString(d, QStringLiteral("MM-dd ddd"))});
        }
        return out;
    }
    // The tick spacing is 10 minutes for one hour, 60 for eight hours and 180 for twenty-four.
    const int stepMinutes = range == TrendWindow::Hour1    ? 10
                            : range == TrendWindow::Hours8 ? 60
                                                           : 180;
    QStringList labels;
    // The walk starts at the whole hour of `from` and steps by at most an hour. Three-hour ticks
    // come from the wall-clock filter below rather than from the step, so they land on 03:00,
    // 06:00 and so on. For example, from 14:00 the walk skips 14:00 (840 % 180 = 120) and keeps
    // 15:00 (900 % 180 = 0).
    for (QDateTime t(first.date(), QTime(first.time().hour(), 0)); t.toMSecsSinceEpoch() <= to;
         t = t.addSecs(std::min(stepMinutes, 60) * 60)) {
        const QTime clock = t.time();
        // Ticks at or before `from`, and wall-clock times off the step, are left out.
        if (t.toMSecsSinceEpoch() <= from || (clock.hour() * 60 + clock.minute()) % stepMinutes)
            continue;
        // A midnight carries the day's date instead of 00:00.
        const QString label = clock == QTime(0, 0) ? t.toString(QStringLiteral("MM-dd"))
                                                   : t.toString(QStringLiteral("HH:mm"));
        // The hour a daylight-saving change repeats: the axis takes each label once.
        if (labels.contains(label))
            continue;
        labels.append(label);
        out.append({t.toMSecsSinceEpoch(), label});
    }
    return out;
}

// NaN is shown as a dash; any other value is shown with up to ten significant digits in the
// shortest form.
QString number(double v)
{
    return std::isnan(v) ? QStringLiteral("—") : QString::number(v, 'g', 10);
}

// Hovering over the plot asks the window for the nearest reading.
class TrendChartView : public QChartView {
public:
    // Mouse tracking delivers move events without a button held, so hovering alone updates the
    // reading.
    TrendChartView(QChart *chart, std::function<void(qint64)> hovered, QWidget *parent)
        : QChartView(chart, parent), m_hovered(std::move(hovered))
    {
        setMouseTracking(true);
        setRenderHint(QPainter::Antialiasing);
    }

protected:
    void mouseMoveEvent(QMouseEvent *e) override
    {
        QChartView::mouseMoveEvent(e);
        // Moves outside the plot area, or with no series to map through, change nothing.
        if (chart()->series().isEmpty() || !chart()->plotArea().contains(e->position()))
            return;
        // Every series is attached to the same time axis, so mapping through the first one gives
        // the time for the pointer's x.
        const QPointF v = chart()->mapToValue(e->position(), chart()->series().first());
        m_hovered(qint64(v.x()));
        // toolTip() is read after the callback, which has just set the view's tooltip through
        // showReadingNear.
        QToolTip::showText(e->globalPosition().toPoint(), toolTip(), this);
    }

private:
    std::function<void(qint64)> m_hovered;
};

} // namespace

TrendWindow::TrendWindow(const QelvaroSettings &settings, qint64 sensorId,
                         std::function<quint32()> refreshPeriodMs, QWidget *parent, Range range)
    : QWidget(parent, Qt::Window), m_sensorId(sensorId), m_period(std::move(refreshPeriodMs)),
      m_reader(new TrendReader(settings, sensorId, this)), m_range(range)
{
    // A named sensor by its name, its id beside it for whoever compares with the database.
    const QString id = QString::number(sensorId);
    const SensorNames names(settings.sensorNames);
    const QString sensor = names.isNamed(id)
                               ? QStringLiteral("%1（探头 %2）").arg(names.sensorLabel(id), id)
                               : QStringLiteral("探头 %1").arg(id);
    setWindowTitle(QStringLiteral("趋势图 - ") + sensor);
    resize(900, 520);

    auto *bar = new QHBoxLayout;
    m_ranges = new QButtonGroup(this);
    const QString captions[] = {QStringLiteral("1 小时"), QStringLiteral("8 小时"),
                                QStringLiteral("24 小时"), QStringLiteral("7 天")};
    // Range values 0 to 3 index the captions and serve as button ids, so idClicked's id converts
    // straight back to a Range.
    for (int r = Hour1; r <= Days7; ++r) {
        auto *b = new QPushButton(captions[r], this);
        b->setCheckable(true);
        b->setAutoDefault(false);
        m_ranges->addButton(b, r);
        bar->addWidget(b);
    }
    // Marks the range the window opens with; later clicks are reflected by the exclusive group.
    m_ranges->button(m_range)->setChecked(true);
    bar->addStretch(1);
    auto *png = new QPushButton(QStringLiteral("导出 PNG…"), this);
    auto *csv = new QPushButton(QStringLiteral("导出 CSV…"), this);
    bar->addWidget(png);
    bar->addWidget(csv);

    m_chart = new QChart;
    m_chart->setTitle(sensor + QStringLiteral(" 温湿度趋势"));
    m_chart->legend()->setAlignment(Qt::AlignBottom);
    // Lines as lines, points as the points they stand for.
    m_chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    m_temperature = new QLineSeries(m_chart);
    m_temperature->setName(QStringLiteral("温度"));
    m_temperature->setColor(QColor(0x1f, 0x5f, 0xbf));
    m_moisture = new QLineSeries(m_chart);
    m_moisture->setName(QStringLiteral("湿度"));
    m_moisture->setColor(QColor(0x2e, 0x8b, 0x57));
    m_temperatureOut = new QScatterSeries(m_chart);
    m_temperatureOut->setName(QStringLiteral("温度超差"));
    m_moistureOut = new QScatterSeries(m_chart);
    m_moistureOut->setName(QStringLiteral("湿度超差"));
    for (QScatterSeries *s : {m_temperatureOut, m_moistureOut}) {
        s->setColor(Qt::red);
        s->setBorderColor(Qt::red);
        s->setMarkerSize(7);
    }
    m_temperatureOut->setMarkerShape(QScatterSeries::MarkerShapeCircle);
    m_moistureOut->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    for (QAbstractSeries *s :
         {static_cast<QAbstractSeries *>(m_temperature), static_cast<QAbstractSeries *>(m_moisture),
          static_cast<QAbstractSeries *>(m_temperatureOut),
          static_cast<QAbstractSeries *>(m_moistureOut)})
        m_chart->addSeries(s);
    // Labels of our own on ticks of our own: a date-time axis only divides its range evenly.
    m_timeAxis = new QCategoryAxis(m_chart);
    m_timeAxis->setTitleText(QStringLiteral("时间"));
    // Puts each label on its category's end value, which appendTicks sets to the tick time,
    // instead of between boundaries.
    m_timeAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    m_temperatureAxis = new QValueAxis(m_chart);
    m_temperatureAxis->setTitleText(QStringLiteral("温度 (°C)"));
    m_temperatureAxis->setLabelFormat(QStringLiteral("%.1f"));
    m_moistureAxis = new QValueAxis(m_chart);
    m_moistureAxis->setTitleText(QStringLiteral("湿度 (%RH)"));
    m_moistureAxis->setLabelFormat(QStringLiteral("%.1f"));
    m_chart->addAxis(m_timeAxis, Qt::AlignBottom);
    m_chart->addAxis(m_temperatureAxis, Qt::AlignLeft);
    m_chart->addAxis(m_moistureAxis, Qt::AlignRight);
    // Temperature and its out-of-tolerance points share the left axis; humidity and its points use
    // the right one.
    for (QXYSeries *s :
         {static_cast<QXYSeries *>(m_temperature), static_cast<QXYSeries *>(m_temperatureOut)}) {
        s->attachAxis(m_timeAxis);
        s->attachAxis(m_temperatureAxis);
    }
    for (QXYSeries *s :
         {static_cast<QXYSeries *>(m_moisture), static_cast<QXYSeries *>(m_moistureOut)}) {
        s->attachAxis(m_timeAxis);
        s->attachAxis(m_moistureAxis);
    }
    m_view = new TrendChartView(
        m_chart, [this](qint64 t) { showReadingNear(t); }, this);

    // As a child of the view rather than of a layout, the status label floats over the chart where
    // setStatus places it.
    m_status = new QLabel(m_view);
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setWordWrap(true);
    m_status->setAutoFillBackground(true);
    m_status->setMargin(12);
    m_hover = new QLabel(this);
    m_hover->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notice = new QLabel(this);
    m_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_notice->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_hover, 1);
    bottom->addWidget(m_notice);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(m_view, 1);
    layout->addLayout(bottom);

    // idClicked fires only on user clicks; setRange also covers changes made from code.
    connect(m_ranges, &QButtonGroup::idClicked, this, [this](int id) { setRange(Range(id)); });
    connect(png, &QPushButton::clicked, this, [this] { chooseExportFile(true); });
    connect(csv, &QPushButton::clicked, this, [this] { chooseExportFile(false); });
    connect(m_reader, &TrendReader::finished, this, &TrendWindow::received);
    // Single-shot timing means each refresh is armed only after the previous result is handled, so
    // at most one refresh is pending.
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        // The period is asked again on every timeout. While it is zero the window reads nothing
        // and only rearms.
        if (m_period && m_period() > 0)
            refresh();
        else
            scheduleRefresh();
    });

    // The first load happens during construction, so readings are requested before the window is
    // shown.
    load();
}

TrendWindow::~TrendWindow() = default;

// Returns milliseconds; for example, eight hours is 28,800,000. Days7, and any value outside the
// enum, fall through to seven days.
qint64 TrendWindow::rangeMs(Range range)
{
    switch (range) {
    case Hour1:
        return 3600LL * 1000;
    case Hours8:
        return 8 * 3600LL * 1000;
    case Hours24:
        return 24 * 3600LL * 1000;
    case Days7:
        break;
    }
    return 7 * 24 * 3600LL * 1000;
}

// Moves the checked button only when the change did not come from a click, then reloads the range.
void TrendWindow::setRange(Range range)
{
    m_range = range;
    if (m_ranges->checkedId() != range)
        m_ranges->button(range)->setChecked(true);
    load();
}

// Stopping the timer and clearing the refresh ticket means a refresh that comes back late is
// dropped as superseded.
void TrendWindow::load()
{
    m_refreshTimer.stop();
    m_refreshTicket = 0;
    m_loadTicket = m_reader->readLatest(rangeMs(m_range));
    // The range being loaded, empty until its readings come; nothing hovered in it yet.
    m_readings.clear();
    for (QXYSeries *s :
         {static_cast<QXYSeries *>(m_temperature), static_cast<QXYSeries *>(m_moisture),
          static_cast<QXYSeries *>(m_temperatureOut), static_cast<QXYSeries *>(m_moistureOut)})
        s->clear();
    m_hover->clear();
    m_view->setToolTip({});
    // The previous end is kept, so the axis shows the old end until the new readings arrive. Only
    // the very first load falls back to this PC's clock.
    if (m_end == 0)
        m_end = QDateTime::currentMSecsSinceEpoch();
    showTimeRange(m_end - rangeMs(m_range), m_end);
    setStatus(LoadingText, false);
}

void TrendWindow::refresh()
{
    // While a full load is pending, its result will replace the readings anyway.
    if (loading())
        return;
    // From the latest reading shown on: readings at that very time come again and are skipped.
    m_refreshTicket = m_readings.isEmpty()
                          ? m_reader->readLatest(rangeMs(m_range))
                          : m_reader->read(QDateTime::fromMSecsSinceEpoch(m_readings.last().time));
}

void TrendWindow::scheduleRefresh()
{
    // Without a period the monitor takes in nothing either; look again for a new one later.
    const quint32 period = m_period ? m_period() : 0;
    // The delay is capped at a day to fit QTimer's int milliseconds. A period of 0 waits 1,000 ms,
    // and 100,000,000 becomes 86,400,000.
    m_refreshTimer.start(int(std::min<quint32>(period > 0 ? period : 1000, 24 * 3600 * 1000)));
}

void TrendWindow::received(const TrendBatch &batch)
{
    // A full load replaces the readings outright.
    if (batch.ticket == m_loadTicket) {
        m_loadTicket = 0;
        if (batch.error.isEmpty()) {
            m_readings = batch.readings;
            // The range end follows the newest reading's server-stamped time, not this PC's clock.
            m_end =
                m_readings.isEmpty() ? QDateTime::currentMSecsSinceEpoch() : m_readings.last().time;
            setStatus(m_readings.isEmpty() ? QStringLiteral("此范围内没有读数") : QString(), false);
        } else {
            m_readings.clear();
            showFailure(batch);
        }
    } else if (batch.ticket == m_refreshTicket) {
        m_refreshTicket = 0;
        if (!batch.error.isEmpty()) {
            showFailure(batch);
        } else {
            // Reading again from the last time returns that time's readings a second time. Ids
            // distinguish them from new ones stamped at the same millisecond. With 7 and 8 shown
            // at 1000, a batch of (1000,7), (1000,9) and (1060,10) appends 9 and 10.
            const qint64 last = m_readings.isEmpty() ? 0 : m_readings.last().time;
            QList<qint64> seen; // ids already shown at the latest time
            for (auto it = m_readings.crbegin(); it != m_readings.crend() && it->time == last; ++it)
                seen.append(it->id);
            for (const TrendReading &r : batch.readings) {
                if (r.time > last || (r.time == last && !seen.contains(r.id)))
                    m_readings.append(r);
            }
            if (!m_readings.isEmpty())
                m_end = m_readings.last().time;
            // Readings older than one range before the new end are dropped. lower_bound relies on
            // the list staying sorted by time, so with one hour ending at 10:00, everything before
            // 09:00 goes.
            const qint64 from = m_end - rangeMs(m_range);
            const auto keep =
                std::lower_bound(m_readings.cbegin(), m_readings.cend(), from,
                                 [](const TrendReading &r, qint64 t) { return r.time < t; });
            m_readings.erase(m_readings.cbegin(), keep);
            setStatus(m_readings.isEmpty() ? QStringLiteral("此范围内没有读数") : QString(), false);
        }
    } else {
        // Results with any other ticket are ignored, with no redraw and no rearming.
        return; // superseded
    }
    // Only reads that succeed move the time quoted in failure messages.
    if (batch.error.isEmpty())
        m_lastGoodRead = QDateTime::currentDateTime();
    redraw();
    // Rearmed after failures too, so a lost connection is tried again at the next period.
    scheduleRefresh();
    emit updated();
}

void TrendWindow::redraw()
{
    // The end passed on lies one millisecond past m_end.
    const qint64 to = m_end + 1;
    const qint64 from = m_end - rangeMs(m_range);
    // Asks for about one point per pixel column of the plot, and never fewer than 100.
    const int columns = std::max(100, int(m_chart->plotArea().width()));

    QList<QPointF> line, red;
    double low = qInf(), high = -qInf();
    auto fill = [&](TrendQuantity q, QLineSeries *series, QScatterSeries *outSeries,
                    QValueAxis *axis) {
        line.clear();
        red.clear();
        low = qInf();
        high = -qInf();
        // ReduceForDrawing returns indices into m_readings, so every drawn point is a real
        // reading.
        for (qsizetype i : ReduceForDrawing(m_readings, q, from, to, columns)) {
            const TrendReading &r = m_readings[i];
            const bool temperature = q == TrendQuantity::Temperature;
            const double v = temperature ? r.temperature : r.moisture;
            line.append(QPointF(double(r.time), v));
            if (temperature ? r.temperatureOut() : r.moistureOut())
                red.append(QPointF(double(r.time), v));
            low = std::min(low, v);
            high = std::max(high, v);
        }
        series->replace(line);
        outSeries->replace(red);
        // With no points the axis gets a fixed 0 to 1 range instead of infinities.
        if (line.isEmpty()) {
            axis->setRange(0, 1);
        } else {
            // Pads by at least 0.5 and rounds outward to whole numbers. With values from 20.3 to
            // 24.8, 4.5 × 0.08 = 0.36 is below 0.5, so the axis runs from 19 to 26.
            const double pad = std::max(0.5, (high - low) * 0.08);
            axis->setRange(std::floor(low - pad), std::ceil(high + pad));
        }
    };
    fill(TrendQuantity::Temperature, m_temperature, m_temperatureOut, m_temperatureAxis);
    fill(TrendQuantity::Moisture, m_moisture, m_moistureOut, m_moistureAxis);
    showTimeRange(from, m_end);
}

void TrendWindow::showTimeRange(qint64 from, qint64 to)
{
    // A fiftieth of the range each side (15 px of a 760 px plot) keeps the oldest and the
    // newest markers whole inside the plot.
    const qint64 pad = (to - from) / 50;
    // For 24 hours the pad is 86,400,000 / 50 = 1,728,000 ms, about 29 minutes on each side.
    const qint64 low = from - pad, high = to + pad;
    // Every old category is removed first, so ticks from the previous range or end never linger.
    for (const QString &label : m_timeAxis->categoriesLabels())
        m_timeAxis->remove(label);
    // The start value is the padded low, so the first category begins at the axis's left edge.
    m_timeAxis->setStartValue(double(low));
    // Ticks in the range itself, not in the margins: a tick at the very edge has no room for
    // its label, and a day's range plus a margin would hold one hour twice.
    for (const TimeTick &t : timeTicks(m_range, from, to))
        m_timeAxis->append(t.label, double(t.at));
    m_timeAxis->setRange(double(low), double(high));
}

void TrendWindow::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    // The status label is outside any layout, so it is re-centred by hand whenever the window
    // resizes.
    setStatus(m_status->text(), m_statusFailure);
}

void TrendWindow::setStatus(const QString &text, bool failure)
{
    // The failure flag is kept so that resizing can reapply the same style.
    m_statusFailure = failure;
    m_status->setText(text);
    m_status->setStyleSheet(failure ? QStringLiteral("color: #b00000; background: #fff0f0;")
                                    : QStringLiteral("color: #404040; background: #f4f4f4;"));
    m_status->setVisible(!text.isEmpty());
    if (!text.isEmpty()) {
        m_status->adjustSize();
        // The label is kept within 80% of the view so that long driver messages wrap inside it.
        const QSize s = m_status->sizeHint().boundedTo(m_view->size() * 0.8);
        m_status->setGeometry(QRect(
            QPoint((m_view->width() - s.width()) / 2, (m_view->height() - s.height()) / 2), s));
        m_status->raise();
    }
}

QString TrendWindow::chartTitle() const
{
    return m_chart->title();
}

QString TrendWindow::statusText() const
{
    // Visibility is judged relative to the window, so the answer holds even while the window
    // itself is hidden.
    return m_status->isVisibleTo(const_cast<TrendWindow *>(this)) ? m_status->text() : QString();
}

QString TrendWindow::hoverText() const
{
    return m_hover->text();
}

QString TrendWindow::noticeText() const
{
    return m_notice->text();
}

void TrendWindow::setNotice(const QString &text, bool failure)
{
    m_notice->setText(text);
    m_notice->setStyleSheet(failure ? QStringLiteral("color: #b00000;") : QString());
}

// logonFailed separates a failed connection from a failed query. simplified() folds the driver's
// message onto one line.
void TrendWindow::showFailure(const TrendBatch &batch)
{
    // The readings already drawn stay; the next read that succeeds takes the text away.
    const QString what =
        batch.logonFailed ? QStringLiteral("数据库连接失败：") : QStringLiteral("读取失败：");
    const QString last = m_lastGoodRead.isValid()
                             ? m_lastGoodRead.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                             : QStringLiteral("无");
    setStatus(what + batch.error.simplified() + QStringLiteral("\n上次成功读取：") + last, true);
}

void TrendWindow::showReadingNear(qint64 time)
{
    if (m_readings.isEmpty())
        return;
    auto it = std::lower_bound(m_readings.cbegin(), m_readings.cend(), time,
                               [](const TrendReading &r, qint64 t) { return r.time < t; });
    // lower_bound gives the first reading at or after the time; it steps back when none is left or
    // the earlier one is strictly closer. With readings at 100 and 160, a time of 125 picks 100
    // and a time of 130 picks 160, so ties go to the later reading.
    if (it == m_readings.cend() ||
        (it != m_readings.cbegin() && time - (it - 1)->time < it->time - time))
        --it;
    const TrendReading &r = *it;
    const QString text =
        QStringLiteral("%1   温度 %2 °C%3   湿度 %4 %RH%5")
            .arg(QDateTime::fromMSecsSinceEpoch(r.time).toString(
                     QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                 number(r.temperature),
                 r.temperatureOut() ? QStringLiteral("（超差 %1）").arg(number(r.temperatureDif))
                                    : QString(),
                 number(r.moisture),
                 r.moistureOut() ? QStringLiteral("（超差 %1）").arg(number(r.moistureDif))
                                 : QString());
    m_hover->setText(text);
    // The same text becomes the view's tooltip, which TrendChartView shows at the pointer.
    m_view->setToolTip(text);
}

bool TrendWindow::exportPng(const QString &path)
{
    QSaveFile f(path);
    // QSaveFile replaces the target only on commit, so a failed export leaves any existing file as
    // it was. grab() includes the status label, since it is a child of the view.
    if (!f.open(QIODevice::WriteOnly) || !m_view->grab().save(&f, "PNG") || !f.commit()) {
        setNotice(QStringLiteral("无法写入 %1").arg(QDir::toNativeSeparators(path)), true);
        return false;
    }
    setNotice(QStringLiteral("已导出到 %1").arg(QDir::toNativeSeparators(path)), false);
    return true;
}

bool TrendWindow::exportCsv(const QString &path)
{
    QSaveFile f(path);
    const QByteArray bytes = TrendCsv(m_sensorId, m_readings);
    // A short write counts as a failure, the same as a failed open or commit.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit()) {
        setNotice(QStringLiteral("无法写入 %1").arg(QDir::toNativeSeparators(path)), true);
        return false;
    }
    setNotice(QStringLiteral("已导出到 %1").arg(QDir::toNativeSeparators(path)), false);
    return true;
}

void TrendWindow::chooseExportFile(bool png)
{
    // The suggested name holds the sensor id and the current local time to the minute.
    const QString name =
        QStringLiteral("趋势_%1_%2.%3")
            .arg(m_sensorId)
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmm")),
                 png ? QStringLiteral("png") : QStringLiteral("csv"));
    // In the user's documents, not wherever the program happened to be started.
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(name);
    const QString path = QFileDialog::getSaveFileName(
        this, png ? QStringLiteral("导出 PNG") : QStringLiteral("导出 CSV"), suggested,
        png ? QStringLiteral("PNG 图像 (*.png)") : QStringLiteral("CSV 文件 (*.csv)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    if (png)
        exportPng(path);
    else
        exportCsv(path);
}
