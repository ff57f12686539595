/*
 * Tests three timer-driven monitors of the main window against a lab database fixture: the
 * connection-pool check, the sensor reading list with its climate alarm, and the sampling count.
 * init builds a fresh fixture, audio fake, box recorder and window for every test, and cleanup
 * releases them in reverse. Ticks are fired by hand through tick(), so each test controls exactly
 * when a monitor runs. Results are read from the window's edits and tree widget, the fake's list
 * of played sounds and the recorded message boxes. Each _data function adds the columns and rows
 * that its test then fetches with QFETCH.
 */
#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QPaintEvent>
#include <QScreen>
#include <QTreeWidget>

// The three monitors' ticks against a lab database file; alarms through the audio fake.
class TstMonitors : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void poolAlarm_data();
    void poolAlarm();
    void poolLimitsFetchedOnce();
    void poolDatabaseGone();

    void listUpdate_data();
    void listUpdate();
    void listReusesItemsInPlace();
    void listOrderAndDateText();
    void listNullValue();
    void listDatabaseGone_data();
    void listDatabaseGone();
    void listBadCount();
    void redRule_data();
    void redRule();
    void redRowsArePaintedRed();
    void colourChangeRepaintsWholeRow_data();
    void colourChangeRepaintsWholeRow();
    void climateAlarm_data();
    void climateAlarm();

    void samplingTick_data();
    void samplingTick();
    void samplingDatabaseGone();
    void samplingQueryClosedBetweenTicks();
    void samplingClicksSetStatement();

    void realTicksThroughTimers();

private:
    // Every test except realTicksThroughTimers fires monitors through this helper instead of
    // waiting for the timers' periods.
    void tick(WindowTimer *t) { TickAndWait(*m_w, t); }
    // Returns the six cell texts of top-level item i, or an empty list when no such item exists,
    // because the loop condition checks the item first.
    QStringList row(int i) const;

    // Created by init for each test and released by cleanup; the window is built from the
    // fixture's settings.
    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<ScopedFakeAudio> m_audio;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfrmMain> m_w;
};

namespace {
// Splits a '|'-separated literal into cell texts for comparison with row(), so "a|b" gives {"a",
// "b"}.
QStringList cells(const char *row)
{
    return QString::fromUtf8(row).split(u'|');
}
} // namespace

// The fakes exist before the window is constructed, and the exposure wait is needed before the
// painting tests can grab pixels.
void TstMonitors::init()
{
    m_lab = std::make_unique<LabFixture>();
    m_audio = std::make_unique<ScopedFakeAudio>();
    m_boxes = std::make_unique<BoxRecorder>();
    m_w = std::make_unique<TfrmMain>(m_lab->settings);
    m_w->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
}

// Released in reverse order of creation, so the window goes before the fixture whose settings
// built it.
void TstMonitors::cleanup()
{
    m_w.reset();
    m_boxes.reset();
    m_audio.reset();
    m_lab.reset();
}

QStringList TstMonitors::row(int i) const
{
    QStringList r;
    QTreeWidgetItem *item = m_w->ListView1->topLevelItem(i);
    for (int c = 0; item && c < 6; ++c)
        r << item->text(c);
    return r;
}

// --- connection pool -------------------------------------------------------------------------

void TstMonitors::poolAlarm_data()
{
    // The alarm sounds when the process count reaches the threshold: 210 against "210" sounds
    // once, and 209 does not. A threshold that is not an integer gives a box and no sound.
    QTest::addColumn<int>("processes");
    QTest::addColumn<QString>("threshold");
    QTest::addColumn<int>("alarms");
    QTest::addColumn<QString>("box");

    QTest::newRow("count equals threshold") << 210 << "210" << 1 << "";
    QTest::newRow("one below") << 209 << "210" << 0 << "";
    QTest::newRow("above") << 215 << "210" << 1 << "";
    // With threshold 0, a count of 3 reaches it; with -1, even a count of 0 does.
    QTest::newRow("threshold 0") << 3 << "0" << 1 << "";
    QTest::newRow("negative threshold") << 0 << "-1" << 1 << "";
    // The last character of "21O" is a letter, so the integer conversion fails and its message is
    // recorded.
    QTest::newRow("threshold not a number")
        << 215 << "21O" << 0 << "'21O' is not a valid integer value.";
    QTest::newRow("empty threshold") << 215 << "" << 0 << "'' is not a valid integer value.";
}

void TstMonitors::poolAlarm()
{
    QFETCH(int, processes);
    QFETCH(QString, threshold);
    QFETCH(int, alarms);
    QFETCH(QString, box);

    m_lab->lab->setProcessCount(processes);
    m_lab->lab->setSessionCount(17);
    m_w->ledtJCPT->setText(threshold);
    // One click on CheckBox2 turns the pool monitor on. The hand-fired tick below runs whether or
    // not the box is checked.
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);

    // The read-outs are written before the threshold is read.
    QCOMPARE(m_w->leMaxPro->text(), QStringLiteral("300"));
    // 300 and 472 are the maxima the fixture starts with.
    QCOMPARE(m_w->leMaxSess->text(), QStringLiteral("472"));
    QCOMPARE(m_w->leCurPro->text(), QString::number(processes));
    QCOMPARE(m_w->leCurSess->text(), QStringLiteral("17"));
    // QStringList(alarms, ...) builds a list holding alarms copies, so it is empty for rows that
    // expect no sound.
    QCOMPARE(m_audio->fake.played, QStringList(alarms, QStringLiteral("JCS_WAV")));
    QCOMPARE(m_boxes->texts(), box.isEmpty() ? QStringList() : QStringList{box});

    // No memory of earlier alarms: the next tick decides again.
    tick(m_w->TimerLJC);
    // A second tick repeats the same outcome, so both the sound count and the box count double.
    QCOMPARE(m_audio->fake.played.size(), 2 * alarms);
    QCOMPARE(m_boxes->boxes.size(), box.isEmpty() ? 0 : 2);
}

void TstMonitors::poolLimitsFetchedOnce()
{
    m_lab->lab->setProcessCount(100);
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leMaxPro->text(), QStringLiteral("300"));
    // After the first tick, changing the fixture's limits no longer reaches the maximum read-outs;
    // only the current counts follow the database.
    m_lab->lab->setParameter(QStringLiteral("processes"), QStringLiteral("500"));
    m_lab->lab->setParameter(QStringLiteral("sessions"), QStringLiteral("600"));
    m_lab->lab->setProcessCount(120);
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leMaxPro->text(), QStringLiteral("300"));
    QCOMPARE(m_w->leMaxSess->text(), QStringLiteral("472"));
    QCOMPARE(m_w->leCurPro->text(), QStringLiteral("120"));
    // Unticking keeps the figures on screen.
    m_w->CheckBox2->click();
    m_w->CheckBox2->click();
    QVERIFY(!m_w->TimerLJC->enabled());
    QCOMPARE(m_w->leCurPro->text(), QStringLiteral("120"));
}

void TstMonitors::poolDatabaseGone()
{
    // With the database down, every read-out shows -2. The alarm still fires because the threshold
    // is also -2, and no box is shown.
    m_lab->takeDown();
    m_w->ledtJCPT->setText(QStringLiteral("-2"));
    tick(m_w->TimerLJC);
    for (LabeledEdit *e : {m_w->leMaxPro, m_w->leMaxSess, m_w->leCurPro, m_w->leCurSess})
        QCOMPARE(e->text(), QStringLiteral("-2"));
    // -2 reaches a threshold of -2.
    QCOMPARE(m_audio->fake.played, QStringList{QStringLiteral("JCS_WAV")});
    QVERIFY(m_boxes->boxes.isEmpty());

    // Once the database is back, the current counts return to the fixture's 205 and 231. The
    // maxima stay at -2 because the limits are not fetched again after the first tick, even when
    // that fetch failed.
    m_lab->bringBack();
    tick(m_w->TimerLJC);
    QCOMPARE(m_w->leCurPro->text(), QStringLiteral("205"));
    QCOMPARE(m_w->leCurSess->text(), QStringLiteral("231"));
    QCOMPARE(m_w->leMaxPro->text(), QStringLiteral("-2"));
    QCOMPARE(m_w->leMaxSess->text(), QStringLiteral("-2"));
}

// --- temperature and humidity list -----------------------------------------------------------

void TstMonitors::listUpdate_data()
{
    // The expected row count is sensors × min(readingsEach, N): 3 sensors with 3 readings and N
    // "2" give 6, and 2 sensors with 1 reading and N "3" give 2. An N of zero or below shows no
    // rows, and so does an empty table.
    QTest::addColumn<int>("itemsBefore");
    QTest::addColumn<int>("sensors");
    QTest::addColumn<int>("readingsEach");
    QTest::addColumn<QString>("n");
    QTest::addColumn<int>("rows");

    QTest::newRow("more rows than items") << 2 << 3 << 3 << "2" << 6;
    QTest::newRow("fewer rows than items") << 8 << 2 << 3 << "2" << 4;
    QTest::newRow("as many rows as items") << 4 << 2 << 2 << "2" << 4;
    QTest::newRow("sensor with fewer readings than N") << 0 << 2 << 1 << "3" << 2;
    QTest::newRow("N = 3, five readings each") << 1 << 2 << 5 << "3" << 6;
    QTest::newRow("N = 0") << 5 << 2 << 3 << "0" << 0;
    QTest::newRow("negative N") << 5 << 2 << 3 << "-1" << 0;
    QTest::newRow("empty table") << 3 << 0 << 0 << "2" << 0;
}

void TstMonitors::listUpdate()
{
    QFETCH(int, itemsBefore);
    QFETCH(int, sensors);
    QFETCH(int, readingsEach);
    QFETCH(QString, n);
    QFETCH(int, rows);

    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    // One reading each for distinct sensors, listed with N = 1, fills the list with exactly
    // itemsBefore rows before the real case runs.
    for (int k = 0; k < itemsBefore; ++k)
        lab.addSensorReading(70000000 + k);
    m_w->ledtWsdPt->setText(QString::number(1));
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), itemsBefore);

    lab.clearReadings();
    // Adds readingsEach rounds, each with one reading per sensor.
    for (int r = 0; r < readingsEach; ++r)
        for (int s = 0; s < sensors; ++s)
            lab.addSensorReading(65910101 + s);
    m_w->ledtWsdPt->setText(n);
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), rows);
    // Whether the list grows, shrinks or keeps its size, every remaining row has all six cells
    // filled.
    for (int i = 0; i < rows; ++i) {
        const QStringList r = row(i);
        QCOMPARE(r.size(), 6);
        for (const QString &cell : r)
            QVERIFY(!cell.isEmpty());
    }
    // None of these inputs raises the alarm or a box.
    QVERIFY(m_audio->fake.played.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitors::listReusesItemsInPlace()
{
    // A row's check mark and selection belong to its position, not to a sensor.
    tick(m_w->TimerWSD);
    QTreeWidget *lv = m_w->ListView1;
    QCOMPARE(lv->topLevelItemCount(), 20);
    QList<QTreeWidgetItem *> before;
    for (int i = 0; i < lv->topLevelItemCount(); ++i)
        before << lv->topLevelItem(i);
    // Check mark and selection are set on the items at positions 1 and 2, then the table is cut to
    // four sensors.
    before[1]->setCheckState(0, Qt::Checked);
    before[2]->setSelected(true);

    m_lab->lab->clearReadings();
    for (int s = 0; s < 4; ++s)
        m_lab->lab->addSensorReading(65910201 + s);
    tick(m_w->TimerWSD);
    QCOMPARE(lv->topLevelItemCount(), 4);
    // The first four item objects survive in place with their check and selection state, while row
    // 1 now shows another sensor.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(lv->topLevelItem(i), before[i]);
    QCOMPARE(lv->topLevelItem(1)->checkState(0), Qt::Checked);
    QVERIFY(lv->topLevelItem(2)->isSelected());
    QCOMPARE(row(1).first(), QStringLiteral("65910202"));
    // Items added again start unchecked.
    for (int s = 0; s < 6; ++s)
        m_lab->lab->addSensorReading(65910101 + s);
    tick(m_w->TimerWSD);
    QCOMPARE(lv->topLevelItemCount(), 10);
    for (int i = 4; i < 10; ++i) {
        QCOMPARE(lv->topLevelItem(i)->checkState(0), Qt::Unchecked);
        QVERIFY(lv->topLevelItem(i)->flags() & Qt::ItemIsUserCheckable);
    }
}

void TstMonitors::listOrderAndDateText()
{
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    const QDateTime t0(QDate(2016, 9, 28), QTime(14, 5, 9));
    // Builds a reading with only sensor, time, temperature and temperature deviation set; the
    // other fields keep the Reading defaults, which appear as "65" and "0" in the last two
    // columns.
    auto add = [&](qint64 sensor, const QDateTime &t, double temp, double dif) {
        labsim::Reading r;
        r.sensorId = sensor;
        r.time = t;
        r.temperature = temp;
        r.temperatureStdDif = dif;
        lab.addReading(r);
    };
    add(65910102, t0, 23.5, 0);
    // A midnight time is shown as the date alone ("2016-09-29"), while other times keep their
    // seconds.
    add(65910101, QDateTime(QDate(2016, 9, 29), QTime(0, 0)), 20, 1.25);
    add(65910102, t0.addSecs(60), 21, 0);
    add(65910101, t0.addSecs(120), 19, 0);
    add(65910102, t0.addSecs(180), 22, 0);
    // With N = 2, sensor 65910102 keeps its two latest readings (t0+60 s and t0+180 s) and drops
    // t0. Sensor 65910101 keeps both of its readings, which gives four rows.
    m_w->ledtWsdPt->setText(QStringLiteral("2"));
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 4);
    // Sensors ascending; a sensor's own rows in no fixed order.
    QCOMPARE(row(0).first(), QStringLiteral("65910101"));
    QCOMPARE(row(1).first(), QStringLiteral("65910101"));
    QCOMPARE(row(2).first(), QStringLiteral("65910102"));
    QCOMPARE(row(3).first(), QStringLiteral("65910102"));
    // Sets are used because a sensor's own rows come in no fixed order.
    QSet<QStringList> first{row(0), row(1)};
    QVERIFY(first.contains(cells("65910101|2016-09-29|20|1.25|65|0")));
    QVERIFY(first.contains(cells("65910101|2016-09-28 14:07:09|19|0|65|0")));
    QSet<QStringList> second{row(2), row(3)};
    QVERIFY(second.contains(cells("65910102|2016-09-28 14:06:09|21|0|65|0")));
}

void TstMonitors::listNullValue()
{
    // A null in the third row: the two rows before it stay, nothing half-filled is left.
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    for (int s = 0; s < 5; ++s)
        lab.addSensorReading(65910101 + s);
    m_w->ledtWsdPt->setText(QStringLiteral("1"));
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 5);
    // A null time in the third sensor's row stops the update there: the list shrinks from 5 rows
    // to the 2 that were filled before it.
    lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set D_TIME = NULL "
                            "where N_SENSORID = 65910103"));
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 2);
    QCOMPARE(row(1).first(), QStringLiteral("65910102"));
    // A null in the first new row, which must be appended: it is not left behind either.
    lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set D_TIME = '2016-09-28 "
                            "10:00:00' where N_SENSORID = 65910103"));
    lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set N_MOISTURESTDDIF = NULL "
                            "where N_SENSORID = 65910104"));
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 3);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitors::listDatabaseGone_data()
{
    // Both ways of losing the table: the whole database goes down, or the table is renamed away.
    QTest::addColumn<bool>("dropTable");
    QTest::newRow("database unreachable") << false;
    QTest::newRow("table missing") << true;
}

void TstMonitors::listDatabaseGone()
{
    QFETCH(bool, dropTable);
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    // As the climate cases show, a flag of 0 puts that quantity out of tolerance. The first
    // reading is off in temperature and the second is normal, so there is no alarm yet, and the
    // starting count keeps two rows.
    lab.addSensorReading(65910101, 0, 1);
    lab.addSensorReading(65910101, 1, 1);
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 2);
    QVERIFY(m_audio->fake.played.isEmpty());
    // Two more temperature-off readings make the sensor's two latest readings both off.
    lab.addSensorReading(65910101, 0, 1);
    lab.addSensorReading(65910101, 0, 1);

    if (dropTable)
        m_lab->lab->exec(QStringLiteral("alter table B_CTN_TEMPERATUREMOISTURE rename to gone"));
    else
        m_lab->takeDown();
    // A failed read empties the list, with no sound and no box.
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 0);
    QVERIFY(m_audio->fake.played.isEmpty());
    QVERIFY(m_boxes->boxes.isEmpty());

    if (dropTable)
        m_lab->lab->exec(QStringLiteral("alter table gone rename to B_CTN_TEMPERATUREMOISTURE"));
    else
        m_lab->bringBack();
    // Once the table is reachable again, the two latest readings are both off, so the list is
    // refilled and the alarm sounds once.
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 2);
    QCOMPARE(m_audio->fake.played, QStringList{QStringLiteral("WSD_WAV")});
}

void TstMonitors::listBadCount()
{
    // The readings are cleared before the bad count is typed, so an unchanged 20-row list proves
    // the list was never rebuilt.
    tick(m_w->TimerWSD);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 20);
    m_lab->lab->clearReadings();
    m_w->ledtWsdPt->setText(QStringLiteral("two"));
    tick(m_w->TimerWSD);
    // The tick ends before the list or the alarm is touched.
    QCOMPARE(m_boxes->texts(), QStringList{QStringLiteral("'two' is not a valid integer value.")});
    QCOMPARE(m_boxes->boxes.first().icon, MessageBoxes::Icon::Critical);
    QCOMPARE(m_w->ListView1->topLevelItemCount(), 20);
    QVERIFY(m_audio->fake.played.isEmpty());
}

void TstMonitors::redRule_data()
{
    // A row stays normal only when both deviation texts are exactly "0". The comparison is on
    // text, so "0.0", " 0" and an empty cell all turn the row red.
    QTest::addColumn<QString>("temperatureDif");
    QTest::addColumn<QString>("moistureDif");
    QTest::addColumn<bool>("red");

    QTest::newRow("both 0") << "0"
                            << "0" << false;
    QTest::newRow("humidity off") << "0"
                                  << "1.2" << true;
    QTest::newRow("temperature off") << "-0.5"
                                     << "0" << true;
    QTest::newRow("both off") << "1.5"
                              << "3.2" << true;
    QTest::newRow("0.0 is not 0") << "0.0"
                                  << "0" << true;
    QTest::newRow("leading blank") << " 0"
                                   << "0" << true;
    QTest::newRow("empty text") << "0"
                                << "" << true;
}

void TstMonitors::redRule()
{
    QFETCH(QString, temperatureDif);
    QFETCH(QString, moistureDif);
    QFETCH(bool, red);

    // A standalone item is given to the draw hook directly. Column 3 holds the temperature
    // deviation and column 5 the moisture deviation. The hook changes the colour to red or leaves
    // it unchanged.
    QTreeWidgetItem item;
    item.setText(0, QStringLiteral("65910101"));
    item.setText(3, temperatureDif);
    item.setText(5, moistureDif);
    const QColor normal(Qt::black);
    QColor color = normal;
    m_w->ListView1CustomDrawItem(&item, color);
    QCOMPARE(color, red ? QColor(Qt::red) : normal);
}

namespace {
// Counts pixels inside r, edges included, whose red channel is high while green and blue are low.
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
} // namespace

void TstMonitors::redRowsArePaintedRed()
{
    // Through the real painting: the data layer's "0" keeps a row normal, a deviation makes
    // the whole row red, caption included.
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    // A flag pair of 1,1 gives deviations of "0" and a normal row; 1,0 puts humidity off and makes
    // the row red.
    lab.addSensorReading(65910101, 1, 1);
    lab.addSensorReading(65910102, 1, 0);
    m_w->ledtWsdPt->setText(QStringLiteral("1"));
    tick(m_w->TimerWSD);
    QTreeWidget *lv = m_w->ListView1;
    QCOMPARE(lv->topLevelItemCount(), 2);
    // Clearing the selection and the current item keeps highlight colours from covering the rows
    // before the grab.
    lv->clearSelection();
    lv->setCurrentItem(nullptr);
    const QImage img = lv->viewport()->grab().toImage();
    const QRect normal = lv->visualItemRect(lv->topLevelItem(0));
    const QRect red = lv->visualItemRect(lv->topLevelItem(1));
    QCOMPARE(redPixels(img, normal), 0);
    QVERIFY(redPixels(img, red) > 30);
    // Restricting the rect to the first column checks that the caption cell is red as well.
    QRect caption = red;
    caption.setWidth(lv->columnWidth(0));
    QVERIFY(redPixels(img, caption) > 5);
}

void TstMonitors::colourChangeRepaintsWholeRow_data()
{
    // One reading per sensor; per row '0' keeps both deviations 0, 'T' puts the temperature
    // and 'H' the humidity out of tolerance. Ids, times and readings stay the same.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");

    QTest::newRow("red to normal") << "T0"
                                   << "00";
    QTest::newRow("normal to red") << "00"
                                   << "0H";
    QTest::newRow("both ways in one tick") << "T00"
                                           << "00H";
    QTest::newRow("stays red, cause moves") << "T0"
                                            << "H0";
}

void TstMonitors::colourChangeRepaintsWholeRow()
{
    // A grab would paint everything anew; what counts is what the tick repaints and what the
    // window then holds.
    QFETCH(QString, before);
    QFETCH(QString, after);

    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    // 'T' writes a temperature deviation of 1.5, 'H' a moisture deviation of 2, and every other
    // character writes 0 to both, matched by the sensor id 65910101 + index.
    auto setDeviations = [&](const QString &states) {
        for (int i = 0; i < states.size(); ++i)
            lab.exec(QStringLiteral("update B_CTN_TEMPERATUREMOISTURE set N_TEMPERATURESTDDIF = "
                                    "%1, N_MOISTURESTDDIF = %2 where N_SENSORID = %3")
                         .arg(states[i] == u'T' ? 1.5 : 0)
                         .arg(states[i] == u'H' ? 2 : 0)
                         .arg(65910101 + i));
    };
    // All readings share one time, so between the two ticks only the deviations differ.
    for (int i = 0; i < before.size(); ++i) {
        labsim::Reading r;
        r.sensorId = 65910101 + i;
        r.time = QDateTime(QDate(2016, 9, 28), QTime(14, 5, 9));
        lab.addReading(r);
    }
    setDeviations(before);
    m_w->ledtWsdPt->setText(QStringLiteral("1"));
    tick(m_w->TimerWSD);
    QTreeWidget *lv = m_w->ListView1;
    QCOMPARE(lv->topLevelItemCount(), before.size());
    settle();

    // The recorder is attached after the first tick has settled, so its region holds only what the
    // second tick repaints.
    PaintRecorder recorder(lv->viewport());
    setDeviations(after);
    tick(m_w->TimerWSD);
    settle();

    // The window is read back from the screen rather than with a widget grab, which would repaint
    // every cell.
    const QImage shown = m_w->screen()->grabWindow(m_w->winId()).toImage();
    QVERIFY(!shown.isNull());
    for (int i = 0; i < after.size(); ++i) {
        const bool red = after[i] != u'0';
        // A row counts as changed only when its colour changes. "stays red, cause moves" changes
        // no colour, so only its pixels are checked.
        const bool changed = red != (before[i] != u'0');
        QCOMPARE(lv->topLevelItem(i)->text(0), QString::number(65910101 + i));
        for (int c = 0; c < 6; ++c) {
            const QRect cell = lv->visualRect(lv->model()->index(i, c));
            // For a row whose colour changed, every one of its six cells must lie inside the
            // repainted region.
            if (changed)
                QVERIFY2(
                    (QRegion(cell) - recorder.painted).isEmpty(),
                    qPrintable(QStringLiteral("row %1 column %2 not repainted").arg(i).arg(c)));
            // Cell rects are in viewport coordinates, so they are mapped into the window before
            // the screen image is counted: red rows need red pixels and normal rows none.
            const QRect onWindow(lv->viewport()->mapTo(m_w.get(), cell.topLeft()), cell.size());
            const int n = redPixels(shown, onWindow);
            QVERIFY2(
                red ? n > 0 : n == 0,
                qPrintable(QStringLiteral("row %1 column %2: %3 red pixels").arg(i).arg(c).arg(n)));
        }
    }
}

void TstMonitors::climateAlarm_data()
{
    QTest::addColumn<qint64>("sensor");
    // A digit of 0 puts that quantity out of tolerance. The alarm needs every one of the N latest
    // readings to be off: "00 01 11" with N = 2 leaves "01" and "11", only one of which is off, so
    // there is no sound.
    QTest::addColumn<QString>("flags"); // per reading, oldest first: temperature and humidity
    QTest::addColumn<QString>("n");
    QTest::addColumn<bool>("alarm");

    QTest::newRow("two latest off in temperature") << 65910103LL << "11 01 01"
                                                   << "2" << true;
    QTest::newRow("two latest off in humidity") << 65910106LL << "11 10 10"
                                                << "2" << true;
    QTest::newRow("one of two off") << 65910101LL << "00 01 11"
                                    << "2" << false;
    QTest::newRow("older off readings beyond N") << 65910101LL << "00 00 11"
                                                 << "2" << false;
    QTest::newRow("N = 1, latest off") << 65910101LL << "11 11 01"
                                       << "1" << true;
    // An id outside the watched list never alarms, even with every reading off; with N = 0 nothing
    // is looked at.
    QTest::newRow("sensor not watched") << 65920101LL << "00 00 00"
                                        << "2" << false;
    QTest::newRow("N = 0") << 65910101LL << "00 00 00"
                           << "0" << false;
}

void TstMonitors::climateAlarm()
{
    QFETCH(qint64, sensor);
    QFETCH(QString, flags);
    QFETCH(QString, n);
    QFETCH(bool, alarm);

    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    // The other watched sensors get one reading each with default flags, which raise no alarm in
    // listUpdate, so only the sensor under test can trigger it.
    for (qint64 s : labsim::LabDb::WatchedSensors())
        if (s != sensor)
            lab.addSensorReading(s);
    for (const QString &f : flags.split(u' '))
        lab.addSensorReading(sensor, f[0].digitValue(), f[1].digitValue());
    m_w->ledtWsdPt->setText(n);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played, alarm ? QStringList{QStringLiteral("WSD_WAV")} : QStringList());
    QVERIFY(m_boxes->boxes.isEmpty());
}

// --- sampling count --------------------------------------------------------------------------

void TstMonitors::samplingTick_data()
{
    // The alarm sounds when the checked count reaches the threshold: 32 against "32" sounds, and
    // 31 does not. A threshold that is not an integer replaces the read-out with the failure text
    // and gives no sound.
    QTest::addColumn<int>("checked");
    QTest::addColumn<QString>("threshold");
    QTest::addColumn<QString>("readOut");
    QTest::addColumn<bool>("alarm");

    QTest::newRow("count equals threshold") << 32 << "32"
                                            << "32" << true;
    QTest::newRow("one below") << 31 << "32"
                               << "31" << false;
    QTest::newRow("threshold 0") << 0 << "0"
                                 << "0" << true;
    QTest::newRow("negative threshold") << 4 << "-3"
                                        << "4" << true;
    QTest::newRow("threshold not a number") << 40 << "abc"
                                            << "失败" << false;
    QTest::newRow("empty threshold") << 40 << ""
                                     << "失败" << false;
}

void TstMonitors::samplingTick()
{
    QFETCH(int, checked);
    QFETCH(QString, threshold);
    QFETCH(QString, readOut);
    QFETCH(bool, alarm);

    m_lab->lab->setAutolots(checked, 9);
    m_w->ledtCJPT->setText(threshold);
    // One click enables the sampling monitor; as samplingClicksSetStatement shows, the click also
    // sets the count statement.
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), readOut);
    QCOMPARE(m_audio->fake.played, alarm ? QStringList{QStringLiteral("VOL_WAV")} : QStringList());
    // Failures become the read-out, never a box.
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstMonitors::samplingDatabaseGone()
{
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    // 30 is the fixture's starting count.
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("30"));
    m_lab->takeDown();
    // Each failing tick writes the failure text again and never shows a box.
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("失败"));
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("失败"));
    m_lab->bringBack();
    m_lab->lab->setAutolots(7);
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("7"));
    QVERIFY(m_boxes->boxes.isEmpty());
    QVERIFY(m_audio->fake.played.isEmpty());
}

void TstMonitors::samplingQueryClosedBetweenTicks()
{
    // The pool monitor's logon closes every query; the next sampling tick opens it again.
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    // A sampling tick leaves SQLQueryB open, and the pool tick that follows closes it.
    QVERIFY(MyDM->SQLQueryB.isOpen());
    tick(m_w->TimerLJC);
    QVERIFY(!MyDM->SQLQueryB.isOpen());
    m_lab->lab->setAutolots(12);
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("12"));
    // An open query is run again at each tick.
    m_lab->lab->setAutolots(13);
    tick(m_w->TimerCJ);
    QCOMPARE(m_w->ledtAutoLotNum->text(), QStringLiteral("13"));
}

void TstMonitors::samplingClicksSetStatement()
{
    // Each click sets the statement anew, even the same text, and so closes the query that
    // the last tick left open; the next tick runs it afresh.
    DbQuery &q = MyDM->SQLQueryB;
    // The statement that every click on cbAutoLot sets.
    const QString count =
        QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1");
    int autolots = 20;
    for (int click = 0; click < 3; ++click) {
        m_w->cbAutoLot->click();
        WaitForTicks(*m_w); // the statement is set on the connection's own thread
        // The clicks alternate the timer: click 0 enables it, click 1 disables it, click 2 enables
        // it again. The statement is reset whichever way the box goes.
        QCOMPARE(m_w->TimerCJ->enabled(), click % 2 == 0);
        QCOMPARE(q.sql(), count);
        QVERIFY(!q.isOpen());
        // The count changes before each tick, so the read-out proves the query ran again instead
        // of showing the earlier result.
        m_lab->lab->setAutolots(++autolots);
        tick(m_w->TimerCJ);
        QCOMPARE(m_w->ledtAutoLotNum->text(), QString::number(autolots));
        QVERIFY(q.isOpen());
    }
    // Another statement in the query is replaced too.
    q.setSql(QStringLiteral("select 1"));
    m_w->cbAutoLot->click();
    WaitForTicks(*m_w);
    QCOMPARE(q.sql(), count);
}

// --- the real timers ---------------------------------------------------------------------------

void TstMonitors::realTicksThroughTimers()
{
    // Short periods, the three monitors on together: every read-out fills from real ticks.
    m_w->ledtWSDSX->setText(QStringLiteral("1"));
    m_w->ledtCJSX->setText(QStringLiteral("1"));
    m_w->TimerLJC->setInterval(1000);
    // A threshold of 1000 lies above the fixture's 205 processes, so the pool monitor stays quiet.
    m_w->ledtJCPT->setText(QStringLiteral("1000"));
    m_w->CheckBox2->click();
    m_w->CheckBox3->click();
    m_w->cbAutoLot->click();
    // Polls until all three read-outs are filled: pool count, 20 list rows and the sampling count
    // of 30.
    QTRY_VERIFY_WITH_TIMEOUT(!m_w->leCurPro->text().isEmpty() &&
                                 m_w->ListView1->topLevelItemCount() == 20 &&
                                 m_w->ledtAutoLotNum->text() == QLatin1String("30"),
                             15000);
    QCOMPARE(m_w->leCurPro->text(), QStringLiteral("205"));
    QVERIFY(m_boxes->boxes.isEmpty());
}

CONSOLE_TEST_MAIN(TstMonitors)
#include "tst_monitors.moc"
