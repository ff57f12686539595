#pragma once

#include <optional>

// What a program file was built as: the build folder's program, or the packaged one that
// reads its settings from the system's places and leaves its own file to the package manager.
struct ProgramBuild {
    bool installed = false;
    const char *systemSettings = ""; // the system's qelvaro.ini when installed
    bool selfUpdate = true;
};

// The options, read before any application object exists: --check, --report, --verify-report,
// --version and --help as the first argument. Anything else (the window's "/afterupgrade"
// included) gives nullopt: the window starts and ignores it.
std::optional<int> RunCommandLine(int argc, char **argv, const ProgramBuild &build);
