#pragma once

#include <QString>

#include <functional>

class QWidget;

// Every file dialog of the console goes through here, so a test can answer instead of the
// screen and never block.
namespace FileDialogs {

struct SaveRequest {
    QString caption;
    QString suggestedPath;
    QString filter; // "CSV 文件 (*.csv)"
};

// The file the user chose to save to; empty when cancelled (or at once under a test hook).
QString getSaveFileName(QWidget *parent, const SaveRequest &request);

// While a hook is set, it answers every request and nothing is shown. An empty function
// removes it. Returns the previous hook.
using SaveHook = std::function<QString(const SaveRequest &)>;
SaveHook setSaveTestHook(SaveHook hook);

} // namespace FileDialogs
