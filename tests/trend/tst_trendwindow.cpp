#include "ConsoleTest.h"
#include "DbWorker.h"
#include "LabeledEdit.h"
#include "TrendWindow.h"
#include "TrendWindows.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QScatterSeries>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>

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
};

namespace {

int trendWindowCount()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        n += qobject_cast<TrendWindow *>(w) && w->isVisible() ? 1 : 0;
    return n;
}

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
    list->scrollToItem(item);
    // Away from the check box in the first column.
    const QRect r = list->visualItemRect(item);
    const QPoint p(r.left() + 150, r.center().y());
    // As the platform delivers one: press, release, double-click, release (QTest's double
    // click comes while the view still holds the press).
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, p);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, p, list->viewport()->mapToGlobal(p),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &dbl);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, p);
}

QString timeText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

void TestTrendWindow::doubleClickOpensTheRowsSensor()
{
    LabFixture fx;
    BoxRecorder boxes;
    TfrmMain w(fx.settings);
    w.show();
    RunHandler([&] { w.TimerWSDTimer(); });
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910103"));
    QVERIFY(row);
    auto *trends = w.findChild<TrendWindows *>();
    QVERIFY(trends);

    doubleClick(w.ListView1, row);
    TrendWindow *chart = trends->window(65910103);
    QVERIFY(chart && chart->isVisible());
    QCOMPARE(chart->sensorId(), 65910103);
    QCOMPARE(trendWindowCount(), 1);
    QTRY_VERIFY(!chart->loading());
    QCOMPARE(chart->readings().size(), 3); // the seeded readings of the last minutes
    QVERIFY(chart->statusText().isEmpty());

    // Once per sensor: the open one comes forward again.
    doubleClick(w.ListView1, row);
    QCOMPARE(trends->window(65910103), chart);
    QCOMPARE(trendWindowCount(), 1);
    doubleClick(w.ListView1, rowOf(w.ListView1, QStringLiteral("65920102")));
    QVERIFY(trends->window(65920102));
    QCOMPARE(trends->window(65920102)->sensorId(), 65920102);
    QCOMPARE(trendWindowCount(), 2);
    QVERIFY(boxes.boxes.isEmpty());
}

void TestTrendWindow::contextMenuOpensTheRowsSensor()
{
    LabFixture fx;
    TfrmMain w(fx.settings);
    w.show();
    RunHandler([&] { w.TimerWSDTimer(); });
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910105"));
    QVERIFY(row);
    QString caption;
    // The menu runs its own loop: choose its entry from inside it.
    QTimer::singleShot(0, [&caption] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        caption = menu->actions().value(0)->text();
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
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
    RunHandler([&] { w.TimerWSDTimer(); });
    w.ListView1->setFocus();
    w.ListView1->setCurrentItem(w.ListView1->topLevelItem(0));
    QTest::keyClick(w.ListView1, Qt::Key_Return);
    QVERIFY(!w.isVisible());
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("程序结束")});
    QCOMPARE(trendWindowCount(), 0);
}

void TestTrendWindow::lockedDatabaseKeepsMonitorsTicking()
{
    LabFixture fx;
    fx.settings.dbTimeoutMs = 300;
    fx.dm = std::make_unique<TMyDM>(fx.settings);
    MyDM = fx.dm.get();
    BoxRecorder boxes;
    TfrmMain w(fx.settings);
    w.show();
    RunHandler([&] { w.TimerWSDTimer(); });
    QTreeWidgetItem *row = rowOf(w.ListView1, QStringLiteral("65910101"));
    QVERIFY(row);
    // The writer holds the file: every reader waits for it.
    fx.dm->SQLConn.setConnected(false);
    fx.lab->exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    fx.lab->exec(QStringLiteral("BEGIN EXCLUSIVE"));
    fx.lab->exec(QStringLiteral("delete from b_ctn_autolot"));
    const int threads = DbWorker::runningThreads();

    doubleClick(w.ListView1, row);
    TrendWindow *chart = w.findChild<TrendWindows *>()->window(65910101);
    QVERIFY(chart);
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
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(DbWorker::runningThreads(), threads, 1000);
    w.CheckBox3->setChecked(false);
    fx.lab->exec(QStringLiteral("ROLLBACK"));
}

void TestTrendWindow::failureShowsTheDriversMessage()
{
    LabFixture fx;
    BoxRecorder boxes;
    QelvaroSettings s = fx.settings;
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
    TrendWindow chart(fx.settings, 65910101, [&period] { return period; });
    chart.show();
    QTRY_VERIFY(!chart.loading());
    QCOMPARE(chart.readings().size(), 3);
    QSignalSpy updated(&chart, &TrendWindow::updated);
    // A reading in the same second as the latest shown one, and a newer one.
    labsim::Reading same;
    same.sensorId = 65910101;
    same.time = QDateTime::fromMSecsSinceEpoch(chart.readings().last().time);
    fx.lab->addReading(same);
    fx.lab->addSensorReading(65910101, 0, 1);
    // Without a period (the monitor's edit at 0) nothing is taken in.
    QTest::qWait(1500);
    QCOMPARE(updated.size(), 0);
    period = 200;
    QTRY_COMPARE(chart.readings().size(), 5);
    QVERIFY(chart.readings().last().temperatureOut());
    // Each reading once, however often it is read again.
    QTRY_VERIFY(updated.size() >= 3);
    QCOMPARE(chart.readings().size(), 5);
}

void TestTrendWindow::exports()
{
    LabFixture fx(false);
    const QDateTime now = QDateTime::currentDateTime();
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
    chart.showReadingNear(t0.addSecs(70).toMSecsSinceEpoch());
    QVERIFY2(chart.hoverText().contains(timeText(t0.addSecs(60)) +
                                        QStringLiteral("   温度 23.5 °C（超差 1.5）")),
             qPrintable(chart.hoverText()));

    QTemporaryDir out;
    const QString csvPath = out.filePath(QStringLiteral("trend.csv"));
    QVERIFY(chart.exportCsv(csvPath));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QByteArray expected =
        "\xEF\xBB\xBF" + QStringLiteral("探头编号,时间,温度,温度超差,湿度,湿度超差\r\n").toUtf8() +
        "65919901," + timeText(t0).toLatin1() + ",19.5,0,64.5,0\r\n" + "65919901," +
        timeText(t0.addSecs(60)).toLatin1() + ",23.5,1.5,64.5,0\r\n" + "65919901," +
        timeText(t0.addSecs(120)).toLatin1() + ",20.25,0,64.5,-3.1\r\n";
    QCOMPARE(csv.readAll(), expected);

    const QString pngPath = out.filePath(QStringLiteral("trend.png"));
    QVERIFY(chart.exportPng(pngPath));
    QFile png(pngPath);
    QVERIFY(png.open(QIODevice::ReadOnly));
    QVERIFY(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
    const QImage image(pngPath);
    QCOMPARE(image.size(), chart.chartView()->size() * chart.chartView()->devicePixelRatio());
    // The picture holds the red of the out-of-tolerance points.
    bool red = false;
    for (int y = 0; y < image.height() && !red; ++y)
        for (int x = 0; x < image.width() && !red; ++x)
            red = image.pixelColor(x, y) == QColor(Qt::red);
    QVERIFY(red);
    QVERIFY(!chart.exportCsv(out.filePath(QStringLiteral("no/such/folder/trend.csv"))));
}

CONSOLE_TEST_MAIN(TestTrendWindow)
#include "tst_trendwindow.moc"
