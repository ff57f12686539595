#pragma once

// The scheduled compliance report: once a period of [report] schedule has ended, its report is
// generated on a thread of its own into [report] folder and, with [report] mail_to set, queued
// as a mail with the PDF attached for the escalation's queue to deliver (its retries, its
// once-only rules).
//
// Which periods are done is kept in the alarm history file, table report_schedule (its own
// schema_versions row "report_schedule"), written in one transaction with the queued mail: a
// console started after a period ended sends it once, a restart never sends it again, and of
// consoles sharing the file only one records (and mails) a period. A generation that fails is
// tried again every retryMinutes while the period is still the newest one ended.
//
// Wiring (the window's thread):
//   connect(scheduler, &ReportScheduler::transition, history, &AlarmHistory::append);
//   connect(scheduler, &ReportScheduler::queued, escalation, &AlarmEscalation::wake);

#include "ComplianceReport.h"
#include "ReportSchedule.h"
#include "alarm/AlarmTransition.h"
#include "data/QelvaroSettings.h"

#include <QObject>
#include <QTimeZone>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <set>

class JobThread;
class QSqlDatabase;

class ReportScheduler : public QObject {
    Q_OBJECT
public:
    using Generator =
        std::function<ReportOutcome(const QelvaroSettings &, const ReportRequest &,
                                    const std::function<void(int)> &, const std::atomic<bool> &)>;

    struct Options {
        // The wall clock (what the periods are on); called on the scheduler's thread. Empty:
        // the system's.
        std::function<QDateTime()> clock;
        QTimeZone zone = QTimeZone::systemTimeZone();
        int checkMs = 60'000;  // how often it looks whether a period has ended
        int retryMinutes = 30; // after a generation that failed
        Generator generate;    // empty: GenerateComplianceReport
    };

    ReportScheduler(const QelvaroSettings &settings, const QString &historyFile,
                    const Options &options, QObject *parent = nullptr);
    // Cancels a generation under way and waits for it.
    ~ReportScheduler() override;

    // [report] schedule names a cadence.
    bool enabled() const { return m_cadence != ReportCadence::Off; }

    // [report] folder, or "reports" in the user's data folder.
    static QString folderFor(const QelvaroSettings &settings);
    // "合规报告_月_2026-12.pdf"
    static QString fileNameFor(const ReportPeriod &period);

public slots:
    // Starts a look (and a generation when a period is owed) unless one is under way.
    void check();

signals:
    // ReportGenerated or ReportFailed, on the window's thread.
    void transition(const AlarmTransition &t);
    // A report mail was queued in the history file.
    void queued();
    // A look has ended (with or without a report).
    void checked();

private:
    Q_INVOKABLE void takeResult();

    struct Shared;
    struct Result;
    static Result run(const QelvaroSettings &settings, const QString &historyFile,
                      const Options &options, ReportCadence cadence,
                      const std::atomic<bool> &cancel);
    static Result generate(QSqlDatabase &db, const QelvaroSettings &settings,
                           const Options &options, const ReportPeriod &period,
                           const std::atomic<bool> &cancel);

    QelvaroSettings m_settings;
    QString m_historyFile;
    Options m_options;
    ReportCadence m_cadence;
    QTimer m_timer;
    bool m_running = false;
    std::chrono::steady_clock::time_point m_holdUntil{};
    std::set<QString> m_failedPeriods; // noted in the history once each
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<JobThread> m_thread;
};
