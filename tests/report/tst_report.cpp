// The compliance report from a small lab database with known answers, read back with poppler's
// tools; the register and verification; the command line as an administrator runs it.

#include "LabDb.h"

#include "data/AlarmHistory.h"
#include "data/QelvaroSettings.h"
#include "report/ComplianceReport.h"
#include "report/ReportRegister.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

const QString kLab = u"示范棉花纤维检验实验室"_s;
const QString kNamed = u"东调湿室 北墙"_s;
const QString kComment = u"门未关好，已关闭"_s;

// Runs an external tool and waits up to a minute, killing it if it has not finished by then. It
// returns only standard output, read as UTF-8, and discards standard error. The exit code is
// written out only when the caller passes a place for it.
QString tool(const QString &name, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(name, args);
    if (!p.waitForFinished(60000))
        p.kill();
    if (exitCode)
        *exitCode = p.exitCode();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// With -layout, pdftotext keeps a table row's cells on one line separated by spaces, which the
// summary regexes depend on. A page of 0 extracts the whole document; a positive page sets -f and
// -l to that one page. The trailing "-" sends the text to standard output.
QString pdfText(const QString &pdf, int page = 0)
{
    QStringList args{u"-layout"_s};
    if (page > 0)
        args << u"-f"_s << QString::number(page) << u"-l"_s << QString::number(page);
    return tool(u"pdftotext"_s, args << pdf << u"-"_s);
}

// Builds a timestamp on the lab's single day with a zero-padded hour and minute; for example,
// at(9, 5) ends in "09:05:00".
QString at(int hour, int minute)
{
    return u"2026-12-01 %1:%2:00"_s.arg(hour, 2, 10, QChar(u'0')).arg(minute, 2, 10, QChar(u'0'));
}

// A lab of one day, 2026-12-01:
//   65910101 (watched): a reading each minute, temperature out 10:00 to 10:04 (five readings),
//            none from 14:00 to 14:59 (a gap from 14:09, the gap limit after 13:59, to 15:00);
//   65910201 (named): a reading every five minutes, all in tolerance;
//   65920101: out at every other minute, 720 excursions (a table over several pages);
//   65910102 (watched) has no readings at all.
struct Lab {
    // The directory must be declared before path and history, because members are initialised in
    // declaration order and both call dir.filePath.
    QTemporaryDir dir;
    QString path = dir.filePath(u"cotton.db"_s);
    QString history = dir.filePath(u"history.db"_s);

    Lab()
    {
        labsim::LabDb lab = labsim::LabDb::create(path);
        lab.seedLab();
        lab.setLabInfo(12, kLab, u"示范纤维检验所"_s);
        QList<labsim::Reading> rows;
        qint64 id = 0;
        // A reading within tolerance stores 20.4 °C and 64.0 %RH. One outside stores 22.5 °C,
        // whose stored deviation of 2.5 equals 22.5 − 20.0, and 70.1 %RH, each with its eligible
        // flag cleared.
        const auto add = [&](qint64 sensor, const QString &time, bool tempOk, bool moistOk) {
            labsim::Reading r;
            r.sensorId = sensor;
            r.id = ++id;
            r.time = time;
            r.temperature = tempOk ? 20.4 : 22.5;
            r.temperatureEligible = tempOk ? 1 : 0;
            r.temperatureStdDif = tempOk ? 0 : 2.5;
            r.moisture = moistOk ? 64.0 : 70.1;
            r.moistureEligible = moistOk ? 1 : 0;
            r.moistureStdDif = moistOk ? 0 : 6.1;
            rows << r;
        };
        // One pass per minute of the day, 1440 in all. The three sensors get 1380, 288 and 1440
        // rows, so 3108 rows go into the one transaction below.
        for (int m = 0; m < 24 * 60; ++m) {
            const int h = m / 60, mm = m % 60;
            // Skipping hour 14 removes 60 readings from 65910101. The 10:00 to 10:04 readings (mm
            // < 5) are its five temperature failures.
            if (h != 14)
                add(65910101, at(h, mm), !(h == 10 && mm < 5), true);
            if (mm % 5 == 0)
                add(65910201, at(h, mm), true, true);
            // Moisture is in tolerance on even minutes only, which gives the 720 excursions that
            // spread the excursion table over several pages.
            add(65920101, at(h, mm), true, m % 2 == 0);
        }
        lab.exec(u"BEGIN"_s);
        lab.addReadings(rows);
        lab.exec(u"COMMIT"_s);
    }

    // The settings the report uses directly. staleMinutes decides where the 14:00 gap is counted
    // from, and the sensor name entry is why 65910201 is found by kNamed rather than by its
    // number.
    QelvaroSettings settings() const
    {
        QelvaroSettings s;
        s.dbDriver = u"QSQLITE"_s;
        s.dbName = path;
        s.alarmHistoryFile = history;
        s.staleMinutes = 10;
        s.sensorNames.insert(u"65910201"_s, kNamed);
        return s;
    }

    // The same settings as a file for the program.
    QString ini(const QString &database = {}) const
    {
        // The file name ends in 0 for the lab's own database and 1 for any other, so the two
        // variants can sit side by side in the lab folder.
        const QString file = dir.filePath(u"qelvaro-%1.ini"_s.arg(database.isEmpty() ? 0 : 1));
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        // Writes the same keys settings() sets, except that a non-empty database argument replaces
        // the lab database's path.
        f.write(
            u"[database]\ndriver=QSQLITE\nname=%1\n[alarm]\nhistory_file=%2\nstale_minutes=10\n"
            "[sensors]\n65910201=%3\n"_s.arg(database.isEmpty() ? path : database, history, kNamed)
                .toUtf8());
        return file;
    }

    // An acknowledged and cleared climate alarm of 65910101 at 10:00.
    void writeAlarms() const
    {
        // One Climate transition is reused for all three events: raised at 10:00, acknowledged 90
        // s later with a user and comment, and cleared 360 s after the raise.
        AlarmHistory h({history, 0});
        const QDateTime since = QDateTime::fromString(at(10, 0), u"yyyy-MM-dd HH:mm:ss"_s);
        AlarmTransition t;
        t.monitor = AlarmMonitor::Climate;
        t.sensors = {u"65910101"_s};
        t.since = since;
        t.at = since;
        t.kind = AlarmEventKind::Raised;
        t.detail = u"65910101"_s;
        h.append(t);
        t.at = since.addSecs(90);
        t.kind = AlarmEventKind::Acknowledged;
        t.user = u"zhangwei"_s;
        t.comment = kComment;
        h.append(t);
        t.at = since.addSecs(360);
        t.kind = AlarmEventKind::Cleared;
        // The user and comment are emptied so the cleared event does not carry over the
        // acknowledgement's values.
        t.user.clear();
        t.comment.clear();
        h.append(t);
        // A failed flush returns from this helper with the failure recorded; the caller carries on
        // regardless.
        QVERIFY(h.flush());
    }
};

// Covers one whole day, from one midnight to the next. The two watched sensors are listed first in
// the summary, and an empty csv path means no CSV is requested.
ReportRequest dayRequest(const QString &pdf, const QString &csv = {})
{
    ReportRequest r;
    r.from = QDate(2026, 12, 1).startOfDay();
    r.to = QDate(2026, 12, 2).startOfDay();
    r.pdfPath = pdf;
    r.csvPath = csv;
    r.user = u"liming"_s;
    r.watchedSensors = {u"65910101"_s, u"65910102"_s};
    return r;
}

// As the window and the schedule do: on a thread that is not the application's.
ReportOutcome generate(const QelvaroSettings &s, const ReportRequest &r, QList<int> *progress = {},
                       int cancelAt = 101)
{
    // The worker writes outcome and progress through references. Joining right away blocks the
    // caller, so nothing else touches them meanwhile, and makes the writes visible afterwards.
    ReportOutcome outcome;
    std::atomic<bool> cancel{false};
    std::thread t([&] {
        outcome = GenerateComplianceReport(
            s, r,
            [&](int p) {
                if (progress)
                    progress->append(p);
                // Progress runs up to 100, so the default cancelAt of 101 never sets the flag. A
                // smaller value cancels at the first report of that percentage or more.
                if (p >= cancelAt)
                    cancel = true;
            },
            cancel);
    });
    t.join();
    return outcome;
}

// A copy of the report with one figure changed: the same id, other bytes.
QString changedCopy(const QString &pdf)
{
    QFile f(pdf);
    f.open(QIODevice::ReadOnly);
    QByteArray bytes = f.readAll();
    // Only the first "/Length " entry is touched. Its first digit is swapped between 1 and 2, and
    // any other digit becomes 1; for example, "/Length 1534" becomes "/Length 2534". The embedded
    // report id is left intact, so only the hash differs.
    const qsizetype digit = bytes.indexOf("/Length ") + 8;
    bytes[digit] = bytes[digit] == '1' ? '2' : '1';
    const QString path = QFileInfo(pdf).dir().filePath(u"changed.pdf"_s);
    QFile c(path);
    c.open(QIODevice::WriteOnly);
    c.write(bytes);
    return path;
}

// exitCode stays -1 unless the program ended normally.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run program(const QString &ini, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QELVARO_CONFIG"_s, ini);
    // No display of any kind: the command must not need one.
    env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
    // With a display-based platform plugin selected and no display named, any attempt by the
    // command to start a GUI fails.
    env.remove(u"DISPLAY"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(QELVARO_PROGRAM), args);
    if (!p.waitForFinished(120000))
        p.kill();
    // A crash or a kill after the two-minute wait reports -1, which matches none of the expected
    // codes.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TstReport : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void documentReadBack();
    void failuresLeaveNothing_data();
    void failuresLeaveNothing();
    void verify();
    void commandLine_data();
    void commandLine();
    void commandLineVerify();

private:
    // Built together with the test object, before initTestCase, so every test shares one lab
    // database and one alarm history.
    Lab m_lab;
    QString m_pdf;
    ReportOutcome m_outcome;
    QList<int> m_progress;
};

void TstReport::initTestCase()
{
    for (const char *t : {"pdftotext", "pdffonts", "pdfinfo"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(t)).isEmpty(), t);
    // The alarms are written before the report is generated so the first sensor's page can show
    // them.
    m_lab.writeAlarms();
    m_pdf = m_lab.dir.filePath(u"day.pdf"_s);
    m_outcome = generate(m_lab.settings(), dayRequest(m_pdf, m_lab.dir.filePath(u"day.csv"_s)),
                         &m_progress);
    QVERIFY2(m_outcome.status == ReportOutcome::Done, qPrintable(m_outcome.message));
}

void TstReport::documentReadBack()
{
    // A4, PDF/A-1 (PDF 1.4), every page counted.
    const QString info = tool(u"pdfinfo"_s, {m_pdf});
    // 595 x 842 points is the A4 page size that pdfinfo reports.
    QVERIFY2(info.contains(u"595 x 842 pts (A4)"_s), qPrintable(info));
    QVERIFY2(QRegularExpression(u"PDF version:\\s+1\\.4\n"_s).match(info).hasMatch(),
             qPrintable(info));
    const QRegularExpressionMatch pages = QRegularExpression(u"Pages:\\s+(\\d+)"_s).match(info);
    QVERIFY(pages.hasMatch());
    QCOMPARE(pages.captured(1).toInt(), m_outcome.pages);
    // The summary, four sensor pages, and 720 excursions need several more.
    QVERIFY2(m_outcome.pages >= 8, qPrintable(info));
    // The watched sensor without readings still counts as one of the four.
    QCOMPARE(m_outcome.sensors, 4);

    // Every font embedded, Chinese included.
    const QStringList fonts = tool(u"pdffonts"_s, {m_pdf}).split(u'\n', Qt::SkipEmptyParts).mid(2);
    QVERIFY(!fonts.isEmpty());
    for (const QString &line : fonts) {
        const QStringList f = line.split(QRegularExpression(u"\\s+"_s), Qt::SkipEmptyParts);
        // Columns are counted from the end because a font's type can contain spaces. Reading
        // backwards, the object id and generation, then uni and sub, come after the emb column,
        // which sits fifth from the end.
        QVERIFY2(f.size() >= 6 && f[f.size() - 5] == u"yes"_s, qPrintable(line));
    }

    const QString summary = pdfText(m_pdf, 1);
    for (const QString &s : {kLab, u"2026-12-01 00:00 至 2026-12-02 00:00"_s, u"liming"_s,
                             u"Qelvaro 2."_s, u"20.0 ± 2.0 °C"_s, u"65.0 ± 4.0 %RH"_s, kNamed,
                             u"缺测就是缺测"_s, u"数据库自身的判定"_s})
        QVERIFY2(summary.contains(s), qPrintable(u"missing \"%1\" in:\n%2"_s.arg(s, summary)));
    // 65910101: covered 24 h minus 51 min of gap; temperature out five minutes of that;
    // one excursion. Its line: name, id, watched, readings, coverage, shares, excursions.
    const QRegularExpression first(
        u"65910101\\s+65910101\\s+是\\s+1380\\s+96\\.46 %\\s+99\\.64 %\\s+100\\.00 %\\s+99\\.64 %\\s+1\\s"_s);
    // Coverage is (1440 − 51) / 1440 = 96.46 %. The temperature share is 1375 / 1380 = 99.64 %,
    // since five of the 1380 readings are out.
    QVERIFY2(first.match(summary).hasMatch(), qPrintable(summary));
    // A watched sensor without readings: listed, nothing counted as in tolerance.
    QVERIFY2(QRegularExpression(u"65910102\\s+65910102\\s+是\\s+0\\s+0\\.00 %\\s+—\\s+—\\s+—"_s)
                 .match(summary)
                 .hasMatch(),
             qPrintable(summary));
    QVERIFY2(
        QRegularExpression(
            u"65920101\\s+65920101\\s+1440\\s+100\\.00 %\\s+100\\.00 %\\s+50\\.00 %\\s+50\\.00 %\\s+720\\s"_s)
            .match(summary)
            .hasMatch(),
        qPrintable(summary));
    // Watched sensors first, then the others by number.
    const qsizetype w1 = summary.indexOf(u"65910101"_s), w2 = summary.indexOf(u"65910102"_s),
                    named = summary.indexOf(kNamed), other = summary.indexOf(u"65920101"_s);
    // indexOf finds first occurrences, so each position is where that sensor first appears on the
    // summary page.
    QVERIFY2(w1 < w2 && w2 < named && named < other, qPrintable(summary));

    // The first sensor's page: its excursion and its alarm history with the comment.
    const QString text = pdfText(m_pdf);
    // The excursion begins with the 10:00 reading, and +2.50 is its temperature deviation.
    QVERIFY2(text.contains(u"2026-12-01 10:00:00"_s) && text.contains(u"+2.50"_s),
             qPrintable(text));
    QVERIFY2(text.contains(u"zhangwei"_s) && text.contains(kComment), qPrintable(text));
    QVERIFY2(text.contains(u"解除"_s), qPrintable(text));
    // The long table goes on over pages, its header on each: the last page has rows and header.
    const QString last = pdfText(m_pdf, m_outcome.pages);
    // The header text and row number 720 both on the final page show the table continued there
    // with its header repeated.
    QVERIFY2(last.contains(u"序号"_s) && last.contains(u"720"_s), qPrintable(last));
    // The report id on every page's footer and in the metadata.
    QFile f(m_pdf);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString id = ReportIdInPdf(f.readAll());
    QVERIFY(!id.isEmpty());
    QVERIFY2(last.contains(id), qPrintable(last));

    // The CSV beside it, progress up to 100 in order.
    QFile csv(m_lab.dir.filePath(u"day.csv"_s));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // The CSV starts with the UTF-8 byte order mark.
    QVERIFY(csv.readAll().startsWith("\xEF\xBB\xBF"));
    QVERIFY(!m_progress.isEmpty());
    QCOMPARE(m_progress.last(), 100);
    // Progress may repeat values but never goes back.
    QVERIFY(std::is_sorted(m_progress.cbegin(), m_progress.cend()));
}

void TstReport::failuresLeaveNothing_data()
{
    QTest::addColumn<QString>("database"); // empty: the lab's
    QTest::addColumn<QString>("folder");   // where the report goes, under the lab's folder
    QTest::addColumn<int>("day");          // of December
    QTest::addColumn<int>("cancelAt");
    QTest::addColumn<int>("status");
    QTest::newRow("database missing")
        << u"missing.db"_s << QString() << 1 << 101 << int(ReportOutcome::DatabaseFailed);
    // The lab holds readings for day 1 only, so day 5 has none.
    QTest::newRow("day without readings")
        << QString() << QString() << 5 << 101 << int(ReportOutcome::EmptyPeriod);
    QTest::newRow("folder missing")
        << QString() << u"no/such/folder"_s << 1 << 101 << int(ReportOutcome::WriteFailed);
    // These two rows differ only in the progress percentage at which the cancel flag is set.
    QTest::newRow("cancelled before drawing")
        << QString() << QString() << 1 << 30 << int(ReportOutcome::Cancelled);
    QTest::newRow("cancelled while drawing")
        << QString() << QString() << 1 << 50 << int(ReportOutcome::Cancelled);
}

void TstReport::failuresLeaveNothing()
{
    QFETCH(QString, database);
    QFETCH(QString, folder);
    QFETCH(int, day);
    QFETCH(int, cancelAt);
    QFETCH(int, status);
    QTemporaryDir out;
    QelvaroSettings s = m_lab.settings();
    // A database named inside the fresh temporary folder does not exist yet; the test then checks
    // that it was not created.
    if (!database.isEmpty())
        s.dbName = out.filePath(database);
    // A history file of its own per row lets the test confirm that a failed report was never
    // registered.
    const QString history = out.filePath(u"history.db"_s);
    s.alarmHistoryFile = history;
    const QString pdf = out.filePath(folder.isEmpty() ? u"r.pdf"_s : folder + u"/r.pdf"_s);
    ReportRequest r = dayRequest(pdf, out.filePath(u"r.csv"_s));
    r.from = QDate(2026, 12, day).startOfDay();
    r.to = r.from.addDays(1);
    const ReportOutcome o = generate(s, r, nullptr, cancelAt);
    QCOMPARE(int(o.status), status);
    QVERIFY(!o.message.isEmpty());
    // Not written, not half-written, not registered, and the database never created.
    const QStringList left = QDir(out.path()).entryList(QDir::Files);
    // Any leftover file whose name contains pdf, csv or missing fails the row; history.db matches
    // none of these.
    QVERIFY2(left.filter(QRegularExpression(u"pdf|csv|missing"_s)).isEmpty(),
             qPrintable(left.join(u", "_s)));
    if (QFile::exists(history)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"count"_s);
        db.setDatabaseName(history);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(u"select count(*) from report_register"_s) && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // The query and database handles are released first, because removeDatabase warns while a
        // connection is still in use.
        q = QSqlQuery();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(u"count"_s);
    }
}

void TstReport::verify()
{
    ReportVerification v = VerifyReport(m_pdf, m_lab.history);
    QCOMPARE(v.verdict, ReportVerification::Unchanged);
    QCOMPARE(v.sha256, m_outcome.sha256);
    QCOMPARE(v.record.from, QDate(2026, 12, 1).startOfDay());
    QCOMPARE(v.record.to, QDate(2026, 12, 2).startOfDay());
    QCOMPARE(v.record.user, u"liming"_s);
    QCOMPARE(v.record.pages, m_outcome.pages);
    QCOMPARE(v.record.fileName, u"day.pdf"_s);

    // The altered copy keeps the same id, so the registered record is found and still holds the
    // original hash.
    v = VerifyReport(changedCopy(m_pdf), m_lab.history);
    QCOMPARE(v.verdict, ReportVerification::Changed);
    QCOMPARE(v.record.sha256, m_outcome.sha256);

    // A report of another installation: another register.
    QTemporaryDir other;
    // A separate history file stands for another installation's register.
    QelvaroSettings s = m_lab.settings();
    s.alarmHistoryFile = other.filePath(u"history.db"_s);
    const QString foreignPdf = other.filePath(u"foreign.pdf"_s);
    QCOMPARE(generate(s, dayRequest(foreignPdf)).status, ReportOutcome::Done);
    QCOMPARE(VerifyReport(foreignPdf, s.alarmHistoryFile).verdict, ReportVerification::Unchanged);
    v = VerifyReport(foreignPdf, m_lab.history);
    QCOMPARE(v.verdict, ReportVerification::Foreign);
    QVERIFY(!v.reportId.isEmpty());
    // Any other PDF.
    const QString plain = other.filePath(u"plain.pdf"_s);
    {
        // The closing brace destroys the painter and writer, which finishes the PDF before it is
        // verified.
        QPdfWriter w(plain);
        QPainter p(&w);
        p.drawText(100, 100, u"not a report"_s);
    }
    v = VerifyReport(plain, m_lab.history);
    QCOMPARE(v.verdict, ReportVerification::Foreign);
    QVERIFY(v.reportId.isEmpty());
    // A path with no file behind it is Unreadable rather than Foreign.
    QCOMPARE(VerifyReport(other.filePath(u"none.pdf"_s), m_lab.history).verdict,
             ReportVerification::Unreadable);
}

void TstReport::commandLine_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("missingDatabase");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // in stderr
    const QStringList day{u"--from"_s, u"2026-12-01"_s, u"--to"_s, u"2026-12-02"_s};
    QTest::newRow("one day") << day << false << 0 << QString();
    QTest::newRow("no --out") << day << false << 2 << u"--out are required"_s;
    QTest::newRow("bad date") << QStringList{u"--from"_s, u"2026-13-01"_s, u"--to"_s,
                                             u"2026-12-02"_s}
                              << false << 2 << u"YYYY-MM-DD"_s;
    // Equal dates are rejected, so --to must come strictly after --from.
    QTest::newRow("to before from")
        << QStringList{u"--from"_s, u"2026-12-02"_s, u"--to"_s, u"2026-12-02"_s} << false << 2
        << u"after --from"_s;
    QTest::newRow("unknown argument")
        << day + QStringList{u"--pages"_s, u"3"_s} << false << 2 << u"unknown argument"_s;
    // Exit codes as these rows expect them: 0 on success, 2 for bad arguments, 1 when the database
    // fails and 3 when the period is empty.
    QTest::newRow("database missing") << day << true << 1 << u"数据库没有应答"_s;
    QTest::newRow("empty period") << QStringList{u"--from"_s, u"2026-12-05"_s, u"--to"_s,
                                                 u"2026-12-07"_s}
                                  << false << 3 << u"没有任何读数"_s;
}

void TstReport::commandLine()
{
    QFETCH(QStringList, args);
    QFETCH(bool, missingDatabase);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QTemporaryDir out;
    const QString pdf = out.filePath(u"cli.pdf"_s);
    // Only the "no --out" row omits the output paths; every other row gets both --out and --csv.
    if (QLatin1String(QTest::currentDataTag()) != "no --out"_L1)
        args << u"--out"_s << pdf << u"--csv"_s << out.filePath(u"cli.csv"_s);
    const Run r = program(m_lab.ini(missingDatabase ? out.filePath(u"none.db"_s) : QString()),
                          QStringList{u"--report"_s} + args);
    QVERIFY2(r.exitCode == exitCode, qPrintable(r.out + r.err));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    // Both files must exist exactly when the command succeeded, and never after any failure.
    QCOMPARE(QFile::exists(pdf), exitCode == 0);
    QCOMPARE(QFile::exists(out.filePath(u"cli.csv"_s)), exitCode == 0);
    if (exitCode == 0) {
        QVERIFY2(r.out.contains(u"sha256: "_s), qPrintable(r.out));
        QVERIFY(pdfText(pdf, 1).contains(kLab));
    }
}

void TstReport::commandLineVerify()
{
    const QString ini = m_lab.ini();
    Run r = program(ini, {u"--verify-report"_s, m_pdf});
    QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
    QVERIFY2(r.out.contains(u"result: unchanged"_s) &&
                 r.out.contains(u"2026-12-01 up to 2026-12-02"_s),
             qPrintable(r.out));
    // changedCopy writes changed.pdf beside the report, overwriting the copy verify() left there.
    r = program(ini, {u"--verify-report"_s, changedCopy(m_pdf)});
    QVERIFY2(r.exitCode == 1 && r.out.contains(u"CHANGED"_s), qPrintable(r.out + r.err));
    // The CSV is readable but carries no report id, which gives exit code 3.
    r = program(ini, {u"--verify-report"_s, m_lab.dir.filePath(u"day.csv"_s)});
    QVERIFY2(r.exitCode == 3 && r.out.contains(u"FOREIGN"_s), qPrintable(r.out + r.err));
    // Without a file argument the command prints its usage and exits with 2.
    r = program(ini, {u"--verify-report"_s});
    QVERIFY2(r.exitCode == 2 && r.err.contains(u"usage"_s), qPrintable(r.out + r.err));
}

QTEST_MAIN(TstReport)
#include "tst_report.moc"
