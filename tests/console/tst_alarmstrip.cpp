// The alarm strip on the real window against a lab database file: acknowledging, shelving and
// re-arming, a climate set that grows, the keys on "确认报警", and the row it shares with the
// database status line. Alarms are heard through the audio fake; the strip's clock is injected.

#include "AlarmStates.h"
#include "AlarmEscalation.h"
#include "AlarmHistory.h"
#include "AlarmHistoryDialog.h"
#include "AlarmHistoryModel.h"
#include "AlarmStrip.h"
#include "ConsoleTest.h"
#include "DbStatusLine.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "LinkLabel.h"
#include "LoopbackHttp.h"
#include "LoginName.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QAction>
#include <QTemporaryDir>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QToolButton>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(AlarmMonitor)

class TstAlarmStrip : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void acknowledgeSilencesUntilNextOccurrence();
    void shelveSilencesAndRearmsOnTime();
    void climateSetThatGrowsSpeaksAgain();
    void keysOnAcknowledge_data();
    void keysOnAcknowledge();
    void switchingOffClears();
    void outageNeitherClearsNorSpeaks_data();
    void outageNeitherClearsNorSpeaks();
    void sharesRowWithDbStatus();
    void longTextIsCut();
    void historyFromTheStrip();
    void transitionsRecordedAcrossRestart();
    void escalationWiredToHistoryStripAndDialog();

private:
    void tick(WindowTimer *t) { emit t->timeout(); }
    AlarmStrip *strip() const { return m_w->alarmStrip; }
    AlarmStates *states() const { return m_w->alarmStates; }
    int redPixels(QWidget *w) const;
    void poolAlarmRaised();

    QDateTime m_now;
    std::unique_ptr<LabFixture> m_lab;
    std::unique_ptr<ScopedFakeAudio> m_audio;
    std::unique_ptr<BoxRecorder> m_boxes;
    std::unique_ptr<TfrmMain> m_w;
    QList<AlarmTransition> m_seen;
};

void TstAlarmStrip::init()
{
    m_now = QDateTime(QDate(2026, 12, 13), QTime(8, 30, 5));
    m_lab = std::make_unique<LabFixture>();
    m_audio = std::make_unique<ScopedFakeAudio>();
    m_boxes = std::make_unique<BoxRecorder>();
    m_w = std::make_unique<TfrmMain>(m_lab->settings);
    states()->setClock([this] { return m_now; });
    m_seen.clear();
    connect(states(), &AlarmStates::transition, this,
            [this](const AlarmTransition &t) { m_seen << t; });
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
}

void TstAlarmStrip::cleanup()
{
    m_w.reset();
    m_boxes.reset();
    m_audio.reset();
    m_lab.reset();
}

int TstAlarmStrip::redPixels(QWidget *w) const
{
    // What the window shows there, painted as the screen would.
    QCoreApplication::processEvents();
    const QImage img = m_w->screen()->grabWindow(m_w->winId()).toImage();
    const QRect r(w->mapTo(m_w.get(), QPoint(0, 0)), w->size());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = img.pixelColor(x, y);
            n += c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    return n;
}

void TstAlarmStrip::poolAlarmRaised()
{
    m_lab->lab->setProcessCount(215);
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played, QStringList{u"JCS_WAV"_s});
}

void TstAlarmStrip::acknowledgeSilencesUntilNextOccurrence()
{
    QVERIFY(strip()->isHidden());
    poolAlarmRaised();
    QVERIFY(strip()->isVisible());
    QCOMPARE(strip()->geometry(), QRect(478, 469, 277, 33));
    QCOMPARE(strip()->line(0)->text(), u"连结池监测 215 ≥ 210 自08:30"_s);
    QVERIFY(strip()->line(1)->text().isEmpty());
    QVERIFY(redPixels(strip()->line(0)) > 20);
    QVERIFY(strip()->asksForAttention());
    // Unacknowledged, it speaks on every due tick as before.
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 2);

    m_now = m_now.addSecs(30);
    QTest::mouseClick(strip()->acknowledgeButton(), Qt::LeftButton);
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Acknowledged);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Acknowledged);
    QCOMPARE(m_seen.last().user, LoginName());
    QVERIFY(!m_seen.last().user.isEmpty());
    QCOMPARE(strip()->line(0)->text(), u"连结池监测 215 ≥ 210 自08:30"_s);
    QCOMPARE(strip()->toolTip(), u"连结池监测 215 ≥ 210 自2026-12-13 08:30:05 已确认"_s);
    QCOMPARE(redPixels(strip()->line(0)), 0);
    QVERIFY(!strip()->asksForAttention());
    m_lab->lab->setProcessCount(220);
    tick(m_w->TimerLJC);
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 2);
    // The read-outs go on as before.
    QCOMPARE(m_w->leCurPro->text(), u"220"_s);
    QVERIFY(strip()->line(0)->text().contains(u"220 ≥ 210"_s));

    // Cleared: the strip goes away and the row is as it always was.
    m_lab->lab->setProcessCount(209);
    tick(m_w->TimerLJC);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Cleared);
    QVERIFY(strip()->isHidden());
    QCOMPARE(m_w->DbStatus->geometry(), QRect(478, 469, 198, 33));
    QCOMPARE(m_audio->fake.played.size(), 2);

    // The next occurrence speaks again.
    m_now = m_now.addSecs(600);
    m_lab->lab->setProcessCount(210);
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 3);
    QCOMPARE(strip()->line(0)->text(), u"连结池监测 210 ≥ 210 自08:40"_s);
    QVERIFY(redPixels(strip()->line(0)) > 20);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmStrip::shelveSilencesAndRearmsOnTime()
{
    m_lab->lab->setAutolots(40);
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    QCOMPARE(m_audio->fake.played, QStringList{u"VOL_WAV"_s});

    QAction *hour = strip()->shelveAction(AlarmMonitor::Sampling, 1h);
    QVERIFY(hour);
    QVERIFY(!strip()->shelveAction(AlarmMonitor::Pool, 1h)); // only active monitors are offered
    hour->trigger();
    QCOMPARE(states()->shelvedUntil(AlarmMonitor::Sampling), m_now.addSecs(3600));
    QCOMPARE(m_seen.last().user, LoginName());
    QVERIFY(strip()->line(0)->text().startsWith(u"抽检个数监测 搁置至09:30"_s));
    QCOMPARE(strip()->toolTip(), u"抽检个数监测 搁置至2026-12-13 09:30:05 40 ≥ 32"_s);
    QCOMPARE(redPixels(strip()->line(0)), 0);
    // Silent, and still counting: shelving never switches the monitor off.
    m_lab->lab->setAutolots(41);
    tick(m_w->TimerCJ);
    QVERIFY(m_w->TimerCJ->enabled());
    QCOMPARE(m_w->ledtAutoLotNum->text(), u"41"_s);
    QCOMPARE(m_audio->fake.played.size(), 1);

    // The time is up: the window's check re-arms it without waiting for a tick.
    m_now = m_now.addSecs(3599);
    QTest::qWait(1500);
    QCOMPARE(states()->state(AlarmMonitor::Sampling), AlarmState::Shelved);
    m_now = m_now.addSecs(1);
    QTRY_COMPARE_WITH_TIMEOUT(states()->state(AlarmMonitor::Sampling),
                              AlarmState::Unacknowledged, 5000);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Rearmed);
    QVERIFY(redPixels(strip()->line(0)) > 20);
    QVERIFY(strip()->asksForAttention());
    tick(m_w->TimerCJ);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmStrip::climateSetThatGrowsSpeaksAgain()
{
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    for (qint64 s : labsim::LabDb::WatchedSensors())
        lab.addSensorReading(s);
    lab.addSensorReading(65910103, 0, 1);
    lab.addSensorReading(65910103, 0, 1);
    m_w->ledtWsdPt->setText(u"2"_s);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played, QStringList{u"WSD_WAV"_s});
    QCOMPARE(states()->sensors(AlarmMonitor::Climate), QStringList{u"65910103"_s});
    QCOMPARE(strip()->line(0)->text(), u"温湿度监测 65910103 自08:30"_s);

    strip()->acknowledgeButton()->click();
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played.size(), 1);

    // Another sensor joins: heard again, red again.
    lab.addSensorReading(65910105, 1, 0);
    lab.addSensorReading(65910105, 1, 0);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->state(AlarmMonitor::Climate), AlarmState::Unacknowledged);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Raised);
    QCOMPARE(m_seen.last().sensors, (QStringList{u"65910103"_s, u"65910105"_s}));
    QVERIFY(strip()->toolTip().startsWith(u"温湿度监测 65910103、65910105 自"_s));
    QVERIFY(strip()->line(0)->text().startsWith(u"温湿度监测 65910103、659"_s));
    QVERIFY(redPixels(strip()->line(0)) > 20);

    // Acknowledged again, a sensor that recovers is no news.
    strip()->acknowledgeButton()->click();
    lab.addSensorReading(65910105, 1, 1);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->sensors(AlarmMonitor::Climate), QStringList{u"65910103"_s});
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmStrip::keysOnAcknowledge_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("acknowledged");
    QTest::addColumn<bool>("closed");

    QTest::newRow("Enter on the button") << "button" << int(Qt::Key_Return) << true << false;
    QTest::newRow("keypad Enter on the button") << "button" << int(Qt::Key_Enter) << true << false;
    QTest::newRow("Space on the button") << "button" << int(Qt::Key_Space) << true << false;
    QTest::newRow("Enter in an edit still closes") << "edit" << int(Qt::Key_Return) << false
                                                   << true;
    QTest::newRow("Enter on a check box still closes") << "checkbox" << int(Qt::Key_Return)
                                                       << false << true;
}

void TstAlarmStrip::keysOnAcknowledge()
{
    QFETCH(QString, where);
    QFETCH(int, key);
    QFETCH(bool, acknowledged);
    QFETCH(bool, closed);

    poolAlarmRaised();
    QPushButton *ack = strip()->acknowledgeButton();
    QVERIFY(!ack->isDefault());
    QVERIFY(m_w->Button1->isDefault());
    QWidget *target = where == u"button" ? static_cast<QWidget *>(ack)
                      : where == u"edit" ? static_cast<QWidget *>(m_w->ledtJCPT)
                                         : static_cast<QWidget *>(m_w->CheckBox3);
    target->setFocus();
    QTRY_VERIFY(target->hasFocus());
    const Qt::KeyboardModifiers mods = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
    QTest::keyClick(target, Qt::Key(key), mods);
    QCOMPARE(states()->state(AlarmMonitor::Pool),
             acknowledged ? AlarmState::Acknowledged : AlarmState::Unacknowledged);
    QCOMPARE(m_w->isVisible(), !closed);
    QCOMPARE(m_boxes->texts(), closed ? QStringList{u"程序结束"_s} : QStringList());
    // Once the button has lost the focus, "确定" is the default again.
    if (!closed) {
        m_w->ledtJCPT->setFocus();
        QTRY_VERIFY(m_w->ledtJCPT->hasFocus());
        QVERIFY(m_w->Button1->isDefault());
        QVERIFY(!ack->isDefault());
    }
}

void TstAlarmStrip::switchingOffClears()
{
    poolAlarmRaised();
    strip()->acknowledgeButton()->click();
    m_w->CheckBox2->click();
    QVERIFY(!m_w->TimerLJC->enabled());
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Normal);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::SwitchedOff);
    QVERIFY(strip()->isHidden());
    // Switched on again, a standing condition is a new alarm and is heard.
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 2);
    QCOMPARE(states()->state(AlarmMonitor::Pool), AlarmState::Unacknowledged);
}

void TstAlarmStrip::outageNeitherClearsNorSpeaks_data()
{
    QTest::addColumn<AlarmMonitor>("monitor");
    QTest::newRow("pool (-2 below the threshold)") << AlarmMonitor::Pool;
    QTest::newRow("climate (statement fails)") << AlarmMonitor::Climate;
    QTest::newRow("sampling (失败)") << AlarmMonitor::Sampling;
}

void TstAlarmStrip::outageNeitherClearsNorSpeaks()
{
    // A tick that cannot read the database decides nothing: the acknowledged alarm stays
    // acknowledged, so when the database is back with the condition still there, it is silent.
    QFETCH(AlarmMonitor, monitor);
    WindowTimer *timer = monitor == AlarmMonitor::Pool      ? m_w->TimerLJC
                         : monitor == AlarmMonitor::Climate ? m_w->TimerWSD
                                                            : m_w->TimerCJ;
    m_lab->lab->setProcessCount(215);
    m_lab->lab->setAutolots(40);
    m_lab->lab->addSensorReading(65910104, 0, 1);
    m_lab->lab->addSensorReading(65910104, 0, 1);
    if (monitor == AlarmMonitor::Pool)
        m_w->CheckBox2->click();
    else if (monitor == AlarmMonitor::Sampling)
        m_w->cbAutoLot->click();
    tick(timer);
    QCOMPARE(m_audio->fake.played.size(), 1);
    strip()->acknowledgeButton()->click();

    m_lab->takeDown();
    tick(timer);
    QCOMPARE(states()->state(monitor), AlarmState::Acknowledged);
    QCOMPARE(m_seen.last().kind, AlarmEventKind::Acknowledged);
    QVERIFY(strip()->isVisible());
    m_lab->bringBack();
    tick(timer);
    QCOMPARE(m_audio->fake.played.size(), 1);
    QCOMPARE(states()->state(monitor), AlarmState::Acknowledged);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmStrip::sharesRowWithDbStatus()
{
    // The database goes away while the pool alarm holds (-2 reaches a threshold of -2): the
    // alarm keeps the upper line, the status line the lower one, nothing overlaps.
    m_w->ledtJCPT->setText(u"-2"_s);
    m_w->CheckBox2->click();
    m_lab->takeDown();
    tick(m_w->TimerLJC);
    QCOMPARE(m_audio->fake.played.size(), 1);
    QVERIFY(strip()->isVisible());
    QVERIFY(m_w->DbStatus->isVisible());
    QCOMPARE(strip()->line(0)->text(), u"连结池监测 -2 ≥ -2 自08:30"_s);
    const QRect status = m_w->DbStatus->geometry();
    QVERIFY(strip()->geometry().contains(status));
    QCOMPARE(status.top(), 486);
    for (QWidget *part : {static_cast<QWidget *>(strip()->line(0)),
                          static_cast<QWidget *>(strip()->acknowledgeButton()),
                          static_cast<QWidget *>(strip()->shelveButton())}) {
        const QRect r(part->mapTo(m_w.get(), QPoint(0, 0)), part->size());
        QVERIFY2(!r.intersects(status), part->metaObject()->className());
    }
    for (QWidget *w : {static_cast<QWidget *>(m_w->Label3), static_cast<QWidget *>(m_w->Button1)})
        QVERIFY(!w->geometry().intersects(strip()->geometry()));
    // The status line's text still fits its width, and hovering it reaches it.
    QVERIFY(m_w->DbStatus->fontMetrics().horizontalAdvance(m_w->DbStatus->text().section(
                u'\n', 0, 0)) <= m_w->DbStatus->width());
    QCOMPARE(m_w->childAt(status.center()), m_w->DbStatus);

    // The database is back and the alarm clears: the row is as it always was.
    m_lab->bringBack();
    m_w->ledtJCPT->setText(u"1000"_s);
    tick(m_w->TimerLJC);
    QVERIFY(strip()->isHidden());
    QVERIFY(m_w->DbStatus->isHidden());
    QCOMPARE(m_w->DbStatus->geometry(), QRect(478, 469, 198, 33));
    QVERIFY(strip()->geometry().isEmpty());
}

void TstAlarmStrip::longTextIsCut()
{
    // Every watched sensor out, and the pool and sampling alarms besides: the lines are cut,
    // the tooltip has it all, the unacknowledged alarms come first.
    labsim::LabDb &lab = *m_lab->lab;
    lab.clearReadings();
    for (int k = 0; k < 2; ++k)
        for (qint64 s : labsim::LabDb::WatchedSensors())
            lab.addSensorReading(s, 0, 0);
    lab.setAutolots(40);
    m_w->cbAutoLot->click();
    tick(m_w->TimerCJ);
    strip()->acknowledgeButton()->click();
    m_lab->lab->setProcessCount(215);
    m_w->CheckBox2->click();
    tick(m_w->TimerLJC);
    tick(m_w->TimerWSD);
    QCOMPARE(m_audio->fake.played, (QStringList{u"VOL_WAV"_s, u"JCS_WAV"_s, u"WSD_WAV"_s}));

    const QString tip = strip()->toolTip();
    const QStringList lines = tip.split(u'\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(u"连结池监测"_s));
    QVERIFY(lines[1].startsWith(u"温湿度监测 65910101、65910102"_s));
    QVERIFY(lines[1].contains(u"65910106"_s));
    QVERIFY(lines[2].startsWith(u"抽检个数监测"_s) && lines[2].endsWith(u"已确认"_s));
    QCOMPARE(strip()->line(0)->text(), u"连结池监测 215 ≥ 210 自08:30"_s);
    // The second line holds the rest, cut to its width.
    const QLabel *second = strip()->line(1);
    QVERIFY(second->text().endsWith(u'…'));
    QVERIFY(lines[1].startsWith(second->text().chopped(1)));
    QVERIFY(second->fontMetrics().horizontalAdvance(second->text()) <= second->width());
    QCOMPARE(second->toolTip(), tip);
    QVERIFY(redPixels(strip()->line(1)) > 20); // the climate alarm in it is unacknowledged
}

void TstAlarmStrip::historyFromTheStrip()
{
    QSignalSpy history(strip(), &AlarmStrip::historyRequested);
    poolAlarmRaised();
    strip()->shelveAction(AlarmMonitor::Pool, 15min); // builds the menu as it opens
    QVERIFY(strip()->shelveButton()->menu()->actions().contains(strip()->historyAction()));
    strip()->historyAction()->trigger();
    QCOMPARE(history.count(), 1);
}

void TstAlarmStrip::transitionsRecordedAcrossRestart()
{
    // What the window's alarms did is in its history file after the window is gone, and the next
    // window's "报警记录" (Ctrl+H, no alarm active) shows it newest first.
    QTemporaryDir dir;
    QelvaroSettings settings = m_lab->settings;
    settings.alarmHistoryFile = dir.filePath(u"history.db"_s);
    m_w = std::make_unique<TfrmMain>(settings);
    states()->setClock([this] { return m_now; });
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    poolAlarmRaised();
    m_now = m_now.addSecs(30);
    strip()->acknowledgeButton()->click();
    m_w.reset();

    m_w = std::make_unique<TfrmMain>(settings);
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    QVERIFY(!strip()->isVisible());
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    auto *dialog = m_w->findChild<AlarmHistoryDialog *>();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->model()->rowCount(), 2);
    const AlarmHistoryEntry newest = dialog->model()->entry(0);
    QCOMPARE(newest.kindKey, u"acknowledged"_s);
    QCOMPARE(newest.monitorKey, u"pool"_s);
    QCOMPARE(newest.user, LoginName());
    QCOMPARE(newest.at, m_now);
    QCOMPARE(dialog->model()->entry(1).kindKey, u"raised"_s);
    QCOMPARE(dialog->model()->entry(1).detail, u"215 ≥ 210"_s);
    // A second Ctrl+H raises the same dialog.
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(m_w->findChildren<AlarmHistoryDialog *>().size(), 1);
    QVERIFY(m_boxes->boxes.isEmpty());
}

void TstAlarmStrip::escalationWiredToHistoryStripAndDialog()
{
    // The escalation's own rules are tested on their own; here: what it says reaches the strip's
    // tooltip and the history, and "发送测试消息" in 报警记录 sends through the configured webhook.
    std::mutex mutex;
    QList<QByteArray> bodies;
    LoopbackHttpServer hook;
    hook.server().Post(R"(.*)", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard lock(mutex);
        bodies << QByteArray::fromStdString(req.body);
        res.set_content("{}", "application/json");
    });
    hook.start();
    QTemporaryDir dir;
    QelvaroSettings settings = m_lab->settings;
    settings.alarmHistoryFile = dir.filePath(u"history.db"_s);
    settings.escalation.webhookUrl = u"http://127.0.0.1:%1/hook"_s.arg(hook.port());
    m_w = std::make_unique<TfrmMain>(settings);
    // The escalation counts by the real clock: an alarm raised now is not due for minutes.
    m_now = QDateTime::currentDateTime();
    states()->setClock([this] { return m_now; });
    m_w->show();
    QVERIFY(QTest::qWaitForWindowActive(m_w.get()));
    poolAlarmRaised();

    AlarmTransition failed;
    failed.at = m_now;
    failed.monitor = AlarmMonitor::Pool;
    failed.kind = AlarmEventKind::DeliveryFailed;
    failed.detail = u"Webhook：报警未确认 稍后重试"_s;
    emit m_w->alarmEscalation->transition(failed);
    QVERIFY(strip()->toolTip().contains(u"通知失败：Webhook：报警未确认 稍后重试"_s));

    QVERIFY(m_w->alarmHistory->flush());
    QTest::keyClick(m_w.get(), Qt::Key_H, Qt::ControlModifier);
    auto *dialog = m_w->findChild<AlarmHistoryDialog *>();
    QVERIFY(dialog);
    QTRY_COMPARE(dialog->model()->rowCount(), 2);
    QCOMPARE(dialog->model()->entry(0).kindKey, u"delivery-failed"_s);

    QPushButton *test = nullptr;
    for (QPushButton *b : dialog->findChildren<QPushButton *>())
        if (b->text() == u"发送测试消息"_s)
            test = b;
    QVERIFY(test);
    test->click();
    QTRY_COMPARE(m_boxes->boxes.size(), 1);
    QVERIFY2(m_boxes->boxes[0].text.contains(u"Webhook：已送达"_s), qPrintable(m_boxes->boxes[0].text));
    std::lock_guard lock(mutex);
    QCOMPARE(bodies.size(), 1);
}

CONSOLE_TEST_MAIN(TstAlarmStrip)
#include "tst_alarmstrip.moc"
