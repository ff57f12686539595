#include "ProgramBlock.h"

#include "ConsoleApplication.h"
#include "UnMachineCode.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "UnUmsAgent.h"
#include "Un_MyDM.h"

#include <QScreen>

#include <cstdio>
#include <cstdlib>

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
