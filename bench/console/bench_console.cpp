// One tick of the temperature and humidity monitor in the window (database, list update and
// repaint of the visible rows) beside the same database work alone, as a ratio of medians:
// 1,000 sensors x 10 readings, N = 2, so the list holds 2,000 rows. Also: cold start to the
// window shown (offscreen, a fresh process) and peak resident memory.
#include "BenchLab.h"
#include "ConsoleApplication.h"
#include "Median.h"
#include "UnMain.h"
#include "Un_MyDM.h"
#include "Un_WSDMonitor.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {
constexpr int kSensors = 1000;
constexpr int kReadings = 10;
constexpr int kN = 2;

// Every fifth sensor has a humidity deviation, so some rows paint red.
struct Lab : BenchLab {
    QelvaroSettings settings;

    Lab() : BenchLab(kSensors, kReadings, QStringLiteral("(k % 5) / 10.0"))
    {
        settings.dbDriver = QStringLiteral("QSQLITE");
        settings.dbName = path;
        settings.speakDetails = QStringLiteral("off"); // a tick's time, not a sentence's
    }
};

Lab *g_lab = nullptr;

// A tick runs off the window's thread: it counts until its results are in the list.
void tickAndWait(TfrmMain &w)
{
    w.TimerWSDTimer();
    while (w.ticking())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

const QString kShown[] = {QStringLiteral("N_SENSORID"),    QStringLiteral("D_TIME"),
                          QStringLiteral("N_TEMPERATURE"), QStringLiteral("N_TEMPERATURESTDDIF"),
                          QStringLiteral("N_MOISTURE"),    QStringLiteral("N_MOISTURESTDDIF")};

// The database work of a tick alone: the statement run and walked with every shown value
// turned into text, then the alarm rule.
void databaseWork(TMyDM &dm, benchmark::State &state)
{
    SetLatestReadingsSQL(dm.SQLQueryA, kN);
    dm.SQLQueryA.open();
    qsizetype chars = 0;
    int rows = 0;
    for (; !dm.SQLQueryA.eof(); dm.SQLQueryA.next(), ++rows) {
        for (const QString &c : kShown)
            chars += dm.SQLQueryA.fieldByName(c).asString().size();
    }
    benchmark::DoNotOptimize(chars);
    benchmark::DoNotOptimize(ReadingsWithinTolerance(dm.SQLQueryC, kN));
    if (rows != kSensors * kN)
        state.SkipWithError("unexpected row count");
}

// The window's tick with the list on screen and a repaint of what is visible, each beside the
// same database work alone on a connection of its own: the two alternate, so a machine that
// slows down or speeds up meanwhile weighs on both alike. The ratio is of the medians.
void BM_TickBesideDatabaseWork(benchmark::State &state)
{
    TMyDM alone(g_lab->settings);
    TMyDM dm(g_lab->settings);
    MyDM = &dm;
    std::vector<double> work;
    std::vector<double> tick;
    {
        TfrmMain w(g_lab->settings);
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            state.SkipWithError("window not shown");
        tickAndWait(w);
        databaseWork(alone, state);
        QElapsedTimer clock;
        for (auto _ : state) {
            clock.start();
            databaseWork(alone, state);
            const qint64 a = clock.nsecsElapsed();
            tickAndWait(w);
            w.ListView1->viewport()->repaint();
            const qint64 b = clock.nsecsElapsed();
            work.push_back(double(a) / 1e6);
            tick.push_back(double(b - a) / 1e6);
            state.SetIterationTime(double(b - a) / 1e9);
        }
        if (w.ListView1->topLevelItemCount() != kSensors * kN)
            state.SkipWithError("unexpected row count");
        w.hide();
    }
    MyDM = nullptr;
    const double workMs = medianOf(work);
    const double tickMs = medianOf(tick);
    state.counters["work_ms"] = workMs;
    state.counters["tick_ms"] = tickMs;
    state.counters["ratio"] = workMs > 0 ? tickMs / workMs : 0;
}

BENCHMARK(BM_TickBesideDatabaseWork)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(5);

// Peak resident memory of this process image, from the kernel's high-water mark (it starts
// afresh at exec, unlike the rusage figure of a child, which counts the forked copy too).
long peakRssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}
// The child side of the cold-start measurement: the program's start-up up to the first paint.
int startupProbe(int argc, char **argv, const QString &db)
{
    ConsoleApplication app(argc, argv);
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QSQLITE");
    s.dbName = db;
    TfrmMain window(s);
    TMyDM dm(s);
    MyDM = &dm;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    std::printf("shown %ld\n", peakRssKb());
    std::fflush(stdout);
    MyDM = nullptr;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--startup-probe") == 0) {
        int one = 1;
        return startupProbe(one, argv, QString::fromLocal8Bit(argv[2]));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ConsoleApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Lab lab;
    g_lab = &lab;
    benchmark::RunSpecifiedBenchmarks();

    // Cold start: a fresh process from exec to the window shown, best of five.
    qint64 best = -1;
    long startupRss = -1;
    for (int i = 0; i < 5; ++i) {
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--startup-probe"), lab.path});
        if (!p.waitForReadyRead(30000))
            break;
        const qint64 ms = t.elapsed();
        const QByteArray line = p.readAll();
        if (!line.startsWith("shown"))
            break;
        startupRss = line.mid(6).trimmed().toLong();
        p.waitForFinished(30000);
        best = best < 0 ? ms : std::min(best, ms);
    }
    std::printf("cold start to window shown (offscreen): %lld ms\n", best);
    std::printf("peak RSS: start-up alone %ld KiB; this process with the 2,000-row list %ld KiB\n",
                startupRss, peakRssKb());
    benchmark::Shutdown();
    return 0;
}
