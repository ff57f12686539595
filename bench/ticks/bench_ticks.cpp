// The climate monitor's tick on laboratories of growing age (60 k, 1 M and 5 M readings of ten
// sensors), from the timer to the list applied, against the sqlite3 C API running the same two
// statements on the same file (each size's two runs side by side); meanwhile the longest stall of
// the window's event loop, and the resident memory after each size. Then the event loop while a
// 1.5 s recording plays.
#include "BenchLab.h"
#include "ConsoleApplication.h"
#include "LabeledEdit.h"
#include "UnMain.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"
#include "WindowTimer.h"
#include "funVolume.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {
constexpr int kSensors = 10;
constexpr int kN = 2; // the watched count the window starts with

std::map<int, std::unique_ptr<BenchLab>> g_labs;

const BenchLab &labOf(int readings)
{
    auto &lab = g_labs[readings];
    if (!lab)
        lab = std::make_unique<BenchLab>(kSensors, readings / kSensors, QStringLiteral("0"));
    return *lab;
}

long statusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// The longest the window's event loop went without running a 1 ms timer.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_worst = std::max(m_worst, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_worst = 0;
};

void waitForTicks(TfrmMain &w)
{
    while (w.ticking())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The engine alone: both statements stepped to the end, every value read as text.
void BM_Engine(benchmark::State &state)
{
    const BenchLab &lab = labOf(int(state.range(0)));
    sqlite3 *db = nullptr;
    sqlite3_open_v2(lab.path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    const QByteArray statements[] = {LatestReadingsStatement(kN).toUtf8(),
                                     EligibleSumsStatement(kN).toUtf8()};
    for (auto _ : state) {
        qint64 chars = 0;
        for (const QByteArray &sql : statements) {
            sqlite3_stmt *st = nullptr;
            sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
            while (sqlite3_step(st) == SQLITE_ROW) {
                for (int c = 0; c < sqlite3_column_count(st); ++c) {
                    const unsigned char *t = sqlite3_column_text(st, c);
                    chars += t ? qstrlen(reinterpret_cast<const char *>(t)) : 0;
                }
            }
            sqlite3_finalize(st);
        }
        benchmark::DoNotOptimize(chars);
    }
    sqlite3_close(db);
}

// The window's climate tick, from the timer's signal to its results in the list.
void BM_ClimateTick(benchmark::State &state)
{
    const BenchLab &lab = labOf(int(state.range(0)));
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = lab.path;
    TMyDM dm(s);
    MyDM = &dm;
    qint64 worst = 0;
    {
        TfrmMain w(s);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            state.SkipWithError("window not shown");
        emit w.TimerWSD->timeout();
        waitForTicks(w);
        StallMeter stalls;
        for (auto _ : state) {
            emit w.TimerWSD->timeout();
            waitForTicks(w);
        }
        worst = stalls.worst();
        if (w.ListView1->topLevelItemCount() != kSensors * kN)
            state.SkipWithError("unexpected row count");
    }
    MyDM = nullptr;
    state.counters["stall_ms"] = double(worst);
    state.counters["rss_MiB"] = double(statusKb("VmRSS:")) / 1024.0;
}

// A recording that takes 1.5 s, on a sound service without a sound card.
class SlowAudio : public AudioBackend {
public:
    bool MixerOpen() override { return true; }
    bool MixerSelectLine(TMixerLineKind) override { return true; }
    bool MixerHasVolume() override { return true; }
    bool MixerReadVolume(quint16 &v) override
    {
        v = 30000;
        return true;
    }
    bool MixerWriteVolume(quint16) override { return true; }
    void MixerClose() override {}
    void StopPlayback() override {}
    bool PlayWave(const QString &, const QByteArray &) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    }
    bool PlayDefaultSound() override { return PlayWave({}, {}); }
};

void BM_Recording(benchmark::State &state)
{
    const BenchLab &lab = labOf(60'000);
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = lab.path;
    TMyDM dm(s);
    MyDM = &dm;
    SlowAudio audio;
    AudioBackend *previous = SetAudioBackend(&audio);
    qint64 worst = 0;
    {
        TfrmMain w(s);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            state.SkipWithError("window not shown");
        StallMeter stalls;
        for (auto _ : state) {
            w.Button2Click();
            waitForTicks(w);
        }
        worst = stalls.worst();
    }
    SetAudioBackend(previous);
    MyDM = nullptr;
    state.counters["stall_ms"] = double(worst);
}

BENCHMARK(BM_Recording)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's real time and counters by function and size for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Row {
        double ms = 0;
        double stall = -1;
        double rss = -1;
    };
    std::map<std::string, Row> rows;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            Row &row = rows[r.run_name.function_name + "/" + r.run_name.args];
            row.ms = r.real_accumulated_time / double(r.iterations) * 1000.0;
            if (auto it = r.counters.find("stall_ms"); it != r.counters.end())
                row.stall = it->second;
            if (auto it = r.counters.find("rss_MiB"); it != r.counters.end())
                row.rss = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ConsoleApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Each size's engine run beside its tick run, on files written and flushed beforehand: the
    // kernel writing a fresh file back would slow whichever ran first.
    for (const int readings : {60'000, 1'000'000, 5'000'000}) {
        labOf(readings);
        using Run = void (*)(benchmark::State &);
        const std::pair<const char *, Run> runs[] = {{"BM_Engine", BM_Engine},
                                                     {"BM_ClimateTick", BM_ClimateTick}};
        for (const auto &[name, fn] : runs)
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(readings)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MinTime(2.0);
    }
    ::sync();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nreadings    sqlite3 ms   tick ms   ratio   longest stall ms   RSS MiB\n");
    for (const char *size : {"60000", "1000000", "5000000"}) {
        const auto engine = reporter.rows.find(std::string("BM_Engine/") + size);
        const auto tick = reporter.rows.find(std::string("BM_ClimateTick/") + size);
        if (engine == reporter.rows.end() || tick == reporter.rows.end())
            continue;
        std::printf("%-10s %11.1f %9.1f %7.3f %18.0f %9.1f\n", size, engine->second.ms,
                    tick->second.ms, tick->second.ms / engine->second.ms, tick->second.stall,
                    tick->second.rss);
    }
    if (const auto rec = reporter.rows.find("BM_Recording/"); rec != reporter.rows.end())
        std::printf("recording of 1.5 s: longest stall %.0f ms\n", rec->second.stall);
    benchmark::Shutdown();
    return 0;
}
