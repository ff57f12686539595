#include "ProgramBlock.h"
#include "QelvaroCheck.h"

#include <cstring>

int main(int argc, char **argv)
{
    // Read before any application object exists; the window itself reads no argument
    // ("/afterupgrade" included).
    if (argc >= 2 && std::strcmp(argv[1], "--check") == 0)
        return RunCheckCommand(argc, argv);
    return RunProgramBlock(argc, argv);
}
