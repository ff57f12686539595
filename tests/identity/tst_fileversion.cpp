/*
 * Checks GetFileVersionText against copies of one probe program, which carries a version note and
 * ends with its section table, and against files that are not programs. initTestCase loads the
 * probe once and checks both of those properties. Each versionText row then writes its own file,
 * named after its kind, into the shared temporary folder and compares the result. The expected
 * text is the version when the note is readable, an empty string when there is no note or no
 * program, and "-1" when the program file is cut short.
 */
#include "FileVersion.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <elf.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Where the section table of a 64-bit little-endian file ends.
qint64 sectionTableEnd(const QByteArray &elf)
{
    // Too short to hold a 64-bit header: no table end can be read, so the caller sees -1.
    if (elf.size() < qsizetype(sizeof(Elf64_Ehdr))) {
        return -1;
    }
    Elf64_Ehdr eh;
    memcpy(&eh, elf.constData(), sizeof eh);
    // The table starts at e_shoff and holds e_shnum entries of e_shentsize bytes each. For
    // example, offset 8000 with 30 entries of 64 bytes ends at 9920.
    return qint64(eh.e_shoff) + qint64(eh.e_shnum) * eh.e_shentsize;
}

} // namespace

class TestFileVersion : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void versionText_data();
    void versionText();
    void programFile();

private:
    QTemporaryDir m_dir;
    QByteArray m_probe;
};

void TestFileVersion::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_probe = readAll(QStringLiteral(VERSION_PROBE));
    QVERIFY(m_probe.startsWith(ELFMAG));
    // The section table must be the last thing in the probe, so the "short" row, cut one byte
    // before the table's end, loses exactly the table's final byte.
    QVERIFY(sectionTableEnd(m_probe) == m_probe.size());
}

void TestFileVersion::versionText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("expected");
    const QString version = QStringLiteral(EXPECTED_VERSION);
    QTest::newRow("program with the note") << QStringLiteral("probe") << version;
    QTest::newRow("stripped program keeps it") << QStringLiteral("stripped") << version;
    // The test program itself has no version note, so its copy must give an empty string rather
    // than "-1".
    QTest::newRow("program without the note") << QStringLiteral("self") << QString();
    QTest::newRow("text file") << QStringLiteral("text") << QString();
    QTest::newRow("empty file") << QStringLiteral("empty") << QString();
    // Nothing is written for this kind, so the path does not exist.
    QTest::newRow("missing file") << QStringLiteral("missing") << QString();
    QTest::newRow("folder") << QStringLiteral("folder") << QString();
    QTest::newRow("cut in half") << QStringLiteral("half") << QStringLiteral("-1");
    QTest::newRow("cut one byte short of the section table")
        << QStringLiteral("short") << QStringLiteral("-1");
    QTest::newRow("cut inside the ELF header") << QStringLiteral("header") << QStringLiteral("-1");
    QTest::newRow("note of another size") << QStringLiteral("resized") << QString();
}

void TestFileVersion::versionText()
{
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    const QString path = m_dir.filePath(kind);
    if (kind == QStringLiteral("probe")) {
        QVERIFY(writeAll(path, m_probe));
    } else if (kind == QStringLiteral("stripped")) {
        QVERIFY(writeAll(path, m_probe));
        // strip must succeed and shrink the file; the row then checks that the note survives it.
        QCOMPARE(QProcess::execute(QStringLiteral("strip"), {path}), 0);
        QVERIFY(readAll(path).size() < m_probe.size());
    } else if (kind == QStringLiteral("self")) {
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), path));
    } else if (kind == QStringLiteral("text")) {
        QVERIFY(writeAll(path, "[database]\ndriver=QSQLITE\n"));
    } else if (kind == QStringLiteral("empty")) {
        QVERIFY(writeAll(path, QByteArray()));
    } else if (kind == QStringLiteral("folder")) {
        // The folder takes the row's own name, so GetFileVersionText is given a directory where a
        // file is expected.
        QVERIFY(QDir(m_dir.path()).mkdir(kind));
    } else if (kind == QStringLiteral("half")) {
        QVERIFY(writeAll(path, m_probe.left(m_probe.size() / 2)));
    } else if (kind == QStringLiteral("short")) {
        QVERIFY(writeAll(path, m_probe.left(sectionTableEnd(m_probe) - 1)));
    } else if (kind == QStringLiteral("header")) {
        // Forty bytes ends inside the 64-byte ELF header.
        QVERIFY(writeAll(path, m_probe.left(40)));
    } else if (kind == QStringLiteral("resized")) {
        // The same note with a description size the reader does not know.
        QByteArray data = m_probe;
        const QByteArray name("Qelvaro\0", 8);
        // A note's three 4-byte words (name size, description size, type) come right before its
        // name. The name must therefore start at least 12 bytes in, and must appear only once so
        // that the right note is changed.
        const qsizetype at = data.indexOf(name);
        QVERIFY(at >= 12);
        QCOMPARE(data.indexOf(name, at + 1), qsizetype(-1));
        // The byte 8 before the name is the low byte of the little-endian description size. It
        // must be 8 here, and it becomes 4.
        QCOMPARE(quint8(data[at - 8]), quint8(8));
        data[at - 8] = 4;
        QVERIFY(writeAll(path, data));
    }
    QCOMPARE(GetFileVersionText(path), expected);
}

void TestFileVersion::programFile()
{
#ifdef QELVARO_PROGRAM
    QCOMPARE(GetFileVersionText(QStringLiteral(QELVARO_PROGRAM)), QStringLiteral(EXPECTED_VERSION));
    // Pins the build's expected version text, so a changed constant cannot pass unnoticed.
    QCOMPARE(QStringLiteral(EXPECTED_VERSION), QStringLiteral("2.0.0.2"));
#else
    QSKIP("the console program is not part of this build");
#endif
}

QTEST_GUILESS_MAIN(TestFileVersion)
#include "tst_fileversion.moc"
