// One tick of the temperature and humidity monitor's database work (latest readings walked to
// the end, then the alarm rule) through TMyDM, against the same statements through the sqlite3
// C API on the same file: 1,000 sensors x 10 readings, N = 2.
#include "BenchLab.h"
#include "Un_WSDMonitor.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {
constexpr int kSensors = 1000;
constexpr int kReadings = 10;
constexpr int kN = 2;

// No humidity deviation: the list would be all normal rows.
struct Lab : BenchLab {
    // Every reading gets a humidity deviation of 0, so the data matches the other benchmarks in
    // shape but has no deviating rows.
    Lab() : BenchLab(kSensors, kReadings, QStringLiteral("0")) {}
};

// Set in main before any benchmark runs, and pointing at a Lab on main's stack, so it is valid
// only during RunSpecifiedBenchmarks.
Lab *g_lab = nullptr;

// The six columns that a tick turns into text. BM_TickSqlite looks each one up by name, in this
// order.
const char *const kShown[] = {"N_SENSORID",          "D_TIME",     "N_TEMPERATURE",
                              "N_TEMPERATURESTDDIF", "N_MOISTURE", "N_MOISTURESTDDIF"};

// One TMyDM serves every iteration. Each iteration sets and reopens SQLQueryA, walks it to the
// end, then runs the alarm rule on SQLQueryC.
void BM_TickMyDM(benchmark::State &state)
{
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = g_lab->path;
    TMyDM dm(s);
    for (auto _ : state) {
        SetLatestReadingsSQL(dm.SQLQueryA, kN);
        dm.SQLQueryA.open();
        qsizetype chars = 0;
        for (; !dm.SQLQueryA.eof(); dm.SQLQueryA.next()) {
            for (const char *c : kShown)
                chars += dm.SQLQueryA.fieldByName(QLatin1String(c)).asString().size();
        }
        benchmark::DoNotOptimize(chars);
        benchmark::DoNotOptimize(ReadingsWithinTolerance(dm.SQLQueryC, kN));
    }
}

// Gives SQLite the UTF-8 byte length so it need not scan for a terminator. On failure it throws
// with SQLite's message instead of returning a null statement.
sqlite3_stmt *prepare(sqlite3 *db, const QString &sql)
{
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, text.constData(), int(text.size()), &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    return st;
}

// Matches names case-insensitively through sqlite3_stricmp, so "n_sensorid" finds N_SENSORID. It
// throws with the name when no column matches.
int columnIndex(sqlite3_stmt *st, const char *name)
{
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_stricmp(sqlite3_column_name(st, i), name) == 0)
            return i;
    }
    throw std::runtime_error(name);
}

void BM_TickSqlite(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(g_lab->path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    // Converted once, outside the timed loop.
    const std::string list = AlarmSensorList.toStdString();
    for (auto _ : state) {
        // Prepared, looked up and finalized on every iteration, so this side pays for preparation
        // as well.
        sqlite3_stmt *st = prepare(db, LatestReadingsStatement(kN));
        int shown[6];
        for (int i = 0; i < 6; ++i)
            shown[i] = columnIndex(st, kShown[i]);
        std::size_t chars = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i : shown)
                chars += std::strlen(reinterpret_cast<const char *>(sqlite3_column_text(st, i)));
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(chars);

        st = prepare(db, EligibleSumsStatement(kN));
        const int id = columnIndex(st, "N_SENSORID");
        const int t = columnIndex(st, "N_SUMTEMPERA");
        const int m = columnIndex(st, "N_SUMMOIS");
        bool ok = true;
        // Stops at the first listed sensor with a zero temperature or humidity sum. With no listed
        // sensor, ok stays true.
        while (ok && sqlite3_step(st) == SQLITE_ROW) {
            const std::string_view text(
                reinterpret_cast<const char *>(sqlite3_column_text(st, id)));
            // A substring search: an id counts if its text appears anywhere in the list. Empty ids
            // are skipped, since find("") would always succeed.
            if (!text.empty() && list.find(text) != std::string::npos)
                ok = sqlite3_column_int(st, t) != 0 && sqlite3_column_int(st, m) != 0;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(ok);
    }
    sqlite3_close(db);
}

BENCHMARK(BM_TickMyDM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickSqlite)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Lab lab;
    g_lab = &lab;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Above 1 means TMyDM is slower, for example 12 ms / 8 ms = 1.5. Nothing is printed unless
    // both benchmarks ran.
    reporter.printRatio("BM_TickMyDM", "BM_TickSqlite", "TMyDM / sqlite3");
    benchmark::Shutdown();
    return 0;
}
