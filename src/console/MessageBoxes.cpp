/*
 * Builds the console's boxes so that a test hook can stand in for the screen. While a hook is set,
 * show and notify hand it a Box, and confirm and askComment answer from a static TestAnswer and
 * count the question. Real boxes take their title from defaultTitle and show their text as plain
 * text, so quoted input never turns into markup.
 */
#include "MessageBoxes.h"

#include "SysUtils.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace MessageBoxes {

namespace {
Hook &hookRef()
{
    static Hook h;
    return h;
}

// The answer questions get while a hook is set: accepted with no comment until setTestAnswer
// changes it. asked and last record how many questions were put and the latest text.
struct TestAnswer {
    bool accept = true;
    QString comment;
    int asked = 0;
    QString last;
};
TestAnswer &testAnswer()
{
    static TestAnswer a;
    return a;
}

QMessageBox::Icon boxIcon(Icon icon)
{
    switch (icon) {
    case Icon::None: return QMessageBox::NoIcon;
    case Icon::Information: return QMessageBox::Information;
    case Icon::Warning: return QMessageBox::Warning;
    case Icon::Critical: return QMessageBox::Critical;
    case Icon::Question: return QMessageBox::Question;
    }
    // Reached only for a value outside the enumerators.
    return QMessageBox::NoIcon;
}
} // namespace

QString defaultTitle()
{
    const QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty())
        return QCoreApplication::applicationName();
    // completeBaseName drops only the last suffix: a program file named console.app.exe gives the
    // title console.app.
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
    mb.setIcon(boxIcon(icon));
    mb.exec();
}

QString exceptionText(const QString &message)
{
    // Compares the last code unit with '.': "Disk full" becomes "Disk full.", while "Done." and
    // "Stop!" stay as they are because '.' and '!' are not above it. Chinese text such as 失败 ends
    // above '.' and gets a full stop.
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
    // Allocated on the heap and deleted on close, because the function returns as soon as the box
    // is shown.
    auto *mb = new QMessageBox(parent);
    mb->setAttribute(Qt::WA_DeleteOnClose);
    mb->setWindowTitle(box.title);
    mb->setTextFormat(Qt::PlainText);
    mb->setText(text);
    mb->setStandardButtons(QMessageBox::Ok);
    mb->setIcon(boxIcon(icon));
    mb->setModal(false);
    mb->show();
}

void showException(const QString &message)
{
    // With no active window, the box gets no parent.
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

bool confirm(QWidget *parent, const QString &text, const QString &acceptText)
{
    Box box{defaultTitle(), text, Icon::Question};
    if (hookRef()) {
        ++testAnswer().asked;
        testAnswer().last = text;
        return testAnswer().accept;
    }
    QMessageBox mb(parent);
    mb.setWindowTitle(box.title);
    mb.setTextFormat(Qt::PlainText);
    mb.setText(text);
    mb.setIcon(QMessageBox::Question);
    QPushButton *accept = mb.addButton(acceptText, QMessageBox::AcceptRole);
    QPushButton *cancel = mb.addButton(QMessageBox::Cancel);
    mb.setDefaultButton(cancel);
    mb.setEscapeButton(cancel);
    mb.exec();
    // Closing the box any other way counts as cancel, so only the accept button yields true.
    return mb.clickedButton() == accept;
}

bool askComment(QWidget *parent, const QString &text, bool required, QString *comment)
{
    Box box{defaultTitle(), text, Icon::Question};
    if (hookRef()) {
        TestAnswer &a = testAnswer();
        ++a.asked;
        a.last = text;
        // A required question with a blank or all-space test comment is refused like a cancel;
        // *comment is left untouched whenever false is returned.
        if (!a.accept || (required && a.comment.trimmed().isEmpty()))
            return false;
        *comment = a.comment.trimmed();
        return true;
    }
    QDialog d(parent);
    d.setWindowTitle(box.title);
    auto *lay = new QVBoxLayout(&d);
    auto *label = new QLabel(text, &d);
    label->setTextFormat(Qt::PlainText);
    lay->addWidget(label);
    auto *edit = new QLineEdit(&d);
    edit->setMaxLength(500);
    edit->setMinimumWidth(360);
    lay->addWidget(edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
    lay->addWidget(buttons);
    QPushButton *ok = buttons->button(QDialogButtonBox::Ok);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    if (required) {
        ok->setEnabled(false);
        // Ok stays disabled while the text is empty or only spaces.
        QObject::connect(edit, &QLineEdit::textChanged, ok,
                         [ok](const QString &t) { ok->setEnabled(!t.trimmed().isEmpty()); });
    }
    if (d.exec() != QDialog::Accepted)
        return false;
    *comment = edit->text().trimmed();
    return true;
}

void setTestAnswer(bool accept, const QString &comment)
{
    testAnswer().accept = accept;
    testAnswer().comment = comment;
}

int questionsAsked()
{
    return testAnswer().asked;
}

QString lastQuestion()
{
    return testAnswer().last;
}

Hook setTestHook(Hook hook)
{
    // The previous hook is handed back so a test can put it back when it ends.
    Hook old = std::move(hookRef());
    hookRef() = std::move(hook);
    return old;
}

} // namespace MessageBoxes
