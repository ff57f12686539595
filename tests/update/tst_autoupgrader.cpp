/*
 * Drives the updater end to end against a local update server. Each test writes an old program
 * copy into a fresh temporary folder, serves an information file and a release, runs a check, then
 * inspects the outcome signal, the dialog log, the server's hit counts, the program's bytes and
 * mode, the folder's entries and the recorded restarts. initTestCase builds the keys and the
 * release once; init resets the server and rebuilds the folder, program and logs before each test,
 * and cleanup makes the folder removable again. The parser tests call ParseVersionText and
 * ParseUpgradeInfo directly, without the server.
 */
#include "AutoUpgrader.h"
#include "UpdateServer.h"
#include "UpgradeTestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const QString kCurrent = QStringLiteral("2.0.0.2");

// Takes away root's licence to write where the permission bits say no, for this thread and
// the threads it starts, so a read-only folder is read-only even in a root test run.
class WithoutDacOverride {
public:
    // Reads the thread's capability sets and, only if that works, clears CAP_DAC_OVERRIDE from the
    // effective set of a copy and installs the copy; the permitted set is unchanged, so the saved
    // sets can be put back later.
    WithoutDacOverride()
    {
        // A failed capget changes nothing and leaves m_saved false, which turns the destructor
        // into a no-op.
        m_saved = syscall(SYS_capget, &m_header, m_data) == 0;
        if (m_saved) {
            // Version 3 carries two data structs, and capability numbers below 32 sit in the
            // first, so only reduced[0] needs the bit cleared.
            __user_cap_data_struct reduced[2] = {m_data[0], m_data[1]};
            reduced[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
            // The result is not checked: if capset fails, the folder stays writable and the probe
            // in notReplaceable skips the test.
            syscall(SYS_capset, &m_header, reduced);
        }
    }
    // Restores the sets saved by the constructor, so later tests on this thread run with the
    // original capabilities.
    ~WithoutDacOverride()
    {
        if (m_saved)
            syscall(SYS_capset, &m_header, m_data);
    }

private:
    // Pid 0 names the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Zeroed, so the sets hold nothing meaningful unless capget fills them, which m_saved records.
    __user_cap_data_struct m_data[2]{};
    bool m_saved = false;
};

} // namespace

// Qt Test runs each private slot as a test; a slot named X_data supplies rows for X, and init and
// cleanup run around every row.
class TestAutoUpgrader : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versionText_data();
    void versionText();
    void infoFile_data();
    void infoFile();

    void silentCheck_data();
    void silentCheck();
    void newerVersion_data();
    void newerVersion();
    void selfUpdateOff_data();
    void selfUpdateOff();
    void noDialogsInstallsNothing();
    void rejected_data();
    void rejected();
    void downloadFails();
    void cancelDownload();
    void notReplaceable();
    void secondCheckWhileBusy();
    void destroyedWhileBusy_data();
    void destroyedWhileBusy();
    void signtoolRelease();

private:
    // An upgrader wired to the test dialogs, the copy of the program and a recorded restart.
    std::unique_ptr<TauAutoUpgrader> makeUpgrader(const QString &version = kCurrent);
    // Starts one check and returns its outcome, -1 if none arrives within 20 seconds, or -2 if
    // more than one arrives.
    UpgradeOutcome runCheck(TauAutoUpgrader &upgrader);

    // One local server for the whole run; init resets its settings and content before every test.
    std::unique_ptr<UpdateServer> m_server;
    // m_keys signs every served release and is the key makeUpgrader installs; m_otherKeys only
    // supplies a valid key that does not match.
    Keys m_keys, m_otherKeys;
    // The default release bytes, built once in initTestCase.
    QByteArray m_release;
    // Fresh for each test; destroying it deletes the folder together with the program inside.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    // The bytes written to m_program, compared against after every check that must leave the
    // program alone.
    QByteArray m_oldProgram;
    // Shared with every TestUi made during a test, so the log outlives the upgrader and its
    // dialogs.
    std::shared_ptr<UiLog> m_ui;
    // Each restart the upgrader asks for, as program path and arguments; nothing is actually
    // started.
    QList<QPair<QString, QStringList>> m_restarts;
    // Every checkFinished outcome in arrival order; a duplicate stays visible to runCheck.
    QList<UpgradeOutcome> m_outcomes;
};

void TestAutoUpgrader::initTestCase()
{
    dropProxyEnvironment();
    // libsodium must be initialised before makeKeys and sign use it; sodium_init returns 0 or 1 on
    // success and -1 on failure.
    QVERIFY(sodium_init() >= 0);
    m_keys = makeKeys();
    m_otherKeys = makeKeys();
    m_release = QByteArray("\x7f"
                           "ELF new program 2.0.0.3\n");
    // Appends numbers until the release reaches at least 300 KiB, so its download is not over in a
    // single step.
    for (int i = 0; m_release.size() < 300 * 1024; ++i)
        m_release += QByteArray::number(i * 7919) + ' ';
    m_server = std::make_unique<UpdateServer>();
}

void TestAutoUpgrader::init()
{
    m_server->reset();
    m_server->setRelease(m_release);
    m_server->setInfo(infoText(QStringLiteral("2.0.0.3"), m_server->url(UpdateServer::kReleasePath),
                               sign(m_release, m_keys)));
    // A new folder per test, so folderEntries can require that only the program remains.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath(QStringLiteral("qelvaro"));
    m_oldProgram = QByteArray("\x7f"
                              "ELF old program 2.0.0.2\n");
    // Mode 0755: owner read, write and execute; group and others read and execute.
    QVERIFY(writeProgram(m_program, m_oldProgram,
                         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                             QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    // A fresh log, so answers, counters and the cancel callback of one test never reach the next.
    m_ui = std::make_shared<UiLog>();
    m_restarts.clear();
    m_outcomes.clear();
}

void TestAutoUpgrader::cleanup()
{
    // notReplaceable leaves the folder read-only; without owner write back, QTemporaryDir could
    // not delete the program inside.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_dir.reset();
}

std::unique_ptr<TauAutoUpgrader> TestAutoUpgrader::makeUpgrader(const QString &version)
{
    auto upgrader = std::make_unique<TauAutoUpgrader>();
    upgrader->VersionControl = TauAutoUpgrader::byNumber;
    upgrader->VersionNumber = version;
    upgrader->InfoFileURL = m_server->url(UpdateServer::kInfoPath);
    // Each upgrader gets its own TestUi, but all of them write to the same m_ui log.
    upgrader->setUi(std::make_unique<TestUi>(m_ui));
    upgrader->setPublicKey(m_keys.publicBase64());
    upgrader->setProgramFile(m_program);
    // Records the request instead of starting a process.
    upgrader->setRestartAction([this](const QString &program, const QStringList &args) {
        m_restarts.append({program, args});
        return true;
    });
    // Every emitted outcome is appended, so runCheck can tell one outcome from two.
    connect(upgrader.get(), &TauAutoUpgrader::checkFinished, this,
            [this](UpgradeOutcome outcome) { m_outcomes << outcome; });
    return upgrader;
}

UpgradeOutcome TestAutoUpgrader::runCheck(TauAutoUpgrader &upgrader)
{
    // CheckUpdate returns before the check ends (see secondCheckWhileBusy); qWaitFor spins the
    // event loop so replies and timers run.
    upgrader.CheckUpdate();
    if (!QTest::qWaitFor([this] { return !m_outcomes.isEmpty(); }, 20000))
        return UpgradeOutcome(-1);
    QTest::qWait(50); // a second outcome would be a fault
    // -2 marks more than one outcome for a single check.
    return m_outcomes.size() == 1 ? m_outcomes.first() : UpgradeOutcome(-2);
}

void TestAutoUpgrader::versionText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("parsed");
    // Rows with an empty parsed value must be rejected; the others must give exactly those four
    // fields.
    QTest::newRow("plain") << "2.0.0.2"
                           << "2.0.0.2";
    QTest::newRow("blanks and leading zeros") << " 02.0.10.003 "
                                              << "2.0.10.3";
    // 65535 is the largest accepted field; the 'too large' row shows 65536 is rejected.
    QTest::newRow("largest") << "65535.65535.65535.65535"
                             << "65535.65535.65535.65535";
    QTest::newRow("three fields") << "2.0.0"
                                  << "";
    QTest::newRow("five fields") << "2.0.0.2.1"
                                 << "";
    QTest::newRow("empty field") << "2..0.2"
                                 << "";
    QTest::newRow("letter") << "2.0.a.2"
                            << "";
    QTest::newRow("sign") << "+2.0.0.2"
                          << "";
    QTest::newRow("too large") << "65536.0.0.0"
                               << "";
    QTest::newRow("no version data") << ""
                                     << "";
    QTest::newRow("read failure") << "-1"
                                  << "";
}

void TestAutoUpgrader::versionText()
{
    QFETCH(QString, text);
    QFETCH(QString, parsed);
    const auto v = ParseVersionText(text);
    QCOMPARE(v.has_value(), !parsed.isEmpty());
    if (v) {
        QCOMPARE(QStringLiteral("%1.%2.%3.%4").arg((*v)[0]).arg((*v)[1]).arg((*v)[2]).arg((*v)[3]),
                 parsed);
    }
}

void TestAutoUpgrader::infoFile_data()
{
    // The parser is given no key, so only the signature's decoded length can matter here: 64 bytes
    // is accepted, 63 is refused.
    const QByteArray sig = QByteArray(64, 'S').toBase64();
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("version"); // empty: malformed
    QTest::addColumn<QString>("file");

    QTest::newRow("unix lines") << "[Qelvaro]\nVersion=2.0.0.3\nFile=http://h/dl/q\nSignature=" +
                                       sig + "\n"
                                << "2.0.0.3"
                                << "http://h/dl/q";
    // Only the [Qelvaro] section counts, section and key names match in any case, values are
    // trimmed, a BOM and ';' lines are skipped, and the last line needs no newline.
    QTest::newRow("bom, crlf, comments, blanks, any case")
        << "\xEF\xBB\xBF; published\r\n[other]\r\nVersion=9.9.9.9\r\n\r\n[qelvaro]\r\n"
           " version = 2.0.0.3 \r\nFILE= http://h/dl/q\r\nsignature=" +
               sig
        << "2.0.0.3"
        << "http://h/dl/q";
    QTest::newRow("file beside the information file")
        << "[Qelvaro]\nVersion=2.0.0.3\nFile=qelvaro-2.0.0.3\nSignature=" + sig << "2.0.0.3"
        << "http://host/dl/Tarnisk/qelvaro-2.0.0.3";
    // When a key repeats, its first value wins.
    QTest::newRow("first of a repeated key")
        << "[Qelvaro]\nVersion=2.0.0.3\nVersion=3.0.0.0\nFile=http://h/q\nSignature=" + sig
        << "2.0.0.3"
        << "http://h/q";
    QTest::newRow("other section only")
        << "[Other]\nVersion=2.0.0.3\nFile=http://h/q\nSignature=" + sig << ""
        << "";
    QTest::newRow("no version") << "[Qelvaro]\nFile=http://h/q\nSignature=" + sig << ""
                                << "";
    QTest::newRow("three-field version")
        << "[Qelvaro]\nVersion=2.0.3\nFile=http://h/q\nSignature=" + sig << ""
        << "";
    QTest::newRow("no file") << "[Qelvaro]\nVersion=2.0.0.3\nSignature=" + sig << ""
                             << "";
    // A file: URL for the release makes the whole record invalid.
    QTest::newRow("file not over http")
        << "[Qelvaro]\nVersion=2.0.0.3\nFile=file:///etc/passwd\nSignature=" + sig << ""
        << "";
    QTest::newRow("no signature") << QByteArray("[Qelvaro]\nVersion=2.0.0.3\nFile=http://h/q\n")
                                  << ""
                                  << "";
    QTest::newRow("short signature") << "[Qelvaro]\nVersion=2.0.0.3\nFile=http://h/q\nSignature=" +
                                            QByteArray(63, 'S').toBase64()
                                     << ""
                                     << "";
    QTest::newRow("signature not base64")
        << QByteArray("[Qelvaro]\nVersion=2.0.0.3\nFile=http://h/q\nSignature=@@@@\n") << ""
        << "";
    QTest::newRow("html page") << QByteArray("<html><body>Not Found</body></html>") << ""
                               << "";
    // A section header missing its closing bracket makes the file invalid.
    QTest::newRow("broken section line")
        << "[Qelvaro\nVersion=2.0.0.3\nFile=http://h/q\nSignature=" + sig << ""
        << "";
}

void TestAutoUpgrader::infoFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, version);
    QFETCH(QString, file);
    // Stands for where the information file was fetched; a relative File value resolves against
    // it.
    const auto info =
        ParseUpgradeInfo(text, QUrl(QStringLiteral("http://host/dl/Tarnisk/Qelvaro32.inf")));
    QCOMPARE(info.has_value(), !version.isEmpty());
    if (info) {
        QCOMPARE(info->version, version);
        QCOMPARE(info->file.toString(), file);
        QCOMPARE(info->signature, QByteArray(64, 'S'));
    }
}

void TestAutoUpgrader::silentCheck_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QByteArray>("served"); // "missing", "unreachable", "hang" or the text
    const QByteArray sig = QByteArray(64, 'S').toBase64();
    // Every row shares this placeholder signature; none reaches the download, which silentCheck
    // confirms through releaseHits.
    const QByteArray file =
        "\nFile=" + QByteArray(UpdateServer::kReleasePath) + "\nSignature=" + sig;
    QTest::newRow("equal") << kCurrent << "[Qelvaro]\nVersion=2.0.0.2" + file;
    QTest::newRow("older") << kCurrent << "[Qelvaro]\nVersion=1.9.9.9" + file;
    QTest::newRow("older by number, newer as text") << "2.0.0.10"
                                                    << "[Qelvaro]\nVersion=2.0.0.9" + file;
    // A malformed published version is never taken as newer; the check ends silently.
    QTest::newRow("newer but malformed") << kCurrent << "[Qelvaro]\nVersion=2.0.3" + file;
    // Without a Signature line the information is refused before anyone is asked.
    QTest::newRow("newer but unsigned")
        << kCurrent << "[Qelvaro]\nVersion=2.0.0.3\nFile=" + QByteArray(UpdateServer::kReleasePath);
    QTest::newRow("not an information file") << kCurrent << QByteArray("<html>hello</html>");
    QTest::newRow("missing") << kCurrent << QByteArray("missing");
    QTest::newRow("unreachable host") << kCurrent << QByteArray("unreachable");
    QTest::newRow("server never answers") << kCurrent << QByteArray("hang");
}

void TestAutoUpgrader::silentCheck()
{
    QFETCH(QString, current);
    QFETCH(QByteArray, served);
    auto upgrader = makeUpgrader(current);
    // Short time-outs keep the hang and unreachable rows well inside the 10-second bound checked
    // below.
    upgrader->setTimeouts(1000, 1500, 1000, 1000);
    if (served == "missing") {
        m_server->setInfoMissing(true);
    } else if (served == "hang") {
        m_server->setHangInfo(true);
    } else if (served == "unreachable") {
        // A port that was just free: nothing listens there.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Port 0 asks the kernel for any free port; getsockname reports which one was given.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        QCOMPARE(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        ::close(fd);
        const int port = ntohs(addr.sin_port);
        upgrader->InfoFileURL =
            QStringLiteral("http://127.0.0.1:%1/dl/Tarnisk/Qelvaro32.inf").arg(port);
    } else {
        m_server->setInfo(served);
    }

    QElapsedTimer clock;
    clock.start();
    // Each failure must look like no update: no question, message, progress, download, change or
    // restart, and the upgrader idle again.
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::NoUpdate);
    QVERIFY2(clock.elapsed() < 10000, "the time-outs bound the check");
    QCOMPARE(m_ui->asked, 0);
    QCOMPARE(m_ui->messages, QStringList());
    QCOMPARE(m_ui->progressBegun, 0);
    QCOMPARE(m_server->releaseHits(), 0);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QVERIFY(m_restarts.isEmpty());
    QVERIFY(!upgrader->isBusy());
    // Turns the hang off again after the 'hang' row.
    m_server->setHangInfo(false);
}

void TestAutoUpgrader::newerVersion_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("published");
    QTest::addColumn<bool>("answer");
    // Permission bits as an int, written in octal in the rows.
    QTest::addColumn<int>("mode");
    QTest::addColumn<UpgradeOutcome>("outcome");
    QTest::newRow("yes") << kCurrent << "2.0.0.3" << true << 0755 << UpgradeOutcome::Installed;
    // 0700: the replacement must keep owner-only access rather than gain group or other bits.
    QTest::newRow("yes, owner-only program")
        << kCurrent << "2.0.0.3" << true << 0700 << UpgradeOutcome::Installed;
    QTest::newRow("yes, newer by number not text")
        << "2.0.0.9"
        << "2.0.0.10" << true << 0755 << UpgradeOutcome::Installed;
    QTest::newRow("yes, newer major") << "1.99.99.99"
                                      << "2.0.0.0" << true << 0755 << UpgradeOutcome::Installed;
    QTest::newRow("no") << kCurrent << "2.0.0.3" << false << 0755 << UpgradeOutcome::Declined;
}

void TestAutoUpgrader::newerVersion()
{
    QFETCH(QString, current);
    QFETCH(QString, published);
    QFETCH(bool, answer);
    QFETCH(int, mode);
    QFETCH(UpgradeOutcome, outcome);
    // Sets the row's mode and confirms it, so the check after the install compares against a known
    // value.
    QCOMPARE(::chmod(QFile::encodeName(m_program).constData(), mode_t(mode)), 0);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(m_program).constData(), &before), 0);
    QCOMPARE(int(before.st_mode & 0777), mode);

    // Serves the row's version with a valid signature over the default release.
    m_server->setInfo(
        infoText(published, m_server->url(UpdateServer::kReleasePath), sign(m_release, m_keys)));
    m_ui->answer = answer;
    auto upgrader = makeUpgrader(current);
    QCOMPARE(runCheck(*upgrader), outcome);

    QCOMPARE(m_ui->asked, 1);
    QCOMPARE(m_ui->current, current);
    QCOMPARE(m_ui->published, published);
    QCOMPARE(m_ui->messages, QStringList());
    // Whatever the answer, only the program is left: no downloaded or partial file stays beside
    // it.
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    if (!answer) {
        QCOMPARE(m_server->releaseHits(), 0);
        QCOMPARE(m_ui->progressBegun, 0);
        QCOMPARE(fileBytes(m_program), m_oldProgram);
        QVERIFY(m_restarts.isEmpty());
        return;
    }
    QCOMPARE(m_server->releaseHits(), 1);
    QCOMPARE(m_ui->progressBegun, 1);
    QCOMPARE(m_ui->progressEnded, 1);
    QVERIFY(m_ui->progressSteps > 0);
    QCOMPARE(fileBytes(m_program), m_release);
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(m_program).constData(), &after), 0);
    QCOMPARE(int(after.st_mode & 0777), mode);
    QVERIFY(after.st_ino != before.st_ino); // replaced by rename, not rewritten in place
    QCOMPARE(m_restarts.size(), 1);
    QCOMPARE(m_restarts.first().first, m_program);
    // The restart runs the same path, now holding the new file, with /afterupgrade as its only
    // argument.
    QCOMPARE(m_restarts.first().second, QStringList{QStringLiteral("/afterupgrade")});
}

void TestAutoUpgrader::selfUpdateOff_data()
{
    QTest::addColumn<bool>("processWide"); // the program block's switch, not the instance's
    QTest::newRow("instance") << false;
    QTest::newRow("process, as the packaged program sets it") << true;
}

void TestAutoUpgrader::selfUpdateOff()
{
    // A packaged program never writes into the system's folders: the newer version is only
    // announced, with the advice to update the package; nothing is asked or fetched.
    QFETCH(bool, processWide);
    m_ui->answer = true;
    if (processWide)
        TauAutoUpgrader::setSelfUpdateAllowed(false);
    auto upgrader = makeUpgrader();
    TauAutoUpgrader::setSelfUpdateAllowed(true);
    if (!processWide)
        upgrader->setSelfUpdate(false);
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::UpdateByPackage);
    QCOMPARE(m_ui->asked, 0);
    QCOMPARE(m_ui->messages.size(), 1);
    // The message must name the published version and contain the given text.
    QVERIFY2(m_ui->messages.first().contains(QStringLiteral("2.0.0.3")),
             qPrintable(m_ui->messages.first()));
    QVERIFY2(m_ui->messages.first().contains(QStringLiteral("软件包")),
             qPrintable(m_ui->messages.first()));
    QCOMPARE(m_server->releaseHits(), 0);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());

    // Nothing newer: as silent as ever.
    m_ui->messages.clear();
    m_outcomes.clear();
    // With the current version equal to the published one, nothing is newer and no message
    // appears.
    upgrader->VersionNumber = QStringLiteral("2.0.0.3");
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::NoUpdate);
    QVERIFY(m_ui->messages.isEmpty());
}

void TestAutoUpgrader::noDialogsInstallsNothing()
{
    // Until a window hands over its dialogs nobody can say yes.
    auto upgrader = makeUpgrader();
    // With no dialogs the question cannot be asked, and the outcome is Declined rather than an
    // install.
    upgrader->setUi(nullptr);
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::Declined);
    QCOMPARE(m_server->releaseHits(), 0);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
}

void TestAutoUpgrader::rejected_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<bool>("downloads");
    // Flips the lowest bit of the middle byte, so the signature made over m_release no longer
    // matches.
    QByteArray tampered = m_release;
    tampered[tampered.size() / 2] = char(tampered[tampered.size() / 2] ^ 1);
    // downloads says whether the release is fetched: bad content is only found after the download,
    // while a missing or unusable key stops the check before it.
    QTest::newRow("tampered file") << tampered << m_keys.publicBase64() << true;
    QTest::newRow("signed with another key") << m_release << m_otherKeys.publicBase64() << true;
    QTest::newRow("no key configured") << m_release << QString() << false;
    QTest::newRow("key not base64") << m_release << QStringLiteral("not a key!") << false;
    // Decodes to 31 bytes, one short of a libsodium public key.
    QTest::newRow("key of the wrong size")
        << m_release << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << false;
}

void TestAutoUpgrader::rejected()
{
    QFETCH(QByteArray, served);
    QFETCH(QString, publicKey);
    QFETCH(bool, downloads);
    m_server->setRelease(served);
    m_ui->answer = true;
    auto upgrader = makeUpgrader();
    // Replaces the good key that makeUpgrader installed.
    upgrader->setPublicKey(publicKey);
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::Rejected);
    QCOMPARE(m_ui->asked, 1);
    QCOMPARE(m_ui->messages.size(), 1);
    QCOMPARE(m_server->releaseHits(), downloads ? 1 : 0);
    // Progress, if it began, must also have ended.
    QCOMPARE(m_ui->progressBegun, m_ui->progressEnded);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());
}

void TestAutoUpgrader::downloadFails()
{
    m_server->setReleaseMissing(true);
    m_ui->answer = true;
    auto upgrader = makeUpgrader();
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::DownloadFailed);
    QCOMPARE(m_ui->messages.size(), 1);
    // Progress was opened and closed even though the fetch failed.
    QCOMPARE(m_ui->progressEnded, 1);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());
}

void TestAutoUpgrader::cancelDownload()
{
    // A slow release lets a progress step arrive first; TestUi then calls the cancel callback the
    // upgrader passed to beginProgress.
    m_server->setSlowRelease(true);
    m_ui->answer = true;
    m_ui->cancelOnProgress = true;
    auto upgrader = makeUpgrader();
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::Cancelled);
    // A cancel shows no message, unlike a failure or a rejection.
    QCOMPARE(m_ui->messages, QStringList());
    QCOMPARE(m_ui->progressEnded, 1);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());
}

void TestAutoUpgrader::notReplaceable()
{
    // Owner read and execute only: the program can still be read, but no file can be created
    // beside it.
    QVERIFY(QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::ExeOwner));
    // Lives until the test ends, so the whole check runs without the override, even under root.
    WithoutDacOverride unprivileged;
    {
        QFile probe(m_dir->filePath(QStringLiteral("probe")));
        // If a file can still be created here, the test cannot prove anything and is skipped after
        // removing the probe.
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            QSKIP("this process may write into read-only folders");
        }
    }
    m_ui->answer = true;
    auto upgrader = makeUpgrader();
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::NotReplaceable);
    QCOMPARE(m_ui->messages.size(), 1);
    QVERIFY2(m_ui->messages.first().contains(m_program), qPrintable(m_ui->messages.first()));
    QCOMPARE(m_server->releaseHits(), 0); // found out before downloading
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());
}

void TestAutoUpgrader::secondCheckWhileBusy()
{
    // The information request hangs; once released it serves the current version, so the check
    // ends in NoUpdate.
    m_server->setHangInfo(true);
    m_server->setInfo(
        infoText(kCurrent, m_server->url(UpdateServer::kReleasePath), sign(m_release, m_keys)));
    auto upgrader = makeUpgrader();
    QElapsedTimer clock;
    clock.start();
    upgrader->CheckUpdate();
    // CheckUpdate must return within 2 seconds while the server holds the request.
    QVERIFY2(clock.elapsed() < 2000, "the call returns while the server keeps it waiting");
    QVERIFY(upgrader->isBusy());
    // Makes sure the first request has reached the server before the second call.
    QVERIFY(m_server->waitInfoHits(1));
    // A call while busy starts no request: 300 ms later the server still counts one hit.
    upgrader->CheckUpdate();
    QTest::qWait(300);
    QCOMPARE(m_server->infoHits(), 1);

    m_server->setHangInfo(false);
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 1, 10000);
    QCOMPARE(m_outcomes.first(), UpgradeOutcome::NoUpdate);
    QVERIFY(!upgrader->isBusy());
    // Releasing the hang let the first check finish without a retry.
    QCOMPARE(m_server->infoHits(), 1);

    // Once finished, a new call checks again.
    upgrader->CheckUpdate();
    QTRY_COMPARE_WITH_TIMEOUT(m_outcomes.size(), 2, 10000);
    QCOMPARE(m_server->infoHits(), 2);
}

void TestAutoUpgrader::destroyedWhileBusy_data()
{
    QTest::addColumn<QString>("phase");
    QTest::newRow("fetching the information file") << QStringLiteral("info");
    QTest::newRow("asking") << QStringLiteral("ask");
    QTest::newRow("downloading") << QStringLiteral("download");
}

// The window goes (closed, or the program quits) while a check is under way: nothing waits long,
// nothing is shown or installed afterwards, and nothing is left beside the program.
void TestAutoUpgrader::destroyedWhileBusy()
{
    QFETCH(QString, phase);
    m_ui->answer = true;
    auto upgrader = makeUpgrader();
    QElapsedTimer clock;
    // Each phase destroys the upgrader at a different point, starting the clock just before, so
    // only the destruction is timed.
    if (phase == u"info") {
        m_server->setHangInfo(true);
        upgrader->CheckUpdate();
        QVERIFY(m_server->waitInfoHits(1));
        clock.start();
        upgrader.reset();
    } else if (phase == u"ask") {
        // Destroys the upgrader from inside askUpgrade; the answer that comes back is still true,
        // yet nothing may be downloaded.
        m_ui->duringAsk = [&] {
            clock.start();
            upgrader.reset();
        };
        upgrader->CheckUpdate();
        // The reset happens inside the check, so waiting for the null pointer waits for the
        // question.
        QTRY_VERIFY_WITH_TIMEOUT(!upgrader, 10000);
    } else {
        m_server->setSlowRelease(true);
        upgrader->CheckUpdate();
        // Waits until the download reports progress, so the reset interrupts a transfer under way.
        QTRY_VERIFY_WITH_TIMEOUT(m_ui->progressSteps > 0, 10000);
        clock.start();
        upgrader.reset();
    }
    QVERIFY2(clock.elapsed() < 5000, "closing does not wait for the server");
    // Gives late replies and timers time to fire; any outcome, message or file they produced shows
    // up below.
    QTest::qWait(300);
    QVERIFY(m_outcomes.isEmpty());
    QCOMPARE(m_ui->messages, QStringList());
    // Only the download phase had fetched the release.
    QCOMPARE(m_server->releaseHits(), phase == u"download" ? 1 : 0);
    QCOMPARE(fileBytes(m_program), m_oldProgram);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("qelvaro")});
    QVERIFY(m_restarts.isEmpty());
    m_server->setHangInfo(false);
}

void TestAutoUpgrader::signtoolRelease()
{
    // A string macro naming the signing tool to run.
    const QString tool = QStringLiteral(QELVARO_SIGNTOOL);
    const QString key = m_dir->filePath(QStringLiteral("release.key"));
    const QString release = m_dir->filePath(QStringLiteral("release.bin"));
    {
        QFile f(release);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(m_release);
    }
    // Runs the tool and returns its exit code, or -1 if it crashes or takes more than 30 seconds;
    // trimmed standard output goes to out.
    auto run = [&](const QStringList &args, QByteArray *out) {
        QProcess p;
        p.start(tool, args);
        if (!p.waitForFinished(30000))
            return -1;
        *out = p.readAllStandardOutput().trimmed();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };

    QByteArray keyLine;
    // keygen writes the secret key file and prints 'public_key=' with the base64 key; mid(11) cuts
    // off those 11 characters.
    QCOMPARE(run({QStringLiteral("keygen"), key}, &keyLine), 0);
    QVERIFY2(keyLine.startsWith("public_key="), keyLine.constData());
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(key).constData(), &st), 0);
    // The key file must be readable and writable by its owner only.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray secret = keyFile.readAll();
    QVERIFY(!secret.contains(keyLine.mid(11))); // the file holds the secret, not just the key

    QByteArray again;
    // A second keygen onto an existing key file must fail and leave the file byte for byte as it
    // was.
    QVERIFY(run({QStringLiteral("keygen"), key}, &again) != 0);
    keyFile.seek(0);
    QCOMPARE(keyFile.readAll(), secret);

    QByteArray sigLine;
    // sign prints a whole 'Signature=' line, ready to paste into the information file.
    QCOMPARE(run({QStringLiteral("sign"), key, release}, &sigLine), 0);
    QVERIFY2(sigLine.startsWith("Signature="), sigLine.constData());

    // The published lines work end to end.
    m_server->setInfo("[Qelvaro]\nVersion=2.0.0.3\nFile=qelvaro-2.0.0.3\n" + sigLine + "\n");
    m_ui->answer = true;
    auto upgrader = makeUpgrader();
    // The key from keygen replaces m_keys, so only the tool's signature can pass.
    upgrader->setPublicKey(QString::fromLatin1(keyLine.mid(11)));
    QCOMPARE(runCheck(*upgrader), UpgradeOutcome::Installed);
    QCOMPARE(fileBytes(m_program), m_release);
}

// Creates the application object Qt Test needs and runs every test slot.
QTEST_MAIN(TestAutoUpgrader)
#include "tst_autoupgrader.moc"
