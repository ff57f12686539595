#pragma once

#include "LabDb.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <random>

namespace labsim {

// Keeps a lab database changing like a laboratory. Each step() brings the database up to the
// given time in one transaction.
class LabSimulator {
public:
    enum class Mode {
        // A working laboratory, a function of the seed and of the seconds since the first step
        // alone (however often step() is called): every sensor reads every 20 s, in tolerance
        // but for a single stray reading now and then and, every six to nine minutes, a run of
        // four on one watched sensor; processes and checked lots wander below the console's
        // initial thresholds and rise above them for half a minute every few minutes.
        Calm,
        // A busy database for soak runs: every step is a batch of readings with frequent
        // out-of-tolerance runs, and the counts wander around the thresholds.
        Stormy,
    };

    explicit LabSimulator(LabDb &lab, quint32 seed = std::random_device{}(),
                          Mode mode = Mode::Calm);

    // Writes what happened up to `now`; returns a one-line description of it.
    QString step(const QDateTime &now);
    QString step() { return step(QDateTime::currentDateTime()); }

    // `days` of readings for every sensor up to `end`, in time order with N_IDs from 1, in one
    // transaction: a daily swing, noise, and three out-of-tolerance episodes per sensor (one of
    // them in the last day). The last `denseHours` hold a reading every reading period, older
    // ones one every `sparsePeriod` seconds: the climate monitor's statements read the whole
    // table at every tick, so a full week at 20 s (300,000 readings) would hold the window for
    // most of a second. For a file that holds no readings yet. Returns the readings written.
    static qsizetype writeHistory(LabDb &lab, const QDateTime &end, int days = HistoryDays,
                                  int denseHours = 24, int sparsePeriod = 300, quint32 seed = 1);
    static constexpr int HistoryDays = 7;

    // `days` of readings for every sensor at full density, `interval` seconds apart, the newest
    // at `end`, made by the working laboratory's rules (drift, noise, stray readings, runs on
    // the other sensors, a four-reading run on a watched sensor every 18 to 27 readings) plus a
    // small daily swing. N_IDs from 1 in time order; loaded with LabDb::BulkReadings, so for a
    // fresh file made with LabDb::Fill::Bulk. Returns the readings per sensor.
    static qint64 writeFullHistory(LabDb &lab, const QDateTime &end, int days,
                                   int interval = ReadingPeriod, quint32 seed = 1);
    // Seconds between two readings of a sensor in a working laboratory.
    static constexpr int ReadingPeriod = 20;

    int processCount() const { return m_processes; }
    int sessionCount() const { return m_sessions; }
    int checkedLots() const { return m_checked; }

private:
    // A stretch in which a count stays at or above its alarm threshold, with a climb before it
    // and a fall after it.
    struct Rise {
        int start = 0;  // first second at or above
        int length = 0; // seconds at or above
        int peak = 0;
    };
    struct RiseShape {
        int threshold;
        int climb; // seconds from the base to just below the threshold
        int fall;  // seconds back down to the base
    };
    // A sensor's state between readings.
    struct Probe {
        int runLeft = 0; // out-of-tolerance readings left in the current run
        bool runInTemperature = true;
        double runSign = 1.0;
        bool lastOut = false;
        double temperatureDrift = 0.0;
        double moistureDrift = 0.0;
    };
    // The next run on a watched sensor, the one that trips the alarm rule.
    struct Episode {
        int cycle = 0;
        qint64 sensor = 0;
        bool temperature = true;
    };
    struct Pending {
        Reading reading;
        bool temperatureOut;
        bool moistureOut;
    };
    static Pending pending(qint64 sensor, const QDateTime &time, double temperature,
                           double moisture, bool temperatureOut, bool moistureOut);

    QString stepStormy(const QDateTime &now);
    QString stepCalm(const QDateTime &now);
    // The line a step prints: what it wrote and the counts it left.
    QString summary(const QDateTime &now, qsizetype readings,
                    const QStringList &outOfTolerance) const;
    void advanceCalm(qint64 second);
    void takeReadings(int cycle);
    static int riseValue(int second, int base, const Rise &rise, const RiseShape &shape);
    void writeReadings(const QList<Pending> &readings, QStringList *outOfTolerance);

    int walk(int value, int centre, int spread, int low, int high);
    int uniformInt(int low, int high);
    double uniform(double low, double high);
    bool chance(double p);

    LabDb &m_lab;
    const Mode m_mode;
    std::mt19937 m_rng;
    int m_processes = 205;
    int m_sessions = 231;
    int m_checked = 30;
    int m_unchecked = 12;

    // Stormy: readings left out of tolerance per sensor.
    struct Run {
        int temperature = 0;
        int moisture = 0;
    };
    QHash<qint64, Run> m_runs;

    // Calm.
    QDateTime m_start;       // the time of the first step
    qint64 m_second = -1;    // the last second simulated
    int m_processBase = 195; // where the counts rest between rises
    int m_sessionMargin = 26;
    int m_lotBase = 23;
    Rise m_processRise;
    Rise m_lotRise;
    Episode m_episode;
    QHash<qint64, Probe> m_probes;
    QList<Pending> m_pending; // readings taken since the last step
    QDateTime m_lastPrune;    // calm: when readings older than the history were last removed
    // Calm: seconds of history kept, a week or all the file held at the start if more.
    qint64 m_keepSeconds = qint64(HistoryDays) * 86400;

    // max(N_ID) reads the whole table (seconds on a year of readings): the next N_ID is counted
    // here and read again only when the table's last row is not the one this simulator wrote.
    qint64 m_nextId = 0;
    qint64 m_lastRow = -1;
};

} // namespace labsim
