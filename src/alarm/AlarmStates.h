#pragma once

#include "AlarmTransition.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <array>
#include <chrono>
#include <functional>

// What a threshold alarm is about: "215 ≥ 210".
QString thresholdDetail(int value, int threshold);
// What a sensor alarm is about: "65910103、65910105".
QString sensorsDetail(const QStringList &sensors);

// Where each monitor's alarm stands, decided from the monitors' ticks and the user's
// acknowledgements and shelves. A monitor speaks on a due tick while its alarm is new or
// unacknowledged; acknowledged it stays silent until the condition clears (or a sensor joins an
// acknowledged set); shelved it stays silent, due or not, until the shelve runs out.
//
// Every change emits transition() for the history (Raised, Acknowledged, Shelved, Rearmed,
// Cleared) and then changed(); a due tick that only refreshes the detail emits changed() alone.
class AlarmStates : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // Milliseconds of a monotonic clock: how long a shelve lasts, whatever the PC's time does.
    using Monotonic = std::function<qint64()>;

    // Without a clock the local time is used; without a monotonic clock, the system's, or
    // (tests) the wall clock given here.
    explicit AlarmStates(Clock clock = {}, QObject *parent = nullptr);

    // A tick that decided: is the alarm due, what it is about ("215 ≥ 210", or the sensors),
    // and for climate and stale data the sensors concerned. True: this tick speaks.
    bool tick(AlarmMonitor m, bool due, const QString &detail, const QStringList &sensors = {});
    // A tick that could not decide (the statement failed): the state stays and nothing speaks,
    // except that a shelve whose time is up re-arms; the figure counts as unknown until the
    // next deciding tick.
    void undecided(AlarmMonitor m);

    // Every unacknowledged alarm becomes acknowledged by user, with the user's comment (may be
    // empty); shelved ones stay shelved.
    void acknowledgeAll(const QString &user, const QString &comment = {});
    // The same for one monitor's alarm; nothing when it is not unacknowledged.
    void acknowledge(AlarmMonitor m, const QString &user, const QString &comment = {});
    // Silences the monitor for `duration` whatever its state; shelving again sets a new end.
    void shelve(AlarmMonitor m, std::chrono::minutes duration, const QString &user);
    // Re-arms every shelve whose time is up. Ticks do this for their own monitor too.
    void checkShelves();
    // The monitor stops ticking: an active alarm ends as SwitchedOff (its condition can no
    // longer be watched, so nobody should be asked to acknowledge it). A shelve keeps running.
    void monitorSwitchedOff(AlarmMonitor m);

    AlarmState state(AlarmMonitor m) const { return at(m).state; }
    // Whether the last deciding tick found the alarm due (also while shelved).
    bool isDue(AlarmMonitor m) const { return at(m).due; }
    // When the present occurrence was raised; invalid when not due.
    QDateTime since(AlarmMonitor m) const { return at(m).since; }
    QString detail(AlarmMonitor m) const { return at(m).detail; }
    // The last tick could not decide: detail() is what the last deciding tick found.
    bool unknown(AlarmMonitor m) const { return at(m).unknown; }
    QStringList sensors(AlarmMonitor m) const { return at(m).sensors; }
    // Shelved: when it re-arms; otherwise invalid.
    QDateTime shelvedUntil(AlarmMonitor m) const { return at(m).until; }

    bool anyUnacknowledged() const;
    // Any monitor not in the normal state.
    bool anyActive() const;

    QDateTime now() const { return m_clock(); }
    void setClock(Clock clock);
    void setMonotonicClock(Monotonic clock);

signals:
    void transition(const AlarmTransition &t);
    void changed();
    // Every tick that decided, after its transitions: lets a listener that missed the raise (a
    // restart) learn that an alarm it remembers has cleared.
    void decided(AlarmMonitor m, bool due);

private:
    struct Entry {
        AlarmState state = AlarmState::Normal;
        bool due = false;
        QDateTime since;
        QString detail;
        QStringList sensors;
        QDateTime until;
        qint64 untilMs = 0; // the monotonic clock's reading when the shelve ends
        bool unknown = false;
        // Climate and stale: the sensors someone has acknowledged in this occurrence.
        QSet<QString> acknowledged;

        bool operator==(const Entry &) const = default;
    };

    Entry &at(AlarmMonitor m) { return m_entries[size_t(m)]; }
    const Entry &at(AlarmMonitor m) const { return m_entries[size_t(m)]; }
    // Re-arms m when its shelve is up. True when it did.
    bool rearmIfDue(AlarmMonitor m, const QDateTime &now);
    qint64 monotonicNow() const;
    void emitTransition(AlarmMonitor m, AlarmEventKind kind, const QDateTime &now,
                        const QString &user = {}, const QString &comment = {});
    bool acknowledgeOne(AlarmMonitor m, const QDateTime &now, const QString &user,
                        const QString &comment);

    Clock m_clock;
    Monotonic m_monotonic;
    bool m_wallIsTestClock = false;
    std::array<Entry, std::size(AllAlarmMonitors)> m_entries;
};
