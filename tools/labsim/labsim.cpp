// The embedded lab database: `labsim init FILE` creates it (`--days N` with N days of readings at
// full density, for a console on a table of any age), `labsim run FILE` keeps it changing
// like a working laboratory until stopped, `labsim watch FILE` reports how often the console
// would sound each alarm at its initial settings.
#include "AlarmWatch.h"
#include "LabDb.h"
#include "LabSimulator.h"
#include "Un_MyDM.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <random>
#include <thread>

namespace {
std::atomic<bool> g_stop{false};

void onSignal(int)
{
    g_stop = true;
}

int usage()
{
    std::fprintf(stderr, "usage: labsim init FILE [--days N] [--interval SECONDS]\n"
                         "       labsim run FILE [--interval SECONDS] [--steps N] [--stormy]\n"
                         "       labsim watch FILE [--seconds N]\n");
    return 2;
}

void print(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Sleeps until `until` or a stop signal; false when stopped.
bool sleepUntil(std::chrono::steady_clock::time_point until)
{
    while (!g_stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    return !g_stop;
}

// A whole number from 1 up, or a message saying what is wrong with it.
bool positive(const QStringList &options, int i, int *value)
{
    const QString &name = options[i];
    if (i + 1 >= options.size()) {
        std::fprintf(stderr, "labsim: %s needs a value\n", qPrintable(name));
        return false;
    }
    bool ok = false;
    *value = options[i + 1].toInt(&ok);
    if (!ok || *value < 1) {
        std::fprintf(stderr, "labsim: %s takes a whole number from 1 up, not \"%s\"\n",
                     qPrintable(name), options[i + 1].toUtf8().constData());
        return false;
    }
    return true;
}

int init(const QString &file, const QStringList &options)
{
    int days = 0;
    int interval = 0;
    for (int i = 0; i < options.size(); i += 2) {
        if (options[i] == QLatin1String("--days")) {
            if (!positive(options, i, &days))
                return usage();
        } else if (options[i] == QLatin1String("--interval")) {
            if (!positive(options, i, &interval))
                return usage();
        } else {
            std::fprintf(stderr, "labsim: %s is not an option of init\n",
                         options[i].toUtf8().constData());
            return usage();
        }
    }
    if (days == 0 && interval == 0) {
        labsim::LabDb lab = labsim::LabDb::create(file);
        // The week before the seed's latest readings, so the trend chart has a history.
        labsim::LabSimulator::writeHistory(lab, QDateTime::currentDateTime().addSecs(-6 * 60));
        lab.seed();
        print(QStringLiteral("created %1 and %2").arg(file, labsim::LabDb::InsUserPath(file)));
        return 0;
    }
    days = days ? days : labsim::LabSimulator::HistoryDays;
    interval = interval ? interval : labsim::LabSimulator::ReadingPeriod;
    labsim::LabDb lab = labsim::LabDb::create(file, labsim::LabDb::Fill::Bulk);
    const qint64 readings =
        labsim::LabSimulator::writeFullHistory(lab, QDateTime::currentDateTime(), days, interval);
    lab.seedLab();
    print(QStringLiteral("created %1 and %2: %3 days, a reading every %4 s, %5 per sensor")
              .arg(file, labsim::LabDb::InsUserPath(file))
              .arg(days)
              .arg(interval)
              .arg(readings));
    return 0;
}

int run(const QString &file, const QStringList &options)
{
    double interval = 3.0;
    long steps = -1;
    auto mode = labsim::LabSimulator::Mode::Calm;
    for (int i = 0; i < options.size(); ++i) {
        bool ok = false;
        if (options[i] == QLatin1String("--interval") && i + 1 < options.size())
            interval = options[++i].toDouble(&ok);
        else if (options[i] == QLatin1String("--steps") && i + 1 < options.size())
            steps = options[++i].toLong(&ok);
        else if ((ok = options[i] == QLatin1String("--stormy")))
            mode = labsim::LabSimulator::Mode::Stormy;
        if (!ok || interval < 0)
            return usage();
    }
    labsim::LabDb lab = labsim::LabDb::open(file);
    labsim::LabSimulator sim(lab, std::random_device{}(), mode);
    // Steps keep to the interval's grid from the start instead of drifting by their own length.
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(interval));
    for (long n = 0; steps < 0 || n < steps; ++n) {
        if (n > 0 && !sleepUntil(start + n * period))
            break;
        print(sim.step());
    }
    print(QStringLiteral("stopped"));
    return 0;
}

int watch(const QString &file, const QStringList &options)
{
    int seconds = 600;
    for (int i = 0; i < options.size(); ++i) {
        bool ok = false;
        if (options[i] == QLatin1String("--seconds") && i + 1 < options.size())
            seconds = options[++i].toInt(&ok);
        if (!ok || seconds < 0)
            return usage();
    }
    // The data layer reads a missing file as a failed query; the watch would only see silence.
    if (!QFileInfo(file).isFile())
        throw std::runtime_error(QStringLiteral("no such file: %1").arg(file).toStdString());
    QelvaroSettings settings;
    settings.dbDriver = QStringLiteral("QSQLITE");
    settings.dbName = file;
    TMyDM dm(settings);
    labsim::AlarmWatch alarms(dm);
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second <= seconds; ++second) {
        if (!sleepUntil(start + std::chrono::seconds(second)))
            break;
        QStringList due;
        for (labsim::AlarmWatch::Monitor m : alarms.check(second))
            due << labsim::AlarmWatch::name(m);
        if (!due.isEmpty())
            print(QStringLiteral("%1 s  due: %2").arg(second).arg(due.join(QStringLiteral(", "))));
    }
    print(alarms.summary());
    return 0;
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
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    try {
        if (command == QLatin1String("init"))
            return init(file, args.mid(2));
        if (command == QLatin1String("run"))
            return run(file, args.mid(2));
        if (command == QLatin1String("watch"))
            return watch(file, args.mid(2));
        return usage();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "labsim: %s\n", e.what());
        return 1;
    }
}
