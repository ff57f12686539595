#pragma once

// The dead-man's switch: a GET to [escalation] heartbeat_url every heartbeat_minutes while the
// console is watching, so an uptime service's push check alerts the duty staff when the GETs
// stop: the console died, was closed, watches nothing, or is blind.
//
// Wiring (the window's thread):
//   auto *beat = new Heartbeat(settings.escalation, window);
//   // whenever a monitor is switched on or off, or the database-lost alarm rises or clears:
//   beat->setWatching(anyMonitorOn && !databaseLost);
//
// With heartbeat_url unset it does nothing at all: no thread. The GETs run on a thread of their
// own through the program's one exchange, bounded by its limits; a failed one is logged (the
// address redacted) and left to the next period, never retried at once.

#include "EscalationChannels.h"
#include "EscalationSettings.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class Heartbeat : public QObject {
    Q_OBJECT
public:
    struct Options {
        // 0: heartbeat_minutes from the settings (tests use milliseconds).
        std::chrono::milliseconds period{0};
        DeliveryLimits limits;
    };

    struct Status {
        int sent = 0;      // GETs that got a 2xx reply
        int failed = 0;    // GETs that did not
        QString lastError; // the last failure, the address redacted; empty after a success
        QDateTime lastSuccess;
    };

    explicit Heartbeat(const EscalationSettings &settings, QObject *parent = nullptr);
    Heartbeat(const EscalationSettings &settings, const Options &options,
              QObject *parent = nullptr);
    // Cancels a GET in flight and waits for the thread: returns within a fraction of a second,
    // also while a name server or the peer never answers.
    ~Heartbeat() override;

    bool enabled() const;
    // At least one monitor switched on and no database-lost alarm active. A start sends at once.
    void setWatching(bool watching);

    Status status() const;

signals:
    // After each GET ends; emitted on the thread the object lives in (the window's).
    void statusChanged();

private:
    Q_INVOKABLE void publish();

    struct Private;
    std::unique_ptr<Private> d;
};
