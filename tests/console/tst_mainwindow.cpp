/*
 * Drives the main window TfrmMain the way a user meets it. It covers start-up state and fixed
 * layout, the period edits that set each monitor's WindowTimer interval, and the check boxes that
 * switch those timers. It also covers the ways of closing, the site link, the update check on
 * show, and the error boxes. A fresh LabFixture is built in init and dropped in cleanup, so each
 * test function starts from its own settings. BoxRecorder captures the window's message boxes as
 * records, WindowWatch answers real top-level windows that would otherwise block, and
 * ScopedFakeAudio records sounds instead of playing them.
 */
#include "AutoUpgrader.h"
#include "ConsoleTest.h"
#include "FakeAudio.h"
#include "FileVersion.h"
#include "LabeledEdit.h"
#include "LinkLabel.h"
#include "TickWait.h"
#include "UnMain.h"
#include "UpdateServer.h"
#include "WindowTimer.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

// The window as a user meets it: start-up state, period edits, closing, the link, the default
// error box.
using namespace Qt::StringLiterals;

// Data-driven tests pair a _data function, which fills columns and rows, with a test function that
// fetches them. The public slot openUrl stands in as the http URL handler, so a link click is
// recorded rather than opened.
class TstMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startupState();
    void edits_data();
    void edits();
    void layout();
    void periods_data();
    void periods();
    void retypingPeriod();
    void periodChangeRestartsCount();
    void checkBoxesSwitchTimers();
    void startMonitorsFromSettings_data();
    void startMonitorsFromSettings();
    void closing_data();
    void closing();
    void escapeDoesNotClose();
    void linkOpensSite();
    void updateCheckOnShow_data();
    void updateCheckOnShow();
    void hiddenButtonSoundsAlarm();
    void mixerMessagesShowPlainBox();
    void uncaughtErrorsShowErrorBox();
    void errorBoxShowsTextAsTyped();
    void tickErrorsRepeatWhileTimerRuns();

public slots:
    // Called by name through QDesktopServices while registered; it appends each URL it receives.
    void openUrl(const QUrl &url) { m_opened << url; }

private:
    // Maps an object name to the window's LabeledEdit; an unknown name gives null through
    // QHash::value.
    LabeledEdit *edit(TfrmMain &w, const QString &name);
    // Recreated for each test function by init.
    std::unique_ptr<LabFixture> m_lab;
    // URLs received through openUrl; linkOpensSite clears the list after checking it.
    QList<QUrl> m_opened;
};

namespace {

// Every window but the main one, as it appears: message boxes are answered (No where there is
// a choice) and anything else is closed, so nothing modal holds the test.
class WindowWatch : public QObject {
public:
    // Polls every 10 ms from construction, so a dialog opened from the event loop is found shortly
    // after it appears while the test waits.
    explicit WindowWatch(QWidget *main) : m_main(main)
    {
        connect(&m_poll, &QTimer::timeout, this, &WindowWatch::look);
        m_poll.start(10);
    }
    QStringList seen;

private:
    // Each top-level widget is handled only once, and hidden ones and the main window are skipped.
    // A message box has its text recorded and gets No if it has that button, otherwise Ok. Any
    // other window has its class name recorded and is closed.
    void look()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w == m_main || !w->isVisible() || m_handled.contains(w))
                continue;
            m_handled << w;
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                seen << box->text();
                QAbstractButton *no = box->button(QMessageBox::No);
                (no ? no : box->button(QMessageBox::Ok))->click();
            } else {
                seen << QString::fromLatin1(w->metaObject()->className());
                w->close();
            }
        }
    }
    QWidget *m_main;
    QTimer m_poll;
    // These are guarded pointers: once a handled widget is deleted its entry becomes null, so a
    // new window that reuses the address is still handled.
    QList<QPointer<QWidget>> m_handled;
};

} // namespace

// Every test gets fresh settings with a site URL on a local port; the link test compares against
// this value.
void TstMainWindow::init()
{
    m_lab = std::make_unique<LabFixture>();
    m_lab->settings.siteUrl = QStringLiteral("http://127.0.0.1:9/");
}

// Drops the fixture so the next init starts anew.
void TstMainWindow::cleanup()
{
    m_lab.reset();
}

LabeledEdit *TstMainWindow::edit(TfrmMain &w, const QString &name)
{
    const QHash<QString, LabeledEdit *> all{
        {QStringLiteral("leMaxPro"), w.leMaxPro},
        {QStringLiteral("leMaxSess"), w.leMaxSess},
        {QStringLiteral("leCurPro"), w.leCurPro},
        {QStringLiteral("leCurSess"), w.leCurSess},
        {QStringLiteral("ledtAutoLotNum"), w.ledtAutoLotNum},
        {QStringLiteral("ledtCJSX"), w.ledtCJSX},
        {QStringLiteral("ledtJCPT"), w.ledtJCPT},
        {QStringLiteral("ledtCJPT"), w.ledtCJPT},
        {QStringLiteral("ledtWsdPt"), w.ledtWsdPt},
        {QStringLiteral("ledtWSDSX"), w.ledtWSDSX},
        {QStringLiteral("ledtLJCSX"), w.ledtLJCSX},
    };
    return all.value(name);
}

// The title is read before show and again after, because the version suffix appears only once the
// window has been shown and events processed.
void TstMainWindow::startupState()
{
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    QCOMPARE(w.windowTitle(), QStringLiteral("Qelvaro"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();

    // The executable's own version resource must match the title suffix.
    const QString version = GetFileVersionText(QCoreApplication::applicationFilePath());
    QCOMPARE(version, QStringLiteral("2.0.0.2"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Qelvaro 版本：2.0.0.2"));
    // StartTime is a global that must be set during start-up, within a minute of now.
    QVERIFY(StartTime.isValid());
    QVERIFY(qAbs(StartTime.secsTo(QDateTime::currentDateTime())) < 60);

    // All monitors off; the pool timer keeps its period from creation.
    for (WindowTimer *t : {w.TimerLJC, w.TimerWSD, w.TimerCJ, w.TimerRunUmsAgent})
        QVERIFY(!t->enabled());
    // Intervals are in milliseconds: 10 s for pool, 60 s for climate, 20 s for sampling and 1 s
    // for the agent timer. The pool, climate and sampling values match the default seconds in
    // their edits.
    QCOMPARE(w.TimerLJC->interval(), 10000u);
    QCOMPARE(w.TimerWSD->interval(), 60000u);
    QCOMPARE(w.TimerCJ->interval(), 20000u);
    QCOMPARE(w.TimerRunUmsAgent->interval(), 1000u);

    // Nothing fetched: the connection was never opened and the list is empty.
    QTest::qWait(200);
    // After a short wait with every timer off, no query may have opened the database connection.
    QVERIFY(!MyDM->SQLConn.connected());
    QCOMPARE(w.ListView1->topLevelItemCount(), 0);
    QVERIFY(boxes.boxes.isEmpty());
}

// One row per LabeledEdit gives the label text, starting text, read-only flag, left edge, size and
// border look. Read-outs start empty and read-only, while thresholds and periods start editable
// with their defaults.
void TstMainWindow::edits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("look");

    // The look enum is stored in the table as int and compared as int.
    const int flat = int(LabeledEdit::Look::Flat), sunken = int(LabeledEdit::Look::Sunken),
              bare = int(LabeledEdit::Look::Borderless);
    QTest::newRow("leMaxPro") << "leMaxPro"
                              << "最大进程数："
                              << "" << true << 88 << 41 << 19 << flat;
    QTest::newRow("leMaxSess") << "leMaxSess"
                               << "最大会话数："
                               << "" << true << 216 << 41 << 19 << flat;
    QTest::newRow("leCurPro") << "leCurPro"
                              << "当前进程数："
                              << "" << true << 376 << 41 << 19 << flat;
    QTest::newRow("leCurSess") << "leCurSess"
                               << "当前会话数："
                               << "" << true << 520 << 41 << 19 << flat;
    QTest::newRow("ledtAutoLotNum") << "ledtAutoLotNum"
                                    << "当前抽检个数:"
                                    << "" << true << 665 << 40 << 19 << bare;
    QTest::newRow("ledtCJSX") << "ledtCJSX"
                              << "抽检刷新[秒]:"
                              << "20" << false << 800 << 41 << 21 << sunken;
    QTest::newRow("ledtJCPT") << "ledtJCPT"
                              << "进程报警数："
                              << "210" << false << 88 << 41 << 19 << flat;
    QTest::newRow("ledtCJPT") << "ledtCJPT"
                              << "抽检报警数："
                              << "32" << false << 216 << 41 << 19 << flat;
    QTest::newRow("ledtWsdPt") << "ledtWsdPt"
                               << "温湿度报警点数："
                               << "2" << false << 376 << 41 << 19 << flat;
    QTest::newRow("ledtWSDSX") << "ledtWSDSX"
                               << "温湿度刷新[秒]:"
                               << "60" << false << 520 << 41 << 21 << sunken;
    QTest::newRow("ledtLJCSX") << "ledtLJCSX"
                               << "连结池刷新[秒]:"
                               << "10" << false << 664 << 41 << 21 << sunken;
}

void TstMainWindow::edits()
{
    QFETCH(QString, name);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(bool, readOnly);
    QFETCH(int, left);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, look);

    TfrmMain w(m_lab->settings);
    w.show();
    LabeledEdit *e = edit(w, name);
    QVERIFY(e);
    QCOMPARE(e->parentWidget(), w.GroupBox1);
    QCOMPARE(e->EditLabel()->text(), label);
    QCOMPARE(e->text(), text);
    QCOMPARE(e->isReadOnly(), readOnly);
    QCOMPARE(e->geometry().left(), left);
    QCOMPARE(e->geometry().size(), QSize(width, height));
    QCOMPARE(int(e->look()), look);
    // The label sits to the left of its edit, on the same line, without overlapping anything.
    const QRect lr = e->EditLabel()->geometry();
    QVERIFY(e->EditLabel()->isVisible());
    // The gap between label and edit is exactly LabelSpacing pixels; the +1 is needed because
    // QRect::right() is inclusive.
    QCOMPARE(lr.right() + 1 + LabeledEdit::LabelSpacing, e->geometry().left());
    QVERIFY(lr.left() >= 0);
    // The vertical centres may differ by one pixel from rounding.
    QVERIFY(qAbs(lr.center().y() - e->geometry().center().y()) <= 1);
    // Only visible direct children of GroupBox1 are checked against the label, since only they
    // share its coordinate system.
    for (QWidget *other : w.GroupBox1->findChildren<QWidget *>()) {
        if (other != e->EditLabel() && other->isVisible() && other->parentWidget() == w.GroupBox1)
            QVERIFY2(!other->geometry().intersects(lr), qPrintable(other->objectName()));
    }
}

void TstMainWindow::layout()
{
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();

    // Offscreen there is no frame, so the outer size is the window's own.
    QCOMPARE(w.frameGeometry(), QRect(212, 129, 877, 543));
    // There must be no maximize button but a minimize button, and the minimum size must differ
    // from the maximum so the window can still be resized.
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(w.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(w.minimumSize() != w.maximumSize());
    QCOMPARE(w.font().family(), QStringLiteral("宋体"));
    QCOMPARE(w.font().pixelSize(), 13);
    // The family renders through an installed CJK font.
    QVERIFY(QFontMetrics(w.font()).inFont(QChar(u'监')));

    QCOMPARE(w.GroupBox1->title(), QStringLiteral("连结池监测"));
    // GroupBox1 spans the full width and is 89 px tall; GroupBox2 starts directly below it at 89
    // and is 376 px tall.
    QCOMPARE(w.GroupBox1->geometry(), QRect(0, 0, w.width(), 89));
    QCOMPARE(w.GroupBox2->title(), QStringLiteral("温湿度监测"));
    QCOMPARE(w.GroupBox2->geometry(), QRect(0, 89, w.width(), 376));

    // Gives each check box's caption, x position and starting state. Only the sound box starts
    // checked and disabled, and every box must sit within the first group box's 89 px.
    const struct {
        QCheckBox *box;
        const char *caption;
        int left;
        bool checked, enabled;
    } boxes[] = {{w.CheckBox2, "连结池监测", 13, false, true},
                 {w.CheckBox3, "温湿度监测", 309, false, true},
                 {w.cbAutoLot, "抽检个数监测", 533, false, true},
                 {w.CheckBox1, "声音报警", 736, true, false}};
    for (const auto &b : boxes) {
        QCOMPARE(b.box->text(), QString::fromUtf8(b.caption));
        QCOMPARE(b.box->x(), b.left);
        QCOMPARE(b.box->isChecked(), b.checked);
        QCOMPARE(b.box->isEnabled(), b.enabled);
        QVERIFY(b.box->geometry().bottom() < 89);
    }

    QTreeWidget *lv = w.ListView1;
    QCOMPARE(lv->parentWidget(), w.GroupBox2);
    const QStringList headers{QStringLiteral("探头编号"), QStringLiteral("时间"),
                              QStringLiteral("温度"),     QStringLiteral("温度超差"),
                              QStringLiteral("湿度"),     QStringLiteral("湿度超差")};
    const int widths[] = {100, 200, 100, 100, 100, 100};
    QCOMPARE(lv->columnCount(), 6);
    for (int c = 0; c < 6; ++c) {
        QCOMPARE(lv->headerItem()->text(c), headers[c]);
        QCOMPARE(lv->columnWidth(c), widths[c]);
    }
    QCOMPARE(lv->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(lv->selectionBehavior(), QAbstractItemView::SelectRows);
    QVERIFY(!lv->rootIsDecorated());
    // The inactive highlight colour equals the active one, so a selection looks the same when the
    // list lacks focus.
    QCOMPARE(lv->palette().color(QPalette::Inactive, QPalette::Highlight),
             lv->palette().color(QPalette::Active, QPalette::Highlight));
    // The list fills its box.
    QVERIFY(w.GroupBox2->contentsRect().adjusted(-4, -4, 4, 4).contains(lv->geometry()));
    // Besides fitting inside the box's contents within 4 px, the list must take all but 40 px of
    // the box's height.
    QVERIFY(lv->height() > 376 - 40);

    QCOMPARE(w.Label3->geometry(), QRect(8, 469, 465, 33));
    QCOMPARE(w.Label3->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(w.Label3->font().underline());
    QCOMPARE(w.Label3->font().pixelSize(), 11);
    QCOMPARE(w.Label3->palette().color(QPalette::WindowText), QColor(Qt::blue));
    // The link label spans two lines and includes the site URL from the settings.
    QCOMPARE(w.Label3->text().count(u'\n'), 1);
    QVERIFY(w.Label3->text().contains(m_lab->settings.siteUrl));

    QCOMPARE(w.Button1->text(), QStringLiteral("确定"));
    QCOMPARE(w.Button1->geometry(), QRect(760, 472, 75, 25));
    // Button1 is the default button, so Enter activates it; Button2 shares the row but is never
    // shown.
    QVERIFY(w.Button1->isDefault());
    QVERIFY(w.Button1->isVisible());
    QCOMPARE(w.Button2->text(), QStringLiteral("取消"));
    QCOMPARE(w.Button2->geometry(), QRect(680, 472, 75, 25));
    QVERIFY(!w.Button2->isVisible());

    // Resizing keeps the boxes across the whole width.
    w.resize(1000, 600);
    QCOMPARE(w.GroupBox1->width(), 1000);
    QCOMPARE(w.GroupBox2->width(), 1000);
}

// Each row types text into one edit and gives the expected intervals of the three timers in
// milliseconds afterwards. It also gives the expected error box text, which is empty when no box
// should appear.
void TstMainWindow::periods_data()
{
    QTest::addColumn<QString>("editName");
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint32>("ljc");
    QTest::addColumn<quint32>("wsd");
    QTest::addColumn<quint32>("cj");
    QTest::addColumn<QString>("box");

    // Typing into the pool edit leaves the pool timer at the 10 s it was created with.
    QTest::newRow("pool period is fixed at creation") << "ledtLJCSX"
                                                      << "5" << 10000u << 60000u << 20000u << "";
    // Even a non-number in the pool edit gives no box and changes no interval.
    QTest::newRow("pool edit re-applies the sampling period")
        << "ledtLJCSX"
        << "abc" << 10000u << 60000u << 20000u << "";
    QTest::newRow("sampling period") << "ledtCJSX"
                                     << "30" << 10000u << 60000u << 30000u << "";
    QTest::newRow("climate period") << "ledtWSDSX"
                                    << "15" << 10000u << 15000u << 20000u << "";
    QTest::newRow("climate period 0") << "ledtWSDSX"
                                      << "0" << 10000u << 0u << 20000u << "";
    // 4294967 s times 1000 is 4294967000 ms, still below 2^32 = 4294967296, so this is the largest
    // accepted period.
    QTest::newRow("longest period") << "ledtCJSX"
                                    << "4294967" << 10000u << 60000u << 4294967000u << "";
    QTest::newRow("empty text") << "ledtCJSX"
                                << "" << 10000u << 60000u << 20000u
                                << "'' is not a valid integer value.";
    QTest::newRow("letters") << "ledtWSDSX"
                             << "6o" << 10000u << 60000u << 20000u
                             << "'6o' is not a valid integer value.";
    // A leading space is not trimmed away; it makes the text invalid.
    QTest::newRow("blank inside") << "ledtCJSX"
                                  << " 30" << 10000u << 60000u << 20000u
                                  << "' 30' is not a valid integer value.";
    QTest::newRow("negative") << "ledtCJSX"
                              << "-5" << 10000u << 60000u << 20000u
                              << "'-5' is not a valid integer value.";
    // 4294968 s would be 4294968000 ms, above 2^32 - 1, so it is refused with the same integer
    // error and the interval stays unchanged.
    QTest::newRow("beyond 32-bit milliseconds")
        << "ledtWSDSX"
        << "4294968" << 10000u << 60000u << 20000u << "'4294968' is not a valid integer value.";
    QTest::newRow("beyond 32-bit seconds") << "ledtCJSX"
                                           << "99999999999" << 10000u << 60000u << 20000u
                                           << "'99999999999' is not a valid integer value.";
}

// Climate and sampling are switched on first, so the enabled check below applies. Each row's text
// is then set by code, and the resulting intervals and boxes are compared.
void TstMainWindow::periods()
{
    QFETCH(QString, editName);
    QFETCH(QString, text);
    QFETCH(quint32, ljc);
    QFETCH(quint32, wsd);
    QFETCH(quint32, cj);
    QFETCH(QString, box);

    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    w.CheckBox3->click();
    w.cbAutoLot->click();
    LabeledEdit *e = edit(w, editName);
    e->setText(text);

    QCOMPARE(w.TimerLJC->interval(), ljc);
    QCOMPARE(w.TimerWSD->interval(), wsd);
    QCOMPARE(w.TimerCJ->interval(), cj);
    // A period of 0 stops the ticks but leaves the timer on.
    QVERIFY(w.TimerWSD->enabled());
    // isTicking is false only for a zero climate period.
    QCOMPARE(w.TimerWSD->isTicking(), wsd != 0);
    if (box.isEmpty()) {
        QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.texts().join(u'|')));
    } else {
        QCOMPARE(boxes.texts(), QStringList{box});
        // A refused period gives exactly one box, and it has the critical icon.
        QCOMPARE(boxes.boxes.last().icon, MessageBoxes::Icon::Critical);
    }
    QVERIFY(w.isVisible());
}

// The climate edit starts at 60. One Backspace leaves 6, which applies 6000 ms. The second
// Backspace empties the text, which shows the error box and keeps 6000. Typing 4 and then 5 ends
// at 45000 ms with no further box.
void TstMainWindow::retypingPeriod()
{
    // Deleting the digits to type new ones: one box for the empty text, then the new period.
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.ledtWSDSX->setFocus();
    // end(false) moves the cursor to the end without selecting, so Backspace deletes the last
    // digit.
    w.ledtWSDSX->end(false);
    QTest::keyClick(w.ledtWSDSX, Qt::Key_Backspace);
    QCOMPARE(w.TimerWSD->interval(), 6000u);
    QTest::keyClick(w.ledtWSDSX, Qt::Key_Backspace);
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("'' is not a valid integer value.")});
    QCOMPARE(w.TimerWSD->interval(), 6000u);
    QTest::keyClicks(w.ledtWSDSX, QStringLiteral("45"));
    QCOMPARE(w.TimerWSD->interval(), 45000u);
    QCOMPARE(boxes.boxes.size(), 1);
}

// After 300 ms the sampling timer's remaining time is below its 20 s period. Comparing later
// remaining times against that value shows whether the count restarted.
void TstMainWindow::periodChangeRestartsCount()
{
    TfrmMain w(m_lab->settings);
    w.show();
    w.cbAutoLot->click();
    QTest::qWait(300);
    const qint64 before = w.TimerCJ->remainingTime();
    QVERIFY(before < 19800);
    // Same value: nothing changes, whether the sampling edit gets another text for it or the
    // pool edit re-applies it.
    w.ledtCJSX->setText(QStringLiteral("020"));
    // '020' parses to 20, so the interval stays at 20000 ms.
    QCOMPARE(w.TimerCJ->interval(), 20000u);
    QVERIFY(w.TimerCJ->remainingTime() <= before);
    w.ledtLJCSX->setText(QStringLiteral("5"));
    QVERIFY(w.TimerCJ->remainingTime() <= before);
    // A new value restarts the count at once.
    w.ledtCJSX->setText(QStringLiteral("30"));
    // A restart leaves close to the full 30 000 ms; the 500 ms slack covers the time the checks
    // take.
    QVERIFY(w.TimerCJ->remainingTime() > 29500);
    // 0 and back: a full period again.
    w.ledtCJSX->setText(QStringLiteral("0"));
    QVERIFY(w.TimerCJ->enabled());
    QVERIFY(!w.TimerCJ->isTicking());
    w.ledtCJSX->setText(QStringLiteral("60"));
    // Going from 0 to 60 restarts the count as well, leaving nearly the full 60 000 ms.
    QVERIFY(w.TimerCJ->remainingTime() > 59500);
}

void TstMainWindow::checkBoxesSwitchTimers()
{
    TfrmMain w(m_lab->settings);
    w.show();
    const struct {
        QCheckBox *box;
        WindowTimer *timer;
    } pairs[] = {{w.CheckBox2, w.TimerLJC}, {w.CheckBox3, w.TimerWSD}, {w.cbAutoLot, w.TimerCJ}};
    for (const auto &p : pairs) {
        // Clicks 5 px in from the left at half height, a point inside the check box.
        QTest::mouseClick(p.box, Qt::LeftButton, {}, QPoint(5, p.box->height() / 2));
        QVERIFY(p.box->isChecked());
        QVERIFY(p.timer->enabled());
        // A full period before the first tick; nothing fetched at the click.
        QVERIFY(p.timer->remainingTime() > qint64(p.timer->interval()) - 500);
    }
    // After WaitForTicks the sampling query text is set, yet the connection stays closed and both
    // read-outs stay empty.
    WaitForTicks(w);
    QCOMPARE(MyDM->SQLQueryB.sql(),
             QStringLiteral("select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"));
    QVERIFY(!MyDM->SQLConn.connected());
    QVERIFY(w.leCurPro->text().isEmpty());
    QVERIFY(w.ledtAutoLotNum->text().isEmpty());
    // A second click on each box switches its timer off again; the agent timer stays off
    // throughout.
    for (const auto &p : pairs) {
        p.box->click();
        QVERIFY(!p.timer->enabled());
    }
    QVERIFY(!w.TimerRunUmsAgent->enabled());
}

// Keys name the monitors to start. The on column holds one digit per box, in pool, climate,
// sampling order.
void TstMainWindow::startMonitorsFromSettings_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<QString>("on"); // pool, climate, sampling: 1 = switched on
    QTest::newRow("none, as a console always started") << QStringList() << "000";
    QTest::newRow("all three") << QStringList{u"pool"_s, u"climate"_s, u"sampling"_s} << "111";
    QTest::newRow("sampling alone, key in any case")
        << QStringList{u"Sampling"_s.toLower()} << "001";
    // An unknown key is skipped without affecting the known ones.
    QTest::newRow("an unknown key is ignored") << QStringList{u"pool"_s, u"boiler"_s} << "100";
}

void TstMainWindow::startMonitorsFromSettings()
{
    QFETCH(QStringList, keys);
    QFETCH(QString, on);
    m_lab->settings.startMonitors = keys;
    TfrmMain w(m_lab->settings);
    // Not at creation: once the window is shown, as a person's clicks would come.
    QCoreApplication::processEvents();
    // Processing events before show must not have checked any box.
    QVERIFY(!w.CheckBox2->isChecked() && !w.CheckBox3->isChecked() && !w.cbAutoLot->isChecked());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    const struct {
        QCheckBox *box;
        WindowTimer *timer;
    } pairs[] = {{w.CheckBox2, w.TimerLJC}, {w.CheckBox3, w.TimerWSD}, {w.cbAutoLot, w.TimerCJ}};
    for (int i = 0; i < 3; ++i) {
        const bool want = on[i] == u'1';
        QCOMPARE(pairs[i].box->isChecked(), want);
        QCOMPARE(pairs[i].timer->enabled(), want);
    }
    // The sampling box's handler set its statement, as a click does.
    WaitForTicks(w);
    if (on[2] == u'1')
        QCOMPARE(MyDM->SQLQueryB.sql(),
                 u"select count(*) as ct from b_ctn_autolot where N_ISCHECKED=1"_s);
    // Shown again (restored from the taskbar), nothing is switched a second time.
    for (int i = 0; i < 3; ++i)
        if (pairs[i].box->isChecked())
            pairs[i].box->click();
    // Hiding and showing repeats the show event, and the boxes just unchecked by hand must stay
    // unchecked.
    w.hide();
    w.show();
    QCoreApplication::processEvents();
    QVERIFY(!w.CheckBox2->isChecked() && !w.CheckBox3->isChecked() && !w.cbAutoLot->isChecked());
}

// Each row names one way of closing; every way except the close box goes through Button1.
void TstMainWindow::closing_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Enter in a threshold edit") << "enter-edit";
    QTest::newRow("Enter in a read-out") << "enter-readout";
    QTest::newRow("Enter on a check box") << "enter-checkbox";
    QTest::newRow("keypad Enter") << "keypad-enter";
    QTest::newRow("Button1 click") << "button";
    QTest::newRow("close box / Alt+F4") << "close";
}

void TstMainWindow::closing()
{
    QFETCH(QString, how);
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // finished is QDialog's signal; a count of one shows the dialog ended exactly once.
    QSignalSpy finished(&w, &QDialog::finished);
    int button1Clicks = 0;
    // Counts Button1 clicks, proving that Enter reached it as the default button.
    connect(w.Button1, &QPushButton::clicked, this, [&] { ++button1Clicks; });

    if (how == QLatin1String("enter-edit")) {
        w.ledtJCPT->setFocus();
        QTest::keyClicks(w.ledtJCPT, QStringLiteral("5"));
        QTest::keyClick(w.ledtJCPT, Qt::Key_Return);
    } else if (how == QLatin1String("enter-readout")) {
        w.leCurPro->setFocus();
        QTest::keyClick(w.leCurPro, Qt::Key_Return);
    } else if (how == QLatin1String("enter-checkbox")) {
        w.CheckBox3->setFocus();
        QTest::keyClick(w.CheckBox3, Qt::Key_Return);
        // Enter on a check box closes without toggling the box.
        QVERIFY(!w.CheckBox3->isChecked());
    } else if (how == QLatin1String("keypad-enter")) {
        w.ledtWSDSX->setFocus();
        QTest::keyClick(w.ledtWSDSX, Qt::Key_Enter, Qt::KeypadModifier);
    } else if (how == QLatin1String("button")) {
        QTest::mouseClick(w.Button1, Qt::LeftButton);
    } else {
        QVERIFY(w.close());
    }

    // Only the close-box path bypasses Button1.
    if (how != QLatin1String("close"))
        QCOMPARE(button1Clicks, 1);
    QVERIFY(!w.isVisible());
    QCOMPARE(finished.count(), 1);
    // Every path shows one plain box titled after the test executable.
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("程序结束")});
    QCOMPARE(boxes.boxes.first().icon, MessageBoxes::Icon::None);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("tst_mainwindow"));
}

void TstMainWindow::escapeDoesNotClose()
{
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.ledtJCPT->setFocus();
    // Escape is sent first to an edit and then to the window itself; neither closes the dialog or
    // shows a box.
    QTest::keyClick(w.ledtJCPT, Qt::Key_Escape);
    QTest::keyClick(&w, Qt::Key_Escape);
    QVERIFY(w.isVisible());
    QVERIFY(boxes.boxes.isEmpty());
}

void TstMainWindow::linkOpensSite()
{
    // Registers this object's openUrl for http so the link click is captured; the handler is
    // removed right after the click.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "openUrl");
    TfrmMain w(m_lab->settings);
    w.show();
    QTest::mouseClick(w.Label3, Qt::LeftButton, {}, QPoint(20, 10));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(m_opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9/"))});
    m_opened.clear();
}

// published is the version the local server advertises. Only the newer-version row expects the
// upgrader to ask.
void TstMainWindow::updateCheckOnShow_data()
{
    QTest::addColumn<QString>("published"); // empty: no information file
    QTest::addColumn<bool>("asked");
    QTest::newRow("same version") << "2.0.0.2" << false;
    QTest::newRow("older version") << "2.0.0.1" << false;
    QTest::newRow("no information file") << "" << false;
    // Shows that a dialog, had there been one above, would have been seen.
    QTest::newRow("newer version") << "2.0.0.3" << true;
}

void TstMainWindow::updateCheckOnShow()
{
    QFETCH(QString, published);
    QFETCH(bool, asked);
    dropProxyEnvironment();
    UpdateServer server;
    server.setInfoMissing(published.isEmpty());
    // The information file gives the version, the release file URL and a base64 signature made of
    // 64 's' bytes, as INI text with CRLF line ends.
    server.setInfo("[Qelvaro]\r\nVersion=" + published.toLatin1() +
                   "\r\nFile=" + server.url(UpdateServer::kReleasePath).toLatin1() +
                   "\r\nSignature=" + QByteArray(64, 's').toBase64() + "\r\n");
    m_lab->settings.updateInfoUrl = server.url(UpdateServer::kInfoPath);

    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    QSignalSpy checked(w.auAutoUpgrader, &TauAutoUpgrader::checkFinished);
    WindowWatch windows(&w);
    // No fetch may happen before show, however long the test waits.
    QTest::qWait(100);
    QCOMPARE(server.infoHits(), 0);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Waits up to 10 s for the check to finish once the window is shown.
    QTRY_COMPARE_WITH_TIMEOUT(checked.count(), 1, 10000);
    // Time for a second fetch, had one been started.
    QTest::qWait(300);
    QCOMPARE(server.infoHits(), 1);
    QCOMPARE(checked.count(), 1);
    // When asked, WindowWatch answers No, which is reported as Declined. Either way the release
    // file is never fetched.
    if (asked) {
        QCOMPARE(windows.seen.size(), 1);
        QVERIFY2(windows.seen.first().contains(published), qPrintable(windows.seen.first()));
        QCOMPARE(checked.first().first().value<UpgradeOutcome>(), UpgradeOutcome::Declined);
    } else {
        QCOMPARE(windows.seen, QStringList());
        QCOMPARE(checked.first().first().value<UpgradeOutcome>(), UpgradeOutcome::NoUpdate);
    }
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(server.releaseHits(), 0);
}

void TstMainWindow::hiddenButtonSoundsAlarm()
{
    // Only code reaches the button: on the shown window it stays out of sight, and pressing
    // it sounds the alarm without closing the window as a dialog's cancel button would.
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(!w.Button2->isVisible());
    // childAt at the button's centre must not return the button, so a user cannot click it.
    QVERIFY(w.childAt(w.Button2->geometry().center()) != w.Button2);
    w.Button2->click();
    WaitForTicks(w);
    // The press plays the volume recording and nothing else.
    QCOMPARE(audio.fake.played, QStringList{QStringLiteral("VOL_WAV")});
    QVERIFY(w.isVisible());
    QVERIFY(!w.Button2->isVisible());
    QVERIFY(boxes.boxes.isEmpty());
}

// With the fake audio reporting no volume, pressing Button2 gives a plain box with the mixer error
// text, without the window ever being shown.
void TstMainWindow::mixerMessagesShowPlainBox()
{
    ScopedFakeAudio audio;
    audio.fake.noVolume = true;
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.Button2->click();
    WaitForTicks(w);
    QVERIFY(!boxes.boxes.isEmpty());
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("GetLineInfo Error"));
    QCOMPARE(boxes.boxes.first().icon, MessageBoxes::Icon::None);
}

namespace {
// Throws from event handling: a User event throws an EConvertError and User + 1 throws a
// std::runtime_error. Any other event goes to QObject.
class Thrower : public QObject {
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw EConvertError(QStringLiteral("'abc' is not a valid integer value."));
        if (e->type() == QEvent::User + 1)
            throw std::runtime_error("no full stop here");
        return QObject::event(e);
    }
};
} // namespace

// Both posted events throw during processEvents, and their boxes appear in order with the critical
// icon. The second text gets a full stop added because it lacked one, while a text ending in a
// blank is left as it is.
void TstMainWindow::uncaughtErrorsShowErrorBox()
{
    BoxRecorder boxes;
    Thrower t;
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&t, new QEvent(QEvent::Type(QEvent::User + 1)));
    QCoreApplication::processEvents();
    QCOMPARE(boxes.texts(), (QStringList{QStringLiteral("'abc' is not a valid integer value."),
                                         QStringLiteral("no full stop here.")}));
    for (const auto &b : boxes.boxes)
        QCOMPARE(b.icon, MessageBoxes::Icon::Critical);
    QCOMPARE(MessageBoxes::exceptionText(QStringLiteral("ends with a blank ")),
             QStringLiteral("ends with a blank "));
}

void TstMainWindow::errorBoxShowsTextAsTyped()
{
    // The real box, not the hook: what was typed is shown as typed, markup included.
    const QString typed = QStringLiteral("<b>7</b>");
    TfrmMain w(m_lab->settings);
    w.show();
    QString shown;
    // AutoText is the starting value, so a label left in auto mode fails the PlainText check.
    Qt::TextFormat format = Qt::AutoText;
    QTimer closer;
    // Every 20 ms this looks for the active modal message box, records its label text and format,
    // and presses Ok. The comparisons right after setText rely on the box having been seen and
    // closed by then.
    connect(&closer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
            shown = label->text();
            format = label->textFormat();
        }
        box->button(QMessageBox::Ok)->click();
    });
    closer.start(20);
    w.ledtCJSX->setText(typed);
    QCOMPARE(shown, QStringLiteral("'%1' is not a valid integer value.").arg(typed));
    QCOMPARE(format, Qt::PlainText);
    // The refused text leaves the sampling period at 20000 ms.
    QCOMPARE(w.TimerCJ->interval(), 20000u);
}

void TstMainWindow::tickErrorsRepeatWhileTimerRuns()
{
    // A threshold that is no integer: an error box at every tick, the timer goes on.
    ScopedFakeAudio audio;
    BoxRecorder boxes;
    TfrmMain w(m_lab->settings);
    w.show();
    w.ledtJCPT->setText(QStringLiteral("a"));
    w.CheckBox2->click();
    // Shortening the pool period to 100 ms makes the repeated boxes arrive well within the 10 s
    // wait.
    w.TimerLJC->setInterval(100);
    QTRY_VERIFY_WITH_TIMEOUT(boxes.boxes.size() >= 2, 10000);
    QVERIFY(w.TimerLJC->enabled());
    QCOMPARE(boxes.texts().first(), QStringLiteral("'a' is not a valid integer value."));
    // The read-out still shows the pool count although the threshold could not be read, and no
    // alarm sound is played.
    QCOMPARE(w.leCurPro->text(), QStringLiteral("205"));
    QVERIFY(audio.fake.played.isEmpty());
    // Switching the pool box off again stops its timer before the window is destroyed.
    w.CheckBox2->click();
}

CONSOLE_TEST_MAIN(TstMainWindow)
#include "tst_mainwindow.moc"
