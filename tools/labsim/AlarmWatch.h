#pragma once

#include <QList>
#include <QString>

#include <array>

class TMyDM;

namespace labsim {

// The console's three alarm rules at the window's initial periods and thresholds, judged
// against a lab database through the console's own data layer and statements. Each monitor is
// checked at every whole multiple of its period, counted from the start of the watch, as the
// window's timers do once its boxes are ticked.
class AlarmWatch {
public:
    enum Monitor { Pool, Climate, Sampling };
    static constexpr std::array<Monitor, 3> Monitors = {Pool, Climate, Sampling};

    struct Tally {
        int ticks = 0;
        int due = 0;
        int firstDue = -1; // the second of the first due tick
    };

    // Sets the sampling statement into SQLQueryB, as ticking the sampling box does.
    explicit AlarmWatch(TMyDM &dm);

    static int periodSeconds(Monitor m);
    static QString name(Monitor m);

    // Ticks every monitor whose period divides `second` (> 0); returns those whose alarm is due.
    QList<Monitor> check(int second);

    const Tally &tally(Monitor m) const { return m_tally[m]; }
    double share(Monitor m) const;
    // One line: each monitor's due ticks, share and first due second.
    QString summary() const;

private:
    bool due(Monitor m);

    TMyDM &m_dm;
    std::array<Tally, 3> m_tally;
};

} // namespace labsim
