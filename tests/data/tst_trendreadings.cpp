/*
 * Runs ReadTrend and ReadTrendNewest against the same three readings on each backend, then drives
 * TrendReader and reads its results from the finished signal. initTestCase must come first: it
 * builds the fixture database, points an ODBC DSN at it, starts a PostgreSQL server and writes
 * matching rows to both stores. open() hands out one connection per backend, named after it, and
 * statement() removes that connection after each row so the next row can add it afresh. The
 * PostgreSQL rows skip when the server did not start. The locked-file case checks that destroying
 * a stuck reader returns promptly and leaves no worker thread behind.
 */
#include "DataFixtures.h"
#include "DbWorker.h"
#include "PgServer.h"
#include "TrendReadings.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTest>

#include <atomic>
#include <memory>

// The trend statement on every way to the readings (SQLite, ODBC to the same file, ODBC to a
// PostgreSQL server), and the reader that runs it on a thread of its own.
class TestTrendReadings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void statement_data();
    void statement();
    void readerReportsDriverMessage();
    void readerEndsPromptlyOnLockedFile();

private:
    // Returns an unopened connection named after the backend, or an invalid one when the
    // PostgreSQL server is not running.
    QSqlDatabase open(const QString &backend);

    // Owns the lab database file that the SQLite and SQLite-over-ODBC backends both read.
    std::unique_ptr<LabFixture> m_fx;
    // Temporary directory that setUpOdbcDsn is given for its ODBC configuration.
    QTemporaryDir m_odbc;
    // Test server; cleanupTestCase stops it only after every connection is removed.
    std::unique_ptr<PgServer> m_pg;
};

namespace {

// Used both to start the server and as the login password in open().
const QString kPgPassword = QStringLiteral("trend test only");
constexpr qint64 kSensor = 65919901;      // readings at T-60 s, T, T+60 s
constexpr qint64 kEmptySensor = 65919902; // none at all
// Reference time: the readings sit at T-60 s, T and T+60 s.
const QDateTime T(QDate(2026, 12, 10), QTime(8, 0, 0));

QString psqlodbcDriver()
{
    // The first directory holding psqlodbcw.so wins; when none does, the empty result leaves
    // Driver= blank in the connection string.
    for (const char *d : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc",
                          "/usr/lib/odbc", "/usr/lib64/odbc"}) {
        const QString f = QDir(QString::fromLatin1(d)).filePath(QStringLiteral("psqlodbcw.so"));
        if (QFile::exists(f))
            return f;
    }
    return {};
}

} // namespace

void TestTrendReadings::initTestCase()
{
    m_fx = std::make_unique<LabFixture>();
    QVERIFY(m_odbc.isValid());
    // Without the SQLite ODBC driver every test here fails at this point.
    QVERIFY2(setUpOdbcDsn(m_odbc.path(), m_fx->path), "SQLite ODBC driver not installed");
    const double temperatures[] = {19.5, 23.5, 20.25};
    // Ids 100 to 102 at T-60 s, T and T+60 s. Only 101 gets a temperature deviation and only 102 a
    // moisture deviation, which statement() checks through temperatureOut and moistureOut.
    for (int i = 0; i < 3; ++i) {
        labsim::Reading r;
        r.id = 100 + i;
        r.sensorId = kSensor;
        r.time = T.addSecs(60 * (i - 1));
        r.temperature = temperatures[i];
        r.temperatureStdDif = i == 1 ? QVariant(1.5) : QVariant(0);
        r.moisture = 64.5;
        r.moistureStdDif = i == 2 ? QVariant(-3.1) : QVariant(0);
        m_fx->lab.addReading(r);
    }
    m_pg = std::make_unique<PgServer>(kPgPassword);
    if (m_pg->ok()) {
        bool ok = false;
        // The same rows for the server, in column order id, time, temperature with its flag and
        // deviation, moisture with its flag and deviation, then sensor. Each flag is 0 exactly
        // where its deviation is set, and the literal times are T-60 s, T and T+60 s written out.
        m_pg->psql(QStringLiteral("insert into B_CTN_TEMPERATUREMOISTURE values "
                                  "(100, '2026-12-10 07:59:00', 19.5, 1, 0, 64.5, 1, 0, %1),"
                                  "(101, '2026-12-10 08:00:00', 23.5, 0, 1.5, 64.5, 1, 0, %1),"
                                  "(102, '2026-12-10 08:01:00', 20.25, 1, 0, 64.5, 0, -3.1, %1)")
                       .arg(kSensor),
                   &ok);
        QVERIFY(ok);
    }
}

void TestTrendReadings::cleanupTestCase()
{
    // Every connection goes before the server stops, so none is left pointing at a closed port.
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
    m_pg.reset();
}

QSqlDatabase TestTrendReadings::open(const QString &backend)
{
    QSqlDatabase db;
    // Removing it first also avoids the warning Qt gives when addDatabase reuses a name.
    QSqlDatabase::removeDatabase(backend); // left by a row that failed
    if (backend == QLatin1String("sqlite")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), backend);
        db.setDatabaseName(m_fx->path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    } else if (backend == QLatin1String("odbc-sqlite")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), backend);
        db.setDatabaseName(QStringLiteral("Cotton"));
    } else {
        // A default QSqlDatabase is invalid, and statement() turns that into a skip.
        if (!m_pg->ok())
            return db;
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), backend);
        db.setDatabaseName(QStringLiteral("Driver=%1;Servername=127.0.0.1;Port=%2;"
                                          "Database=cotton;SSLmode=disable")
                               .arg(psqlodbcDriver())
                               .arg(m_pg->port()));
        db.setUserName(QStringLiteral("InsUser"));
        db.setPassword(kPgPassword);
    }
    return db;
}

void TestTrendReadings::statement_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<qint64>("sensor");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QList<qint64>>("ids");
    // Four rows for each of the three backends, named "<backend>: <case>".
    for (const char *b : {"sqlite", "odbc-sqlite", "odbc-postgresql"}) {
        const QString backend = QString::fromLatin1(b);
        // Expected ids: none for the sensor without readings, and none from T+61 s, since the
        // newest reading is at T+60 s. From exactly T the rows are 101 and 102, so the start is
        // inclusive. From a day earlier all three come back in id order.
        QTest::addRow("%s: sensor without readings", b)
            << backend << kEmptySensor << T.addDays(-30) << QList<qint64>{};
        QTest::addRow("%s: range without readings", b)
            << backend << kSensor << T.addSecs(61) << QList<qint64>{};
        QTest::addRow("%s: reading exactly at the start", b)
            << backend << kSensor << T << QList<qint64>{101, 102};
        QTest::addRow("%s: whole history", b)
            << backend << kSensor << T.addDays(-1) << QList<qint64>{100, 101, 102};
    }
}

void TestTrendReadings::statement()
{
    QFETCH(QString, backend);
    QFETCH(qint64, sensor);
    QFETCH(QDateTime, start);
    QFETCH(QList<qint64>, ids);
    {
        QSqlDatabase db = open(backend);
        if (!db.isValid())
            QSKIP(qPrintable(QStringLiteral("no PostgreSQL server: ") + m_pg->error()));
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QList<TrendReading> rows;
        // Failure comes back as text, empty on success, with the rows filled in.
        const QString error = ReadTrend(
            db, sensor, start, [] { return false; }, rows);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QList<qint64> got;
        for (const TrendReading &r : rows)
            got << r.id;
        QCOMPARE(got, ids);
        // Times, values and the out-of-tolerance marks come back the same on every backend.
        for (const TrendReading &r : rows) {
            // Ids 100, 101 and 102 map to index 0, 1 and 2, and so to times T-60 s, T and T+60 s.
            const int i = int(r.id - 100);
            QCOMPARE(QDateTime::fromMSecsSinceEpoch(r.time), T.addSecs(60 * (i - 1)));
            // The list sits in parentheses because its braced commas would otherwise split the
            // macro's arguments.
            QCOMPARE(r.temperature, (QList<double>{19.5, 23.5, 20.25}[i]));
            QCOMPARE(r.moisture, 64.5);
            QCOMPARE(r.temperatureOut(), i == 1);
            QCOMPARE(r.moistureOut(), i == 2);
        }
        // Where a chart's range ends: the newest reading's time.
        qint64 newest = 0;
        const QString newestError = ReadTrendNewest(db, sensor, newest);
        QVERIFY2(newestError.isEmpty(), qPrintable(newestError));
        // -1 for a sensor without readings; otherwise T+60 s in milliseconds since the epoch,
        // whatever start the row used.
        QCOMPARE(newest, sensor == kEmptySensor ? -1 : T.addSecs(60).toMSecsSinceEpoch());
        db.close();
    }
    QSqlDatabase::removeDatabase(backend);
}

void TestTrendReadings::readerReportsDriverMessage()
{
    // The fixture's settings, except for a database file that does not exist.
    QelvaroSettings s = m_fx->settings();
    s.dbName = m_fx->dir.filePath(QStringLiteral("missing.db"));
    TrendReader reader(s, kSensor);
    QSignalSpy done(&reader, &TrendReader::finished);
    // The ticket returned by read() comes back in the batch, so a caller can tell which request a
    // result answers.
    const quint64 ticket = reader.read(T.addDays(-1));
    QVERIFY(done.wait(10000));
    // First emission, first argument, as a TrendBatch.
    const TrendBatch batch = done.first().first().value<TrendBatch>();
    QCOMPARE(batch.ticket, ticket);
    QVERIFY(batch.readings.isEmpty());
    QVERIFY(batch.logonFailed);
    // The driver's own words (SQLite cannot open a read-only file that is not there).
    QVERIFY2(batch.error.contains(QStringLiteral("unable to open database file")),
             qPrintable(batch.error));

    // The same reader, once the file is there, reads.
    TrendReader good(m_fx->settings(), kSensor);
    QSignalSpy goodDone(&good, &TrendReader::finished);
    // From T, only the readings at T and T+60 s qualify.
    good.read(T);
    QVERIFY(goodDone.wait(10000));
    const TrendBatch read = goodDone.first().first().value<TrendBatch>();
    QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
    QCOMPARE(read.readings.size(), 2);

    // The minute up to the newest reading, whatever this PC's clock says.
    goodDone.clear();
    // A 60 000 ms window ending at the newest reading (T+60 s) holds the readings at T and T+60 s.
    good.readLatest(60 * 1000);
    QVERIFY(goodDone.wait(10000));
    const TrendBatch latest = goodDone.first().first().value<TrendBatch>();
    QVERIFY2(latest.error.isEmpty(), qPrintable(latest.error));
    QCOMPARE(latest.readings.size(), 2);
    QCOMPARE(QDateTime::fromMSecsSinceEpoch(latest.readings.last().time), T.addSecs(60));
}

void TestTrendReadings::readerEndsPromptlyOnLockedFile()
{
    // Baseline of worker threads, so the final check counts only threads this test starts.
    const int threadsBefore = DbWorker::runningThreads();
    // The fixture's own connection takes the write lock: SQLite gives an exclusive lock only
    // to the one connection that has the file open.
    labsim::LabDb &writer = m_fx->lab;
    writer.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"));
    // The delete leaves the exclusive transaction with a pending write, so the lock holds until
    // the ROLLBACK at the end.
    writer.exec(QStringLiteral("BEGIN EXCLUSIVE"));
    writer.exec(QStringLiteral("delete from b_ctn_autolot"));
    auto reader = std::make_unique<TrendReader>(m_fx->settings(), kSensor);
    QSignalSpy done(reader.get(), &TrendReader::finished);
    reader->read(T.addDays(-1));
    // Waiting for the writer, well inside the 5 s a read waits for one.
    QVERIFY(!done.wait(1000));
    QElapsedTimer closing;
    closing.start();
    // Destroying the reader must return within a second, even with its read blocked.
    reader.reset();
    QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    // The read itself ended, not only the wait for it: no thread is left behind.
    QTRY_COMPARE_WITH_TIMEOUT(DbWorker::runningThreads(), threadsBefore, 1000);
    // Undoes the delete and frees the lock.
    writer.exec(QStringLiteral("ROLLBACK"));
}

QTEST_GUILESS_MAIN(TestTrendReadings)
#include "tst_trendreadings.moc"
