/*
 * Holds the upgrade settings it is handed (interface, base64 public key, program file, restart
 * action) in a private struct reached through d; the update check does nothing, isBusy always
 * answers false and setTimeouts ignores its four values.
 */
#include "AutoUpgrader.h"

struct TauAutoUpgrader::Private {
    std::unique_ptr<UpgradeUi> ui;
    QString publicKey;
    QString programFile;
    RestartAction restart;
};

TauAutoUpgrader::TauAutoUpgrader(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{}

TauAutoUpgrader::~TauAutoUpgrader() = default;

void TauAutoUpgrader::CheckUpdate()
{}

bool TauAutoUpgrader::isBusy() const
{
    return false;
}

void TauAutoUpgrader::setUi(std::unique_ptr<UpgradeUi> ui)
{
    d->ui = std::move(ui);
}

void TauAutoUpgrader::setPublicKey(const QString &base64)
{
    d->publicKey = base64;
}

void TauAutoUpgrader::setProgramFile(const QString &path)
{
    d->programFile = path;
}

void TauAutoUpgrader::setRestartAction(RestartAction action)
{
    d->restart = std::move(action);
}

void TauAutoUpgrader::setTimeouts(int, int, int, int)
{}
