// The scheduled report's mail through the escalation's real queue (history file, delivery thread,
// retries) to a loopback mail server over STARTTLS: the PDF arrives as an attachment byte for
// byte under its Chinese file name, a refusing server gets it again later, and nothing is sent
// twice, neither by a second queueing of the period nor by a restart.

#include "AlarmEscalation.h"
#include "LoopbackSmtp.h"
#include "QueuedRows.h"
#include "ReportScheduler.h"
#include "TestCertificate.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace Qt::StringLiterals;

// Runs a scheduled daily report from ReportScheduler through AlarmEscalation's queue to a
// LoopbackSmtpServer, with both clocks held in Clocks so the test decides when the period has
// ended and when a retry is due. The scheduler and the escalation share one history.db: the
// scheduler queues the mail there and emits queued, which is connected to wake. Each test then
// waits for the scheduler's start-up check and pushes the monotonic clock until a transition
// arrives. The received mail is taken apart with entity, parameter, extendedParameter and
// encodedWords and checked header by header. init gives each test a fresh directory, server,
// settings and clock.
Q_DECLARE_METATYPE(AlarmTransition)

namespace {

const QString SmtpPassword = u"Sm7p-Pa55w0rd!"_s;
// The attachment name expected for the daily period starting 2026-12-12. It is checked twice: as
// the RFC 2231 filename in Content-Disposition, and as the encoded-word name in Content-Type.
const QString FileName = u"合规报告_日_2026-12-12.pdf"_s;

// Both clocks of the console, moved by the test (TZ=Asia/Shanghai: 10:00 on 13 December).
struct Clocks {
    std::atomic<qint64> wall{0};
    std::atomic<qint64> mono{0};
    void reset()
    {
        // 02:00 UTC is already the next local day, so the daily period of the 12th has ended and
        // is owed on the scheduler's first look.
        wall = QDateTime(QDate(2026, 12, 13), QTime(2, 0), Qt::UTC).toMSecsSinceEpoch();
        mono = 1'000'000;
    }
    // Both clocks move together, so advanceMinutes(1) adds exactly the 60,000 ms of o.firstRetryMs
    // and makes a retry after a refusal due.
    void advanceMinutes(int m)
    {
        wall += m * 60'000LL;
        mono += m * 60'000LL;
    }
};

// Bytes no text encoding would carry unharmed, long enough for many base64 lines.
QByteArray pdfBytes()
{
    QByteArray b = "%PDF-1.4\n";
    // Byte i is (7i + i/256) mod 256; for example, i = 300 gives 2101 & 0xff = 53. Because 7 is
    // odd, the first 256 bytes alone cover every value, including NUL, CR and LF. With the 9-byte
    // header that makes 70,009 bytes, or 93,348 base64 characters.
    for (int i = 0; i < 70'000; ++i)
        b += char((i * 7 + i / 256) & 0xff);
    return b;
}

// One MIME entity: its header lines (unfolded) and its body.
struct Entity {
    QList<QByteArray> headers;
    QByteArray body;
    // Matches the name case-insensitively and returns the first such header with the name and
    // colon skipped and the rest trimmed. It returns an empty array when the header is missing,
    // and the comparisons rely on that.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &h : headers)
            if (h.toLower().startsWith(name.toLower() + ':'))
                return h.mid(name.size() + 1).trimmed();
        return {};
    }
};

Entity entity(const QByteArray &raw)
{
    Entity e;
    // Headers end at the first blank line. The body starts after it, and the + 4 below skips the
    // CRLF CRLF itself.
    const qsizetype split = raw.indexOf("\r\n\r\n");
    for (const QByteArray &line : raw.left(split).split('\n')) {
        const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
        // A line starting with a space or tab continues the previous header and is joined to it
        // with one space. This undoes folding, so a long Content-Disposition reads as one line.
        if ((l.startsWith(' ') || l.startsWith('\t')) && !e.headers.isEmpty())
            e.headers.last() += ' ' + l.trimmed();
        else
            e.headers << l;
    }
    e.body = raw.mid(split + 4);
    return e;
}

QByteArray parameter(const QByteArray &header, const QByteArray &name)
{
    // Matches "; name=value" with or without quotes. The name is escaped because extendedParameter
    // passes names containing '*'. For "multipart/mixed; boundary=\"abc\"" it returns abc, and it
    // returns empty when the parameter is absent.
    const QRegularExpression re(u";\\s*"_s + QRegularExpression::escape(QString::fromLatin1(name)) +
                                u"=\"?([^\";]*)\"?"_s);
    return re.match(QString::fromLatin1(header)).captured(1).toLatin1();
}

// RFC 2231: name*0*=UTF-8''..; name*1*=.. put together and decoded.
QString extendedParameter(const QByteArray &header, const QByteArray &name)
{
    QByteArray joined;
    // Asks for name*0*, name*1*, and so on in order, joining the pieces until the first missing
    // one. An empty piece ends the loop.
    for (int n = 0;; ++n) {
        const QByteArray piece = parameter(header, name + '*' + QByteArray::number(n) + '*');
        if (piece.isEmpty())
            break;
        joined += piece;
    }
    // mid(7) drops the seven characters of the UTF-8'' prefix. The rest is percent-decoded to
    // bytes and read as UTF-8; any other charset prefix yields an empty string.
    if (!joined.startsWith("UTF-8''"))
        return {};
    return QString::fromUtf8(QByteArray::fromPercentEncoding(joined.mid(7)));
}

QString encodedWords(const QByteArray &value)
{
    // Only UTF-8 B-encoded words are read, and everything between them is dropped, so for
    // Content-Type the result is the name alone. Each word is decoded on its own, so a match needs
    // every word to hold whole UTF-8 sequences.
    static const QRegularExpression word(u"=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="_s);
    QString out;
    auto it = word.globalMatch(QString::fromLatin1(value));
    while (it.hasNext())
        out += QString::fromUtf8(QByteArray::fromBase64(it.next().captured(1).toLatin1()));
    return out;
}

} // namespace

class TstReportMail : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void attachmentArrivesWhole();
    void refusedThenOnceOnly();

private:
    // Each call builds a new instance on the same history.db, which is how refusedThenOnceOnly
    // restarts the console.
    std::unique_ptr<AlarmEscalation> escalation();
    std::unique_ptr<ReportScheduler> scheduler();
    // Waits for the scheduler's first look (made at start).
    static bool firstLook(ReportScheduler *s);
    bool waitMovingClock(const QSignalSpy &spy, int count);

    TestCertificate m_cert;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackSmtpServer> m_smtp;
    QelvaroSettings m_settings;
    Clocks m_clock;
    // Counts generator calls. Only init resets it, so the count survives the restart inside a
    // test.
    std::atomic<int> m_generated{0};
};

void TstReportMail::initTestCase()
{
    qRegisterMetaType<AlarmTransition>();
    // Made once for all tests. An empty PEM means the certificate could not be made, and every
    // later TLS check would fail.
    m_cert = TestCertificate::make();
    QVERIFY(!m_cert.certPem.isEmpty());
}

void TstReportMail::init()
{
    // Replacing the pointer removes the previous test's directory, so history.db and the reports
    // folder start empty.
    m_dir = std::make_unique<QTemporaryDir>();
    // The escalation verifies the loopback server's certificate against this file through caFile.
    const QString ca = m_dir->filePath(u"ca.pem"_s);
    QFile f(ca);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(m_cert.certPem);
    f.close();
    // STARTTLS mode with the same certificate and key. It accepts the user and password given to
    // the escalation below.
    m_smtp = std::make_unique<LoopbackSmtpServer>(
        LoopbackSmtpServer::Mode::StartTls, m_cert.certPem, m_cert.keyPem,
        "report@lab.example.invalid", SmtpPassword.toUtf8());
    QVERIFY(m_smtp->isListening());
    m_settings = {};
    EscalationSettings &e = m_settings.escalation;
    e.smtpUrl = u"smtp://127.0.0.1:%1"_s.arg(m_smtp->serverPort());
    e.smtpUser = u"report@lab.example.invalid"_s;
    e.smtpPassword = SmtpPassword;
    e.caFile = ca;
    // No alarm mail: the queue runs for the reports alone.
    m_settings.report.schedule = u"daily"_s;
    // The display-name form must reach the SMTP envelope as the bare bracketed address, as checked
    // in attachmentArrivesWhole.
    m_settings.report.mailTo = {u"质量负责人 <quality@lab.example.invalid>"_s,
                                u"audit@lab.example.invalid"_s};
    m_settings.report.folder = m_dir->filePath(u"reports"_s);
    m_clock.reset();
    m_generated = 0;
}

std::unique_ptr<AlarmEscalation> TstReportMail::escalation()
{
    AlarmEscalation::Options o;
    // Both clocks are atomics read through lambdas, because the queue reads them on its own thread
    // while the test moves them.
    o.clock = [this] { return QDateTime::fromMSecsSinceEpoch(m_clock.wall.load()); };
    o.monotonicMs = [this] { return m_clock.mono.load(); };
    o.limits = {3000, 5000};
    o.firstRetryMs = 60'000;
    // An hour of polling is far beyond the at most 10 minutes that waitMovingClock adds, so sends
    // follow wake and the clock, not the poll.
    o.pollMs = 3'600'000;
    o.reportMail = true;
    return std::make_unique<AlarmEscalation>(
        m_settings.escalation, m_dir->filePath(u"history.db"_s), [] { return u"实验室"_s; }, o);
}

std::unique_ptr<ReportScheduler> TstReportMail::scheduler()
{
    ReportScheduler::Options o;
    o.clock = [this] { return QDateTime::fromMSecsSinceEpoch(m_clock.wall.load()); };
    // An hour between checks means only the check at start, or one triggered by hand, runs during
    // a test.
    o.checkMs = 3'600'000;
    o.generate = [this](const QelvaroSettings &, const ReportRequest &r,
                        const std::function<void(int)> &, const std::atomic<bool> &) {
        ++m_generated;
        QFile f(r.pdfPath);
        ReportOutcome out;
        // Any failure to open or write the full buffer reports WriteFailed. Otherwise the status
        // stays at its default and the hash of the written bytes is returned.
        if (!f.open(QIODevice::WriteOnly) || f.write(pdfBytes()) != pdfBytes().size()) {
            out.status = ReportOutcome::WriteFailed;
            return out;
        }
        out.sha256 = QCryptographicHash::hash(pdfBytes(), QCryptographicHash::Sha256).toHex();
        return out;
    };
    return std::make_unique<ReportScheduler>(m_settings, m_dir->filePath(u"history.db"_s), o);
}

// The queue's monotonic clock moves on (ten times as fast) while the test waits for the first
// transition, as a real one would: a scan that met the file busy (the scheduler writes to it
// too) is followed by the next one. It stops at the first transition, before any retry is due.
bool TstReportMail::waitMovingClock(const QSignalSpy &spy, int count)
{
    // Each 100 ms of real time adds 1000 ms to the monotonic clock. The 600-step cap gives up
    // after about 60 s real and 10 minutes on the clock.
    for (int i = 0; i < 600 && spy.size() < count; ++i) {
        QTest::qWait(100);
        m_clock.mono += 1000;
    }
    return spy.size() >= count;
}

bool TstReportMail::firstLook(ReportScheduler *s)
{
    // The spy is attached after the scheduler is built, so it catches the start-up check only if
    // checked is emitted after the constructor returns.
    QSignalSpy spy(s, &ReportScheduler::checked);
    return spy.wait(10000);
}

void TstReportMail::attachmentArrivesWhole()
{
    auto esc = escalation();
    QVERIFY(esc->enabled());
    QSignalSpy delivered(esc.get(), &AlarmEscalation::transition);
    auto sched = scheduler();
    // Connected before the first look, so the queued signal from the start-up check reaches the
    // escalation.
    connect(sched.get(), &ReportScheduler::queued, esc.get(), &AlarmEscalation::wake);
    QVERIFY(firstLook(sched.get()));
    QVERIFY(waitMovingClock(delivered, 1));
    QCOMPARE(delivered.size(), 1);
    const auto t = delivered.at(0).at(0).value<AlarmTransition>();
    QCOMPARE(t.kind, AlarmEventKind::ReportMailed);
    // The period key "daily 2026-12-12" is the same one refusedThenOnceOnly queues a second time.
    QVERIFY2(t.detail.contains(u"daily 2026-12-12"_s), qPrintable(t.detail));

    QCOMPARE(m_smtp->mails.size(), 1);
    const LoopbackSmtpServer::Mail m = m_smtp->mails.at(0);
    // Set only when the session was upgraded with STARTTLS before the message was sent.
    QVERIFY(m.encrypted);
    // The envelope keeps the order of mailTo and drops the display name.
    QCOMPARE(m.to,
             (QList<QByteArray>{"<quality@lab.example.invalid>", "<audit@lab.example.invalid>"}));
    // No line of the message may exceed 78 characters, including the base64 lines of the 70 KB
    // attachment.
    for (const QByteArray &line : m.data.split('\n'))
        QVERIFY2(line.size() <= 78, line.constData());

    const Entity mail = entity(m.data);
    QCOMPARE(encodedWords(mail.header("Subject")), u"[Qelvaro] 温湿度合规报告：2026-12-12"_s);
    QVERIFY(mail.header("Content-Type").startsWith("multipart/mixed"));
    const QByteArray boundary = parameter(mail.header("Content-Type"), "boundary");
    QVERIFY(!boundary.isEmpty());
    QVERIFY(mail.body.endsWith("--" + boundary + "--\r\n"));
    QList<QByteArray> parts = mail.body.split('\n');
    // Split at the delimiter lines.
    QList<QByteArray> entities;
    QByteArray current;
    bool inPart = false;
    for (QByteArray line : parts) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line == "--" + boundary || line == "--" + boundary + "--") {
            if (inPart)
                entities << current;
            current.clear();
            inPart = true;
            continue;
        }
        if (inPart)
            current += line + "\r\n";
    }
    QCOMPARE(entities.size(), 2);
    const Entity text = entity(entities.at(0));
    QCOMPARE(text.header("Content-Type"), QByteArray("text/plain; charset=UTF-8"));
    QVERIFY(QString::fromUtf8(QByteArray::fromBase64(text.body))
                .startsWith(u"附件是 2026-12-12 的温湿度合规报告"_s));
    const Entity pdf = entity(entities.at(1));
    QVERIFY(pdf.header("Content-Type").startsWith("application/pdf"));
    QCOMPARE(pdf.header("Content-Transfer-Encoding"), QByteArray("base64"));
    QVERIFY(pdf.header("Content-Disposition").startsWith("attachment;"));
    QCOMPARE(extendedParameter(pdf.header("Content-Disposition"), "filename"), FileName);
    QCOMPARE(encodedWords(pdf.header("Content-Type")), FileName);
    // fromBase64 skips the CRLFs between base64 lines, so the decoded body must equal the
    // generated bytes exactly.
    QCOMPARE(QByteArray::fromBase64(pdf.body), pdfBytes());
    // After delivery no row of the report is left in the queue.
    QCOMPARE(queued(m_dir->filePath(u"history.db"_s)), 0);
}

void TstReportMail::refusedThenOnceOnly()
{
    // The server refuses the first message it is offered.
    m_smtp->refuseMessages = 1;
    const QString file = m_dir->filePath(u"history.db"_s);
    auto esc = escalation();
    QSignalSpy spy(esc.get(), &AlarmEscalation::transition);
    auto sched = scheduler();
    connect(sched.get(), &ReportScheduler::queued, esc.get(), &AlarmEscalation::wake);
    QVERIFY(firstLook(sched.get()));
    QVERIFY(waitMovingClock(spy, 1));
    QCOMPARE(spy.size(), 1);
    const auto failed = spy.at(0).at(0).value<AlarmTransition>();
    QCOMPARE(failed.kind, AlarmEventKind::ReportFailed);
    QVERIFY2(failed.detail.contains(u"稍后重试"_s), qPrintable(failed.detail));
    QVERIFY(m_smtp->mails.isEmpty());
    // The refused report stays queued, waiting for its retry.
    QCOMPARE(queued(file), 1);

    // The same period queued again (another look, another console) stays one row.
    {
        // A separate named connection opened inside its own scope, so the QSqlDatabase copy is
        // gone before removeDatabase.
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"again"_s);
        db.setDatabaseName(file);
        QVERIFY(db.open());
        AlarmEscalation::QueuedReport again;
        again.key = u"daily 2026-12-12"_s;
        again.recipients = {u"audit@lab.example.invalid"_s};
        again.message = "Subject: twice\r\n\r\nx\r\n";
        // Queueing an already queued key still returns true; the next check shows it stays one
        // row.
        QVERIFY(AlarmEscalation::queueReport(db, m_settings.escalation, again,
                                             QDateTime::currentDateTime()));
    }
    QSqlDatabase::removeDatabase(u"again"_s);
    // The scan runs now, but the monotonic clock has not moved, so the retry is not yet due.
    esc->wake();
    QCOMPARE(queued(file), 1);

    // Not before the pause; after it, once.
    QTest::qWait(1500);
    QCOMPARE(m_smtp->mails.size(), 0);
    // One minute is exactly the first retry delay.
    m_clock.advanceMinutes(1);
    QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 15000);
    QCOMPARE(spy.at(1).at(0).value<AlarmTransition>().kind, AlarmEventKind::ReportMailed);
    QCOMPARE(m_smtp->mails.size(), 1);
    QCOMPARE(queued(file), 0);

    // A restart: neither generated nor sent again.
    sched.reset();
    esc.reset();
    // The rebuilt escalation and scheduler open the same history.db, which keeps the period's
    // record and the emptied queue.
    esc = escalation();
    sched = scheduler();
    connect(sched.get(), &ReportScheduler::queued, esc.get(), &AlarmEscalation::wake);
    QVERIFY(firstLook(sched.get()));
    esc->wake();
    QTest::qWait(1500);
    // Still one generator call across the restart: the period was recorded as done, so the new
    // scheduler makes nothing.
    QCOMPARE(int(m_generated), 1);
    QCOMPARE(m_smtp->mails.size(), 1);
}

QTEST_GUILESS_MAIN(TstReportMail)
#include "tst_reportmail.moc"
