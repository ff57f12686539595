#pragma once

#include "AutoUpgrader.h"

#include <QObject>

#include <memory>

// The updater's question, progress and messages as Qt Widgets dialogs over the owner (the
// window), titled like every box of the console.
class UpgradeWidgetsUi : public UpgradeUi {
public:
    explicit UpgradeWidgetsUi(QObject *owner);
    ~UpgradeWidgetsUi() override;
    bool askUpgrade(const QString &current, const QString &published) override;
    void beginProgress(std::function<void()> onCancel) override;
    void setProgress(qint64 received, qint64 total) override;
    void endProgress() override;
    void showMessage(const QString &text) override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
