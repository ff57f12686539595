#pragma once

#include <QApplication>

#include <functional>

// The application object. An error that no handler catches ends up here and is shown as the
// default error box; the loop and every timer go on.
class ConsoleApplication : public QApplication {
    Q_OBJECT
public:
    ConsoleApplication(int &argc, char **argv);
    ~ConsoleApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;
};

// Runs a window handler so that whatever it throws is shown as the default error box instead of
// unwinding through Qt.
void RunHandler(const std::function<void()> &handler);

// Sends the alarm unit's mixer messages to a plain modal box with one OK button.
void InstallAlarmMessageBoxes();
