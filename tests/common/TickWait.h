#pragma once

#include "UnMain.h"
#include "WindowTimer.h"

#include <QTest>

// Sounds a monitor's tick as its timer would and waits until the tick has ended: its results
// applied and its recordings played.
inline void TickAndWait(TfrmMain &w, WindowTimer *t, int ms = 60000)
{
    emit t->timeout();
    QVERIFY2(QTest::qWaitFor([&] { return !w.ticking(); }, ms), "the tick did not end");
}

// Waits for whatever tick or recording is under way.
inline void WaitForTicks(TfrmMain &w, int ms = 60000)
{
    QVERIFY2(QTest::qWaitFor([&] { return !w.ticking(); }, ms), "the tick did not end");
}
