/*
 * Shows the updater's question, download progress and messages as Qt Widgets dialogs, each titled
 * with the program file's name. Dialogs sit over the owner when it is a live widget. The question
 * and the messages are modal boxes held by QPointer, so a box destroyed inside its own exec is
 * never deleted twice. The progress calls share one non-modal dialog kept in Private:
 * beginProgress replaces it, setProgress scales it, and endProgress hides and releases it.
 */
#include "UpgradeDialogs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QWidget>

namespace {

// completeBaseName drops the folder and only the last suffix, so "console.exe" gives "console".
QString boxTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

} // namespace

struct UpgradeWidgetsUi::Private {
    QPointer<QObject> owner;
    QPointer<QProgressDialog> progress;

    // Null once the owner is destroyed or when the owner is not a QWidget; the dialogs then open
    // without a parent.
    QWidget *parentWidget() const { return qobject_cast<QWidget *>(owner.data()); }
};

UpgradeWidgetsUi::UpgradeWidgetsUi(QObject *owner) : d(std::make_unique<Private>())
{
    d->owner = owner;
}

UpgradeWidgetsUi::~UpgradeWidgetsUi()
{
    // A progress dialog still open goes with this object; deleting the null pointer left by a
    // dialog already gone does nothing.
    delete d->progress.data();
}

bool UpgradeWidgetsUi::askUpgrade(const QString &current, const QString &published)
{
    // The box may outlive this object's owner in its own event loop: hold it by QPointer.
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Question, boxTitle(),
                        QStringLiteral("发现新版本 %1（当前版本 %2）。\n是否现在下载并安装？")
                            .arg(published, current),
                        QMessageBox::Yes | QMessageBox::No, d->parentWidget());
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::Yes);
    const int answer = box->exec();
    // A box destroyed during exec, for instance with its parent, counts as "no".
    if (!box)
        return false;
    delete box.data();
    return answer == QMessageBox::Yes;
}

void UpgradeWidgetsUi::beginProgress(std::function<void()> onCancel)
{
    // A second beginProgress replaces the earlier dialog rather than stacking another one.
    delete d->progress.data();
    // Not modal: a modal progress dialog runs events inside setValue, and the monitors may go
    // on working during a download anyway.
    auto *dialog = new QProgressDialog(QStringLiteral("正在下载新版本……"), QStringLiteral("取消"),
                                       0, 0, d->parentWidget());
    dialog->setWindowTitle(boxTitle());
    dialog->setWindowModality(Qt::NonModal);
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    dialog->setMinimumDuration(0);
    // The dialog is the connection's context, so the cancel callback is disconnected when the
    // dialog goes.
    QObject::connect(dialog, &QProgressDialog::canceled, dialog,
                     [cancel = std::move(onCancel)] { cancel(); });
    d->progress = dialog;
    dialog->show();
}

void UpgradeWidgetsUi::setProgress(qint64 received, qint64 total)
{
    if (!d->progress)
        return;
    if (total > 0) {
        // With a known total, progress is shown in thousandths: 512 of 2048 bytes gives 250. min
        // keeps an overshoot at 1000. A maximum of 0 over a minimum of 0 shows a busy indicator.
        d->progress->setMaximum(1000);
        d->progress->setValue(int(std::min<qint64>(received, total) * 1000 / total));
    } else {
        d->progress->setMaximum(0);
    }
}

void UpgradeWidgetsUi::endProgress()
{
    if (d->progress) {
        d->progress->hide();
        d->progress->deleteLater();
    }
    // Cleared even when the dialog is already gone, so that later setProgress calls and the
    // destructor leave it alone.
    d->progress = nullptr;
}

void UpgradeWidgetsUi::showMessage(const QString &text)
{
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::Warning, boxTitle(), text, QMessageBox::Ok, d->parentWidget());
    // Messages may quote a file path: never read it as markup.
    box->setTextFormat(Qt::PlainText);
    box->exec();
    delete box.data();
}
