#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The monitors that have an alarm state. Stale is the no-data alarm of the sensor feed;
// Database is raised when no monitor that is switched on gets an answer from the database.
enum class AlarmMonitor : quint8 { Pool, Climate, Sampling, Stale, Database };
inline constexpr AlarmMonitor AllAlarmMonitors[] = {AlarmMonitor::Pool, AlarmMonitor::Climate,
                                                    AlarmMonitor::Sampling, AlarmMonitor::Stale,
                                                    AlarmMonitor::Database};

// Where one monitor's alarm stands.
enum class AlarmState : quint8 {
    Normal,         // not due
    Unacknowledged, // due; speaks on each due tick
    Acknowledged,   // due; silent until it clears or (climate, stale) a sensor joins the set
    Shelved,        // silenced until shelvedUntil, due or not
};

// What happened to an alarm: one row of the history.
enum class AlarmEventKind : quint8 {
    Raised,         // normal -> unacknowledged; also an acknowledged set that grew
    Acknowledged,   // by `user`
    Shelved,        // by `user`, until `until`
    Rearmed,        // a shelve ran out
    Cleared,        // a tick found the alarm no longer due
    Escalated,      // a message about it was handed to a channel
    DeliveryFailed, // a channel gave up or failed for now; `detail` says why
    SwitchedOff,    // the monitor was switched off while its alarm was active: state unknown
    SettingChanged, // by `user`: a threshold, period or count, or the monitor switched on or off;
                    // `detail` says what, old -> new
    // The compliance report's own (no monitor: stored under reportHistoryKey):
    ReportGenerated, // a report was written; `detail` says which period, where and its SHA-256
    ReportMailed,    // a scheduled report was handed to the mail server
    ReportFailed,    // a report could not be made or mailed (for now); `detail` says why
};

// The history's monitor column for the report's events.
inline QString reportHistoryKey() { return QStringLiteral("report"); }
inline QString reportHistoryCaption() { return QStringLiteral("合规报告"); }

inline bool isReportEvent(AlarmEventKind k)
{
    return k == AlarmEventKind::ReportGenerated || k == AlarmEventKind::ReportMailed ||
           k == AlarmEventKind::ReportFailed;
}

struct AlarmTransition {
    QDateTime at; // the console's clock
    AlarmMonitor monitor = AlarmMonitor::Pool;
    AlarmEventKind kind = AlarmEventKind::Raised;
    QString detail;      // "value ≥ threshold", or the sensors concerned
    QStringList sensors; // climate and stale: the set when it happened
    QDateTime since;     // when the alarm was raised; invalid when not active
    QDateTime until;     // Shelved: when it re-arms
    QString user;        // Acknowledged, Shelved: the login name
    QString comment;     // Acknowledged: what the user wrote, may be empty
};

// Stable keys (stored in the history, used in settings and messages) and the window's captions.
inline QString alarmMonitorKey(AlarmMonitor m)
{
    switch (m) {
    case AlarmMonitor::Pool:
        return QStringLiteral("pool");
    case AlarmMonitor::Climate:
        return QStringLiteral("climate");
    case AlarmMonitor::Sampling:
        return QStringLiteral("sampling");
    case AlarmMonitor::Stale:
        return QStringLiteral("stale");
    case AlarmMonitor::Database:
        return QStringLiteral("database");
    }
    return {};
}

inline QString alarmMonitorCaption(AlarmMonitor m)
{
    switch (m) {
    case AlarmMonitor::Pool:
        return QStringLiteral("连结池监测");
    case AlarmMonitor::Climate:
        return QStringLiteral("温湿度监测");
    case AlarmMonitor::Sampling:
        return QStringLiteral("抽检个数监测");
    case AlarmMonitor::Stale:
        return QStringLiteral("探头数据中断");
    case AlarmMonitor::Database:
        return QStringLiteral("数据库连接中断");
    }
    return {};
}

inline QString alarmEventKey(AlarmEventKind k)
{
    switch (k) {
    case AlarmEventKind::Raised:
        return QStringLiteral("raised");
    case AlarmEventKind::Acknowledged:
        return QStringLiteral("acknowledged");
    case AlarmEventKind::Shelved:
        return QStringLiteral("shelved");
    case AlarmEventKind::Rearmed:
        return QStringLiteral("rearmed");
    case AlarmEventKind::Cleared:
        return QStringLiteral("cleared");
    case AlarmEventKind::Escalated:
        return QStringLiteral("escalated");
    case AlarmEventKind::DeliveryFailed:
        return QStringLiteral("delivery-failed");
    case AlarmEventKind::SwitchedOff:
        return QStringLiteral("switched-off");
    case AlarmEventKind::SettingChanged:
        return QStringLiteral("setting-changed");
    case AlarmEventKind::ReportGenerated:
        return QStringLiteral("report-generated");
    case AlarmEventKind::ReportMailed:
        return QStringLiteral("report-mailed");
    case AlarmEventKind::ReportFailed:
        return QStringLiteral("report-failed");
    }
    return {};
}

inline QString alarmEventCaption(AlarmEventKind k)
{
    switch (k) {
    case AlarmEventKind::Raised:
        return QStringLiteral("报警");
    case AlarmEventKind::Acknowledged:
        return QStringLiteral("确认");
    case AlarmEventKind::Shelved:
        return QStringLiteral("搁置");
    case AlarmEventKind::Rearmed:
        return QStringLiteral("恢复监听");
    case AlarmEventKind::Cleared:
        return QStringLiteral("解除");
    case AlarmEventKind::Escalated:
        return QStringLiteral("已通知");
    case AlarmEventKind::DeliveryFailed:
        return QStringLiteral("通知失败");
    case AlarmEventKind::SwitchedOff:
        return QStringLiteral("监测关闭");
    case AlarmEventKind::SettingChanged:
        return QStringLiteral("设置更改");
    case AlarmEventKind::ReportGenerated:
        return QStringLiteral("报告生成");
    case AlarmEventKind::ReportMailed:
        return QStringLiteral("报告发送");
    case AlarmEventKind::ReportFailed:
        return QStringLiteral("报告失败");
    }
    return {};
}

inline constexpr AlarmEventKind AllAlarmEventKinds[] = {
    AlarmEventKind::Raised,         AlarmEventKind::Acknowledged, AlarmEventKind::Shelved,
    AlarmEventKind::Rearmed,        AlarmEventKind::Cleared,      AlarmEventKind::Escalated,
    AlarmEventKind::DeliveryFailed, AlarmEventKind::SwitchedOff,  AlarmEventKind::SettingChanged,
    AlarmEventKind::ReportGenerated, AlarmEventKind::ReportMailed, AlarmEventKind::ReportFailed};
