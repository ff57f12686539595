#include "LabSimulator.h"

#include <QDateTime>
#include <QStringList>

#include <cmath>

namespace labsim {

namespace {
constexpr double kTemperatureTarget = 20.0;
constexpr double kTemperatureTolerance = 2.0;
constexpr double kMoistureTarget = 65.0;
constexpr double kMoistureTolerance = 3.0;

double round1(double v)
{
    return std::round(v * 10.0) / 10.0;
}

// A deviation beyond the tolerance, in the direction of the measured value.
double deviation(double value, double target, double tolerance)
{
    const double d = value - target;
    if (std::abs(d) <= tolerance)
        return 0.0;
    return round1(d > 0 ? d - tolerance : d + tolerance);
}
} // namespace

LabSimulator::LabSimulator(LabDb &lab, quint32 seed) : m_lab(lab), m_rng(seed)
{
    m_processes = int(m_lab.scalar(QStringLiteral("select count(*) from v$process")));
    m_sessions = int(m_lab.scalar(QStringLiteral("select count(*) from v$session")));
    m_checked =
        int(m_lab.scalar(QStringLiteral("select count(*) from b_ctn_autolot where N_ISCHECKED=1")));
    m_unchecked =
        int(m_lab.scalar(QStringLiteral("select count(*) from b_ctn_autolot where N_ISCHECKED=0")));
}

double LabSimulator::uniform(double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(m_rng);
}

bool LabSimulator::chance(double p)
{
    return std::bernoulli_distribution(p)(m_rng);
}

// A random step that leans back towards the centre.
int LabSimulator::walk(int value, int centre, int spread, int low, int high)
{
    int delta = std::uniform_int_distribution<int>(-spread, spread)(m_rng);
    if (value > centre + spread)
        delta -= 1;
    else if (value < centre - spread)
        delta += 1;
    return qBound(low, value + delta, high);
}

QString LabSimulator::step()
{
    QStringList outOfTolerance;
    int readings = 0;
    m_lab.exec(QStringLiteral("BEGIN"));
    try {
        QList<qint64> sensors = LabDb::WatchedSensors();
        sensors += LabDb::OtherSensors();
        const QDateTime now = QDateTime::currentDateTime();
        for (qint64 s : std::as_const(sensors)) {
            Episode &e = m_episodes[s];
            if (e.temperature == 0 && e.moisture == 0 && chance(0.04)) {
                // Two to four readings in a row: the default rule looks at the latest two.
                const int length = std::uniform_int_distribution<int>(2, 4)(m_rng);
                if (chance(0.5))
                    e.temperature = length;
                else
                    e.moisture = length;
            }
            const bool temperatureOut = e.temperature > 0 || chance(0.03);
            const bool moistureOut = e.moisture > 0 || chance(0.03);
            e.temperature = qMax(0, e.temperature - 1);
            e.moisture = qMax(0, e.moisture - 1);

            const double tSign = chance(0.5) ? 1.0 : -1.0;
            const double mSign = chance(0.5) ? 1.0 : -1.0;
            const double t =
                round1(temperatureOut
                           ? kTemperatureTarget + tSign * uniform(kTemperatureTolerance + 0.1, 4.0)
                           : kTemperatureTarget + uniform(-1.5, 1.5));
            const double m = round1(moistureOut ? kMoistureTarget +
                                                      mSign * uniform(kMoistureTolerance + 0.1, 6.0)
                                                : kMoistureTarget + uniform(-2.5, 2.5));
            Reading r;
            r.sensorId = s;
            r.time = now;
            r.temperature = t;
            r.temperatureEligible = temperatureOut ? 0 : 1;
            r.temperatureStdDif = deviation(t, kTemperatureTarget, kTemperatureTolerance);
            r.moisture = m;
            r.moistureEligible = moistureOut ? 0 : 1;
            r.moistureStdDif = deviation(m, kMoistureTarget, kMoistureTolerance);
            m_lab.addReading(r);
            ++readings;
            if (temperatureOut || moistureOut)
                outOfTolerance += QString::number(s) + QLatin1Char(' ') +
                                  (temperatureOut ? QStringLiteral("T") : QString()) +
                                  (moistureOut ? QStringLiteral("H") : QString());
        }
        // Keep the file small: the last 200 readings per sensor are plenty.
        m_lab.exec(QStringLiteral(
            "delete from B_CTN_TEMPERATUREMOISTURE where N_ID < (select max(N_ID) from "
            "B_CTN_TEMPERATUREMOISTURE) - 2000"));

        m_processes = walk(m_processes, 210, 4, 150, 300);
        m_sessions = walk(qMax(m_sessions, m_processes + 10), m_processes + 25, 5, 150, 472);
        m_lab.setProcessCount(m_processes);
        m_lab.setSessionCount(m_sessions);

        m_checked = walk(m_checked, 32, 2, 0, 100);
        m_unchecked = walk(m_unchecked, 12, 2, 0, 100);
        m_lab.setAutolots(m_checked, m_unchecked);
        m_lab.exec(QStringLiteral("COMMIT"));
    } catch (...) {
        try {
            m_lab.exec(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        throw;
    }
    return QStringLiteral("%1  readings +%2 (out of tolerance: %3)  processes %4  sessions %5  "
                          "checked lots %6")
        .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
        .arg(readings)
        .arg(outOfTolerance.isEmpty() ? QStringLiteral("none")
                                      : outOfTolerance.join(QStringLiteral(", ")))
        .arg(m_processes)
        .arg(m_sessions)
        .arg(m_checked);
}

} // namespace labsim
