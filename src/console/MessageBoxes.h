#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

// Every modal box of the console goes through here, so a test can take the boxes instead of
// the screen and never block.
namespace MessageBoxes {

enum class Icon { None, Information, Warning, Critical, Question };

struct Box {
    QString title;
    QString text;
    Icon icon = Icon::None;
};

// A box with one OK button; returns when it has been closed (or at once under a test hook).
void show(QWidget *parent, const QString &text, Icon icon = Icon::None);

// The same box without waiting for it: for news that must not hold the window (a timer's
// handler, a worker's report). Goes to the test hook like the others.
void notify(QWidget *parent, const QString &text, Icon icon = Icon::Information);

// A question with "acceptText" and 取消, 取消 the default (Enter and Escape both cancel).
// True when accepted.
bool confirm(QWidget *parent, const QString &text, const QString &acceptText);

// Asks for a short comment. False when cancelled; with `required`, an empty comment cannot be
// accepted.
bool askComment(QWidget *parent, const QString &text, bool required, QString *comment);

// While a box hook is set, questions show nothing and are not handed to the hook: they are
// answered from here (default: accepted, no comment) and counted.
void setTestAnswer(bool accept, const QString &comment = {});
int questionsAsked();
QString lastQuestion();

// The application's default error report: the error's text with an error icon. A full stop is
// added when the text ends in a character above '.'.
void showException(const std::exception &e);
void showException(const QString &message);
QString exceptionText(const QString &message);

// Title of every box: the program file's name without its extension.
QString defaultTitle();

// While a hook is set, boxes are handed to it and nothing is shown. An empty function removes
// it. Returns the previous hook.
using Hook = std::function<void(const Box &)>;
Hook setTestHook(Hook hook);

} // namespace MessageBoxes
