#include "ConsoleApplication.h"

#include "MessageBoxes.h"
#include "funVolume.h"

#include <exception>

ConsoleApplication::ConsoleApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    InstallAlarmMessageBoxes();
}

ConsoleApplication::~ConsoleApplication()
{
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

void InstallAlarmMessageBoxes()
{
    SetAlarmMessageHandler([](const QString &text) {
        MessageBoxes::show(QApplication::activeWindow(), text, MessageBoxes::Icon::None);
    });
}
