// A calendar month of the laboratory's ten sensors at 20 s (about 1.3 million readings, as
// `labsim init --days 31 --interval 20` writes them): the report's numbers, read and computed,
// against SQLite's own time to step the same statement through the same rows.
#include "ComplianceNumbers.h"
#include "LabDb.h"
#include "LabSimulator.h"

#include "RatioReporter.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <malloc.h>

namespace {

QString g_file;
CompliancePeriod g_period;
qint64 g_rows = 0; // readings the statement selects
qint64 g_excursions = 0;

// December 2026: the history's first reading is at 00:00:00 on the 1st, its last 20 s before
// the 1st of January.
void makeMonth(const QString &path)
{
    const QDateTime from(QDate(2026, 12, 1), QTime(0, 0));
    const QDateTime to = from.addMonths(1);
    labsim::LabDb lab = labsim::LabDb::create(path, labsim::LabDb::Fill::Bulk);
    labsim::LabSimulator::writeFullHistory(lab, to.addSecs(-20), 31, 20);
    lab.seedLab();
    g_period.from = from.toMSecsSinceEpoch();
    g_period.to = to.toMSecsSinceEpoch();
}

QByteArray timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        .toUtf8();
}

// SQLite itself: the report's statement, stepped to the end with every column read.
void BM_SqliteStepsTheMonth(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(g_file).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const QByteArray sql = SqlComplianceReadings.toUtf8();
    const QByteArray from = timeText(g_period.from - g_period.gapLimitMs);
    const QByteArray to = timeText(g_period.to);
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        sqlite3_bind_text(st, 1, from.constData(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, to.constData(), -1, SQLITE_STATIC);
        qint64 rows = 0;
        double sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += double(sqlite3_column_int64(st, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
            for (int c = 2; c < 8; ++c)
                sum += sqlite3_column_double(st, c);
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(sum);
        g_rows = rows;
    }
    sqlite3_close(db);
}

// The process's resident memory in MB: now, or its peak since the last resetPeak() (Linux).
double memoryMb(const char *field = "VmHWM:")
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
}

void resetPeak()
{
    malloc_trim(0); // the file's making freed its memory, but the heap kept it
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The numbers as the report makes them: every sensor's readings read, then computed.
void readAndCompute(benchmark::State &state, const QString &driver, const QString &name)
{
    const QString connection = QStringLiteral("bench-") + driver;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, connection);
        db.setDatabaseName(name);
        if (driver == QLatin1String("QSQLITE"))
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            state.SkipWithError(qPrintable(db.lastError().text()));
            return;
        }
        // What holding a month's readings costs (the file's making has its own peak before).
        resetPeak();
        state.counters["before_MB"] = memoryMb("VmRSS:");
        for (auto _ : state) {
            ComplianceData data;
            const QString error = ReadComplianceData(
                db, g_period, {}, [](qint64) { return true; }, data);
            if (!error.isEmpty()) {
                state.SkipWithError(qPrintable(error));
                break;
            }
            qint64 rows = 0, excursions = 0;
            for (qsizetype i = 0; i < data.sensorIds.size(); ++i) {
                const SensorCompliance s =
                    ComputeCompliance(data.sensorIds[i], data.readings[i], g_period);
                rows += data.readings[i].size();
                excursions += s.excursions.size();
            }
            g_excursions = excursions;
            if (g_rows && rows != g_rows)
                state.SkipWithError("wrong row count");
        }
        state.counters["peak_MB"] = memoryMb();
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

void BM_ReadAndCompute(benchmark::State &state)
{
    readAndCompute(state, QStringLiteral("QSQLITE"), g_file);
}

// The way every other driver goes (QSqlQuery's values), here QODBC over the SQLite ODBC driver.
void BM_ReadAndComputeOdbc(benchmark::State &state)
{
    for (const char *d : {"/usr/lib/x86_64-linux-gnu/odbc", "/usr/lib/aarch64-linux-gnu/odbc"}) {
        const QString driver = QString::fromLatin1(d) + QStringLiteral("/libsqlite3odbc.so");
        if (QFile::exists(driver)) {
            readAndCompute(state, QStringLiteral("QODBC"),
                           QStringLiteral("Driver=%1;Database=%2;NoCreat=1").arg(driver, g_file));
            return;
        }
    }
    state.SkipWithError("no SQLite ODBC driver");
}

} // namespace

BENCHMARK(BM_SqliteStepsTheMonth)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ReadAndCompute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ReadAndComputeOdbc)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    g_file = dir.filePath(QStringLiteral("cotton.db"));
    makeMonth(g_file);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("month: %lld readings selected, %lld excursions\n", g_rows, g_excursions);
    reporter.printRatio("BM_ReadAndCompute", "BM_SqliteStepsTheMonth",
                        "compliance read + compute / SQLite stepping the same rows");
    reporter.printRatio("BM_ReadAndComputeOdbc", "BM_SqliteStepsTheMonth",
                        "the same through QODBC / SQLite stepping the same rows");
    benchmark::Shutdown();
    return 0;
}
