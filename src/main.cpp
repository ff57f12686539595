#include "ConsoleApplication.h"
#include "UnMain.h"
#include "UnRegistration.h"
#include "Un_MyDM.h"

int main(int argc, char **argv)
{
    ConsoleApplication app(argc, argv);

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
