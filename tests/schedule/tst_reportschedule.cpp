// The schedule's periods on the laboratory's wall clock, and its record in the history file: a
// console started after a period ended makes that report once; a restart makes none again.

#include "LabDb.h"
#include "ReportSchedule.h"
#include "ReportScheduler.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace Qt::StringLiterals;

// Tests dueReportPeriod directly on a table of clock times and zones, then ReportScheduler against
// temporary history files. In those tests FakeGenerator replaces the document writer and WallClock
// stands in for the clock. Each scheduler test waits for the check made at start, triggers more
// with look(), and reads report_schedule and escalation_queue back through column().
// realReportOnce instead uses a seeded labsim database with the real generator.
Q_DECLARE_METATYPE(AlarmTransition)

namespace {

QDateTime at(const QString &text, const QTimeZone &zone)
{
    // fromString yields a time without a zone. Rebuilding from its date and time places that
    // wall-clock time in the given zone, not in the zone of the machine running the test.
    const QDateTime local = QDateTime::fromString(text, u"yyyy-MM-dd HH:mm:ss"_s);
    return QDateTime(local.date(), local.time(), zone);
}

// A generator that writes a small file in the generator's place and counts its calls.
struct FakeGenerator {
    // Guards requests and status, since the generator runs on the scheduler's thread while the
    // test reads and changes them.
    std::mutex lock;
    QList<ReportRequest> requests;
    ReportOutcome::Status status = ReportOutcome::Done;

    ReportScheduler::Generator function()
    {
        return [this](const QelvaroSettings &, const ReportRequest &r,
                      const std::function<void(int)> &, const std::atomic<bool> &) {
            ReportOutcome o;
            {
                std::lock_guard g(lock);
                requests << r;
                o.status = status;
            }
            // Any status other than Done is returned with the message and no file.
            if (o.status != ReportOutcome::Done) {
                o.message = u"数据库没有应答"_s;
                return o;
            }
            QFile f(r.pdfPath);
            // The content carries the period's start, so each period's file, and its hash, differ.
            const QByteArray pdf = "%PDF-1.4 " + r.from.toString(Qt::ISODate).toUtf8();
            if (f.open(QIODevice::WriteOnly))
                f.write(pdf);
            o.sha256 = QCryptographicHash::hash(pdf, QCryptographicHash::Sha256).toHex();
            return o;
        };
    }
    int calls()
    {
        std::lock_guard g(lock);
        return requests.size();
    }
};

// The wall clock, moved by the test, read on the scheduler's thread.
struct WallClock {
    std::atomic<qint64> ms{0};
    void set(const QDateTime &t) { ms = t.toMSecsSinceEpoch(); }
    std::function<QDateTime()> function()
    {
        return [this] { return QDateTime::fromMSecsSinceEpoch(ms.load()); };
    }
};

// Uses its own named connection, scoped so that no copy is alive at removeDatabase. It returns an
// empty list when the file cannot be opened or the query fails, for example on a missing table.
QStringList column(const QString &file, const QString &sql)
{
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"probe"_s);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql))
                while (q.next())
                    out << q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(u"probe"_s);
    return out;
}

} // namespace

class TstReportSchedule : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void duePeriod_data();
    void duePeriod();
    void onceAcrossRestarts();
    void failedGenerationTriedAgain();
    void emptyPeriodNotedOnce();
    void realReportOnce();

private:
    // One look of a scheduler on the history file, at the clock's time.
    void look(ReportScheduler &s);
    QelvaroSettings settings(const QString &schedule) const;

    QTemporaryDir m_dir;
};

void TstReportSchedule::initTestCase()
{
    qRegisterMetaType<AlarmTransition>();
    QVERIFY(m_dir.isValid());
}

void TstReportSchedule::duePeriod_data()
{
    QTest::addColumn<QString>("schedule");
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QString>("lastGenerated"); // first day of the newest one done; "" none
    QTest::addColumn<QString>("first");         // of the period owed; "" none
    QTest::addColumn<QString>("end");           // the day after its last
    QTest::addColumn<int>("hours");             // how long it lasted on the clock

    // Shanghai has no daylight saving; the Berlin rows cross the spring and autumn changes.
    const QByteArray cn = "Asia/Shanghai";
    const QByteArray de = "Europe/Berlin";
    // At one second past midnight the 12th has just ended. With nothing recorded, it is owed: 24
    // h.
    QTest::newRow("day, just after midnight") << u"daily"_s << cn << u"2026-12-13 00:00:01"_s
                                              << u""_s << u"2026-12-12"_s << u"2026-12-13"_s << 24;
    // At 23:59:59 the 13th has not ended and the 12th is already made, so nothing is owed.
    QTest::newRow("day, 23:59:59 is still today")
        << u"daily"_s << cn << u"2026-12-13 23:59:59"_s << u"2026-12-12"_s << u""_s << u""_s << 0;
    QTest::newRow("day already made")
        << u"daily"_s << cn << u"2026-12-13 09:00:00"_s << u"2026-12-12"_s << u""_s << u""_s << 0;
    // The last report was made on 20 Nov. Only the newest ended day is owed; the days in between
    // are not made.
    QTest::newRow("weeks off: only the newest day")
        << u"daily"_s << cn << u"2026-12-13 09:00:00"_s << u"2026-11-20"_s << u"2026-12-12"_s
        << u"2026-12-13"_s << 24;
    // The newest day made, the 12th, is after every day that has ended by the 10th, so nothing is
    // owed.
    QTest::newRow("clock set back: no older day")
        << u"daily"_s << cn << u"2026-12-10 09:00:00"_s << u"2026-12-12"_s << u""_s << u""_s << 0;
    // 13 Dec 2026 is a Sunday, so its week (7–13 Dec) has not ended. The week before, 30 Nov–6
    // Dec, is owed: 7 × 24 = 168 h.
    QTest::newRow("week: Sunday night belongs to it")
        << u"weekly"_s << cn << u"2026-12-13 23:59:59"_s << u""_s << u"2026-11-30"_s
        << u"2026-12-07"_s << 168;
    // A period whose end equals now counts as ended; duePeriod checks to <= now.
    QTest::newRow("week: Monday 00:00 ends it")
        << u"weekly"_s << cn << u"2026-12-14 00:00:00"_s << u"2026-11-30"_s << u"2026-12-07"_s
        << u"2026-12-14"_s << 168;
    // 5 Jan 2027 is a Tuesday, so the week owed runs from Monday 28 Dec across the year's end.
    QTest::newRow("week across the new year") << u"weekly"_s << cn << u"2027-01-05 08:00:00"_s
                                              << u""_s << u"2026-12-28"_s << u"2027-01-04"_s << 168;
    // The week of 22 March contains Sunday 28 March 2027, when Berlin moves forward one hour: 168
    // − 1 = 167 h.
    QTest::newRow("week with the spring change (167 h)")
        << u"weekly"_s << de << u"2027-03-29 00:00:01"_s << u"2027-03-15"_s << u"2027-03-22"_s
        << u"2027-03-29"_s << 167;
    // The week of 25 Oct contains Sunday 31 Oct 2027, when Berlin moves back one hour: 169 h.
    QTest::newRow("week with the autumn change (169 h)")
        << u"weekly"_s << de << u"2027-11-01 06:00:00"_s << u""_s << u"2027-10-25"_s
        << u"2027-11-01"_s << 169;
    // 31 Oct 2027 in Berlin lasts 25 h.
    QTest::newRow("day of the autumn change (25 h)")
        << u"daily"_s << de << u"2027-11-01 00:30:00"_s << u""_s << u"2027-10-31"_s
        << u"2027-11-01"_s << 25;
    // December is not over at 23:59:59 on the 31st, so November is owed: 30 × 24 = 720 h.
    QTest::newRow("month on the 31st is not yet over")
        << u"monthly"_s << cn << u"2026-12-31 23:59:59"_s << u""_s << u"2026-11-01"_s
        << u"2026-12-01"_s << 720;
    // Midnight on 1 Jan ends December: 31 × 24 = 744 h.
    QTest::newRow("month of 31 days at the new year")
        << u"monthly"_s << cn << u"2027-01-01 00:00:00"_s << u"2026-11-01"_s << u"2026-12-01"_s
        << u"2027-01-01"_s << 744;
    QTest::newRow("February") << u"monthly"_s << cn << u"2027-03-01 00:10:00"_s << u""_s
                              << u"2027-02-01"_s << u"2027-03-01"_s << 672;
    // 2028 is a leap year, so February has 29 days: 696 h. March has not ended at noon on the
    // 31st, so February is the period owed.
    QTest::newRow("February of a leap year")
        << u"monthly"_s << cn << u"2028-03-31 12:00:00"_s << u"2028-01-01"_s << u"2028-02-01"_s
        << u"2028-03-01"_s << 696;
    // March 2027 in Berlin: 31 × 24 − 1 = 743 h.
    QTest::newRow("month with the spring change")
        << u"monthly"_s << de << u"2027-04-01 00:00:00"_s << u""_s << u"2027-03-01"_s
        << u"2027-04-01"_s << 743;
    QTest::newRow("month already made")
        << u"monthly"_s << cn << u"2027-01-20 00:00:00"_s << u"2026-12-01"_s << u""_s << u""_s << 0;
    // An empty schedule key turns the cadence off, so nothing is ever due.
    QTest::newRow("schedule off") << u""_s << cn << u"2027-01-20 00:00:00"_s << u""_s << u""_s
                                  << u""_s << 0;
}

void TstReportSchedule::duePeriod()
{
    QFETCH(QString, schedule);
    QFETCH(QByteArray, zone);
    QFETCH(QString, now);
    QFETCH(QString, lastGenerated);
    QFETCH(QString, first);
    QFETCH(QString, end);
    QFETCH(int, hours);
    const QTimeZone tz(zone);
    QVERIFY(tz.isValid());
    // An empty lastGenerated parses to an invalid QDate, which stands for no report made yet.
    const std::optional<ReportPeriod> due =
        dueReportPeriod(reportCadenceFromKey(schedule), at(now, tz),
                        QDate::fromString(lastGenerated, Qt::ISODate), tz);
    if (first.isEmpty()) {
        QVERIFY2(!due, due ? qPrintable(due->key()) : "");
        return;
    }
    QVERIFY(due);
    QCOMPARE(due->first.toString(Qt::ISODate), first);
    QCOMPARE(due->end.toString(Qt::ISODate), end);
    // Local midnight to local midnight, whatever the clocks did in between.
    QCOMPARE(due->from.toTimeZone(tz).time(), QTime(0, 0));
    QCOMPARE(due->to.toTimeZone(tz).time(), QTime(0, 0));
    QCOMPARE(due->from.toTimeZone(tz).date().toString(Qt::ISODate), first);
    // secsTo counts elapsed seconds, so the daylight-saving changes show as 167, 169 or 25 h while
    // both ends stay at local midnight.
    QCOMPARE(due->from.secsTo(due->to), qint64(hours) * 3600);
    QVERIFY(due->to <= at(now, tz));
}

QelvaroSettings TstReportSchedule::settings(const QString &schedule) const
{
    QelvaroSettings s;
    s.report.schedule = schedule;
    s.report.folder = m_dir.filePath(u"reports"_s);
    return s;
}

void TstReportSchedule::look(ReportScheduler &s)
{
    // The spy is attached before check(), so it catches the checked signal of this look; it waits
    // up to 10 s.
    QSignalSpy done(&s, &ReportScheduler::checked);
    s.check();
    QVERIFY(done.wait(10000));
}

void TstReportSchedule::onceAcrossRestarts()
{
    const QString file = m_dir.filePath(u"once.db"_s);
    const QTimeZone tz("Asia/Shanghai");
    FakeGenerator gen;
    WallClock clock;
    ReportScheduler::Options o;
    o.clock = clock.function();
    o.zone = tz;
    o.checkMs = 3'600'000; // the test looks by hand
    o.generate = gen.function();

    // Started on Wednesday after a week the console was off: last week's report, once.
    clock.set(at(u"2026-12-16 09:30:00"_s, tz));
    {
        ReportScheduler s(settings(u"weekly"_s), file, o);
        QSignalSpy notes(&s, &ReportScheduler::transition);
        // Attached after construction: it catches the start-up check only if checked is emitted
        // after the constructor returns.
        QSignalSpy first(&s, &ReportScheduler::checked);
        // The look at start needs no timer tick.
        QVERIFY(first.wait(10000));
        QCOMPARE(gen.calls(), 1);
        QCOMPARE(gen.requests.at(0).from, at(u"2026-12-07 00:00:00"_s, tz));
        QCOMPARE(gen.requests.at(0).to, at(u"2026-12-14 00:00:00"_s, tz));
        QCOMPARE(gen.requests.at(0).user, u"schedule"_s);
        // The file is named after the cadence and the period's first day.
        QVERIFY(gen.requests.at(0).pdfPath.endsWith(u"/reports/合规报告_周_2026-12-07.pdf"_s));
        QVERIFY(QFile::exists(gen.requests.at(0).pdfPath));
        QCOMPARE(notes.size(), 1);
        const auto t = notes.at(0).at(0).value<AlarmTransition>();
        QCOMPARE(t.kind, AlarmEventKind::ReportGenerated);
        // The detail names the first and the last day, which is one day before end.
        QVERIFY2(t.detail.startsWith(u"2026-12-07 至 2026-12-13："_s), qPrintable(t.detail));
        // A second look at the same time makes nothing, because the week is recorded.
        look(s);
        QCOMPARE(gen.calls(), 1);
    }
    // A restart the same week makes nothing again.
    {
        ReportScheduler s(settings(u"weekly"_s), file, o);
        look(s);
        QCOMPARE(gen.calls(), 1);
        // Next Monday, the week just ended.
        clock.set(at(u"2026-12-21 00:00:05"_s, tz));
        look(s);
        QCOMPARE(gen.calls(), 2);
        QCOMPARE(gen.requests.at(1).from, at(u"2026-12-14 00:00:00"_s, tz));
    }
    // One row per period made, keyed by its first day.
    QCOMPARE(column(file, u"SELECT first_day FROM report_schedule ORDER BY first_day"_s),
             (QStringList{u"2026-12-07"_s, u"2026-12-14"_s}));
    // No mail_to: nothing queued.
    QCOMPARE(column(file, u"SELECT count(*) FROM escalation_queue"_s).value(0, u"0"_s), u"0"_s);
}

void TstReportSchedule::failedGenerationTriedAgain()
{
    const QString file = m_dir.filePath(u"failed.db"_s);
    const QTimeZone tz("Asia/Shanghai");
    FakeGenerator gen;
    gen.status = ReportOutcome::DatabaseFailed;
    WallClock clock;
    // Five minutes into 2027, December is owed.
    clock.set(at(u"2027-01-01 00:05:00"_s, tz));
    ReportScheduler::Options o;
    o.clock = clock.function();
    o.zone = tz;
    o.checkMs = 3'600'000;
    // With no retry pause, every look tries the failed month again.
    o.retryMinutes = 0;
    o.generate = gen.function();
    ReportScheduler s(settings(u"monthly"_s), file, o);
    QSignalSpy notes(&s, &ReportScheduler::transition);
    QSignalSpy first(&s, &ReportScheduler::checked);
    QVERIFY(first.wait(10000));
    look(s);
    // Tried on each look, told once.
    QCOMPARE(gen.calls(), 2);
    QCOMPARE(notes.size(), 1);
    const auto failed = notes.at(0).at(0).value<AlarmTransition>();
    QCOMPARE(failed.kind, AlarmEventKind::ReportFailed);
    // The detail is the month's label followed by the generator's message.
    QCOMPARE(failed.detail, u"2026年12月：数据库没有应答"_s);
    // A failed generation records nothing, so the month stays owed.
    QVERIFY(column(file, u"SELECT first_day FROM report_schedule"_s).isEmpty());
    // The database answers again: made and recorded.
    gen.status = ReportOutcome::Done;
    look(s);
    QCOMPARE(gen.calls(), 3);
    QCOMPARE(notes.size(), 2);
    QCOMPARE(notes.at(1).at(0).value<AlarmTransition>().kind, AlarmEventKind::ReportGenerated);
    QCOMPARE(column(file, u"SELECT first_day FROM report_schedule"_s),
             QStringList{u"2026-12-01"_s});
}

// A period without readings has no report to make or mail: said once, and not tried again.
void TstReportSchedule::emptyPeriodNotedOnce()
{
    const QString file = m_dir.filePath(u"empty.db"_s);
    FakeGenerator gen;
    gen.status = ReportOutcome::EmptyPeriod;
    WallClock clock;
    clock.set(QDateTime(QDate(2026, 12, 13), QTime(8, 0)));
    ReportScheduler::Options o;
    o.clock = clock.function();
    o.checkMs = 3'600'000;
    o.retryMinutes = 0;
    o.generate = gen.function();
    QelvaroSettings s = settings(u"daily"_s);
    // Recipients and an SMTP URL are set, so only the empty outcome keeps the report out of the
    // queue.
    s.report.mailTo = {u"audit@lab.example.invalid"_s};
    s.escalation.smtpUrl = u"smtp://127.0.0.1:1"_s;
    ReportScheduler sched(s, file, o);
    QSignalSpy notes(&sched, &ReportScheduler::transition);
    QSignalSpy queued(&sched, &ReportScheduler::queued);
    QSignalSpy first(&sched, &ReportScheduler::checked);
    QVERIFY(first.wait(10000));
    look(sched);
    // One call after two looks, even with no retry pause: an empty period is recorded as done.
    QCOMPARE(gen.calls(), 1);
    QCOMPARE(notes.size(), 1);
    QCOMPARE(notes.at(0).at(0).value<AlarmTransition>().kind, AlarmEventKind::ReportFailed);
    QCOMPARE(queued.size(), 0);
    QCOMPARE(column(file, u"SELECT first_day FROM report_schedule"_s),
             QStringList{u"2026-12-12"_s});
    QCOMPARE(column(file, u"SELECT count(*) FROM escalation_queue"_s).value(0, u"0"_s), u"0"_s);
}

// The document itself, from a small lab database: a console started the morning after makes
// yesterday's report once, and a restart leaves it be.
void TstReportSchedule::realReportOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"cotton.db"_s);
    {
        labsim::LabDb lab = labsim::LabDb::create(path);
        lab.seedLab();
        QList<labsim::Reading> rows;
        // A reading every 10 minutes over the 12th makes 144 rows for one sensor. For example, m =
        // 130 gives the time 02:10:00.
        for (int m = 0; m < 24 * 60; m += 10) {
            labsim::Reading r;
            r.sensorId = 65910101;
            r.time = QString::asprintf("2026-12-12 %02d:%02d:00", m / 60, m % 60);
            rows << r;
        }
        lab.addReadings(rows);
    }
    QelvaroSettings s = settings(u"daily"_s);
    // With no o.generate set, the real generator reads this SQLite lab database.
    s.dbDriver = u"QSQLITE"_s;
    s.dbName = path;
    s.alarmHistoryFile = dir.filePath(u"history.db"_s);
    s.report.folder = dir.filePath(u"reports"_s);
    WallClock clock;
    // 08:30 on the 13th: the day of the 12th has ended and is owed.
    clock.set(QDateTime(QDate(2026, 12, 13), QTime(8, 30)));
    ReportScheduler::Options o;
    o.clock = clock.function();
    o.checkMs = 3'600'000;
    const QString pdf = dir.filePath(u"reports/合规报告_日_2026-12-12.pdf"_s);
    {
        ReportScheduler sched(s, s.alarmHistoryFile, o);
        QSignalSpy notes(&sched, &ReportScheduler::transition);
        QSignalSpy first(&sched, &ReportScheduler::checked);
        // Up to 60 s, since the real document is drawn and written.
        QVERIFY(first.wait(60000));
        QCOMPARE(notes.size(), 1);
        const auto t = notes.at(0).at(0).value<AlarmTransition>();
        QVERIFY2(t.kind == AlarmEventKind::ReportGenerated, qPrintable(t.detail));
        QFile f(pdf);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.startsWith("%PDF-"));
        const QByteArray sha = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        // The detail carries the first 12 hex digits of the written file's SHA-256.
        QVERIFY2(t.detail.contains(QString::fromLatin1(sha.left(12))), qPrintable(t.detail));
    }
    // The unchanged modification time shows that the second scheduler did not rewrite the PDF.
    const QDateTime written = QFileInfo(pdf).lastModified();
    {
        ReportScheduler sched(s, s.alarmHistoryFile, o);
        QSignalSpy notes(&sched, &ReportScheduler::transition);
        look(sched);
        QVERIFY(notes.isEmpty());
    }
    QCOMPARE(QFileInfo(pdf).lastModified(), written);
    QCOMPARE(column(s.alarmHistoryFile, u"SELECT first_day FROM report_schedule"_s),
             QStringList{u"2026-12-12"_s});
}

// The document draws with Qt Gui (fonts): a GUI application, offscreen.
QTEST_MAIN(TstReportSchedule)
#include "tst_reportschedule.moc"
