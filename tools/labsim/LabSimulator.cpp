/*
 * Drives a simulated laboratory inside a LabDb: temperature and moisture readings in
 * B_CTN_TEMPERATUREMOISTURE, row counts of v$process and v$session, and checked and unchecked
 * lots. step runs one transaction and dispatches by mode: Stormy draws fresh random values on
 * every call, while Calm replays a second-by-second state from the first step's time, queuing
 * readings in m_pending every reading period and shaping the process and lot counts into rises
 * around fixed thresholds. writeReadings gives the queued readings their N_IDs and prunes old
 * rows. The static writeHistory and writeFullHistory fill a file with past readings from a seed,
 * the first through addReadings in one transaction, the second through BulkReadings on a file made
 * with Fill::Bulk.
 */
#include "LabSimulator.h"

#include <QStringList>

#include <array>
#include <cmath>
#include <ctime>
#include <numbers>
#include <utility>
#include <vector>

namespace labsim {

namespace {
// A value is in tolerance while its distance from the target is at most the tolerance: temperature
// 18.0 to 22.0, moisture 62.0 to 68.0.
constexpr double kTemperatureTarget = 20.0;
constexpr double kTemperatureTolerance = 2.0;
constexpr double kMoistureTarget = 65.0;
constexpr double kMoistureTolerance = 3.0;

// Calm: the console's initial thresholds, which the rises are shaped around.
constexpr int kProcessThreshold = 210;
// Lot counts stay at or below 31 outside a rise, because the lot base walks within 17 to 28.
constexpr int kLotThreshold = 32;
// Every sensor reads at every multiple of this, counted from the first step.
constexpr int kReadingPeriod = LabSimulator::ReadingPeriod;
// A run of four readings 20 s apart keeps a sensor's latest two out of tolerance for exactly
// 60 s: a check once a minute, the console's default, finds it once, whatever its phase.
constexpr int kEpisodeReadings = 4;
// Readings kept for the next step when steps are far apart.
constexpr int kMaxPending = 2000;

// Rounds to one decimal, e.g. 20.46 gives 20.5; every stored temperature and moisture passes
// through here.
double round1(double v)
{
    return std::round(v * 10.0) / 10.0;
}

// A deviation beyond the tolerance, in the direction of the measured value.
double deviation(double value, double target, double tolerance)
{
    // For temperature, 23.4 gives d = 3.4 and a deviation of 1.4; 16.9 gives -1.1; 21.5 lies
    // inside and gives 0.
    const double d = value - target;
    if (std::abs(d) <= tolerance)
        return 0.0;
    return round1(d > 0 ? d - tolerance : d + tolerance);
}
} // namespace

// Starts from the counts already in the file, so the first step continues from them instead of
// jumping.
LabSimulator::LabSimulator(LabDb &lab, quint32 seed, Mode mode)
    : m_lab(lab), m_mode(mode), m_rng(seed)
{
    m_processes = int(m_lab.scalar(QStringLiteral("select count(*) from v$process")));
    m_sessions = int(m_lab.scalar(QStringLiteral("select count(*) from v$session")));
    m_checked =
        int(m_lab.scalar(QStringLiteral("select count(*) from b_ctn_autolot where N_ISCHECKED=1")));
    m_unchecked =
        int(m_lab.scalar(QStringLiteral("select count(*) from b_ctn_autolot where N_ISCHECKED=0")));
    // Stormy needs only these counts as the starting points of its walks; the rises, the episode,
    // the probes and the kept age are set up for Calm alone.
    if (m_mode == Mode::Stormy)
        return;

    // Whatever the file held, the counts start below their thresholds.
    m_processBase = qBound(184, m_processes, 204);
    // E.g. 240 sessions over 200 processes is a margin of 40, clamped to 34.
    m_sessionMargin = qBound(18, m_sessions - m_processes, 34);
    m_lotBase = qBound(17, m_checked, 28);
    m_unchecked = qBound(6, m_unchecked, 16);
    // The first of each comes within the first three minutes.
    m_processRise = {uniformInt(20, 150), uniformInt(25, 35), 210 + uniformInt(2, 12)};
    m_lotRise = {uniformInt(30, 130), uniformInt(30, 36), 32 + uniformInt(0, 3)};
    // The first episode comes at reading cycle 1 to 7, on one of the six watched sensors, in
    // temperature or in moisture with even chance.
    m_episode = {uniformInt(1, 7), LabDb::WatchedSensors()[uniformInt(0, 5)], chance(0.5)};
    QList<qint64> sensors = LabDb::WatchedSensors();
    sensors += LabDb::OtherSensors();
    // A file made with `labsim init --days` keeps its age: each sensor's oldest reading through
    // the (sensor, time) index, not a pass over the whole table.
    QStringList oldest;
    // One subquery per sensor, joined with union all, lets each min use the (sensor, time) index;
    // sensors without readings give NULL, which the outer min skips.
    for (qint64 s : std::as_const(sensors))
        oldest << QStringLiteral("select min(D_TIME) as t from B_CTN_TEMPERATUREMOISTURE where "
                                 "N_SENSORID = %1")
                      .arg(s);
    // The age in seconds of the oldest reading, measured against local now; an empty table yields
    // 0, so m_keepSeconds keeps its initial value. E.g. a file whose oldest reading is 30 days old
    // keeps 2592000 s.
    m_keepSeconds = qMax(m_keepSeconds,
                         m_lab.scalar(QStringLiteral("select coalesce(cast(strftime('%s', 'now', "
                                                     "'localtime') - strftime('%s', min(t)) as "
                                                     "integer), 0) from (%1)")
                                          .arg(oldest.join(QStringLiteral(" union all ")))));
    // Each sensor's probe gets a starting drift, drawn in sensor order so the same seed gives the
    // same drifts.
    for (qint64 s : std::as_const(sensors)) {
        Probe &p = m_probes[s];
        p.temperatureDrift = uniform(-0.5, 0.5);
        p.moistureDrift = uniform(-1.0, 1.0);
    }
}

// All three helpers draw from m_rng, so a run's values depend only on the seed and on the order of
// the draws.
double LabSimulator::uniform(double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(m_rng);
}

int LabSimulator::uniformInt(int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(m_rng);
}

bool LabSimulator::chance(double p)
{
    return std::bernoulli_distribution(p)(m_rng);
}

// A random step that leans back towards the centre.
int LabSimulator::walk(int value, int centre, int spread, int low, int high)
{
    // E.g. walk(200, 195, 2, 184, 204): 200 lies above 197, so delta is -3 to 1 and the result 197
    // to 201, pulled back towards 195.
    int delta = std::uniform_int_distribution<int>(-spread, spread)(m_rng);
    if (value > centre + spread)
        delta -= 1;
    else if (value < centre - spread)
        delta += 1;
    return qBound(low, value + delta, high);
}

// Readings, counts and lots of one step commit together; on any exception the rollback is
// attempted, its own failure ignored, and the original exception rethrown.
QString LabSimulator::step(const QDateTime &now)
{
    m_lab.exec(QStringLiteral("BEGIN"));
    try {
        const QString line = m_mode == Mode::Stormy ? stepStormy(now) : stepCalm(now);
        m_lab.exec(QStringLiteral("COMMIT"));
        return line;
    } catch (...) {
        try {
            m_lab.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
}

// The eligibility flags come from the out flags, not from the deviation; both step paths place out
// values beyond the tolerance and other values inside it, so a flag of 0 always meets a nonzero
// deviation.
LabSimulator::Pending LabSimulator::pending(qint64 sensor, const QDateTime &time,
                                            double temperature, double moisture,
                                            bool temperatureOut, bool moistureOut)
{
    Pending p;
    p.reading.sensorId = sensor;
    p.reading.time = time;
    p.reading.temperature = temperature;
    p.reading.temperatureEligible = temperatureOut ? 0 : 1;
    p.reading.temperatureStdDif = deviation(temperature, kTemperatureTarget, kTemperatureTolerance);
    p.reading.moisture = moisture;
    p.reading.moistureEligible = moistureOut ? 0 : 1;
    p.reading.moistureStdDif = deviation(moisture, kMoistureTarget, kMoistureTolerance);
    p.temperatureOut = temperatureOut;
    p.moistureOut = moistureOut;
    return p;
}

// Queued readings are inserted one by one with N_IDs taken from m_nextId; out-of-tolerance ones
// are listed for the step's summary line.
void LabSimulator::writeReadings(const QList<Pending> &readings, QStringList *outOfTolerance)
{
    const QString lastRow =
        QStringLiteral("select coalesce(max(rowid), 0) from B_CTN_TEMPERATUREMOISTURE");
    // When the table's last rowid is not the one recorded after this object's previous write, for
    // instance because another writer added rows, the next N_ID is recomputed as max(N_ID) + 1.
    if (!readings.isEmpty() && m_lab.scalar(lastRow) != m_lastRow)
        m_nextId = m_lab.scalar(
            QStringLiteral("select coalesce(max(N_ID), 0) + 1 from B_CTN_TEMPERATUREMOISTURE"));
    for (const Pending &p : readings) {
        Reading r = p.reading;
        r.id = m_nextId++;
        m_lab.addReading(r);
        // An entry is the sensor id, a space, then T, H or TH for the quantities out of tolerance.
        if (p.temperatureOut || p.moistureOut)
            *outOfTolerance << p.reading.sensorId.toString() + QLatin1Char(' ') +
                                   (p.temperatureOut ? QStringLiteral("T") : QString()) +
                                   (p.moistureOut ? QStringLiteral("H") : QString());
    }
    // Recorded before any prune; deleting older rows leaves the last rowid unchanged, so the next
    // write can keep counting.
    if (!readings.isEmpty())
        m_lastRow = m_lab.scalar(lastRow);
    // The cut is by N_ID across all sensors: rows more than 2000 below the highest N_ID go.
    if (m_mode == Mode::Stormy) {
        // Keep the file small: the last 200 readings per sensor are plenty.
        m_lab.exec(QStringLiteral(
            "delete from B_CTN_TEMPERATUREMOISTURE where N_ID < (select max(N_ID) from "
            "B_CTN_TEMPERATUREMOISTURE) - 2000"));
        return;
    }
    // Calm keeps the week of history the trend chart shows, or the longer one the file came
    // with; what falls out of it goes once an hour (the delete reads the whole table).
    const QDateTime now =
        readings.isEmpty() ? QDateTime() : readings.last().reading.time.toDateTime();
    if (!now.isValid() || (m_lastPrune.isValid() && m_lastPrune.secsTo(now) < 3600))
        return;
    m_lastPrune = now;
    // The cutoff is compared as text, which orders correctly because the format puts the larger
    // units first; e.g. with a week kept, rows more than seven days older than the newest reading
    // are deleted.
    m_lab.exec(
        QStringLiteral("delete from B_CTN_TEMPERATUREMOISTURE where D_TIME < '%1'")
            .arg(now.addSecs(-m_keepSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}

// Builds `days` of readings ending at `end`, every sparsePeriod seconds and every reading period
// over the last denseHours, all from one generator seeded with `seed`; returns the number of rows
// written.
qsizetype LabSimulator::writeHistory(LabDb &lab, const QDateTime &end, int days, int denseHours,
                                     int sparsePeriod, quint32 seed)
{
    std::mt19937 rng(seed);
    auto uniform = [&rng](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng);
    };
    QList<qint64> sensors = LabDb::WatchedSensors();
    sensors += LabDb::OtherSensors();
    const qint64 span = qint64(days) * 86400;
    // Negative when denseHours exceeds the span, in which case the whole span is dense.
    const qint64 denseFrom = span - qint64(denseHours) * 3600; // seconds after the first
    struct Episode {
        qint64 from; // seconds after the first
        qint64 length;
        bool temperature;
        double sign;
    };
    struct Probe {
        double temperatureDrift;
        double moistureDrift;
        QList<Episode> episodes;
    };
    QList<Probe> probes;
    for (int i = 0; i < sensors.size(); ++i) {
        Probe p{uniform(-0.5, 0.5), uniform(-1.0, 1.0), {}};
        for (int e = 0; e < 3; ++e) {
            // One to thirty minutes; the last one inside the dense stretch.
            const qint64 length = qint64(uniform(60, 1800));
            const qint64 low = e == 2 ? qMax<qint64>(0, denseFrom) : 0;
            p.episodes.append({qint64(uniform(double(low), double(span - length))), length,
                               uniform(0, 1) < 0.5, uniform(0, 1) < 0.5 ? -1.0 : 1.0});
        }
        probes.append(p);
    }
    QList<Reading> rows;
    const QDateTime first = end.addSecs(-span);
    qint64 id = 0;
    // The step is chosen by the current second, so the first dense reading is the first sparse
    // multiple at or after denseFrom; sparsePeriod below the reading period falls back to it.
    for (qint64 second = 0; second <= span;
         second += second >= denseFrom ? kReadingPeriod : qMax(kReadingPeriod, sparsePeriod)) {
        const QDateTime t = first.addSecs(second);
        const QString text = t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // The time of day as an angle, 0 at midnight and pi at noon: temperature is lowest at
        // midnight and moisture highest, and the reverse at noon.
        const double day = 2 * std::numbers::pi * (t.time().msecsSinceStartOfDay() / 86400000.0);
        for (int i = 0; i < sensors.size(); ++i) {
            const Probe &p = probes[i];
            double temperature =
                kTemperatureTarget + p.temperatureDrift - 0.8 * std::cos(day) + uniform(-0.2, 0.2);
            double moisture =
                kMoistureTarget + p.moistureDrift + 1.2 * std::cos(day) + uniform(-0.4, 0.4);
            // Inside an episode the value is replaced: temperature 2.3 to 3.5 from the target on
            // the episode's side, moisture 3.5 to 5.5; when episodes overlap, the later one in the
            // list wins.
            for (const Episode &e : p.episodes) {
                if (second < e.from || second >= e.from + e.length)
                    continue;
                if (e.temperature)
                    temperature =
                        kTemperatureTarget + e.sign * (kTemperatureTolerance + uniform(0.3, 1.5));
                else
                    moisture = kMoistureTarget + e.sign * (kMoistureTolerance + uniform(0.5, 2.5));
            }
            temperature = round1(temperature);
            moisture = round1(moisture);
            // Outside episodes the largest offsets are 0.5 + 0.8 + 0.2 for temperature and 1.0 +
            // 1.2 + 0.4 for moisture, both inside the tolerance, so only episode rows come out
            // with a deviation and an eligibility of 0.
            const double tDif = deviation(temperature, kTemperatureTarget, kTemperatureTolerance);
            const double mDif = deviation(moisture, kMoistureTarget, kMoistureTolerance);
            Reading r;
            // N_IDs run from 1 in time order, then sensor order, whatever the table already holds.
            r.id = ++id;
            r.sensorId = sensors[i];
            // Stored as the text given, the same for every sensor at that second.
            r.time = text;
            r.temperature = temperature;
            r.temperatureEligible = tDif == 0 ? 1 : 0;
            r.temperatureStdDif = tDif;
            r.moisture = moisture;
            r.moistureEligible = mDif == 0 ? 1 : 0;
            r.moistureStdDif = mDif;
            rows.append(std::move(r));
        }
    }
    // All rows go in one transaction, and a failed insert rolls back the whole history.
    lab.exec(QStringLiteral("BEGIN"));
    try {
        lab.addReadings(rows);
        lab.exec(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            lab.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
    return rows.size();
}

namespace {
// "yyyy-MM-dd HH:mm:ss" in local time, as QDateTime's text of the same second; by hand because
// a year of readings has 1.6 million of them.
void localText(qint64 secs, char out[19])
{
    // Writes exactly 19 characters and no terminator; localtime_r is the POSIX reentrant
    // conversion to local time.
    const std::time_t t = std::time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Writes the digits right to left with zero padding, e.g. put(5, 3, 2) puts "03" at offsets 5
    // and 6.
    auto put = [&out](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            out[at + i] = char('0' + value % 10);
    };
    put(0, tm.tm_year + 1900, 4);
    out[4] = '-';
    put(5, tm.tm_mon + 1, 2);
    out[7] = '-';
    put(8, tm.tm_mday, 2);
    out[10] = ' ';
    put(11, tm.tm_hour, 2);
    out[13] = ':';
    put(14, tm.tm_min, 2);
    out[16] = ':';
    put(17, tm.tm_sec, 2);
}
} // namespace

qint64 LabSimulator::writeFullHistory(LabDb &lab, const QDateTime &end, int days, int interval,
                                      quint32 seed)
{
    QList<qint64> sensors = LabDb::WatchedSensors();
    const int watchedCount = int(sensors.size());
    sensors += LabDb::OtherSensors();
    // E.g. 365 days at 20 s is 1576800 readings per sensor; at least one is written however small
    // days is.
    const qint64 count = qMax<qint64>(1, qint64(days) * 86400 / interval);
    // The first time is chosen so that the last reading falls exactly on `end`.
    const qint64 first = end.toSecsSinceEpoch() - (count - 1) * interval;

    // The times, and the runs on the watched sensors, are the same for every sensor.
    std::vector<std::array<char, 19>> times(count);
    std::vector<float> swings(count);
    // Times and daily swings are computed once and shared by every sensor.
    for (qint64 k = 0; k < count; ++k) {
        const char *t = times[k].data();
        localText(first + k * interval, times[k].data());
        // The second of the day is read back from the local text, so the swing follows local clock
        // time.
        const int secondOfDay = ((t[11] - '0') * 10 + (t[12] - '0')) * 3600 +
                                ((t[14] - '0') * 10 + (t[15] - '0')) * 60 + (t[17] - '0') * 10 +
                                (t[18] - '0');
        // Warmest and driest in the afternoon; inside the tolerance with any drift and noise.
        swings[k] = float(std::cos(2 * std::numbers::pi * (secondOfDay - 15 * 3600) / 86400.0));
    }
    struct Episode {
        qint64 reading;
        int sensor;
        bool temperature;
    };
    std::vector<Episode> episodes;
    {
        std::mt19937 rng(seed);
        auto uniformInt = [&rng](int low, int high) {
            return std::uniform_int_distribution<int>(low, high)(rng);
        };
        // The episode schedule has its own generator: the first at reading 1 to 7, each next 18 to
        // 27 readings after the previous start, on a watched sensor and in temperature or
        // moisture, until the readings run out.
        Episode e{uniformInt(1, 7), uniformInt(0, watchedCount - 1), uniformInt(0, 1) == 1};
        while (e.reading < count) {
            episodes.push_back(e);
            e = {e.reading + uniformInt(18, 27), uniformInt(0, watchedCount - 1),
                 uniformInt(0, 1) == 1};
        }
    }

    struct Value {
        double temperature;
        double moisture;
        bool temperatureOut;
        bool moistureOut;
    };
    // One buffer of count values, refilled for each sensor before it is stored.
    std::vector<Value> values(count);
    // The file must have been made with Fill::Bulk.
    LabDb::BulkReadings load(lab);
    for (int i = 0; i < sensors.size(); ++i) {
        // Each sensor draws from its own generator seeded with seed + 1 + i, so its values depend
        // only on the seed and its place in the list.
        std::mt19937 rng(seed + 1 + quint32(i));
        auto uniform = [&rng](double low, double high) {
            return std::uniform_real_distribution<double>(low, high)(rng);
        };
        auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
        const bool watched = i < watchedCount;
        Probe p;
        p.temperatureDrift = uniform(-0.5, 0.5);
        p.moistureDrift = uniform(-1.0, 1.0);
        std::size_t current = 0; // the episode the laboratory is in or is heading for
        for (qint64 k = 0; k < count; ++k) {
            // An episode stays current until six readings past its start; e.g. an episode at
            // reading 5 is current through reading 10, matching the rule takeReadings uses for its
            // next episode.
            while (current < episodes.size() &&
                   k >= episodes[current].reading + kEpisodeReadings + 2)
                ++current;
            const Episode *e = current < episodes.size() ? &episodes[current] : nullptr;
            const bool mine = e && e->sensor == i;
            // The episode's sensor starts a four-reading run exactly at the episode's reading,
            // whatever state it is in.
            if (mine && k == e->reading) {
                p.runLeft = kEpisodeReadings;
                p.runInTemperature = e->temperature;
                p.runSign = chance(0.5) ? 1.0 : -1.0;
            } else if (!watched && p.runLeft == 0 && !p.lastOut && chance(0.02)) {
                p.runLeft = int(std::uniform_int_distribution<int>(2, 5)(rng));
                p.runInTemperature = chance(0.5);
                p.runSign = chance(0.5) ? 1.0 : -1.0;
            } else if (p.runLeft == 0 && !p.lastOut && k > 0 && !(mine && k >= e->reading - 2) &&
                       chance(0.01)) {
                p.runLeft = 1;
                p.runInTemperature = chance(0.5);
                p.runSign = chance(0.5) ? 1.0 : -1.0;
            }
            // An out reading lies 0.2 to 1.8 past the tolerance, e.g. temperature 22.2 to 23.8 or
            // 16.2 to 17.8.
            const bool out = p.runLeft > 0;
            double beyond = 0.0;
            if (out) {
                --p.runLeft;
                beyond = uniform(0.2, 1.8);
            }
            Value &v = values[k];
            v.temperatureOut = out && p.runInTemperature;
            v.moistureOut = out && !p.runInTemperature;
            p.lastOut = out;

            // With drift bounded at 0.8 and noise and swing adding at most 0.8, a temperature in
            // tolerance stays within 1.6 of the target; moisture stays within 1.5 + 0.6 + 0.6 =
            // 2.7.
            p.temperatureDrift = qBound(-0.8, p.temperatureDrift + uniform(-0.15, 0.15), 0.8);
            p.moistureDrift = qBound(-1.5, p.moistureDrift + uniform(-0.25, 0.25), 1.5);
            v.temperature = round1(
                v.temperatureOut ? kTemperatureTarget + p.runSign * (kTemperatureTolerance + beyond)
                                 : kTemperatureTarget + p.temperatureDrift + 0.4 * swings[k] +
                                       uniform(-0.4, 0.4));
            v.moisture =
                round1(v.moistureOut ? kMoistureTarget + p.runSign * (kMoistureTolerance + beyond)
                                     : kMoistureTarget + p.moistureDrift - 0.6 * swings[k] +
                                           uniform(-0.6, 0.6));
        }
        // Stored sensor by sensor, newest first: the order the readings' indexes keep them in,
        // so that building them afterwards sorts rows that are nearly in order already (half
        // the time of rows in time order).
        for (qint64 k = count - 1; k >= 0; --k) {
            const Value &v = values[k];
            // N_IDs interleave as if every sensor read at each time in list order; e.g. with 10
            // sensors, reading 1 of sensor 2 gets 1 * 10 + 2 + 1 = 13.
            load.add(k * sensors.size() + i + 1, times[k].data(), v.temperature,
                     v.temperatureOut ? 0 : 1,
                     deviation(v.temperature, kTemperatureTarget, kTemperatureTolerance),
                     v.moisture, v.moistureOut ? 0 : 1,
                     deviation(v.moisture, kMoistureTarget, kMoistureTolerance), sensors[i]);
        }
    }
    // Builds the indexes and returns the file to WAL mode.
    load.finish();
    return count;
}

// Every sensor reads once at `now` on each step.
QString LabSimulator::stepStormy(const QDateTime &now)
{
    QList<Pending> readings;
    QList<qint64> sensors = LabDb::WatchedSensors();
    sensors += LabDb::OtherSensors();
    for (qint64 s : std::as_const(sensors)) {
        Run &e = m_runs[s];
        // A run starts with a 4 % chance only when the sensor has none left in either quantity.
        if (e.temperature == 0 && e.moisture == 0 && chance(0.04)) {
            // Two to four readings in a row: the default rule looks at the latest two.
            const int length = std::uniform_int_distribution<int>(2, 4)(m_rng);
            if (chance(0.5))
                e.temperature = length;
            else
                e.moisture = length;
        }
        // Besides runs, each quantity has an independent 3 % chance of a single out reading.
        const bool temperatureOut = e.temperature > 0 || chance(0.03);
        const bool moistureOut = e.moisture > 0 || chance(0.03);
        e.temperature = qMax(0, e.temperature - 1);
        e.moisture = qMax(0, e.moisture - 1);

        const double tSign = chance(0.5) ? 1.0 : -1.0;
        const double mSign = chance(0.5) ? 1.0 : -1.0;
        // Out values lie 2.1 to 4.0 from the temperature target and 3.1 to 6.0 from the moisture
        // target; others within 1.5 and 2.5.
        const double t = round1(
            temperatureOut ? kTemperatureTarget + tSign * uniform(kTemperatureTolerance + 0.1, 4.0)
                           : kTemperatureTarget + uniform(-1.5, 1.5));
        const double m =
            round1(moistureOut ? kMoistureTarget + mSign * uniform(kMoistureTolerance + 0.1, 6.0)
                               : kMoistureTarget + uniform(-2.5, 2.5));
        readings << pending(s, now, t, m, temperatureOut, moistureOut);
    }
    QStringList outOfTolerance;
    writeReadings(readings, &outOfTolerance);

    m_processes = walk(m_processes, 210, 4, 150, 300);
    // Sessions are first raised to at least processes + 10, then walked around processes + 25
    // within 150 to 472.
    m_sessions = walk(qMax(m_sessions, m_processes + 10), m_processes + 25, 5, 150, 472);
    m_lab.setProcessCount(m_processes);
    m_lab.setSessionCount(m_sessions);

    // Lots walk around 32 checked and 12 unchecked, within 0 to 100.
    m_checked = walk(m_checked, 32, 2, 0, 100);
    m_unchecked = walk(m_unchecked, 12, 2, 0, 100);
    m_lab.setAutolots(m_checked, m_unchecked);
    return summary(now, readings.size(), outOfTolerance);
}

QString LabSimulator::summary(const QDateTime &now, qsizetype readings,
                              const QStringList &outOfTolerance) const
{
    // One line per step: the time of day, how many readings were added, the out-of-tolerance
    // entries or "none", then processes, sessions and checked lots.
    return QStringLiteral("%1  readings +%2 (out of tolerance: %3)  processes %4  sessions %5  "
                          "checked lots %6")
        .arg(now.toString(QStringLiteral("HH:mm:ss")))
        .arg(readings)
        .arg(outOfTolerance.isEmpty() ? QStringLiteral("none")
                                      : outOfTolerance.join(QStringLiteral(", ")))
        .arg(m_processes)
        .arg(m_sessions)
        .arg(m_checked);
}

QString LabSimulator::stepCalm(const QDateTime &now)
{
    // The first call fixes the start; all later times are counted from it.
    if (!m_start.isValid())
        m_start = now;
    // A clock set back repeats nothing: the laboratory waits until it is past the last second.
    advanceCalm(m_start.secsTo(now));
    // The queue is taken and left empty, so each reading is written once.
    const QList<Pending> readings = std::exchange(m_pending, {});
    QStringList outOfTolerance;
    writeReadings(readings, &outOfTolerance);
    // The counts are written on every step, even one that added no readings.
    m_lab.setProcessCount(m_processes);
    m_lab.setSessionCount(m_sessions);
    m_lab.setAutolots(m_checked, m_unchecked);
    return summary(now, readings.size(), outOfTolerance);
}

// Outside a rise the value is the base; e.g. base 195, threshold 210, climb 20, rise {100, 30,
// 218}: second 99 gives 209, second 115 gives 218, second 130 gives 209, second 159 gives 195.
int LabSimulator::riseValue(int second, int base, const Rise &rise, const RiseShape &shape)
{
    const int below = shape.threshold - 1;
    const int end = rise.start + rise.length;
    // The climb goes up in even integer steps and ends at threshold - 1 on the second before the
    // start.
    if (second >= rise.start - shape.climb && second < rise.start)
        return base + (below - base) * (second - (rise.start - shape.climb) + 1) / shape.climb;
    // Half a sine over the rise; the +0.5 keeps the sine positive, so the value stays at or above
    // the threshold for exactly rise.length seconds.
    if (second >= rise.start && second < end)
        return shape.threshold +
               int(std::lround(
                   (rise.peak - shape.threshold) *
                   std::sin(std::numbers::pi * (second - rise.start + 0.5) / rise.length)));
    // The fall goes back down linearly from threshold - 1 and reaches the base on its last second.
    if (second >= end && second < end + shape.fall)
        return below - (below - base) * (second - end + 1) / shape.fall;
    return base;
}

// Every draw of the random source happens here, second by second, so the laboratory at a given
// second is the same however the steps fell.
void LabSimulator::advanceCalm(qint64 target)
{
    static constexpr RiseShape kProcessShape{kProcessThreshold, 20, 30};
    static constexpr RiseShape kLotShape{kLotThreshold, 60, 90};
    // Seconds already reached are never replayed, so a target at or behind m_second does nothing.
    while (m_second < target) {
        const int s = int(++m_second);
        if (s % 5 == 0) {
            m_processBase = walk(m_processBase, 195, 2, 184, 204);
            m_sessionMargin = walk(m_sessionMargin, 26, 2, 18, 34);
        }
        if (s % 15 == 0) {
            m_lotBase = walk(m_lotBase, 23, 1, 17, 28);
            m_unchecked = walk(m_unchecked, 11, 1, 6, 16);
        }
        // Readings are taken before the counts for the same second are computed, keeping the draws
        // in a fixed order.
        if (s % kReadingPeriod == 0)
            takeReadings(s / kReadingPeriod);

        m_processes = riseValue(s, m_processBase, m_processRise, kProcessShape);
        m_sessions = m_processes + m_sessionMargin;
        m_checked = riseValue(s, m_lotBase, m_lotRise, kLotShape);

        // The next rise, every three to five minutes for the processes and every four and a half
        // to six for the lots, once the last one has settled.
        if (s >= m_processRise.start + m_processRise.length + kProcessShape.fall)
            m_processRise = {m_processRise.start + uniformInt(200, 300), uniformInt(25, 35),
                             kProcessThreshold + uniformInt(2, 12)};
        // Likewise for lots: the previous rise has fallen by 126 s after its start, well before
        // the next climb begins at 210 s or later.
        if (s >= m_lotRise.start + m_lotRise.length + kLotShape.fall)
            m_lotRise = {m_lotRise.start + uniformInt(270, 360), uniformInt(30, 36),
                         kLotThreshold + uniformInt(0, 3)};
    }
}

void LabSimulator::takeReadings(int cycle)
{
    // The next episode starts six to nine minutes after the last one started.
    if (cycle >= m_episode.cycle + kEpisodeReadings + 2)
        m_episode = {m_episode.cycle + uniformInt(18, 27),
                     LabDb::WatchedSensors()[uniformInt(0, 5)], chance(0.5)};
    // Reading times are exact multiples of the period from the start, however the steps fell.
    const QDateTime time = m_start.addSecs(qint64(cycle) * kReadingPeriod);
    QList<qint64> sensors = LabDb::WatchedSensors();
    sensors += LabDb::OtherSensors();
    for (qint64 s : std::as_const(sensors)) {
        Probe &p = m_probes[s];
        // Decides whether the sensor may start runs of its own or only strays.
        const bool watched = LabDb::WatchedSensors().contains(s);
        double beyond = 0.0; // how far past the tolerance a reading out of it lies
        // The episode's sensor starts its four-reading run at the episode's cycle, whatever it was
        // doing.
        if (s == m_episode.sensor && cycle == m_episode.cycle) {
            p.runLeft = kEpisodeReadings;
            p.runInTemperature = m_episode.temperature;
            p.runSign = chance(0.5) ? 1.0 : -1.0;
        } else if (!watched && p.runLeft == 0 && !p.lastOut && chance(0.02)) {
            // Sensors outside the alarm list have runs of their own: red rows, no alarm.
            p.runLeft = uniformInt(2, 5);
            p.runInTemperature = chance(0.5);
            p.runSign = chance(0.5) ? 1.0 : -1.0;
        } else if (p.runLeft == 0 && !p.lastOut && cycle > 0 &&
                   !(watched && s == m_episode.sensor && cycle >= m_episode.cycle - 2 &&
                     cycle <= m_episode.cycle + kEpisodeReadings + 1) &&
                   chance(0.01)) {
            // A single stray reading between two in tolerance: red for a while, no alarm.
            p.runLeft = 1;
            p.runInTemperature = chance(0.5);
            p.runSign = chance(0.5) ? 1.0 : -1.0;
        }
        const bool out = p.runLeft > 0;
        if (out) {
            --p.runLeft;
            beyond = uniform(0.2, 1.8);
        }
        const bool temperatureOut = out && p.runInTemperature;
        const bool moistureOut = out && !p.runInTemperature;
        p.lastOut = out;

        p.temperatureDrift = qBound(-0.8, p.temperatureDrift + uniform(-0.15, 0.15), 0.8);
        p.moistureDrift = qBound(-1.5, p.moistureDrift + uniform(-0.25, 0.25), 1.5);
        // As in writeFullHistory, values in tolerance stay within 0.8 + 0.4 and 1.5 + 0.6 of the
        // targets.
        const double t = round1(
            temperatureOut ? kTemperatureTarget + p.runSign * (kTemperatureTolerance + beyond)
                           : kTemperatureTarget + p.temperatureDrift + uniform(-0.4, 0.4));
        const double m =
            round1(moistureOut ? kMoistureTarget + p.runSign * (kMoistureTolerance + beyond)
                               : kMoistureTarget + p.moistureDrift + uniform(-0.6, 0.6));
        m_pending << pending(s, time, t, m, temperatureOut, moistureOut);
    }
    // When steps are far apart, only the newest kMaxPending readings stay, and the oldest are
    // dropped.
    if (m_pending.size() > kMaxPending)
        m_pending.remove(0, m_pending.size() - kMaxPending);
}

} // namespace labsim
