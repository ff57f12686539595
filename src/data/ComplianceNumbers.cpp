/*
 * Reads a period's temperature and humidity readings, sums up each sensor's compliance over it and
 * writes the excursions as CSV. ReadComplianceData fills a Collector with per-sensor lists, either
 * by stepping SQLite on the driver's own handle or through QSqlQuery for any other driver. finish
 * then orders the sensors by number into a ComplianceData. ComputeCompliance walks one sensor's
 * time-ordered readings, letting each reading stand until the next one or the gap limit, and adds
 * up covered, in-tolerance and unknown time, gaps, plain statistics and excursion runs.
 * ExcursionsCsv turns the resulting SensorCompliance list into spreadsheet text.
 */
#include "ComplianceNumbers.h"

#include "AlarmHistoryModel.h"
#include "LocalInstants.h"
#include "TrendReadings.h"

#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Marks a null reading value, and min, max, mean and peaks that have no value yet.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// How many rows between two calls of the progress callback.
constexpr qint64 kProgressEvery = 4096;

// E.g. 3,000,000 ms in tolerance of 6,000,000 ms covered gives 0.5; with nothing covered the share
// is 0, not a division by zero.
double share(qint64 in, qint64 covered)
{
    return covered > 0 ? double(in) / double(covered) : 0.0;
}

// The larger by magnitude, sign kept; a null deviation changes nothing.
void keepPeak(double &peak, double dif)
{
    // E.g. a peak of -2.5 stays against a dif of 1.8 and gives way to -3.1; the first non-null dif
    // replaces a NaN peak.
    if (std::isnan(dif))
        return;
    if (std::isnan(peak) || std::abs(dif) > std::abs(peak))
        peak = dif;
}

// Null values are skipped, so count is the number of non-null values and min and max stay NaN
// until the first one.
struct Stats {
    double min = NaN, max = NaN, sum = 0;
    qint64 count = 0;
    void add(double v)
    {
        if (std::isnan(v))
            return;
        // The count test is needed because any comparison with the NaN start value is false.
        if (count == 0 || v < min)
            min = v;
        if (count == 0 || v > max)
            max = v;
        sum += v;
        ++count;
    }
    double mean() const { return count ? sum / double(count) : NaN; }
};

// Only a flag of 0 makes a reading out; a null flag (-1) counts neither as out nor as in.
bool out(const ComplianceReading &r)
{
    return r.temperatureOk == 0 || r.moistureOk == 0;
}

QString errorText(const QSqlError &e)
{
    const QString t = e.text().trimmed();
    return t.isEmpty() ? QStringLiteral("Database error") : t;
}

// Returned as the error text when the progress callback stops a read.
const QString kCancelled = QStringLiteral("cancelled");

// A sensor's number as one text whatever the driver made of it ("65910101", 65910101,
// 65910101.0 or " 65910101 " are the same sensor).
QString sensorKey(double number)
{
    // Whole numbers below 9e15 are exact in a double, so they print without a fraction: 65910101.0
    // gives "65910101". Other values keep 17 significant digits.
    if (std::isfinite(number) && number == std::floor(number) && std::abs(number) < 9.0e15)
        return QString::number(qint64(number));
    return QString::number(number, 'g', 17);
}

QString sensorKey(const QString &text)
{
    const QString t = text.trimmed();
    bool ok = false;
    const double d = t.toDouble(&ok);
    // Text that is not a number is kept as the trimmed text itself.
    return ok ? sensorKey(d) : t;
}

// E.g. 1.0 gives 1, 0 or a negative value gives 0, and a null (NaN) gives -1.
int flagOf(double v)
{
    return std::isnan(v) ? -1 : v > 0 ? 1 : 0;
}

// Collects rows into per-sensor lists; the rows come grouped by sensor, so the look-up is
// skipped while the sensor stays the same.
struct Collector {
    // The period is held by reference, so it must outlive the collector.
    explicit Collector(const CompliancePeriod &p) : period(p) {}
    const CompliancePeriod &period;
    QHash<QString, qsizetype> index;
    QList<QString> ids;
    QList<QList<ComplianceReading>> readings;
    QList<ComplianceReading> *current = nullptr;
    QString currentKey;

    // A new key gets the next index; ids and readings grow together and stay parallel.
    void sensor(const QString &key)
    {
        if (current && key == currentKey)
            return;
        currentKey = key;
        auto it = index.constFind(key);
        if (it == index.constEnd()) {
            it = index.insert(key, ids.size());
            ids.append(key);
            // Sensors read alike: room for as many as the one before saves growing (and
            // copying) a month of readings step by step.
            QList<ComplianceReading> list;
            if (current)
                list.reserve(current->size());
            readings.append(std::move(list));
        }
        // current is set afresh on every switch, after any append to readings.
        current = &readings[*it];
    }
    // False for a time outside the range (a driver's rounding at either end).
    bool inRange(qint64 time) const
    {
        // E.g. from 1,000,000 and a gap limit of 600,000 accepts times from 400,000 up to to - 1.
        return time >= period.from - period.gapLimitMs && time < period.to;
    }
};

// Sensors of alsoSensors are added with empty lists unless they were read. Numeric ids sort first
// by value, then other ids by text, so "10", "9", "A" become 9, 10, A.
void finish(Collector &c, const QList<QString> &alsoSensors, ComplianceData &out)
{
    for (const QString &s : alsoSensors)
        c.sensor(sensorKey(s));
    QList<qsizetype> order(c.ids.size());
    for (qsizetype i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto rank = [&c](qsizetype i) {
        bool ok = false;
        const double n = c.ids[i].toDouble(&ok);
        return std::make_tuple(ok ? 0 : 1, ok ? n : 0.0, c.ids[i]);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&rank](qsizetype a, qsizetype b) { return rank(a) < rank(b); });
    // Anything in out before is dropped; the lists are moved out of the collector, leaving its
    // readings empty.
    out = {};
    out.sensorIds.reserve(order.size());
    out.readings.reserve(order.size());
    for (qsizetype i : order) {
        QList<ComplianceReading> &r = c.readings[i];
        // The database's order is by time already; a sensor whose numbers differed only in
        // how the driver wrote them may come in two runs.
        if (!std::is_sorted(r.cbegin(), r.cend(),
                            [](const auto &a, const auto &b) { return a.time < b.time; }))
            std::stable_sort(r.begin(), r.end(),
                             [](const auto &a, const auto &b) { return a.time < b.time; });
        out.sensorIds.append(c.ids[i]);
        out.readings.append(std::move(r));
    }
}

// One call into SQLite per value (column_type and column_double each take the handle's lock).
// The value is unprotected: safe, as the connection is used by this thread alone.
double columnNumber(sqlite3_stmt *st, int c)
{
    // A null column gives NaN, as ReadingNumber does on the generic path.
    sqlite3_value *v = sqlite3_column_value(st, c);
    return sqlite3_value_type(v) == SQLITE_NULL ? NaN : sqlite3_value_double(v);
}

// Shared by the step loop and SQLite's progress handler; either of them may set stopped.
struct SqliteProgress {
    const std::function<bool(qint64)> *progress;
    qint64 rows = 0;
    bool stopped = false;
};

// Between rows too: a sort or a long scan before the first row can be cancelled as well.
int sqliteProgress(void *arg)
{
    // Once stopped, every call returns non-zero, which makes SQLite abort the running step.
    auto *p = static_cast<SqliteProgress *>(arg);
    if (!p->stopped && *p->progress && !(*p->progress)(p->rows))
        p->stopped = true;
    return p->stopped ? 1 : 0;
}

// QSQLITE's rows turn every value into a QVariant and every time into UTF-16 text; stepping the
// same statement on the driver's handle reads a month several times faster.
QString readSqlite(sqlite3 *db, const CompliancePeriod &period,
                   const std::function<bool(qint64)> &progress, Collector &c)
{
    // The same statement and bounds as the generic path, with the bounds written as text the way
    // TrendStartValue writes them for QSQLITE.
    const QByteArray sql = SqlComplianceReadings.toUtf8();
    const QString driver = QStringLiteral("QSQLITE");
    const QByteArray from =
        TrendStartValue(driver, QDateTime::fromMSecsSinceEpoch(period.from - period.gapLimitMs))
            .toString()
            .toUtf8();
    const QByteArray to =
        TrendStartValue(driver, QDateTime::fromMSecsSinceEpoch(period.to)).toString().toUtf8();
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK)
        return QString::fromUtf8(sqlite3_errmsg(db));
    // SQLITE_STATIC needs from and to to outlive the statement; it is finalized before they go out
    // of scope.
    sqlite3_bind_text(st, 1, from.constData(), int(from.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, to.constData(), int(to.size()), SQLITE_STATIC);
    SqliteProgress p{&progress};
    // The handler runs every 1,000,000 virtual machine instructions, so a long sort before the
    // first row can be stopped too.
    sqlite3_progress_handler(db, 1000000, sqliteProgress, &p);
    qint64 lastSensor = 0;
    bool haveSensor = false;
    int rc = SQLITE_ROW;
    LocalInstants local;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // The callback gets row counts 4096, 8192 and so on; rows skipped further down still
        // count.
        if (++p.rows % kProgressEvery == 0 && progress && !progress(p.rows)) {
            p.stopped = true;
            break;
        }
        // A null or unparsable time gives -1, and the row is skipped.
        const char *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        const qint64 time =
            t ? local.fromText(QByteArrayView(t, sqlite3_column_bytes(st, 1))) : -1;
        if (time < 0 || !c.inRange(time))
            continue;
        const int type = sqlite3_column_type(st, 0);
        // Integer ids are compared as int64, so a run of one sensor never builds its key text
        // again.
        if (type == SQLITE_INTEGER) {
            const qint64 id = sqlite3_column_int64(st, 0);
            if (!haveSensor || id != lastSensor || !c.current)
                c.sensor(QString::number(id));
            lastSensor = id;
            haveSensor = true;
        } else if (type == SQLITE_NULL) {
            continue; // a reading of no sensor belongs to no report
        } else {
            // Float and text ids go through sensorKey; clearing haveSensor makes the next integer
            // row call sensor() again, which itself skips an unchanged key.
            haveSensor = false;
            c.sensor(type == SQLITE_FLOAT
                         ? sensorKey(sqlite3_column_double(st, 0))
                         : sensorKey(QString::fromUtf8(
                               reinterpret_cast<const char *>(sqlite3_column_text(st, 0)),
                               sqlite3_column_bytes(st, 0))));
        }
        ComplianceReading r;
        r.time = time;
        r.temperature = columnNumber(st, 2);
        r.temperatureOk = flagOf(columnNumber(st, 3));
        r.temperatureDif = columnNumber(st, 4);
        r.moisture = columnNumber(st, 5);
        r.moistureOk = flagOf(columnNumber(st, 6));
        r.moistureDif = columnNumber(st, 7);
        c.current->append(r);
    }
    QString error;
    // A cancel is reported as such even though the abort also ends the step with an error code.
    if (p.stopped)
        error = kCancelled;
    else if (rc != SQLITE_DONE)
        error = QString::fromUtf8(sqlite3_errmsg(db));
    // The handler points at the local p, so it is removed before the function returns.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    sqlite3_finalize(st);
    return error;
}

// Text is parsed as a local time stamp; other types go through QDateTime; null or unconvertible
// values give -1.
qint64 timeOf(const QVariant &t, LocalInstants &local)
{
    if (t.typeId() == QMetaType::QString)
        return local.fromText(QStringView(t.toString()));
    if (!t.isNull() && t.canConvert<QDateTime>())
        return t.toDateTime().toMSecsSinceEpoch();
    return -1;
}

QString readGeneric(QSqlDatabase &db, const CompliancePeriod &period,
                    const std::function<bool(qint64)> &progress, Collector &c)
{
    QSqlQuery q(db);
    // Rows are read once in order, so the driver need not keep them for going back.
    q.setForwardOnly(true);
    // Numbers as doubles from the driver, not as text parsed here.
    q.setNumericalPrecisionPolicy(QSql::LowPrecisionDouble);
    if (!q.prepare(SqlComplianceReadings))
        return errorText(q.lastError());
    const QString driver = db.driverName();
    q.addBindValue(
        TrendStartValue(driver, QDateTime::fromMSecsSinceEpoch(period.from - period.gapLimitMs)));
    q.addBindValue(TrendStartValue(driver, QDateTime::fromMSecsSinceEpoch(period.to)));
    if (!q.exec())
        return errorText(q.lastError());
    qint64 rows = 0;
    QVariant lastSensor;
    LocalInstants local;
    while (q.next()) {
        if (++rows % kProgressEvery == 0 && progress && !progress(rows)) {
            // The statement is released before the cancel is reported.
            q.finish();
            return kCancelled;
        }
        const qint64 time = timeOf(q.value(1), local);
        if (time < 0 || !c.inRange(time))
            continue;
        const QVariant sensor = q.value(0);
        if (sensor.isNull())
            continue;
        // Comparing QVariants re-keys on any change of value or type; sensorKey then maps equal
        // numbers to one key.
        if (!c.current || sensor != lastSensor) {
            c.sensor(sensor.typeId() == QMetaType::QString ? sensorKey(sensor.toString())
                                                           : sensorKey(sensor.toDouble()));
            lastSensor = sensor;
        }
        ComplianceReading r;
        r.time = time;
        r.temperature = ReadingNumber(q.value(2));
        r.temperatureOk = flagOf(ReadingNumber(q.value(3)));
        r.temperatureDif = ReadingNumber(q.value(4));
        r.moisture = ReadingNumber(q.value(5));
        r.moistureOk = flagOf(ReadingNumber(q.value(6)));
        r.moistureDif = ReadingNumber(q.value(7));
        c.current->append(r);
    }
    // After the loop an invalid error means the rows ran out; a valid one means the read failed.
    const QSqlError e = q.lastError();
    q.finish();
    return e.isValid() ? errorText(e) : QString();
}

// Local date and time to the second, for the CSV's start and end columns.
QString timeText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A null value is an empty field; others keep 15 significant digits.
QString numberText(double v)
{
    return std::isnan(v) ? QString() : QString::number(v, 'g', 15);
}

} // namespace

double SensorCompliance::temperatureShare() const
{
    return share(temperatureInMs, coveredMs);
}

double SensorCompliance::moistureShare() const
{
    return share(moistureInMs, coveredMs);
}

double SensorCompliance::bothShare() const
{
    return share(bothInMs, coveredMs);
}

// Each reading stands from its time until the next reading, or until one gap limit after it when
// the next is further away or missing. Only the part of that span that falls inside [from, to)
// counts.
SensorCompliance ComputeCompliance(const QString &sensorId,
                                   const QList<ComplianceReading> &readings,
                                   const CompliancePeriod &period)
{
    SensorCompliance s;
    s.sensorId = sensorId;
    const qint64 from = period.from;
    // A period whose end lies before its start becomes empty (periodMs 0), and a negative gap
    // limit counts as 0.
    const qint64 to = std::max(period.from, period.to);
    const qint64 gap = std::max<qint64>(0, period.gapLimitMs);
    s.periodMs = to - from;

    Stats temperature, moisture;
    qint64 cursor = from; // where the covered time so far ends
    Excursion run;
    bool inRun = false;
    const auto closeRun = [&] {
        if (inRun)
            s.excursions.append(run);
        inRun = false;
    };

    const qsizetype n = readings.size();
    for (qsizetype i = 0; i < n; ++i) {
        const ComplianceReading &r = readings[i];
        if (r.time >= to)
            break;
        const bool gapAfter = i + 1 == n || readings[i + 1].time - r.time > gap;
        // E.g. with a gap of 600,000 a reading at 0 followed by one at 300,000 stands until
        // 300,000; followed by one at 900,000 it stands until 600,000, leaving a gap from 600,000
        // to 900,000.
        const qint64 stands = gapAfter ? r.time + gap : readings[i + 1].time; // its time's end
        const qint64 a = std::max(r.time, from);
        const qint64 b = std::min(stands, to);
        const bool inside = r.time >= from;
        // A reading before the period still counts when its span reaches into it.
        const bool counts = inside || b > a; // it speaks for part of the period

        if (inside) {
            ++s.readings;
            temperature.add(r.temperature);
            moisture.add(r.moisture);
        }
        if (b > a) {
            // Time between the end of the cover so far and this span's start is a gap.
            if (a > cursor)
                s.gaps.append({cursor, a});
            // max keeps the cursor from moving back when two readings share a time.
            cursor = std::max(cursor, b);
            const qint64 span = b - a;
            s.coveredMs += span;
            // Time with a null flag goes to the unknown totals, never to the in-tolerance ones.
            if (r.temperatureOk == 1)
                s.temperatureInMs += span;
            else if (r.temperatureOk < 0)
                s.temperatureUnknownMs += span;
            if (r.moistureOk == 1)
                s.moistureInMs += span;
            else if (r.moistureOk < 0)
                s.moistureUnknownMs += span;
            if (r.temperatureOk == 1 && r.moistureOk == 1)
                s.bothInMs += span;
        }

        // An in-tolerance reading ends any open run, even one outside the period.
        if (!out(r)) {
            closeRun();
            continue;
        }
        if (!counts)
            continue; // out before the period, and over before it began
        // A run that began before the period starts at from and is marked cut there.
        if (!inRun) {
            run = {};
            run.cutAtStart = r.time < from;
            run.start = std::max(r.time, from);
            run.peakTemperatureDif = NaN;
            run.peakMoistureDif = NaN;
            inRun = true;
        }
        run.temperature = run.temperature || r.temperatureOk == 0;
        run.moisture = run.moisture || r.moistureOk == 0;
        keepPeak(run.peakTemperatureDif, r.temperatureDif);
        keepPeak(run.peakMoistureDif, r.moistureDif);
        if (inside)
            ++run.readings;
        // Each out reading moves the end to where it stands, so a run ends at the next reading,
        // the gap limit or the period's end.
        run.cutAtEnd = stands >= to;
        run.end = std::min(stands, to);
        // A gap after an out reading closes the run, so one run never spans a gap.
        if (gapAfter)
            closeRun();
    }
    closeRun();
    // Time after the last span up to the period's end is a trailing gap.
    if (cursor < to)
        s.gaps.append({cursor, to});
    // E.g. a one-hour period with 50 minutes covered has a gapMs of 10 minutes.
    s.gapMs = s.periodMs - s.coveredMs;
    s.temperatureMin = temperature.min;
    s.temperatureMax = temperature.max;
    s.temperatureMean = temperature.mean();
    s.moistureMin = moisture.min;
    s.moistureMax = moisture.max;
    s.moistureMean = moisture.mean();
    return s;
}

// out is emptied first, so a failed read leaves it empty. The fast path is taken only when the
// driver's handle is a sqlite3 pointer.
QString ReadComplianceData(QSqlDatabase &db, const CompliancePeriod &period,
                           const QList<QString> &alsoSensors,
                           const std::function<bool(qint64 rows)> &progress, ComplianceData &out)
{
    out = {};
    Collector c(period);
    QString error;
    const QVariant h = db.driver() ? db.driver()->handle() : QVariant();
    if (h.isValid() && qstrcmp(h.typeName(), "sqlite3*") == 0)
        error = readSqlite(*static_cast<sqlite3 *const *>(h.constData()), period, progress, c);
    else
        error = readGeneric(db, period, progress, c);
    if (!error.isEmpty())
        return error;
    finish(c, alsoSensors, out);
    return {};
}

QByteArray ExcursionsCsv(const QList<SensorCompliance> &sensors,
                         const std::function<QString(const QString &)> &sensorName)
{
    // The UTF-8 byte-order mark.
    QByteArray out("\xEF\xBB\xBF");
    out += QStringLiteral("传感器,名称,开始,结束,时长(分钟),温度超差峰值,湿度超差峰值,读数,"
                          "起于期前,止于期末\r\n")
               .toUtf8();
    const QString yes = QStringLiteral("是"), no = QStringLiteral("否");
    for (const SensorCompliance &s : sensors) {
        // Sensors without excursions write no line.
        if (s.excursions.isEmpty())
            continue;
        // Only the id and the name go through csvField; the rest are written here as numbers,
        // times or yes and no.
        const QString id = AlarmHistoryModel::csvField(s.sensorId);
        const QString name =
            AlarmHistoryModel::csvField(sensorName ? sensorName(s.sensorId) : QString());
        for (const Excursion &e : s.excursions) {
            // Numbers are written here, not taken from the database as text: a minus sign in
            // front is a number's, so they go as they are.
            const QStringList fields{id,
                                     name,
                                     timeText(e.start),
                                     timeText(e.end),
                                     QString::number(double(e.durationMs()) / 60000.0, 'f', 1),
                                     numberText(e.peakTemperatureDif),
                                     numberText(e.peakMoistureDif),
                                     QString::number(e.readings),
                                     e.cutAtStart ? yes : no,
                                     e.cutAtEnd ? yes : no};
            out += (fields.join(u',') + QStringLiteral("\r\n")).toUtf8();
        }
    }
    return out;
}
