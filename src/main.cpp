#include "ConsoleApplication.h"
#include "UnMachineCode.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "UnUmsAgent.h"
#include "Un_MyDM.h"

#include <QScreen>

int main(int argc, char **argv)
{
    // Arguments are not read: "/afterupgrade", passed after an update, changes nothing.
    ConsoleApplication app(argc, argv);
    InitMachineIdentity();
    // The usage reports are built on another thread: hand them the size read here.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QSize size = screen->size() * screen->devicePixelRatio();
        UmsAgent::SetScreenSizeProvider([size] { return size; });
    }

    // The window first (its creation sets the periods), then the data module, then the loop.
    TfrmMain window;
    frmMain = &window;
    TMyDM dataModule;
    MyDM = &dataModule;

    window.show();
    const int rc = app.exec();
    MyDM = nullptr;
    // The registration is never waited for by the window; one still blocked on the database or
    // the network ends with the process instead of meeting its teardown.
    return FinishRegistrationOrQuit(rc);
}
