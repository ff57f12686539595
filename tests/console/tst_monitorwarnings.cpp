#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "PoolHeadroomView.h"
#include "StaleRows.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QScreen>
#include <QToolTip>
#include <QTreeWidget>

using namespace Qt::StringLiterals;

// The stale-data alarm and the pool headroom in the real window, against a lab database file.
class TstMonitorWarnings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void staleSensorGreyAndSpoken();
    void staleRowRepaintedWithoutTextChange_data();
    void staleRowRepaintedWithoutTextChange();
    void nothingStaleWhileOff();
    void staleJudgedPastANull_data();
    void staleJudgedPastANull();
    void stalledTableGreysEveryRow();

    void poolHeadroom_data();
    void poolHeadroom();
    void poolHeadroomGivesWayToFailure();

private:
    void tick(WindowTimer *t) { TickAndWait(*m_w, t); }
    void addReading(qint64 sensor, int secondsAgo, bool eligible = true);
    QList<QTreeWidgetItem *> rowsOf(qint64 sensor) const;

    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<ScopedFakeAudio> m_audio;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfrmMain> m_w;
    QDateTime m_now;
};

namespace {

// The darkest text pixel of a cell: black text reaches near 0, the grey rows stay near 0x80.
int darkest(const QImage &img, const QRect &r)
{
    int d = 255;
    for (int y = r.top() + 1; y < r.bottom(); ++y)
        for (int x = r.left() + 1; x < r.right(); ++x)
            d = std::min(d, qGray(img.pixel(x, y)));
    return d;
}

int redPixels(const QImage &img, const QRect &r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    return n;
}

QString hoverTip(QWidget *w)
{
    // A tip hides only after a short delay; start from none shown.
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
        return u"(a tip that does not hide)"_s;
    const QPoint local = w->rect().center();
    QHelpEvent e(QEvent::ToolTip, local, w->mapToGlobal(local));
    QCoreApplication::sendEvent(w, &e);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace

void TstMonitorWarnings::init()
{
    m_lab = std::make_unique<LabFixture>();
    m_audio = std::make_unique<ScopedFakeAudio>();
    m_boxes = std::make_unique<BoxRecorder>();
    m_w = std::make_unique<TfrmMain>(m_lab->settings);
    m_w->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
    // The server's clock an hour ahead of the PC's: only the readings' times are compared.
    m_now = QDateTime::currentDateTime().addSecs(3600);
    m_now.setTime(QTime(m_now.time().hour(), m_now.time().minute(), m_now.time().second()));
}

void TstMonitorWarnings::cleanup()
{
    m_w.reset();
    m_boxes.reset();
    m_audio.reset();
    m_lab.reset();
}

void TstMonitorWarnings::addReading(qint64 sensor, int secondsAgo, bool eligible)
{
    labsim::Reading r;
    r.sensorId = sensor;
    r.time = m_now.addSecs(-secondsAgo);
    if (!eligible) {
        r.temperatureEligible = 0;
        r.temperatureStdDif = 1.5;
    }
    m_lab->lab->addReading(r);
}

QList<QTreeWidgetItem *> TstMonitorWarnings::rowsOf(qint64 sensor) const
{
    QList<QTreeWidgetItem *> rows;
    for (int i = 0; i < m_w->ListView1->topLevelItemCount(); ++i)
        if (m_w->ListView1->topLevelItem(i)->text(0) == QString::number(sensor))
            rows << m_w->ListView1->topLevelItem(i);
    return rows;
}

void TstMonitorWarnings::staleSensorGreyAndSpoken()
{
    // 65910103's feed stopped 20 minutes before the others' latest readings; 65910105's too,
    // but its last reading is out of tolerance, so its row stays red.
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    for (int ago : {1260, 1200}) {
        addReading(65910103, ago);
        addReading(65910105, ago, ago != 1200);
    }
    for (int ago : {60, 0})
        for (qint64 s : {65910101, 65910102, 65910104, 65910106, 65920101})
            addReading(s, ago);
    m_w->ledtWsdPt->setText(u"2"_s);
    m_w->CheckBox3->click();
    tick(m_w->TimerWSD);

    QTreeWidget *lv = m_w->ListView1;
    QCOMPARE(lv->topLevelItemCount(), 14);
    const StaleResult &stale = m_w->StaleAlarm();
    QVERIFY(stale.due);
    QVERIFY(!stale.tableStalled);
    QCOMPARE(stale.sensors, (QStringList{u"65910103"_s, u"65910105"_s}));
    QCOMPARE(stale.lastReading.value(u"65910103"_s), m_now.addSecs(-1200));
    QVERIFY2(stale.detail.contains(m_now.addSecs(-1200).toString(u"yyyy-MM-dd HH:mm:ss"_s)),
             qPrintable(stale.detail));
    // The fourth recording, once; no climate alarm (only one of 65910105's two latest readings
    // is off).
    QCOMPARE(m_audio->fake.played, QStringList{u"SJZD_WAV"_s});
    QCOMPARE(m_audio->fake.playedBytes, QList<qsizetype>{AlarmRecording(u"SJZD_WAV"_s).size()});

    const QString tip =
        u"探头数据中断，最后读数 "_s + m_now.addSecs(-1200).toString(u"yyyy-MM-dd HH:mm:ss"_s);
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = lv->topLevelItem(i);
        const bool stops = item->text(0) == u"65910103"_s || item->text(0) == u"65910105"_s;
        QCOMPARE(IsStaleRow(item), stops);
        for (int c = 1; c < 6; ++c)
            QCOMPARE(item->toolTip(c), stops ? tip : QString());
        // The sensor's own cell also says whether it is one the alarms watch, in its tooltip;
        // no icon takes room from the id in its fixed-width column.
        const bool watched = !item->text(0).startsWith(u"6592"_s);
        QVERIFY(item->icon(0).isNull());
        const QString first =
            watched ? u"报警探头"_s + (stops ? u'\n' + tip : QString()) : (stops ? tip : QString());
        QCOMPARE(item->toolTip(0), first);
    }

    // As painted: grey text for 65910103, red still wins for 65910105's off reading, black
    // elsewhere.
    lv->clearSelection();
    lv->setCurrentItem(nullptr);
    settle();
    const QImage img = lv->viewport()->grab().toImage();
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = lv->topLevelItem(i);
        const QRect r = lv->visualRect(lv->model()->index(i, 0));
        const bool red = item->text(3) != u"0"_s;
        if (red) {
            QVERIFY2(redPixels(img, r) > 5, qPrintable(item->text(0)));
        } else if (IsStaleRow(item)) {
            const int d = darkest(img, r);
            QVERIFY2(d >= 0x60 && d <= 0xA0, qPrintable(QString::number(d)));
            QCOMPARE(redPixels(img, r), 0);
        } else {
            QVERIFY2(darkest(img, r) < 0x40, qPrintable(item->text(0)));
        }
    }

    // Its feed comes back: the rows are normal again and nothing more is said.
    addReading(65910103, 0);
    addReading(65910105, 0);
    tick(m_w->TimerWSD);
    QVERIFY(!m_w->StaleAlarm().due);
    for (int i = 0; i < lv->topLevelItemCount(); ++i) {
        QVERIFY(!IsStaleRow(lv->topLevelItem(i)));
        QVERIFY(lv->topLevelItem(i)->toolTip(1).isEmpty());
        QCOMPARE(lv->topLevelItem(i)->toolTip(0),
                 lv->topLevelItem(i)->text(0).startsWith(u"6592"_s) ? QString() : u"报警探头"_s);
    }
    QCOMPARE(m_audio->fake.played.size(), 1);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitorWarnings::staleRowRepaintedWithoutTextChange_data()
{
    QTest::addColumn<bool>("toGrey");
    QTest::newRow("turns grey") << true;
    QTest::newRow("turns back") << false;
}

void TstMonitorWarnings::staleRowRepaintedWithoutTextChange()
{
    // 65910103's last reading is 9 minutes old. An unwatched sensor's reading 2 minutes newer
    // than everything else makes it stale; taking that reading away makes it fresh again. Its
    // own row's texts never change, yet its colour does, so the tick must repaint it.
    QFETCH(bool, toGrey);
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    addReading(65910103, 540);
    addReading(65910101, 0);
    addReading(65920101, 60);
    if (!toGrey)
        addReading(65920101, -120);
    m_w->ledtWsdPt->setText(u"1"_s);
    m_w->CheckBox3->click();
    tick(m_w->TimerWSD);
    QTreeWidget *lv = m_w->ListView1;
    QCOMPARE(lv->topLevelItemCount(), 3);
    QTreeWidgetItem *row = rowsOf(65910103).value(0);
    QVERIFY(row);
    QCOMPARE(IsStaleRow(row), !toGrey);
    lv->clearSelection();
    lv->setCurrentItem(nullptr);
    settle();
    QStringList texts;
    for (int c = 0; c < 6; ++c)
        texts << row->text(c);

    PaintRecorder recorder(lv->viewport());
    if (toGrey)
        addReading(65920101, -120);
    else
        lab.exec(u"delete from B_CTN_TEMPERATUREMOISTURE where N_ID = (select max(N_ID) from "
                 "B_CTN_TEMPERATUREMOISTURE)"_s);
    tick(m_w->TimerWSD);
    settle();

    QCOMPARE(rowsOf(65910103).value(0), row);
    for (int c = 0; c < 6; ++c)
        QCOMPARE(row->text(c), texts[c]);
    QCOMPARE(IsStaleRow(row), toGrey);
    const int i = lv->indexOfTopLevelItem(row);
    const QImage shown = m_w->screen()->grabWindow(m_w->winId()).toImage();
    for (int c = 0; c < 6; ++c) {
        const QRect cell = lv->visualRect(lv->model()->index(i, c));
        QVERIFY2((QRegion(cell) - recorder.painted).isEmpty(),
                 qPrintable(u"column %1 not repainted"_s.arg(c)));
        const QRect onWindow(lv->viewport()->mapTo(m_w.get(), cell.topLeft()), cell.size());
        const int d = darkest(shown, onWindow);
        QVERIFY2(toGrey ? d >= 0x60 && d <= 0xA0 : d < 0x40,
                 qPrintable(u"column %1: darkest %2"_s.arg(c).arg(d)));
    }
}

void TstMonitorWarnings::nothingStaleWhileOff()
{
    // The seeded laboratory is fresh: with the monitor on, nothing is stale.
    m_w->CheckBox3->click();
    tick(m_w->TimerWSD);
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 20);
    QVERIFY(!m_w->StaleAlarm().due);
    QVERIFY(m_audio->fake.played.isEmpty());

    // A sensor stops; switched off, the monitor judges and says nothing.
    m_lab->lab->clearReadings();
    addReading(65910101, 0);
    addReading(65910102, 3600);
    m_w->CheckBox3->click();
    QVERIFY(!m_w->TimerWSD->enabled());
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 2);
    QVERIFY(!m_w->StaleAlarm().due);
    QVERIFY(!IsStaleRow(m_w->ListView1->topLevelItem(1)));
    QVERIFY(m_audio->fake.played.isEmpty());

    // On again: the next tick judges and speaks; switching off drops the result.
    m_w->CheckBox3->click();
    tick(m_w->TimerWSD);
    QVERIFY(m_w->StaleAlarm().due);
    QCOMPARE(m_audio->fake.played, QStringList{u"SJZD_WAV"_s});
    m_w->CheckBox3->click();
    QVERIFY(!m_w->StaleAlarm().due);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitorWarnings::staleJudgedPastANull_data()
{
    // A null in one reading's column ends the list at that row, as it always did; the stale rule
    // still judges every row read.
    QTest::addColumn<QString>("column");
    QTest::addColumn<qint64>("sensor"); // whose newest reading holds the null
    for (const char *c : {"temperature", "temperatureStdDif", "moisture", "moistureStdDif"}) {
        QTest::addRow("%s null in the dead sensor's reading", c)
            << QString::fromLatin1(c) << qint64(65910103);
        QTest::addRow("%s null in the first sensor's reading", c)
            << QString::fromLatin1(c) << qint64(65910101);
    }
}

void TstMonitorWarnings::staleJudgedPastANull()
{
    QFETCH(QString, column);
    QFETCH(qint64, sensor);
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    auto add = [&](qint64 id, int ago) {
        labsim::Reading r;
        r.sensorId = id;
        r.time = m_now.addSecs(-ago);
        if (id == sensor && (ago == 0 || ago == 1200)) {
            QVariant *fields[] = {&r.temperature, &r.temperatureStdDif, &r.moisture,
                                  &r.moistureStdDif};
            const char *names[] = {"temperature", "temperatureStdDif", "moisture",
                                   "moistureStdDif"};
            for (int i = 0; i < 4; ++i)
                if (column == QLatin1String(names[i]))
                    *fields[i] = QVariant();
        }
        lab.addReading(r);
    };
    for (int ago : {1260, 1200})
        add(65910103, ago);
    for (int ago : {60, 0})
        for (qint64 s : {65910101, 65910102, 65910104})
            add(s, ago);
    m_w->CheckBox3->click();
    tick(m_w->TimerWSD);

    const StaleResult &stale = m_w->StaleAlarm();
    QVERIFY(stale.due);
    QCOMPARE(stale.sensors, QStringList{u"65910103"_s});
    QCOMPARE(m_w->alarmStates->state(AlarmMonitor::Stale), AlarmState::Unacknowledged);
    QVERIFY(m_audio->fake.played.contains(u"SJZD_WAV"_s));
}

void TstMonitorWarnings::stalledTableGreysEveryRow()
{
    QTreeWidget list;
    list.setColumnCount(6);
    for (const char *id : {"65910101", "65920101"})
        new QTreeWidgetItem(&list, {QString::fromLatin1(id), u"2026-12-13 10:00:00"_s});
    StaleResult r;
    r.due = r.tableStalled = true;
    r.detail = u"全部探头数据中断：最新读数 2026-12-13 10:00:00，30 分钟无新数据"_s;
    r.sensors = {u"65910101"_s};
    r.lastReading.insert(u"65910101"_s, QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    MarkStaleRows(&list, r);
    // The unwatched sensor too: nothing in a stalled table is current.
    QVERIFY(IsStaleRow(list.topLevelItem(0)));
    QVERIFY(IsStaleRow(list.topLevelItem(1)));
    QCOMPARE(list.topLevelItem(1)->toolTip(3), r.detail);
    MarkStaleRows(&list, StaleResult());
    QVERIFY(!IsStaleRow(list.topLevelItem(0)) && !IsStaleRow(list.topLevelItem(1)));
}

void TstMonitorWarnings::poolHeadroom_data()
{
    QTest::addColumn<int>("processes");
    QTest::addColumn<int>("sessions");
    QTest::addColumn<QString>("processTip");
    QTest::addColumn<bool>("processAmber");
    QTest::addColumn<bool>("sessionAmber");

    QTest::newRow("today's lab") << 205 << 231 << u"进程数：205 / 300（68.3%）"_s << false << false;
    QTest::newRow("processes at 80 %")
        << 240 << 231 << u"进程数：240 / 300（80.0%）"_s << true << false;
    QTest::newRow("just below") << 239 << 231 << u"进程数：239 / 300（79.7%）"_s << false << false;
    QTest::newRow("sessions at 80 %")
        << 100 << 378 << u"进程数：100 / 300（33.3%）"_s << false << true;
}

void TstMonitorWarnings::poolHeadroom()
{
    QFETCH(int, processes);
    QFETCH(int, sessions);
    QFETCH(QString, processTip);
    QFETCH(bool, processAmber);
    QFETCH(bool, sessionAmber);

    m_lab->lab->setProcessCount(processes);
    m_lab->lab->setSessionCount(sessions);
    m_w->ledtJCPT->setText(u"1000"_s);
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);

    const QColor grey(0xD3, 0xD3, 0xD3);
    QCOMPARE(m_w->leCurPro->color(), processAmber ? PoolHeadroomView::Amber : grey);
    QCOMPARE(m_w->leCurSess->color(), sessionAmber ? PoolHeadroomView::Amber : grey);
    // The limits never change colour.
    QCOMPARE(m_w->leMaxPro->color(), QColor(0xC0, 0xC0, 0xC0));
    QCOMPARE(m_w->leMaxSess->color(), QColor(0xC0, 0xC0, 0xC0));

    QCOMPARE(hoverTip(m_w->leCurPro), processTip);
    QCOMPARE(hoverTip(m_w->leMaxPro), processTip);
    const QString sessionTip = hoverTip(m_w->leCurSess);
    QVERIFY2(sessionTip.startsWith(u"会话数：%1 / 472（"_s.arg(sessions)), qPrintable(sessionTip));
    QCOMPARE(hoverTip(m_w->leMaxSess), sessionTip);
    QToolTip::hideText();

    // As painted: the amber read-out's background is amber.
    const QImage img = m_w->leCurPro->grab().toImage();
    const QColor mid = img.pixelColor(2, img.height() / 2);
    QCOMPARE(mid, processAmber ? PoolHeadroomView::Amber : grey);

    // A warning only: no sound, no box.
    QVERIFY(m_audio->fake.played.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitorWarnings::poolHeadroomGivesWayToFailure()
{
    m_lab->lab->setProcessCount(250);
    m_w->ledtJCPT->setText(u"1000"_s);
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leCurPro->color(), PoolHeadroomView::Amber);

    // The count fails: no percentage, no amber, and the failure reason is what hovering shows.
    m_lab->takeDown();
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leCurPro->text(), u"-2"_s);
    QCOMPARE(m_w->leCurPro->color(), QColor(0xD3, 0xD3, 0xD3));
    QVERIFY(!m_w->leCurPro->toolTip().isEmpty());
    QCOMPARE(hoverTip(m_w->leCurPro), m_w->leCurPro->toolTip());
    // The limit read before keeps its figure but has no count to compare with.
    QCOMPARE(m_w->leMaxPro->text(), u"300"_s);
    QCOMPARE(hoverTip(m_w->leMaxPro), QString());

    m_lab->bringBack();
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leCurPro->text(), u"250"_s);
    QCOMPARE(m_w->leCurPro->color(), PoolHeadroomView::Amber);
    QCOMPARE(hoverTip(m_w->leCurPro), u"进程数：250 / 300（83.3%）"_s);
    QToolTip::hideText();
    QVERIFY(m_audio->fake.played.isEmpty());
}

CONSOLE_TEST_MAIN(TstMonitorWarnings)
#include "tst_monitorwarnings.moc"
