#include "MessageBoxes.h"

#include "SysUtils.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace MessageBoxes {

namespace {
Hook &hookRef()
{
    static Hook h;
    return h;
}
} // namespace

QString defaultTitle()
{
    const QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty())
        return QCoreApplication::applicationName();
    return QFileInfo(path).completeBaseName();
}

void show(QWidget *parent, const QString &text, Icon icon)
{
    Box box{defaultTitle(), text, icon};
    if (const Hook &h = hookRef()) {
        h(box);
        return;
    }
    QMessageBox mb(parent);
    mb.setWindowTitle(box.title);
    // Error texts quote what was typed: "<b>5" must show as typed, not as markup.
    mb.setTextFormat(Qt::PlainText);
    mb.setText(text);
    mb.setStandardButtons(QMessageBox::Ok);
    switch (icon) {
    case Icon::None:
        mb.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Information:
        mb.setIcon(QMessageBox::Information);
        break;
    case Icon::Critical:
        mb.setIcon(QMessageBox::Critical);
        break;
    }
    mb.exec();
}

QString exceptionText(const QString &message)
{
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void notify(QWidget *parent, const QString &text, Icon icon)
{
    Box box{defaultTitle(), text, icon};
    if (const Hook &h = hookRef()) {
        h(box);
        return;
    }
    auto *mb = new QMessageBox(parent);
    mb->setAttribute(Qt::WA_DeleteOnClose);
    mb->setWindowTitle(box.title);
    mb->setTextFormat(Qt::PlainText);
    mb->setText(text);
    mb->setStandardButtons(QMessageBox::Ok);
    mb->setIcon(icon == Icon::Critical      ? QMessageBox::Critical
                : icon == Icon::Information ? QMessageBox::Information
                                            : QMessageBox::NoIcon);
    mb->setModal(false);
    mb->show();
}

void showException(const QString &message)
{
    QWidget *parent = QApplication::activeWindow();
    show(parent, exceptionText(message), Icon::Critical);
}

void showException(const std::exception &e)
{
    // what() ends at the first NUL; the program's own errors keep the whole text.
    if (const auto *own = dynamic_cast<const Exception *>(&e))
        showException(own->message());
    else
        showException(QString::fromUtf8(e.what()));
}

Hook setTestHook(Hook hook)
{
    Hook old = std::move(hookRef());
    hookRef() = std::move(hook);
    return old;
}

} // namespace MessageBoxes
