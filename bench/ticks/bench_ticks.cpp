// The climate monitor's tick on laboratories of growing age (60 k, 1 M and 5 M readings of ten
// sensors), from the timer to the list applied, against the sqlite3 C API running the same two
// statements on the same file: the two alternate, and the ratio is the median of each round's
// own, so a machine that slows down for a while weighs on both halves of a round alike. Where
// the cores themselves run at different speeds for a while (a shared host), the threads'
// placement still moves the ratio between runs: pinned to one core (taskset -c 0) it is
// steady. BENCH_SAMPLES=1 prints every round. Meanwhile the longest stall of the window's event
// loop during the ticks, and the resident memory after each size. Then the event loop while a
// 1.5 s recording plays.
#include "BenchLab.h"
#include "ConsoleApplication.h"
#include "LabeledEdit.h"
#include "Median.h"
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

// The longest the window's event loop went without running a 1 ms timer, while watching.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_watching)
                m_worst = std::max(m_worst, m_since.restart());
        });
        m_since.start();
        m_timer.start();
    }
    void watch(bool on)
    {
        m_watching = on;
        m_since.start();
    }
    qint64 worst() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    bool m_watching = true;
    qint64 m_worst = 0;
};

void waitForTicks(TfrmMain &w)
{
    while (w.ticking())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// The engine alone: both statements stepped to the end, every value read as text. On a thread
// of its own, as the tick's statements run on the connection's.
void runEngine(sqlite3 *db)
{
    std::thread([db] {
        const QByteArray statements[] = {LatestReadingsStatement(kN).toUtf8(),
                                         EligibleSumsStatement(kN).toUtf8()};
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
    }).join();
}

// Each round: the engine alone, then the window's climate tick from the timer's signal to its
// results in the list. The stall meter watches the ticks only.
void BM_ClimateTickBesideEngine(benchmark::State &state)
{
    const BenchLab &lab = labOf(int(state.range(0)));
    sqlite3 *db = nullptr;
    sqlite3_open_v2(lab.path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = lab.path;
    TMyDM dm(s);
    MyDM = &dm;
    std::vector<double> engine;
    std::vector<double> tick;
    std::vector<double> ratio;
    qint64 worst = 0;
    {
        TfrmMain w(s);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            state.SkipWithError("window not shown");
        emit w.TimerWSD->timeout();
        waitForTicks(w);
        runEngine(db);
        StallMeter stalls;
        QElapsedTimer clock;
        for (auto _ : state) {
            stalls.watch(false);
            clock.start();
            runEngine(db);
            const qint64 a = clock.nsecsElapsed();
            stalls.watch(true);
            emit w.TimerWSD->timeout();
            waitForTicks(w);
            const qint64 b = clock.nsecsElapsed();
            engine.push_back(double(a) / 1e6);
            tick.push_back(double(b - a) / 1e6);
            ratio.push_back(double(b - a) / double(a));
            if (qEnvironmentVariableIsSet("BENCH_SAMPLES"))
                std::fprintf(stderr, "sample %.1f %.1f\n", engine.back(), tick.back());
            state.SetIterationTime(double(b - a) / 1e9);
        }
        worst = stalls.worst();
        if (w.ListView1->topLevelItemCount() != kSensors * kN)
            state.SkipWithError("unexpected row count");
    }
    MyDM = nullptr;
    sqlite3_close(db);
    state.counters["engine_ms"] = medianOf(engine);
    state.counters["tick_ms"] = medianOf(tick);
    state.counters["ratio"] = medianOf(ratio);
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
        std::map<std::string, double> counters;
    };
    std::map<std::string, Row> rows;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            Row &row = rows[r.run_name.function_name + "/" + r.run_name.args];
            for (const auto &[name, counter] : r.counters)
                row.counters[name] = counter.value;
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
    // On files written and flushed beforehand: the kernel writing a fresh file back would slow
    // whichever ran first. Larger files, fewer rounds: a 5 M round takes about 20 s.
    for (const auto &[readings, rounds] : {std::pair{60'000, 40}, {1'000'000, 7}, {5'000'000, 3}}) {
        labOf(readings);
        benchmark::RegisterBenchmark("BM_ClimateTickBesideEngine", BM_ClimateTickBesideEngine)
            ->Arg(readings)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(rounds);
    }
    ::sync();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nreadings    sqlite3 ms   tick ms   ratio   longest stall ms   RSS MiB   "
                "(medians)\n");
    for (const char *size : {"60000", "1000000", "5000000"}) {
        const auto row = reporter.rows.find(std::string("BM_ClimateTickBesideEngine/") + size);
        if (row == reporter.rows.end())
            continue;
        auto &c = row->second.counters;
        std::printf("%-10s %11.1f %9.1f %7.3f %18.0f %9.1f\n", size, c["engine_ms"], c["tick_ms"],
                    c["ratio"], c["stall_ms"], c["rss_MiB"]);
    }
    if (const auto rec = reporter.rows.find("BM_Recording/"); rec != reporter.rows.end())
        std::printf("recording of 1.5 s: longest stall %.0f ms\n",
                    rec->second.counters["stall_ms"]);
    benchmark::Shutdown();
    return 0;
}
