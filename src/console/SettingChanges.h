#pragma once

#include "AlarmTransition.h"

#include <QObject>

#include <functional>

class QCheckBox;
class QLineEdit;

// Who changed what in the window, for the alarm history: a threshold, period or count once its
// edit is left (not at every keystroke), and a monitor switched on or off, each as a
// SettingChanged record with the login name and "caption: old → new".
class SettingChanges : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    explicit SettingChanges(QObject *parent = nullptr, Clock clock = {});

    void watch(QLineEdit *edit, AlarmMonitor m, const QString &caption);
    void watch(QCheckBox *box, AlarmMonitor m);

signals:
    void transition(const AlarmTransition &t);

private:
    void record(AlarmMonitor m, const QString &detail);

    Clock m_clock;
};
