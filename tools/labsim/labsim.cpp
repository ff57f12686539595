// The embedded lab database: `labsim init FILE` creates it, `labsim run FILE` keeps it changing
// like a working laboratory until stopped.
#include "LabDb.h"
#include "LabSimulator.h"

#include <QCoreApplication>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

namespace {
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop = true;
}

int usage()
{
    std::fprintf(stderr, "usage: labsim init FILE\n"
                         "       labsim run FILE [--interval SECONDS] [--steps N]\n");
    return 2;
}

void print(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return usage();
    const QString command = args[0];
    const QString file = args[1];
    try {
        if (command == QLatin1String("init") && args.size() == 2) {
            labsim::LabDb lab = labsim::LabDb::create(file);
            lab.seed();
            print(QStringLiteral("created %1 and %2").arg(file, labsim::LabDb::InsUserPath(file)));
            return 0;
        }
        if (command != QLatin1String("run"))
            return usage();
        double interval = 3.0;
        long steps = -1;
        for (int i = 2; i < args.size(); ++i) {
            bool ok = false;
            if (args[i] == QLatin1String("--interval") && i + 1 < args.size())
                interval = args[++i].toDouble(&ok);
            else if (args[i] == QLatin1String("--steps") && i + 1 < args.size())
                steps = args[++i].toLong(&ok);
            if (!ok || interval < 0)
                return usage();
        }
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        labsim::LabDb lab = labsim::LabDb::open(file);
        labsim::LabSimulator sim(lab);
        for (long n = 0; !g_stop && (steps < 0 || n < steps); ++n) {
            if (n > 0) {
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(qint64(interval * 1000));
                while (!g_stop && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (g_stop)
                    break;
            }
            print(sim.step());
        }
        print(QStringLiteral("stopped"));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "labsim: %s\n", e.what());
        return 1;
    }
}
