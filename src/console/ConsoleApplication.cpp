/*
 * Sets up the application: Qt's own texts are translated into Chinese, and exceptions are caught
 * around every event delivery and around window handlers. Alarm message boxes may be asked for
 * from any thread: texts from other threads go into a locked list and are shown later from the
 * main thread's event loop.
 */
#include "ConsoleApplication.h"

#include "MessageBoxes.h"
#include "funVolume.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <QThread>

#include <exception>
#include <mutex>

ConsoleApplication::ConsoleApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    InstallAlarmMessageBoxes();
    // The console's own texts are Chinese whatever the locale; Qt's standard buttons, file
    // dialogs and context menus follow them.
    auto *qt = new QTranslator(this);
    if (qt->load(QStringLiteral("qtbase_zh_CN"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qt);
}

ConsoleApplication::~ConsoleApplication()
{
    // Clears the alarm handler so that no box is asked for once the application object is gone.
    SetAlarmMessageHandler({});
}

bool ConsoleApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        MessageBoxes::showException(e);
    } catch (...) {
        MessageBoxes::showException(QStringLiteral("Unknown error"));
    }
    // Reached only after a caught exception: the event counts as not handled and the loop goes on.
    return false;
}

void RunHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        MessageBoxes::showException(e);
    } catch (...) {
        MessageBoxes::showException(QStringLiteral("Unknown error"));
    }
}

namespace {

// The recordings play on a thread of their own; their boxes are shown on the window's.
std::mutex g_alarmTextsLock;
QStringList g_alarmTexts;

void ShowAlarmTexts()
{
    for (;;) {
        QString text;
        {
            std::lock_guard g(g_alarmTextsLock);
            if (g_alarmTexts.isEmpty())
                return;
            text = g_alarmTexts.takeFirst();
        }
        // Shown outside the lock, because the modal box runs a loop of its own while another
        // thread may keep adding texts.
        MessageBoxes::show(QApplication::activeWindow(), text, MessageBoxes::Icon::None);
    }
}

} // namespace

void InstallAlarmMessageBoxes()
{
    SetAlarmMessageHandler([](const QString &text) {
        if (!qApp || QThread::currentThread() == qApp->thread()) {
            MessageBoxes::show(QApplication::activeWindow(), text, MessageBoxes::Icon::None);
            return;
        }
        {
            std::lock_guard g(g_alarmTextsLock);
            g_alarmTexts << text;
        }
        // One queued drain is posted per text; an earlier drain may already have shown this text,
        // and a later call then finds the list empty and returns.
        QMetaObject::invokeMethod(qApp, &ShowAlarmTexts, Qt::QueuedConnection);
    });
}
