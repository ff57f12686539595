// The dead-man's switch against loopback peers, on real threads: GETs at the period while
// watching, none while not, none after watching ends, no burst when the peer fails, the token
// never in what it reports, and a quick end while a peer never answers.

#include "FaultyHttpServer.h"
#include "Heartbeat.h"
#include "LoopbackHttp.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <mutex>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Long enough that a loaded machine (or the race checker) still sends the first GET well within
// it; a burst would come within a few milliseconds.
constexpr auto kPeriod = 400ms;
const QString kToken = u"tok3n-5ecret"_s;

// A push endpoint: notes when each GET arrived, answers with the given status.
class PushServer {
public:
    explicit PushServer(int status) : m_status(status)
    {
        m_http.server().Get(
            R"(/api/push/.*)", [this](const httplib::Request &rq, httplib::Response &rs) {
                std::lock_guard lock(m_mutex);
                m_arrivals.append(m_clock.elapsed());
                m_targets.append(QByteArray::fromStdString(rq.target));
                m_agents.append(QByteArray::fromStdString(rq.get_header_value("User-Agent")));
                rs.status = m_status;
                rs.set_content("ok", "text/plain");
            });
        m_clock.start();
        m_http.start();
    }
    ~PushServer() { m_http.stop(); }

    QString url() const
    {
        return u"http://127.0.0.1:%1/api/push/%2?status=up&msg=OK"_s.arg(m_http.port()).arg(kToken);
    }
    QList<qint64> arrivals() const
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }
    QList<QByteArray> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    QList<QByteArray> agents() const
    {
        std::lock_guard lock(m_mutex);
        return m_agents;
    }
    qint64 now() const { return m_clock.elapsed(); }

private:
    int m_status;
    mutable std::mutex m_mutex;
    QElapsedTimer m_clock;
    QList<qint64> m_arrivals;
    QList<QByteArray> m_targets;
    QList<QByteArray> m_agents;
    LoopbackHttpServer m_http;
};

EscalationSettings settingsFor(const QString &url)
{
    EscalationSettings s;
    s.heartbeatUrl = url;
    return s;
}

Heartbeat::Options fastOptions()
{
    Heartbeat::Options o;
    o.period = kPeriod;
    o.limits.connectMs = 2000;
    o.limits.totalMs = 4000;
    return o;
}

} // namespace

class TstHeartbeat : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void offWithoutAddress();
    void beatsWhileWatching_data();
    void beatsWhileWatching();
    void silentWhileNotWatching();
    void stopsWhenWatchingEnds();
    void quickEndWhilePeerNeverAnswers();
};

void TstHeartbeat::initTestCase()
{
    dropProxyEnvironment();
}

void TstHeartbeat::offWithoutAddress()
{
    Heartbeat beat(EscalationSettings{});
    QVERIFY(!beat.enabled());
    beat.setWatching(true);
    QCOMPARE(beat.status().sent + beat.status().failed, 0);
}

void TstHeartbeat::beatsWhileWatching_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("ok");
    QTest::newRow("peer answers 200") << 200 << true;
    // A failing push endpoint is not hammered: the next try waits for the next period.
    QTest::newRow("peer answers 500") << 500 << false;
}

void TstHeartbeat::beatsWhileWatching()
{
    QFETCH(int, status);
    QFETCH(bool, ok);
    PushServer peer(status);
    Heartbeat beat(settingsFor(peer.url()), fastOptions());
    QSignalSpy changed(&beat, &Heartbeat::statusChanged);
    QVERIFY(beat.enabled());

    const qint64 from = peer.now();
    beat.setWatching(true);
    // The first GET goes at once, well before one period.
    QTRY_VERIFY_WITH_TIMEOUT(!peer.arrivals().isEmpty(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(peer.arrivals().size() >= 5, 10000);
    beat.setWatching(false);
    QTRY_VERIFY(changed.size() >= 5);

    const QList<qint64> at = peer.arrivals();
    QVERIFY2(at.first() - from < kPeriod.count(),
             qPrintable(u"first after %1 ms"_s.arg(at.first() - from)));
    // Later GETs keep the period: never two close together, whatever the peer answered. The
    // period counts from each GET's start, so one slow to arrive shortens the gap after it.
    for (qsizetype i = 1; i < at.size(); ++i)
        QVERIFY2(
            at[i] - at[i - 1] >= kPeriod.count() / 2,
            qPrintable(u"GET %1 came %2 ms after the one before"_s.arg(i).arg(at[i] - at[i - 1])));
    QCOMPARE(peer.targets().first(), (u"/api/push/"_s + kToken + u"?status=up&msg=OK"_s).toUtf8());
    QVERIFY(peer.agents().first().startsWith("Qelvaro/"));

    const Heartbeat::Status s = beat.status();
    if (ok) {
        QVERIFY(s.sent >= 5);
        QCOMPARE(s.failed, 0);
        QVERIFY(s.lastError.isEmpty());
        QVERIFY(s.lastSuccess.isValid());
    } else {
        QCOMPARE(s.sent, 0);
        QVERIFY(s.failed >= 5);
        QCOMPARE(s.lastError, u"HTTP 500"_s);
    }
}

void TstHeartbeat::silentWhileNotWatching()
{
    PushServer peer(200);
    {
        Heartbeat beat(settingsFor(peer.url()), fastOptions());
        beat.setWatching(false);
        QTest::qWait(int(kPeriod.count()) * 3);
    }
    QCOMPARE(peer.arrivals().size(), 0);
}

void TstHeartbeat::stopsWhenWatchingEnds()
{
    PushServer peer(200);
    Heartbeat beat(settingsFor(peer.url()), fastOptions());
    beat.setWatching(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer.arrivals().size() >= 2, 5000);
    // The database-lost alarm rises: watching ends.
    beat.setWatching(false);
    // A GET may have been in flight when it ended; after that, nothing.
    QTest::qWait(int(kPeriod.count()));
    const qsizetype stopped = peer.arrivals().size();
    QTest::qWait(int(kPeriod.count()) * 4);
    QCOMPARE(peer.arrivals().size(), stopped);

    // Watching again (the database answers): at once, then at the period again.
    const qint64 back = peer.now();
    beat.setWatching(true);
    QTRY_VERIFY_WITH_TIMEOUT(peer.arrivals().size() >= stopped + 2, 5000);
    QVERIFY(peer.arrivals().at(stopped) - back < kPeriod.count());
}

void TstHeartbeat::quickEndWhilePeerNeverAnswers()
{
    // A peer that takes the request and then holds the socket open without a word: only the
    // destructor's cancellation can end the GET early.
    FaultyHttpServer peer(FaultyHttpServer::Fault::OneByteThenHold);
    QVERIFY(peer.isListening());
    const QString url = QString::fromStdString(peer.url("/api/push/")) + kToken;
    QElapsedTimer clock;
    {
        Heartbeat::Options o = fastOptions();
        o.limits.connectMs = 30000;
        o.limits.totalMs = 60000;
        Heartbeat beat(settingsFor(url), o);
        beat.setWatching(true);
        QTRY_COMPARE_WITH_TIMEOUT(peer.requests(), 1, 5000);
        clock.start();
    }
    const qint64 ms = clock.elapsed();
    qInfo("heartbeat destroyed %lld ms after its GET reached a silent peer", ms);
    QVERIFY2(ms < 3000, qPrintable(u"%1 ms"_s.arg(ms)));
}

QTEST_GUILESS_MAIN(TstHeartbeat)
#include "tst_heartbeat.moc"
