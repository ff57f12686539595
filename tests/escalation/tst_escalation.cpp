// Escalation messages end to end: the policy's messages shaped for each channel, queued in the
// history file, delivered by the delivery thread to real peers on loopback (cpp-httplib for the
// webhook, a small SMTP server with real TLS), retried, resumed after a restart, and never
// carrying a secret into anything they emit.

#include "AlarmEscalation.h"
#include "EscalationMessage.h"
#include "LoopbackHttp.h"
#include "LoopbackSmtp.h"
#include "QueuedRows.h"
#include "TestCertificate.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

// 10:00 in the laboratory (the test runs with TZ=Asia/Shanghai).
const QDateTime T0 = QDateTime(QDate(2026, 12, 13), QTime(2, 0), Qt::UTC);
const QString Lab = u"棉花纤维检验实验室"_s;
// Secrets of the test settings: every one of them must stay out of every emitted text.
const QString PathToken = u"T0K3N5ECRET9a8b7c6d5e4f3a2b1"_s;
// Both tokens sit in every webhook URL built by hookUrl, and the password goes to the SMTP
// settings. checkNoSecret and the history file scan look for these exact strings.
const QString QueryToken = u"q7Ns2hteawhKNY01"_s;
const QString SmtpPassword = u"Sm7p-Pa55w0rd!"_s;

// The console's clocks, moved by hand; read from both threads. Time passing moves both; setting
// the wall clock moves that one alone.
class TestClock {
public:
    // Reads the atomic wall value, so the test thread and the delivery thread calling through
    // function() never see a torn value.
    QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(m_ms.load()); }
    // Called from init, so every test starts with the wall clock at T0 and the monotonic clock at
    // 1,000,000 ms, whatever earlier tests did to them.
    void reset()
    {
        m_ms = T0.toMSecsSinceEpoch();
        m_mono = 1'000'000;
    }
    // Fractions are truncated to whole milliseconds. For example, 1.0 / 6 minute adds 10,000 ms
    // and 5 minutes adds 300,000 ms, to both clocks alike.
    void advanceMinutes(double m)
    {
        m_ms += qint64(m * 60000);
        m_mono += qint64(m * 60000);
    }
    // Only the wall value moves. wallClockJumps relies on this to show that retry pauses and the
    // give-up age follow the monotonic clock.
    void setWallMinutes(double m) { m_ms += qint64(m * 60000); }
    // The lambda captures this, so the TestClock must outlive every AlarmEscalation built with
    // these options. As a member of the test object, it does.
    AlarmEscalation::Clock function()
    {
        return [this] { return now(); };
    }
    AlarmEscalation::MonotonicClock monotonic()
    {
        return [this] { return m_mono.load(); };
    }

private:
    // Atomic because the delivery thread reads both values while the test thread changes them.
    std::atomic<qint64> m_ms{T0.toMSecsSinceEpoch()};
    std::atomic<qint64> m_mono{1'000'000};
};

// A webhook endpoint that keeps every body; it can answer with an error or hang.
class HookServer {
public:
    // Registers one POST handler for every path and then starts listening. The handler runs on the
    // server's threads, so all shared fields are guarded by m_mutex.
    HookServer()
    {
        m_http.server().Post(R"(.*)", [this](const httplib::Request &req, httplib::Response &res) {
            std::unique_lock lock(m_mutex);
            // Counted before any hang, so a test can see through hits() that a request reached the
            // peer while the reply is still held back.
            ++m_hits;
            if (m_hang)
                m_changed.wait(lock, [this] { return !m_hang; });
            if (m_status != 200) {
                // Peers like to echo what they were sent, the token included.
                res.status = m_status;
                res.set_content("bad request to " + req.target, "text/plain");
                return;
            }
            // Only answered requests are recorded. A failed or refused request raises hits but
            // leaves bodies() unchanged.
            m_bodies.append(QByteArray::fromStdString(req.body));
            res.set_content(m_reply, "application/json");
        });
        m_http.start();
    }
    ~HookServer()
    {
        // Lifts the hang first, so no handler is left blocked in the wait when the server stops.
        setHang(false);
        m_http.stop();
    }
    int port() const { return m_http.port(); }
    void setStatus(int s)
    {
        std::lock_guard lock(m_mutex);
        m_status = s;
    }
    void setReply(const std::string &r)
    {
        std::lock_guard lock(m_mutex);
        m_reply = r;
    }
    void setHang(bool on)
    {
        std::lock_guard lock(m_mutex);
        m_hang = on;
        // Wakes every handler blocked in the wait, so it can check m_hang again.
        m_changed.notify_all();
    }
    QList<QByteArray> bodies() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy taken under the lock, so the caller can inspect it while handler threads
        // keep appending.
        return m_bodies;
    }
    int hits() const
    {
        std::lock_guard lock(m_mutex);
        return m_hits;
    }

private:
    LoopbackHttpServer m_http;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<QByteArray> m_bodies;
    int m_status = 200;
    int m_hits = 0;
    bool m_hang = false;
    // The default reply carries errcode 0. failingPeerKeepsMessageQueued replaces it with a
    // nonzero errcode to stand for a refusal.
    std::string m_reply = R"({"errcode":0,"errmsg":"ok"})";
};

QString hookUrl(int port)
{
    return u"http://127.0.0.1:%1/robot/send/%2?access_token=%3"_s.arg(port).arg(PathToken,
                                                                                QueryToken);
}

// since equals at, so the escalation's start time is the raise time. The default detail and empty
// sensor list are what the "json, pool" row expects.
AlarmTransition raised(const QDateTime &at, AlarmMonitor m = AlarmMonitor::Pool,
                       const QString &detail = u"152 ≥ 140"_s, const QStringList &sensors = {})
{
    AlarmTransition t;
    t.at = at;
    t.since = at;
    t.monitor = m;
    t.kind = AlarmEventKind::Raised;
    t.detail = detail;
    t.sensors = sensors;
    return t;
}

// since, detail and sensors keep their default values. Callers change kind when they need another
// event, as switchedOffSaysUnknown does.
AlarmTransition cleared(const QDateTime &at, AlarmMonitor m = AlarmMonitor::Pool)
{
    AlarmTransition t;
    t.at = at;
    t.monitor = m;
    t.kind = AlarmEventKind::Cleared;
    return t;
}

// A small file system of its own, filled on demand; unmounted when done.
class SmallFileSystem {
public:
    // Mounting a 2 MiB tmpfs needs privileges. If mount fails, mounted() stays false and
    // fileFaultsNeverRepeat skips the full-disk row.
    explicit SmallFileSystem(const QString &dir) : m_dir(dir)
    {
        QDir().mkpath(dir);
        m_mounted = QProcess::execute(u"mount"_s, {u"-t"_s, u"tmpfs"_s, u"-o"_s, u"size=2m"_s,
                                                   u"tmpfs"_s, dir}) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            QProcess::execute(u"umount"_s, {u"-l"_s, m_dir});
    }
    bool mounted() const { return m_mounted; }
    // Writes until the file system refuses another byte.
    void fill()
    {
        QFile f(m_dir + u"/filler"_s);
        // Unbuffered makes each write reach the file system at once, so a refused write shows up
        // in the return value rather than at a later flush.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(4096, 'x');
        // Fills with 4096-byte blocks until one comes up short, then with single bytes, so the
        // space left over by the last block is used too.
        while (f.write(block) == block.size()) {
        }
        const QByteArray byte(1, 'x');
        while (f.write(byte) == 1) {
        }
    }
    // Deleting the filler gives the space back, so the history file takes writes again.
    void free() { QFile::remove(m_dir + u"/filler"_s); }

private:
    QString m_dir;
    bool m_mounted = false;
};

// Another program holding the history file's write lock.
class WriteLock {
public:
    // In SQLite, BEGIN EXCLUSIVE takes the write lock and holds it until ROLLBACK. held() is false
    // if the open or the BEGIN failed.
    explicit WriteLock(const QString &file)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"locker"_s);
        db.setDatabaseName(file);
        m_held = db.open() && QSqlQuery(db).exec(u"BEGIN EXCLUSIVE"_s);
    }
    ~WriteLock() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        // A second call, such as the destructor after an explicit release, finds no "locker"
        // connection and returns.
        if (!QSqlDatabase::contains(u"locker"_s))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(u"locker"_s);
            if (m_held)
                QSqlQuery(db).exec(u"ROLLBACK"_s);
            db.close();
        }
        QSqlDatabase::removeDatabase(u"locker"_s);
        m_held = false;
    }

private:
    bool m_held = false;
};

// Reads one column of every row of a table of the history file.
QStringList column(const QString &file, const QString &sql)
{
    // Returns an empty list both when the table is empty and when the open or the query fails. The
    // caller cannot tell the two apart.
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"probe"_s);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql))
                while (q.next())
                    out << q.value(0).toString();
        }
    }
    // Called after the inner scope has destroyed the QSqlDatabase handle and the query, for the
    // same reason as in WriteLock::release.
    QSqlDatabase::removeDatabase(u"probe"_s);
    return out;
}

QList<AlarmTransition> transitions(const QSignalSpy &spy)
{
    QList<AlarmTransition> out;
    // Takes the first argument of each recorded emission. This works only because AlarmTransition
    // is declared and registered as a metatype.
    for (const QList<QVariant> &args : spy)
        out.append(args.at(0).value<AlarmTransition>());
    return out;
}

// The decoded value of a header from a raw message (folded lines joined, encoded words decoded).
QString header(const QByteArray &mail, const QByteArray &name)
{
    // If there is no blank line, indexOf returns -1 and left(-1) returns the whole message.
    const QByteArray head = mail.left(mail.indexOf("\r\n\r\n"));
    QByteArray value;
    bool in = false;
    for (const QByteArray &line : head.split('\n')) {
        // The split on '\n' leaves the '\r' of each CRLF on the line, so it is chopped here.
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        // A line starting with space or tab continues the header being read. It is appended with
        // its leading whitespace.
        if (in && (l.startsWith(' ') || l.startsWith('\t'))) {
            value += l;
            continue;
        }
        in = l.toLower().startsWith(name.toLower() + ':');
        if (in)
            value = l.mid(name.size() + 1);
    }
    // Only B-encoded UTF-8 words are recognised. When any are present, text outside them,
    // including the spaces between words, is dropped.
    static const QRegularExpression word(u"=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="_s);
    // Mail readers decode each word alone: a character split across two words is broken.
    QString decoded;
    auto it = word.globalMatch(QString::fromLatin1(value));
    if (!it.hasNext())
        return QString::fromUtf8(value.trimmed());
    while (it.hasNext())
        decoded += QString::fromUtf8(QByteArray::fromBase64(it.next().captured(1).toLatin1()));
    return decoded;
}

QString expectedText(const QString &host)
{
    // The body text shared by the webhook formats and mail. Lines are joined by '\n' and the host
    // is appended with no final newline. mailOverTls converts this to CRLF and adds one.
    return u"Qelvaro 报警未确认\n实验室：棉花纤维检验实验室\n监测：连结池监测\n情况：152 ≥ 140\n"
           u"开始时间：2026-12-13 10:00:00\n状态：未确认\n主机："_s +
           host;
}

} // namespace

// Needed for the QFETCH of AlarmTransition columns and for value<AlarmTransition>() on signal
// arguments.
Q_DECLARE_METATYPE(AlarmTransition)

class TstEscalation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void webhookBodies_data();
    void webhookBodies();
    void mailOverTls_data();
    void mailOverTls();
    void mailRefusedWithoutTrustedTls_data();
    void mailRefusedWithoutTrustedTls();
    void failingPeerKeepsMessageQueued_data();
    void failingPeerKeepsMessageQueued();
    void restartResumesQueue();
    void fileFaultsNeverRepeat_data();
    void fileFaultsNeverRepeat();
    void twoConsolesOnOneFile();
    void wallClockJumps_data();
    void wallClockJumps();
    void restartKeepsAlarm_data();
    void restartKeepsAlarm();
    void switchedOffSaysUnknown();
    void olderFileStaysDeliverable();
    void startsWhileAnotherWriterHoldsTheFile();
    void givesUpAfterADay();
    void recoveryFollowsEscalation();
    void testMessageReportsEachChannel();
    void unsetChangesNothing();

private:
    std::unique_ptr<AlarmEscalation> make(const EscalationSettings &s);
    std::unique_ptr<AlarmEscalation> make(const EscalationSettings &s, const QString &file,
                                          const AlarmEscalation::Options &o);
    QString historyFile() const
    {
        // m_file is set only by fileFaultsNeverRepeat, to put the file on the small tmpfs.
        // Otherwise the file lies in the per-test temporary directory, so each test starts without
        // one.
        return m_file.isEmpty() ? m_dir->filePath(u"alarm-history.sqlite"_s) : m_file;
    }
    void checkNoSecret(const QString &text);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file; // elsewhere than in m_dir
    TestClock m_clock;
    TestCertificate m_cert;
    QString m_caFile;
    AlarmEscalation::Options m_options;
};

void TstEscalation::initTestCase()
{
    dropProxyEnvironment();
    // Registered so that signal arguments can reach QSignalSpy from the delivery thread and be
    // read back as QVariant.
    qRegisterMetaType<AlarmTransition>();
    qRegisterMetaType<QList<ChannelReport>>();
    // One certificate serves every test: it is the loopback SMTP server's identity and, through
    // m_caFile, the CA that the settings trust.
    m_cert = TestCertificate::make();
    QVERIFY(!m_cert.certPem.isEmpty());
}

void TstEscalation::init()
{
    // A fresh directory per test, so no history file or CA file carries over from an earlier test.
    m_dir = std::make_unique<QTemporaryDir>();
    m_caFile = m_dir->filePath(u"test-ca.pem"_s);
    QFile f(m_caFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Writing the certificate as the CA file is what lets caFile make the loopback server trusted.
    // Tests that leave caFile unset see that certificate as unknown.
    f.write(m_cert.certPem);
    f.close();
    m_clock.reset();
    m_file.clear();
    // Options are rebuilt from scratch for each test, so a test that sets sensorNames or giveUpMs
    // on m_options affects only itself.
    m_options = {};
    m_options.clock = m_clock.function();
    m_options.monotonicMs = m_clock.monotonic();
    m_options.limits = {3000, 5000};
    m_options.firstRetryMs = 60'000; // retries happen when the test moves the clock
    m_options.pollMs = 3'600'000;    // the test polls by hand
}

std::unique_ptr<AlarmEscalation> TstEscalation::make(const EscalationSettings &s)
{
    // Reads m_file and m_options at call time, so changes a test makes before calling make take
    // effect.
    return make(s, historyFile(), m_options);
}

std::unique_ptr<AlarmEscalation> TstEscalation::make(const EscalationSettings &s,
                                                     const QString &file,
                                                     const AlarmEscalation::Options &o)
{
    // The laboratory-name callback always returns Lab, which is why every expected text names the
    // same laboratory.
    return std::make_unique<AlarmEscalation>(
        s, file, [] { return Lab; }, o);
}

void TstEscalation::checkNoSecret(const QString &text)
{
    for (const QString &secret : {PathToken, QueryToken, SmtpPassword})
        QVERIFY2(!text.contains(secret), qPrintable(text));
}

void TstEscalation::webhookBodies_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<AlarmTransition>("alarm");
    QTest::addColumn<QString>("body");
    // Either empty or one "id=name" pair, which webhookBodies turns into sensorNames.
    QTest::addColumn<QString>("names"); // [sensors] as "id=name"

    // The host is taken from the machine running the test, so the expected bodies match wherever
    // it runs.
    const QString host = consoleHostName();
    // "since" is T0 shown in the lab's +08:00 offset, and "at" is five minutes later because
    // webhookBodies advances the clock by 5 minutes before polling.
    QTest::newRow("json, pool")
        << u"json"_s << raised(T0)
        << uR"({"event":"escalation","laboratory":"棉花纤维检验实验室","monitor":"pool","monitorCaption":"连结池监测","what":"152 ≥ 140","sensors":[],"since":"2026-12-13T10:00:00+08:00","state":"unacknowledged","round":1,"at":"2026-12-13T10:05:00+08:00","host":"%1","text":"Qelvaro 报警未确认\n实验室：棉花纤维检验实验室\n监测：连结池监测\n情况：152 ≥ 140\n开始时间：2026-12-13 10:00:00\n状态：未确认\n主机：%1"})"_s
               .arg(host)
        << QString();
    // For the climate monitor, "what" is the sensor list joined with "、". The detail "1#, 3#"
    // passed to raised does not appear in the body.
    QTest::newRow("json, climate sensors")
        << u"json"_s
        << raised(T0, AlarmMonitor::Climate, u"1#, 3#"_s, {u"1#温湿度"_s, u"3#温湿度"_s})
        << uR"({"event":"escalation","laboratory":"棉花纤维检验实验室","monitor":"climate","monitorCaption":"温湿度监测","what":"1#温湿度、3#温湿度","sensors":["1#温湿度","3#温湿度"],"since":"2026-12-13T10:00:00+08:00","state":"unacknowledged","round":1,"at":"2026-12-13T10:05:00+08:00","host":"%1","text":"Qelvaro 报警未确认\n实验室：棉花纤维检验实验室\n监测：温湿度监测\n探头：1#温湿度、3#温湿度\n开始时间：2026-12-13 10:00:00\n状态：未确认\n主机：%1"})"_s
               .arg(host)
        << QString();
    QTest::newRow("chat-robot text")
        << u"text"_s << raised(T0)
        << uR"({"msgtype":"text","text":{"content":"Qelvaro 报警未确认\n实验室：棉花纤维检验实验室\n监测：连结池监测\n情况：152 ≥ 140\n开始时间：2026-12-13 10:00:00\n状态：未确认\n主机：%1"}})"_s
               .arg(host)
        << QString();
    // People read the name; machines keep the ids.
    QTest::newRow("json, a sensor named")
        << u"json"_s
        << raised(T0, AlarmMonitor::Climate, u"1#, 3#"_s, {u"1#温湿度"_s, u"3#温湿度"_s})
        << uR"({"event":"escalation","laboratory":"棉花纤维检验实验室","monitor":"climate","monitorCaption":"温湿度监测","what":"东调湿室 北墙、3#温湿度","sensors":["1#温湿度","3#温湿度"],"since":"2026-12-13T10:00:00+08:00","state":"unacknowledged","round":1,"at":"2026-12-13T10:05:00+08:00","host":"%1","text":"Qelvaro 报警未确认\n实验室：棉花纤维检验实验室\n监测：温湿度监测\n探头：东调湿室 北墙、3#温湿度\n开始时间：2026-12-13 10:00:00\n状态：未确认\n主机：%1"})"_s
               .arg(host)
        << u"1#温湿度=东调湿室 北墙"_s;
}

void TstEscalation::webhookBodies()
{
    QFETCH(QString, format);
    QFETCH(AlarmTransition, alarm);
    QFETCH(QString, body);
    QFETCH(QString, names);
    if (!names.isEmpty())
        m_options.sensorNames = SensorNames({{names.section(u'=', 0, 0), names.section(u'=', 1)}});
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    s.webhookFormat = format;
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    // Aligns the alarm with the reset clock, so the rows' "since" strings hold.
    alarm.at = alarm.since = m_clock.now();
    esc->onTransition(alarm);
    m_clock.advanceMinutes(5);
    esc->poll();
    // Delivery runs on another thread, so the test waits up to 15 s for the signal instead of
    // checking at once.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    const AlarmTransition t = transitions(spy).at(0);
    QCOMPARE(t.kind, AlarmEventKind::Escalated);
    QCOMPARE(t.monitor, alarm.monitor);
    QCOMPARE(t.detail, u"Webhook：报警未确认"_s);
    QCOMPARE(hook.bodies().size(), 1);
    QCOMPARE(QString::fromUtf8(hook.bodies().at(0)), body);
    // A successful delivery removes its row, so nothing is left queued in the file.
    QCOMPARE(queued(historyFile()), 0);
}

void TstEscalation::mailOverTls_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("scheme");
    QTest::newRow("STARTTLS on smtp://") << int(LoopbackSmtpServer::Mode::StartTls) << u"smtp"_s;
    QTest::newRow("TLS on smtps://") << int(LoopbackSmtpServer::Mode::ImplicitTls) << u"smtps"_s;
}

void TstEscalation::mailOverTls()
{
    QFETCH(int, mode);
    QFETCH(QString, scheme);
    // The server accepts only this user and password. The TLS mode decides whether encryption
    // starts with STARTTLS or at connect.
    LoopbackSmtpServer smtp(LoopbackSmtpServer::Mode(mode), m_cert.certPem, m_cert.keyPem,
                            "alarm@lab.example.invalid", SmtpPassword.toUtf8());
    QVERIFY(smtp.isListening());
    EscalationSettings s;
    s.smtpUrl = u"%1://127.0.0.1:%2"_s.arg(scheme).arg(smtp.serverPort());
    s.smtpUser = u"alarm@lab.example.invalid"_s;
    s.smtpPassword = SmtpPassword;
    s.mailFrom = u"alarm@lab.example.invalid"_s;
    // The display name is dropped: the envelope recipients and the To header carry only the
    // bracketed addresses, as checked below.
    s.mailTo = {u"duty@lab.example.invalid"_s, u"Head <head@lab.example.invalid>"_s};
    s.caFile = m_caFile;
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    QCOMPARE(transitions(spy).at(0).kind, AlarmEventKind::Escalated);
    QCOMPARE(transitions(spy).at(0).detail, u"邮件：报警未确认"_s);

    QCOMPARE(smtp.mails.size(), 1);
    const LoopbackSmtpServer::Mail m = smtp.mails.at(0);
    QVERIFY(m.encrypted);
    QCOMPARE(smtp.logins.size(), 1);
    QCOMPARE(smtp.logins.at(0).first, "alarm@lab.example.invalid:" + SmtpPassword.toUtf8());
    // The second element of the recorded login must be true, alongside m.encrypted for the mail
    // itself.
    QVERIFY(smtp.logins.at(0).second);
    // Neither the password nor its base64 form, which an AUTH exchange would carry, may appear in
    // the traffic seen unencrypted.
    QVERIFY(!smtp.clearText.contains(SmtpPassword.toUtf8()));
    QVERIFY(!smtp.clearText.contains(SmtpPassword.toUtf8().toBase64()));
    QCOMPARE(m.from, QByteArray("<alarm@lab.example.invalid>"));
    QCOMPARE(m.to, (QList<QByteArray>{"<duty@lab.example.invalid>", "<head@lab.example.invalid>"}));

    // Headers: the subject in RFC 2047 words no longer than 75 characters, lines under 78.
    const QByteArray head = m.data.left(m.data.indexOf("\r\n\r\n"));
    for (const QByteArray &line : head.split('\n'))
        QVERIFY2(line.size() <= 78, line.constData());
    QVERIFY(head.contains("Subject: =?UTF-8?B?"));
    // header() decodes each encoded word separately, so this also checks that no character is
    // split between words.
    QCOMPARE(header(m.data, "Subject"), u"[Qelvaro] 报警未确认：连结池监测 - 棉花纤维检验实验室"_s);
    QCOMPARE(header(m.data, "Content-Type"), u"text/plain; charset=UTF-8"_s);
    QCOMPARE(header(m.data, "Content-Transfer-Encoding"), u"base64"_s);
    QCOMPARE(header(m.data, "MIME-Version"), u"1.0"_s);
    QCOMPARE(header(m.data, "To"), u"<duty@lab.example.invalid>, <head@lab.example.invalid>"_s);
    QCOMPARE(header(m.data, "From"), u"Qelvaro <alarm@lab.example.invalid>"_s);
    // Parsed as RFC 2822, the Date must equal the clock: T0 plus the five minutes advanced above.
    QCOMPARE(QDateTime::fromString(header(m.data, "Date"), Qt::RFC2822Date), m_clock.now());
    QVERIFY(header(m.data, "Date").endsWith(u"+0800"_s));
    // A 36-character UUID-shaped local part of lowercase hex digits and hyphens, then '@' and a
    // host name.
    QVERIFY(QRegularExpression(u"^<[0-9a-f-]{36}@[A-Za-z0-9.-]+>$"_s)
                .match(header(m.data, "Message-ID"))
                .hasMatch());
    // The body is everything after the blank line. QByteArray::fromBase64 in its default mode
    // skips the line breaks between encoded lines.
    const QByteArray body = QByteArray::fromBase64(m.data.mid(m.data.indexOf("\r\n\r\n") + 4));
    QCOMPARE(QString::fromUtf8(body),
             expectedText(consoleHostName()).replace(u"\n"_s, u"\r\n"_s) + u"\r\n"_s);
    QCOMPARE(queued(historyFile()), 0);
}

void TstEscalation::mailRefusedWithoutTrustedTls_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("trustCa");
    // The first row trusts the CA but the server never offers STARTTLS. The other two rows offer
    // TLS with a certificate that the unset caFile leaves untrusted.
    QTest::newRow("server offers no STARTTLS")
        << int(LoopbackSmtpServer::Mode::NoTls) << u"smtp"_s << true;
    QTest::newRow("STARTTLS with an unknown certificate")
        << int(LoopbackSmtpServer::Mode::StartTls) << u"smtp"_s << false;
    QTest::newRow("TLS with an unknown certificate")
        << int(LoopbackSmtpServer::Mode::ImplicitTls) << u"smtps"_s << false;
}

void TstEscalation::mailRefusedWithoutTrustedTls()
{
    QFETCH(int, mode);
    QFETCH(QString, scheme);
    QFETCH(bool, trustCa);
    LoopbackSmtpServer smtp(LoopbackSmtpServer::Mode(mode), m_cert.certPem, m_cert.keyPem, "alarm",
                            SmtpPassword.toUtf8());
    EscalationSettings s;
    s.smtpUrl = u"%1://127.0.0.1:%2"_s.arg(scheme).arg(smtp.serverPort());
    s.smtpUser = u"alarm"_s;
    s.smtpPassword = SmtpPassword;
    s.mailTo = {u"duty@lab.example.invalid"_s};
    if (trustCa)
        s.caFile = m_caFile;
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    // Each case ends in a DeliveryFailed transition. Before any login the client must refuse to go
    // on, so no mail and no credentials are recorded.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    QCOMPARE(transitions(spy).at(0).kind, AlarmEventKind::DeliveryFailed);
    QVERIFY(smtp.connections >= 1);
    QVERIFY(smtp.mails.isEmpty());
    QVERIFY(smtp.logins.isEmpty());
    QVERIFY(!smtp.clearText.contains(SmtpPassword.toUtf8().toBase64()));
    checkNoSecret(transitions(spy).at(0).detail);
    // The refused message stays queued for a later retry.
    QCOMPARE(queued(historyFile()), 1);
}

void TstEscalation::failingPeerKeepsMessageQueued_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("HTTP 500 echoing the address") << u"500"_s;
    QTest::newRow("chat robot refuses the token") << u"errcode"_s;
    QTest::newRow("nothing listens") << u"closed"_s;
    QTest::newRow("peer never answers") << u"hang"_s;
}

void TstEscalation::failingPeerKeepsMessageQueued()
{
    QFETCH(QString, fault);
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    s.webhookFormat = u"text"_s;
    if (fault == u"500")
        hook.setStatus(500);
    if (fault == u"errcode")
        hook.setReply(R"({"errcode":93000,"errmsg":"invalid webhook url )" +
                      PathToken.toStdString() + R"("})");
    if (fault == u"hang")
        hook.setHang(true);
    if (fault == u"closed") {
        // probe lives only inside this block, so by the time make runs the port it reserved has no
        // listener.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        s.webhookUrl = hookUrl(probe.serverPort());
    }
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);

    // The caller hands the message over and goes on, whatever the peer does.
    QElapsedTimer handOver;
    handOver.start();
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    // onTransition and poll only hand the message over. Even with a hanging peer, both return well
    // within a second.
    QVERIFY(handOver.elapsed() < 1000);

    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    const AlarmTransition failed = transitions(spy).at(0);
    QCOMPARE(failed.kind, AlarmEventKind::DeliveryFailed);
    QVERIFY(failed.detail.startsWith(u"Webhook：报警未确认，"_s));
    checkNoSecret(failed.detail);
    if (fault == u"500")
        QVERIFY2(failed.detail.contains(u"HTTP 500 bad request to ***"_s),
                 qPrintable(failed.detail));
    QCOMPARE(queued(historyFile()), 1);

    // Before the back-off has passed nothing is tried again; after it, the repaired peer gets it.
    hook.setHang(false);
    hook.setStatus(200);
    hook.setReply(R"({"errcode":0})");
    if (fault == u"closed") {
        // The peer that comes back is elsewhere: a console with other channels is another
        // console, and the message queued for the old address is neither its to send nor its
        // to drop.
        esc.reset();
        s.webhookUrl = hookUrl(hook.port());
        esc = make(s);
        m_clock.advanceMinutes(1);
        QTest::qWait(1500);
        QCOMPARE(hook.hits(), 0);
        QCOMPARE(queued(historyFile()), 1);
        return;
    }
    // A new spy counts only what happens after the repair.
    QSignalSpy after(esc.get(), &AlarmEscalation::transition);
    const int hits = hook.hits();
    QTest::qWait(1500);
    // The clock has not moved, so the 60,000 ms first retry pause has not passed and the peer gets
    // no new request.
    QCOMPARE(hook.hits(), hits);
    QCOMPARE(after.count(), 0);
    m_clock.advanceMinutes(1);
    QTRY_COMPARE_WITH_TIMEOUT(after.count(), 1, 15000);
    QCOMPARE(transitions(after).at(0).kind, AlarmEventKind::Escalated);
    // At least once: a peer that took the message without answering may see it again.
    QVERIFY(!hook.bodies().isEmpty());
    // Every body received is the same message. In the hang case, the first request can be answered
    // after the client gave up, so the peer may receive the message twice.
    QCOMPARE(hook.bodies().count(hook.bodies().at(0)), hook.bodies().size());
    QCOMPARE(queued(historyFile()), 0);

    // Nothing that was written to the history file carries a secret either.
    esc.reset();
    // Both the main file and its write-ahead log are scanned after the console has closed, since
    // either may hold written rows.
    for (const QString &suffix : {u""_s, u"-wal"_s}) {
        QFile f(historyFile() + suffix);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            QVERIFY(!bytes.contains(PathToken.toUtf8()));
            QVERIFY(!bytes.contains(QueryToken.toUtf8()));
        }
    }
}

void TstEscalation::restartResumesQueue()
{
    HookServer hook;
    // The peer holds its reply, so the delivery is still in flight when the console is destroyed.
    hook.setHang(true);
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    {
        auto esc = make(s);
        esc->onTransition(raised(m_clock.now()));
        m_clock.advanceMinutes(5);
        esc->poll();
        QTRY_COMPARE_WITH_TIMEOUT(hook.hits(), 1, 15000);
        // Closing the console in the middle of a transfer neither waits for the peer nor
        // loses the message.
        QElapsedTimer closing;
        closing.start();
        esc.reset();
        // Destruction must not wait for the hanging peer. Two seconds is the bound.
        QVERIFY(closing.elapsed() < 2000);
    }
    QCOMPARE(queued(historyFile()), 1);
    hook.setHang(false);

    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    // After the restart, the queued message goes out with no new transition, no poll and no clock
    // move.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    QCOMPARE(transitions(spy).at(0).kind, AlarmEventKind::Escalated);
    // The start time survives in the history file: since is still T0 after the restart.
    QCOMPARE(transitions(spy).at(0).since, T0);
    QVERIFY(!hook.bodies().isEmpty());
    QCOMPARE(hook.bodies().count(hook.bodies().at(0)), hook.bodies().size());
    QVERIFY(hook.bodies().at(0).contains("\"event\":\"escalation\""));
    QCOMPARE(queued(historyFile()), 0);
}

void TstEscalation::fileFaultsNeverRepeat_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("the file system fills up") << u"full"_s;
    QTest::newRow("another program holds the write lock") << u"lock"_s;
}

// A message delivered while its row cannot be deleted is not delivered again, however long the
// fault lasts; the row goes once the file takes writes again.
void TstEscalation::fileFaultsNeverRepeat()
{
    QFETCH(QString, fault);
    std::unique_ptr<SmallFileSystem> fs;
    if (fault == u"full") {
        // The tmpfs sits inside the temporary directory, and m_file moves the history file onto
        // it, so historyFile() returns that path.
        fs = std::make_unique<SmallFileSystem>(m_dir->filePath(u"small"_s));
        if (!fs->mounted())
            QSKIP("cannot mount a tmpfs here");
        m_file = m_dir->filePath(u"small/alarm-history.sqlite"_s);
    }
    HookServer hook;
    hook.setHang(true);
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    // Queued and on its way: now the file stops taking writes.
    QTRY_COMPARE_WITH_TIMEOUT(hook.hits(), 1, 15000);
    QCOMPARE(queued(historyFile()), 1);
    std::unique_ptr<WriteLock> lock;
    if (fs) {
        // The message is already queued and held by the hanging peer, so only the later deletion
        // of its row meets the fault.
        fs->fill();
    } else {
        lock = std::make_unique<WriteLock>(historyFile());
        QVERIFY(lock->held());
    }
    // Releasing the peer completes the delivery, giving an Escalated transition while the row
    // cannot be deleted.
    hook.setHang(false);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    QCOMPARE(transitions(spy).at(0).kind, AlarmEventKind::Escalated);
    // Long past every retry pause, for several seconds.
    for (int i = 0; i < 6; ++i) {
        m_clock.advanceMinutes(31);
        QTest::qWait(700);
    }
    QCOMPARE(queued(historyFile()), 1);
    qInfo("deliveries while the file took no writes: %d", hook.hits());
    // The row still exists, but the peer has seen only the one request.
    QCOMPARE(hook.hits(), 1);
    QCOMPARE(spy.count(), 1);

    if (fs)
        fs->free();
    else
        lock->release();
    // Once the file takes writes again and a minute passes, the row is deleted without another
    // delivery.
    m_clock.advanceMinutes(1);
    QTRY_COMPARE_WITH_TIMEOUT(queued(historyFile()), 0, 15000);
    QCOMPARE(hook.hits(), 1);
    esc.reset();
}

// Two consoles with their own webhooks on one history file: each message reaches its own
// console's peer, once, and neither console drops the other's.
void TstEscalation::twoConsolesOnOneFile()
{
    HookServer hookA;
    HookServer hookB;
    // B's peer fails every request, so B's message stays queued while A's is delivered.
    hookB.setStatus(500);
    EscalationSettings a;
    a.webhookUrl = hookUrl(hookA.port());
    EscalationSettings b;
    b.webhookUrl = hookUrl(hookB.port());
    // Different webhook URLs must give different owner identities. Queued rows are told apart by
    // these identities.
    QVERIFY(AlarmEscalation::ownerIdentity(a) != AlarmEscalation::ownerIdentity(b));
    AlarmEscalation::Options quick = m_options;
    quick.giveUpMs = 10 * 60'000; // A would give up B's message long before B does
    auto escA = make(a, historyFile(), quick);
    auto escB = make(b);
    QSignalSpy spyB(escB.get(), &AlarmEscalation::transition);
    escA->onTransition(raised(m_clock.now(), AlarmMonitor::Pool));
    escB->onTransition(raised(m_clock.now(), AlarmMonitor::Climate, u"1#"_s, {u"1#温湿度"_s}));
    m_clock.advanceMinutes(5);
    escA->poll();
    escB->poll();
    QTRY_COMPARE_WITH_TIMEOUT(hookA.bodies().size(), 1, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(spyB.count(), 1, 15000);
    QCOMPARE(transitions(spyB).at(0).kind, AlarmEventKind::DeliveryFailed);
    QVERIFY(hookA.bodies().at(0).contains("\"monitor\":\"pool\""));
    // Another 20 minutes pass, beyond A's 10-minute give-up. A must neither send B's row to its
    // own peer nor give it up.
    for (int i = 0; i < 4; ++i) {
        m_clock.advanceMinutes(5);
        QTest::qWait(500);
    }
    QCOMPARE(hookA.hits(), 1);
    QCOMPARE(queued(historyFile()), 1);

    hookB.setStatus(200);
    // 31 minutes passes B's next retry time after its failure.
    m_clock.advanceMinutes(31);
    // B must claim its row again first. Under load the file may be busy past its timeout,
    // and a refused claim is tried a minute later: the clock moves on while the test waits.
    for (int i = 0; i < 300 && hookB.bodies().isEmpty(); ++i) {
        QTest::qWait(100);
        m_clock.advanceMinutes(1.0 / 6);
    }
    QCOMPARE(hookB.bodies().size(), 1);
    QVERIFY(hookB.bodies().at(0).contains("\"monitor\":\"climate\""));
    // Once B delivers, the file has no rows left, and a further second brings no repeat to either
    // peer.
    QTRY_COMPARE_WITH_TIMEOUT(queued(historyFile()), 0, 15000);
    QTest::qWait(1000);
    QCOMPARE(hookA.hits(), 1);
    QCOMPARE(hookB.bodies().size(), 1);
}

void TstEscalation::wallClockJumps_data()
{
    QTest::addColumn<double>("wallMinutes");
    QTest::addColumn<bool>("restart");
    // 25 hours forward would pass a one-day give-up if that age were measured on the wall clock.
    // -60 minutes would push the retry back if pauses followed it.
    QTest::newRow("set forward a day: nothing is given up") << 25.0 * 60 << false;
    QTest::newRow("set back an hour: the retry comes after its pause") << -60.0 << false;
    QTest::newRow("set forward a day across a restart: one more try, not given up")
        << 25.0 * 60 << true;
    QTest::newRow("set back a day across a restart: the retry is not put off")
        << -24.0 * 60 << true;
}

// The wall clock set by hand moves neither retry pauses nor the give-up age; only time passing
// does.
void TstEscalation::wallClockJumps()
{
    QFETCH(double, wallMinutes);
    QFETCH(bool, restart);
    HookServer hook;
    hook.setStatus(500);
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    auto esc = make(s);
    // Held by pointer so it can be replaced by a spy on the new object after a restart.
    auto spy = std::make_unique<QSignalSpy>(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    // The first attempt fails with HTTP 500 and reports DeliveryFailed.
    QTRY_COMPARE_WITH_TIMEOUT(spy->count(), 1, 15000);
    QCOMPARE(hook.hits(), 1);
    m_clock.setWallMinutes(wallMinutes);
    if (restart) {
        // The spy still points at the destroyed object until it is replaced two lines below.
        esc.reset();
        esc = make(s);
        spy = std::make_unique<QSignalSpy>(esc.get(), &AlarmEscalation::transition);
    }
    QTest::qWait(1500);
    QCOMPARE(queued(historyFile()), 1);
    // Without a restart, only the earlier failure has been counted. After one, the new spy has
    // seen nothing.
    QCOMPARE(spy->count(), restart ? 0 : 1);
    hook.setStatus(200);
    // Past the pause after the first failure, and after a second one (the restart tries at once
    // what was due).
    m_clock.advanceMinutes(2);
    // Only two minutes of monotonic time pass, whatever the wall offset, yet the retry happens.
    QTRY_COMPARE_WITH_TIMEOUT(hook.bodies().size(), 1, 15000);
    // The count is failure plus success, or just the success after a restart. The last one must be
    // Escalated.
    QTRY_COMPARE_WITH_TIMEOUT(spy->count(), restart ? 1 : 2, 15000);
    QCOMPARE(transitions(*spy).last().kind, AlarmEventKind::Escalated);
    QCOMPARE(hook.bodies().size(), 1);
}

void TstEscalation::restartKeepsAlarm_data()
{
    QTest::addColumn<bool>("escalatedBefore");
    QTest::newRow("escalated before the restart, normal after it: the recovery goes out") << true;
    QTest::newRow("restarted within the grace: the grace counts from the first raise") << false;
}

// Two lifetimes of the console on one history file.
void TstEscalation::restartKeepsAlarm()
{
    QFETCH(bool, escalatedBefore);
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    {
        auto esc = make(s);
        esc->onTransition(raised(m_clock.now()));
        // Five minutes is enough to escalate here, as webhookBodies also shows. Three is not, so
        // the second row restarts inside the grace period.
        m_clock.advanceMinutes(escalatedBefore ? 5 : 3);
        esc->poll();
        if (escalatedBefore)
            QTRY_COMPARE_WITH_TIMEOUT(hook.bodies().size(), 1, 15000);
        // Gives the delivery thread time before the object is destroyed at the end of the block.
        QTest::qWait(300);
    }
    // A minute passes between the two lifetimes, so the first raise is 4 minutes ago when the new
    // run starts.
    m_clock.advanceMinutes(1);
    auto esc = make(s);
    const int before = hook.bodies().size();
    if (escalatedBefore) {
        // Every tick that finds the monitor normal; the first may come before the file is read.
        QTRY_VERIFY_WITH_TIMEOUT(
            (esc->onDecided(AlarmMonitor::Pool, false), hook.bodies().size() == before + 1), 15000);
        QVERIFY(hook.bodies().last().contains("\"event\":\"recovery\""));
    } else {
        // Raised again by the new run, as a new occurrence to it; 4 minutes since the first.
        esc->onTransition(raised(m_clock.now()));
        QTest::qWait(1000);
        esc->poll();
        QTest::qWait(500);
        // Four minutes after the first raise, the poll sends nothing.
        QCOMPARE(hook.bodies().size(), 0);
        m_clock.advanceMinutes(1);
        // One more minute makes five since the first raise, so a poll now escalates.
        QTRY_VERIFY_WITH_TIMEOUT((esc->poll(), hook.bodies().size() == 1), 15000);
        QVERIFY(hook.bodies().last().contains("\"event\":\"escalation\""));
    }
    // Both cases carry the first raise as since, read back from the history file by the second
    // run.
    QVERIFY(hook.bodies().last().contains("\"since\":\"2026-12-13T10:00:00+08:00\""));
    // Five more ticks each: the recovery goes out only once, and a still-raised monitor is not
    // escalated again.
    for (int i = 0; i < 5; ++i) {
        esc->onDecided(AlarmMonitor::Pool, !escalatedBefore);
        esc->poll();
        QTest::qWait(100);
    }
    QCOMPARE(hook.bodies().size(), before + 1);
    esc.reset();
    // escalation_state keeps a row only for a monitor whose alarm is still open. After the
    // recovery there is none, and otherwise "pool" remains.
    const QStringList left = column(historyFile(), u"SELECT monitor FROM escalation_state"_s);
    QCOMPARE(left, escalatedBefore ? QStringList() : QStringList{u"pool"_s});
}

// Switching the monitor off after an escalation says the state is unknown, never that it cleared.
void TstEscalation::switchedOffSaysUnknown()
{
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    s.webhookFormat = u"text"_s;
    auto esc = make(s);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    QTRY_COMPARE_WITH_TIMEOUT(hook.bodies().size(), 1, 15000);
    m_clock.advanceMinutes(2);
    // Two minutes after the five, so the switch-off time is T0 plus 7 minutes, shown in lab time.
    AlarmTransition off = cleared(m_clock.now());
    off.kind = AlarmEventKind::SwitchedOff;
    esc->onTransition(off);
    // Like a recovery, the switch-off notice is sent without a poll.
    QTRY_COMPARE_WITH_TIMEOUT(hook.bodies().size(), 2, 15000);
    const QString text = QString::fromUtf8(hook.bodies().at(1));
    QVERIFY2(text.contains(u"Qelvaro 监测已关闭，状况未知"_s), qPrintable(text));
    QVERIFY2(text.contains(u"关闭时间：2026-12-13 10:07:00"_s), qPrintable(text));
    QVERIFY2(!text.contains(u"已解除"_s), qPrintable(text));
}

// A history file from before rows had owners: its waiting message is still delivered, once.
void TstEscalation::olderFileStaysDeliverable()
{
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"old"_s);
        db.setDatabaseName(historyFile());
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The table has no owner column. Its single row was already tried once and is due at T0,
        // which is the clock's current time.
        QVERIFY(q.exec(u"CREATE TABLE escalation_queue (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                       " channel TEXT NOT NULL, monitor TEXT NOT NULL, notice TEXT NOT NULL,"
                       " since_ms INTEGER, created_ms INTEGER NOT NULL, next_ms INTEGER NOT NULL,"
                       " attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT,"
                       " payload BLOB NOT NULL)"_s));
        QVERIFY(q.exec(u"INSERT INTO escalation_queue (channel, monitor, notice, since_ms,"
                       " created_ms, next_ms, attempts, payload) VALUES ('webhook', 'pool',"
                       " 'escalation', %1, %1, %1, 1, '{\"event\":\"escalation\"}')"_s.arg(
                           T0.toMSecsSinceEpoch())));
    }
    // Removed after the inner scope has destroyed the handle and query.
    QSqlDatabase::removeDatabase(u"old"_s);
    auto esc = make(s);
    // Creating the console alone delivers the row, sending its stored payload byte for byte.
    QTRY_COMPARE_WITH_TIMEOUT(hook.bodies().size(), 1, 15000);
    QCOMPARE(hook.bodies().at(0), QByteArray("{\"event\":\"escalation\"}"));
    QTRY_COMPARE_WITH_TIMEOUT(queued(historyFile()), 0, 15000);
    // An hour later nothing is sent again, so the row counted as delivered, not just skipped.
    m_clock.advanceMinutes(60);
    QTest::qWait(1500);
    QCOMPARE(hook.hits(), 1);
}

// Another writer holds the history file (a report being queued) for longer than the queue's
// busy time while the queue starts: the queue waits for the file, and what it queues afterwards
// is kept there, not in memory for the rest of the run.
void TstEscalation::startsWhileAnotherWriterHoldsTheFile()
{
    HookServer hook;
    hook.setStatus(500);
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"holder"_s);
        holder.setDatabaseName(historyFile());
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        // Holds the write lock while the console is built and for 2.5 s after.
        QVERIFY(lock.exec(u"BEGIN EXCLUSIVE"_s));
        auto esc = make(s);
        QTest::qWait(2500);
        QVERIFY(lock.exec(u"COMMIT"_s));
        esc->onTransition(raised(m_clock.now()));
        m_clock.advanceMinutes(5);
        esc->poll();
        // The peer answers 500, so at least one attempt is made and the message must stay queued
        // in the file.
        QTRY_VERIFY_WITH_TIMEOUT(hook.hits() >= 1, 15000);
        QCOMPARE(queued(historyFile()), 1);
    }
    // Called after the block has destroyed the console, query and handle.
    QSqlDatabase::removeDatabase(u"holder"_s);
}

void TstEscalation::givesUpAfterADay()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const int closedPort = probe.serverPort();
    // Listening and then closing reserves a port number that nothing listens on.
    probe.close();
    EscalationSettings s;
    s.webhookUrl = hookUrl(closedPort);
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    QCOMPARE(queued(historyFile()), 1);
    // 23 hours after the message was queued it is still there.
    m_clock.advanceMinutes(23 * 60);
    QTest::qWait(1500);
    QCOMPARE(queued(historyFile()), 1);
    // One more hour brings the age to 24 hours, and the queue gives up: a second DeliveryFailed
    // with "已放弃" appears and the row is removed.
    m_clock.advanceMinutes(60);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 15000);
    const AlarmTransition gaveUp = transitions(spy).at(1);
    QCOMPARE(gaveUp.kind, AlarmEventKind::DeliveryFailed);
    QVERIFY2(gaveUp.detail.contains(u"已放弃"_s), qPrintable(gaveUp.detail));
    checkNoSecret(gaveUp.detail);
    QCOMPARE(queued(historyFile()), 0);
}

void TstEscalation::recoveryFollowsEscalation()
{
    HookServer hook;
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    m_clock.advanceMinutes(5);
    esc->poll();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    m_clock.advanceMinutes(2);
    // No poll needed: the recovery goes out with the transition.
    esc->onTransition(cleared(m_clock.now()));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 15000);
    QCOMPARE(transitions(spy).at(1).detail, u"Webhook：报警已解除"_s);
    QCOMPARE(hook.bodies().size(), 2);
    QVERIFY(hook.bodies().at(1).contains("\"event\":\"recovery\""));
    // The recovery body says the state is cleared.
    QVERIFY(hook.bodies().at(1).contains("\"state\":\"cleared\""));
}

void TstEscalation::testMessageReportsEachChannel()
{
    HookServer hook;
    LoopbackSmtpServer smtp(LoopbackSmtpServer::Mode::ImplicitTls, m_cert.certPem, m_cert.keyPem,
                            "alarm", "another password");
    EscalationSettings s;
    s.webhookUrl = hookUrl(hook.port());
    s.smtpUrl = u"smtps://127.0.0.1:%1"_s.arg(smtp.serverPort());
    s.smtpUser = u"alarm"_s;
    s.smtpPassword = SmtpPassword;
    s.mailTo = {u"duty@lab.example.invalid"_s};
    s.caFile = m_caFile;
    auto esc = make(s);
    QSignalSpy spy(esc.get(), &AlarmEscalation::testFinished);
    QSignalSpy alarms(esc.get(), &AlarmEscalation::transition);
    esc->sendTestMessage();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 15000);
    // The reports follow the channel order: webhook first, mail second.
    const auto reports = spy.at(0).at(0).value<QList<ChannelReport>>();
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports.at(0).channel, u"Webhook"_s);
    QVERIFY(reports.at(0).delivered);
    QCOMPARE(reports.at(1).channel, u"邮件"_s);
    QVERIFY(!reports.at(1).delivered);
    QVERIFY(!reports.at(1).detail.isEmpty());
    const QString text = AlarmEscalation::describe(reports);
    // describe puts one line per report. Failures carry their reason in parentheses, and the text
    // must hold no secret.
    QVERIFY2(text.startsWith(u"Webhook：已送达\n邮件：失败（"_s), qPrintable(text));
    checkNoSecret(text);
    QCOMPARE(hook.bodies().size(), 1);
    // The webhook receives a body marked as a test event.
    QVERIFY(hook.bodies().at(0).contains("\"event\":\"test\""));
    // A test is no alarm: nothing for the history, nothing queued.
    QCOMPARE(alarms.count(), 0);
    QCOMPARE(queued(historyFile()), 0);
}

void TstEscalation::unsetChangesNothing()
{
    // With no channel configured, the object reports itself disabled.
    auto esc = make(EscalationSettings());
    QVERIFY(!esc->enabled());
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    esc->onTransition(raised(m_clock.now()));
    // Two hours pass and a poll runs; both still produce no transition.
    m_clock.advanceMinutes(120);
    esc->poll();
    QSignalSpy test(esc.get(), &AlarmEscalation::testFinished);
    esc->sendTestMessage();
    QTRY_COMPARE(test.count(), 1);
    // Even with nothing set, the test finishes with a first report that is not delivered.
    QVERIFY(!test.at(0).at(0).value<QList<ChannelReport>>().at(0).delivered);
    QCOMPARE(spy.count(), 0);
    // Nothing in this run creates the history file.
    QVERIFY(!QFile::exists(historyFile()));
}

QTEST_GUILESS_MAIN(TstEscalation)
#include "tst_escalation.moc"
