// The usage client against peers that break the exchange: each post ends within the client's
// time bound, yields no reply, throws nothing, keeps no huge body, and the next post to a sound
// server goes through. A peer that goes quiet is left after the 3 s phase bound, long before
// the total cap.

#include "AnonMemoryWatch.h"
#include "FaultRows.h"
#include "LoopbackServers.h"
#include "UnUmsAgent.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

using namespace Qt::StringLiterals;
using Fault = FaultyHttpServer::Fault;

class TestHttpFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultyPeer_data();
    void faultyPeer();
    void quietPeerLeftAfterPhaseBound_data();
    void quietPeerLeftAfterPhaseBound();
    void slowPeerKeptWhileBytesMove();

private:
    std::unique_ptr<CaptureServer> m_good;
};

void TestHttpFaults::initTestCase()
{
    dropProxyEnvironment();
    m_good = std::make_unique<CaptureServer>();
}

void TestHttpFaults::cleanupTestCase()
{
    m_good.reset();
}

void TestHttpFaults::faultyPeer_data()
{
    addFaultRows();
}

void TestHttpFaults::faultyPeer()
{
    QFETCH(Fault, fault);
    // Each phase has its own bound; the whole exchange has the total one.
    const qint64 boundMs = UmsPlatform::HttpRequest{}.totalTimeoutMs + 2000;

    std::optional<FaultyHttpServer> peer(std::in_place, fault);
    QVERIFY(peer->isListening());
    const QString base = QString::fromStdString(peer->url("/mtj/index.php?"));

    QByteArray reply = "untouched";
    QElapsedTimer clock;
    AnonMemoryWatch memory;
    clock.start();
    QVERIFY_THROWS_NO_EXCEPTION(reply = HttpPost(base + u"/ums/postEvent"_s, "content=%7B%7D"));
    const qint64 postMs = clock.elapsed();
    const qint64 rise = memory.peakRise();
    QVERIFY2(postMs < boundMs, qPrintable(u"%1 ms"_s.arg(postMs)));
    QVERIFY2(rise < FaultyHttpServer::kHugeBytes / 4, qPrintable(u"%1 bytes"_s.arg(rise)));
    QCOMPARE(reply, QByteArray());

    // The posting operations go the same way and swallow it.
    UmsAgent::SetBaseUrl(base);
    clock.restart();
    QVERIFY_THROWS_NO_EXCEPTION(UmsAgent::PostEvent(u"fault"_s, u"TfrmMain"_s));
    QVERIFY2(clock.elapsed() < boundMs, qPrintable(u"%1 ms"_s.arg(clock.elapsed())));

    // Both posts reached the peer; nothing else was opened (no scheme but http followed), and
    // a loop, if followed at all, was cut short.
    QVERIFY(peer->requests() >= 2);
    QCOMPARE(peer->connections(), peer->requests());
    QVERIFY(peer->requests() <= 12);
    peer.reset();

    // The program goes on: the next post to a sound server arrives, its reply is read.
    UmsAgent::SetBaseUrl(QString::fromLatin1(m_good->baseUrl()));
    UmsAgent::PostEvent(u"after"_s, u"TfrmMain"_s);
    const auto got = m_good->take();
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first().target, QByteArray("/mtj/index.php?/ums/postEvent"));
    QCOMPARE(HttpPost(QString::fromLatin1(m_good->baseUrl()) + u"/ums/posttag"_s, "content=x"),
             QByteArray("ok"));
    m_good->take();
}

void TestHttpFaults::quietPeerLeftAfterPhaseBound_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("one byte, then silence") << Fault::OneByteThenHold;
    QTest::newRow("headers, then silence") << Fault::HeadersNeverEnd;
    QTest::newRow("part of the body, then silence") << Fault::ShortBodyHold;
}

void TestHttpFaults::quietPeerLeftAfterPhaseBound()
{
    QFETCH(Fault, fault);
    // The service's bounds: 3 s without progress ends a phase; 9 s end any exchange. The
    // margin leaves room for a loaded machine and stays far below the total cap, so only the
    // phase bound can end the post in time.
    constexpr qint64 phaseMs = 3000;
    constexpr qint64 totalMs = 9000;
    constexpr qint64 boundMs = phaseMs + 2500;
    static_assert(boundMs < totalMs - 2000);

    FaultyHttpServer peer(fault);
    QVERIFY(peer.isListening());
    const QString address = QString::fromStdString(peer.url("/mtj/index.php?/ums/postEvent"));
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply = HttpPost(address, "content=%7B%7D");
    const qint64 postMs = clock.elapsed();
    QVERIFY2(postMs >= phaseMs - 100, qPrintable(u"left after %1 ms"_s.arg(postMs)));
    QVERIFY2(postMs < boundMs, qPrintable(u"left after %1 ms"_s.arg(postMs)));
    QCOMPARE(reply, QByteArray());
    QCOMPARE(peer.requests(), 1);
}

void TestHttpFaults::slowPeerKeptWhileBytesMove()
{
    // The reply's bytes come one at a time and take longer than one phase in all; no stretch
    // is quiet for long, so the reply is read.
    const qint64 replyMs =
        qint64(std::strlen(FaultyHttpServer::kTrickled)) * FaultyHttpServer::kTrickleMs;
    QVERIFY(replyMs > 4000 && replyMs < 7000);
    FaultyHttpServer peer(Fault::TrickleReply);
    QVERIFY(peer.isListening());
    QElapsedTimer clock;
    clock.start();
    const QByteArray reply =
        HttpPost(QString::fromStdString(peer.url("/mtj/index.php?/ums/postEvent")), "content=x");
    QVERIFY2(
        reply == "ok",
        qPrintable(u"\"%1\" after %2 ms"_s.arg(QString::fromLatin1(reply)).arg(clock.elapsed())));
    QVERIFY(clock.elapsed() >= replyMs - 500);
}

QTEST_GUILESS_MAIN(TestHttpFaults)
#include "tst_httpfaults.moc"
