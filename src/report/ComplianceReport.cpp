/*
 * Builds a compliance report for a period and writes it as a PDF, optionally with an excursions
 * CSV. The work runs in stages that each check the cancel flag and report a percentage through
 * step: readings from the configured database (0 to 30), the numbers of each sensor with watched
 * sensors first (35), alarm history entries from the SQLite history file (38), the PDF rendered
 * into memory (38 to 95) and the CSV (96). The PDF's SHA-256 goes into the report register of the
 * history file before any file is written through QSaveFile, and a failed PDF write removes that
 * record again. Each database connection takes its own name from a shared counter and is removed
 * before the next stage.
 */
#include "ComplianceReport.h"

#include "ReportDocument.h"
#include "ReportRegister.h"

#include "data/AlarmHistory.h"
#include "data/ComplianceNumbers.h"
#include "data/MonitorStatements.h"
#include "data/SensorNames.h"
#include "data/Un_MyDM.h"
#include "data/Un_WSDMonitor.h"

#include <QAtomicInt>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <algorithm>
#include <cmath>

namespace {

// Numbers the named connections so that reports and history reads running at once on different
// threads never share a name.
QAtomicInt g_connections;

// Two macro levels make the version macros expand before they are turned into text, so kVersion
// holds the four numbers joined by dots.
#define QELVARO_STR2(x) #x
#define QELVARO_STR(x) QELVARO_STR2(x)
constexpr char kVersion[] =
    QELVARO_STR(QELVARO_VERSION_MAJOR) "." QELVARO_STR(QELVARO_VERSION_MINOR) "." QELVARO_STR(
        QELVARO_VERSION_PATCH) "." QELVARO_STR(QELVARO_VERSION_BUILD);

// Falls back to a general message when the driver gives no text.
QString errorText(const QSqlError &e)
{
    const QString t = e.text().trimmed();
    return t.isEmpty() ? QStringLiteral("数据库错误") : t;
}

ReportOutcome failed(ReportOutcome::Status status, const QString &message)
{
    ReportOutcome o;
    o.status = status;
    o.message = message;
    return o;
}

// The laboratory's name and check unit; left empty when the database does not say.
void readLabInfo(QSqlDatabase &db, QString &lab, QString &unit)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Only the second and third columns of the first row are used; when the query fails or finds
    // no row, lab and unit keep what they held.
    if (q.exec(SqlLabInfo) && q.next()) {
        lab = q.value(1).toString().trimmed();
        unit = q.value(2).toString().trimmed();
    }
    q.finish();
}

// The period's alarm history entries of each sensor (climate and stale alarms name their
// sensors), oldest first. A missing file has none; a file that cannot be read gives its reason.
QString readSensorAlarms(const QString &historyFile, qint64 from, qint64 to,
                         QMap<QString, QList<AlarmHistoryEntry>> &out)
{
    if (historyFile.isEmpty() || !QFileInfo::exists(historyFile))
        return {};
    const QString name = QStringLiteral("ReportAlarms-%1").arg(g_connections.fetchAndAddRelaxed(1));
    QString error;
    {
        // db and q live in this block so that neither is alive when removeDatabase runs, as Qt
        // requires.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(historyFile);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            error = errorText(db.lastError());
        } else {
            QSqlQuery q(db);
            q.setForwardOnly(true);
            q.prepare(QStringLiteral(
                "SELECT id, at_ms, monitor, kind, detail, sensors, since_ms, until_ms, user, "
                "comment FROM alarm_history WHERE at_ms >= ? AND at_ms < ? AND sensors <> '' "
                "ORDER BY at_ms, id"));
            // The range is half-open: from is included, to is not, both in milliseconds since the
            // epoch.
            q.addBindValue(from);
            q.addBindValue(to);
            if (!q.exec()) {
                // A history that never recorded anything has no table yet.
                if (!q.lastError().text().contains(QLatin1String("no such table")))
                    error = errorText(q.lastError());
            } else {
                while (q.next()) {
                    AlarmHistoryEntry e;
                    e.id = q.value(0).toLongLong();
                    e.at = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong());
                    e.monitorKey = q.value(2).toString();
                    e.kindKey = q.value(3).toString();
                    e.detail = q.value(4).toString();
                    e.sensors = q.value(5).toString();
                    if (!q.value(6).isNull())
                        e.since = QDateTime::fromMSecsSinceEpoch(q.value(6).toLongLong());
                    if (!q.value(7).isNull())
                        e.until = QDateTime::fromMSecsSinceEpoch(q.value(7).toLongLong());
                    e.user = q.value(8).toString();
                    e.comment = q.value(9).toString();
                    // An entry naming several sensors, such as "T1, T2", is appended to the list
                    // of each of them.
                    const QStringList ids =
                        e.sensors.split(QStringLiteral(", "), Qt::SkipEmptyParts);
                    for (const QString &id : ids)
                        out[id.trimmed()].append(e);
                }
            }
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// QSaveFile writes to a temporary file and puts it in place only on commit, so a failed write
// leaves any earlier file alone; the reason is read before cancelWriting.
bool commit(QSaveFile &file, const QByteArray &bytes, QString &error)
{
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

} // namespace

ReportOutcome GenerateComplianceReport(const QelvaroSettings &settings,
                                       const ReportRequest &request,
                                       const std::function<void(int percent)> &progress,
                                       const std::atomic<bool> &cancel)
{
    // Clamps to 0..100 and calls progress only when the value changes, so repeats from the reading
    // callback are reported once.
    int shown = -1;
    const auto step = [&](int percent) {
        percent = std::clamp(percent, 0, 100);
        if (progress && percent != shown)
            progress(percent);
        shown = percent;
    };
    const auto cancelled = [&] { return cancel.load(); };
    const auto stopped = [] {
        return failed(ReportOutcome::Cancelled, QStringLiteral("报告已取消。"));
    };
    step(0);
    // A zero-length or inverted period fails before any database is touched.
    if (!request.from.isValid() || !request.to.isValid() || request.from >= request.to)
        return failed(ReportOutcome::EmptyPeriod, QStringLiteral("报告期间为空：结束须晚于开始。"));
    if (request.pdfPath.isEmpty())
        return failed(ReportOutcome::WriteFailed, QStringLiteral("没有给出报告文件。"));

    CompliancePeriod period;
    period.from = request.from.toMSecsSinceEpoch();
    period.to = request.to.toMSecsSinceEpoch();
    // Minutes become milliseconds in 64 bits: 30 minutes give 1800000.
    period.gapLimitMs = qint64(settings.staleMinutes) * 60000;

    QStringList watched = request.watchedSensors;
    if (watched.isEmpty())
        watched = AlarmSensorList.split(u',', Qt::SkipEmptyParts);
    for (QString &w : watched)
        w = w.trimmed();
    // The sensors whose readings are fetched: the watched ones first, then each sensor with a
    // configured name that is not yet listed.
    QList<QString> also = watched;
    for (auto i = settings.sensorNames.cbegin(); i != settings.sensorNames.cend(); ++i) {
        if (!also.contains(i.key()))
            also << i.key();
    }

    // The readings, on a connection of this thread made as the monitors' is.
    ReportContent content;
    ComplianceData data;
    QString error;
    bool dbFailed = false;
    const QString connection =
        QStringLiteral("ComplianceReport-%1").arg(g_connections.fetchAndAddRelaxed(1));
    // Checked before addDatabase, so an unknown driver returns without a connection to remove.
    if (!QSqlDatabase::isDriverAvailable(settings.dbDriver))
        return failed(ReportOutcome::DatabaseFailed,
                      QStringLiteral("数据库驱动 %1 未安装。").arg(settings.dbDriver));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(settings.dbDriver, connection);
        db.setDatabaseName(settings.dbName);
        const bool sqlite = settings.dbDriver == QLatin1String("QSQLITE");
        if (sqlite) {
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        } else {
            db.setUserName(settings.dbUser);
            db.setPassword(settings.dbPassword);
        }
        if (!db.open()) {
            error = errorText(db.lastError());
            dbFailed = true;
        } else {
            if (sqlite) {
                // ATTACH lasts only as long as this logon; without it there is no laboratory
                // name, the readings are still there.
                QSqlQuery q(db);
                q.prepare(QStringLiteral("ATTACH DATABASE ? AS INSUSER"));
                q.addBindValue(InsUserDatabasePath(settings.dbName));
                q.exec();
                q.finish();
            }
            readLabInfo(db, content.laboratory, content.checkUnit);
            step(2);
            error = ReadComplianceData(
                db, period, also,
                [&](qint64 rows) {
                    // How many rows a period has is not known before: creep towards 30.
                    step(2 + int(28 * (1 - std::exp(-double(rows) / 400000.0))));
                    return !cancelled();
                },
                data);
            dbFailed = !error.isEmpty();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(connection);
    // Checked before the database error, so when both are present the outcome is Cancelled.
    if (cancelled())
        return stopped();
    if (dbFailed)
        return failed(ReportOutcome::DatabaseFailed,
                      QStringLiteral("数据库没有应答：%1").arg(error));
    step(30);

    // The numbers of each sensor, watched sensors first.
    const SensorNames names(settings.sensorNames);
    QList<ReportSensor> first, rest;
    int readings = 0;
    for (qsizetype i = 0; i < data.sensorIds.size(); ++i) {
        ReportSensor s;
        s.id = data.sensorIds[i];
        s.name = names.sensorLabel(s.id);
        s.watched = watched.contains(s.id);
        s.numbers = ComputeCompliance(s.id, data.readings[i], period);
        // Points into data.readings; data stays unchanged until the function returns, which keeps
        // the pointer valid while the PDF is written.
        s.readings = &data.readings[i];
        readings += s.numbers.readings;
        (s.watched ? first : rest).append(std::move(s));
        if (cancelled())
            return stopped();
    }
    // Sensors may be listed yet hold no reading; only the sum over all of them decides.
    if (readings == 0)
        return failed(ReportOutcome::EmptyPeriod,
                      QStringLiteral("%1 至 %2 期间数据库中没有任何读数。")
                          .arg(request.from.toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                               request.to.toString(QStringLiteral("yyyy-MM-dd HH:mm"))));
    // Watched sensors follow the order of the watched list; stable_sort leaves the rest of the
    // order as data gave it.
    std::stable_sort(first.begin(), first.end(), [&](const ReportSensor &a, const ReportSensor &b) {
        return watched.indexOf(a.id) < watched.indexOf(b.id);
    });
    content.sensors = first + rest;
    step(35);

    QMap<QString, QList<AlarmHistoryEntry>> alarms;
    const QString historyFile = AlarmHistory::optionsFrom(settings).path;
    // An unreadable history does not stop the report; its reason travels in content instead.
    content.alarmHistoryError = readSensorAlarms(historyFile, period.from, period.to, alarms);
    for (ReportSensor &s : content.sensors)
        s.alarms = alarms.value(s.id);
    if (cancelled())
        return stopped();
    step(38);

    content.from = request.from;
    content.to = request.to;
    content.generated = QDateTime::currentDateTime();
    content.user = request.user;
    content.version = QString::fromLatin1(kVersion);
    content.reportId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    content.atmosphere = settings.report;
    content.gapLimitMinutes = settings.staleMinutes;

    // The whole document in memory first: its hash goes into the register before the file
    // appears under its name.
    QByteArray pdf;
    int pages = 0;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        if (!WriteReportPdf(
                content, &buffer, [&](int p) { step(38 + p * 57 / 100); }, cancelled, &pages)) {
            if (cancelled())
                return stopped();
            return failed(ReportOutcome::WriteFailed, QStringLiteral("报告无法生成。"));
        }
    }
    if (cancelled())
        return stopped();
    QByteArray csv;
    // Built from content.sensors, so the CSV follows the report's sensor order.
    if (!request.csvPath.isEmpty()) {
        QList<SensorCompliance> numbers;
        for (const ReportSensor &s : std::as_const(content.sensors))
            numbers << s.numbers;
        csv = ExcursionsCsv(numbers, [&](const QString &id) { return names.sensorLabel(id); });
    }
    step(96);

    ReportRecord record;
    record.reportId = content.reportId;
    record.sha256 = QCryptographicHash::hash(pdf, QCryptographicHash::Sha256).toHex();
    record.from = request.from;
    record.to = request.to;
    record.generated = content.generated;
    record.user = request.user;
    // Only the file name is recorded, not its folder.
    record.fileName = QFileInfo(request.pdfPath).fileName();
    record.sensors = int(content.sensors.size());
    record.pages = pages;
    // Registering comes first, so a failed registration leaves no file, and a PDF that then cannot
    // be written has its record removed again.
    ReportRegister reg(historyFile);
    if (const QString e = reg.add(record); !e.isEmpty())
        return failed(ReportOutcome::WriteFailed,
                      QStringLiteral("报告无法登记到 %1（%2），未写出。").arg(historyFile, e));

    QSaveFile pdfFile(request.pdfPath);
    if (QString e; !commit(pdfFile, pdf, e)) {
        reg.remove(record.reportId);
        return failed(ReportOutcome::WriteFailed,
                      QStringLiteral("报告文件 %1 无法写入：%2").arg(request.pdfPath, e));
    }
    // A CSV failure leaves the PDF and its record in place, and the message says so.
    if (!request.csvPath.isEmpty()) {
        QSaveFile csvFile(request.csvPath);
        if (QString e; !commit(csvFile, csv, e))
            return failed(
                ReportOutcome::WriteFailed,
                QStringLiteral("报告已写出，但超差表 %1 无法写入：%2").arg(request.csvPath, e));
    }
    step(100);

    ReportOutcome o;
    o.sha256 = record.sha256;
    o.pages = pages;
    o.sensors = record.sensors;
    return o;
}
