#include "UnMachineCode.h"

TMachineSources CreateMachineSources(const QString &Root)
{
    Q_UNUSED(Root);
    return TMachineSources();
}
