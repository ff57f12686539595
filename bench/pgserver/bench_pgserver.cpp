// What the logon per statement costs the window: one connection-pool tick as the console runs
// it (four QueryInteger calls, each logging off and on again) against the same four statements
// on one open connection, on a real PostgreSQL server through ODBC (a private cluster on
// loopback, started here). Real time: most of the work is the server's and the driver's.
#include "MonitorStatements.h"
#include "PgServer.h"
#include "Un_MyDM.h"

#include "RatioReporter.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

const QString kPassword = QStringLiteral("bench-only password");

QelvaroSettings settings()
{
    QelvaroSettings s;
    s.dbDriver = QStringLiteral("QODBC");
    s.dbName = QStringLiteral("Cotton");
    s.dbPassword = kPassword;
    return s;
}

const QString *const kStatements[] = {&SqlProcessLimit, &SqlSessionLimit, &SqlCurrentProcesses,
                                      &SqlCurrentSessions};

void BM_PoolTickLogons(benchmark::State &state)
{
    TMyDM dm(settings());
    for (auto _ : state) {
        for (const QString *sql : kStatements) {
            if (dm.QueryInteger(*sql) == -2) {
                state.SkipWithError("the server did not answer");
                return;
            }
        }
    }
}

void BM_PoolStatementsOneConnection(benchmark::State &state)
{
    TMyDM dm(settings());
    DbQuery &q = dm.SQLQueryB;
    try {
        dm.SQLConn.open();
        for (auto _ : state) {
            for (const QString *sql : kStatements) {
                q.setSql(*sql);
                q.open();
                benchmark::DoNotOptimize(q.field(0).asInteger());
                q.close();
            }
        }
    } catch (const Exception &e) {
        state.SkipWithError(e.what());
    }
}

BENCHMARK(BM_PoolTickLogons)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PoolStatementsOneConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    PgServer server(kPassword);
    if (!server.ok()) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(server.error()));
        return 1;
    }
    server.useOdbcDsn();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_PoolTickLogons", "BM_PoolStatementsOneConnection",
                        "four logons / one open connection");
    benchmark::Shutdown();
    return 0;
}
