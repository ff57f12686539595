/*
 * Lets the user pick a report period and a file, runs the generator on a JobThread, and reports
 * its outcome. kindChanged and fromChanged keep the date fields consistent, using m_adjusting to
 * guard against their own dateChanged signals. generate hands each run a fresh Shared, and the
 * generating thread writes progress and the outcome into it under its lock. A 100 ms timer copies
 * the percentage to the bar, and the thread's finished signal brings the outcome back through
 * takeResult. While m_generating is set, generate returns at once, so only one run goes at a time.
 */
#include "ReportDialog.h"

#include "FileDialogs.h"
#include "LoginName.h"
#include "data/JobThread.h"
#include "data/Un_WSDMonitor.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>

namespace {

// A function-local static, created on first use; an empty one means the real generator is used.
ReportDialog::Generator &testGenerator()
{
    static ReportDialog::Generator g;
    return g;
}

// Custom has no cadence of its own and maps to Off, as does any unknown index, so kindChanged asks
// for Week when the kind is Custom.
ReportCadence cadenceOf(int kind)
{
    switch (kind) {
    case ReportDialog::Day:
        return ReportCadence::Daily;
    case ReportDialog::Week:
        return ReportCadence::Weekly;
    case ReportDialog::Month:
        return ReportCadence::Monthly;
    default:
        return ReportCadence::Off;
    }
}

} // namespace

// What the generating thread hands to the window's, under its own lock.
struct ReportDialog::Shared {
    std::mutex lock;
    int percent = 0;
    bool done = false;
    ReportOutcome outcome;
    // Atomic rather than under the lock: the generator gets a reference to it and may poll it at
    // any time, and cancel sets it without taking the lock.
    std::atomic<bool> cancel{false};
};

ReportDialog::Generator ReportDialog::setTestGenerator(Generator g)
{
    // The current generator is moved out before the new one is stored, so a test can restore what
    // it replaced.
    Generator old = std::move(testGenerator());
    testGenerator() = std::move(g);
    return old;
}

ReportDialog::ReportDialog(const QelvaroSettings &settings, QWidget *parent)
    : QDialog(parent), m_settings(settings)
{
    setWindowTitle(QStringLiteral("合规报告"));

    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("periodKind"));
    m_kind->addItems({QStringLiteral("日"), QStringLiteral("周（周一至周日）"),
                      QStringLiteral("月"), QStringLiteral("自定义")});
    m_from = new QDateEdit(this);
    m_from->setObjectName(QStringLiteral("fromDate"));
    m_to = new QDateEdit(this);
    m_to->setObjectName(QStringLiteral("toDate"));
    for (QDateEdit *e : {m_from, m_to}) {
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
        e->setCalendarPopup(true);
    }
    m_period = new QLabel(this);
    m_period->setObjectName(QStringLiteral("periodText"));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setMinimumHeight(m_status->fontMetrics().lineSpacing() * 2);

    m_generate = new QPushButton(QStringLiteral("生成…"), this);
    m_generate->setObjectName(QStringLiteral("generateButton"));
    m_generate->setDefault(true);
    m_cancel = new QPushButton(QStringLiteral("取消"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_cancel->setEnabled(false);
    m_close = new QPushButton(QStringLiteral("关闭"), this);
    m_close->setAutoDefault(false);

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("期间："), m_kind);
    form->addRow(QStringLiteral("从："), m_from);
    form->addRow(QStringLiteral("至："), m_to);
    form->addRow(QString(), m_period);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_generate);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_close);
    auto *box = new QVBoxLayout(this);
    box->addLayout(form);
    box->addWidget(m_progress);
    box->addWidget(m_status);
    box->addLayout(buttons);
    setMinimumWidth(420);

    m_poll = new QTimer(this);
    m_poll->setInterval(100);
    connect(m_poll, &QTimer::timeout, this, &ReportDialog::showProgress);
    connect(m_kind, &QComboBox::currentIndexChanged, this, &ReportDialog::kindChanged);
    connect(m_from, &QDateEdit::dateChanged, this, &ReportDialog::fromChanged);
    // The end date goes to the same handler. It is disabled for the fixed kinds, and in Custom
    // fromChanged only rechecks the order and rewrites the summary.
    connect(m_to, &QDateEdit::dateChanged, this, &ReportDialog::fromChanged);
    connect(m_generate, &QPushButton::clicked, this, &ReportDialog::generate);
    connect(m_cancel, &QPushButton::clicked, this, &ReportDialog::cancel);
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);

    // The combo already sits at index 0 after addItems, so this emits no change; the explicit
    // kindChanged call fills the dates.
    m_kind->setCurrentIndex(Day);
    kindChanged();
}

ReportDialog::~ReportDialog()
{
    // Flags a run still going so the generator can stop. The job holds its own shared_ptr to
    // Shared, so the state it writes outlives the dialog's pointer.
    if (m_shared)
        m_shared->cancel = true;
    m_thread.reset();
}

QDateTime ReportDialog::periodFrom() const
{
    return reportDayStart(m_from->date(), QTimeZone::systemTimeZone());
}

QDateTime ReportDialog::periodTo() const
{
    // The day after the end date, so the half-open range covers the whole last day; from and to on
    // the same date give one full day.
    return reportDayStart(m_to->date().addDays(1), QTimeZone::systemTimeZone());
}

void ReportDialog::kindChanged()
{
    const int kind = m_kind->currentIndex();
    m_to->setEnabled(kind == Custom);
    // The previous complete one: yesterday, last week, last month.
    const ReportCadence c = cadenceOf(kind == Custom ? Week : kind);
    const ReportPeriod p =
        lastEndedReportPeriod(c, QDateTime::currentDateTime(), QTimeZone::systemTimeZone());
    // Each setDate emits dateChanged, which lands in fromChanged. The flag makes those calls
    // return, so both dates are set as a pair before the single fromChanged below runs.
    m_adjusting = true;
    m_from->setDate(p.first);
    m_to->setDate(p.end.addDays(-1));
    m_adjusting = false;
    fromChanged();
}

void ReportDialog::fromChanged()
{
    if (m_adjusting)
        return;
    const int kind = m_kind->currentIndex();
    if (kind != Custom) {
        // Any day picked stands for the period that holds it.
        const ReportPeriod p =
            reportPeriodHolding(cadenceOf(kind), m_from->date(), QTimeZone::systemTimeZone());
        // For example, in Month a day picked mid-month moves from to that month's first day. To
        // becomes the day before the period's exclusive end, which is the month's last day.
        m_adjusting = true;
        m_from->setDate(p.first);
        m_to->setDate(p.end.addDays(-1));
        m_adjusting = false;
    }
    // An inverted range, possible only in Custom, disables Generate and shows the error text
    // instead of the summary. A single-day range counts as 1 day because daysTo gives 0.
    const bool ok = m_from->date() <= m_to->date();
    m_period->setText(
        ok ? QStringLiteral("%1 至 %2，共 %3 天")
                 .arg(m_from->date().toString(Qt::ISODate), m_to->date().toString(Qt::ISODate))
                 .arg(m_from->date().daysTo(m_to->date()) + 1)
           : QStringLiteral("结束日期早于开始日期"));
    m_generate->setEnabled(ok && !m_generating);
}

void ReportDialog::generate()
{
    // Checked again here because generate is a public slot and can be invoked without the button.
    if (m_generating || m_from->date() > m_to->date())
        return;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A one-day range gets one date in the name and a longer range gets both; the name is offered
    // in the user's documents folder.
    const QString name =
        m_from->date() == m_to->date()
            ? QStringLiteral("合规报告_%1.pdf").arg(m_from->date().toString(Qt::ISODate))
            : QStringLiteral("合规报告_%1_%2.pdf")
                  .arg(m_from->date().toString(Qt::ISODate), m_to->date().toString(Qt::ISODate));
    const QString path = FileDialogs::getSaveFileName(this, {QStringLiteral("保存合规报告"),
                                                             QDir(documents).filePath(name),
                                                             QStringLiteral("PDF 文件 (*.pdf)")});
    // An empty path means the save dialog was dismissed: nothing starts and the previous outcome
    // stays.
    if (path.isEmpty())
        return;
    // The suffix check ignores case, so a typed ".PDF" is kept as is rather than doubled.
    m_path = path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)
                 ? path
                 : path + QStringLiteral(".pdf");

    ReportRequest request;
    request.from = periodFrom();
    request.to = periodTo();
    request.pdfPath = m_path;
    request.user = LoginName();
    request.watchedSensors = AlarmSensorList.split(u',');

    // A fresh hand-over for each run: a cancelled one that ends late finds nobody listening.
    m_shared = std::make_shared<Shared>();
    // The thread is made once and reused by later runs, so takeResult is connected to its finished
    // signal only once.
    if (!m_thread) {
        m_thread = std::make_unique<JobThread>();
        connect(m_thread.get(), &JobThread::finished, this, &ReportDialog::takeResult);
    }
    // Read when the run starts, so a test generator set later does not affect this run.
    Generator g = testGenerator() ? testGenerator() : Generator(&GenerateComplianceReport);
    m_thread->run([shared = m_shared, g, settings = m_settings, request] {
        ReportOutcome o;
        try {
            o = g(
                settings, request,
                [shared](int percent) {
                    std::lock_guard lock(shared->lock);
                    // Clamped so a generator reporting outside 0..100 cannot push the bar out of
                    // range; for example, 130 shows as 100.
                    shared->percent = qBound(0, percent, 100);
                },
                shared->cancel);
        } catch (...) {
            // Any exception becomes a WriteFailed outcome with a message, so done is still set and
            // the window is not left waiting.
            o.status = ReportOutcome::WriteFailed;
            o.message = QStringLiteral("生成时出错");
        }
        // Outcome and done are set together under the lock, so takeResult sees both or neither.
        std::lock_guard lock(shared->lock);
        shared->outcome = std::move(o);
        shared->done = true;
    });
    m_progress->setValue(0);
    m_status->setText(QStringLiteral("正在生成……"));
    setBusy(true);
}

void ReportDialog::cancel()
{
    if (!m_generating)
        return;
    // Only the flag is set. The dialog stays busy until the generator returns and takeResult
    // reports whatever outcome it produced.
    m_shared->cancel = true;
    m_cancel->setEnabled(false);
    m_status->setText(QStringLiteral("正在取消……"));
}

void ReportDialog::setBusy(bool busy)
{
    m_generating = busy;
    m_kind->setEnabled(!busy);
    m_from->setEnabled(!busy);
    // The end date is editable only in Custom, the same rule kindChanged applies.
    m_to->setEnabled(!busy && m_kind->currentIndex() == Custom);
    m_generate->setEnabled(!busy);
    m_cancel->setEnabled(busy);
    if (busy)
        m_poll->start();
    else
        m_poll->stop();
}

void ReportDialog::showProgress()
{
    if (!m_shared)
        return;
    std::lock_guard lock(m_shared->lock);
    m_progress->setValue(m_shared->percent);
}

void ReportDialog::takeResult()
{
    // A finished signal with no run pending, or one arriving before the outcome is in, changes
    // nothing.
    if (!m_generating || !m_shared)
        return;
    {
        std::lock_guard lock(m_shared->lock);
        if (!m_shared->done)
            return;
        m_outcome = m_shared->outcome;
    }
    setBusy(false);
    switch (m_outcome.status) {
    case ReportOutcome::Done:
        m_progress->setValue(100);
        // Only the first 16 characters of the hash are shown, followed by an ellipsis.
        m_status->setText(QStringLiteral("已保存到 %1\nSHA-256：%2…")
                              .arg(QDir::toNativeSeparators(m_path),
                                   QString::fromLatin1(m_outcome.sha256.left(16))));
        break;
    case ReportOutcome::Cancelled:
        m_progress->setValue(0);
        m_status->setText(QStringLiteral("已取消，未保存文件。"));
        break;
    default:
        m_progress->setValue(0);
        m_status->setText(m_outcome.message.isEmpty() ? QStringLiteral("未能生成报告。")
                                                      : m_outcome.message);
        break;
    }
    emit finished();
}
