/*
 * Turns edits of watched fields into SettingChanged transitions, stamped with the clock's time and
 * the login name and emitted through transition.
 */
#include "SettingChanges.h"

#include "LoginName.h"

#include <QCheckBox>
#include <QLineEdit>

#include <memory>

// An empty clock falls back to the current local time.
SettingChanges::SettingChanges(QObject *parent, Clock clock)
    : QObject(parent),
      m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
{
}

void SettingChanges::watch(QLineEdit *edit, AlarmMonitor m, const QString &caption)
{
    // The value last recorded (or as the window began): what an audit compares against.
    auto committed = std::make_shared<QString>(edit->text());
    // editingFinished fires on each focus loss or Enter, so text that ends up unchanged records
    // nothing. For example, 5 edited to 8 records "caption：5 → 8", and 8 becomes the new baseline.
    connect(edit, &QLineEdit::editingFinished, this, [this, edit, m, caption, committed] {
        if (edit->text() == *committed)
            return;
        record(m, QStringLiteral("%1：%2 → %3").arg(caption, *committed, edit->text()));
        *committed = edit->text();
    });
}

void SettingChanges::watch(QCheckBox *box, AlarmMonitor m)
{
    connect(box, &QCheckBox::toggled, this, [this, box, m](bool on) {
        // The old state is taken as the opposite of the new one, since toggled fires only on a
        // change.
        record(m, QStringLiteral("%1：%2 → %3")
                      .arg(box->text(), on ? QStringLiteral("关") : QStringLiteral("开"),
                           on ? QStringLiteral("开") : QStringLiteral("关")));
    });
}

void SettingChanges::record(AlarmMonitor m, const QString &detail)
{
    AlarmTransition t;
    t.at = m_clock();
    t.monitor = m;
    t.kind = AlarmEventKind::SettingChanged;
    t.detail = detail;
    t.user = LoginName();
    emit transition(t);
}
