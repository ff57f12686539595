#pragma once

// The start-up registration: a background thread reads the laboratory's identity and the
// database version, sets up the usage client with them and posts the client data, the start
// event, the tag and the push identifier.

#include "QelvaroSettings.h"

#include <QString>
#include <QThread>

#include <functional>
#include <mutex>

class DbQuery;
class TMyDM;

struct TLibInfo {
    QString LabNumber;
    QString LabName;
    QString CheckUnit;
    QString DbVersion;

    bool operator==(const TLibInfo &) const = default;
};

// The laboratory record. The registration thread writes it while the window's thread reads the
// name, so it is only reached through these calls; each one is atomic with respect to the others.
class TLibInfoGuard {
public:
    TLibInfo Snapshot() const;
    QString LabName() const;
    // Runs Change on the record under the lock.
    void Update(const std::function<void(TLibInfo &)> &Change);
    // Empties every field, as at program start.
    void Clear();

private:
    mutable std::mutex m_lock;
    TLibInfo m_info;
};

// Never destroyed: a registration still running when the process ends may write it.
extern TLibInfoGuard &LibInfo;

// The field's value in the current row as text; "0" for NULL. Throws what the data layer throws
// (unknown column, value without a text form).
QString FieldText(DbQuery &Query, const QString &FieldName);
// The field's value in the current row as a decimal integer; "0" for NULL. Throws when the value
// is not an integer.
QString FieldIntText(DbQuery &Query, const QString &FieldName);

// Both read through DM.SQLQry and swallow database errors: a field that could not be read keeps
// its previous value.
void ReadDbVersion(TMyDM &DM);
void ReadLabInfo(TMyDM &DM);

// The registration thread. Its database reads use a data module of its own, made and destroyed
// on the thread, with the connection settings it was given; the usage client gets the key and
// base address from the same settings.
class TMyThread : public QThread {
    Q_OBJECT
public:
    explicit TMyThread(const QelvaroSettings &Settings = QelvaroSettings::instance());

    // The registration, start to end; never throws.
    void Execute();

protected:
    void run() override;

private:
    const QelvaroSettings m_settings;
};

// The latest registration thread; written only by the thread that starts registrations.
extern TMyThread *RegistrationThread;

// Creates a registration thread, makes it RegistrationThread and starts it; returns at once.
// Thread objects are never freed, so RegistrationThreadExists stays true for the rest of the run.
TMyThread *StartRegistrationThread(const QelvaroSettings &Settings = QelvaroSettings::instance());

// True once a registration thread has been created.
bool RegistrationThreadExists();

// Waits up to Ms milliseconds for every registration thread to end; true when none runs any more.
// Tests and the program's exit use it; the window never does.
bool WaitForRegistration(int Ms);

// The program's way out after its event loop: returns ExitCode when no registration runs any more
// (after a short grace). A registration still blocked on the database or the network would meet
// the process's teardown (Qt, SQL and HTTP globals going away under it), so in that case the
// process ends at once with ExitCode, without running static destructors, as if the thread had
// been stopped with the process.
int FinishRegistrationOrQuit(int ExitCode);
