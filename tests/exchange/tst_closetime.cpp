// Closing never waits for a name server. The whole test runs in a private network and mount
// namespace whose /etc/resolv.conf names a loopback port that takes every query and answers
// none, so each host name below stays unresolved for as long as the system resolver tries
// (about ten seconds). Each row starts a transfer to such a host, waits until its query has
// reached the silent name server, then does what the window's close does and times it.

#include "AlarmEscalation.h"
#include "Heartbeat.h"
#include "UnUmsAgent.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Set up in main(), before any thread exists (a mount namespace cannot be entered later).
QString g_skipReason;
int g_silentDns = -1;

QString sysError(const char *what)
{
    return QString::fromLatin1(what) + u": "_s + QString::fromLocal8Bit(std::strerror(errno));
}

// Loopback up, a name server on 127.0.0.1:53 that never answers, and a resolv.conf naming it.
QString enterSilentResolverNamespace()
{
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return sysError("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return sysError("mount --make-rprivate /");

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        return sysError("SIOCGIFFLAGS lo");
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        return sysError("SIOCSIFFLAGS lo");
    ::close(s);

    g_silentDns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_silentDns < 0 || ::bind(g_silentDns, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return sysError("bind 127.0.0.1:53");

    char path[] = "/tmp/qelvaro-resolv-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return sysError("mkstemp");
    const char conf[] = "nameserver 127.0.0.1\n";
    const bool written = ::write(fd, conf, sizeof conf - 1) == ssize_t(sizeof conf - 1);
    ::close(fd);
    const int bound = written ? ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) : -1;
    const QString why = sysError("bind-mount /etc/resolv.conf");
    ::unlink(path); // the mount keeps the file alive
    if (bound != 0)
        return why;
    return {};
}

// Queries for host that reached the silent name server since the last call; every query is
// read and dropped. A resolver left behind by an earlier row keeps asking for its own name, so
// only the name counts.
int takeQueries(const QByteArray &host)
{
    // The first label as it travels in a query: its length, then its bytes.
    const QByteArray label = char(host.indexOf('.')) + host.left(host.indexOf('.'));
    int n = 0;
    char buffer[1500];
    ssize_t got = 0;
    while ((got = ::recv(g_silentDns, buffer, sizeof buffer, 0)) >= 0) {
        if (QByteArray::fromRawData(buffer, got).contains(label))
            ++n;
    }
    return n;
}

bool waitForQuery(const QByteArray &host, int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (takeQueries(host) > 0)
            return true;
        QTest::qWait(10);
    }
    return false;
}

} // namespace

class TstCloseTime : public QObject {
    Q_OBJECT
public:
    enum class Party { EscalationWebhook, EscalationMail, Heartbeat, UsagePost, UsageCloseReports };
    Q_ENUM(Party)

private slots:
    void initTestCase();
    void closeReturnsAtOnce_data();
    void closeReturnsAtOnce();
};

void TstCloseTime::initTestCase()
{
    if (!g_skipReason.isEmpty())
        QSKIP(qPrintable(u"no private network namespace: "_s + g_skipReason));
    for (const char *v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(v);
}

void TstCloseTime::closeReturnsAtOnce_data()
{
    QTest::addColumn<Party>("party");
    QTest::newRow("escalation, webhook") << Party::EscalationWebhook;
    QTest::newRow("escalation, mail") << Party::EscalationMail;
    QTest::newRow("heartbeat") << Party::Heartbeat;
    QTest::newRow("usage post in flight") << Party::UsagePost;
    QTest::newRow("usage reports made while closing") << Party::UsageCloseReports;
}

void TstCloseTime::closeReturnsAtOnce()
{
    QFETCH(Party, party);
    // Generous: the close must take well under a second; the real figure is printed.
    constexpr qint64 boundMs = 3000;
    QTemporaryDir dir;
    QElapsedTimer clock;

    EscalationSettings s;
    s.webhookUrl = u"http://hook.example.org/robot/send?key=abc"_s;
    s.smtpUrl = u"smtp://mail.example.org:587"_s;
    s.mailTo = {u"duty@example.org"_s};
    s.heartbeatUrl = u"http://beat.example.org/api/push/abc"_s;

    switch (party) {
    case Party::EscalationWebhook:
    case Party::EscalationMail: {
        if (party == Party::EscalationWebhook)
            s.smtpUrl.clear();
        else
            s.webhookUrl.clear();
        auto esc = std::make_unique<AlarmEscalation>(s, dir.filePath(u"history.sqlite"_s),
                                                     [] { return u"Lab"_s; });
        esc->sendTestMessage();
        QVERIFY2(waitForQuery(party == Party::EscalationWebhook ? "hook.example.org"
                                                                : "mail.example.org",
                              5000),
                 "the delivery never asked the name server");
        clock.start();
        esc.reset();
        break;
    }
    case Party::Heartbeat: {
        auto beat = std::make_unique<Heartbeat>(s);
        beat->setWatching(true);
        QVERIFY2(waitForQuery("beat.example.org", 5000),
                 "the heartbeat never asked the name server");
        clock.start();
        beat.reset();
        break;
    }
    case Party::UsagePost: {
        // A report still on its way (the registration thread's) when the window closes.
        std::thread post([] {
            HttpPost(u"http://usage.example.org/mtj/index.php?/ums/postEvent"_s, "content=x");
        });
        const bool asked = waitForQuery("usage.example.org", 5000);
        clock.start();
        UmsPlatform::FinishBy(std::chrono::steady_clock::now());
        post.join();
        UmsPlatform::ClearFinishBy();
        QVERIFY2(asked, "the report never asked the name server");
        break;
    }
    case Party::UsageCloseReports: {
        // The close: a short allowance, then the two reports the window makes as it closes.
        clock.start();
        UmsPlatform::FinishBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
        HttpPost(u"http://report.example.org/mtj/index.php?/ums/postEvent"_s, "content=x");
        HttpPost(u"http://report.example.org/mtj/index.php?/ums/postActivityLog"_s, "content=y");
        UmsPlatform::ClearFinishBy();
        QVERIFY2(takeQueries("report.example.org") > 0, "the reports never asked the name server");
        break;
    }
    }
    const qint64 ms = clock.elapsed();
    qInfo("%s: closed in %lld ms while the name server stayed silent", QTest::currentDataTag(), ms);
    QVERIFY2(ms < boundMs, qPrintable(u"%1 ms"_s.arg(ms)));
}

int main(int argc, char **argv)
{
    g_skipReason = enterSilentResolverNamespace();
    QCoreApplication app(argc, argv);
    TstCloseTime t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_closetime.moc"
