// The updater against servers that break the exchange, first while it fetches the information
// file, then while it downloads the release the user said yes to: every check ends within its
// bound, keeps no huge body in memory, says nothing (fetch) or shows its failure (download),
// leaves the program file alone and nothing beside it, and the next check works.

#include "AnonMemoryWatch.h"
#include "AutoUpgrader.h"
#include "FaultRows.h"
#include "UpdateServer.h"
#include "UpgradeTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sodium.h>

using namespace Qt::StringLiterals;
using Fault = FaultyHttpServer::Fault;

namespace {

const QString kCurrent = u"2.0.0.2"_s;
// Shortened through the upgrader's seam; the product's own are far longer.
constexpr int kConnectMs = 1000;
constexpr int kInfoTotalMs = 2000;
constexpr int kStallMs = 1000;

} // namespace

class TestUpgradeFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void informationFile_data();
    void informationFile();
    void download_data();
    void download();

private:
    std::unique_ptr<TauAutoUpgrader> makeUpgrader();
    // Starts a check and waits for its one outcome; -1 when none came.
    UpgradeOutcome runCheck(TauAutoUpgrader &upgrader, qint64 *elapsedMs = nullptr);
    // The window's next check, against a sound server that publishes a newer version.
    void nextCheckWorks(TauAutoUpgrader &upgrader);

    std::unique_ptr<UpdateServer> m_good;
    Keys m_keys;
    QByteArray m_release, m_signature;
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    const QByteArray m_oldProgram = "\x7f"
                                    "ELF old program 2.0.0.2\n";
    std::shared_ptr<UiLog> m_ui;
    QList<UpgradeOutcome> m_outcomes;
    int m_restarts = 0;
};

void TestUpgradeFaults::initTestCase()
{
    dropProxyEnvironment();
    QVERIFY(sodium_init() >= 0);
    m_keys = makeKeys();
    m_release = "\x7f"
                "ELF new program 2.0.0.3\n";
    m_signature = sign(m_release, m_keys);
    m_good = std::make_unique<UpdateServer>();
}

void TestUpgradeFaults::init()
{
    m_good->reset();
    m_good->setRelease(m_release);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath(u"qelvaro"_s);
    QVERIFY(writeProgram(m_program, m_oldProgram,
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_ui = std::make_shared<UiLog>();
    m_ui->answer = true;
    m_outcomes.clear();
    m_restarts = 0;
}

void TestUpgradeFaults::cleanup()
{
    m_dir.reset();
}

std::unique_ptr<TauAutoUpgrader> TestUpgradeFaults::makeUpgrader()
{
    auto upgrader = std::make_unique<TauAutoUpgrader>();
    upgrader->VersionControl = TauAutoUpgrader::byNumber;
    upgrader->VersionNumber = kCurrent;
    upgrader->setUi(std::make_unique<TestUi>(m_ui));
    upgrader->setPublicKey(m_keys.publicBase64());
    upgrader->setProgramFile(m_program);
    upgrader->setRestartAction([this](const QString &, const QStringList &) {
        ++m_restarts;
        return true;
    });
    upgrader->setTimeouts(kConnectMs, kInfoTotalMs, kConnectMs, kStallMs);
    connect(upgrader.get(), &TauAutoUpgrader::checkFinished, this,
            [this](UpgradeOutcome outcome) { m_outcomes << outcome; });
    return upgrader;
}

UpgradeOutcome TestUpgradeFaults::runCheck(TauAutoUpgrader &upgrader, qint64 *elapsedMs)
{
    m_outcomes.clear();
    QElapsedTimer clock;
    clock.start();
    upgrader.CheckUpdate();
    const bool ended = QTest::qWaitFor([this] { return !m_outcomes.isEmpty(); }, 60000);
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    if (!ended)
        return UpgradeOutcome(-1);
    QTest::qWait(50); // a second outcome would be a fault
    return m_outcomes.size() == 1 ? m_outcomes.first() : UpgradeOutcome(-2);
}

void TestUpgradeFaults::nextCheckWorks(TauAutoUpgrader &upgrader)
{
    QVERIFY(!upgrader.isBusy());
    m_good->setInfo(infoText(u"2.0.0.3"_s, m_good->url(UpdateServer::kReleasePath), m_signature));
    upgrader.InfoFileURL = m_good->url(UpdateServer::kInfoPath);
    m_ui->answer = false;
    const int asked = m_ui->asked;
    QCOMPARE(runCheck(upgrader), UpgradeOutcome::Declined);
    QCOMPARE(m_ui->asked, asked + 1);
}

void TestUpgradeFaults::informationFile_data()
{
    addFaultRows();
}

void TestUpgradeFaults::informationFile()
{
    QFETCH(Fault, fault);
    std::optional<FaultyHttpServer> peer(std::in_place, fault);
    QVERIFY(peer->isListening());
    auto upgrader = makeUpgrader();
    upgrader->InfoFileURL = QString::fromStdString(peer->url(UpdateServer::kInfoPath));

    AnonMemoryWatch memory;
    qint64 elapsed = 0;
    QCOMPARE(runCheck(*upgrader, &elapsed), UpgradeOutcome::NoUpdate);
    const qint64 rise = memory.peakRise();
    QVERIFY2(elapsed < kInfoTotalMs + 2000, qPrintable(u"%1 ms"_s.arg(elapsed)));
    QVERIFY2(rise < FaultyHttpServer::kHugeBytes / 4, qPrintable(u"%1 bytes"_s.arg(rise)));
    QCOMPARE(m_ui->asked, 0);
    QCOMPARE(m_ui->messages, QStringList());
    QCOMPARE(m_ui->progressBegun, 0);
    QVERIFY(peer->requests() >= 1);
    QCOMPARE(peer->connections(), peer->requests()); // no scheme but http(s) followed
    QVERIFY(peer->requests() <= 10);
    peer.reset();

    nextCheckWorks(*upgrader);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{u"qelvaro"_s});
}

void TestUpgradeFaults::download_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<qint64>("hugeBytes");
    QTest::addColumn<UpgradeOutcome>("outcome");
    QTest::addColumn<int>("boundMs");
    const qint64 huge = FaultyHttpServer::kHugeBytes;
    // Where the server holds the line, the stall bound ends the download; elsewhere the
    // server itself ends it, and the bound only says it did not hang.
    const int held = kStallMs + 2000;
    const int moving = 30000;
    const auto failed = UpgradeOutcome::DownloadFailed;
    QTest::newRow("reset mid-reply") << Fault::ResetMidReply << huge << failed << moving;
    QTest::newRow("headers never end") << Fault::HeadersNeverEnd << huge << failed << held;
    // A complete body that is not the signed release.
    QTest::newRow("huge body with length")
        << Fault::HugeWithLength << huge << UpgradeOutcome::Rejected << moving;
    QTest::newRow("huge body until close")
        << Fault::HugeUntilClose << huge << UpgradeOutcome::Rejected << moving;
    QTest::newRow("huge body chunked")
        << Fault::HugeChunked << huge << UpgradeOutcome::Rejected << moving;
    // Announced beyond what any release may weigh: refused before the body comes.
    QTest::newRow("length beyond the size cap")
        << Fault::HugeWithLength << qint64(600) * 1024 * 1024 << failed << moving;
    QTest::newRow("length past the body, closed")
        << Fault::ShortBodyClose << huge << failed << moving;
    QTest::newRow("length past the body, held") << Fault::ShortBodyHold << huge << failed << held;
    QTest::newRow("redirect to itself") << Fault::RedirectSelf << huge << failed << moving;
    QTest::newRow("redirect between two paths") << Fault::RedirectPair << huge << failed << moving;
    QTest::newRow("redirect off http") << Fault::RedirectOffHttp << huge << failed << moving;
}

void TestUpgradeFaults::download()
{
    QFETCH(Fault, fault);
    QFETCH(qint64, hugeBytes);
    QFETCH(UpgradeOutcome, outcome);
    QFETCH(int, boundMs);
    std::optional<FaultyHttpServer> peer(std::in_place, fault, hugeBytes);
    QVERIFY(peer->isListening());
    m_good->setInfo(infoText(u"2.0.0.3"_s,
                             QString::fromStdString(peer->url("/dl/Tarnisk/qelvaro-2.0.0.3")),
                             m_signature));
    auto upgrader = makeUpgrader();
    upgrader->InfoFileURL = m_good->url(UpdateServer::kInfoPath);

    AnonMemoryWatch memory;
    qint64 elapsed = 0;
    QCOMPARE(runCheck(*upgrader, &elapsed), outcome);
    const qint64 rise = memory.peakRise();
    QVERIFY2(elapsed < boundMs, qPrintable(u"%1 ms"_s.arg(elapsed)));
    QVERIFY2(rise < FaultyHttpServer::kHugeBytes / 4, qPrintable(u"%1 bytes"_s.arg(rise)));
    QCOMPARE(m_ui->asked, 1);
    QCOMPARE(m_ui->progressBegun, 1);
    QCOMPARE(m_ui->progressEnded, 1);
    QCOMPARE(m_ui->messages.size(), 1);
    QVERIFY2(m_ui->messages.first().endsWith(u"原程序未作改动。"_s),
             qPrintable(m_ui->messages.first()));
    QCOMPARE(m_restarts, 0);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{u"qelvaro"_s});
    QVERIFY(peer->requests() >= 1);
    QCOMPARE(peer->connections(), peer->requests());
    QVERIFY(peer->requests() <= 10);
    peer.reset();

    nextCheckWorks(*upgrader);
}

QTEST_MAIN(TestUpgradeFaults)
#include "tst_upgradefaults.moc"
