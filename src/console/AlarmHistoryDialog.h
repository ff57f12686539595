#pragma once

#include <QDateTime>
#include <QDialog>

#include <functional>

class AlarmHistoryExport;
class AlarmHistoryModel;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableView;

// "报警记录": the alarm history, newest first, filtered by period and by monitor, with a CSV
// export. A view over AlarmHistoryModel; the model does every read. Opening it reads one page,
// more as the list scrolls. The export runs on a thread of its own (AlarmHistoryExport) with a
// progress bar and a button that cancels it; closing the dialog cancels it too.
class AlarmHistoryDialog : public QDialog {
    Q_OBJECT
public:
    // The choices of the period box, in their order.
    enum Period { Today, Last7Days, Last30Days, All };

    explicit AlarmHistoryDialog(const QString &historyPath, QWidget *parent = nullptr);
    ~AlarmHistoryDialog() override;

    AlarmHistoryModel *model() const { return m_model; }
    AlarmHistoryExport *exporter() const { return m_exporter; }
    // The clock the periods count back from (tests); reads again.
    void setClock(std::function<QDateTime()> now);
    // The row of buttons at the bottom: a later button goes in before "导出CSV".
    QHBoxLayout *buttonRow() const { return m_buttons; }

public Q_SLOTS:
    // Asks for a file (FileDialogs) and starts writing every entry that passes the filters to
    // it; returns at once. The status line, or a box on failure, tells how it ended.
    void exportCsv();
    // Reads again under the chosen filters.
    void applyFilters();

private:
    void showExporting(bool on);
    // "没有符合条件的记录" while the filters leave nothing.
    void showEmpty();

    std::function<QDateTime()> m_now;
    AlarmHistoryModel *m_model = nullptr;
    QComboBox *m_period = nullptr;
    QComboBox *m_monitor = nullptr;
    QTableView *m_view = nullptr;
    QLabel *m_status = nullptr;
    QHBoxLayout *m_buttons = nullptr;
    QPushButton *m_export = nullptr;
    AlarmHistoryExport *m_exporter = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancelExport = nullptr;
};
