/*
 * Tests the chart window that shows one sensor's readings over time, both opened from the
 * console's sensor list and built on its own. Each test makes a LabFixture for the lab database
 * and its settings. A console test first ticks the climate monitor with TickAndWait so the list
 * has rows, then opens charts through the console's TrendWindows child, which keeps one window per
 * sensor. A direct test gives TrendWindow the settings, a sensor number and a callback for its
 * refresh period, where 0 means no refresh. Every test waits until loading() is false, then checks
 * readings(), the status, hover or notice text, or the drawn series and axis.
 */
#include "ConsoleTest.h"
#include "DbWorker.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "TrendWindow.h"
#include "TrendWindows.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLegend>
#include <QMenu>
#include <QMouseEvent>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>

// The chart window as the console opens it from its sensor list.
class TestTrendWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void doubleClickOpensTheRowsSensor();
    void contextMenuOpensTheRowsSensor();
    void enterKeepsClosingTheConsole();
    void lockedDatabaseKeepsMonitorsTicking();
    void failureShowsTheDriversMessage();
    void takesInNewReadingsAtThePeriod();
    void exports();
    void timeAxis_data();
    void timeAxis();
    void legendMarkersAsPlotted();
    void rangeChangeClearsTheHoverLine();
    void databaseLostAndBack();
};

namespace {

// Counts only visible TrendWindow top-levels, so a chart that has been closed but still exists
// does not count.
int trendWindowCount()
{
    int n = 0;
    // The list of top-level widgets also holds the console and any other window; qobject_cast
    // leaves out everything that is not a chart.
    for (QWidget *w : QApplication::topLevelWidgets())
        n += qobject_cast<TrendWindow *>(w) && w->isVisible() ? 1 : 0;
    return n;
}

// Returns the first top-level row whose first column is the sensor number, or null if there is
// none. A sensor can have more than one row, and the earliest one is returned.
QTreeWidgetItem *rowOf(QTreeWidget *list, const QString &sensor)
{
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0) == sensor)
            return list->topLevelItem(i);
    }
    return nullptr;
}

void doubleClick(QTreeWidget *list, QTreeWidgetItem *item)
{
    // Scrolls first so that visualItemRect gives a rectangle inside the viewport, where the
    // synthetic events land.
    list->scrollToItem(item);
    // Away from the check box in the first column.
    const QRect r = list->visualItemRect(item);
    // 150 px in from the row's left edge. If the first column is narrower than that, the point
    // falls in a later column of the same row, which still picks that row.
    const QPoint p(r.left() + 150, r.center().y());
    // As the platform delivers one: press, release, double-click, release (QTest's double
    // click comes while the view still holds the press).
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, p);
    // The double-click event is built by hand and sent directly, between the click's release above
    // and the final release below, which gives the platform's order.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, p, list->viewport()->mapToGlobal(p),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &dbl);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, p);
}

// Second precision, the format the expected CSV and hover text are compared in. Milliseconds are
// dropped, so exports() clears them from its times.
QString timeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Turns UTF-8 literals into QStrings so the Chinese weekday labels in timeAxis_data compare as
// text.
QStringList texts(std::initializer_list<const char *> utf8)
{
    QStringList out;
    for (const char *t : utf8)
        out << QString::fromUtf8(t);
    return out;
}

// Finds a series by its name and casts it without a check; null when no series has that name.
QScatterSeries *scatter(TrendWindow &chart, const QString &name)
{
    for (QAbstractSeries *s : chart.chartView()->chart()->series()) {
        if (s->name() == name)
            return static_cast<QScatterSeries *>(s);
    }
    return nullptr;
}

// A week of readings every 20 minutes up to `newest`, the server's clock (hours behind this
// PC's); the newest one out of tolerance.
void seedWeek(labsim::LabDb &lab, qint64 sensor, const QDateTime &newest)
{
    QList<labsim::Reading> week;
    // k counts down from 504 to 0, which gives 505 readings, oldest first. There are 72 readings a
    // day at 1200 s spacing (86400 / 1200), so k = 504 is exactly seven days before newest.
    for (int k = 7 * 72; k >= 0; --k) {
        labsim::Reading r;
        // Ids rise with time: 1000 for the oldest reading and 1504 for the newest.
        r.id = 1000 + 7 * 72 - k;
        r.sensorId = sensor;
        r.time = newest.addSecs(-1200LL * k);
        // Smooth values that wander, with temperature between 19.3 and 21.7 and moisture between
        // 62.5 and 67.5, so only the std-dif fields mark points as out of tolerance.
        r.temperature = 20.5 + 1.2 * std::sin(k * 0.087);
        r.moisture = 65 + 2.5 * std::cos(k * 0.087);
        // Temperature is out at k = 0 and k = 200 (66 h 40 min before newest). Moisture is out at
        // k = 0 and k = 300 (100 h before). Each out-of-tolerance series therefore has points in
        // the longer ranges and always ends at newest.
        r.temperatureStdDif = k == 0 || k == 200 ? QVariant(2.1) : QVariant(0);
        r.moistureStdDif = k == 0 || k == 300 ? QVariant(-3.4) : QVariant(0);
        week.append(r);
    }
    // A single transaction makes all 505 rows visible to readers at once.
    lab.exec(QStringLiteral("BEGIN"));
    lab.addReadings(week);
    lab.exec(QStringLiteral("COMMIT"));
}

} // namespace

void TestTrendWindow::doubleClickOpensTheRowsSensor()
{
    LabFixture fx;
    BoxRecorder boxes;
    TfrmMain w(fx.settings);
    w.show();
    TickAndWait(w, w.TimerWSD);
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910103"));
    QVERIFY(row);
    auto *trends = w.findChild<TrendWindows *>();
    QVERIFY(trends);

    doubleClick(w.ListView1, row);
    // window() looks up the chart by sensor number, so the same call also proves the double-click
    // opened it.
    TrendWindow *chart = trends->window(65910103);
    QVERIFY(chart && chart->isVisible());
    QCOMPARE(chart->sensorId(), 65910103);
    QCOMPARE(trendWindowCount(), 1);
    QTRY_VERIFY(!chart->loading());
    QCOMPARE(chart->readings().size(), 3); // the seeded readings of the last minutes
    // An empty status means the load ended without an error.
    QVERIFY(chart->statusText().isEmpty());

    // Once per sensor: the open one comes forward again.
    doubleClick(w.ListView1, row);
    // A second double-click on the same row must return the same window pointer, not a second
    // chart.
    QCOMPARE(trends->window(65910103), chart);
    QCOMPARE(trendWindowCount(), 1);
    doubleClick(w.ListView1, rowOf(w.ListView1, QStringLiteral("65920102")));
    QVERIFY(trends->window(65920102));
    QCOMPARE(trends->window(65920102)->sensorId(), 65920102);
    QCOMPARE(trendWindowCount(), 2);
    // No message box came up while any of the charts opened.
    QVERIFY(boxes.boxes.isEmpty());
}

void TestTrendWindow::contextMenuOpensTheRowsSensor()
{
    LabFixture fx;
    TfrmMain w(fx.settings);
    w.show();
    TickAndWait(w, w.TimerWSD);
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910105"));
    QVERIFY(row);
    QString caption;
    // The menu runs its own loop: choose its entry from inside it.
    QTimer::singleShot(0, [&caption] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        caption = menu->actions().value(0)->text();
        // Down from no current entry highlights the first action, so Return triggers the entry
        // whose caption was just read.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // Emitting the signal runs the console's handler as a right-click would, and it returns only
    // after the menu's loop ends, so caption is set by the next line.
    emit w.ListView1->customContextMenuRequested(w.ListView1->visualItemRect(row).center());
    QCOMPARE(caption, QStringLiteral("趋势图"));
    TrendWindow *chart = w.findChild<TrendWindows *>()->window(65910105);
    QVERIFY(chart && chart->isVisible());
    QCOMPARE(trendWindowCount(), 1);
}

void TestTrendWindow::enterKeepsClosingTheConsole()
{
    LabFixture fx;
    BoxRecorder boxes;
    TfrmMain w(fx.settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TickAndWait(w, w.TimerWSD);
    w.ListView1->setFocus();
    w.ListView1->setCurrentItem(w.ListView1->topLevelItem(0));
    // Return on a row closes the console, which shows its closing box, and it must not open a
    // chart for that row.
    QTest::keyClick(w.ListView1, Qt::Key_Return);
    QVERIFY(!w.isVisible());
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("程序结束")});
    QCOMPARE(trendWindowCount(), 0);
}

void TestTrendWindow::lockedDatabaseKeepsMonitorsTicking()
{
    LabFixture fx;
    // The timeout is set before a new TMyDM is built from the settings, and the global MyDM is
    // pointed at it, so the console's connection uses the short timeout.
    fx.settings.dbTimeoutMs = 300;
    fx.dm = std::make_unique<TMyDM>(fx.settings);
    MyDM = fx.dm.get();
    BoxRecorder boxes;
    TfrmMain w(fx.settings);
    w.show();
    TickAndWait(w, w.TimerWSD);
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910101"));
    QVERIFY(row);
    // The writer holds the file: every reader waits for it.
    fx.dm->SQLConn.setConnected(false);
    // Exclusive locking mode keeps the lock after the transaction, BEGIN EXCLUSIVE takes it now,
    // and the delete makes it a write transaction that stays open until the ROLLBACK at the end.
    fx.lab->exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    fx.lab->exec(QStringLiteral("BEGIN EXCLUSIVE"));
    fx.lab->exec(QStringLiteral("delete from b_ctn_autolot"));
    // The number of worker threads before the chart exists, the baseline the close is checked
    // against.
    const int threads = DbWorker::runningThreads();

    doubleClick(w.ListView1, row);
    TrendWindow *chart = w.findChild<TrendWindows *>()->window(65910101);
    QVERIFY(chart);
    // A period of 1 in ledtWSDSX and the 2.6 s wait below are what the check for at least two
    // timeouts rests on. Checking CheckBox3 starts the timer the spy watches.
    w.ledtWSDSX->setText(QStringLiteral("1"));
    QSignalSpy ticks(w.TimerWSD, &WindowTimer::timeout);
    w.CheckBox3->setChecked(true);
    QTest::qWait(2600);
    // The climate monitor went on at its period while the chart waited.
    QVERIFY2(ticks.size() >= 2, qPrintable(QString::number(ticks.size())));
    QVERIFY(chart->loading());
    QCOMPARE(chart->statusText(), QStringLiteral("加载中…"));
    QVERIFY(boxes.boxes.isEmpty());

    // Closing it ends the read, not just the wait for it.
    QElapsedTimer closing;
    closing.start();
    chart->close();
    // close() must return within a second even though the read is still blocked on the lock.
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    // The worker thread of the blocked read must end, which brings the count back to the baseline.
    QTRY_COMPARE_WITH_TIMEOUT(DbWorker::runningThreads(), threads, 1000);
    w.CheckBox3->setChecked(false);
    // Releases the writer's lock so the fixture can clean up the file.
    fx.lab->exec(QStringLiteral("ROLLBACK"));
}

void TestTrendWindow::failureShowsTheDriversMessage()
{
    LabFixture fx;
    BoxRecorder boxes;
    QelvaroSettings s = fx.settings;
    // A file that does not exist in the fixture's folder, so the open fails with SQLite's own
    // message.
    s.dbName = fx.dir.filePath(QStringLiteral("gone.db"));
    TrendWindow chart(s, 65910101, [] { return 0u; });
    chart.show();
    QTRY_VERIFY(!chart.loading());
    QVERIFY2(chart.statusText().contains(QStringLiteral("unable to open database file")),
             qPrintable(chart.statusText()));
    QVERIFY(boxes.boxes.isEmpty());
}

void TestTrendWindow::takesInNewReadingsAtThePeriod()
{
    LabFixture fx;
    quint32 period = 0;
    // The callback captures period by reference, so setting it to 200 later takes effect without
    // rebuilding the window.
    TrendWindow chart(fx.settings, 65910101, [&period] { return period; });
    chart.show();
    QTRY_VERIFY(!chart.loading());
    QCOMPARE(chart.readings().size(), 3);
    QSignalSpy updated(&chart, &TrendWindow::updated);
    // A reading in the same second as the latest shown one, and a newer one.
    labsim::Reading same;
    same.sensorId = 65910101;
    // The same millisecond time as the newest reading the chart shows, to check that a reading
    // equal to the latest one is still taken in.
    same.time = QDateTime::fromMSecsSinceEpoch(chart.readings().last().time);
    fx.lab->addReading(same);
    fx.lab->addSensorReading(65910101, 0, 1);
    // Without a period (the monitor's edit at 0) nothing is taken in.
    QTest::qWait(1500);
    QCOMPARE(updated.size(), 0);
    period = 200;
    // 3 + 2 = 5: both new readings are taken in, including the one with the same time.
    QTRY_COMPARE(chart.readings().size(), 5);
    QVERIFY(chart.readings().last().temperatureOut());
    // Each reading once, however often it is read again.
    QTRY_VERIFY(updated.size() >= 3);
    // Later reads that bring the same rows back must not add them again.
    QCOMPARE(chart.readings().size(), 5);
}

void TestTrendWindow::exports()
{
    LabFixture fx(false);
    const QDateTime now = QDateTime::currentDateTime();
    // Thirty minutes ago with milliseconds cleared, so the times round-trip exactly through the
    // second-precision strings. The readings are at t0, t0+60 s and t0+120 s.
    const QDateTime t0 = now.addSecs(-1800).addMSecs(-now.time().msec());
    const double temperature[] = {19.5, 23.5, 20.25};
    const QVariant tDif[] = {0, 1.5, 0};
    const QVariant mDif[] = {0, 0, -3.1};
    for (int i = 0; i < 3; ++i) {
        labsim::Reading r;
        r.id = i + 1;
        r.sensorId = 65919901;
        r.time = t0.addSecs(60 * i);
        r.temperature = temperature[i];
        r.temperatureStdDif = tDif[i];
        r.moisture = 64.5;
        r.moistureStdDif = mDif[i];
        fx.lab->addReading(r);
    }
    TrendWindow chart(fx.settings, 65919901, [] { return 0u; });
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QTRY_VERIFY(!chart.loading());
    QCOMPARE(chart.readings().size(), 3);
    // One red point each: the temperature's and the humidity's out-of-tolerance reading.
    for (const QString &name : {QStringLiteral("温度超差"), QStringLiteral("湿度超差")}) {
        const QList<QAbstractSeries *> all = chart.chartView()->chart()->series();
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](QAbstractSeries *s) { return s->name() == name; });
        QVERIFY(it != all.end());
        QCOMPARE(static_cast<QScatterSeries *>(*it)->count(), 1);
    }
    // t0+70 s is 10 s from the reading at t0+60 s and 50 s from the one at t0+120 s, so the middle
    // reading is the one described.
    chart.showReadingNear(t0.addSecs(70).toMSecsSinceEpoch());
    QVERIFY2(chart.hoverText().contains(timeText(t0.addSecs(60)) +
                                        QStringLiteral("   温度 23.5 °C（超差 1.5）")),
             qPrintable(chart.hoverText()));

    QTemporaryDir out;
    const QString csvPath = out.filePath(QStringLiteral("trend.csv"));
    QVERIFY(chart.exportCsv(csvPath));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // Expected bytes: a UTF-8 byte-order mark, the header, then one CRLF-ended line per reading,
    // with 0 where the std-dif is zero.
    const QByteArray expected =
        "\xEF\xBB\xBF" + QStringLiteral("探头编号,时间,温度,温度超差,湿度,湿度超差\r\n").toUtf8() +
        "65919901," + timeText(t0).toLatin1() + ",19.5,0,64.5,0\r\n" + "65919901," +
        timeText(t0.addSecs(60)).toLatin1() + ",23.5,1.5,64.5,0\r\n" + "65919901," +
        timeText(t0.addSecs(120)).toLatin1() + ",20.25,0,64.5,-3.1\r\n";
    QCOMPARE(csv.readAll(), expected);

    const QString pngPath = out.filePath(QStringLiteral("trend.png"));
    QVERIFY(chart.exportPng(pngPath));
    QCOMPARE(chart.noticeText(), QStringLiteral("已导出到 ") + QDir::toNativeSeparators(pngPath));
    QFile png(pngPath);
    QVERIFY(png.open(QIODevice::ReadOnly));
    // The standard eight-byte PNG signature.
    QVERIFY(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
    const QImage image(pngPath);
    // The picture is in device pixels: the view's size times its pixel ratio.
    QCOMPARE(image.size(), chart.chartView()->size() * chart.chartView()->devicePixelRatio());
    // The picture holds the red of the out-of-tolerance points.
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y) == QColor(Qt::red);
    QVERIFY(red);
    // A path inside a folder that does not exist makes the export fail and set a notice instead of
    // a box.
    QVERIFY(!chart.exportCsv(out.filePath(QStringLiteral("no/such/folder/trend.csv"))));
    QVERIFY2(chart.noticeText().startsWith(QStringLiteral("无法写入 ")),
             qPrintable(chart.noticeText()));
}

void TestTrendWindow::timeAxis_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<QDateTime>("newest");
    QTest::addColumn<QList<QDateTime>>("ticks");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("readings");
    // The newest reading is at 10:49:39. In the 1 h row the range starts at 09:49:39, so the first
    // 10-minute tick is 09:50 and the last is 10:40. Reading counts follow from 20-minute spacing
    // with both ends included: 4, 25, 73 and 505.
    const QDateTime n(QDate(2026, 12, 13), QTime(10, 49, 39));
    const auto at = [](int day, int h, int m) {
        return QDateTime(QDate(2026, 12, day), QTime(h, m));
    };
    QTest::newRow("1 h: every 10 minutes")
        << int(TrendWindow::Hour1) << n
        << QList<QDateTime>{at(13, 9, 50),  at(13, 10, 0),  at(13, 10, 10),
                            at(13, 10, 20), at(13, 10, 30), at(13, 10, 40)}
        << texts({"09:50", "10:00", "10:10", "10:20", "10:30", "10:40"}) << 4;
    QTest::newRow("8 h: every hour")
        << int(TrendWindow::Hours8) << n
        << QList<QDateTime>{at(13, 3, 0), at(13, 4, 0), at(13, 5, 0), at(13, 6, 0),
                            at(13, 7, 0), at(13, 8, 0), at(13, 9, 0), at(13, 10, 0)}
        << texts({"03:00", "04:00", "05:00", "06:00", "07:00", "08:00", "09:00", "10:00"}) << 25;
    QTest::newRow("24 h: every third hour, midnight names the day")
        << int(TrendWindow::Hours24) << n
        << QList<QDateTime>{at(12, 12, 0), at(12, 15, 0), at(12, 18, 0), at(12, 21, 0),
                            at(13, 0, 0),  at(13, 3, 0),  at(13, 6, 0),  at(13, 9, 0)}
        << texts({"12:00", "15:00", "18:00", "21:00", "12-13", "03:00", "06:00", "09:00"}) << 73;
    // The range runs from 12:00 on the 12th to 12:00 on the 13th. The end gets a tick but the
    // start does not, so there are still eight ticks.
    QTest::newRow("24 h ending on a tick")
        << int(TrendWindow::Hours24) << at(13, 12, 0)
        << QList<QDateTime>{at(12, 15, 0), at(12, 18, 0), at(12, 21, 0), at(13, 0, 0),
                            at(13, 3, 0),  at(13, 6, 0),  at(13, 9, 0),  at(13, 12, 0)}
        << texts({"15:00", "18:00", "21:00", "12-13", "03:00", "06:00", "09:00", "12:00"}) << 73;
    // Seven days back from 10:49:39 on the 13th is 10:49:39 on the 6th, so the midnights are the
    // 7th to the 13th, each labelled with its date and weekday.
    QTest::newRow("7 days: midnights, each day named")
        << int(TrendWindow::Days7) << n
        << QList<QDateTime>{at(7, 0, 0),  at(8, 0, 0),  at(9, 0, 0), at(10, 0, 0),
                            at(11, 0, 0), at(12, 0, 0), at(13, 0, 0)}
        << texts({"12-07 周一", "12-08 周二", "12-09 周三", "12-10 周四", "12-11 周五",
                  "12-12 周六", "12-13 周日"})
        << 505;
}

void TestTrendWindow::timeAxis()
{
    QFETCH(int, range);
    QFETCH(QDateTime, newest);
    QFETCH(QList<QDateTime>, ticks);
    QFETCH(QStringList, labels);
    QFETCH(int, readings);
    LabFixture fx(false);
    seedWeek(*fx.lab, 65919901, newest);
    TrendWindow chart(
        fx.settings, 65919901, [] { return 0u; }, nullptr, TrendWindow::Range(range));
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QTRY_VERIFY(!chart.loading());
    QVERIFY2(chart.statusText().isEmpty(), qPrintable(chart.statusText()));

    // The range ends at the newest reading, not at this PC's clock.
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(chart.rangeEnd()), newest);
    QCOMPARE(chart.readings().size(), readings);
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(chart.readings().last().time), newest);

    QChart *c = chart.chartView()->chart();
    const QList<QAbstractAxis *> axes = c->axes(Qt::Horizontal);
    QCOMPARE(axes.size(), 1);
    auto *axis = qobject_cast<QCategoryAxis *>(axes.first());
    QVERIFY(axis);
    QCOMPARE(axis->categoriesLabels(), labels);
    QList<QDateTime> got;
    for (const QString &label : labels)
        got << QDateTime::fromMSecsSinceEpoch(qint64(axis->endValue(label)));
    QCOMPARE(got, ticks);
    // The axis must reach back at least to the start of the range.
    QVERIFY(axis->min() <=
            double(newest.toMSecsSinceEpoch() - TrendWindow::rangeMs(TrendWindow::Range(range))));

    // The newest readings' markers lie whole inside the plot.
    const QRectF plot = c->plotArea();
    for (const QString &name : {QStringLiteral("温度超差"), QStringLiteral("湿度超差")}) {
        QScatterSeries *s = scatter(chart, name);
        QVERIFY(s && s->count() > 0);
        // The marker of the newest out-of-tolerance point is centred on the last point, so half
        // its size must fit before the plot's right edge.
        const QPointF last = c->mapToPosition(s->points().last(), s);
        QVERIFY2(last.x() + s->markerSize() / 2 < plot.right(),
                 qPrintable(QStringLiteral("%1 + %2 past %3")
                                .arg(last.x())
                                .arg(s->markerSize() / 2)
                                .arg(plot.right())));
    }
    // If QELVARO_TREND_SHOTS names a folder, each row saves a picture named after its range and
    // the newest reading's HHmm.
    const QString shot = qEnvironmentVariable("QELVARO_TREND_SHOTS");
    if (!shot.isEmpty())
        chart.grab().save(QDir(shot).filePath(QStringLiteral("trend-%1-%2.png")
                                                  .arg(range)
                                                  .arg(newest.toString(QStringLiteral("HHmm")))));
}

void TestTrendWindow::legendMarkersAsPlotted()
{
    LabFixture fx(false);
    seedWeek(*fx.lab, 65919901, QDateTime::currentDateTime());
    TrendWindow chart(fx.settings, 65919901, [] { return 0u; });
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QTRY_VERIFY(!chart.loading());
    QCOMPARE(scatter(chart, QStringLiteral("温度超差"))->markerShape(),
             QScatterSeries::MarkerShapeCircle);
    QCOMPARE(scatter(chart, QStringLiteral("湿度超差"))->markerShape(),
             QScatterSeries::MarkerShapeRectangle);

    // The legend's two red markers as drawn, left to right: a circle fills about 79 % of its
    // box, a square all of it.
    QChart *c = chart.chartView()->chart();
    // The legend's rectangle is mapped from chart to scene to view coordinates, which gives the
    // pixels to scan in the grabbed view.
    const QRect legend =
        chart.chartView()->mapFromScene(c->mapToScene(c->legend()->geometry())).boundingRect();
    const QImage image = chart.chartView()->grab().toImage();
    // A loose test for red, so that anti-aliased edge pixels still count.
    const auto red = [&image](int x, int y) {
        const QColor p = image.pixelColor(x, y);
        return p.red() > 200 && p.green() < 90 && p.blue() < 90;
    };
    struct Blob {
        QRect box;
        int pixels = 0;
    };
    QList<Blob> blobs;
    // Starting far to the left makes the first red column always start a blob.
    int lastRedColumn = -10;
    for (int x = std::max(0, legend.left()); x <= std::min(image.width() - 1, legend.right());
         ++x) {
        for (int y = std::max(0, legend.top()); y <= std::min(image.height() - 1, legend.bottom());
             ++y) {
            if (!red(x, y))
                continue;
            // Columns are scanned left to right. A red pixel more than two columns past the last
            // red column starts a new blob, so small gaps inside one marker do not split it.
            if (x > lastRedColumn + 2)
                blobs.append(Blob{});
            lastRedColumn = x;
            blobs.last().box |= QRect(x, y, 1, 1);
            ++blobs.last().pixels;
        }
    }
    QCOMPARE(blobs.size(), 2);
    // The share of a blob's bounding box that is red.
    const auto fill = [](const Blob &b) {
        return double(b.pixels) / (b.box.width() * b.box.height());
    };
    // The left blob is the temperature circle and the right one the humidity square.
    QVERIFY2(fill(blobs[0]) < 0.9, qPrintable(QString::number(fill(blobs[0]))));
    QVERIFY2(fill(blobs[1]) > 0.95, qPrintable(QString::number(fill(blobs[1]))));
}

void TestTrendWindow::rangeChangeClearsTheHoverLine()
{
    LabFixture fx;
    TrendWindow chart(fx.settings, 65910101, [] { return 0u; });
    chart.show();
    QTRY_VERIFY(!chart.loading());
    QVERIFY(!chart.readings().isEmpty());
    chart.showReadingNear(chart.readings().last().time);
    QVERIFY(!chart.hoverText().isEmpty());
    QVERIFY(!chart.chartView()->toolTip().isEmpty());
    // setRange clears the hover line and the tooltip at once, and they stay empty after the new
    // range has loaded.
    chart.setRange(TrendWindow::Hour1);
    QVERIFY(chart.hoverText().isEmpty());
    QVERIFY(chart.chartView()->toolTip().isEmpty());
    QTRY_VERIFY(!chart.loading());
    QVERIFY(chart.hoverText().isEmpty());
}

void TestTrendWindow::databaseLostAndBack()
{
    LabFixture fx;
    // A period of 200 keeps the chart reading again, which is how it notices both the loss and the
    // return of the file.
    TrendWindow chart(fx.settings, 65910101, [] { return 200u; });
    chart.show();
    QTRY_VERIFY(!chart.loading());
    QCOMPARE(chart.readings().size(), 3);
    QVERIFY(chart.statusText().isEmpty());

    // The lab file renamed away while the chart is open.
    fx.takeDown();
    QTRY_VERIFY2(chart.statusText().startsWith(QStringLiteral("数据库连接失败：")),
                 qPrintable(chart.statusText()));
    QVERIFY2(chart.statusText().contains(QStringLiteral("unable to open database file")),
             qPrintable(chart.statusText()));
    // What was read stays drawn under the text.
    QCOMPARE(chart.readings().size(), 3);
    const QString shot = qEnvironmentVariable("QELVARO_TREND_SHOTS");
    if (!shot.isEmpty())
        chart.grab().save(QDir(shot).filePath(QStringLiteral("trend-database-lost.png")));

    fx.bringBack();
    // A new reading after bringBack(): the next read clears the status and adds it, so the count
    // goes from 3 to 4.
    fx.lab->addSensorReading(65910101, 0, 0);
    QTRY_VERIFY2(chart.statusText().isEmpty(), qPrintable(chart.statusText()));
    QTRY_COMPARE(chart.readings().size(), 4);
}

CONSOLE_TEST_MAIN(TestTrendWindow)
#include "tst_trendwindow.moc"
