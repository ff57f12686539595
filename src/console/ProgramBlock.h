#pragma once

#include <functional>

class TfrmMain;

// The program: application object, machine readings, the window, then the data module, then the
// message loop; after the loop the window and data module go, then the registration is given a
// short grace. `afterShow` and `afterLoop` let a test host steer the same path.
int RunProgramBlock(int argc, char **argv, const std::function<void(TfrmMain &)> &afterShow = {},
                    const std::function<void()> &afterLoop = {});
