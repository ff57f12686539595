// The program block with the window closing by itself after the given milliseconds (-1: once
// the registration is over) and the closing box taken by the test hook; it leaves the way the
// program does.

#include "MessageBoxes.h"
#include "ProgramBlock.h"
#include "UnMain.h"
#include "UnRegistration.h"

#include <QByteArray>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    const int closeAfterMs = argc > 1 ? QByteArray(argv[1]).toInt() : 0;
    MessageBoxes::setTestHook([](const MessageBoxes::Box &b) {
        std::printf("box:%s\n", b.text.toUtf8().constData());
        std::fflush(stdout);
    });
    const int code = RunProgramBlock(
        argc, argv,
        [closeAfterMs](TfrmMain &window) {
            QTimer::singleShot(qMax(closeAfterMs, 0), &window, [&window, closeAfterMs] {
                if (closeAfterMs < 0)
                    WaitForRegistration(60000);
                window.close();
            });
        },
        [] {
            std::printf("loop-ended\n");
            std::fflush(stdout);
        });
    std::printf("registration-finished\n");
    std::fflush(stdout);
    return code;
}
