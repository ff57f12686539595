// The compliance report of a calendar month: ten sensors, a reading every 20 s (about 1.3
// million readings), generated whole on a thread of its own as the window does it, while the
// window thread's event loop runs a 1 ms timer. Figures: wall time (goal 15 s), peak
// resident memory during the report (goal 300 MB), the longest stall of the event loop
// (goal 20 ms), pages.
#include "LabDb.h"
#include "LabSimulator.h"
#include "ProcStatus.h"

#include "report/ComplianceReport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

namespace {

QTemporaryDir *g_dir = nullptr;
QString g_lab;
const QDate kMonth(2026, 10, 1); // 31 days

QString makeMonth()
{
    const QString path = g_dir->filePath(QStringLiteral("month/cotton.db"));
    QDir().mkpath(QFileInfo(path).path());
    labsim::LabDb lab = labsim::LabDb::create(path, labsim::LabDb::Fill::Bulk);
    // The newest reading 20 s before the month's end: the whole month, nothing after it.
    const QDateTime end = kMonth.addMonths(1).startOfDay().addSecs(-20);
    const int days = kMonth.daysInMonth();
    const qint64 perSensor = labsim::LabSimulator::writeFullHistory(lab, end, days, 20);
    lab.seedLab();
    std::printf("lab: %d days, %lld readings per sensor, %lld readings\n", days,
                static_cast<long long>(perSensor),
                static_cast<long long>(
                    lab.scalar(QStringLiteral("select count(*) from B_CTN_TEMPERATUREMOISTURE"))));
    return path;
}

// The longest time between two ticks of a 1 ms timer on this thread while `busy` says to go on.
// A window sleeps between its events; a zero-length timer would keep this thread busy on one of
// the two cores, and the scheduler's turns between it and anything else that runs would be
// measured as stalls.
qint64 longestStallNs(const std::function<bool()> &busy, const std::atomic<int> *step = nullptr,
                      int *stallStep = nullptr)
{
    QEventLoop loop;
    QElapsedTimer gap;
    gap.start();
    qint64 longest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (gap.nsecsElapsed() > longest) {
            longest = gap.nsecsElapsed();
            if (step && stallStep)
                *stallStep = step->load();
        }
        gap.restart();
        if (!busy())
            loop.quit();
    });
    tick.start();
    loop.exec();
    return longest;
}

struct Figures {
    double wallS = 0;
    double peakMb = 0;
    double stallMs = 0;
    int pages = 0;
    qint64 bytes = 0;
    double baseMb = 0;
    double idleStallMs = 0;
    int stallStep = 0; // the report's progress when the longest stall ended
    int readMb = 0;
    int numbersMb = 0;
};

void BM_MonthReportPdf(benchmark::State &state)
{
    Figures f;
    // The same loop for 3 s with nothing else to do: what the machine itself holds it for.
    QElapsedTimer idle;
    idle.start();
    f.idleStallMs = double(longestStallNs([&] { return idle.elapsed() < 3000; })) / 1e6;
    for (auto _ : state) {
        QelvaroSettings settings;
        settings.dbDriver = QStringLiteral("QSQLITE");
        settings.dbName = g_lab;
        settings.alarmHistoryFile = g_dir->filePath(QStringLiteral("history.db"));
        ReportRequest request;
        request.from = kMonth.startOfDay();
        request.to = kMonth.addMonths(1).startOfDay();
        request.pdfPath = g_dir->filePath(QStringLiteral("month.pdf"));
        request.user = QStringLiteral("bench");

        // The peak counted from here on (the lab file's making had its own).
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5");
        clear.close();
        f.baseMb = double(procStatusKb("VmRSS")) / 1024.0;

        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        ReportOutcome outcome;
        QElapsedTimer wall;
        wall.start();
        // Where the peak is reached: the resident size at the end of reading (30 %), after the
        // numbers (38 %) and at the end.
        std::atomic<int> readMb{0}, numbersMb{0};
        std::atomic<int> now{0};
        const auto progress = [&](int percent) {
            now = percent;
            if (percent >= 30 && readMb == 0)
                readMb = int(procStatusKb("VmHWM") / 1024);
            if (percent >= 38 && numbersMb == 0)
                numbersMb = int(procStatusKb("VmHWM") / 1024);
        };
        std::thread worker([&] {
            outcome = GenerateComplianceReport(settings, request, progress, cancel);
            done = true;
        });
        // The window thread meanwhile.
        const qint64 longest = longestStallNs([&] { return !done; }, &now, &f.stallStep);
        worker.join();
        f.wallS = double(wall.nsecsElapsed()) / 1e9;
        f.peakMb = double(procStatusKb("VmHWM")) / 1024.0;
        f.stallMs = double(longest) / 1e6;
        f.pages = outcome.pages;
        f.readMb = readMb;
        f.numbersMb = numbersMb;
        f.bytes = QFileInfo(request.pdfPath).size();
        if (outcome.status != ReportOutcome::Done) {
            state.SkipWithError(outcome.message.toUtf8().constData());
            return;
        }
        state.SetIterationTime(f.wallS);
    }
    state.counters["wall_s"] = f.wallS;
    state.counters["peak_MB"] = f.peakMb;
    state.counters["stall_ms"] = f.stallMs;
    state.counters["pages"] = f.pages;
    std::printf("month report: %.2f s (goal 15 s, ratio %.2f), peak memory %.0f MB (goal 300 MB, "
                "ratio %.2f), longest event-loop stall %.1f ms (goal 20 ms, ratio %.2f), %d "
                "pages, %.1f MB\n",
                f.wallS, f.wallS / 15.0, f.peakMb, f.peakMb / 300.0, f.stallMs, f.stallMs / 20.0,
                f.pages, double(f.bytes) / 1e6);
    std::printf("the same event loop idle for 3 s: longest stall %.1f ms; the report's longest "
                "ended at its progress %d %%\n",
                f.idleStallMs, f.stallStep);
    std::printf("peak memory by step: %d MB after reading, %d MB after the numbers, %.0f MB at "
                "the end (before the report: %.0f MB)\n",
                f.readMb, f.numbersMb, f.peakMb, f.baseMb);
}
BENCHMARK(BM_MonthReportPdf)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    // The month is written by a child process, so the peak measured here is the report's and
    // not what loading 1.3 million rows left in this process.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        makeMonth();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the month's lab file could not be made\n");
        return 1;
    }
    g_lab = dir.filePath(QStringLiteral("month/cotton.db"));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
