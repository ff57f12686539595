/*
 * Checks how a database outage is reported by the main window. The text functions DbStatusText and
 * DbFailureTip are compared against table rows built from a DbHealth. Whole-window runs use
 * LabFixture to take the database down and bring it back, driving timer ticks with TickAndWait. In
 * each window run a BoxRecorder confirms that no message box appears, and ScopedFakeAudio collects
 * what would have been played. The alarm test replaces the DatabaseLost clock with a local
 * counter, so the two-minute threshold is crossed by adding milliseconds instead of waiting.
 */
#include "AlarmBand.h"
#include "AlarmStates.h"
#include "ConsoleTest.h"
#include "DbStatus.h"
#include "DbStatusLine.h"
#include "FakeAudio.h"
#include "LabeledEdit.h"
#include "TickWait.h"
#include "UnMain.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QLabel>

using namespace Qt::StringLiterals;

// The status line and the failure values' tooltips: what is wrong with the database and since
// when, hidden while it answers, and nothing else in the window moves for it.
class TstDbStatus : public QObject {
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void databaseGoneAndBack();
    void missingDriverIsNamed();
    void databaseLostAlarm_data();
    void databaseLostAlarm();
};

// Each row gives a DbHealth's three inputs and the two expected strings. The status is empty
// whenever the connection itself is fine, while the tip still reports a failed statement, as the
// last row shows.
void TstDbStatus::texts_data()
{
    QTest::addColumn<bool>("connectionFailed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QDateTime>("lastGood");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("tip");
    const QDateTime t(QDate(2024, 3, 5), QTime(9, 7, 1));
    QTest::newRow("all well") << false << QString() << t << QString() << QString();
    // The message's newline and the indent after it are folded into one space in both outputs, and
    // the last good read is written to the second.
    QTest::newRow("connection lost")
        << true << u"could not connect\n  to server"_s << t
        << u"数据库连接失败：could not connect to server\n上次成功读取：2024-03-05 09:07:01"_s
        << u"数据库连接失败：could not connect to server\n上次成功读取：2024-03-05 09:07:01"_s;
    // An invalid QDateTime for the last good read yields a fixed word after the colon instead of a
    // timestamp.
    QTest::newRow("never read") << true << u"refused"_s << QDateTime()
                                << u"数据库连接失败：refused\n上次成功读取：无"_s
                                << u"数据库连接失败：refused\n上次成功读取：无"_s;
    // With connectionFailed false but a message set, there is no status line, only a tip with a
    // different prefix from the connection-failure case.
    QTest::newRow("statement refused, connection fine")
        << false << u"no such table: v$nothing"_s << t << QString()
        << u"数据库错误：no such table: v$nothing\n上次成功读取：2024-03-05 09:07:01"_s;
}

// Only the three DbHealth fields that the table varies are filled, so every other field keeps its
// default while both text functions are compared.
void TstDbStatus::texts()
{
    QFETCH(bool, connectionFailed);
    QFETCH(QString, message);
    QFETCH(QDateTime, lastGood);
    QFETCH(QString, status);
    QFETCH(QString, tip);
    DbHealth h;
    h.connectionFailed = connectionFailed;
    h.message = message;
    h.lastGoodRead = lastGood;
    QCOMPARE(DbStatusText(h), status);
    QCOMPARE(DbFailureTip(h), tip);
}

// The geometry of every child except the status line is recorded before anything fails, so the
// later comparison proves the line took no space from other widgets.
void TstDbStatus::databaseGoneAndBack()
{
    LabFixture lab;
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(lab.settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QList<QWidget *> widgets = w.findChildren<QWidget *>();
    widgets.removeAll(w.DbStatus);
    QList<QRect> before;
    for (QWidget *c : std::as_const(widgets))
        before << c->geometry();

    // Sampling is switched on so that TimerCJ ticks fill ledtAutoLotNum. One pool tick and one
    // sampling tick with the database up establish a valid lastGoodRead.
    w.cbAutoLot->click();
    TickAndWait(w, w.TimerLJC);
    TickAndWait(w, w.TimerCJ);
    QVERIFY(w.DbStatus->isHidden());
    QVERIFY(w.leCurPro->toolTip().isEmpty());
    // Kept to check that the tooltip after the outage quotes this exact time, formatted to the
    // second.
    const QDateTime good = MyDM->SQLConn.health().lastGoodRead;
    QVERIFY(good.isValid());

    lab.takeDown();
    TickAndWait(w, w.TimerLJC);
    TickAndWait(w, w.TimerCJ);
    // With the database down, the pool read-out shows -2 and the sampling read-out shows a failure
    // word instead of a count.
    QCOMPARE(w.leCurPro->text(), u"-2"_s);
    QCOMPARE(w.ledtAutoLotNum->text(), u"失败"_s);
    QVERIFY(w.DbStatus->isVisible());
    const QString text = w.DbStatus->toolTip();
    QVERIFY2(text.startsWith(u"数据库连接失败："_s) &&
                 text.contains(u"unable to open"_s, Qt::CaseInsensitive),
             qPrintable(text));
    QVERIFY(text.endsWith(u"上次成功读取："_s + good.toString(u"yyyy-MM-dd HH:mm:ss"_s)));
    // Shown: the message as far as it fits, then the time on a line of its own.
    const QStringList shown = w.DbStatus->text().split(u'\n');
    // The visible text has exactly two lines, each checked to fit the label's width, and the label
    // is tall enough for two line spacings, so nothing is clipped.
    QCOMPARE(shown.size(), 2);
    QVERIFY(shown[0].startsWith(u"数据库连接失败："_s));
    QVERIFY(w.DbStatus->fontMetrics().horizontalAdvance(shown[0]) <= w.DbStatus->width());
    QCOMPARE(shown[1], text.split(u'\n').last());
    QVERIFY(w.DbStatus->fontMetrics().horizontalAdvance(shown[1]) <= w.DbStatus->width());
    QVERIFY(2 * w.DbStatus->fontMetrics().lineSpacing() <= w.DbStatus->height());
    // Each read-out that failed carries the same full tooltip as the status line.
    for (LabeledEdit *e : {w.leCurPro, w.leCurSess, w.ledtAutoLotNum})
        QCOMPARE(e->toolTip(), text);
    // The limits read before the outage keep their figures, and no tooltip.
    QCOMPARE(w.leMaxPro->text(), u"300"_s);
    QVERIFY(w.leMaxPro->toolTip().isEmpty());
    // The line sits in space of its own: nothing else moved, nothing overlaps it.
    for (int i = 0; i < widgets.size(); ++i) {
        QCOMPARE(widgets[i]->geometry(), before[i]);
        // Overlap is checked only for direct children of the window, since a nested widget's
        // geometry is relative to its own parent.
        if (widgets[i]->parentWidget() == &w)
            QVERIFY2(!widgets[i]->geometry().intersects(w.DbStatus->geometry()),
                     widgets[i]->metaObject()->className());
    }
    // The line must also lie wholly inside the window's client area.
    QVERIFY(QRect(QPoint(0, 0), w.size()).contains(w.DbStatus->geometry()));

    // A single sampling tick after restoring is enough: one successful read hides the line and
    // clears the tooltips.
    lab.bringBack();
    TickAndWait(w, w.TimerCJ);
    QCOMPARE(w.ledtAutoLotNum->text(), u"30"_s);
    QVERIFY(w.DbStatus->isHidden());
    QVERIFY(w.ledtAutoLotNum->toolTip().isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
}

// Replaces the fixture's data module with one built for the QOCI driver and repoints the global
// MyDM at it before the window is built. The failure text must then name the plugin, and no box
// may appear.
void TstDbStatus::missingDriverIsNamed()
{
    LabFixture lab;
    lab.settings.dbDriver = u"QOCI"_s;
    lab.dm = std::make_unique<TMyDM>(lab.settings);
    MyDM = lab.dm.get();
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(lab.settings);
    // The window is never shown; a pool tick is driven directly.
    TickAndWait(w, w.TimerLJC);
    QCOMPARE(w.leCurPro->text(), u"-2"_s);
    QVERIFY2(w.DbStatus->toolTip().contains(u"plugin QOCI is not installed"_s),
             qPrintable(w.DbStatus->toolTip()));
    QVERIFY(w.leCurPro->toolTip().contains(u"QOCI"_s));
    QVERIFY(boxes.boxes.isEmpty());
}

// Each letter in the monitors column switches on one monitor. The empty row checks that an outage
// with nothing polling raises nothing.
void TstDbStatus::databaseLostAlarm_data()
{
    QTest::addColumn<QString>("monitors"); // p pool, c climate, s sampling switched on
    QTest::newRow("pool") << "p";
    QTest::newRow("climate") << "c";
    QTest::newRow("sampling, its own alarm standing") << "s";
    QTest::newRow("all three") << "pcs";
    QTest::newRow("none on: nothing is said") << "";
}

void TstDbStatus::databaseLostAlarm()
{
    QFETCH(QString, monitors);
    LabFixture lab;
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(lab.settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The fake clock starts at 0 and moves only when the test adds to it, so the alarm's delay is
    // counted in these steps rather than in real time.
    qint64 now = 0;
    w.DatabaseLost().setClock([&now] { return now; });
    QList<AlarmTransition> seen;
    // Collects only Database transitions, so raise and clear events can be counted.
    connect(w.alarmStates, &AlarmStates::transition, this, [&](const AlarmTransition &t) {
        if (t.monitor == AlarmMonitor::Database)
            seen << t;
    });
    // Set before any round, so the healthy round already raises the sampling alarm and its figure
    // is known before the outage.
    w.ledtCJPT->setText(u"1"_s); // 30 waiting lots: the sampling alarm stands
    const struct {
        QChar key;
        QCheckBox *box;
        WindowTimer *timer;
    } all[] = {{u'p', w.CheckBox2, w.TimerLJC},
               {u'c', w.CheckBox3, w.TimerWSD},
               {u's', w.cbAutoLot, w.TimerCJ}};
    for (const auto &m : all)
        if (monitors.contains(m.key))
            m.box->click();
    // One round ticks every checked monitor once, in the order of the all table.
    auto round = [&] {
        for (const auto &m : all)
            if (m.box->isChecked())
                TickAndWait(w, m.timer);
    };
    // After the healthy round the recorded sounds are cleared, so later counts reflect only the
    // outage.
    round();
    audio.fake.played.clear();
    audio.fake.playedBytes.clear();
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);

    lab.takeDown();
    round();
    // At 119 000 ms after the first failing round the outage is still under two minutes, so the
    // state stays Normal and the recording is not played.
    now += 119'000;
    round();
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);
    QVERIFY(!audio.fake.played.contains(u"SJKZD_WAV"_s));
    // One more second reaches 120 000 ms, where the alarm is raised with a detail naming two
    // minutes.
    now += 1'000;
    round();
    // With no monitor on, no round ticks anything, so the database is never asked and nothing is
    // raised or played.
    if (monitors.isEmpty()) {
        QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);
        QVERIFY(seen.isEmpty());
        QVERIFY(audio.fake.played.isEmpty());
        return;
    }
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Unacknowledged);
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].kind, AlarmEventKind::Raised);
    QCOMPARE(seen[0].detail, u"已 2 分钟无应答"_s);
    // Its own recording, once per failing tick of a monitor that is on.
    QCOMPARE(audio.fake.played, QStringList(monitors.size(), u"SJKZD_WAV"_s));
    // The byte count of the first play must match the full size of the recording.
    QCOMPARE(audio.fake.playedBytes.first(), AlarmRecording(u"SJKZD_WAV"_s).size());
    // The band says it; an alarm whose figure cannot be read keeps its state, not its figure.
    QString shown;
    // Joins every band row's text with a separator, so one contains() call searches all rows.
    for (int i = 0; i < w.alarmBand->rowCount(); ++i)
        shown += w.alarmBand->rowText(i)->text() + u'|';
    QVERIFY2(shown.contains(u"数据库连接中断"_s), qPrintable(shown));
    // The sampling alarm keeps Unacknowledged but is flagged unknown: its row hides the last
    // figure, and its tooltip quotes that figure as the previous value.
    if (monitors.contains(u's')) {
        QCOMPARE(w.alarmStates->state(AlarmMonitor::Sampling), AlarmState::Unacknowledged);
        QVERIFY(w.alarmStates->unknown(AlarmMonitor::Sampling));
        QVERIFY2(!shown.contains(u"30 ≥ 1"_s), qPrintable(shown));
        const QString tip = w.alarmBand->row(w.alarmBand->rowOf(AlarmMonitor::Sampling))->toolTip();
        QVERIFY2(tip.contains(u"数值未知（上次 30 ≥ 1）"_s), qPrintable(tip));
    }

    // Back: it clears at the first answer.
    lab.bringBack();
    // Ticks one enabled monitor, preferring sampling, then pool, then climate; the index follows
    // the order of the all table.
    TickAndWait(w, all[monitors.contains(u's') ? 2 : monitors.contains(u'p') ? 0 : 1].timer);
    QCOMPARE(w.alarmStates->state(AlarmMonitor::Database), AlarmState::Normal);
    QCOMPARE(seen.last().kind, AlarmEventKind::Cleared);
    // After recovery the sampling figure is known again and reappears in the first band row.
    if (monitors.contains(u's')) {
        QVERIFY(!w.alarmStates->unknown(AlarmMonitor::Sampling));
        QVERIFY(w.alarmBand->rowText(0)->text().contains(u"30 ≥ 1"_s));
    }
    QVERIFY(boxes.boxes.isEmpty());
}

CONSOLE_TEST_MAIN(TstDbStatus)
#include "tst_dbstatus.moc"
