// The alarm history: writing one transition (handed to the history's thread and written)
// against the same insert through the sqlite3 C API on the same file with the same settings;
// and opening the history dialog on 100,000 entries until its first screen of rows is painted,
// against SQLite's own time for the same query (the dialog's first page) on the same file.
// The model alone (its connection, the first page, the cells of one screen) is the third figure.
// Last, the CSV export of all 100,000 entries on its own thread until its file is complete,
// against sqlite3 reading the same rows in the same order.
#include "AlarmHistory.h"
#include "AlarmHistoryDialog.h"
#include "AlarmHistoryExport.h"
#include "AlarmHistoryModel.h"
#include "ConsoleApplication.h"

#include <QFile>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {
constexpr int kEntries = 100000;
// What the dialog's view shows of its first page at its opening size.
constexpr int kScreenRows = 20;

struct History {
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("alarm-history.db"));
    QString writePath = dir.filePath(QStringLiteral("write.db"));

    History()
    {
        {
            AlarmHistory h({path, 0, 1000});
            h.flush();
        }
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        // A year of entries, one every five minutes, over the four monitors and five kinds.
        const QByteArray sql = QStringLiteral(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
            "INSERT INTO alarm_history (at_ms, monitor, kind, detail, sensors, since_ms, until_ms, user) "
            "SELECT %2 - i * 300000,"
            " CASE i % 4 WHEN 0 THEN 'pool' WHEN 1 THEN 'climate' WHEN 2 THEN 'sampling' ELSE 'stale' END,"
            " CASE i % 5 WHEN 0 THEN 'raised' WHEN 1 THEN 'acknowledged' WHEN 2 THEN 'shelved'"
            "  WHEN 3 THEN 'rearmed' ELSE 'cleared' END,"
            " '进程数 ' || (100 + i % 50) || ' ≥ 100',"
            " CASE i % 4 WHEN 1 THEN '65910101, 65910107' ELSE '' END,"
            " %2 - i * 300000 - 60000,"
            " CASE i % 5 WHEN 2 THEN %2 - i * 300000 + 3600000 END,"
            " CASE i % 5 WHEN 1 THEN '张三' WHEN 2 THEN 'lisi' ELSE '' END FROM n;"
            "COMMIT;")
            .arg(kEntries - 1)
            .arg(QDateTime::currentMSecsSinceEpoch())
            .toUtf8();
        char *err = nullptr;
        if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, &err) != SQLITE_OK)
            throw std::runtime_error(err);
        sqlite3_close(db);
    }
};

History *g_history = nullptr;

AlarmTransition sampleTransition()
{
    AlarmTransition t;
    t.at = QDateTime::currentDateTime();
    t.monitor = AlarmMonitor::Climate;
    t.kind = AlarmEventKind::Raised;
    t.detail = QStringLiteral("65910101, 65910107");
    t.sensors = {QStringLiteral("65910101"), QStringLiteral("65910107")};
    t.since = t.at;
    return t;
}

void BM_AppendHistory(benchmark::State &state)
{
    AlarmHistory h({g_history->writePath, 0, 1000});
    h.flush();
    const AlarmTransition t = sampleTransition();
    for (auto _ : state) {
        h.append(t);
        h.flush();
    }
}

void BM_AppendSqlite(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(g_history->writePath).constData(), &db);
    sqlite3_busy_timeout(db, 1000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    const AlarmTransition t = sampleTransition();
    const QByteArray monitor = alarmMonitorKey(t.monitor).toUtf8();
    const QByteArray kind = alarmEventKey(t.kind).toUtf8();
    const QByteArray detail = t.detail.toUtf8();
    const QByteArray sensors = t.sensors.join(QStringLiteral(", ")).toUtf8();
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO alarm_history (at_ms, monitor, kind, detail, sensors, "
                           "since_ms, until_ms, user) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, t.at.toMSecsSinceEpoch());
        sqlite3_bind_text(st, 2, monitor.constData(), int(monitor.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, kind.constData(), int(kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, detail.constData(), int(detail.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 5, sensors.constData(), int(sensors.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 6, t.since.toMSecsSinceEpoch());
        sqlite3_bind_null(st, 7);
        sqlite3_bind_text(st, 8, "", 0, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE)
            state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// The dialog's first page, straight through SQLite: open the file, run the statement, read
// every column of every row, close.
void BM_FirstPageSqlite(benchmark::State &state)
{
    const QByteArray path = QFile::encodeName(g_history->path);
    const QByteArray sql = QStringLiteral("SELECT id, at_ms, monitor, kind, detail, sensors, since_ms, "
                                          "until_ms, user FROM alarm_history ORDER BY at_ms DESC, "
                                          "id DESC LIMIT %1")
                               .arg(AlarmHistoryModel::kPageSize)
                               .toUtf8();
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr);
        int rows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++rows;
            // Numbers as numbers, text as text, as any reader of the rows would take them.
            for (int c : {0, 1, 6, 7})
                bytes += std::size_t(sqlite3_column_int64(st, c) & 1);
            for (int c : {2, 3, 4, 5, 8})
                bytes += std::strlen(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
        if (rows != AlarmHistoryModel::kPageSize)
            state.SkipWithError("unexpected row count");
    }
}

// The model alone: its connection, the first page, every cell of one screen as text.
void BM_FirstScreenModel(benchmark::State &state)
{
    for (auto _ : state) {
        AlarmHistoryModel m(g_history->path);
        qsizetype chars = 0;
        for (int r = 0; r < kScreenRows; ++r) {
            for (int c = 0; c < AlarmHistoryModel::ColumnCount; ++c)
                chars += m.index(r, c).data().toString().size();
        }
        benchmark::DoNotOptimize(chars);
        if (m.rowCount() != AlarmHistoryModel::kPageSize)
            state.SkipWithError("unexpected row count");
    }
}

// The dialog from its creation until its first screen of rows has been painted.
void BM_OpenDialog(benchmark::State &state)
{
    for (auto _ : state) {
        AlarmHistoryDialog d(g_history->path);
        d.show();
        auto *view = d.findChild<QTableView *>(QStringLiteral("historyView"));
        QCoreApplication::processEvents();
        view->viewport()->repaint();
        if (view->model()->rowCount() != AlarmHistoryModel::kPageSize)
            state.SkipWithError("unexpected row count");
        d.hide();
    }
}

// Every entry, straight through SQLite, as BM_FirstPageSqlite reads a page.
void BM_ReadAllSqlite(benchmark::State &state)
{
    const QByteArray path = QFile::encodeName(g_history->path);
    const char *sql = "SELECT id, at_ms, monitor, kind, detail, sensors, since_ms, until_ms, user "
                      "FROM alarm_history ORDER BY at_ms DESC, id DESC";
    for (auto _ : state) {
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        int rows = 0;
        std::size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            ++rows;
            for (int c : {0, 1, 6, 7})
                bytes += std::size_t(sqlite3_column_int64(st, c) & 1);
            for (int c : {2, 3, 4, 5, 8})
                bytes += std::strlen(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
        if (rows != kEntries)
            state.SkipWithError("unexpected row count");
    }
}

// "导出CSV" without its file dialog: from the start until the file is complete and reported.
void BM_ExportCsv(benchmark::State &state)
{
    const QString target = g_history->dir.filePath(QStringLiteral("export.csv"));
    AlarmHistoryExport exporter(g_history->path);
    QSignalSpy finished(&exporter, &AlarmHistoryExport::finished);
    for (auto _ : state) {
        finished.clear();
        exporter.start({}, target);
        while (finished.isEmpty())
            finished.wait(60000);
        const auto r = finished.at(0).at(0).value<AlarmHistoryExport::Result>();
        if (r.status != AlarmHistoryExport::Status::Done || r.rows != kEntries)
            state.SkipWithError("export failed");
    }
}

BENCHMARK(BM_AppendHistory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppendSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstPageSqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstScreenModel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenDialog)->Unit(benchmark::kMicrosecond);
// Real time: the export's work is done on its own thread, out of this thread's CPU time.
BENCHMARK(BM_ReadAllSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportCsv)->Unit(benchmark::kMillisecond)->UseRealTime();

// The offscreen platform says so on every dialog shown.
QtMessageHandler g_previousHandler = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (!text.contains(QLatin1String("propagateSizeHints")))
        g_previousHandler(type, context, text);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_previousHandler = qInstallMessageHandler(quietHandler);
    ConsoleApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    History history;
    g_history = &history;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_AppendHistory", "BM_AppendSqlite", "append / sqlite3 insert");
    reporter.printRatio("BM_OpenDialog", "BM_FirstPageSqlite", "dialog open / sqlite3 first page");
    reporter.printRatio("BM_FirstScreenModel", "BM_FirstPageSqlite", "model first screen / sqlite3 first page");
    benchmark::Shutdown();
    reporter.printRatio("BM_ExportCsv", "BM_ReadAllSqlite",
                        "CSV export / sqlite3 reading the same rows (real time counts)");
    return 0;
}
