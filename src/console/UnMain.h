#pragma once

#include "DatabaseLost.h"
#include "QelvaroSettings.h"
#include "SensorNames.h"
#include "StaleSensors.h"
#include "Un_MyDM.h"

#include <QDateTime>
#include <QDialog>

class AlarmStates;
class MonitorTicks;
struct PoolRead;
struct ClimateRead;
struct SamplingRead;
class AlarmBand;
class SettingChanges;
class Heartbeat;
class AlarmEscalation;
class AlarmHistory;
class ReportScheduler;
class DbStatusLine;
class LabeledEdit;
class LinkLabel;
class PoolHeadroomView;
class QCheckBox;
class QGroupBox;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class TauAutoUpgrader;
class WindowTimer;

// The console's one window: the three monitors' settings and read-outs, the sensor list, the
// monitors' timers and their ticks.
class TfrmMain : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMain(const QelvaroSettings &settings = QelvaroSettings::instance(),
                      QWidget *parent = nullptr);
    ~TfrmMain() override;

    QPushButton *Button1;
    QPushButton *Button2;
    WindowTimer *TimerLJC;
    QGroupBox *GroupBox1;
    LabeledEdit *leCurPro;
    LabeledEdit *leMaxPro;
    LabeledEdit *leMaxSess;
    LabeledEdit *leCurSess;
    LabeledEdit *ledtLJCSX;
    LabeledEdit *ledtWsdPt;
    QCheckBox *CheckBox2;
    QCheckBox *CheckBox1;
    QGroupBox *GroupBox2;
    WindowTimer *TimerWSD;
    QTreeWidget *ListView1;
    WindowTimer *TimerCJ;
    LabeledEdit *ledtAutoLotNum;
    QCheckBox *cbAutoLot;
    QCheckBox *CheckBox3;
    LabeledEdit *ledtWSDSX;
    LabeledEdit *ledtJCPT;
    LabeledEdit *ledtCJPT;
    LabeledEdit *ledtCJSX;
    LinkLabel *Label3;
    WindowTimer *TimerRunUmsAgent;
    TauAutoUpgrader *auAutoUpgrader;
    // Why the read-outs show their failure values; hidden while the database answers.
    DbStatusLine *DbStatus;
    // Headroom tooltips and the amber warning of the pool read-outs.
    PoolHeadroomView *PoolHeadroom;
    // Where each monitor's alarm stands (the ticks speak through it), and the band below the
    // bottom row that shows it; a shelve ends on time through the check timer.
    AlarmStates *alarmStates;
    AlarmBand *alarmBand = nullptr;
    // Thresholds, periods and switches changed, for the history.
    SettingChanges *settingChanges;
    // Tells an uptime service the console is watching; off while [escalation] heartbeat_url is
    // unset.
    Heartbeat *heartbeat;
    // The compliance report on [report] schedule; idle without one.
    ReportScheduler *reportScheduler;
    QTimer *shelveCheck;
    // Every alarm transition is recorded here; the strip's "报警记录…" and Ctrl+H show it.
    AlarmHistory *alarmHistory;
    // Messages about alarms nobody acknowledges; does nothing while [escalation] is unset.
    AlarmEscalation *alarmEscalation;
    void showAlarmHistory();
    // "合规报告…" in the sensor list's menu, Ctrl+R.
    void showReportDialog();

    // Handlers. The widgets call them through RunHandler, so whatever they throw ends in the
    // default error box; tests may call them the same way.
    void FormCreate();
    void FormShow();
    void FormClose();
    void Button1Click();
    void Button2Click();
    void Label3Click();
    void CheckBox2Click();
    void CheckBox3Click();
    void cbAutoLotClick();
    void ledtLJCSXChange();
    void ledtWSDSXChange();
    void TimerLJCTimer();
    void TimerWSDTimer();
    void TimerCJTimer();
    void TimerRunUmsAgentTimer();
    // Chooses the text colour of a sensor row just before it is painted.
    void ListView1CustomDrawItem(QTreeWidgetItem *Item, QColor &FontColor) const;

    // The stale-data alarm as the last climate tick judged it: due, the sensors, the detail.
    // Nothing is due while the climate monitor is off.
    const StaleResult &StaleAlarm() const { return m_stale.result(); }
    // When the database counts as lost; tests give it a clock of their own.
    DatabaseLostRule &DatabaseLost() { return m_dbLost; }

    // The monitors' ticks by number, as MonitorTicks counts them.
    enum { PoolTick, ClimateTick, SamplingTick };
    // A tick's statements are running or its recordings still play, or a recording is queued:
    // tests wait for this to end before they look at a tick's outcome.
    bool ticking() const;

    // The web site the link label opens.
    QString siteUrl() const { return m_settings.siteUrl; }

    // Outer size and position as designed.
    static constexpr QRect DesignedFrame{212, 129, 877, 543};

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void createComponents();
    void connectHandlers();
    void fitFrameToDesign();
    void showAlarmedReadOuts();
    void fitBand();
    void showDbHealth();
    // The ticks' results, applied on the window's thread.
    void applyPool(const PoolRead &r);
    void showClimate(const ClimateRead &r);
    void applyClimate(const ClimateRead &r);
    void applySampling(const SamplingRead &r);
    // One row of the latest readings into the list.
    void showReading(int row, const QStringList &values);
    // After a monitor's tick: did it reach the database? Then the database-lost alarm's turn.
    void decideDatabase(AlarmMonitor m, bool answered);
    void monitorSwitched(AlarmMonitor m, bool on);
    // [console] start_monitors, once the window is shown.
    void startMonitors();
    void updateHeartbeat();
    // An alarm's recording, then (when speech is on) its detail as the window shows it now.
    void sound(AlarmMonitor m, const QString &recording, const QStringList &sensors = {});

    // Usage reports and the start-up registration: their bodies come with the usage reporting.
    void ReportPoolMonitorSwitchedOn();     // CheckBox2 ticked
    void ReportClimateMonitorSwitchedOn();  // CheckBox3 ticked
    void ReportSamplingMonitorSwitchedOn(); // cbAutoLot ticked
    void ReportLinkClicked();               // after the web site was opened
    void ReportSessionEnd();                // window closing, before "程序结束"
    void StartRegistration();               // window shown, right after StartTime
    bool RegistrationThreadExists() const;  // decides whether "程序结束" is shown

    QelvaroSettings m_settings;
    MonitorTicks *m_ticks = nullptr;
    DbHealth m_health; // as the last tick left the connection
    StaleSensors m_stale;
    DatabaseLostRule m_dbLost;
    SensorNames m_names;
    bool m_frameFitted = false;
    // The client height as designed: where the alarm band begins.
    int m_clientBase = DesignedFrame.height();
    bool m_monitorsStarted = false;
    int m_risen = 0; // how far the window rose to keep the band on a low screen
};

// The main window, created by the program block.
extern TfrmMain *frmMain;

// Local date and time at which the main window was shown: the start of the usage session.
extern QDateTime StartTime;

// Timer period in milliseconds from a period edit's text in seconds. Text that is no integer,
// a negative number, or more seconds than 32-bit milliseconds hold throws EConvertError.
quint32 PeriodFromText(const QString &text);
