#include "AutoUpgrader.h"
#include "CommandLine.h"
#include "ProgramBlock.h"
#include "QelvaroSettings.h"

int main(int argc, char **argv)
{
    // Set per program file by the build (src/CMakeLists.txt): the build folder's program or the
    // packaged one.
    constexpr ProgramBuild build{QELVARO_INSTALLED != 0, QELVARO_SYSTEM_SETTINGS,
                                 QELVARO_SELF_UPDATE != 0};
    QelvaroSettings::setLayout(build.installed ? SettingsLayout::Installed
                                               : SettingsLayout::BuildFolder,
                               QString::fromUtf8(build.systemSettings));
    TauAutoUpgrader::setSelfUpdateAllowed(build.selfUpdate);
    if (const auto rc = RunCommandLine(argc, argv, build))
        return *rc;
    return RunProgramBlock(argc, argv);
}
