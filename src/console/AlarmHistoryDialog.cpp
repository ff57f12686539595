/*
 * Shows the alarm history in a table over AlarmHistoryModel. The period and monitor boxes feed
 * applyFilters, which builds an AlarmHistoryFilter from the injected clock and hands it to the
 * model. A timer asks the model for newer entries every two seconds. One status label carries the
 * empty-result, read-failure and export messages. An export is started with the model's current
 * filter on AlarmHistoryExport, whose progress and finished signals drive the bar and the label.
 * showExporting switches the export controls between idle and busy.
 */
#include "AlarmHistoryDialog.h"

#include "AlarmHistoryExport.h"
#include "AlarmHistoryModel.h"
#include "FileDialogs.h"
#include "MessageBoxes.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

// Uses the current time until setClock replaces it; the periods and the suggested file name both
// read m_now.
AlarmHistoryDialog::AlarmHistoryDialog(const QString &historyPath, QWidget *parent)
    : QDialog(parent), m_now([] { return QDateTime::currentDateTime(); })
{
    setWindowTitle(QStringLiteral("报警记录"));
    resize(900, 520);

    m_period = new QComboBox(this);
    m_period->setObjectName(QStringLiteral("periodBox"));
    m_period->addItems({QStringLiteral("今天"), QStringLiteral("最近7天"), QStringLiteral("最近30天"),
                        QStringLiteral("全部")});
    // Set before the boxes are connected, so neither this nor addItems calls applyFilters.
    m_period->setCurrentIndex(All);
    m_monitor = new QComboBox(this);
    m_monitor->setObjectName(QStringLiteral("monitorBox"));
    // Each item carries a monitor key as data, which applyFilters copies into the filter; "全部"
    // carries an empty QString.
    m_monitor->addItem(QStringLiteral("全部"), QString());
    for (AlarmMonitor m : AllAlarmMonitors)
        m_monitor->addItem(alarmMonitorCaption(m), alarmMonitorKey(m));
    // The report history entry is listed after the alarm monitors.
    m_monitor->addItem(reportHistoryCaption(), reportHistoryKey());

    auto *filters = new QHBoxLayout;
    filters->addWidget(new QLabel(QStringLiteral("时间段："), this));
    filters->addWidget(m_period);
    filters->addSpacing(16);
    filters->addWidget(new QLabel(QStringLiteral("监测："), this));
    filters->addWidget(m_monitor);
    filters->addStretch(1);

    // The filters are set before the first read, so opening reads one page only.
    m_model = new AlarmHistoryModel(historyPath, this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("historyView"));
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    m_view->verticalHeader()->hide();
    // Fixed row heights, and widths from the longest text each column can hold rather than from
    // the rows (sizing to contents would read every row); the detail takes what is left.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView *header = m_view->horizontalHeader();
    header->setStretchLastSection(false);
    // Each width is the wider of a sample of the column's longest text and its caption, plus 24
    // px. For example, a 150 px sample with a 40 px caption gives 174.
    const QFontMetrics fm(m_view->font());
    const QString time = QStringLiteral("2026-12-13 08:30:05");
    const struct {
        int column;
        QString widest;
    } widths[] = {
        {AlarmHistoryModel::Time, time},
        {AlarmHistoryModel::Monitor, QStringLiteral("数据库连接中断")},
        {AlarmHistoryModel::Event, QStringLiteral("恢复监听")},
        {AlarmHistoryModel::Since, time},
        {AlarmHistoryModel::Until, time},
        {AlarmHistoryModel::User, QStringLiteral("laboratory")},
        {AlarmHistoryModel::Comment, QStringLiteral("已通知值班人员处理")},
    };
    int total = 0;
    for (const auto &w : widths) {
        const int width = qMax(fm.horizontalAdvance(w.widest),
                               fm.horizontalAdvance(AlarmHistoryModel::columnCaption(w.column))) +
                          24;
        m_view->setColumnWidth(w.column, width);
        total += width;
    }
    // The sensors are in the detail already ("65910103、65910105"); the export keeps both.
    m_view->setColumnHidden(AlarmHistoryModel::Sensors, true);
    // Only the detail column stretches, so it takes any spare width.
    header->setSectionResizeMode(AlarmHistoryModel::Detail, QHeaderView::Stretch);
    header->setMinimumSectionSize(40);
    const int detail = fm.horizontalAdvance(QStringLiteral("温湿度监测 65910101、65910102、65910103"));
    // The window's width is at least 900, or the sum of the fixed columns plus the detail sample
    // plus 48 px.
    resize(qMax(900, total + detail + 48), 520);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("statusLabel"));
    m_buttons = new QHBoxLayout;
    m_buttons->addWidget(m_status, 1);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("exportProgress"));
    m_progress->setFixedWidth(160);
    m_cancelExport = new QPushButton(QStringLiteral("取消导出"), this);
    m_cancelExport->setObjectName(QStringLiteral("cancelExportButton"));
    // Not auto-default, so Enter with focus elsewhere does not start or cancel an export.
    m_cancelExport->setAutoDefault(false);
    m_export = new QPushButton(QStringLiteral("导出CSV"), this);
    m_export->setObjectName(QStringLiteral("exportButton"));
    m_export->setAutoDefault(false);
    auto *close = new QPushButton(QStringLiteral("关闭"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    m_buttons->addWidget(m_progress);
    m_buttons->addWidget(m_cancelExport);
    m_buttons->addWidget(m_export);
    m_buttons->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(m_view, 1);
    layout->addLayout(m_buttons);

    // New entries appear while the dialog is open.
    auto *poll = new QTimer(this);
    // A child of the dialog, so it stops with it; after new rows arrive, showEmpty clears a stale
    // empty message.
    poll->setInterval(2000);
    connect(poll, &QTimer::timeout, this, [this] {
        if (m_model->fetchNewer() > 0)
            showEmpty();
    });
    poll->start();
    // After each reset the empty message is set or cleared.
    connect(m_model, &QAbstractItemModel::modelReset, this, &AlarmHistoryDialog::showEmpty);
    // With m_status as context, the connection ends when the label does.
    connect(m_model, &AlarmHistoryModel::readFailed, m_status,
            [this](const QString &text) { m_status->setText(QStringLiteral("读取失败：") + text); });
    // Changing either box re-reads under the new filters.
    connect(m_period, &QComboBox::currentIndexChanged, this, &AlarmHistoryDialog::applyFilters);
    connect(m_monitor, &QComboBox::currentIndexChanged, this, &AlarmHistoryDialog::applyFilters);
    connect(m_export, &QPushButton::clicked, this, &AlarmHistoryDialog::exportCsv);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    // Reads the same history file as the model.
    m_exporter = new AlarmHistoryExport(historyPath, this);
    connect(m_cancelExport, &QPushButton::clicked, m_exporter, &AlarmHistoryExport::cancel);
    connect(m_exporter, &AlarmHistoryExport::progress, this, [this](qint64 written, qint64 total) {
        // A negative total leaves the bar in the busy range set by showExporting.
        if (total < 0)
            return;
        // A bar counts in int: scaled to per mille.
        m_progress->setRange(0, 1000);
        // written × 1000 is computed in qint64 before narrowing: 3 of 7 gives 428, and a zero
        // total shows the bar full.
        m_progress->setValue(total > 0 ? int(written * 1000 / total) : 1000);
        m_status->setText(QStringLiteral("正在导出 %1 / %2 条记录……").arg(written).arg(total));
    });
    connect(
        m_exporter, &AlarmHistoryExport::finished, this,
        [this](const AlarmHistoryExport::Result &r) {
            // Re-enables the export button and hides the bar and cancel button before the outcome
            // is reported.
            showExporting(false);
            const QString path = QDir::toNativeSeparators(r.path);
            switch (r.status) {
            case AlarmHistoryExport::Status::Done:
                m_status->setText(QStringLiteral("已导出 %1 条记录到 %2").arg(r.rows).arg(path));
                break;
            case AlarmHistoryExport::Status::Cancelled:
                m_status->setText(QStringLiteral("导出已取消，未留下文件"));
                break;
            case AlarmHistoryExport::Status::Failed:
                m_status->setText(QStringLiteral("导出失败"));
                // Not a modal box: the news comes from the export's thread, and the window
                // must not wait on it.
                MessageBoxes::notify(this,
                                     QStringLiteral("导出报警记录失败：%1\n%2").arg(path, r.error),
                                     MessageBoxes::Icon::Critical);
                break;
            }
        });
    // Starts idle: bar and cancel button hidden.
    showExporting(false);
}

AlarmHistoryDialog::~AlarmHistoryDialog() = default;

// Re-applies the filters so the period bounds follow the new clock at once.
void AlarmHistoryDialog::setClock(std::function<QDateTime()> now)
{
    m_now = std::move(now);
    applyFilters();
}

// "今天" starts at midnight of now's date; the 7- and 30-day periods count back from now's exact
// time, and "全部" sets no start. The status label is cleared first, because showEmpty only writes
// its message into an empty label; this also drops an earlier export or failure message.
void AlarmHistoryDialog::applyFilters()
{
    AlarmHistoryFilter f;
    const QDateTime now = m_now();
    switch (m_period->currentIndex()) {
    case Today:
        f.from = QDateTime(now.date(), QTime(0, 0));
        break;
    case Last7Days:
        f.from = now.addDays(-7);
        break;
    case Last30Days:
        f.from = now.addDays(-30);
        break;
    default:
        break;
    }
    f.monitorKey = m_monitor->currentData().toString();
    m_status->clear();
    m_model->setFilter(f);
    showEmpty();
}

void AlarmHistoryDialog::showEmpty()
{
    const QString none = QStringLiteral("没有符合条件的记录");
    // The empty message never overwrites another message, and only the empty message itself is
    // cleared when rows appear.
    if (m_model->rowCount() == 0 && m_status->text().isEmpty())
        m_status->setText(none);
    else if (m_model->rowCount() > 0 && m_status->text() == none)
        m_status->clear();
}

// Hides the progress bar and cancel button while idle and disables the export button while one
// runs.
void AlarmHistoryDialog::showExporting(bool on)
{
    m_progress->setVisible(on);
    m_cancelExport->setVisible(on);
    m_export->setEnabled(!on);
    if (on)
        m_progress->setRange(0, 0); // busy until the entries are counted
}

// Ignored while an export runs. The suggested name goes in the documents folder and is dated from
// m_now as yyyyMMdd. An empty path from the file dialog leaves everything as it was.
void AlarmHistoryDialog::exportCsv()
{
    if (m_exporter->running())
        return;
    FileDialogs::SaveRequest request;
    request.caption = QStringLiteral("导出报警记录");
    request.suggestedPath =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(QStringLiteral("报警记录-%1.csv").arg(m_now().toString(QStringLiteral("yyyyMMdd"))));
    request.filter = QStringLiteral("CSV 文件 (*.csv)");
    const QString path = FileDialogs::getSaveFileName(this, request);
    if (path.isEmpty())
        return;
    // What the list shows is what is written, also when the filters change meanwhile.
    m_exporter->start(m_model->filter(), path);
    // The busy state is set after the start call, and the progress slot then replaces it with
    // per-mille values.
    showExporting(true);
    m_status->setText(QStringLiteral("正在导出……"));
}
