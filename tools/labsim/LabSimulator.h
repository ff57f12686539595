#pragma once

#include "LabDb.h"

#include <QHash>
#include <QString>

#include <random>

namespace labsim {

// Keeps a lab database changing like a working laboratory, one batch per step():
// every sensor takes a reading (now and then out of tolerance, sometimes for several readings
// in a row, long enough to trip the alarm rule), the process and session counts wander around
// 210, and lots are checked and taken away so the checked count wanders around 32.
class LabSimulator {
public:
    explicit LabSimulator(LabDb &lab, quint32 seed = std::random_device{}());

    // Writes one batch in one transaction; returns a one-line description of it.
    QString step();

    int processCount() const { return m_processes; }
    int sessionCount() const { return m_sessions; }
    int checkedLots() const { return m_checked; }

private:
    struct Episode {
        int temperature = 0; // readings left out of tolerance
        int moisture = 0;
    };
    int walk(int value, int centre, int spread, int low, int high);
    double uniform(double low, double high);
    bool chance(double p);

    LabDb &m_lab;
    std::mt19937 m_rng;
    QHash<qint64, Episode> m_episodes;
    int m_processes = 205;
    int m_sessions = 231;
    int m_checked = 30;
    int m_unchecked = 12;
};

} // namespace labsim
