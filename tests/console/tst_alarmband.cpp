// The alarm band on the real window against a lab database file: acknowledging (all, or one
// line), shelving and re-arming, a climate set that grows, the keys on "全部确认", the database
// status inside it, and the window growing by its height while nothing above moves. Alarms are
// heard through the audio fake; the states' clock is injected.

#include "AlarmBand.h"
#include "AlarmEscalation.h"
#include "AlarmHistory.h"
#include "AlarmHistoryDialog.h"
#include "AlarmHistoryModel.h"
#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "DbStatusLine.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "LinkLabel.h"
#include "LoginName.h"
#include "LoopbackHttp.h"
#include "SettingChanges.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Registers the two enums with Qt's meta-type system so QTest::addColumn and QFETCH can carry them
// as columns; outageNeitherClearsNorSpeaks_data and bandShowsEveryAlarmWhole_data depend on this.
Q_DECLARE_METATYPE(AlarmMonitor)
Q_DECLARE_METATYPE(AlarmState)

class TstAlarmBand : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls this before every test function, so each test starts with a fresh lab file,
    // audio fake, box recorder and window.
    void init();
    // QtTest calls this after every test function, including failed ones, so the next test's
    // window never meets a previous test's database or hooks.
    void cleanup();

    void acknowledgeSilencesUntilNextOccurrence();
    void shelveSilencesAndRearmsOnTime();
    void climateSetThatGrowsSpeaksAgain();
    // QtTest pairs each _data slot with the test of the same name and runs that test once per row
    // added here.
    void keysOnAcknowledge_data();
    void keysOnAcknowledge();
    void switchingOffClears();
    void outageNeitherClearsNorSpeaks_data();
    void outageNeitherClearsNorSpeaks();
    void statusInsideTheBand();
    void bandShowsEveryAlarmWhole_data();
    void bandShowsEveryAlarmWhole();
    void bandStaysOnALowScreen();
    void acknowledgeOneLine();
    void historyFromTheBand();
    void acknowledgeWithComment_data();
    void acknowledgeWithComment();
    void closingWithUnacknowledgedAsks();
    void settingChangesRecorded();
    void transitionsRecordedAcrossRestart();
    void escalationWiredToHistoryStripAndDialog();

private:
    // Every simulated poll goes through TickAndWait with the window and the given timer, so tests
    // never wait out a timer's real interval.
    void tick(WindowTimer *t) { TickAndWait(*m_w, t); }
    AlarmBand *band() const { return m_w->alarmBand; }
    // Text of the band's i-th row label; tests compare it as a whole string, so any change to the
    // row's spacing or order of parts shows up here.
    QString line(int i) const { return band()->rowText(i)->text(); }
    QColor shownColor(QWidget *w) const;
    AlarmStates *states() const { return m_w->alarmStates; }
    // The colour the window shows at a line's left margin, painted as the screen would.
    QColor rowShown(int i) const;
    // The expected background for a monitor in a state, from AlarmBand::background with the state
    // passed as int; rowShown's grabbed pixel is compared against it.
    static QColor bg(AlarmMonitor m, AlarmState s) { return AlarmBand::background(m, int(s)); }
    // Switches the pool monitor on with a count above its threshold and checks that exactly one
    // pool sound was played.
    void poolAlarmRaised();

    // The time AlarmStates reads through the clock set in init; tests move it with addSecs instead
    // of waiting.
    QDateTime m_now;
    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<ScopedFakeAudio> m_audio;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfrmMain> m_w;
    // Every transition AlarmStates emits, in order; tests mostly inspect last().
    QList<AlarmTransition> m_seen;
    int m_base = 0; // the window's height without the band
};

void TstAlarmBand::init()
{
    // A fixed start makes raise times predictable: rows show only hours and minutes (08:30), while
    // tooltips show the full time with seconds (08:30:05).
    m_now = QDateTime(QDate(2026, 12, 13), QTime(8, 30, 5));
    // The fixture sets the global MyDM and provides the settings, so it must exist before the
    // window is built.
    m_lab = std::make_unique<LabFixture>();
    m_audio = std::make_unique<ScopedFakeAudio>();
    // Created before the window so that any box raised while the window is built is recorded
    // rather than shown.
    m_boxes = std::make_unique<BoxRecorder>();
    m_w = std::make_unique<TfrmMain>(m_lab->settings);
    // The lambda captures this, so later changes to m_now are seen on the next call without
    // resetting the clock.
    states()->setClock([this] { return m_now; });
    // The test object outlives each test function, so transitions from the previous test's window
    // are dropped here.
    m_seen.clear();
    // Bound to this window's AlarmStates only; tests that replace m_w must connect again if they
    // read m_seen, as acknowledgeWithComment does.
    connect(states(), &AlarmStates::transition, this,
            [this](const AlarmTransition &t) { m_seen << t; });
    m_w->show();
    // Without a window manager (Xvfb) a window is shown but never made active.
    QVERIFY(QTest::qWaitForWindowExposed(m_w.get()));
    m_w->activateWindow();
    (void)QTest::qWaitForWindowActive(m_w.get(), 2000);
    // Measured after showing, with the band still hidden, so the tests can check that the window
    // grows by exactly bandHeight.
    m_base = m_w->height();
}

void TstAlarmBand::cleanup()
{
    // Reverse of creation order: the window goes first, while the fixture's data module and the
    // message box hook it uses still exist; the fixture goes last and clears MyDM only if it still
    // points at its own module.
    m_w.reset();
    m_boxes.reset();
    m_audio.reset();
    m_lab.reset();
}

QColor TstAlarmBand::rowShown(int i) const
{
    // Lets pending repaints run so that the grab sees the band's current colours.
    QCoreApplication::processEvents();
    // Grabs from the screen, so the result is what was actually painted, not what a palette
    // claims.
    const QImage img = m_w->screen()->grabWindow(m_w->winId()).toImage();
    QWidget *row = band()->row(i);
    // Samples 2 px in from the row's left edge at half its height, mapped into window coordinates
    // because the grabbed image starts at the window's origin.
    return img.pixelColor(row->mapTo(m_w.get(), QPoint(2, row->height() / 2)));
}

void TstAlarmBand::poolAlarmRaised()
{
    // 215 is above the pool threshold of 210 that the expected row texts show.
    m_lab->lab->setProcessCount(215);
    // CheckBox2 switches the pool monitor on; a second click switches it off again, as
    // switchingOffClears shows.
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);
    // Exactly one sound, so the raise was heard once and nothing else spoke.
    QCOMPARE(m_audio->fake.played, QStringList{u"JCS_WAV"_s});
}

void TstAlarmBand::acknowledgeSilencesUntilNextOccurrence()
{
    // Before any alarm the band is hidden and the window has its base height.
    QVERIFY(band()->isHidden());
    QCOMPARE(m_w->height(), m_base);
    poolAlarmRaised();
    QVERIFY(band()->isVisible());
    // Below the old bottom edge, full width; the window grew by just that.
    QCOMPARE(band()->geometry(), QRect(0, m_base, m_w->width(), band()->bandHeight()));
    QCOMPARE(m_w->height(), m_base + band()->bandHeight());
    QCOMPARE(band()->rowCount(), 1);
    // Row format: caption, detail, "自" with the raise time in hours and minutes, then the state.
    QCOMPARE(line(0), u"连结池监测   215 ≥ 210   自 08:30   未确认"_s);
    // The colour is read from the screen at the row's left margin, not from the widget's palette.
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Pool, AlarmState::Unacknowledged));
    // While unacknowledged the pool read-out edit carries an alarm colour; acknowledging removes
    // it further down.
    QVERIFY(m_w->leCurPro->alarmColor().isValid());
    QVERIFY(band()->asksForAttention());
    // Unacknowledged, it speaks on every due tick as before.
    tick(m_w->TimerLJC);
    // The second due tick spoke again, since the alarm is still unacknowledged.
    QCOMPARE(m_audio->fake.played.size(), 2);

    // Acknowledging 30 s later shows that the row and tooltip keep the raise time, not the
    // acknowledge time.
    m_now = m_now.addSecs(30);
    QTest::mouseClick(band()->acknowledgeAllButton(), Qt::LeftButton);
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Acknowledged);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Acknowledged);
    QCOMPARE(m_seen.last().user, LoginName());
    // Guards against passing only because both user names are empty.
    QVERIFY(!m_seen.last().user.isEmpty());
    QCOMPARE(line(0), u"连结池监测   215 ≥ 210   自 08:30   已确认"_s);
    // The tooltip uses single spaces and the full time with seconds, unlike the widely spaced row.
    QCOMPARE(band()->row(0)->toolTip(), u"连结池监测 215 ≥ 210 自2026-12-13 08:30:05 已确认"_s);
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Pool, AlarmState::Acknowledged));
    QVERIFY(!m_w->leCurPro->alarmColor().isValid());
    QVERIFY(!band()->asksForAttention());
    // A rising count while acknowledged is the same occurrence: two more ticks and no new sound.
    m_lab->lab->setProcessCount(220);
    tick(m_w->TimerLJC);
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 2);
    // The read-outs go on as before.
    QCOMPARE(m_w->leCurPro->text(), u"220"_s);
    QVERIFY(line(0).contains(u"220 ≥ 210"_s));

    // Cleared: the band goes away and the window is as it always was.
    m_lab->lab->setProcessCount(209);
    tick(m_w->TimerLJC);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Cleared);
    QVERIFY(band()->isHidden());
    QCOMPARE(m_w->height(), m_base);
    // The designed rectangle of the status line, which shows that the layout is back exactly as it
    // was.
    QCOMPARE(m_w->DbStatus->geometry(), QRect(478, 469, 198, 33));
    QCOMPARE(m_audio->fake.played.size(), 2);

    // The next occurrence speaks again.
    m_now = m_now.addSecs(600);
    // 210 equals the threshold and the comparison is ≥, so this raises a new occurrence.
    m_lab->lab->setProcessCount(210);
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 3);
    // The new raise time is 08:30:05 + 30 s + 600 s = 08:40:35, shown as 08:40.
    QCOMPARE(line(0), u"连结池监测   210 ≥ 210   自 08:40   未确认"_s);
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Pool, AlarmState::Unacknowledged));
    // No message box at all came up during alarm handling.
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmBand::shelveSilencesAndRearmsOnTime()
{
    // 40 exceeds the sampling threshold of 32 that the row text shows.
    m_lab->lab->setAutolots(40);
    // cbAutoLot switches the sampling monitor on; TimerCJ drives it.
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    QCOMPARE(m_audio->fake.played, QStringList{u"VOL_WAV"_s});

    // Returns the menu action that shelves this monitor for the given duration, or null when the
    // monitor has no active alarm.
    QAction *hour = band()->shelveAction(AlarmMonitor::Sampling, 1h);
    QVERIFY(hour);
    QVERIFY(!band()->shelveAction(AlarmMonitor::Pool, 1h)); // only active monitors are offered
    hour->trigger();
    // 08:30:05 + 3600 s gives 09:30:05; the row shows 09:30 and the tooltip the full time.
    QCOMPARE(states()->shelvedUntil(AlarmMonitor::Sampling), m_now.addSecs(3600));
    QCOMPARE(m_seen.last().user, LoginName());
    QCOMPARE(line(0), u"抽检个数监测   40 ≥ 32   搁置至 09:30"_s);
    QCOMPARE(band()->row(0)->toolTip(),
             u"抽检个数监测 40 ≥ 32 自2026-12-13 08:30:05 搁置至2026-12-13 09:30:05"_s);
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Sampling, AlarmState::Shelved));
    // Silent, and still counting: shelving never switches the monitor off.
    m_lab->lab->setAutolots(41);
    tick(m_w->TimerCJ);
    QVERIFY(m_w->TimerCJ->enabled());
    // The read-out still updates to 41 while the alarm is shelved.
    QCOMPARE(m_w->ledtAutoLotNum->text(), u"41"_s);
    QCOMPARE(m_audio->fake.played.size(), 1);

    // The time is up: the window's check re-arms it without waiting for a tick.
    m_now = m_now.addSecs(3599);
    // Real waiting gives the window's own re-arm check a chance to run; with the injected clock
    // one second short of the deadline it must leave the shelf in place.
    QTest::qWait(1500);
    QCOMPARE(states()->state(AlarmMonitor::Sampling), AlarmState::Shelved);
    // Now exactly at the deadline.
    m_now = m_now.addSecs(1);
    // Polls for up to 5 s without ticking TimerCJ, so the re-arm has to come from the window's own
    // check.
    QTRY_COMPARE_WITH_TIMEOUT(states()->state(AlarmMonitor::Sampling), AlarmState::Unacknowledged,
                              5000);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Rearmed);
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Sampling, AlarmState::Unacknowledged));
    QVERIFY(band()->asksForAttention());
    tick(m_w->TimerCJ);
    // Re-armed and unacknowledged, the next tick speaks again.
    QCOMPARE(m_audio->fake.played.size(), 2);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmBand::climateSetThatGrowsSpeaksAgain()
{
    labsim::LabDb &lab = *m_lab->lab;
    // Starts from no readings, then gives each watched sensor one default reading as a baseline.
    lab.clearReadings();
    for (qint64 s : labsim::LabDb::WatchedSensors())
        lab.addSensorReading(s);
    // Two identical readings for one sensor with ledtWsdPt set to 2 make the next TimerWSD tick
    // raise for that sensor alone.
    lab.addSensorReading(65910103, 0, 1);
    lab.addSensorReading(65910103, 0, 1);
    m_w->ledtWsdPt->setText(u"2"_s);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played, QStringList{u"WSD_WAV"_s});
    // The climate state keeps the set of sensors in alarm, here just one.
    QCOMPARE(states()->sensors(AlarmMonitor::Climate), QStringList{u"65910103"_s});
    QCOMPARE(line(0), u"温湿度监测   65910103   自 08:30   未确认"_s);

    band()->acknowledgeAllButton()->click();
    tick(m_w->TimerWSD);
    // Acknowledged, the unchanged set stays silent on the next tick.
    QCOMPARE(m_audio->fake.played.size(), 1);

    // Another sensor joins: heard again, red again.
    lab.addSensorReading(65910105, 1, 0);
    lab.addSensorReading(65910105, 1, 0);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->state(AlarmMonitor::Climate), AlarmState::Unacknowledged);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Raised);
    // The set keeps the earlier sensor first and appends the new one.
    QCOMPARE(m_seen.last().sensors, (QStringList{u"65910103"_s, u"65910105"_s}));
    // Sensor ids are joined with "、" in both the tooltip and the row.
    QVERIFY(band()->row(0)->toolTip().startsWith(u"温湿度监测 65910103、65910105 自"_s));
    QVERIFY(line(0).startsWith(u"温湿度监测   65910103、65910105"_s));
    QCOMPARE(rowShown(0), bg(AlarmMonitor::Climate, AlarmState::Unacknowledged));

    // Acknowledged again, a sensor that recovers is no news.
    band()->acknowledgeAllButton()->click();
    // This reading takes 65910105 out of the set; a shrinking set is neither a new raise nor a
    // sound.
    lab.addSensorReading(65910105, 1, 1);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->sensors(AlarmMonitor::Climate), QStringList{u"65910103"_s});
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmBand::keysOnAcknowledge_data()
{
    // Columns: which widget has focus, the key pressed, and whether the pool alarm should end up
    // acknowledged and the window closed.
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("closed");

    // On the acknowledge button, Return, keypad Enter and Space all acknowledge without closing.
    QTest::newRow("Enter on the button") << "button" << int(Qt::Key_Return) << true << false;
    QTest::newRow("keypad Enter on the button") << "button" << int(Qt::Key_Enter) << true << false;
    QTest::newRow("Space on the button") << "button" << int(Qt::Key_Space) << true << false;
    // In other widgets Return still reaches the default "确定" button, which closes the window and
    // shows the "程序结束" box.
    QTest::newRow("Enter in an edit still closes")
        << "edit" << int(Qt::Key_Return) << false << true;
    QTest::newRow("Enter on a check box still closes")
        << "checkbox" << int(Qt::Key_Return) << false << true;
}

void TstAlarmBand::keysOnAcknowledge()
{
    QFETCH(QString, where);
    QFETCH(int, key);
    QFETCH(bool, acknowledged);
    QFETCH(bool, closed);

    // The alarm must be raised first so that the band and its button exist.
    poolAlarmRaised();
    QPushButton *ack = band()->acknowledgeAllButton();
    // The acknowledge button must not become the default, otherwise Return anywhere in the window
    // would acknowledge instead of closing.
    QVERIFY(!ack->isDefault());
    QVERIFY(m_w->Button1->isDefault());
    QWidget *target = where == u"button" ? static_cast<QWidget *>(ack)
                      : where == u"edit" ? static_cast<QWidget *>(m_w->ledtJCPT)
                                         : static_cast<QWidget *>(m_w->CheckBox3);
    target->setFocus();
    // Focus can arrive through the event loop, so it is polled rather than checked once.
    QTRY_VERIFY(target->hasFocus());
    // A real keypad Enter carries KeypadModifier, so the keypad row sends it too.
    const Qt::KeyboardModifiers mods = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), mods);
    QCOMPARE(states()->state(AlarmMonitor::Pool),
             acknowledged ? AlarmState::Acknowledged : AlarmState::Unacknowledged);
    QCOMPARE(m_w->isVisible(), !closed);
    // Closing with an unacknowledged alarm asks first; the test answer is yes here, because the
    // scope guards elsewhere reset it to true, so the close goes through.
    QCOMPARE(m_boxes->texts(), closed ? QStringList{u"程序结束"_s} : QStringList());
    // Once the button has lost the focus, "确定" is the default again.
    if (!closed) {
        m_w->ledtJCPT->setFocus();
        QTRY_VERIFY(m_w->ledtJCPT->hasFocus());
        QVERIFY(m_w->Button1->isDefault());
        QVERIFY(!ack->isDefault());
    }
}

void TstAlarmBand::switchingOffClears()
{
    // Raised and acknowledged first, so that switching off is shown to clear even an acknowledged
    // alarm.
    poolAlarmRaised();
    band()->acknowledgeAllButton()->click();
    // The second click on CheckBox2 switches the monitor off: its timer stops, the state returns
    // to Normal and the band hides.
    m_w->CheckBox2->click();
    QVERIFY(!m_w->TimerLJC->enabled());
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Normal);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::SwitchedOff);
    QVERIFY(band()->isHidden());
    // Switched on again, a standing condition is a new alarm and is heard.
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);
    // The count is still 215 from poolAlarmRaised, so the standing condition raises again: one
    // sound from before plus this one.
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Unacknowledged);
}

void TstAlarmBand::outageNeitherClearsNorSpeaks_data()
{
    // One row per monitor that reads the database; the row names say how each one experiences the
    // outage.
    QTest::addColumn<AlarmMonitor>("monitor");
    QTest::newRow("pool (-2 below the threshold)") << AlarmMonitor::Pool;
    QTest::newRow("climate (statement fails)") << AlarmMonitor::Climate;
    QTest::newRow("sampling (失败)") << AlarmMonitor::Sampling;
}

void TstAlarmBand::outageNeitherClearsNorSpeaks()
{
    // A tick that cannot read the database decides nothing: the acknowledged alarm stays
    // acknowledged, so when the database is back with the condition still there, it is silent.
    QFETCH(AlarmMonitor, monitor);
    // Picks the timer that drives the chosen monitor.
    WindowTimer *timer = monitor == AlarmMonitor::Pool      ? m_w->TimerLJC
                         : monitor == AlarmMonitor::Climate ? m_w->TimerWSD
                                                            : m_w->TimerCJ;
    // All three conditions are set up so that whichever monitor is chosen finds its condition
    // standing.
    m_lab->lab->setProcessCount(215);
    m_lab->lab->setAutolots(40);
    m_lab->lab->addSensorReading(65910104, 0, 1);
    m_lab->lab->addSensorReading(65910104, 0, 1);
    // Pool and sampling must be switched on; the climate monitor is ticked without a switch.
    if (monitor == AlarmMonitor::Pool)
        m_w->CheckBox2->click();
    else if (monitor == AlarmMonitor::Sampling)
        m_w->cbAutoLot->click();
    tick(timer);
    QCOMPARE(m_audio->fake.played.size(), 1);
    band()->acknowledgeAllButton()->click();

    // takeDown drops the connection and renames the files away, so the next tick cannot read
    // anything.
    m_lab->takeDown();
    tick(timer);
    QCOMPARE(states()->state(monitor), AlarmState::Acknowledged);
    // No transition at all was emitted during the outage: the last one is still the
    // acknowledgement.
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Acknowledged);
    QVERIFY(band()->isVisible());
    // The database comes back with its data as it was, so the condition still holds on the next
    // tick.
    m_lab->bringBack();
    tick(timer);
    // Still the single sound from the original raise.
    QCOMPARE(m_audio->fake.played.size(), 1);
    QCOMPARE(states()->state(monitor), AlarmState::Acknowledged);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmBand::statusInsideTheBand()
{
    // The database goes away while the pool alarm holds (-2 reaches a threshold of -2): the
    // status line's whole text moves into the band, and back home once all is clear.
    m_w->ledtJCPT->setText(u"-2"_s);
    // Switched on with the threshold at -2 before the database goes away.
    m_w->CheckBox2->click();
    // The outage comes before the first tick, so this tick already fails to read.
    m_lab->takeDown();
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 1);
    QVERIFY(band()->isVisible());
    QCOMPARE(line(0), u"连结池监测   -2 ≥ -2   自 08:30   未确认"_s);
    // The status text reaches the band through the event loop, so it is polled.
    QTRY_VERIFY(band()->statusText()->isVisible());
    // The status line's tooltip holds its whole text, which must appear in the band unchanged.
    const QString status = m_w->DbStatus->toolTip();
    QVERIFY2(status.startsWith(u"数据库连接失败："_s), qPrintable(status));
    QCOMPARE(band()->statusText()->text(), status);
    // The status line collapses to an empty rectangle while its text lives in the band.
    QVERIFY(m_w->DbStatus->geometry().isEmpty());
    // Whole: the label as high as its wrapped text needs, inside the band.
    const QLabel *st = band()->statusText();
    // The label is at least as high as its wrapped text needs at its current width, so no line is
    // cut off.
    QVERIFY(st->heightForWidth(st->width()) <= st->height());
    QVERIFY(band()->rect().contains(st->geometry()));
    QCOMPARE(m_w->height(), m_base + band()->bandHeight());

    m_lab->bringBack();
    // With the database back and a threshold of 1000, the next tick clears the pool alarm.
    m_w->ledtJCPT->setText(u"1000"_s);
    tick(m_w->TimerLJC);
    QVERIFY(band()->isHidden());
    QVERIFY(m_w->DbStatus->isHidden());
    // Back home at its designed rectangle, but hidden since there is nothing to report.
    QCOMPARE(m_w->DbStatus->geometry(), QRect(478, 469, 198, 33));
    QCOMPARE(m_w->height(), m_base);
}

void TstAlarmBand::bandShowsEveryAlarmWhole_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<AlarmState>("state");
    // Four counts times three states give twelve rows; counts go up to 5 because the test indexes
    // its five-entry alarm table with them.
    for (int n : {1, 2, 4, 5})
        for (AlarmState st :
             {AlarmState::Unacknowledged, AlarmState::Acknowledged, AlarmState::Shelved})
            QTest::addRow("%d alarms, %s", n,
                          st == AlarmState::Unacknowledged ? "unacknowledged"
                          : st == AlarmState::Acknowledged ? "acknowledged"
                                                           : "shelved")
                << n << st;
}

void TstAlarmBand::bandStaysOnALowScreen()
{
    // The designed frame ends near a small screen's bottom: four lines would open below it.
    const QRect avail = m_w->screen()->availableGeometry();
    // Only vertical movement is allowed; the x coordinate must stay at this position.
    const QPoint home = m_w->pos();
    const AlarmMonitor four[] = {AlarmMonitor::Database, AlarmMonitor::Pool, AlarmMonitor::Climate,
                                 AlarmMonitor::Sampling};
    // Feeds AlarmStates directly, bypassing timers and the database, to get four rows at once.
    for (AlarmMonitor m : four)
        states()->tick(m, true, u"1 ≥ 1"_s);
    // Lets the band lay out and the window resize or move before measuring.
    QCoreApplication::processEvents();
    QCOMPARE(band()->rowCount(), 4);
    // The band's rectangle in global coordinates, for comparison with the screen's available area.
    const QRect shown(m_w->mapToGlobal(QPoint(0, band()->y())), band()->size());
    // Its bottom on the screen, or the window as high as the screen lets it go.
    QVERIFY2(
        shown.bottom() <= avail.bottom() || m_w->frameGeometry().top() == avail.top(),
        qPrintable(
            u"%1,%2 %3x%4"_s.arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())));
    // Moving up never takes the window's frame above the available area.
    QVERIFY(m_w->frameGeometry().top() >= avail.top());
    QCOMPARE(m_w->pos().x(), home.x());
    // All clear: back where it was.
    for (AlarmMonitor m : four)
        states()->tick(m, false, {});
    QCoreApplication::processEvents();
    QCOMPARE(band()->rowCount(), 0);
    // With all clear the window returns exactly to where it started.
    QCOMPARE(m_w->pos(), home);
}

void TstAlarmBand::bandShowsEveryAlarmWhole()
{
    QFETCH(int, count);
    QFETCH(AlarmState, state);
    // Every visible widget outside the band, except the status line, which moves into the band
    // when the database alarm is shown.
    QList<QWidget *> placed = m_w->findChildren<QWidget *>();
    placed.removeIf([this](QWidget *w) {
        return w == band() || band()->isAncestorOf(w) || w == m_w->DbStatus || !w->isVisible();
    });
    QList<QRect> before;
    for (QWidget *w : std::as_const(placed))
        before << w->geometry();

    // The longest texts each alarm can have: every watched sensor, a table that stalled.
    const QStringList sensors{u"65910101"_s, u"65910102"_s, u"65910103"_s,
                              u"65910104"_s, u"65910105"_s, u"65910106"_s};
    // The longest detail each monitor can produce, so that the band has to fit its widest lines.
    const struct {
        AlarmMonitor m;
        QString detail;
        QStringList sensors;
    } alarms[] = {
        {AlarmMonitor::Database, u"已 1440 分钟无应答"_s, {}},
        {AlarmMonitor::Pool, u"1999 ≥ 1999"_s, {}},
        {AlarmMonitor::Climate, sensorsDetail(sensors), sensors},
        {AlarmMonitor::Sampling, u"99999 ≥ 99999"_s, {}},
        {AlarmMonitor::Stale,
         u"全部探头数据中断：最新读数 2026-12-13 10:00:00，1440 分钟无新数据"_s, sensors},
    };
    // Raises the first count alarms, then acknowledges or shelves each one for 8 h under the user
    // "lab" as the row asks.
    for (int i = 0; i < count; ++i) {
        states()->tick(alarms[i].m, true, alarms[i].detail, alarms[i].sensors);
        if (state == AlarmState::Acknowledged)
            states()->acknowledge(alarms[i].m, u"lab"_s);
        else if (state == AlarmState::Shelved)
            states()->shelve(alarms[i].m, 8h, u"lab"_s);
    }
    // Lets the band rebuild its rows and the window resize before checking.
    QCoreApplication::processEvents();
    QCOMPARE(band()->rowCount(), count);
    QVERIFY(band()->countLabel()->text().contains(QString::number(count)));
    // The scroll bar appears only once there are more rows than MaxRows.
    QCOMPARE(band()->scrollArea()->verticalScrollBar()->isVisible(), count > AlarmBand::MaxRows);
    QCOMPARE(m_w->height(), m_base + band()->bandHeight());
    QCOMPARE(band()->geometry(), QRect(0, m_base, m_w->width(), band()->bandHeight()));
    const QFont windowFont = m_w->font();
    for (int i = 0; i < count; ++i) {
        const QLabel *text = band()->rowText(i);
        // At least the window's own size, and never cut.
        QVERIFY(QFontInfo(text->font()).pixelSize() >= QFontInfo(windowFont).pixelSize());
        // The measured text fits the label's width, so nothing is elided or clipped.
        QVERIFY2(text->fontMetrics().horizontalAdvance(text->text()) <= text->width(),
                 qPrintable(text->text()));
        QVERIFY(text->text().startsWith(alarmMonitorCaption(band()->rowMonitor(i))));
        QVERIFY2(text->text().contains(states()->detail(band()->rowMonitor(i))),
                 qPrintable(text->text()));
        // Rows beyond MaxRows may need scrolling, so only the first MaxRows are checked for being
        // in view and for their colour.
        if (i < AlarmBand::MaxRows) {
            // Wholly in sight without scrolling.
            const QRect r(band()->row(i)->mapTo(band(), QPoint(0, 0)), band()->row(i)->size());
            QVERIFY(band()->rect().contains(r));
            QCOMPARE(rowShown(i), bg(band()->rowMonitor(i), state));
        }
    }
    QCOMPARE(band()->rowMonitor(0), AlarmMonitor::Database); // it explains the others
    // QELVARO_BAND_SHOTS=DIR keeps what the screen shows, for the documentation.
    if (const QString dir = qEnvironmentVariable("QELVARO_BAND_SHOTS"); !dir.isEmpty())
        m_w->screen()
            ->grabWindow(m_w->winId())
            .save(
                dir +
                u"/band-%1.png"_s.arg(
                    QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-').remove(u',')));
    // Nothing placed above moved, and the band overlaps none of it.
    for (int i = 0; i < placed.size(); ++i) {
        // placed and before were filled in the same order, so index i pairs each widget with its
        // earlier geometry; for example the tag "4 alarms, shelved" saved its shot as
        // band-4-alarms-shelved.png above.
        QCOMPARE(placed[i]->geometry(), before[i]);
        // Only direct children of the window are compared with the band, since nested widgets'
        // geometry is in their parent's coordinates.
        if (placed[i]->parentWidget() == m_w.get())
            QVERIFY(!placed[i]->geometry().intersects(band()->geometry()));
    }
}

void TstAlarmBand::acknowledgeOneLine()
{
    // Two alarms fed directly to AlarmStates, both unacknowledged.
    states()->tick(AlarmMonitor::Pool, true, u"215 ≥ 210"_s);
    states()->tick(AlarmMonitor::Sampling, true, u"40 ≥ 32"_s);
    QCOMPARE(band()->rowCount(), 2);
    QVERIFY(m_w->leCurPro->alarmColor().isValid());
    QVERIFY(m_w->ledtAutoLotNum->alarmColor().isValid());
    // rowOf finds the sampling row's index, and that row's own button acknowledges only that
    // monitor.
    band()->rowAcknowledge(band()->rowOf(AlarmMonitor::Sampling))->click();
    QCOMPARE(states()->state(AlarmMonitor::Sampling), AlarmState::Acknowledged);
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Unacknowledged);
    QCOMPARE(m_seen.last().user, LoginName());
    // Only the sampling read-out loses its alarm colour; the pool read-out keeps it.
    QVERIFY(!m_w->ledtAutoLotNum->alarmColor().isValid());
    QVERIFY(m_w->leCurPro->alarmColor().isValid());
    // Unacknowledged lines stay on top.
    QCOMPARE(band()->rowMonitor(0), AlarmMonitor::Pool);
    // After sorting, row 1 is the acknowledged sampling alarm, whose button is disabled.
    QVERIFY(!band()->rowAcknowledge(1)->isEnabled());
    band()->shelveAction(AlarmMonitor::Pool, 15min)->trigger();
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Shelved);
    // With nothing unacknowledged left, the acknowledge-all button is disabled.
    QVERIFY(!band()->acknowledgeAllButton()->isEnabled());
}

void TstAlarmBand::historyFromTheBand()
{
    // The spy records the band's request separately from the dialog it leads to.
    QSignalSpy history(band(), &AlarmBand::historyRequested);
    poolAlarmRaised();
    band()->historyButton()->click();
    QCOMPARE(history.count(), 1);
    // The dialog appears after the signal is handled, so it is polled.
    QTRY_VERIFY(m_w->findChild<AlarmHistoryDialog *>());
}

void TstAlarmBand::transitionsRecordedAcrossRestart()
{
    // What the window's alarms did is in its history file after the window is gone, and the next
    // window's "报警记录" (Ctrl+H, no alarm active) shows it newest first.
    QTemporaryDir dir;
    // A copy of the fixture's settings with a history file in this test's own temporary directory.
    QelvaroSettings settings = m_lab->settings;
    settings.alarmHistoryFile = dir.filePath(u"history.db"_s);
    m_w = std::make_unique<TfrmMain>(settings);
    // The new window has its own AlarmStates, so the clock is set again.
    states()->setClock([this] { return m_now; });
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    poolAlarmRaised();
    m_now = m_now.addSecs(30);
    band()->acknowledgeAllButton()->click();
    // Destroying the window ends the first session; the second window must find its entries in the
    // file.
    m_w.reset();

    m_w = std::make_unique<TfrmMain>(settings);
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    // The history is only read back; no alarm is restored into the band.
    QVERIFY(!band()->isVisible());
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    auto *dialog = m_w->findChild<AlarmHistoryDialog *>();
    QVERIFY(dialog);
    // Switching the pool monitor on is recorded too, with who did it.
    QTRY_COMPARE(dialog->model()->rowCount(), 3);
    QCOMPARE(dialog->model()->entry(2).kindKey, u"setting-changed"_s);
    QCOMPARE(dialog->model()->entry(2).detail, u"连结池监测：关 → 开"_s);
    QCOMPARE(dialog->model()->entry(2).user, LoginName());
    const AlarmHistoryEntry newest = dialog->model()->entry(0);
    QCOMPARE(newest.kindKey, u"acknowledged"_s);
    QCOMPARE(newest.monitorKey, u"pool"_s);
    QCOMPARE(newest.user, LoginName());
    // The acknowledgement time is 08:30:05 + 30 s = 08:30:35, the value of m_now.
    QCOMPARE(newest.at, m_now);
    QCOMPARE(dialog->model()->entry(1).kindKey, u"raised"_s);
    QCOMPARE(dialog->model()->entry(1).detail, u"215 ≥ 210"_s);
    // A second Ctrl+H raises the same dialog.
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    // The second Ctrl+H reuses the open dialog rather than creating another.
    QCOMPARE(m_w->findChildren<AlarmHistoryDialog *>().size(), 1);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmBand::escalationWiredToHistoryStripAndDialog()
{
    // The escalation's own rules are tested on their own; here: what it says reaches the band's
    // tooltip and the history, and "发送测试消息" in 报警记录 sends through the configured webhook.
    std::mutex mutex;
    // The server's handler runs on another thread and appends under the mutex.
    QList<QByteArray> bodies;
    LoopbackHttpServer hook;
    // The pattern matches any path, so every POST is recorded and answered with an empty JSON
    // object.
    hook.server().Post(R"(.*)", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(mutex);
        bodies << QByteArray::fromStdString(req.body);
        res.set_content("{}", "application/json");
    });
    hook.start();
    QTemporaryDir dir;
    QelvaroSettings settings = m_lab->settings;
    settings.alarmHistoryFile = dir.filePath(u"history.db"_s);
    // Points the escalation's webhook at the loopback server's port.
    settings.escalation.webhookUrl = u"http://127.0.0.1:%1/hook"_s.arg(hook.port());
    m_w = std::make_unique<TfrmMain>(settings);
    // The escalation counts by the real clock: an alarm raised now is not due for minutes.
    m_now = QDateTime::currentDateTime();
    states()->setClock([this] { return m_now; });
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    poolAlarmRaised();

    // A delivery failure built by hand and emitted as if from the escalation, so the wiring can be
    // tested without waiting for it to be due.
    AlarmTransition failed;
    failed.at = m_now;
    failed.monitor = AlarmMonitor::Pool;
    failed.kind = AlarmEventKind::DeliveryFailed;
    failed.detail = u"Webhook：报警未确认 稍后重试"_s;
    emit m_w->alarmEscalation->transition(failed);
    // The failure reaches the pool row's tooltip after the "通知失败：" prefix.
    QVERIFY(band()->row(0)->toolTip().contains(u"通知失败：Webhook：报警未确认 稍后重试"_s));

    // Writes pending history entries so that the dialog reads the failure from the file.
    QVERIFY(m_w->alarmHistory->flush());
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    auto *dialog = m_w->findChild<AlarmHistoryDialog *>();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->model()->rowCount(), 3); // the switch, the raise, the failure
    // The failure, being newest, comes first.
    QCOMPARE(dialog->model()->entry(0).kindKey, u"delivery-failed"_s);

    // The button is found by its text; if several matched, the last one found would be used.
    QPushButton *test = nullptr;
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->text() == u"发送测试消息"_s)
            test = b;
    QVERIFY(test);
    test->click();
    // The reply arrives asynchronously and is reported in exactly one box.
    QTRY_COMPARE(m_boxes->boxes.size(), 1);
    QVERIFY2(m_boxes->boxes[0].text.contains(u"Webhook：已送达"_s),
             qPrintable(m_boxes->boxes[0].text));
    // Locks before reading, since the server thread writes bodies under the same mutex.
    std::lock_guard lock(mutex);
    // Exactly one request: the test message, while the escalation has sent nothing of its own.
    QCOMPARE(bodies.size(), 1);
}

void TstAlarmBand::acknowledgeWithComment_data()
{
    QTest::addColumn<QString>("setting"); // [alarm] ack_comment
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<int>("asked");
    // Each row gives the setting, the dialog's answer and comment, whether the alarm ends up
    // acknowledged, and how many questions were asked.
    QTest::newRow("optional, left empty") << "optional" << true << "" << true << 1;
    QTest::newRow("optional, with a comment") << "optional" << true << "已通知机房" << true << 1;
    QTest::newRow("optional, cancelled") << "optional" << false << "" << false << 1;
    // Only spaces count as empty: with a required comment the acknowledgement is refused.
    QTest::newRow("required, left empty") << "required" << true << "  " << false << 1;
    QTest::newRow("required, given") << "required" << true << "换了探头" << true << 1;
    // With the setting off nothing is asked, and the acknowledgement carries no comment.
    QTest::newRow("off: nothing asked") << "off" << false << "" << true << 0;
}

void TstAlarmBand::acknowledgeWithComment()
{
    QFETCH(QString, setting);
    QFETCH(bool, accept);
    QFETCH(QString, comment);
    QFETCH(bool, acknowledged);
    QFETCH(int, asked);
    QTemporaryDir dir;
    QelvaroSettings settings = m_lab->settings;
    settings.ackComment = setting;
    settings.alarmHistoryFile = dir.filePath(u"history.db"_s);
    // A window built with this row's setting; the init window is replaced, so the transition
    // connection is made again below.
    m_w = std::make_unique<TfrmMain>(settings);
    states()->setClock([this] { return m_now; });
    connect(states(), &AlarmStates::transition, this,
            [this](const AlarmTransition &t) { m_seen << t; });
    m_w->show();
    poolAlarmRaised();
    // The question counter is global, so only its difference across the click is checked.
    const int before = MessageBoxes::questionsAsked();
    MessageBoxes::setTestAnswer(accept, comment);
    // Restores the default yes answer when the test ends, including the early return and failures.
    const auto restore = qScopeGuard([] { MessageBoxes::setTestAnswer(true); });
    band()->acknowledgeAllButton()->click();
    QCOMPARE(MessageBoxes::questionsAsked() - before, asked);
    QCOMPARE(states()->state(AlarmMonitor::Pool),
             acknowledged ? AlarmState::Acknowledged : AlarmState::Unacknowledged);
    // A refused or cancelled acknowledgement leaves nothing more to check.
    if (!acknowledged)
        return;
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Acknowledged);
    // The stored comment is trimmed; with the setting off it is a null string, whatever the row
    // gave.
    QCOMPARE(m_seen.last().comment, setting == u"off"_s ? QString() : comment.trimmed());
    // The history keeps who and why.
    QVERIFY(m_w->alarmHistory->flush());
    // A separate model reads the file directly, so what is checked is what was written.
    AlarmHistoryModel model(settings.alarmHistoryFile);
    int row = 0;
    // The acknowledgement is searched for, rather than expected at a fixed row.
    while (row < model.rowCount() && model.entry(row).kindKey != u"acknowledged"_s)
        ++row;
    QVERIFY(row < model.rowCount());
    QCOMPARE(model.entry(row).user, LoginName());
    QCOMPARE(model.entry(row).comment, m_seen.last().comment);
}

void TstAlarmBand::closingWithUnacknowledgedAsks()
{
    poolAlarmRaised();
    const int before = MessageBoxes::questionsAsked();
    // Answers no to the question closing is expected to ask.
    MessageBoxes::setTestAnswer(false);
    const auto restore = qScopeGuard([] { MessageBoxes::setTestAnswer(true); });
    m_w->Button1->click();
    QCOMPARE(MessageBoxes::questionsAsked(), before + 1);
    // The question names the unacknowledged alarms.
    QVERIFY(MessageBoxes::lastQuestion().contains(u"未确认的报警"_s));
    QVERIFY(m_w->isVisible());
    QVERIFY(m_boxes->texts().isEmpty()); // the close path did not run
    // Acknowledged, it closes as it always did, without asking.
    MessageBoxes::setTestAnswer(true);
    band()->acknowledgeAllButton()->click();
    // The counter after acknowledging, so any further question would show in the next comparison.
    const int asked = MessageBoxes::questionsAsked();
    m_w->Button1->click();
    // No new question was asked on the second close.
    QCOMPARE(MessageBoxes::questionsAsked(), asked);
    QVERIFY(!m_w->isVisible());
    QCOMPARE(m_boxes->texts(), QStringList{u"程序结束"_s});
}

void TstAlarmBand::settingChangesRecorded()
{
    // The connection goes to the window's SettingChanges, separate from the AlarmStates
    // transitions in m_seen.
    QList<AlarmTransition> changes;
    connect(m_w->settingChanges, &SettingChanges::transition, this,
            [&](const AlarmTransition &t) { changes << t; });
    // Typing alone records nothing; leaving the edit does, once, old → new.
    m_w->ledtJCPT->setText(u"2"_s);
    m_w->ledtJCPT->setText(u"1"_s);
    QVERIFY(changes.isEmpty());
    // Two editingFinished signals with no change in between give one record, 210 → 1; the
    // intermediate 2 never appears.
    emit m_w->ledtJCPT->editingFinished();
    emit m_w->ledtJCPT->editingFinished();
    // Each click on CheckBox3 is its own record, off → on and then on → off.
    m_w->CheckBox3->click();
    m_w->CheckBox3->click();
    QCOMPARE(changes.size(), 3);
    QCOMPARE(changes[0].monitor, AlarmMonitor::Pool);
    QCOMPARE(changes[0].kind, AlarmEventKind::SettingChanged);
    QCOMPARE(changes[0].detail, u"进程报警数：210 → 1"_s);
    QCOMPARE(changes[0].user, LoginName());
    QCOMPARE(changes[1].monitor, AlarmMonitor::Climate);
    QCOMPARE(changes[1].detail, u"温湿度监测：关 → 开"_s);
    QCOMPARE(changes[2].detail, u"温湿度监测：开 → 关"_s);
    // Nothing of it is an alarm: the escalation and the band stay out of it.
    QVERIFY(band()->isHidden());
}

// TstAlarmBand is declared in this source with Q_OBJECT, so the moc output for this file is
// included after main.
CONSOLE_TEST_MAIN(TstAlarmBand)
#include "tst_alarmband.moc"
