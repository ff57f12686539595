// The trend chart's first picture of a week at 3 s (about 200,000 readings of one sensor):
// read on its own connection, reduce, paint, against SQLite's own time to step through the same
// rows. And what a week of history costs the climate monitor's tick, whose statements rank
// every reading of the table: on SQLite lab files (only the seeded readings; the history that
// `labsim init` writes; a full week at the simulator's 20 s) and on a PostgreSQL server through
// ODBC with the same numbers of readings.
#include "LabDb.h"
#include "LabSimulator.h"
#include "PgServer.h"
#include "TrendReduce.h"
#include "TrendWindow.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include "RatioReporter.h"

#include <QApplication>
#include <QChartView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

constexpr qint64 kSensor = 65910101;
QTemporaryDir *g_dir = nullptr;
QString g_weekFile;
QDateTime g_weekStart;
qsizetype g_weekRows = 0;

QString makeWeekFile()
{
    const QString path = g_dir->filePath(QStringLiteral("week/cotton.db"));
    QDir().mkpath(QFileInfo(path).path());
    labsim::LabDb lab = labsim::LabDb::create(path);
    const QDateTime end = QDateTime::currentDateTime();
    g_weekStart = end.addDays(-7);
    QList<labsim::Reading> rows;
    qint64 id = 0;
    for (QDateTime t = g_weekStart; t <= end; t = t.addSecs(3)) {
        labsim::Reading r;
        r.id = ++id;
        r.sensorId = kSensor;
        r.time = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        const bool out = id % 1500 < 4;
        r.temperature = out ? 23.1 : 20.0 + double(id % 37) / 20.0;
        r.temperatureStdDif = out ? QVariant(1.1) : QVariant(0);
        r.moisture = 64.0 + double(id % 53) / 20.0;
        rows.append(r);
    }
    lab.exec(QStringLiteral("BEGIN"));
    lab.addReadings(rows);
    lab.exec(QStringLiteral("COMMIT"));
    g_weekRows = rows.size();
    return path;
}

// SQLite itself: the same statement, stepped to the end with every column read.
void BM_SqliteReadsTheWeek(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(g_weekFile).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const QByteArray sql = SqlTrendReadings.toUtf8();
    const QByteArray start = g_weekStart.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8();
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, kSensor);
        sqlite3_bind_text(st, 2, start.constData(), -1, SQLITE_STATIC);
        qint64 rows = 0;
        double sum = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += double(sqlite3_column_int64(st, 0));
            benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
            for (int c = 2; c < 6; ++c)
                sum += sqlite3_column_double(st, c);
            ++rows;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(sum);
        if (rows != g_weekRows)
            state.SkipWithError("wrong row count");
    }
    sqlite3_close(db);
}

// The trend statement alone, on the calling thread.
void BM_ReadTrendOnly(benchmark::State &state)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("only"));
    db.setDatabaseName(g_weekFile);
    db.open();
    for (auto _ : state) {
        QList<TrendReading> rows;
        ReadTrend(
            db, kSensor, g_weekStart, [] { return false; }, rows);
        if (rows.size() != g_weekRows)
            state.SkipWithError("wrong row count");
        if (state.range(0))
            for (TrendQuantity q : {TrendQuantity::Temperature, TrendQuantity::Moisture})
                benchmark::DoNotOptimize(
                    ReduceForDrawing(rows, q, rows.first().time, rows.last().time + 1, 800));
    }
    db.close();
}

// The chart window from its creation to its first picture of the week.
void BM_TrendFirstPicture(benchmark::State &state)
{
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = g_weekFile;
    qint64 loaded = 0, painted = 0;
    for (auto _ : state) {
        QElapsedTimer phase;
        phase.start();
        TrendWindow w(
            s, kSensor, [] { return 0u; }, nullptr, TrendWindow::Days7);
        w.resize(900, 520);
        w.show();
        QEventLoop loop;
        QObject::connect(&w, &TrendWindow::updated, &loop, &QEventLoop::quit);
        if (w.loading())
            loop.exec();
        loaded += phase.restart();
        benchmark::DoNotOptimize(w.chartView()->grab());
        painted += phase.elapsed();
        if (w.readings().size() < g_weekRows - 200) // the window's week starts a little later
            state.SkipWithError(qPrintable(QStringLiteral("read %1 of %2: %3")
                                               .arg(w.readings().size())
                                               .arg(g_weekRows)
                                               .arg(w.statusText())));
    }
    // Where the time goes: to the drawn series (read and reduce), and the paint.
    state.counters["load_ms"] =
        benchmark::Counter(double(loaded), benchmark::Counter::kAvgIterations);
    state.counters["paint_ms"] =
        benchmark::Counter(double(painted), benchmark::Counter::kAvgIterations);
}

// The climate monitor's tick as the window runs it, without the widgets: the list's statement
// walked, then the alarm rule.
void climateTick(TMyDM &dm)
{
    DbQuery &q = dm.SQLQueryA;
    SetLatestReadingsSQL(q, 2);
    q.open();
    int rows = 0;
    for (q.first(); !q.eof(); q.next())
        rows += q.fieldByName(QStringLiteral("N_SENSORID")).asString().isEmpty() ? 0 : 1;
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(ReadingsWithinTolerance(dm.SQLQueryC, 2));
}

QString g_labFiles[3];
const char *const kLabNames[3] = {"seeded readings only", "labsim init's history",
                                  "a full week at 20 s"};

void BM_ClimateTickSqlite(benchmark::State &state)
{
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = g_labFiles[state.range(0)];
    TMyDM dm(s);
    state.SetLabel(kLabNames[state.range(0)]);
    try {
        for (auto _ : state)
            climateTick(dm);
    } catch (const Exception &e) {
        state.SkipWithError(e.what());
    }
}

PgServer *g_pg = nullptr;
const QString kPgPassword = QStringLiteral("bench only");
qint64 g_pgRows[3] = {0, 0, 0};

void BM_ClimateTickPostgres(benchmark::State &state)
{
    if (!g_pg || !g_pg->ok()) {
        state.SkipWithError("no PostgreSQL server");
        return;
    }
    const qint64 rows = g_pgRows[state.range(0)];
    g_pg->psql(QStringLiteral("truncate B_CTN_TEMPERATUREMOISTURE; insert into "
                              "B_CTN_TEMPERATUREMOISTURE select i, localtimestamp(0) - (i || ' "
                              "seconds')::interval * 2, 20.5, 1, 0, 65, 1, 0, 65910101 + i % 10 "
                              "from generate_series(1, %1) i; analyze B_CTN_TEMPERATUREMOISTURE")
                   .arg(rows));
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QODBC");
    s.dbName = QStringLiteral("Cotton");
    s.dbPassword = kPgPassword;
    TMyDM dm(s);
    state.SetLabel(QStringLiteral("%1 readings").arg(rows).toStdString());
    // PostgreSQL refuses the monitor's inline views without a name, so the tick as sent fails
    // at once whatever the table holds; what ranking the readings would cost there is measured
    // with the two statements given names for their inline views.
    const QString latest = QStringLiteral(
        "select * from (select N_ID,D_TIME,N_TEMPERATURE,N_TEMPERATUREELIGIBLE,"
        "N_TEMPERATURESTDDIF,N_MOISTURE,N_MOISTUREELIGIBLE,N_MOISTURESTDDIF,N_SENSORID,"
        "row_number() over(partition by N_SENSORID order by N_ID desc) myid from "
        "B_CTN_TEMPERATUREMOISTURE) a where myid<=2 order by N_SENSORID");
    const QString sums = QStringLiteral(
        "SELECT N_SENSORID, Max(N_ID) N_MAXID, SUM(N_TEMPERATUREELIGIBLE) N_SUMTEMPERA, "
        "SUM(N_MOISTUREELIGIBLE) N_SUMMOIS FROM (SELECT * FROM (SELECT N_ID,D_TIME,"
        "N_TEMPERATUREELIGIBLE,N_MOISTUREELIGIBLE,N_SENSORID, ROW_NUMBER() OVER(PARTITION BY "
        "N_SENSORID ORDER BY N_ID DESC) MYID FROM B_CTN_TEMPERATUREMOISTURE) a WHERE MYID<=2) b "
        "GROUP BY N_SENSORID");
    try {
        for (auto _ : state) {
            for (const QString *sql : {&latest, &sums}) {
                dm.SQLQueryA.setSql(*sql);
                dm.SQLQueryA.open();
                benchmark::DoNotOptimize(dm.SQLQueryA.fieldCount());
            }
        }
    } catch (const Exception &e) {
        state.SkipWithError(e.what());
    }
}

qint64 readingCount(const QString &file)
{
    labsim::LabDb lab = labsim::LabDb::open(file);
    return lab.scalar(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE"));
}

} // namespace

BENCHMARK(BM_SqliteReadsTheWeek)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ReadTrendOnly)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_TrendFirstPicture)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ClimateTickSqlite)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_ClimateTickPostgres)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir dir;
    g_dir = &dir;
    g_weekFile = makeWeekFile();
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < 3; ++i) {
        g_labFiles[i] = dir.filePath(QStringLiteral("lab%1/cotton.db").arg(i));
        QDir().mkpath(QFileInfo(g_labFiles[i]).path());
        labsim::LabDb lab = labsim::LabDb::create(g_labFiles[i]);
        if (i == 1)
            labsim::LabSimulator::writeHistory(lab, now.addSecs(-6 * 60));
        else if (i == 2)
            labsim::LabSimulator::writeHistory(lab, now.addSecs(-6 * 60), 7, 7 * 24);
        lab.seed();
    }
    for (int i = 0; i < 3; ++i)
        g_pgRows[i] = readingCount(g_labFiles[i]);
    std::printf("week file: %lld readings of one sensor; lab files: %lld, %lld, %lld readings\n",
                qint64(g_weekRows), g_pgRows[0], g_pgRows[1], g_pgRows[2]);
    PgServer server(kPgPassword);
    if (server.ok()) {
        server.useOdbcDsn();
        g_pg = &server;
    } else {
        std::fprintf(stderr, "no server: %s\n", qPrintable(server.error()));
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_TrendFirstPicture", "BM_SqliteReadsTheWeek",
                        "trend read + reduce + first paint / SQLite reading the same rows");
    benchmark::Shutdown();
    return 0;
}
