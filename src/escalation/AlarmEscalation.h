#pragma once

// Escalation of alarms that nobody acknowledges: messages by webhook and e-mail.
//
// Wiring (the window's thread):
//   auto *esc = new AlarmEscalation(QelvaroSettings::instance().escalation, historyFilePath,
//                                   [] { return LibInfo.LabName(); }, window);
//   connect(alarmStates, &AlarmStates::transition, esc, &AlarmEscalation::onTransition);
//   connect(alarmStates, &AlarmStates::decided, esc, &AlarmEscalation::onDecided);
//   connect(esc, &AlarmEscalation::transition, history, ...);   // Escalated, DeliveryFailed
//   connect(esc, &AlarmEscalation::transition, strip, ...);     // the tooltip
//   "发送测试消息": esc->sendTestMessage(); the answer arrives as testFinished(), and
//   AlarmEscalation::describe(reports) is the text for a message box.
//
// With [escalation] unset it does nothing at all: no thread, no timer, no file.
// Messages wait in the table escalation_queue of the history file (its own connection on its
// own thread) until delivered or a day old, across restarts; nothing here ever waits for the
// network or that file on the caller's thread.
//
// Each row belongs to the console that queued it (ownerIdentity(): its channels, hashed), and a
// running console claims a row before delivering it, so consoles sharing one history file
// neither deliver nor drop each other's messages. Rows of an older version (no owner) are taken
// by the first console that sees them. What the file cannot record (full disk, a write lock held
// elsewhere) is kept in memory: a delivered message whose row could not be deleted is never sent
// again in this run, and a retry time that could not be written is kept all the same.
//
// The alarms being escalated (their start, whether a message went out) are kept in the table
// escalation_state, so a restart neither forgets a recovery message nor restarts the grace of an
// alarm that stays unacknowledged.

#include "EscalationChannels.h"
#include "EscalationPolicy.h"
#include "EscalationSettings.h"
#include "SensorNames.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class QSqlDatabase;

struct ChannelReport {
    QString channel; // "Webhook" or "邮件"
    bool delivered = false;
    QString detail; // why not, secrets removed
};

class AlarmEscalation : public QObject {
    Q_OBJECT
public:
    // Called on the window's thread and on the delivery thread: must be thread-safe.
    using Clock = std::function<QDateTime()>;
    // Milliseconds from any origin; never set by hand.
    using MonotonicClock = std::function<qint64()>;

    struct Options {
        DeliveryLimits limits;
        qint64 firstRetryMs = 30'000;    // doubles after each failure ...
        qint64 maxRetryMs = 30 * 60'000; // ... up to this
        qint64 giveUpMs = 24 * 3600'000; // a message this old is dropped
        int pollMs = 5000;               // how often the policy is asked
        // Another console's claim not renewed for this long (its console died) may be taken.
        qint64 claimStaleMs = 10 * 60'000;
        Clock clock;                // default: the system clock; for what people read
        MonotonicClock monotonicMs; // default: std::chrono::steady_clock; for durations
        SensorNames sensorNames;    // how the messages call the sensors
        // Reports are mailed on schedule: the queue runs with smtp_url set even when alarms go
        // nowhere.
        bool reportMail = false;
    };

    // A report mail for the queue: delivered by the same loop and retries as the alarms', to
    // its own recipients through the mail channel's server.
    struct QueuedReport {
        QString key; // the period's name; a second row with the same key is not queued
        QDateTime periodStart;
        QStringList recipients;
        QByteArray message; // RFC 5322
    };

    AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                    std::function<QString()> laboratory, QObject *parent = nullptr);
    AlarmEscalation(const EscalationSettings &settings, const QString &historyFile,
                    std::function<QString()> laboratory, const Options &options,
                    QObject *parent = nullptr);
    // Waits for the delivery thread; a transfer in progress is abandoned (its message stays
    // queued), so this returns within a fraction of a second.
    ~AlarmEscalation() override;

    bool enabled() const;

    // Sends one test message through every configured channel now, outside the queue.
    void sendTestMessage();

    // Queues a report on the caller's connection to the history file (inside the caller's
    // transaction, if one is open), for the console whose [escalation] this is. False when the
    // file refused it; true also when the period was queued already. Then wake() the running
    // queue, which otherwise finds the row within half a minute.
    static bool queueReport(QSqlDatabase &db, const EscalationSettings &settings,
                            const QueuedReport &report, const QDateTime &now);

    // "Webhook：已送达\n邮件：失败（...）"
    static QString describe(const QList<ChannelReport> &reports);

    // Whose queue rows are whose: the same for the same channels, never a secret in clear.
    static QString ownerIdentity(const EscalationSettings &settings);

public slots:
    void onTransition(const AlarmTransition &t);
    // Every deciding tick of the alarm states: an alarm escalated before a restart that is found
    // normal gets its recovery message.
    void onDecided(AlarmMonitor m, bool due);
    // Asks the policy at the clock's time; the timer calls it every pollMs.
    void poll();
    // Looks into the file for rows queued elsewhere now.
    void wake();

signals:
    // Kind Escalated (a message was delivered) or DeliveryFailed (first failure of a message, and
    // when it is given up); for a report, ReportMailed or ReportFailed. Emitted on the window's
    // thread.
    void transition(const AlarmTransition &t);
    void testFinished(const QList<ChannelReport> &reports);

private:
    // Runs on the window's thread what the delivery thread handed over.
    Q_INVOKABLE void runHandedOver();
    // Hands what the policy must remember to the delivery thread.
    void persist();

    struct Private;
    std::unique_ptr<Private> d;
};
