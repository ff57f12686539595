// The usage client against peers that break the exchange: each post ends within the client's
// time bound, yields no reply, throws nothing, keeps no huge body, and the next post to a sound
// server goes through.

#include "AnonMemoryWatch.h"
#include "FaultRows.h"
#include "LoopbackServers.h"
#include "UnUmsAgent.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace Qt::StringLiterals;
using Fault = FaultyHttpServer::Fault;

class TestHttpFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultyPeer_data();
    void faultyPeer();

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

QTEST_GUILESS_MAIN(TestHttpFaults)
#include "tst_httpfaults.moc"
