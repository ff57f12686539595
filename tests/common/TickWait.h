#pragma once

#include "UnMain.h"
#include "WindowTimer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

// Waits, handling events, until no tick or recording of the window is under way; false when
// ms passed first. Woken by the tick's own events rather than by polling, so long runs of ticks
// cost what the ticks cost.
inline bool TicksEndWithin(TfrmMain &w, int ms)
{
    const QDeadlineTimer deadline(ms);
    while (w.ticking()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Waits for whatever tick or recording is under way.
inline void WaitForTicks(TfrmMain &w, int ms = 60000)
{
    QVERIFY2(TicksEndWithin(w, ms), "the tick did not end");
}

// Sounds a monitor's tick as its timer would and waits until the tick has ended: its results
// applied and its recordings played.
inline void TickAndWait(TfrmMain &w, WindowTimer *t, int ms = 60000)
{
    emit t->timeout();
    WaitForTicks(w, ms);
}
