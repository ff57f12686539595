#pragma once

#include "ConsoleApplication.h"
#include "LabDb.h"
#include "MessageBoxes.h"
#include "Un_MyDM.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

// Runs the test object under the console's own application object, so errors that escape a
// handler reach the same default error box as in the program.
#define CONSOLE_TEST_MAIN(TestObject)                                                              \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        ConsoleApplication app(argc, argv);                                                        \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

// Takes every message box for the life of the scope.
class BoxRecorder {
public:
    BoxRecorder()
    {
        m_prev = MessageBoxes::setTestHook([this](const MessageBoxes::Box &b) { boxes << b; });
    }
    ~BoxRecorder() { MessageBoxes::setTestHook(std::move(m_prev)); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList texts() const
    {
        QStringList t;
        for (const auto &b : boxes)
            t << b.text;
        return t;
    }

    QList<MessageBoxes::Box> boxes;

private:
    MessageBoxes::Hook m_prev;
};

// A lab database file with its data module as the program's MyDM. takeDown() makes the
// database unreachable (connection dropped, files gone); bringBack() restores it.
class LabFixture {
public:
    explicit LabFixture(bool seed = true)
    {
        path = dir.filePath(QStringLiteral("cotton.db"));
        lab.emplace(labsim::LabDb::create(path));
        if (seed)
            lab->seed();
        settings.dbDriver = QStringLiteral("QSQLITE");
        settings.dbName = path;
        // The recordings alone: the tests that hear spoken details switch them on.
        settings.speakDetails = QStringLiteral("off");
        dm = std::make_unique<TMyDM>(settings);
        MyDM = dm.get();
    }
    ~LabFixture()
    {
        if (MyDM == dm.get())
            MyDM = nullptr;
    }

    void takeDown()
    {
        dm->SQLConn.setConnected(false);
        lab.reset();
        for (const QString &f : files())
            QVERIFY(!QFile::exists(f) || QFile::rename(f, f + QStringLiteral(".away")));
    }
    void bringBack()
    {
        for (const QString &f : files())
            if (QFile::exists(f + QStringLiteral(".away")))
                QVERIFY(QFile::rename(f + QStringLiteral(".away"), f));
        lab.emplace(labsim::LabDb::open(path));
    }

    QTemporaryDir dir;
    QString path;
    std::optional<labsim::LabDb> lab;
    QelvaroSettings settings;
    std::unique_ptr<TMyDM> dm;

private:
    QStringList files() const
    {
        const QString ins = labsim::LabDb::InsUserPath(path);
        return {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm"),
                ins,  ins + QStringLiteral("-wal"),  ins + QStringLiteral("-shm")};
    }
};

// Collects the region a widget is asked to paint.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget *w) { w->installEventFilter(this); }
    QRegion painted;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(e)->region();
        return false;
    }
};

// Runs the pending repaints, the way the event loop would between ticks.
inline void settle()
{
    for (int k = 0; k < 3; ++k) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}
