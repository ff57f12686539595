#include "ConsoleApplication.h"

#include "MessageBoxes.h"
#include "funVolume.h"

#include <QLibraryInfo>
#include <QTranslator>

#include <exception>

ConsoleApplication::ConsoleApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    InstallAlarmMessageBoxes();
    // The console's own texts are Chinese whatever the locale; Qt's standard buttons, file
    // dialogs and context menus follow them.
    auto *qt = new QTranslator(this);
    if (qt->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(qt);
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
