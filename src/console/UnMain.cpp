/*
 * Builds and runs the console's main window: a settings box of read-outs, thresholds, periods and
 * monitor switches above a list of climate sensor rows, with an alarm band, a database status line
 * and a site link below. The pool, climate and sampling timers each start a tick through
 * MonitorTicks, which runs the database read and then calls back the matching apply method in the
 * window. Each apply method feeds AlarmStates, whose transitions flow on to the history,
 * escalation, band and heartbeat, and then tells m_dbLost whether the database answered, which
 * drives its own Database alarm. The constructor builds every component before any handler is
 * connected, and showEvent fits the frame and, once, starts the monitors named in the settings.
 */
#include "UnMain.h"

#include "AlarmBand.h"
#include "AlarmEscalation.h"
#include "AlarmHistory.h"
#include "AlarmHistoryDialog.h"
#include "AlarmStates.h"
#include "AutoUpgrader.h"
#include "ConsoleApplication.h"
#include "DbStatus.h"
#include "DbStatusLine.h"
#include "FileVersion.h"
#include "Heartbeat.h"
#include "LabeledEdit.h"
#include "LinkLabel.h"
#include "ListViewDelegate.h"
#include "MessageBoxes.h"
#include "MonitorReads.h"
#include "MonitorStatements.h"
#include "MonitorTicks.h"
#include "PoolHeadroomView.h"
#include "ReportDialog.h"
#include "ReportScheduler.h"
#include "ReportListView.h"
#include "SettingChanges.h"
#include "SpeechSynth.h"
#include "SpokenDetail.h"
#include "StaleRows.h"
#include "SysUtils.h"
#include "TrendWindows.h"
#include "UnRegistration.h"
#include "UnUmsAgent.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"
#include "UpgradeDialogs.h"
#include "WindowTimer.h"
#include "funVolume.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>

// Cleared by the destructor only while it still names the window being destroyed.
TfrmMain *frmMain = nullptr;
// Set by FormShow on each non-spontaneous show and sent with every activity log below.
QDateTime StartTime;

namespace {

const QString FormFontFamily = QStringLiteral("宋体");
// A pixel size rather than a point size, so the captions keep the size the fixed geometry below
// was laid out for whatever the screen's DPI.
constexpr int FormFontPixels = 13;

// The window's font family is not known to fontconfig here: map it onto an installed CJK font
// so the Chinese captions render while the font keeps its name.
void InstallFontSubstitutes()
{
    // Substitutions are global to QFont, so the lookup is done once per process however many
    // windows are built.
    static bool done = false;
    if (done)
        return;
    done = true;
    const QStringList all = QFontDatabase::families();
    // A system that has the family itself needs no substitute.
    if (all.contains(FormFontFamily))
        return;
    // Preferred families first, in order; failing those, the first Simplified Chinese family
    // found; with none installed nothing is substituted.
    const QStringList cjk = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    QString family;
    for (const QString &preferred :
         {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
          QStringLiteral("AR PL UMing CN")}) {
        if (cjk.contains(preferred)) {
            family = preferred;
            break;
        }
    }
    if (family.isEmpty() && !cjk.isEmpty())
        family = cjk.first();
    if (!family.isEmpty())
        QFont::insertSubstitution(FormFontFamily, family);
}

// Runs a member handler through the default error report.
template <typename F> auto handler(TfrmMain *form, F f)
{
    // The returned lambda takes no arguments, so it connects to signals that carry a value
    // (toggled, textChanged) and drops it. The form is captured as a raw pointer; every connection
    // below passes this as context, so Qt drops the connection with the window.
    return [form, f] { RunHandler([form, f] { (form->*f)(); }); };
}

// Background of the limit read-outs; clLightGrey below is that of the current values.
const QColor clSilver(0xC0, 0xC0, 0xC0);
const QColor clLightGrey(0xD3, 0xD3, 0xD3);

// Only Pool, Climate and Sampling have their own timer and tick slot; every caller here passes one
// of those three, and any other monitor would fall through to SamplingTick.
int TickOf(AlarmMonitor m)
{
    return m == AlarmMonitor::Pool      ? TfrmMain::PoolTick
           : m == AlarmMonitor::Climate ? TfrmMain::ClimateTick
                                        : TfrmMain::SamplingTick;
}

} // namespace

// Seconds in the edit become milliseconds for the timer: "60" gives 60000. The product is formed
// in 64 bits, since 2147483647 * 1000 would overflow an int; anything from 4294968 seconds up, or
// below zero, throws EConvertError. Zero passes and gives a 0 ms interval.
quint32 PeriodFromText(const QString &text)
{
    const int seconds = StrToInt(text);
    if (seconds < 0 || qint64(seconds) * 1000 > std::numeric_limits<quint32>::max())
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value.").arg(text));
    return quint32(seconds) * 1000;
}

// Components first, then FormCreate turns the default period texts into timer intervals, and
// handlers are connected last, so the initial texts and check states set while building fire none
// of them.
TfrmMain::TfrmMain(const QelvaroSettings &settings, QWidget *parent)
    : QDialog(parent), m_settings(settings), m_stale(settings.staleMinutes),
      m_dbLost(settings.databaseDownMinutes), m_names(settings.sensorNames)
{
    createComponents();
    RunHandler([this] { FormCreate(); });
    connectHandlers();
}

// Order matters: the change recorder goes before anything can lose focus, ticks are shut down
// next, and the delegate's hook is cleared before the list outlives this part of the object.
TfrmMain::~TfrmMain()
{
    // An edit losing its focus while the window goes would record through a half-destroyed
    // window.
    delete settingChanges;
    settingChanges = nullptr;
    // A statement still running is given up on: closing never waits for the database.
    m_ticks->shutDown([] {
        // The database module may not exist by now; with none there is no statement to give up on.
        if (MyDM)
            MyDM->SQLConn.giveUpWaits();
    });
    // The list still paints while the dialog part tears down; the rule lives in this part.
    if (auto *d = qobject_cast<ListViewDelegate *>(ListView1->itemDelegate()))
        d->setRowColorHook({});
    // Another window may have taken the global since; it is only cleared if it still names this
    // one.
    if (frmMain == this)
        frmMain = nullptr;
}

void TfrmMain::createComponents()
{
    InstallFontSubstitutes();
    // Minimise and close, but no maximise: the layout below is placed at fixed coordinates.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Qelvaro"));
    QFont f(FormFontFamily);
    f.setPixelSize(FormFontPixels);
    setFont(f);
    QPalette pal = palette();
    // The window's background takes the button colour of the palette.
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    // DesignedFrame is the whole frame's rectangle; fitFrameToDesign later subtracts the window
    // manager's decorations from it.
    setGeometry(DesignedFrame);

    Button1 = new QPushButton(QStringLiteral("确定"), this);
    Button1->setGeometry(760, 472, 75, 25);
    // Enter presses this button, and Button1Click closes the window, which goes through
    // closeEvent.
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("取消"), this);
    Button2->setGeometry(680, 472, 75, 25);
    // Hidden and not auto-default, so it never takes Enter or a click from the user.
    Button2->setAutoDefault(false);
    Button2->setVisible(false);

    m_ticks = new MonitorTicks(this);
    // "off" installs no speech; "on" installs the synthesiser even when it reports itself
    // unavailable; any other value installs it only when available.
    if (m_settings.speakDetails != QLatin1String("off")) {
        SpeechOptions speech;
        speech.voice = m_settings.speechVoice;
        speech.rate = m_settings.speechRate;
        std::unique_ptr<SpeechSynth> synth = CreateSpeechSynth(speech);
        // "on" without the program still tries each time, and says why it could not.
        if (m_settings.speakDetails == QLatin1String("on") || synth->available())
            m_ticks->setSpeech(std::move(synth));
    }
    // Five seconds only until FormCreate reads the pool period edit: its default "10" makes it
    // 10000 ms.
    TimerLJC = new WindowTimer(this, 5000);

    GroupBox1 = new QGroupBox(QStringLiteral("连结池监测"), this);
    // width() here is still that of DesignedFrame, set above.
    GroupBox1->setGeometry(0, 0, width(), 89);

    using Look = LabeledEdit::Look;
    // Rows of the settings box: read-outs and thresholds are flat, the periods sunken.
    constexpr int row1 = 16, row2 = 40, row3 = 66;
    // A sunken edit starts a pixel higher and is two pixels taller, so both kinds share a centre
    // line: a flat edit at top 16 spans 16 to 35, a sunken one at 15 to 36, both centred at 25.5.
    constexpr int flatH = 19, sunkenH = 21, w = 41;
    auto flat = [&](const QString &caption, int left, int top, const QColor &color = QColor()) {
        return new LabeledEdit(GroupBox1, caption, QRect(left, top, w, flatH), Look::Flat, color);
    };
    auto sunken = [&](const QString &caption, int left, int top) {
        return new LabeledEdit(GroupBox1, caption, QRect(left, top - 1, w, sunkenH), Look::Sunken);
    };
    leCurPro = flat(QStringLiteral("当前进程数："), 376, row1, clLightGrey);
    leMaxPro = flat(QStringLiteral("最大进程数："), 88, row1, clSilver);
    leMaxSess = flat(QStringLiteral("最大会话数："), 216, row1, clSilver);
    leCurSess = flat(QStringLiteral("当前会话数："), 520, row1, clLightGrey);
    ledtLJCSX = sunken(QStringLiteral("连结池刷新[秒]:"), 664, row2);
    ledtWsdPt = flat(QStringLiteral("温湿度报警点数："), 376, row2);
    // Filled only by applyPool; the limits stay empty until a read succeeds, which is what
    // TimerLJCTimer checks to ask for them again.
    for (LabeledEdit *e : {leCurPro, leMaxPro, leMaxSess, leCurSess})
        e->setReadOnly(true);
    ledtLJCSX->setText(QStringLiteral("10"));
    // Passed as a count to ReadClimate on each climate tick.
    ledtWsdPt->setText(QStringLiteral("2"));

    CheckBox2 = new QCheckBox(QStringLiteral("连结池监测"), GroupBox1);
    CheckBox2->move(13, row3);
    CheckBox1 = new QCheckBox(QStringLiteral("声音报警"), GroupBox1);
    CheckBox1->move(736, row3);
    // Always checked and never enabled: the sound alarm cannot be switched off from the window.
    CheckBox1->setChecked(true);
    CheckBox1->setEnabled(false);

    GroupBox2 = new QGroupBox(QStringLiteral("温湿度监测"), this);
    GroupBox2->setGeometry(0, 89, width(), 376);
    // Matches the climate period edit's default "60" below.
    TimerWSD = new WindowTimer(this, 60000);

    ListView1 = new ReportListView(GroupBox2);
    ListView1->setColumnCount(6);
    ListView1->setHeaderLabels({QStringLiteral("探头编号"), QStringLiteral("时间"),
                                QStringLiteral("温度"), QStringLiteral("温度超差"),
                                QStringLiteral("湿度"), QStringLiteral("湿度超差")});
    const int widths[] = {100, 200, 100, 100, 100, 100};
    for (int c = 0; c < 6; ++c)
        ListView1->setColumnWidth(c, widths[c]);
    ListView1->header()->setStretchLastSection(false);
    ListView1->header()->setSectionsMovable(false);
    ListView1->setRootIsDecorated(false);
    ListView1->setItemsExpandable(false);
    ListView1->setUniformRowHeights(true);
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setAllColumnsShowFocus(true);
    ListView1->setFrameShape(QFrame::Box);
    ListView1->setFrameShadow(QFrame::Plain);
    // The selection stays as visible when the list has lost the focus.
    QPalette lp = ListView1->palette();
    // Copies the active selection colours into the inactive group.
    for (auto role : {QPalette::Highlight, QPalette::HighlightedText})
        lp.setColor(QPalette::Inactive, role, lp.color(QPalette::Active, role));
    ListView1->setPalette(lp);
    // The hook looks rows up by top-level index and leaves the colour to ListView1CustomDrawItem;
    // the destructor clears it.
    ListView1->setItemDelegate(new ListViewDelegate(ListView1, [this](int row, QColor &color) {
        if (QTreeWidgetItem *item = ListView1->topLevelItem(row))
            ListView1CustomDrawItem(item, color);
    }));
    // A row's history: double-click, or "趋势图" in its context menu.
    auto *trends = new TrendWindows(
        m_settings, [this] { return TimerWSD->interval(); }, this);
    trends->attach(ListView1);
    trends->addMenuAction(QStringLiteral("合规报告…"), [this] { showReportDialog(); });
    auto *box2 = new QVBoxLayout(GroupBox2);
    box2->setContentsMargins(2, 2, 2, 2);
    box2->addWidget(ListView1);

    // Three seconds only until FormCreate reads the sampling period edit: its default "20" makes
    // it 20000 ms.
    TimerCJ = new WindowTimer(this, 3000);
    ledtAutoLotNum = new LabeledEdit(GroupBox1, QStringLiteral("当前抽检个数:"),
                                     QRect(665, row1, 40, flatH), Look::Borderless, clLightGrey);
    ledtAutoLotNum->setReadOnly(true);
    cbAutoLot = new QCheckBox(QStringLiteral("抽检个数监测"), GroupBox1);
    cbAutoLot->move(533, row3);
    CheckBox3 = new QCheckBox(QStringLiteral("温湿度监测"), GroupBox1);
    CheckBox3->move(309, row3);
    ledtWSDSX = sunken(QStringLiteral("温湿度刷新[秒]:"), 520, row2);
    ledtWSDSX->setText(QStringLiteral("60"));
    ledtJCPT = flat(QStringLiteral("进程报警数："), 88, row2);
    // applyPool raises the pool alarm once the current process count reaches this value: 215
    // against 210 is due, 209 is not.
    ledtJCPT->setText(QStringLiteral("210"));
    ledtCJPT = flat(QStringLiteral("抽检报警数："), 216, row2);
    // applySampling raises the sampling alarm once the count reaches this value, with the same
    // greater-or-equal rule.
    ledtCJPT->setText(QStringLiteral("32"));
    ledtCJSX = sunken(QStringLiteral("抽检刷新[秒]:"), 800, row1);
    ledtCJSX->setText(QStringLiteral("20"));

    Label3 = new LinkLabel(this);
    QFont lf(QStringLiteral("MS Sans Serif"));
    lf.setPixelSize(11);
    lf.setUnderline(true);
    Label3->setFont(lf);
    const QString site = m_settings.siteUrl;
    Label3->setText(QStringLiteral("Qelvaro 棉纤维检验实验室监测控制台    网址：%1\n"
                                   "使用说明、技术支持与新版本请访问上述网址")
                        .arg(site));
    Label3->setGeometry(8, 469, 465, 33);
    // The fixed size keeps the two-line text inside the space left of the status line placed below
    // at x 478.
    Label3->setFixedSize(465, 33);
    Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    TimerRunUmsAgent = new WindowTimer(this, 1000);
    auAutoUpgrader = new TauAutoUpgrader(this);
    auAutoUpgrader->setUi(std::make_unique<UpgradeWidgetsUi>(this));
    // In the free space between the link and the (hidden) cancel button: nothing else moves.
    DbStatus = new DbStatusLine(this);
    DbStatus->setGeometry(478, 469, 198, 33);
    // Each pair joins a current read-out to its limit read-out under one caption.
    PoolHeadroom = new PoolHeadroomView(this, {{leCurPro, leMaxPro, QStringLiteral("进程数")},
                                               {leCurSess, leMaxSess, QStringLiteral("会话数")}});
    alarmStates = new AlarmStates({}, this);
    // Below everything placed above: the window grows by its height while an alarm is active.
    alarmBand = new AlarmBand(alarmStates, this);
    // Starts with no height at m_clientBase; fitBand and resizeEvent place it again whenever the
    // band's height or the window changes.
    alarmBand->setGeometry(0, m_clientBase, width(), 0);
    alarmBand->shareStatusWith(DbStatus);
    // Started only in connectHandlers, after its timeout is joined to AlarmStates::checkShelves.
    shelveCheck = new QTimer(this);
    shelveCheck->setInterval(1000);
    alarmHistory = new AlarmHistory(AlarmHistory::optionsFrom(m_settings), this);
    AlarmEscalation::Options escalationOptions;
    escalationOptions.sensorNames = m_names;
    // Reports are mailed only when there is a recipient and the schedule's cadence is not Off.
    escalationOptions.reportMail =
        !m_settings.report.mailTo.isEmpty() &&
        reportCadenceFromKey(m_settings.report.schedule) != ReportCadence::Off;
    alarmEscalation = new AlarmEscalation(
        m_settings.escalation, alarmHistory->path(), [] { return LibInfo.LabName(); },
        escalationOptions, this);
    heartbeat = new Heartbeat(m_settings.escalation, this);
    reportScheduler = new ReportScheduler(m_settings, alarmHistory->path(), {}, this);
    // Uses the alarm states' clock, so setting changes and alarm transitions carry times from one
    // source. Must come after alarmStates, and is deleted first in the destructor.
    settingChanges = new SettingChanges(this, [this] { return alarmStates->now(); });
    // Strips any trailing ASCII or full-width colons from the edit's label: "连结池刷新[秒]:" is
    // recorded as "连结池刷新[秒]".
    const auto caption = [](LabeledEdit *e) {
        QString c = e->EditLabel()->text();
        while (c.endsWith(u':') || c.endsWith(u'：'))
            c.chop(1);
        return c;
    };
    // Each period and threshold edit is recorded under the monitor it configures.
    for (const auto &[edit, monitor] :
         {std::pair{ledtLJCSX, AlarmMonitor::Pool}, std::pair{ledtJCPT, AlarmMonitor::Pool},
          std::pair{ledtWSDSX, AlarmMonitor::Climate}, std::pair{ledtWsdPt, AlarmMonitor::Climate},
          std::pair{ledtCJSX, AlarmMonitor::Sampling}, std::pair{ledtCJPT, AlarmMonitor::Sampling}})
        settingChanges->watch(edit, monitor, caption(edit));
    settingChanges->watch(CheckBox2, AlarmMonitor::Pool);
    settingChanges->watch(CheckBox3, AlarmMonitor::Climate);
    settingChanges->watch(cbAutoLot, AlarmMonitor::Sampling);
    // "off" installs no asker; "required" makes the comment compulsory; any other value leaves it
    // optional. The asker returns no value when askComment returns false.
    if (m_settings.ackComment != QLatin1String("off")) {
        const bool required = m_settings.ackComment == QLatin1String("required");
        alarmBand->setCommentAsker([this, required](int count) -> std::optional<QString> {
            QString comment;
            // With one alarm the plain wording; with several, their count is named in the prompt.
            const QString what = count > 1 ? QStringLiteral("确认 %1 条报警").arg(count)
                                           : QStringLiteral("确认报警");
            const QString text = required ? what + QStringLiteral("，请填写备注：")
                                          : what + QStringLiteral("（备注可不填）：");
            if (!MessageBoxes::askComment(this, text, required, &comment))
                return std::nullopt;
            return comment;
        });
    }

    // Tab order follows the order the components were placed in.
    Button1->setFocus();
}

void TfrmMain::connectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, handler(this, &TfrmMain::Button1Click));
    connect(Button2, &QPushButton::clicked, this, handler(this, &TfrmMain::Button2Click));
    connect(Label3, &LinkLabel::clicked, this, handler(this, &TfrmMain::Label3Click));
    connect(CheckBox2, &QCheckBox::toggled, this, handler(this, &TfrmMain::CheckBox2Click));
    connect(CheckBox3, &QCheckBox::toggled, this, handler(this, &TfrmMain::CheckBox3Click));
    connect(cbAutoLot, &QCheckBox::toggled, this, handler(this, &TfrmMain::cbAutoLotClick));
    // Both period edits of the pool and sampling monitors go to the same handler; see
    // ledtLJCSXChange.
    connect(ledtLJCSX, &QLineEdit::textChanged, this, handler(this, &TfrmMain::ledtLJCSXChange));
    connect(ledtCJSX, &QLineEdit::textChanged, this, handler(this, &TfrmMain::ledtLJCSXChange));
    connect(ledtWSDSX, &QLineEdit::textChanged, this, handler(this, &TfrmMain::ledtWSDSXChange));
    connect(TimerLJC, &WindowTimer::timeout, this, handler(this, &TfrmMain::TimerLJCTimer));
    connect(TimerWSD, &WindowTimer::timeout, this, handler(this, &TfrmMain::TimerWSDTimer));
    connect(TimerCJ, &WindowTimer::timeout, this, handler(this, &TfrmMain::TimerCJTimer));
    // After each monitor's own tick, whatever it ended with.
    connect(m_ticks, &MonitorTicks::tickEnded, this, &TfrmMain::showDbHealth);
    connect(TimerRunUmsAgent, &WindowTimer::timeout, this,
            handler(this, &TfrmMain::TimerRunUmsAgentTimer));
    // Started here rather than at construction, so checkShelves never fires before it is
    // connected.
    connect(shelveCheck, &QTimer::timeout, alarmStates, &AlarmStates::checkShelves);
    shelveCheck->start();
    // Slots of one signal run in connection order, so a transition is in the history before
    // escalation acts on it.
    connect(alarmStates, &AlarmStates::transition, alarmHistory, &AlarmHistory::append);
    connect(alarmStates, &AlarmStates::transition, alarmEscalation, &AlarmEscalation::onTransition);
    connect(alarmStates, &AlarmStates::decided, alarmEscalation, &AlarmEscalation::onDecided);
    // Whoever has answered an alarm need not hear the rest of it.
    connect(alarmStates, &AlarmStates::transition, this, [this](const AlarmTransition &t) {
        // Acknowledging or shelving silences the rest of that monitor's recording or speech.
        if (t.kind == AlarmEventKind::Acknowledged || t.kind == AlarmEventKind::Shelved)
            m_ticks->hush(int(t.monitor));
    });
    connect(alarmStates, &AlarmStates::changed, this, &TfrmMain::updateHeartbeat);
    connect(alarmEscalation, &AlarmEscalation::transition, alarmHistory, &AlarmHistory::append);
    connect(settingChanges, &SettingChanges::transition, alarmHistory, &AlarmHistory::append);
    connect(reportScheduler, &ReportScheduler::transition, alarmHistory, &AlarmHistory::append);
    // A queued report wakes escalation, which delivers it.
    connect(reportScheduler, &ReportScheduler::queued, alarmEscalation, &AlarmEscalation::wake);
    // The band hears of every delivery escalation attempts.
    connect(alarmEscalation, &AlarmEscalation::transition, alarmBand, &AlarmBand::noteDelivery);
    connect(alarmEscalation, &AlarmEscalation::testFinished, this,
            [this](const QList<ChannelReport> &reports) {
                // No channel report at all counts as a failure, as does any channel that did not
                // deliver.
                bool failed = reports.isEmpty();
                for (const ChannelReport &r : reports)
                    failed = failed || !r.delivered;
                MessageBoxes::notify(this, AlarmEscalation::describe(reports),
                                     failed ? MessageBoxes::Icon::Warning
                                            : MessageBoxes::Icon::Information);
            });
    connect(alarmHistory, &AlarmHistory::problem, this,
            [this](const QString &text) { MessageBoxes::notify(this, text); });
    connect(alarmBand, &AlarmBand::historyRequested, this, &TfrmMain::showAlarmHistory);
    connect(alarmBand, &AlarmBand::heightChanged, this, &TfrmMain::fitBand);
    // Red read-outs follow every alarm state change, not only transitions.
    connect(alarmStates, &AlarmStates::changed, this, &TfrmMain::showAlarmedReadOuts);
    // The strip is hidden while all is normal; the history stays reachable from the keyboard.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this), &QShortcut::activated, this,
            &TfrmMain::showAlarmHistory);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this), &QShortcut::activated, this,
            &TfrmMain::showReportDialog);
}

// WA_DeleteOnClose frees the dialog when it closes, so findChild finds none afterwards and the
// next call builds a fresh one.
void TfrmMain::showReportDialog()
{
    // One at a time, modeless: the monitors keep ticking while it generates.
    if (auto *open = findChild<ReportDialog *>()) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto *dialog = new ReportDialog(m_settings, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void TfrmMain::showAlarmHistory()
{
    // One dialog at a time, modeless: the monitors keep ticking behind it.
    if (auto *open = findChild<AlarmHistoryDialog *>()) {
        // A second request refreshes the open dialog's filters before raising it.
        open->applyFilters();
        open->raise();
        open->activateWindow();
        return;
    }
    auto *dialog = new AlarmHistoryDialog(alarmHistory->path(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *test = new QPushButton(QStringLiteral("发送测试消息"), dialog);
    test->setAutoDefault(false);
    // Placed two entries from the end of the dialog's button row.
    dialog->buttonRow()->insertWidget(dialog->buttonRow()->count() - 2, test); // before 导出CSV
    // The result comes back through testFinished, connected in connectHandlers.
    connect(test, &QPushButton::clicked, alarmEscalation, &AlarmEscalation::sendTestMessage);
    dialog->show();
}

// With the defaults the intervals become 10000, 60000 and 20000 ms. A text that throws stops the
// rest: if the pool period fails, the climate and sampling timers keep 60000 and 3000.
void TfrmMain::FormCreate()
{
    TimerLJC->setInterval(PeriodFromText(ledtLJCSX->text()));
    TimerWSD->setInterval(PeriodFromText(ledtWSDSX->text()));
    TimerCJ->setInterval(PeriodFromText(ledtCJSX->text()));
    // Dates and times read from the database are turned into text by the data layer in the
    // console's formats, "yyyy-MM-dd" and "HH:mm:ss"; nothing else in the process formats them.
}

// Runs on every non-spontaneous show, so each repeats the update check, resets StartTime and
// starts the registration again.
void TfrmMain::FormShow()
{
    const QString version = GetFileVersionText(QCoreApplication::applicationFilePath());
    setWindowTitle(QStringLiteral("Qelvaro 版本：") + version);
    // The update is judged by version number, taken from the executable's file version.
    auAutoUpgrader->VersionControl = TauAutoUpgrader::byNumber;
    auAutoUpgrader->VersionNumber = version;
    auAutoUpgrader->InfoFileURL = m_settings.updateInfoUrl;
    auAutoUpgrader->CheckUpdate();
    StartTime = QDateTime::currentDateTime();
    StartRegistration();
}

void TfrmMain::FormClose()
{
    // The closing reports get half a second in all: a silent peer never holds the close.
    UmsPlatform::FinishBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    ReportSessionEnd();
    // The deadline covers only the closing reports.
    UmsPlatform::ClearFinishBy();
    // Per RegistrationThreadExists, once any window was shown this holds, so the closing message
    // is shown then.
    if (RegistrationThreadExists())
        MessageBoxes::show(this, QStringLiteral("程序结束"));
}

void TfrmMain::Button1Click()
{
    close();
}

void TfrmMain::Button2Click()
{
    // Plays the recording also used by the sampling alarm.
    m_ticks->play(QStringLiteral("vol_wav"));
}

void TfrmMain::Label3Click()
{
    // The outcome is not checked: a site that cannot be opened is not reported.
    QDesktopServices::openUrl(QUrl(m_settings.siteUrl));
    ReportLinkClicked();
}

// The timer follows the box, the alarm and database bookkeeping follow, and only switching on is
// reported.
void TfrmMain::CheckBox2Click()
{
    TimerLJC->setEnabled(CheckBox2->isChecked());
    monitorSwitched(AlarmMonitor::Pool, CheckBox2->isChecked());
    if (CheckBox2->isChecked())
        ReportPoolMonitorSwitchedOn();
}

void TfrmMain::CheckBox3Click()
{
    TimerWSD->setEnabled(CheckBox3->isChecked());
    monitorSwitched(AlarmMonitor::Climate, CheckBox3->isChecked());
    if (CheckBox3->isChecked())
        ReportClimateMonitorSwitchedOn();
    else {
        // Switching the climate monitor off also clears the stale-data alarm, which applyClimate
        // only ticks while the box is checked.
        m_stale.reset(); // the table's count starts again when it is switched back on
        alarmStates->monitorSwitchedOff(AlarmMonitor::Stale);
    }
}

void TfrmMain::cbAutoLotClick()
{
    // Behind any statement still running on the connection.
    m_ticks->onDatabase([] { MyDM->SQLQueryB.setSql(SqlSamplingCount); });
    TimerCJ->setEnabled(cbAutoLot->isChecked());
    monitorSwitched(AlarmMonitor::Sampling, cbAutoLot->isChecked());
    if (cbAutoLot->isChecked())
        ReportSamplingMonitorSwitchedOn();
}

void TfrmMain::ledtLJCSXChange()
{
    // Serves both period edits of the settings box but always reads the sampling one.
    TimerCJ->setInterval(PeriodFromText(ledtCJSX->text()));
}

void TfrmMain::ledtWSDSXChange()
{
    // An invalid text throws before setInterval, leaving the interval as it was.
    TimerWSD->setInterval(PeriodFromText(ledtWSDSX->text()));
}

void TfrmMain::TimerLJCTimer()
{
    // Shared so the result outlives this call and is seen by both the read and the apply
    // callbacks.
    auto read = std::make_shared<PoolRead>();
    // The limits are asked for only while their read-outs are empty, that is until applyPool has
    // once written them.
    const bool processLimit = leMaxPro->text().isEmpty();
    const bool sessionLimit = leMaxSess->text().isEmpty();
    m_ticks->start(
        PoolTick, TimerLJC,
        [read, processLimit, sessionLimit] { *read = ReadPool(*MyDM, processLimit, sessionLimit); },
        [this, read] { RunHandler([this, read] { applyPool(*read); }); });
}

void TfrmMain::applyPool(const PoolRead &r)
{
    // Kept for showDbHealth, which runs after each tick ends.
    m_health = r.health;
    if (r.processLimitRead)
        leMaxPro->setText(QString::number(r.processLimit));
    if (r.sessionLimitRead)
        leMaxSess->setText(QString::number(r.sessionLimit));
    leCurPro->setText(QString::number(r.processes));
    leCurSess->setText(QString::number(r.sessions));
    // Read back from the text just written; -2 is the failed count, as below.
    const int current = StrToInt(leCurPro->text());
    const int threshold = StrToInt(ledtJCPT->text());
    const bool due = current >= threshold;
    // A failed count (-2) below the threshold says nothing about the pool.
    if (!due && current == -2)
        alarmStates->undecided(AlarmMonitor::Pool);
    else if (alarmStates->tick(AlarmMonitor::Pool, due, thresholdDetail(current, threshold)))
        sound(AlarmMonitor::Pool, QStringLiteral("jcs_wav"));
    // Out of processes, the server refuses this monitor's own logons: that is heard here.
    decideDatabase(AlarmMonitor::Pool, current != -2 || StrToInt(leCurSess->text()) != -2);
}

void TfrmMain::TimerWSDTimer()
{
    auto read = std::make_shared<ClimateRead>();
    // Read in the window before the tick starts and captured by value.
    const int watched = StrToInt(ledtWsdPt->text());
    // The list is made and shown while the rule's statement runs, as it always came before the
    // rule.
    m_ticks->start(
        ClimateTick, TimerWSD,
        [read, watched] { ReadClimate(*MyDM, watched, *read, MonitorTicks::firstPartDone); },
        [this, read] {
            RunHandler([this, read] {
                ListClimate(*read);
                showClimate(*read);
            });
        },
        [this, read] { RunHandler([this, read] { applyClimate(*read); }); });
}

void TfrmMain::showClimate(const ClimateRead &r)
{
    // Rows are written by position; those beyond the new count are deleted from the end so earlier
    // indices stay valid.
    int shown = 0;
    for (const QStringList &row : r.listed)
        showReading(shown++, row);
    const int count = ListView1->topLevelItemCount();
    for (int k = count - 1; k >= shown; --k)
        delete ListView1->takeTopLevelItem(k);

    // Stale data, judged on the rows just read (decided with the rule, after it); nothing is
    // judged while the monitor is off (its result was dropped when it was switched off).
    const StaleResult &stale = !CheckBox3->isChecked() ? m_stale.result()
                               : r.readInFull          ? m_stale.judge(r.staleRows)
                                                       : m_stale.skip();
    // After every row is written, so the watched marks set by showReading are in place for the
    // tooltips.
    MarkStaleRows(ListView1, stale, m_names);
}

void TfrmMain::applyClimate(const ClimateRead &r)
{
    m_health = r.health;
    // A failed statement or an undecided verdict leaves the climate alarm undecided rather than
    // normal.
    const bool ruleDecided = !r.ruleFailed && r.verdict.decided;
    if (!ruleDecided)
        alarmStates->undecided(AlarmMonitor::Climate);
    else if (alarmStates->tick(AlarmMonitor::Climate, !r.verdict.withinTolerance,
                               m_names.sensorsLabel(r.verdict.sensors), r.verdict.sensors))
        sound(AlarmMonitor::Climate, QStringLiteral("wsd_wav"), r.verdict.sensors);
    // Either a full list read or a decided rule is enough to count the database as answered.
    decideDatabase(AlarmMonitor::Climate, r.readInFull || ruleDecided);

    if (!CheckBox3->isChecked())
        return;
    const StaleResult &stale = m_stale.result();
    if (!r.readInFull)
        alarmStates->undecided(AlarmMonitor::Stale);
    else if (alarmStates->tick(AlarmMonitor::Stale, stale.due,
                               stale.tableStalled ? stale.detail
                                                  : m_names.sensorsLabel(stale.sensors),
                               stale.sensors))
        sound(AlarmMonitor::Stale, QStringLiteral("sjzd_wav"), stale.sensors);
}

void TfrmMain::showReading(int row, const QStringList &values)
{
    // Items are reused by position; the trim after the walk removes the rest.
    QTreeWidgetItem *item = ListView1->topLevelItem(row);
    // A new row is checkable and starts unchecked; a reused row keeps the check state it had.
    if (!item) {
        item = new QTreeWidgetItem(ListView1);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
    }
    item->setText(0, values.value(0));
    // Set again each time the id is written, since a reused row may now hold another sensor.
    MarkWatchedRow(item);
    for (int c = 1; c < values.size(); ++c)
        item->setText(c, values[c]);
}

void TfrmMain::decideDatabase(AlarmMonitor m, bool answered)
{
    // Only monitors switched on count towards the database alarm; the alarm is ticked after every
    // counted read.
    if (!m_dbLost.isOn(m))
        return;
    if (answered)
        m_dbLost.answered(m);
    else
        m_dbLost.failed(m);
    if (alarmStates->tick(AlarmMonitor::Database, m_dbLost.due(), m_dbLost.detail()))
        sound(AlarmMonitor::Database, QStringLiteral("sjkzd_wav"));
}

// The recording plays every time; spoken details follow only when speech is installed.
void TfrmMain::sound(AlarmMonitor m, const QString &recording, const QStringList &sensors)
{
    m_ticks->play(recording);
    if (!m_ticks->speaks())
        return;
    SpokenAlarm a;
    a.monitor = m;
    switch (m) {
    case AlarmMonitor::Pool:
        a.value = leCurPro->text();
        a.threshold = ledtJCPT->text();
        break;
    case AlarmMonitor::Sampling:
        a.value = ledtAutoLotNum->text();
        break;
    case AlarmMonitor::Climate:
    case AlarmMonitor::Stale:
        for (const QString &id : sensors) {
            SpokenSensor s;
            s.label = m_names.sensorLabel(id);
            // Its figures as the list shows them, from its first row out of tolerance.
            for (int i = 0; m == AlarmMonitor::Climate && i < ListView1->topLevelItemCount(); ++i) {
                const QTreeWidgetItem *item = ListView1->topLevelItem(i);
                if (item->text(0).trimmed() != id.trimmed())
                    continue;
                // "0" in a deviation column means within tolerance, the same exact test the row
                // colouring uses.
                const bool hot = item->text(3) != QLatin1String("0");
                const bool damp = item->text(5) != QLatin1String("0");
                if (!hot && !damp)
                    continue;
                s.temperature = hot ? item->text(2) : QString();
                s.humidity = damp ? item->text(4) : QString();
                break;
            }
            a.sensors << s;
        }
        break;
    case AlarmMonitor::Database:
        break;
    }
    // Keyed by monitor, as hush is.
    m_ticks->speak(int(m), a);
}

// Switching off drops the pending tick, forgets the monitor for the database alarm and ends its
// alarm; the heartbeat is reconsidered either way.
void TfrmMain::monitorSwitched(AlarmMonitor m, bool on)
{
    if (on) {
        m_dbLost.switchedOn(m);
    } else {
        m_ticks->drop(TickOf(m));
        m_dbLost.switchedOff(m);
        alarmStates->monitorSwitchedOff(m);
        // Nobody is watching: whether the database answers is no longer known.
        if (!m_dbLost.anyOn())
            alarmStates->monitorSwitchedOff(AlarmMonitor::Database);
    }
    updateHeartbeat();
}

void TfrmMain::updateHeartbeat()
{
    // Only a console that watches and sees says it is alive: the duty staff are told otherwise.
    heartbeat->setWatching(m_dbLost.anyOn() && !alarmStates->isDue(AlarmMonitor::Database));
}

// setChecked emits toggled only on a change, so a box already checked is left as it is.
void TfrmMain::startMonitors()
{
    const std::pair<const char *, QCheckBox *> boxes[] = {
        {"pool", CheckBox2}, {"climate", CheckBox3}, {"sampling", cbAutoLot}};
    for (const auto &[key, box] : boxes) {
        if (m_settings.startMonitors.contains(QLatin1String(key)))
            box->setChecked(true); // through the box's own handler, as a click
    }
}

// FontColor is left untouched for a row in tolerance and not stale, keeping the delegate's
// default.
void TfrmMain::ListView1CustomDrawItem(QTreeWidgetItem *Item, QColor &FontColor) const
{
    // Exact text comparison: "0.0", " 0" or an empty text all mark the row.
    if (Item->text(3) != QLatin1String("0"))
        FontColor = Qt::red;
    else if (Item->text(5) != QLatin1String("0"))
        FontColor = Qt::red;
    // A stale sensor's rows are grey unless the rule above already made them red.
    else if (IsStaleRow(Item))
        FontColor = StaleRowColor;
}

// Reads no widget, so nothing is captured but the shared result.
void TfrmMain::TimerCJTimer()
{
    auto read = std::make_shared<SamplingRead>();
    m_ticks->start(
        SamplingTick, TimerCJ, [read] { *read = ReadSampling(*MyDM); },
        [this, read] { RunHandler([this, read] { applySampling(*read); }); });
}

void TfrmMain::applySampling(const SamplingRead &r)
{
    m_health = r.health;
    // EConvertError is caught here as Exception, so a missing count and a count StrToInt rejects
    // end alike: the read-out shows the failure text and the alarm stays undecided.
    try {
        if (!r.countRead)
            throw EConvertError(QStringLiteral("No count was read."));
        ledtAutoLotNum->setText(r.count);
        const int count = StrToInt(ledtAutoLotNum->text());
        const int threshold = StrToInt(ledtCJPT->text());
        // With threshold 32, a count of 35 is due and 31 is not.
        if (alarmStates->tick(AlarmMonitor::Sampling, count >= threshold,
                              thresholdDetail(count, threshold)))
            sound(AlarmMonitor::Sampling, QStringLiteral("vol_wav"));
    } catch (const Exception &) {
        ledtAutoLotNum->setText(QStringLiteral("失败"));
        alarmStates->undecided(AlarmMonitor::Sampling);
    }
    // The database answer is taken from the read, even when the count itself failed.
    decideDatabase(AlarmMonitor::Sampling, r.answered);
}

void TfrmMain::TimerRunUmsAgentTimer()
{
    // Disables itself first, so the setup below runs once per enabling of the timer.
    TimerRunUmsAgent->setEnabled(false);
    UmsAgent::InitMachineInfo();
    UmsAgent::SetPostClientDataOnUrl(true);
    UmsAgent::SetAppKey(m_settings.usageAppKey);
    UmsAgent::SetModuleName(QStringLiteral("Qelvaro"));
    UmsAgent::SetBaseUrl(m_settings.usageBaseUrl);
    UmsAgent::PostPushId(QStringLiteral("8"));
}

void TfrmMain::ReportPoolMonitorSwitchedOn()
{
    UmsAgent::PostActivityLog(QStringLiteral("打开连结池监测:(单位:") + LibInfo.LabName() +
                                  QStringLiteral(")"),
                              StartTime);
}

void TfrmMain::ReportClimateMonitorSwitchedOn()
{
    UmsAgent::PostActivityLog(QStringLiteral("打开温湿度监测:(单位:") + LibInfo.LabName() +
                                  QStringLiteral(")"),
                              StartTime);
}

void TfrmMain::ReportSamplingMonitorSwitchedOn()
{
    UmsAgent::PostActivityLog(QStringLiteral("打开抽检个数监测:(单位:") + LibInfo.LabName() +
                                  QStringLiteral(")"),
                              StartTime);
}

void TfrmMain::ReportLinkClicked()
{
    UmsAgent::PostActivityLog(QStringLiteral("单击连结:") + m_settings.siteUrl, StartTime);
}

void TfrmMain::ReportSessionEnd()
{
    UmsAgent::PostEvent(QStringLiteral("login"), QStringLiteral("Qelvaro-退出"));
    UmsAgent::PostActivityLog(QStringLiteral("Qelvaro-退出"), StartTime);
}

void TfrmMain::StartRegistration()
{
    // Never waited for: the window goes on while the registration reads and reports.
    StartRegistrationThread(m_settings);
}

bool TfrmMain::RegistrationThreadExists() const
{
    // The thread object is never freed, so once a window was shown this stays true.
    return ::RegistrationThreadExists();
}

void TfrmMain::showEvent(QShowEvent *e)
{
    QDialog::showEvent(e);
    // Shows from the window system, such as restoring from minimised, repeat none of the work
    // below.
    if (e->spontaneous())
        return;
    if (!m_frameFitted) {
        m_frameFitted = true;
        // Fitted now and once more after the queued events, in case the window manager added its
        // frame late.
        fitFrameToDesign();
        // A window manager may add its frame only after mapping.
        QMetaObject::invokeMethod(this, &TfrmMain::fitFrameToDesign, Qt::QueuedConnection);
    }
    RunHandler([this] { FormShow(); });
    if (!m_settings.startMonitors.isEmpty() && !m_monitorsStarted) {
        m_monitorsStarted = true;
        // Queued, so the window is shown before the first monitor is switched on through its box.
        QMetaObject::invokeMethod(
            this, [this] { RunHandler([this] { startMonitors(); }); }, Qt::QueuedConnection);
    }
}

void TfrmMain::showDbHealth()
{
    QStringList slow;
    const std::pair<AlarmMonitor, WindowTimer *> monitors[] = {{AlarmMonitor::Pool, TimerLJC},
                                                               {AlarmMonitor::Climate, TimerWSD},
                                                               {AlarmMonitor::Sampling, TimerCJ}};
    for (const auto &[m, timer] : monitors) {
        // A non-zero overrun for a monitor's tick adds a line naming it, the time taken and its
        // period.
        if (const qint64 took = m_ticks->overrun(TickOf(m)))
            slow << SlowTickText(alarmMonitorCaption(m), took, timer->interval());
    }
    // Without a database module there is no status to show.
    if (MyDM)
        DbStatus->showHealth(m_health, {leMaxPro, leMaxSess, leCurPro, leCurSess, ledtAutoLotNum},
                             slow.join(QLatin1Char('\n')));
}

void TfrmMain::showAlarmedReadOuts()
{
    // The figure that raised an alarm nobody has acknowledged yet.
    const QColor red(0xD0, 0x10, 0x10);
    auto mark = [&](LabeledEdit *e, AlarmMonitor m) {
        // Red only while the monitor's alarm is unacknowledged; any other state restores the
        // default colour.
        e->setAlarmColor(alarmStates->state(m) == AlarmState::Unacknowledged ? red : QColor());
    };
    mark(leCurPro, AlarmMonitor::Pool);
    mark(ledtAutoLotNum, AlarmMonitor::Sampling);
}

void TfrmMain::fitBand()
{
    // Grows downwards: everything placed in the window stays where it is.
    const QSize client(width(), m_clientBase + alarmBand->bandHeight());
    // With the size unchanged no resizeEvent follows, so the band is placed here instead.
    if (client != size())
        resize(client);
    else
        alarmBand->setGeometry(0, m_clientBase, width(), alarmBand->bandHeight());
    // On a low screen the band would open below its edge: the window rises by as much of the
    // band as needed (never above the screen's top), and goes back down as the band closes.
    QScreen *screen = this->screen();
    if (!screen || !isVisible())
        return;
    const QRect avail = screen->availableGeometry();
    // m_risen is how far the window has been lifted; adding it back gives the unrisen frame.
    const QRect frame = frameGeometry().translated(0, m_risen); // where it would be unrisen
    // With a band 60 tall, an unrisen frame from 500 to 1070 and a screen from 0 to 1040, wanted
    // is min(60, 30, 500) = 30, so the window moves up 30; when the band closes, wanted is 0 and
    // it moves back down 30.
    const int wanted =
        std::max(0, std::min({alarmBand->bandHeight(), frame.bottom() - avail.bottom(),
                              frame.top() - avail.top()}));
    if (wanted != m_risen) {
        move(x(), y() + m_risen - wanted);
        m_risen = wanted;
    }
}

void TfrmMain::fitFrameToDesign()
{
    // The decoration's size, the difference between frame and client: say 8 wide and 30 tall.
    const QSize frame = frameGeometry().size() - geometry().size();
    // With those 30, the band starts 30 above the designed frame's height, below all placed
    // content.
    m_clientBase = DesignedFrame.height() - frame.height();
    // The client keeps room for a band already open.
    const QSize client =
        DesignedFrame.size() - frame + QSize(0, alarmBand ? alarmBand->bandHeight() : 0);
    if (client != size())
        resize(client);
    if (frameGeometry().topLeft() != DesignedFrame.topLeft())
        move(DesignedFrame.topLeft());
}

void TfrmMain::closeEvent(QCloseEvent *e)
{
    // Closing ends the watching: with an alarm nobody has answered, that is asked first.
    if (alarmStates->anyUnacknowledged() &&
        !MessageBoxes::confirm(this,
                               QStringLiteral("有未确认的报警。关闭后不再监测，也不再报警。\n"
                                              "确定要关闭吗？"),
                               QStringLiteral("关闭"))) {
        e->ignore();
        return;
    }
    // An exception inside FormClose leaves completed false, and the close is refused.
    bool completed = false;
    RunHandler([&] {
        FormClose();
        completed = true;
    });
    if (!completed) {
        e->ignore();
        return;
    }
    QDialog::closeEvent(e);
}

void TfrmMain::keyPressEvent(QKeyEvent *e)
{
    // No cancel button is reachable, so Escape does not close the window.
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmMain::resizeEvent(QResizeEvent *e)
{
    QDialog::resizeEvent(e);
    // Keeps the band at full width under the placed content after every resize.
    if (alarmBand)
        alarmBand->setGeometry(0, m_clientBase, width(), alarmBand->bandHeight());
    // The group boxes follow the window's width; their heights stay as placed.
    GroupBox1->resize(width(), GroupBox1->height());
    GroupBox2->resize(width(), GroupBox2->height());
}

bool TfrmMain::ticking() const
{
    // Whether any monitor tick is still in progress, as MonitorTicks reports it.
    return m_ticks->busy();
}
