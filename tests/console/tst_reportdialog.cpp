// "合规报告…" on the real window offscreen: opened from the sensor list's menu and by Ctrl+R,
// the previous complete day, week and month as defaults, generation on its own thread with
// progress while the window goes on, cancel, and where the file went.

#include "ConsoleTest.h"
#include "FileDialogs.h"
#include "ReportDialog.h"
#include "TickWait.h"
#include "UnMain.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Answers the file dialog for the life of the scope.
class SaveAnswer {
public:
    // Installs a save hook that records each request and answers every one with the same path; the
    // hook it replaces is kept in m_prev so the destructor can put it back.
    explicit SaveAnswer(const QString &answer)
    {
        // The hook captures this, so a dialog that asks for a file must do so while this object is
        // alive; the list of requests is filled on whatever thread calls the hook.
        m_prev = FileDialogs::setSaveTestHook([this, answer](const FileDialogs::SaveRequest &r) {
            requests << r;
            return answer;
        });
    }
    ~SaveAnswer() { FileDialogs::setSaveTestHook(std::move(m_prev)); }
    // Every SaveRequest made while this scope lived, in order; the tests check how many there were
    // and the suggested path of the first.
    QList<FileDialogs::SaveRequest> requests;

private:
    FileDialogs::SaveHook m_prev;
};

// Stands in for the document: reports progress, and either ends or waits for cancel.
class SlowGenerator {
public:
    // Replaces the dialog's generator for this scope and restores the previous one in the
    // destructor, as SaveAnswer does for the save hook.
    SlowGenerator()
    {
        m_prev = ReportDialog::setTestGenerator(
            [this](const QelvaroSettings &, const ReportRequest &r,
                   const std::function<void(int)> &progress, const std::atomic<bool> &cancel) {
                request = r;
                ReportOutcome o;
                // The cancel flag is read before every pass, and progress rises by one per pass
                // but stops at 90, so the generator never reports 100 itself. With a 10 ms sleep
                // per pass, finishAt 30 writes the file after 31 passes, about 310 ms. A finishAt
                // above 90 is never reached, so only cancel ends the run.
                for (int p = 0; !cancel; p = qMin(p + 1, 90)) {
                    progress(p);
                    if (finishAt > 0 && p >= finishAt) {
                        QFile f(r.pdfPath);
                        if (f.open(QIODevice::WriteOnly))
                            f.write("%PDF-1.4 test");
                        // This is the hash of the same bytes written to the file, so
                        // generatesWhileWindowRuns can look for its first 16 hex digits in the
                        // status text.
                        o.sha256 =
                            QCryptographicHash::hash("%PDF-1.4 test", QCryptographicHash::Sha256)
                                .toHex();
                        return o;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // Reached only by leaving the loop, which happens only when cancel is set; atomic
                // because the test reads it on the GUI thread.
                sawCancel = true;
                o.status = ReportOutcome::Cancelled;
                return o;
            });
    }
    ~SlowGenerator() { ReportDialog::setTestGenerator(std::move(m_prev)); }
    // Atomic because the test sets it and the generator's thread reads it on each pass.
    std::atomic<int> finishAt{0}; // 0: only cancel ends it
    std::atomic<bool> sawCancel{false};
    ReportRequest request; // read once the dialog says finished

private:
    ReportDialog::Generator m_prev;
};

// QELVARO_REPORT_SHOTS=DIR keeps the dialog as drawn, for the documentation.
void shoot(QWidget *w, const QString &name)
{
    // Does nothing unless the variable is set and not empty; settle() runs first so pending layout
    // and painting are in the grab.
    if (const QString dir = qEnvironmentVariable("QELVARO_REPORT_SHOTS"); !dir.isEmpty()) {
        settle();
        w->grab().save(dir + u'/' + name);
    }
}

QTreeWidgetItem *firstRow(QTreeWidget *list)
{
    // Null for an empty list, which chooseReportFromMenu treats as nothing to click.
    return list->topLevelItemCount() ? list->topLevelItem(0) : nullptr;
}

// Chooses "合规报告…" in the sensor list's menu (the list must have rows); the menu's captions.
QStringList chooseReportFromMenu(TfrmMain &w)
{
    // The zero-delay timer fires on the next event-loop pass, inside the menu's loop if showing
    // the menu blocks; it reads whatever popup is active then. If there is none, the captions stay
    // empty.
    QStringList captions;
    QTreeWidgetItem *row = firstRow(w.ListView1);
    if (!row)
        return captions;
    QTimer::singleShot(0, [&captions] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (QAction *a : menu->actions())
            captions << a->text();
        // With fewer than two entries there is no report item to pick, so the menu is closed
        // rather than left open over later steps.
        if (menu->actions().size() < 2) {
            menu->close();
            return;
        }
        // The second entry is the report item, as opensFromMenuAndShortcut checks against the
        // captions; Return triggers it.
        menu->setActiveAction(menu->actions().value(1));
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // The captions are captured by reference and filled by the timer, so they are complete only if
    // this emit returns after the menu has closed.
    emit w.ListView1->customContextMenuRequested(w.ListView1->visualItemRect(row).center());
    return captions;
}

} // namespace

class TestReportDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void opensFromMenuAndShortcut();
    void periodDefaults_data();
    void periodDefaults();
    void generatesWhileWindowRuns();
    void cancelStops();
};

void TestReportDialog::opensFromMenuAndShortcut()
{
    LabFixture fx;
    TfrmMain w(fx.settings);
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // One tick fills the sensor list, so the menu later has a row to open on.
    TickAndWait(w, w.TimerWSD);

    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    auto *dialog = w.findChild<ReportDialog *>();
    QVERIFY(dialog && dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), u"合规报告"_s);
    // One at a time: asked again, the open one comes forward.
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(w.findChildren<ReportDialog *>().size(), 1);
    dialog->close();
    // Polled, since the dialog may stay a child for a while after close() returns.
    QTRY_VERIFY(!w.findChild<ReportDialog *>());

    const QStringList captions = chooseReportFromMenu(w);
    QCOMPARE(captions, (QStringList{u"趋势图"_s, u"合规报告…"_s}));
    QVERIFY(w.findChild<ReportDialog *>() && w.findChild<ReportDialog *>()->isVisible());
}

void TestReportDialog::periodDefaults_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QDate>("from");
    QTest::addColumn<QDate>("to");
    QTest::addColumn<QDate>("picked"); // a day picked afterwards
    QTest::addColumn<QDate>("pickedFrom");
    QTest::addColumn<QDate>("pickedTo");
    // For a Wednesday, dayOfWeek is 3, so monday is today minus 2 days.
    const QDate today = QDate::currentDate();
    const QDate monday = today.addDays(1 - today.dayOfWeek());
    const QDate month(today.year(), today.month(), 1);
    QTest::newRow("day: yesterday")
        << int(ReportDialog::Day) << today.addDays(-1) << today.addDays(-1) << QDate(2026, 2, 28)
        << QDate(2026, 2, 28) << QDate(2026, 2, 28);
    // 31 Dec 2026 is a Thursday; its week runs from Monday 28 Dec to Sunday 3 Jan 2027, across the
    // year's end.
    QTest::newRow("week: last Monday to Sunday")
        << int(ReportDialog::Week) << monday.addDays(-7) << monday.addDays(-1)
        << QDate(2026, 12, 31) << QDate(2026, 12, 28) << QDate(2027, 1, 3);
    // 2028 is a leap year, so the month picked in February ends on the 29th.
    QTest::newRow("month: last calendar month")
        << int(ReportDialog::Month) << month.addMonths(-1) << month.addDays(-1)
        << QDate(2028, 2, 15) << QDate(2028, 2, 1) << QDate(2028, 2, 29);
    // For custom periods a picked start day moves only the start; the end stays at last week's
    // Sunday.
    QTest::newRow("custom: free days")
        << int(ReportDialog::Custom) << monday.addDays(-7) << monday.addDays(-1)
        << QDate(2026, 12, 3) << QDate(2026, 12, 3) << monday.addDays(-1);
}

void TestReportDialog::periodDefaults()
{
    QFETCH(int, kind);
    QFETCH(QDate, from);
    QFETCH(QDate, to);
    QFETCH(QDate, picked);
    QFETCH(QDate, pickedFrom);
    QFETCH(QDate, pickedTo);
    ReportDialog d({});
    d.show();
    auto *box = d.findChild<QComboBox *>(u"periodKind"_s);
    auto *fromEdit = d.findChild<QDateEdit *>(u"fromDate"_s);
    auto *toEdit = d.findChild<QDateEdit *>(u"toDate"_s);
    QVERIFY(box && fromEdit && toEdit);
    box->setCurrentIndex(kind);
    QCOMPARE(fromEdit->date(), from);
    QCOMPARE(toEdit->date(), to);
    QCOMPARE(toEdit->isEnabled(), kind == ReportDialog::Custom);
    QCOMPARE(d.periodFrom(), QDateTime(from, QTime(0, 0)));
    // The end is exclusive: midnight after the last day, so a period ending 28 Feb gives 1 Mar
    // 00:00.
    QCOMPARE(d.periodTo(), QDateTime(to.addDays(1), QTime(0, 0)));
    fromEdit->setDate(picked);
    QCOMPARE(fromEdit->date(), pickedFrom);
    QCOMPARE(toEdit->date(), pickedTo);
}

void TestReportDialog::generatesWhileWindowRuns()
{
    LabFixture fx;
    TfrmMain w(fx.settings);
    w.show();
    TickAndWait(w, w.TimerWSD);
    SlowGenerator gen;
    // Finishes after about 310 ms of 10 ms passes, long enough for the tick below to run during
    // generation.
    gen.finishAt = 30;
    const QString target = fx.dir.filePath(u"月报.pdf"_s);
    SaveAnswer answer(target);
    chooseReportFromMenu(w);
    auto *d = w.findChild<ReportDialog *>();
    QVERIFY(d);
    d->findChild<QComboBox *>(u"periodKind"_s)->setCurrentIndex(ReportDialog::Month);
    QSignalSpy finished(d, &ReportDialog::finished);
    auto *progress = d->findChild<QProgressBar *>(u"progress"_s);
    // What the bar showed before the end: the generator's own figures.
    int during = 0;
    // Only values below 100 are kept, so a positive maximum shows the generator's own figures
    // reached the bar, not just the final 100.
    connect(progress, &QProgressBar::valueChanged, this, [&during](int v) {
        if (v < 100)
            during = qMax(during, v);
    });
    QTest::mouseClick(d->findChild<QPushButton *>(u"generateButton"_s), Qt::LeftButton);
    QVERIFY(d->generating());
    // The window's own ticks go on while the report is made.
    TickAndWait(w, w.TimerWSD);
    QVERIFY(finished.wait(10000));
    QVERIFY(during > 0);
    QCOMPARE(progress->value(), 100);

    QCOMPARE(answer.requests.size(), 1);
    // The suggested file sits directly in the user's Documents folder and ends in .pdf.
    QVERIFY(answer.requests.at(0).suggestedPath.startsWith(
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + u'/'));
    QVERIFY(answer.requests.at(0).suggestedPath.endsWith(u".pdf"_s));
    QCOMPARE(gen.request.pdfPath, target);
    QCOMPARE(gen.request.from, d->periodFrom());
    QCOMPARE(gen.request.to, d->periodTo());
    QVERIFY(!gen.request.user.isEmpty());
    QCOMPARE(d->lastOutcome().status, ReportOutcome::Done);
    const QString status = d->findChild<QLabel *>(u"status"_s)->text();
    const QByteArray sha =
        QCryptographicHash::hash("%PDF-1.4 test", QCryptographicHash::Sha256).toHex();
    // The status names the saved file and the first 16 hex digits of the hash the generator
    // returned.
    QVERIFY2(status.contains(target) && status.contains(QString::fromLatin1(sha.left(16))),
             qPrintable(status));
    shoot(d, u"report-dialog-done.png"_s);
}

void TestReportDialog::cancelStops()
{
    // finishAt stays 0, so the generator runs until cancelled.
    SlowGenerator gen;
    QTemporaryDir dir;
    SaveAnswer answer(dir.filePath(u"report"_s));
    ReportDialog d({});
    d.show();
    QSignalSpy finished(&d, &ReportDialog::finished);
    auto *cancel = d.findChild<QPushButton *>(u"cancelButton"_s);
    // Cancel is enabled only while a report is being generated.
    QVERIFY(!cancel->isEnabled());
    QTest::mouseClick(d.findChild<QPushButton *>(u"generateButton"_s), Qt::LeftButton);
    QTRY_VERIFY(d.findChild<QProgressBar *>(u"progress"_s)->value() > 0);
    QVERIFY(cancel->isEnabled());
    shoot(&d, u"report-dialog-generating.png"_s);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(finished.wait(5000));
    QVERIFY(gen.sawCancel);
    QCOMPARE(d.lastOutcome().status, ReportOutcome::Cancelled);
    // The extension is added to the answered name: "report" becomes "report.pdf".
    QCOMPARE(d.lastPath(), dir.filePath(u"report.pdf"_s));
    QCOMPARE(d.findChild<QLabel *>(u"status"_s)->text(), u"已取消，未保存文件。"_s);
    QVERIFY(d.findChild<QPushButton *>(u"generateButton"_s)->isEnabled());
    QVERIFY(!d.generating());
}

CONSOLE_TEST_MAIN(TestReportDialog)
#include "tst_reportdialog.moc"
