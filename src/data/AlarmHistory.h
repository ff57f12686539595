#pragma once

#include "alarm/AlarmTransition.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class DbWorker;
struct QelvaroSettings;

// The alarm history: every transition, in a SQLite file of our own (never the lab database).
//
// The file is shared: other units may keep their own tables in it through their own
// connections. So the journal is WAL, and each unit keeps its schema version as its own row of
// the table `schema_versions(unit, version)`; this unit's row is "alarm_history".
//
// Entries older than keepDays are dropped at start and again every purgeEvery while the history
// is open (a console runs for months), counted on a monotonic clock.
//
// All file work (open, integrity check, upgrade, purge, writes) runs on a thread of its own, so
// the caller's thread never waits on a lock, a slow disk or a check of a large file: append()
// only hands the record over. Problems never throw and never reach the caller as a failure:
//   damaged  (not a database, fails its quick check)  moved aside as
//            "<file>.damaged-yyyyMMdd-HHmmss" (kept for inspection), and a fresh file started
//   locked   (another connection holds it past the wait)  history off for this run
//   unwritable (folder cannot be made, file cannot be created or written)  history off
//   a write failing later (lock, disk full)  that record is lost, later ones are tried again
// Whatever happens, problem() is emitted at most once per instance, so the window shows one
// box or status text, never a series.
class AlarmHistory : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString path;     // the history file
        int keepDays = 365;    // entries older than this are dropped; <= 0 keeps all
        int lockWaitMs = 1000; // how long the history's thread waits for another's lock
        // How often old entries are dropped while open, besides at start; <= 0: at start only.
        std::chrono::milliseconds purgeEvery = std::chrono::hours(24);
        // The wall clock an entry's age is counted from (tests); empty: the system's. Called on
        // the history's thread.
        std::function<QDateTime()> now = {};
    };

    // [alarm] history_file, or "alarm-history.db" in the user's data folder; [alarm] history_days.
    static Options optionsFrom(const QelvaroSettings &settings);
    static QString defaultPath();

    // Starts the history's thread and opens the file there; returns at once.
    explicit AlarmHistory(const Options &options, QObject *parent = nullptr);
    // Writes what was handed over, then closes the file (waits for that thread).
    ~AlarmHistory() override;

    const QString &path() const { return m_options.path; }
    // False once the history has been found unusable for this run (problem() says why).
    bool available() const { return m_available; }

    // Hands one transition to the history's thread; never waits, never throws.
    void append(const AlarmTransition &t);

    // Waits until everything handed over so far has been dealt with (tests, benchmarks);
    // false on timeout.
    bool flush(int timeoutMs = 10000);

Q_SIGNALS:
    // At most once per instance: why (part of) the history is not recorded. Plain text for a box
    // or status line.
    void problem(const QString &text);
    // After the file has been opened (ok) or given up (not ok).
    void opened(bool ok);

private:
    struct Writer;
    void report(const QString &text, bool disable);
    template <typename F>
    void post(F &&job);

    void purge();

    Options m_options;
    bool m_available = true;
    bool m_reported = false;
    std::unique_ptr<DbWorker> m_worker; // the history's thread; jobs run there in order
    std::shared_ptr<Writer> m_writer;
    // What the history's thread has to tell this object, handed over under a lock the race
    // checker can see (Qt's own event queue it cannot).
    struct Inbox;
    std::shared_ptr<Inbox> m_inbox;
    Q_INVOKABLE void takeInbox();
};

// One row of the history as read back.
struct AlarmHistoryEntry {
    qint64 id = 0;
    QDateTime at;
    QString monitorKey; // alarmMonitorKey(); kept as text so a key of a later version shows
    QString kindKey;    // alarmEventKey()
    QString detail;
    QString sensors;    // the set as stored: joined with ", "
    QDateTime since;
    QDateTime until;
    QString user;
    QString comment;    // an acknowledgement's comment
};

// The history's table and its schema, for the model and for tools reading the same file.
namespace AlarmHistorySchema {
inline constexpr int kVersion = 2;
inline constexpr char kUnit[] = "alarm_history";
} // namespace AlarmHistorySchema
