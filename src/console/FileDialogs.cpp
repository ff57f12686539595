/*
 * Routes the save dialog through a replaceable hook kept in a function-local static; while no hook
 * is set, the standard Qt dialog is shown.
 */
#include "FileDialogs.h"

#include <QFileDialog>

namespace FileDialogs {

namespace {
SaveHook &saveHookRef()
{
    static SaveHook h;
    return h;
}
} // namespace

QString getSaveFileName(QWidget *parent, const SaveRequest &request)
{
    if (const SaveHook &h = saveHookRef())
        return h(request);
    return QFileDialog::getSaveFileName(parent, request.caption, request.suggestedPath,
                                        request.filter);
}

SaveHook setSaveTestHook(SaveHook hook)
{
    SaveHook old = std::move(saveHookRef());
    saveHookRef() = std::move(hook);
    return old;
}

} // namespace FileDialogs
