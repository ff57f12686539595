/*
 * Exercises the alarm history from writing to export. AlarmHistory takes transitions through
 * append and stores them in an SQLite file; AlarmHistoryModel reads them back newest first, page
 * by page, and writes CSV; AlarmHistoryExport writes the same CSV on its own thread. Helpers build
 * transitions, fill files directly through a second SQLite connection, read every page, and cap
 * the process's file size to act as a full disk. The tests check restarts, purging at start and on
 * a timer, single problem messages for damaged, locked, unwritable or newer files without holding
 * the caller, and exports that match byte for byte or leave no partial file.
 */
#include "AlarmHistory.h"
#include "AlarmHistoryExport.h"
#include "AlarmHistoryModel.h"
#include "QelvaroSettings.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>

namespace {

// Only time, monitor, kind and detail are set; tests fill sensors, user, since, until or comment
// themselves where they need them.
AlarmTransition transition(const QDateTime &at, AlarmMonitor m, AlarmEventKind k,
                           const QString &detail = {})
{
    AlarmTransition t;
    t.at = at;
    t.monitor = m;
    t.kind = k;
    t.detail = detail;
    return t;
}

// lockWaitMs is 200 for every test unless it overrides the value, as
// unusableFileSkippedWithOneMessage does with 2000.
AlarmHistory::Options options(const QString &path, int keepDays = 365)
{
    AlarmHistory::Options o;
    o.path = path;
    o.keepDays = keepDays;
    o.lockWaitMs = 200;
    return o;
}

// Another program's connection to a file, straight through SQLite.
struct OtherConnection {
    sqlite3 *db = nullptr;
    explicit OtherConnection(const QString &path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &db);
    }
    ~OtherConnection() { sqlite3_close(db); }
    // sqlite3_exec runs each statement in sql in turn, so one call can begin a transaction and
    // leave it open for as long as this connection lives.
    bool exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    // Returns the first column of the first row as text, or an empty string when preparing fails
    // or there is no row; finalizing a null statement does nothing.
    QString text(const char *sql)
    {
        sqlite3_stmt *st = nullptr;
        QString out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        return out;
    }
};

// Everything the model can fetch, newest first.
QList<AlarmHistoryEntry> readAll(const QString &path, const AlarmHistoryFilter &f = {})
{
    // fetchMore is repeated until canFetchMore is false, so the list holds every row and not only
    // the first page.
    AlarmHistoryModel m(path);
    m.setFilter(f);
    while (m.canFetchMore())
        m.fetchMore();
    QList<AlarmHistoryEntry> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.entry(r);
    return out;
}

// A history that was opened, written and closed again.
void writeHistory(const QString &path, const QList<AlarmTransition> &ts)
{
    // The history is destroyed on return, so the file is closed before the caller reopens it or
    // writes to it through another connection.
    AlarmHistory h(options(path, 0));
    for (const AlarmTransition &t : ts)
        h.append(t);
    QVERIFY(h.flush());
}

// n entries written straight into a history file, one second apart in runs of `perSecond`;
// entry i has detail "i".
void fillHistory(const QString &path, int n, const QDateTime &first, int perSecond)
{
    OtherConnection other(path);
    // The recursive query counts i from 0 to n-1, and integer division groups the times: with
    // perSecond 7, entries 0 to 6 share the first second and entry 449 lands 64 s after first. The
    // alarm_history table must already exist, so callers run writeHistory first.
    const QByteArray sql = QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
        "INSERT INTO alarm_history (at_ms, monitor, kind, detail) "
        "SELECT %2 + (i / %3) * 1000, 'pool', 'raised', i FROM n")
        .arg(n - 1).arg(first.toMSecsSinceEpoch()).arg(perSecond).toUtf8();
    QVERIFY(other.exec(sql.constData()));
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file in a folder, hidden ones (a temporary file left behind) included.
QStringList filesIn(const QString &folder)
{
    // Hidden and System are included so that a dot-named temporary file left beside an export also
    // counts.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// Writes beyond `bytes` fail in this process while it lives, as on a full disk.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored so that a write past the limit fails instead of ending the process; only
    // the soft limit is lowered, and both are put back by the destructor.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit l = m_old;
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_old{};
    void (*m_signal)(int) = nullptr;
};

} // namespace

class TestAlarmHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void survivesRestart();
    void oldEntriesDroppedAtStart();
    void oldEntriesDroppedWhileRunning();
    void damagedFileMovedAside_data();
    void damagedFileMovedAside();
    void unusableFileSkippedWithOneMessage_data();
    void unusableFileSkippedWithOneMessage();
    void writeLockedLaterLosesOnlyThoseEntries();
    void newerSchemaLeftAlone();
    void pagesAreNewestFirstAcrossEqualTimes();
    void filters();
    void csvBytes();
    void csvTimesAcrossZoneChanges_data();
    void csvTimesAcrossZoneChanges();
    void csvFormulasShownAsText_data();
    void csvFormulasShownAsText();
    void exportOnItsOwnThread();
    void exportCancelledLeavesNoFile();
    void exportFailureLeavesNoFile_data();
    void exportFailureLeavesNoFile();
    void settings();

private:
    QTemporaryDir m_dir;
    // All tests share one temporary folder, so each uses a file name of its own.
    QString path(const char *name) const { return m_dir.filePath(QLatin1String(name)); }
};

void TestAlarmHistory::survivesRestart()
{
    const QString file = path("restart/history.db"); // the folder does not exist yet
    const QDateTime t0 = QDateTime::currentDateTime().addSecs(-3600);
    AlarmTransition raised = transition(t0, AlarmMonitor::Climate, AlarmEventKind::Raised,
                                        QStringLiteral("3, 7"));
    raised.sensors = {QStringLiteral("3"), QStringLiteral("7")};
    raised.since = t0;
    AlarmTransition shelved = transition(t0.addSecs(60), AlarmMonitor::Climate, AlarmEventKind::Shelved);
    shelved.user = QStringLiteral("张三");
    shelved.since = t0;
    shelved.until = t0.addSecs(60 + 3600);
    {
        AlarmHistory h(options(file));
        QSignalSpy problems(&h, &AlarmHistory::problem);
        h.append(raised);
        h.append(shelved);
        QVERIFY(h.flush());
        // Letting queued events run first means a problem signal sent from elsewhere would be
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(problems.count(), 0);
    }
    {
        AlarmHistory h(options(file));
        h.append(transition(t0.addSecs(120), AlarmMonitor::Pool, AlarmEventKind::Cleared));
        QVERIFY(h.flush());
    }
    // Newest first: the cleared pool entry from the second run, then the shelved and raised
    // climate entries from the first.
    const auto rows = readAll(file);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0].monitorKey, QStringLiteral("pool"));
    QCOMPARE(rows[1].kindKey, QStringLiteral("shelved"));
    QCOMPARE(rows[1].user, QStringLiteral("张三"));
    QCOMPARE(rows[1].until, shelved.until);
    QCOMPARE(rows[2].kindKey, QStringLiteral("raised"));
    QCOMPARE(rows[2].at, t0);
    QCOMPARE(rows[2].since, t0);
    QVERIFY(!rows[2].until.isValid());
    // The two-element sensor list comes back joined with a comma and a space.
    QCOMPARE(rows[2].sensors, QStringLiteral("3, 7"));
    QCOMPARE(rows[2].detail, QStringLiteral("3, 7"));

    // Shared with other units: WAL, and this unit's version as its own row.
    OtherConnection other(file);
    // WAL mode is stored in the file, so a separate connection opened afterwards still reports it.
    QCOMPARE(other.text("PRAGMA journal_mode"), QStringLiteral("wal"));
    QCOMPARE(other.text("SELECT version FROM schema_versions WHERE unit = 'alarm_history'"),
             QString::number(AlarmHistorySchema::kVersion));
}

void TestAlarmHistory::oldEntriesDroppedAtStart()
{
    const QString file = path("old.db");
    const QDateTime now = QDateTime::currentDateTime();
    {
        AlarmHistory h(options(file, 365));
        // With keepDays 365, the entries 400 and 366 days old are due to go and those 364 and 1
        // day old stay.
        for (int days : {400, 366, 364, 1})
            h.append(transition(now.addDays(-days), AlarmMonitor::Sampling, AlarmEventKind::Raised,
                                QString::number(days)));
        QVERIFY(h.flush());
        // Dropped at start, not as written.
        QCOMPARE(readAll(file).size(), 4);
    }
    AlarmHistory h(options(file, 365));
    // The reads right after this flush rely on the purge at opening having finished by then.
    QVERIFY(h.flush());
    const auto rows = readAll(file);
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows[0].detail, QStringLiteral("1"));
    QCOMPARE(rows[1].detail, QStringLiteral("364"));
}

void TestAlarmHistory::oldEntriesDroppedWhileRunning()
{
    // Kept open "over a day": the purge period stands at 50 ms, and the wall clock the age is
    // counted from jumps ahead.
    const QString file = path("daily.db");
    const QDateTime now = QDateTime::currentDateTime();
    // A shared atomic lets the test move the clock that the history's copy of the lambda reads.
    auto ahead = std::make_shared<std::atomic<qint64>>(0); // seconds
    AlarmHistory::Options o = options(file, 1);
    o.purgeEvery = std::chrono::milliseconds(50);
    o.now = [ahead] { return QDateTime::currentDateTime().addSecs(ahead->load()); };
    AlarmHistory h(o);
    h.append(transition(now.addSecs(-12 * 3600), AlarmMonitor::Pool, AlarmEventKind::Raised,
                        QStringLiteral("12h")));
    h.append(transition(now.addSecs(-3600), AlarmMonitor::Pool, AlarmEventKind::Cleared,
                        QStringLiteral("1h")));
    QVERIFY(h.flush());
    // 300 ms spans about six purge periods of 50 ms.
    QTest::qWait(300); // purges come and go: both are younger than a day
    QCOMPARE(readAll(file).size(), 2);

    // Thirteen hours ahead, the 12 h entry is 25 h old and goes under keepDays 1, while the 1 h
    // entry is 14 h old and stays.
    ahead->store(13 * 3600);
    QTRY_COMPARE(readAll(file).size(), 1);
    QCOMPARE(readAll(file)[0].detail, QStringLiteral("1h"));
    // Appends after a purge are still written.
    h.append(transition(now, AlarmMonitor::Pool, AlarmEventKind::Raised, QStringLiteral("now")));
    QVERIFY(h.flush());
    QCOMPARE(readAll(file).size(), 2);
}

void TestAlarmHistory::damagedFileMovedAside_data()
{
    QTest::addColumn<bool>("garbage"); // true: not a database at all; false: pages overwritten
    QTest::newRow("not a database") << true;
    QTest::newRow("damaged pages") << false;
}

void TestAlarmHistory::damagedFileMovedAside()
{
    QFETCH(bool, garbage);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("history.db"));
    if (garbage) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 45 bytes repeated 200 times give 9000 bytes with no SQLite header.
        f.write(QByteArray("these are not the alarms you are looking for\n").repeated(200));
    } else {
        writeHistory(file, {});
        // 2000 rows make the file larger than the 20 pages checked below.
        fillHistory(file, 2000, QDateTime::currentDateTime().addDays(-1), 1);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadWrite));
        // Cells in the middle of a page of the table: only a check of the whole file sees it.
        QVERIFY(f.size() > 20 * 4096);
        // The write starts 100 bytes into the middle page and covers 200 bytes of it: for a
        // 100-page file, page 50 at offset 204900.
        f.seek((f.size() / 4096 / 2) * 4096 + 100);
        f.write(QByteArray(200, '\xA5'));
    }
    QFile original(file);
    QVERIFY(original.open(QIODevice::ReadOnly));
    // The bytes are read before AlarmHistory opens the file, to compare them with the copy it
    // moves aside.
    const QByteArray bytes = original.readAll();
    original.close();

    AlarmHistory h(options(file));
    QSignalSpy problems(&h, &AlarmHistory::problem);
    QSignalSpy opened(&h, &AlarmHistory::opened);
    QVERIFY(opened.wait(10000));
    // true: the damaged file was replaced by a working one, and exactly one problem was reported.
    QCOMPARE(opened.at(0).at(0).toBool(), true);
    QCOMPARE(problems.count(), 1);
    const QString text = problems.at(0).at(0).toString();
    QVERIFY2(text.contains(QStringLiteral("已损坏")), qPrintable(text));

    // Kept for inspection, byte for byte, under the name the message gives.
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("history.db.damaged-*")},
                                                         QDir::Files);
    // The suffix is eight digits, a dash and six digits, and exactly one such file exists.
    QCOMPARE(aside.filter(QRegularExpression(QStringLiteral("damaged-\\d{8}-\\d{6}$"))).size(), 1);
    // Taking the name that ends in a digit skips any side file of the moved copy, whose name would
    // end in letters.
    const QString asidePath = dir.filePath(aside.filter(QRegularExpression(QStringLiteral("\\d$"))).first());
    QVERIFY2(text.contains(asidePath), qPrintable(text));
    QFile kept(asidePath);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bytes);

    // The fresh file works.
    h.append(transition(QDateTime::currentDateTime(), AlarmMonitor::Stale, AlarmEventKind::Raised));
    QVERIFY(h.flush());
    QVERIFY(h.available());
    const auto rows = readAll(file);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].monitorKey, QStringLiteral("stale"));
    // A write after the recovery adds no second problem.
    QTest::qWait(100);
    QCOMPARE(problems.count(), 1);
}

void TestAlarmHistory::unusableFileSkippedWithOneMessage_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("expected");
    QTest::newRow("locked, rollback journal") << QStringLiteral("rollback") << QStringLiteral("锁定");
    QTest::newRow("locked, WAL in exclusive mode") << QStringLiteral("wal") << QStringLiteral("锁定");
    QTest::newRow("folder is a file") << QStringLiteral("folder-is-file") << QStringLiteral("无法创建");
    QTest::newRow("read-only folder") << QStringLiteral("read-only") << QStringLiteral("无法写入");
}

void TestAlarmHistory::unusableFileSkippedWithOneMessage()
{
    QFETCH(QString, how);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("history.db"));
    std::unique_ptr<OtherConnection> holder;
    if (how == QLatin1String("rollback")) {
        holder = std::make_unique<OtherConnection>(file);
        // The other connection holds an exclusive transaction on a brand-new file whose only table
        // is not the history's.
        QVERIFY(holder->exec("CREATE TABLE queue (x); BEGIN EXCLUSIVE; INSERT INTO queue VALUES (1)"));
    } else if (how == QLatin1String("wal")) {
        writeHistory(file, {transition(QDateTime::currentDateTime(), AlarmMonitor::Pool,
                                       AlarmEventKind::Raised)});
        holder = std::make_unique<OtherConnection>(file);
        // Exclusive locking mode on a WAL history keeps the lock even for readers.
        QVERIFY(holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                             "CREATE TABLE queue (x); INSERT INTO queue VALUES (1)"));
    } else if (how == QLatin1String("folder-is-file")) {
        // A plain file named data makes data/history.db impossible to create.
        QFile f(dir.filePath(QStringLiteral("data")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        file = dir.filePath(QStringLiteral("data/history.db"));
    } else {
        // Root ignores the folder's permissions, so the row would not fail as expected.
        if (geteuid() == 0)
            QSKIP("root writes into a read-only folder");
        QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));
    }

    QElapsedTimer clock;
    clock.start();
    AlarmHistory::Options o = options(file);
    // 2000 ms exceeds the 500 ms bound checked below, so waiting for the lock on the caller's
    // thread would fail the test.
    o.lockWaitMs = 2000; // longer than the caller may be held
    AlarmHistory h(o);
    QSignalSpy problems(&h, &AlarmHistory::problem);
    QSignalSpy opened(&h, &AlarmHistory::opened);
    for (int i = 0; i < 5; ++i)
        h.append(transition(QDateTime::currentDateTime(), AlarmMonitor::Pool, AlarmEventKind::Raised));
    // The caller's thread only hands records over, whatever the file.
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    {
        // Nor does reading for the dialog hold that thread.
        clock.restart();
        AlarmHistoryModel m(file);
        QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    }

    QVERIFY(opened.wait(10000));
    // false: the history is off for this run, yet appends and flush below still succeed.
    QCOMPARE(opened.at(0).at(0).toBool(), false);
    QVERIFY(!h.available());
    for (int i = 0; i < 5; ++i)
        h.append(transition(QDateTime::currentDateTime(), AlarmMonitor::Pool, AlarmEventKind::Cleared));
    QVERIFY(h.flush());
    QTest::qWait(100);
    // Ten appends across the failure produce exactly one message.
    QCOMPARE(problems.count(), 1);
    const QString text = problems.at(0).at(0).toString();
    QVERIFY2(text.contains(expected), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("本次运行不记录报警")), qPrintable(text));

    if (holder) {
        // The other program's work is untouched, and nothing was moved aside.
        QVERIFY(holder->exec("COMMIT"));
        QCOMPARE(holder->text("SELECT count(*) FROM queue"), QStringLiteral("1"));
        QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*damaged*")}, QDir::Files).size(), 0);
    }
    // Write permission is restored so that the temporary folder can be removed.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestAlarmHistory::writeLockedLaterLosesOnlyThoseEntries()
{
    const QString file = path("later.db");
    AlarmHistory h(options(file));
    QSignalSpy problems(&h, &AlarmHistory::problem);
    // This first flush makes the file exist before the other connection opens it.
    QVERIFY(h.flush());
    const QDateTime now = QDateTime::currentDateTime();
    {
        OtherConnection other(file);
        // The exclusive transaction blocks every write until the commit, so the three appends made
        // meanwhile are the ones lost.
        QVERIFY(other.exec("BEGIN EXCLUSIVE; CREATE TABLE queue (x)"));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 3; ++i)
            h.append(transition(now.addSecs(i), AlarmMonitor::Pool, AlarmEventKind::Raised));
        // Appending while the file is locked returns within 500 ms.
        QVERIFY(clock.elapsed() < 500);
        QVERIFY(h.flush());
        QVERIFY(other.exec("COMMIT"));
    }
    h.append(transition(now.addSecs(10), AlarmMonitor::Pool, AlarmEventKind::Cleared));
    QVERIFY(h.flush());
    QTest::qWait(50);
    QCOMPARE(problems.count(), 1);
    QVERIFY2(problems.at(0).at(0).toString().contains(QStringLiteral("写入失败")),
             qPrintable(problems.at(0).at(0).toString()));
    // After the failed write the history stays available, and the entry made after the commit is
    // the only row stored.
    QVERIFY(h.available());
    const auto rows = readAll(file);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].kindKey, QStringLiteral("cleared"));
}

void TestAlarmHistory::newerSchemaLeftAlone()
{
    const QString file = path("newer.db");
    writeHistory(file, {transition(QDateTime::currentDateTime(), AlarmMonitor::Pool,
                                   AlarmEventKind::Raised)});
    {
        OtherConnection other(file);
        // Version 99 is above the version this build knows, so opening must refuse the file.
        QVERIFY(other.exec("UPDATE schema_versions SET version = 99 WHERE unit = 'alarm_history'"));
    }
    AlarmHistory h(options(file));
    QSignalSpy problems(&h, &AlarmHistory::problem);
    QSignalSpy opened(&h, &AlarmHistory::opened);
    QVERIFY(opened.wait(10000));
    QCOMPARE(opened.at(0).at(0).toBool(), false);
    QCOMPARE(problems.count(), 1);
    QVERIFY(problems.at(0).at(0).toString().contains(QStringLiteral("较新版本")));
    OtherConnection other(file);
    // Refusing leaves the version and the existing row as they were.
    QCOMPARE(other.text("SELECT version FROM schema_versions WHERE unit = 'alarm_history'"),
             QStringLiteral("99"));
    QCOMPARE(other.text("SELECT count(*) FROM alarm_history"), QStringLiteral("1"));
}

void TestAlarmHistory::pagesAreNewestFirstAcrossEqualTimes()
{
    // 450 entries where whole runs share one time, so page boundaries fall inside a run.
    const QString file = path("pages.db");
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    writeHistory(file, {});
    // 450 entries in runs of 7 that share a time.
    fillHistory(file, 450, base, 7);

    AlarmHistoryModel m(file);
    QCOMPARE(m.rowCount(), AlarmHistoryModel::kPageSize);
    while (m.rowCount() < 450) {
        QVERIFY(m.canFetchMore());
        const int before = m.rowCount();
        m.fetchMore();
        // Each fetch adds one page, or only the remainder on the last.
        QCOMPARE(m.rowCount(), std::min(450, before + AlarmHistoryModel::kPageSize));
    }
    QVERIFY(!m.canFetchMore());
    // Written in order, so newest first is exactly the reverse.
    for (int r = 0; r < m.rowCount(); ++r)
        QCOMPARE(m.entry(r).detail, QString::number(449 - r));
    // The newest entry, 449, is 449 / 7 = 64 s after base, by the same integer division as
    // fillHistory.
    QCOMPARE(m.index(0, AlarmHistoryModel::Time).data().toString(),
             base.addSecs(449 / 7).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

    // An export takes every entry, not only the pages fetched.
    AlarmHistoryModel fresh(file);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    // A model that has fetched only its first page still exports all 450; 451 line ends are the
    // header plus one per entry.
    QCOMPARE(fresh.exportCsv(out), qint64(450));
    QCOMPARE(out.data().count("\r\n"), 451);
}

void TestAlarmHistory::filters()
{
    const QString file = path("filters.db");
    const QDateTime now = QDateTime::currentDateTime();
    writeHistory(file, {
        transition(now.addDays(-40), AlarmMonitor::Pool, AlarmEventKind::Raised, QStringLiteral("a")),
        transition(now.addDays(-10), AlarmMonitor::Climate, AlarmEventKind::Raised, QStringLiteral("b")),
        transition(now.addDays(-2), AlarmMonitor::Pool, AlarmEventKind::Cleared, QStringLiteral("c")),
        transition(now.addSecs(-60), AlarmMonitor::Stale, AlarmEventKind::Raised, QStringLiteral("d")),
    });
    const auto details = [&](const AlarmHistoryFilter &f) {
        QString s;
        for (const auto &e : readAll(file, f))
            s += e.detail;
        return s;
    };
    // The filter is from, to and monitor key, with empty values not restricting; unfiltered,
    // newest first spells dcba.
    QCOMPARE(details({}), QStringLiteral("dcba"));
    // From 7 days back: d, a minute old, and c, two days old.
    QCOMPARE(details({now.addDays(-7), {}, {}}), QStringLiteral("dc"));
    // Between 30 and 1 days back: c at two days and b at ten.
    QCOMPARE(details({now.addDays(-30), now.addDays(-1), {}}), QStringLiteral("cb"));
    QCOMPARE(details({{}, {}, alarmMonitorKey(AlarmMonitor::Pool)}), QStringLiteral("ca"));
    QCOMPARE(details({now.addDays(-7), {}, alarmMonitorKey(AlarmMonitor::Pool)}), QStringLiteral("c"));
    // A monitor with no entries gives an empty result, not an error.
    QCOMPARE(details({{}, {}, alarmMonitorKey(AlarmMonitor::Sampling)}), QString());
    // No file: nothing, and nothing created.
    AlarmHistoryModel none(path("missing/none.db"));
    QCOMPARE(none.rowCount(), 0);
    QVERIFY(!QFile::exists(path("missing/none.db")));
}

void TestAlarmHistory::csvBytes()
{
    const QString file = path("csv.db");
    const QDateTime t(QDate(2026, 3, 4), QTime(5, 6, 7));
    AlarmTransition pool = transition(t, AlarmMonitor::Pool, AlarmEventKind::Raised,
                                      QStringLiteral("进程数 120 ≥ 100"));
    pool.since = t;
    AlarmTransition climate = transition(t.addSecs(1), AlarmMonitor::Climate, AlarmEventKind::Raised,
                                         QStringLiteral("温度 \"偏高\", 湿度\n偏低"));
    climate.sensors = {QStringLiteral("3"), QStringLiteral("7")};
    climate.since = t.addSecs(1);
    AlarmTransition shelved = transition(t.addSecs(2), AlarmMonitor::Climate, AlarmEventKind::Shelved);
    shelved.user = QStringLiteral("li,si");
    shelved.comment = QStringLiteral("巡检中");
    shelved.since = t.addSecs(1);
    shelved.until = t.addSecs(2 + 900);
    AlarmTransition odd = transition(t.addSecs(3), AlarmMonitor::Stale, AlarmEventKind::DeliveryFailed,
                                     QStringLiteral("a\rb"));
    // The report's events stand under the report, whatever monitor the record carried.
    AlarmTransition report = transition(t.addSecs(4), AlarmMonitor::Pool,
                                        AlarmEventKind::ReportGenerated,
                                        QStringLiteral("2026-03-03：/r/x.pdf，SHA-256 0a1b"));
    report.user = QStringLiteral("schedule");
    writeHistory(file, {pool, climate, shelved, odd, report});

    AlarmHistoryModel m(file);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QCOMPARE(m.exportCsv(out), qint64(5));
    // The UTF-8 byte-order mark comes first, then the header and rows newest first in local time.
    // Fields holding a quote, comma, carriage return or line feed are quoted with inner quotes
    // doubled. The shelved row's since is t+1, shown as 05:06:08, and its until is t+902, shown as
    // 05:21:09.
    const QByteArray expected = QByteArray("\xEF\xBB\xBF")
        + QStringLiteral(
              "时间,监测,事件,详情,探头,报警开始,搁置至,用户,备注\r\n"
              "2026-03-04 05:06:11,合规报告,报告生成,2026-03-03：/r/x.pdf，SHA-256 0a1b,,,,schedule,\r\n"
              "2026-03-04 05:06:10,探头数据中断,通知失败,\"a\rb\",,,,,\r\n"
              "2026-03-04 05:06:09,温湿度监测,搁置,,,2026-03-04 05:06:08,2026-03-04 05:21:09,\"li,si\",巡检中\r\n"
              "2026-03-04 05:06:08,温湿度监测,报警,\"温度 \"\"偏高\"\", 湿度\n偏低\",\"3, 7\",2026-03-04 05:06:08,,,\r\n"
              "2026-03-04 05:06:07,连结池监测,报警,进程数 120 ≥ 100,,2026-03-04 05:06:07,,,\r\n")
              .toUtf8();
    QCOMPARE(out.data(), expected);

    // The filter applies.
    m.setFilter({{}, {}, alarmMonitorKey(AlarmMonitor::Pool)});
    QBuffer one;
    one.open(QIODevice::WriteOnly);
    QCOMPARE(m.exportCsv(one), qint64(1));
    QCOMPARE(one.data().count("\r\n"), 2);
}

void TestAlarmHistory::csvTimesAcrossZoneChanges_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QList<QDateTime>>("changes"); // when the zone's offset changes
    QTest::addColumn<QString>("first");            // the first entry's local time
    // The instants are in UTC, the moments the zone's offset changes.
    const auto utc = [](int y, int m, int d, int h, int min) {
        return QDateTime(QDate(y, m, d), QTime(h, min), Qt::UTC);
    };
    // Three hours before the first change, 22:00 UTC is 23:00 local.
    QTest::newRow("an hour, on the hour") << QByteArray("Europe/Berlin")
                                          << QList{utc(2026, 3, 29, 1, 0), utc(2026, 10, 25, 1, 0)}
                                          << QStringLiteral("2026-03-28 23:00:00");
    // Three hours before the first change, 12:00 UTC is 23:00 local, eleven hours ahead.
    QTest::newRow("half an hour, at half past")
        << QByteArray("Australia/Lord_Howe")
        << QList{utc(2026, 4, 4, 15, 0), utc(2026, 10, 3, 15, 30)}
        << QStringLiteral("2026-04-04 23:00:00");
}

void TestAlarmHistory::csvTimesAcrossZoneChanges()
{
    // Local times in the export, around the clock changes of zones that have them.
    QFETCH(QByteArray, zone);
    QFETCH(QList<QDateTime>, changes);
    QFETCH(QString, first);
    if (!QFile::exists(QStringLiteral("/usr/share/zoneinfo/") + QLatin1String(zone)))
        QSKIP("no zone data");
    const QByteArray oldTz = qgetenv("TZ");
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    // TZ is restored on every exit, and unset again if it was not set before.
    const auto restore = qScopeGuard([&] {
        if (hadTz)
            qputenv("TZ", oldTz);
        else
            qunsetenv("TZ");
    });
    QList<AlarmTransition> ts;
    QList<qint64> at;
    for (const QDateTime &change : changes) {
        const qint64 c = change.toMSecsSinceEpoch();
        // Steps of 7 min 13 s across three hours either side of each change give 50 entries per
        // change, at uneven minutes and seconds.
        for (qint64 ms = c - 3 * 3600000; ms <= c + 3 * 3600000; ms += 7 * 60000 + 13000) {
            AlarmTransition t = transition(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC),
                                           AlarmMonitor::Climate, AlarmEventKind::Raised);
            // since sits 37 minutes before each entry, so it can fall on the other side of a
            // change.
            t.since = t.at.addSecs(-37 * 60);
            ts << t;
            // The changes are visited in order and each entry is prepended, so at runs newest
            // first, like the export.
            at.prepend(ms); // the export is newest first
        }
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("zone.db"));
    writeHistory(file, ts);
    AlarmHistoryModel m(file);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QCOMPARE(m.exportCsv(out), qint64(at.size()));
    // mid skips the header line and the empty piece after the last line end.
    const QStringList lines =
        QString::fromUtf8(out.data()).split(QStringLiteral("\r\n")).mid(1, at.size());
    // Formats in local time under the TZ just set, the same way the export is expected to.
    const auto text = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    // at.last() is the earliest entry; matching the row's expected text shows the zone took
    // effect.
    QCOMPARE(text(at.last()), first); // the zone is in force
    for (qsizetype i = 0; i < at.size(); ++i) {
        // Splitting on commas works here since these rows have no detail, sensors or user.
        const QStringList f = lines[i].split(u',');
        QCOMPARE(f.value(AlarmHistoryModel::Time), text(at[i]));
        QCOMPARE(f.value(AlarmHistoryModel::Since), text(at[i] - 37 * 60000));
    }
}

void TestAlarmHistory::csvFormulasShownAsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("field"); // as written, in each of the text columns
    // A field starting with =, +, -, @, a tab or a carriage return is written quoted with an
    // apostrophe in front.
    QTest::newRow("formula") << QStringLiteral("=1+2") << QByteArray("\"'=1+2\"");
    QTest::newRow("plus") << QStringLiteral("+86 138") << QByteArray("\"'+86 138\"");
    // A threshold detail starting with a minus gets its quote too: the rule is the first sign.
    QTest::newRow("minus, a threshold detail")
        << QStringLiteral("-2 ≥ 1") << QStringLiteral("\"'-2 ≥ 1\"").toUtf8();
    QTest::newRow("at") << QStringLiteral("@SUM(A1)") << QByteArray("\"'@SUM(A1)\"");
    QTest::newRow("tab") << QStringLiteral("\t=1") << QByteArray("\"'\t=1\"");
    QTest::newRow("carriage return") << QStringLiteral("\r=1") << QByteArray("\"'\r=1\"");
    QTest::newRow("quotes inside") << QStringLiteral("=HYPERLINK(\"http://x\",\"y\")")
                                   << QByteArray("\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"");
    // Only the first character counts: a sign later in the text, or a leading space, leaves the
    // field as it is.
    QTest::newRow("sign later") << QStringLiteral("a=b-c") << QByteArray("a=b-c");
    QTest::newRow("space first") << QStringLiteral(" =1") << QByteArray(" =1");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TestAlarmHistory::csvFormulasShownAsText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, field);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("h.db"));
    const QDateTime t(QDate(2026, 3, 4), QTime(5, 6, 7));
    AlarmTransition e = transition(t, AlarmMonitor::Sampling, AlarmEventKind::Raised, text);
    // Sensors stay empty for the empty row, so that row's field is empty too.
    if (!text.isEmpty())
        e.sensors = {text};
    e.user = text;
    writeHistory(file, {e});
    AlarmHistoryModel m(file);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QCOMPARE(m.exportCsv(out), qint64(1));
    // Skips the header, leaving the one entry's line.
    const QByteArray line = out.data().mid(AlarmHistoryModel::csvHeader().size());
    // Columns: time, monitor, event, detail, sensors, since and until (both empty), user, then an
    // empty comment.
    QCOMPARE(line, QStringLiteral("2026-03-04 05:06:07,抽检个数监测,报警,").toUtf8() + field + ',' +
                       field + ",,," + field + ",\r\n");
}

void TestAlarmHistory::exportOnItsOwnThread()
{
    // More entries than a page, with a filter: the file holds what the synchronous export writes.
    const QString file = path("export.db");
    const QDateTime base = QDateTime::currentDateTime().addDays(-1);
    // This climate entry is inside the time window but is dropped by the monitor filter.
    writeHistory(file, {transition(base.addSecs(-60), AlarmMonitor::Climate, AlarmEventKind::Raised,
                                   QStringLiteral("-1 ≤ 0"))});
    fillHistory(file, 450, base, 7);
    const AlarmHistoryFilter filter{base.addSecs(-3600), {}, alarmMonitorKey(AlarmMonitor::Pool)};
    AlarmHistoryModel m(file);
    m.setFilter(filter);
    QBuffer expected;
    expected.open(QIODevice::WriteOnly);
    QCOMPARE(m.exportCsv(expected), qint64(450));

    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("报警记录.csv"));
    AlarmHistoryExport e(file);
    QSignalSpy progress(&e, &AlarmHistoryExport::progress);
    QSignalSpy finished(&e, &AlarmHistoryExport::finished);
    QVERIFY(e.start(filter, target));
    QVERIFY(e.running());
    // A second start while one export runs is refused.
    QVERIFY(!e.start({}, out.filePath(QStringLiteral("second.csv")))); // one at a time
    QVERIFY(finished.wait(10000));
    QVERIFY(!e.running());
    const auto r = finished.at(0).at(0).value<AlarmHistoryExport::Result>();
    QCOMPARE(r.status, AlarmHistoryExport::Status::Done);
    QCOMPARE(r.rows, qint64(450));
    QCOMPARE(r.path, target);
    QVERIFY(r.error.isEmpty());
    QCOMPARE(fileBytes(target), expected.data());
    // The folder holds only the target, with no temporary file left.
    QCOMPARE(filesIn(out.path()), QStringList{QStringLiteral("报警记录.csv")});
    QVERIFY(!progress.isEmpty());
    // The last progress reports 450 done of 450.
    QCOMPARE(progress.last().at(0).toLongLong(), qint64(450));
    QCOMPARE(progress.last().at(1).toLongLong(), qint64(450));

    // Again, into the same file; and with no history file yet: a header alone.
    QVERIFY(e.start({}, target));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(1).at(0).value<AlarmHistoryExport::Result>().rows, qint64(451));
    AlarmHistoryExport none(path("missing/none.db"));
    QSignalSpy noneFinished(&none, &AlarmHistoryExport::finished);
    QVERIFY(none.start({}, target));
    QVERIFY(noneFinished.wait(10000));
    QCOMPARE(noneFinished.at(0).at(0).value<AlarmHistoryExport::Result>().status,
             AlarmHistoryExport::Status::Done);
    // A missing history file exports a header alone and is not created.
    QCOMPARE(fileBytes(target), AlarmHistoryModel::csvHeader());
    QVERIFY(!QFile::exists(path("missing/none.db")));
}

void TestAlarmHistory::exportCancelledLeavesNoFile()
{
    const QString file = path("cancel.db");
    writeHistory(file, {});
    // 200000 rows keep the export running long enough to cancel after its first progress, whose
    // second value is the total.
    fillHistory(file, 200000, QDateTime::currentDateTime().addDays(-30), 10);
    QTemporaryDir out;
    const QString target = out.filePath(QStringLiteral("cancelled.csv"));
    AlarmHistoryExport e(file);
    QSignalSpy progress(&e, &AlarmHistoryExport::progress);
    QSignalSpy finished(&e, &AlarmHistoryExport::finished);
    QVERIFY(e.start({}, target));
    QVERIFY(progress.wait(10000));
    QCOMPARE(progress.at(0).at(1).toLongLong(), qint64(200000));
    e.cancel();
    QVERIFY(finished.wait(10000));
    const auto r = finished.at(0).at(0).value<AlarmHistoryExport::Result>();
    QCOMPARE(r.status, AlarmHistoryExport::Status::Cancelled);
    // A cancelled export leaves the output folder empty.
    QCOMPARE(filesIn(out.path()), QStringList());

    // Destroyed while exporting: cancelled, nothing left, nothing reported afterwards.
    {
        AlarmHistoryExport going(file);
        QVERIFY(going.start({}, target));
        QTest::qWait(50);
    }
    QCOMPARE(filesIn(out.path()), QStringList());
}

void TestAlarmHistory::exportFailureLeavesNoFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("no such folder") << QStringLiteral("folder");
    QTest::newRow("disk full half-way") << QStringLiteral("full");
    QTest::newRow("history not a database") << QStringLiteral("garbage");
}

void TestAlarmHistory::exportFailureLeavesNoFile()
{
    QFETCH(QString, how);
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("h.db"));
    if (how == QLatin1String("garbage")) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("not a history\n").repeated(300));
    } else {
        writeHistory(file, {});
        // 20000 rows are more than the 100 KiB limit set below lets the export write.
        fillHistory(file, 20000, QDateTime::currentDateTime().addDays(-3), 10);
    }
    QTemporaryDir out;
    QString target = out.filePath(QStringLiteral("x.csv"));
    if (how == QLatin1String("folder"))
        target = out.filePath(QStringLiteral("no/such/folder/x.csv"));
    // An earlier export in the target must survive each failure unchanged.
    const QByteArray before("an earlier export\r\n");
    if (how != QLatin1String("folder")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    AlarmHistoryExport e(file);
    QSignalSpy finished(&e, &AlarmHistoryExport::finished);
    {
        // The limit covers the whole process, so it lives only while the export runs and is lifted
        // before the checks read files.
        std::unique_ptr<FileSizeLimit> full;
        if (how == QLatin1String("full"))
            full = std::make_unique<FileSizeLimit>(100 * 1024);
        QVERIFY(e.start({}, target));
        QVERIFY(finished.wait(10000));
    }
    const auto r = finished.at(0).at(0).value<AlarmHistoryExport::Result>();
    QCOMPARE(r.status, AlarmHistoryExport::Status::Failed);
    QVERIFY(!r.error.isEmpty());
    qInfo() << how << r.error;
    if (how == QLatin1String("folder")) {
        // When the target folder is missing, nothing is created at all.
        QCOMPARE(filesIn(out.path()), QStringList());
    } else {
        // The earlier file is whole and alone.
        QCOMPARE(filesIn(out.path()), QStringList{QStringLiteral("x.csv")});
        QCOMPARE(fileBytes(target), before);
    }
}

void TestAlarmHistory::settings()
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("q.ini"));
    const auto load = [&](const QByteArray &text) {
        QFile f(ini);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
        f.close();
        return AlarmHistory::optionsFrom(QelvaroSettings::load(ini));
    };
    auto o = load("[alarm]\nhistory_file=/var/tmp/x/h.db\nhistory_days=30\n");
    QCOMPARE(o.path, QStringLiteral("/var/tmp/x/h.db"));
    QCOMPARE(o.keepDays, 30);
    // 0, a negative number and a non-number all give 365 days.
    for (const char *bad : {"0", "-5", "many"}) {
        o = load(QByteArray("[alarm]\nhistory_days=") + bad + "\n");
        QCOMPARE(o.keepDays, 365);
    }
    // The last file loaded has no history_file, so the path falls back to alarm-history.db in the
    // application data folder.
    QCOMPARE(o.path, QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                         .filePath(QStringLiteral("alarm-history.db")));
}

QTEST_GUILESS_MAIN(TestAlarmHistory)
#include "tst_alarmhistory.moc"
