/*
 * Handles the options given as the first command-line argument before any application object
 * exists. The check, report and verify-report options go to their own commands, which return the
 * exit code. The version and help options print here and give 0. No argument, or any other first
 * argument, gives nullopt so the caller opens the window. The help lists different settings files
 * by build: an installed build names the system file and the per-user one, while a build-folder
 * program names the file beside it.
 */
#include "CommandLine.h"

#include "QelvaroCheck.h"
#include "ReportCommand.h"

#include <cstdio>
#include <cstring>

namespace {

// Two levels of macro are needed so the macro's value, not its name, becomes text: with
// QELVARO_VERSION_MAJOR defined as 3, QELVARO_STR gives "3".
#define QELVARO_STR2(x) #x
#define QELVARO_STR(x) QELVARO_STR2(x)
constexpr const char *kVersion =
    QELVARO_STR(QELVARO_VERSION_MAJOR) "." QELVARO_STR(QELVARO_VERSION_MINOR) "." QELVARO_STR(
        QELVARO_VERSION_PATCH) "." QELVARO_STR(QELVARO_VERSION_BUILD);

void printHelp(const ProgramBuild &build)
{
    std::printf(
        "Usage: qelvaro [--check | --report ... | --verify-report FILE | --version | --help]\n"
        "\n"
        "The monitoring console of a cotton fibre-testing laboratory. Without an option it\n"
        "opens the console window; other arguments are ignored.\n"
        "\n"
        "  --check     check the settings, a database logon, every monitor statement and\n"
        "              the update and statistics addresses, without a window; exit code 0\n"
        "              when the database answers, 1 otherwise\n"
        "  --report --from YYYY-MM-DD --to YYYY-MM-DD --out FILE.pdf [--csv FILE.csv]\n"
        "              the conditioning record of the period as PDF/A (and its excursions\n"
        "              as CSV), without a window: local time, from the start of the first\n"
        "              date up to the start of the second (--from 2026-12-01 --to\n"
        "              2026-12-02 is one day); entered in the report register. Exit code\n"
        "              0 when written, 1 when the database does not answer, 2 for wrong\n"
        "              arguments, 3 when the period has no readings, 4 when the file or\n"
        "              the register cannot be written\n"
        "  --verify-report FILE\n"
        "              whether FILE is a report this installation generated, unchanged,\n"
        "              and for which period; exit code 0 only then, 1 when changed, 3 when\n"
        "              not a report of this installation, 2 or 4 when it cannot be read\n"
        "  --version   print the version and exit\n"
        "  --help      print this help and exit\n"
        "\n"
        "Settings, each file read over the one before:\n");
    // Only the installed build reads the system and per-user files.
    if (build.installed) {
        std::printf(
            "  %s\n"
            "  $XDG_CONFIG_HOME/qelvaro/qelvaro.ini (default ~/.config/qelvaro/qelvaro.ini)\n",
            build.systemSettings);
    } else {
        std::printf("  qelvaro.ini beside the program\n");
    }
    // This file is listed for both builds.
    std::printf("  the file named by the environment variable QELVARO_CONFIG\n");
}

} // namespace

std::optional<int> RunCommandLine(int argc, char **argv, const ProgramBuild &build)
{
    // Only the program name was given.
    if (argc < 2)
        return std::nullopt;
    // Only the first argument chooses; the commands read the rest from argv themselves.
    const char *option = argv[1];
    if (std::strcmp(option, "--check") == 0)
        return RunCheckCommand(argc, argv);
    if (std::strcmp(option, "--report") == 0)
        return RunReportCommand(argc, argv);
    if (std::strcmp(option, "--verify-report") == 0)
        return RunVerifyReportCommand(argc, argv);
    if (std::strcmp(option, "--version") == 0) {
        std::printf("qelvaro %s\n", kVersion);
        return 0;
    }
    if (std::strcmp(option, "--help") == 0) {
        printHelp(build);
        return 0;
    }
    return std::nullopt;
}
