#include "ProgramBlock.h"

#include "ConsoleApplication.h"
#include "MessageBoxes.h"
#include "QelvaroSettings.h"
#include "UnMachineCode.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "UnUmsAgent.h"
#include "Un_MyDM.h"

#include <QFileInfo>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// A settings file that exists but may not be read (the system's file holds the database
// password and is readable by group qelvaro only) leaves the logon without its password: said
// plainly on standard error and in a box, rather than only as "-2" in every read-out.
void ReportUnreadableSettings(QWidget *window)
{
    for (const SettingsFile &f : QelvaroSettings::files()) {
        if (f.state != SettingsFile::Unreadable)
            continue;
        std::fprintf(stderr, "qelvaro: settings file %s exists but cannot be read: %s\n",
                     qPrintable(f.path), qPrintable(f.error));
        QString text =
            QStringLiteral("无法读取设置文件 %1（%2），其中的设置（如数据库口令）未生效。")
                .arg(f.path, f.error);
        if (QFileInfo(f.path).group() == QLatin1String("qelvaro"))
            text += QStringLiteral("\n请管理员把您的用户加入 qelvaro 组（adduser 用户名 qelvaro），"
                                   "重新登录后再启动本程序。");
        QTimer::singleShot(0, window, [window, text] {
            MessageBoxes::show(window, text, MessageBoxes::Icon::Critical);
        });
    }
}

} // namespace

int RunProgramBlock(int argc, char **argv, const std::function<void(TfrmMain &)> &afterShow,
                    const std::function<void()> &afterLoop)
{
    // Arguments are not read: "/afterupgrade", passed after an update, changes nothing.
    ConsoleApplication app(argc, argv);
    InitMachineIdentity();
    // The usage reports are built on another thread: hand them the size read here.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize size = screen->size() * screen->devicePixelRatio();
        UmsAgent::SetScreenSizeProvider([size] { return size; });
    }

    int rc = 0;
    {
        TfrmMain window;
        frmMain = &window;
        TMyDM dataModule;
        MyDM = &dataModule;

        window.show();
        ReportUnreadableSettings(&window);
        if (afterShow)
            afterShow(window);
        rc = app.exec();
        MyDM = nullptr;
        frmMain = nullptr;
        if (afterLoop)
            afterLoop();
        // Leaving this block lets the window's own workers (the update check) stop first.
    }
    // The registration is never waited for by the window; one still blocked on the database or
    // the network ends with the process instead of meeting its teardown.
    const int code = FinishRegistrationOrQuit(rc);
    // Likewise a database call left to its thread on a server that stopped answering.
    if (!DbWorker::waitForAll(std::chrono::milliseconds(500))) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}
