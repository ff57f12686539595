// The database password, the Jet password and the statistics key are read from qelvaro.ini at
// run time. A copy of any of them in a source file or in the program's bytes would ship it to
// every machine, so this looks for each, in the encodings a compiler would store it in.

#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QtTest>

namespace {

const QString SourceDir = QStringLiteral(QELVARO_SOURCE_DIR);

struct Secret {
    QString key;
    QString value;
};

QList<Secret> secrets()
{
    QSettings ini(SourceDir + QStringLiteral("/qelvaro.ini"), QSettings::IniFormat);
    QList<Secret> list;
    for (const char *key : {"database/password", "database/jet_password", "usage/app_key"}) {
        const QString k = QString::fromLatin1(key);
        list.append({k, ini.value(k).toString()});
    }
    return list;
}

// The byte forms a literal takes in a program: narrow text (UTF-8) and QStringLiteral's UTF-16.
QList<QByteArray> storedForms(const QString &value)
{
    const QByteArray utf16(reinterpret_cast<const char *>(value.utf16()), value.size() * 2);
    return {value.toUtf8(), utf16};
}

// Every file the repository ships or builds from, but the settings file and build output.
QStringList sourceFiles()
{
    QStringList files;
    for (const char *dir : {"src", "tools", "tests", "bench", "scripts", "cmake", "dist"}) {
        QDirIterator it(SourceDir + QLatin1Char('/') + QLatin1String(dir), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    for (const char *top : {"CMakeLists.txt", "README.md", "run", "test"})
        files << SourceDir + QLatin1Char('/') + QLatin1String(top);
    return files;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

class TstNoSecrets : public QObject {
    Q_OBJECT
private slots:
    void settingsHoldTheSecrets();
    void absentFromSources();
    void absentFromProgram();
    void searchFindsTheSettingsCopy();
};

void TstNoSecrets::settingsHoldTheSecrets()
{
    // An empty value would make the searches below pass for nothing.
    for (const Secret &s : secrets())
        QVERIFY2(s.value.size() >= 8, qPrintable(s.key));
}

void TstNoSecrets::absentFromSources()
{
    const QStringList files = sourceFiles();
    QVERIFY(files.size() > 50);
    for (const QString &path : files) {
        const QByteArray bytes = readAll(path);
        for (const Secret &s : secrets())
            for (const QByteArray &form : storedForms(s.value))
                QVERIFY2(!bytes.contains(form), qPrintable(s.key + QStringLiteral(" in ") + path));
    }
}

void TstNoSecrets::absentFromProgram()
{
    const QByteArray program = readAll(QStringLiteral(QELVARO_PROGRAM));
    QVERIFY(program.size() > 100000);
    for (const Secret &s : secrets())
        for (const QByteArray &form : storedForms(s.value))
            QVERIFY2(!program.contains(form), qPrintable(s.key));
}

void TstNoSecrets::searchFindsTheSettingsCopy()
{
    // The same search over the settings file that ships beside the program finds every secret.
    const QString beside =
        QFileInfo(QStringLiteral(QELVARO_PROGRAM)).dir().filePath(QStringLiteral("qelvaro.ini"));
    const QByteArray bytes = readAll(beside);
    QVERIFY(!bytes.isEmpty());
    for (const Secret &s : secrets())
        QVERIFY2(bytes.contains(storedForms(s.value).first()), qPrintable(s.key));
}

QTEST_GUILESS_MAIN(TstNoSecrets)
#include "tst_nosecrets.moc"
