#pragma once

// "合规报告…": one report for a period people pick (a day, a Monday-to-Monday week, a calendar
// month, or any run of days), written where they choose, generated on a thread of its own with
// a connection of its own while the monitors keep running. Progress and cancel; once done it says
// where the file is and its SHA-256 (short).

#include "ComplianceReport.h"
#include "ReportSchedule.h"
#include "data/QelvaroSettings.h"

#include <QDialog>

#include <functional>
#include <memory>

class JobThread;
class QComboBox;
class QDateEdit;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

class ReportDialog : public QDialog {
    Q_OBJECT
public:
    using Generator =
        std::function<ReportOutcome(const QelvaroSettings &, const ReportRequest &,
                                    const std::function<void(int)> &, const std::atomic<bool> &)>;

    enum Kind { Day, Week, Month, Custom };

    explicit ReportDialog(const QelvaroSettings &settings, QWidget *parent = nullptr);
    // Cancels a generation under way and waits for it to stop.
    ~ReportDialog() override;

    // The period the fields describe now: [from, to) in local time.
    QDateTime periodFrom() const;
    QDateTime periodTo() const;
    bool generating() const { return m_generating; }
    // The last generation's outcome.
    const ReportOutcome &lastOutcome() const { return m_outcome; }
    // The file the last generation wrote to (or would have).
    const QString &lastPath() const { return m_path; }

    // While set, generates instead of GenerateComplianceReport (tests). Returns the previous one.
    static Generator setTestGenerator(Generator g);

public slots:
    // Asks where to save, then starts.
    void generate();
    void cancel();

signals:
    // A generation has ended, whatever its outcome (lastOutcome()).
    void finished();

private:
    void kindChanged();
    void fromChanged();
    void showProgress();
    void takeResult();
    void setBusy(bool busy);

    struct Shared;
    QelvaroSettings m_settings;
    QComboBox *m_kind = nullptr;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
    QLabel *m_period = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_generate = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_close = nullptr;
    QTimer *m_poll = nullptr;
    bool m_generating = false;
    bool m_adjusting = false;
    QString m_path;
    ReportOutcome m_outcome;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<JobThread> m_thread;
};
