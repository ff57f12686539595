/*
 * Drives AlarmHistoryDialog against SQLite history files: a six-entry file written once in
 * initTestCase, small files made inside single tests, and a 200,000-row file that bigHistory
 * builds on first use through fillHistory. Most tests pin the dialog's clock to kNow so the
 * relative periods give fixed results, find child widgets by object name, and read what is shown
 * through the view's model columns. SaveAnswer takes the save dialog's place so exports run
 * without a person, and export tests wait on AlarmHistoryExport::finished through a spy set up
 * before the click. Tests that use m_file rely on initTestCase having run first.
 */
#include <QHeaderView>
#include "AlarmHistory.h"
#include "AlarmHistoryDialog.h"
#include "AlarmHistoryExport.h"
#include "AlarmHistoryModel.h"
#include "ConsoleTest.h"
#include "FileDialogs.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableView>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// A fixed "now": the periods count back from it.
const QDateTime kNow(QDate(2026, 6, 15), QTime(12, 0));

// One entry of the shared history file; name is written as the entry's detail, and the tests
// identify rows by that detail.
struct Fixture {
    QDateTime at;
    AlarmMonitor monitor;
    AlarmEventKind kind;
    const char *name;
};

// The times sit on both sides of each period's edge. With kNow at 2026-06-15 12:00, pool-yesterday
// is 2026-06-14 23:59:59, just before midnight, and climate-today is one second after it.
// stale-10d is inside 30 days but outside 7, and pool-40d is outside 30. The array runs oldest
// first, so the newest-first order the view shows has to come from the dialog.
const Fixture kEntries[] = {
    {kNow.addDays(-40), AlarmMonitor::Pool, AlarmEventKind::Cleared, "pool-40d"},
    {kNow.addDays(-10), AlarmMonitor::Stale, AlarmEventKind::Raised, "stale-10d"},
    {kNow.addDays(-2), AlarmMonitor::Sampling, AlarmEventKind::Raised, "sampling-2d"},
    {QDateTime(kNow.date().addDays(-1), QTime(23, 59, 59)), AlarmMonitor::Pool,
     AlarmEventKind::Acknowledged, "pool-yesterday"},
    {QDateTime(kNow.date(), QTime(0, 0, 1)), AlarmMonitor::Climate, AlarmEventKind::Raised,
     "climate-today"},
    {kNow.addSecs(-60), AlarmMonitor::Pool, AlarmEventKind::Raised, "pool-now"},
};

// Takes the file dialog's place for the life of the scope.
class SaveAnswer {
public:
    // The hook captures answer by value and records each request before returning it, so an empty
    // answer stands for a cancelled dialog. The previous hook is kept so that the destructor can
    // put it back.
    explicit SaveAnswer(const QString &answer)
    {
        m_prev = FileDialogs::setSaveTestHook([this, answer](const FileDialogs::SaveRequest &r) {
            requests << r;
            return answer;
        });
    }
    ~SaveAnswer() { FileDialogs::setSaveTestHook(std::move(m_prev)); }
    // Every request the dialog made while this object was in scope, in order; tests check the
    // count and suggestedPath.
    QList<FileDialogs::SaveRequest> requests;

private:
    FileDialogs::SaveHook m_prev;
};

// A history file of `n` entries a second apart, written straight into the table.
void fillHistory(const QString &file, int n)
{
    {
        // Letting AlarmHistory create and flush the file gives it the alarm_history table before
        // the raw insert, and the scope closes that writer before the second connection opens.
        AlarmHistory h({file, 0, 1000});
        QVERIFY(h.flush());
    }
    {
        // A named connection keeps this apart from the default one. It lives in an inner scope so
        // that db is gone by the time removeDatabase runs below.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The recursive CTE counts i from 0 while i < n - 1, so it yields n rows. For n = 1000, i
        // runs 0..999, at_ms is kNow plus i seconds and the detail is i, so the newest row has
        // detail 999 and the oldest has "0". %1 is filled before %2.
        QVERIFY(q.exec(
            QStringLiteral(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                "INSERT INTO alarm_history (at_ms, monitor, kind, detail) "
                "SELECT %2 + i * 1000, 'pool', 'raised', i FROM n")
                .arg(n - 1)
                .arg(kNow.toMSecsSinceEpoch())));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
}

} // namespace

// Test slots run in declaration order after initTestCase; filtersAndOrder and its _data function
// run once per data row.
class TestAlarmHistoryDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void filtersAndOrder_data();
    void filtersAndOrder();
    void reportEntriesByThemselves();
    void scrollingFetchesMore();
    void exportThroughTheHook();
    void exportFailureIsOneBox();
    void exportKeepsTheWindowGoing();
    void exportCancelled_data();
    void exportCancelled();
    void newEntriesWhileOpen();
    void everyColumnInSight();

private:
    // Holds history.db and big.db for the whole run, so the big file is built at most once.
    QTemporaryDir m_dir;
    QString m_file;
    // 200,000 entries, made when first asked for.
    QString bigHistory();
    QString m_big;
};

// m_big stays empty until the first call. That call writes 200,000 rows, and
// exportKeepsTheWindowGoing and both rows of exportCancelled reuse the file.
QString TestAlarmHistoryDialog::bigHistory()
{
    if (m_big.isEmpty()) {
        m_big = m_dir.filePath(QStringLiteral("big.db"));
        fillHistory(m_big, 200000);
    }
    return m_big;
}

// Appends the fixtures with their names as details and flushes, so every test that opens m_file
// reads the same six rows.
void TestAlarmHistoryDialog::initTestCase()
{
    m_file = m_dir.filePath(QStringLiteral("history.db"));
    AlarmHistory h({m_file, 0, 1000});
    for (const Fixture &f : kEntries) {
        AlarmTransition t;
        t.at = f.at;
        t.monitor = f.monitor;
        t.kind = f.kind;
        t.detail = QLatin1String(f.name);
        h.append(t);
    }
    QVERIFY(h.flush());
}

// Each row gives a period caption, a monitor caption and the detail names expected in the order
// shown.
void TestAlarmHistoryDialog::filtersAndOrder_data()
{
    QTest::addColumn<QString>("period");
    QTest::addColumn<QString>("monitor");
    QTest::addColumn<QStringList>("shown");
    const QStringList all{u"pool-now"_s,      u"climate-today"_s, u"pool-yesterday"_s,
                          u"sampling-2d"_s, u"stale-10d"_s,     u"pool-40d"_s};
    QTest::newRow("everything, newest first") << u"全部"_s << u"全部"_s << all;
    QTest::newRow("today starts at midnight") << u"今天"_s << u"全部"_s << QStringList{u"pool-now"_s, u"climate-today"_s};
    QTest::newRow("last 7 days") << u"最近7天"_s << u"全部"_s
                                 << QStringList{u"pool-now"_s, u"climate-today"_s, u"pool-yesterday"_s, u"sampling-2d"_s};
    // mid(0, 5) drops only pool-40d, the one entry older than 30 days.
    QTest::newRow("last 30 days") << u"最近30天"_s << u"全部"_s << all.mid(0, 5);
    QTest::newRow("one monitor") << u"全部"_s << u"连结池监测"_s
                                 << QStringList{u"pool-now"_s, u"pool-yesterday"_s, u"pool-40d"_s};
    QTest::newRow("period and monitor") << u"最近7天"_s << u"连结池监测"_s
                                        << QStringList{u"pool-now"_s, u"pool-yesterday"_s};
    QTest::newRow("stale data") << u"最近30天"_s << u"探头数据中断"_s << QStringList{u"stale-10d"_s};
    // The only sampling entry is two days old, so 今天 leaves the view empty.
    QTest::newRow("nothing") << u"今天"_s << u"抽检个数监测"_s << QStringList{};
}

void TestAlarmHistoryDialog::filtersAndOrder()
{
    QFETCH(QString, period);
    QFETCH(QString, monitor);
    QFETCH(QStringList, shown);
    AlarmHistoryDialog d(m_file);
    // Without the pinned clock the 2026 fixture dates would fall in or out of the relative periods
    // depending on the day the test runs.
    d.setClock([] { return kNow; });
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(d.windowTitle(), QStringLiteral("报警记录"));
    auto *periodBox = d.findChild<QComboBox *>(QStringLiteral("periodBox"));
    auto *monitorBox = d.findChild<QComboBox *>(QStringLiteral("monitorBox"));
    auto *view = d.findChild<QTableView *>(QStringLiteral("historyView"));
    QVERIFY(periodBox && monitorBox && view);
    // 全部, the five monitors (the database's own included) and the compliance report
    QCOMPARE(monitorBox->count(), 7);
    QVERIFY(periodBox->findText(period) >= 0);
    QVERIFY(monitorBox->findText(monitor) >= 0);
    // The model is read right after these calls with no wait, so the dialog has to apply a filter
    // as soon as the selection changes.
    periodBox->setCurrentIndex(periodBox->findText(period));
    monitorBox->setCurrentIndex(monitorBox->findText(monitor));

    // What the view shows: the detail column carries each entry's name.
    QAbstractItemModel *m = view->model();
    QStringList got;
    for (int r = 0; r < m->rowCount(); ++r)
        got << m->index(r, AlarmHistoryModel::Detail).data().toString();
    QCOMPARE(got, shown);
    if (!shown.isEmpty()) {
        // shown[0] is always one of the fixture names, so find_if never returns the end iterator
        // here.
        const Fixture &first = *std::find_if(std::begin(kEntries), std::end(kEntries),
                                             [&](const Fixture &f) { return shown[0] == QLatin1String(f.name); });
        QCOMPARE(m->index(0, AlarmHistoryModel::Time).data().toString(),
                 first.at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        QCOMPARE(m->index(0, AlarmHistoryModel::Monitor).data().toString(),
                 alarmMonitorCaption(first.monitor));
        QCOMPARE(m->index(0, AlarmHistoryModel::Event).data().toString(),
                 alarmEventCaption(first.kind));
    }
}

// All three entries share the Pool monitor and the time kNow. The two report kinds are expected
// under 合规报告, and the Monitor column shows that caption rather than the pool's, while the raised
// entry stays under 连结池监测. They were appended as generated, pool, failed, yet failed is expected
// before generated, so among equal times the later append comes first.
void TestAlarmHistoryDialog::reportEntriesByThemselves()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("reports.db"));
    {
        AlarmHistory h({file, 0, 1000});
        for (const auto &[kind, name] : {std::pair{AlarmEventKind::ReportGenerated, "generated"},
                                         std::pair{AlarmEventKind::Raised, "pool"},
                                         std::pair{AlarmEventKind::ReportFailed, "failed"}}) {
            AlarmTransition t;
            t.at = kNow;
            t.monitor = AlarmMonitor::Pool;
            t.kind = kind;
            t.detail = QLatin1String(name);
            h.append(t);
        }
        QVERIFY(h.flush());
    }
    AlarmHistoryDialog d(file);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *monitorBox = d.findChild<QComboBox *>(QStringLiteral("monitorBox"));
    auto *view = d.findChild<QTableView *>(QStringLiteral("historyView"));
    QVERIFY(monitorBox && view);
    const QStringList wanted[] = {{u"failed"_s, u"generated"_s}, {u"pool"_s}};
    const QString captions[] = {u"合规报告"_s, u"连结池监测"_s};
    for (int i = 0; i < 2; ++i) {
        QVERIFY(monitorBox->findText(captions[i]) >= 0);
        monitorBox->setCurrentIndex(monitorBox->findText(captions[i]));
        QAbstractItemModel *m = view->model();
        QStringList got;
        for (int r = 0; r < m->rowCount(); ++r) {
            got << m->index(r, AlarmHistoryModel::Detail).data().toString();
            // Every row shown under a monitor choice carries that choice's caption, so a report
            // entry that leaked into the pool view would fail here.
            QCOMPARE(m->index(r, AlarmHistoryModel::Monitor).data().toString(), captions[i]);
        }
        QCOMPARE(got, wanted[i]);
    }
}

// With 1000 rows the first load stops at exactly kPageSize, and only scrolling to the bottom
// fetches more. The loop scrolls again up to 20 times, 10 ms apart, until all 1000 are in. Row 999
// has detail "0", the oldest row, which confirms that fetching keeps newest-first order across
// pages.
void TestAlarmHistoryDialog::scrollingFetchesMore()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("many.db"));
    fillHistory(file, 1000);

    AlarmHistoryDialog d(file);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *view = d.findChild<QTableView *>(QStringLiteral("historyView"));
    QCOMPARE(view->model()->rowCount(), AlarmHistoryModel::kPageSize);
    view->scrollToBottom();
    QTRY_VERIFY(view->model()->rowCount() > AlarmHistoryModel::kPageSize);
    for (int i = 0; i < 20 && view->model()->rowCount() < 1000; ++i) {
        view->scrollToBottom();
        QTest::qWait(10);
    }
    QCOMPARE(view->model()->rowCount(), 1000);
    QCOMPARE(view->model()->index(999, AlarmHistoryModel::Detail).data().toString(), QStringLiteral("0"));
}

void TestAlarmHistoryDialog::exportThroughTheHook()
{
    QTemporaryDir dir;
    // A non-ASCII file name checks that the path from the hook reaches the writer unchanged.
    const QString out = dir.filePath(QStringLiteral("导出.csv"));
    AlarmHistoryDialog d(m_file);
    d.setClock([] { return kNow; });
    d.show();
    auto *monitorBox = d.findChild<QComboBox *>(QStringLiteral("monitorBox"));
    monitorBox->setCurrentIndex(monitorBox->findText(QStringLiteral("连结池监测")));
    auto *button = d.findChild<QPushButton *>(QStringLiteral("exportButton"));
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("导出CSV"));
    {
        // Cancelled: nothing written, nothing said.
        BoxRecorder boxes;
        // An empty answer is a cancel: exactly one request is made, no box appears and no file is
        // written.
        SaveAnswer cancel{QString()};
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(cancel.requests.size(), 1);
        // The suggested name takes its date from the pinned clock, 2026-06-15, hence 20260615.
        QVERIFY(cancel.requests[0].suggestedPath.endsWith(QStringLiteral("报警记录-20260615.csv")));
        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(!QFile::exists(out));
    }
    BoxRecorder boxes;
    SaveAnswer answer(out);
    // The spy exists before the click, so a finished signal sent quickly from the export's thread
    // is still caught.
    QSignalSpy done(d.exporter(), &AlarmHistoryExport::finished);
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(done.wait(10000)); // written on the export's thread
    QVERIFY(boxes.boxes.isEmpty());
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The file starts with the UTF-8 byte order mark.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    const QList<QByteArray> lines = bytes.mid(3).split('\n');
    // After the three-byte mark is dropped, splitting on '\n' gives the header, the three pool
    // rows and an empty piece after the final newline.
    QCOMPARE(lines.size(), 5); // header, the three pool entries, and the empty end
    // The rows end in "\r\n", so each split piece keeps a trailing '\r'. csvHeader() is taken
    // without its mark and with only its last character, '\n', chopped, so its '\r' matches.
    QCOMPARE(lines[0], QByteArray(AlarmHistoryModel::csvHeader().mid(3).chopped(1)));
    // Newest first: pool-now is the first data row and pool-40d the third.
    QVERIFY(lines[1].contains("pool-now"));
    QVERIFY(lines[3].contains("pool-40d"));
    auto *status = d.findChild<QLabel *>(QStringLiteral("statusLabel"));
    QVERIFY2(status->text().contains(QStringLiteral("已导出 3 条记录")), qPrintable(status->text()));
}

void TestAlarmHistoryDialog::exportFailureIsOneBox()
{
    // The dialog is never shown. exportCsv is called directly, and the chosen path lies in a
    // folder that does not exist, so opening the file fails.
    AlarmHistoryDialog d(m_file);
    BoxRecorder boxes;
    SaveAnswer answer(m_dir.filePath(QStringLiteral("no/such/folder/x.csv")));
    QSignalSpy done(d.exporter(), &AlarmHistoryExport::finished);
    d.exportCsv();
    QVERIFY(done.wait(10000)); // told when the export's thread has given up
    // The failure reaches the user exactly once, as a Critical box whose text starts with the
    // 导出报警记录失败 caption.
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes[0].icon, MessageBoxes::Icon::Critical);
    QVERIFY(boxes.boxes[0].text.startsWith(QStringLiteral("导出报警记录失败")));
}

void TestAlarmHistoryDialog::exportKeepsTheWindowGoing()
{
    const QString file = bigHistory();
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("big.csv"));
    AlarmHistoryDialog d(file);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *button = d.findChild<QPushButton *>(QStringLiteral("exportButton"));
    auto *progress = d.findChild<QProgressBar *>(QStringLiteral("exportProgress"));
    auto *cancel = d.findChild<QPushButton *>(QStringLiteral("cancelExportButton"));
    auto *status = d.findChild<QLabel *>(QStringLiteral("statusLabel"));
    QVERIFY(button && progress && cancel && status);
    // The progress bar and cancel button appear only while an export runs.
    QVERIFY(!progress->isVisible() && !cancel->isVisible());

    BoxRecorder boxes;
    SaveAnswer answer(out);
    QSignalSpy done(d.exporter(), &AlarmHistoryExport::finished);
    // A monitor's timer, as the window has: it must keep ticking while the file is written.
    QElapsedTimer clock;
    QList<qint64> ticks;
    QTimer monitor;
    monitor.setTimerType(Qt::PreciseTimer);
    monitor.setInterval(10);
    connect(&monitor, &QTimer::timeout, &d, [&] { ticks << clock.elapsed(); });
    clock.start();
    monitor.start();
    QTest::mouseClick(button, Qt::LeftButton);
    const qint64 clicked = clock.elapsed();
    QVERIFY(progress->isVisible());
    QVERIFY(cancel->isVisible());
    QVERIFY(!button->isEnabled());
    QVERIFY(done.wait(120000));
    const qint64 took = clock.elapsed();
    monitor.stop();

    // Adding 0 at the front and the finish time at the end also counts the wait before the first
    // tick and after the last one, so ticks.size() - 2 is the number of real ticks.
    ticks.prepend(0);
    ticks << took;
    qint64 gap = 0;
    for (qsizetype i = 1; i < ticks.size(); ++i)
        gap = std::max(gap, ticks[i] - ticks[i - 1]);
    qInfo("200,000 entries exported in %lld ms; the click took %lld ms; %lld ticks of 10 ms, "
          "longest pause %lld ms",
          took, clicked, qint64(ticks.size() - 2), gap);
    // The click must return within 500 ms, so the rows are not written inside the click handler.
    QVERIFY2(clicked < 500, qPrintable(QString::number(clicked)));
    QVERIFY2(gap < 500, qPrintable(QString::number(gap)));

    QVERIFY(boxes.boxes.isEmpty());
    // When the export finishes, the progress bar and cancel button hide again and the export
    // button is enabled once more.
    QVERIFY(!progress->isVisible() && !cancel->isVisible());
    QVERIFY(button->isEnabled());
    QVERIFY2(status->text().contains(QStringLiteral("已导出 200000 条记录")),
             qPrintable(status->text()));
    QFile f(out);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // 200,001 CRLF line ends are the header plus 200,000 rows.
    QCOMPARE(f.readAll().count("\r\n"), 200001);
}

void TestAlarmHistoryDialog::exportCancelled_data()
{
    // Chooses how the export is stopped: by the cancel button, or by closing the dialog.
    QTest::addColumn<bool>("closeDialog"); // false: the cancel button
    QTest::newRow("cancel button") << false;
    QTest::newRow("dialog closed") << true;
}

void TestAlarmHistoryDialog::exportCancelled()
{
    QFETCH(bool, closeDialog);
    const QString file = bigHistory();
    QTemporaryDir dir;
    BoxRecorder boxes;
    SaveAnswer answer(dir.filePath(QStringLiteral("cancelled.csv")));
    // The dialog is on the heap with WA_DeleteOnClose, so closing it deletes it. The QPointer
    // turns null once that deletion has happened.
    auto *d = new AlarmHistoryDialog(file);
    d->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<AlarmHistoryDialog> alive(d);
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d));
    auto *status = d->findChild<QLabel *>(QStringLiteral("statusLabel"));
    QSignalSpy progress(d->exporter(), &AlarmHistoryExport::progress);
    QSignalSpy done(d->exporter(), &AlarmHistoryExport::finished);
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("exportButton")), Qt::LeftButton);
    // Waiting for the first progress signal ensures the export is under way before it is stopped.
    QVERIFY(progress.wait(10000));
    if (closeDialog) {
        d->close();
        // The deletion comes later from the event loop, so the check retries until the pointer is
        // null.
        QTRY_VERIFY(!alive);
    } else {
        QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("cancelExportButton")),
                          Qt::LeftButton);
        QVERIFY(done.wait(10000));
        // The first argument of the first finished emission, read as a Result, must have the
        // Cancelled status.
        QCOMPARE(done.at(0).at(0).value<AlarmHistoryExport::Result>().status,
                 AlarmHistoryExport::Status::Cancelled);
        QVERIFY2(status->text().contains(QStringLiteral("取消")), qPrintable(status->text()));
        QVERIFY(d->findChild<QPushButton *>(QStringLiteral("exportButton"))->isEnabled());
        // WA_DeleteOnClose acts only on close, so the cancel-button path deletes the dialog
        // itself.
        delete d;
    }
    // In both paths the folder must hold no files, hidden ones included, so a stopped export
    // leaves no output file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(boxes.boxes.isEmpty());
}

void TestAlarmHistoryDialog::newEntriesWhileOpen()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("live.db"));
    // A separate writer on the same file keeps appending while the dialog is open.
    AlarmHistory h({file, 0, 1000});
    QVERIFY(h.flush());
    AlarmHistoryDialog d(file);
    d.setClock([] { return kNow; });
    d.show();
    QCOMPARE(d.model()->rowCount(), 0);
    auto *status = d.findChild<QLabel *>(QStringLiteral("statusLabel"));
    // With no rows, the status label shows the empty-result text; once rows exist it is cleared.
    QCOMPARE(status->text(), QStringLiteral("没有符合条件的记录"));

    AlarmTransition t;
    t.at = kNow.addSecs(-5);
    t.monitor = AlarmMonitor::Pool;
    t.kind = AlarmEventKind::Acknowledged;
    t.user = QStringLiteral("lab");
    t.comment = QStringLiteral("已通知机房");
    h.append(t);
    QVERIFY(h.flush());
    // The dialog must notice new rows without being reopened; the check retries for up to 5
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(d.model()->rowCount(), 1, 5000);
    QVERIFY(status->text().isEmpty());
    QCOMPARE(d.model()->entry(0).comment, QStringLiteral("已通知机房"));
    // A later one goes on top; what was read stays below it.
    t.at = kNow.addSecs(-1);
    t.kind = AlarmEventKind::Cleared;
    h.append(t);
    QVERIFY(h.flush());
    QTRY_COMPARE_WITH_TIMEOUT(d.model()->rowCount(), 2, 5000);
    QCOMPARE(d.model()->entry(0).kindKey, QStringLiteral("cleared"));
    QCOMPARE(d.model()->entry(1).kindKey, QStringLiteral("acknowledged"));
    // A filter that leaves nothing says so.
    auto *monitor = d.findChild<QComboBox *>(QStringLiteral("monitorBox"));
    // A monitor with no entries brings back the empty-result text.
    monitor->setCurrentIndex(monitor->findText(QStringLiteral("温湿度监测")));
    QCOMPARE(d.model()->rowCount(), 0);
    QCOMPARE(status->text(), QStringLiteral("没有符合条件的记录"));
}

void TestAlarmHistoryDialog::everyColumnInSight()
{
    AlarmHistoryDialog d(m_file);
    d.setClock([] { return kNow; });
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    auto *view = d.findChild<QTableView *>(QStringLiteral("historyView"));
    const QHeaderView *header = view->horizontalHeader();
    // At its own size every column shows whole, the detail taking what is left; the sensors
    // are shown once, in the detail.
    QVERIFY(view->isColumnHidden(AlarmHistoryModel::Sensors));
    int right = 0;
    for (int c = 0; c < AlarmHistoryModel::ColumnCount; ++c) {
        if (view->isColumnHidden(c))
            continue;
        // A column's right edge is its viewport position plus its width. The largest edge must fit
        // in the viewport, so no column needs a horizontal scroll.
        right = qMax(right, header->sectionViewportPosition(c) + header->sectionSize(c));
        const QString caption = AlarmHistoryModel::columnCaption(c);
        // Each visible section must be wider than its own caption in the view's font.
        QVERIFY2(header->sectionSize(c) > view->fontMetrics().horizontalAdvance(caption),
                 qPrintable(caption));
    }
    QVERIFY2(right <= view->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2").arg(right).arg(view->viewport()->width())));
    // A sample timestamp in the view's font sets the smallest width allowed for the three time
    // columns.
    const int time = view->fontMetrics().horizontalAdvance(QStringLiteral("2026-12-13 08:30:05"));
    for (int c : {AlarmHistoryModel::Time, AlarmHistoryModel::Since, AlarmHistoryModel::Until})
        QVERIFY(header->sectionSize(c) > time);
    // After the other columns, the detail column must still keep at least 200 pixels.
    QVERIFY(header->sectionSize(AlarmHistoryModel::Detail) >= 200);
}

CONSOLE_TEST_MAIN(TestAlarmHistoryDialog)
#include "tst_alarmhistorydialog.moc"
