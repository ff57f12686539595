/*
 * Fills a test's data table with one row per kind of misbehaving HTTP peer, so a single test body
 * can be run against each fault in turn.
 */
#pragma once

#include "FaultyHttpServer.h"

#include <QtTest>

// Registers the enum with Qt's meta-type system, which QTest needs before it can be a column type.
Q_DECLARE_METATYPE(FaultyHttpServer::Fault)

// One row for each way a peer misbehaves on every exchange, in a column "fault".
inline void addFaultRows()
{
    using Fault = FaultyHttpServer::Fault;
    // The data function that calls this must not add another column named "fault"; the test body
    // reads it with QFETCH(Fault, fault).
    QTest::addColumn<Fault>("fault");
    QTest::newRow("reset mid-reply") << Fault::ResetMidReply;
    QTest::newRow("headers never end") << Fault::HeadersNeverEnd;
    QTest::newRow("huge body with length") << Fault::HugeWithLength;
    QTest::newRow("huge body until close") << Fault::HugeUntilClose;
    QTest::newRow("huge body chunked") << Fault::HugeChunked;
    QTest::newRow("length past the body, closed") << Fault::ShortBodyClose;
    QTest::newRow("length past the body, held") << Fault::ShortBodyHold;
    QTest::newRow("redirect to itself") << Fault::RedirectSelf;
    QTest::newRow("redirect between two paths") << Fault::RedirectPair;
    QTest::newRow("redirect off http") << Fault::RedirectOffHttp;
}
