#include "UnRegistration.h"

#include "MonitorStatements.h"
#include "UnUmsAgent.h"
#include "Un_MyDM.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

using namespace Qt::StringLiterals;

TLibInfoGuard &LibInfo = *new TLibInfoGuard;
TMyThread *RegistrationThread = nullptr;

namespace {

// A registration that is just finishing its last report may do so before the program leaves.
constexpr int ExitGraceMs = 500;
// Hosts other than the program (test programs) get longer at their application's teardown:
// their registrations talk to loopback peers and end quickly.
constexpr int TeardownWaitMs = 30000;

// Registrations counted from their start to the end of their run(), so waiting for the count to
// reach zero orders everything a registration wrote before whatever the waiter does next.
struct RunningRegistrations {
    std::mutex lock;
    std::condition_variable ended;
    int count = 0;
    // Every thread object ever made, reachable for the whole run (they are never freed).
    QList<TMyThread *> threads;
    bool teardownHooked = false;
};

RunningRegistrations &running()
{
    static RunningRegistrations *r = new RunningRegistrations;
    return *r;
}

void waitAtApplicationTeardown()
{
    if (WaitForRegistration(TeardownWaitMs))
        return;
    std::fputs("registration thread still running at exit\n", stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

// ---- The laboratory record -------------------------------------------------------------------

TLibInfo TLibInfoGuard::Snapshot() const
{
    std::lock_guard guard(m_lock);
    return m_info;
}

QString TLibInfoGuard::LabName() const
{
    std::lock_guard guard(m_lock);
    return m_info.LabName;
}

void TLibInfoGuard::Update(const std::function<void(TLibInfo &)> &Change)
{
    std::lock_guard guard(m_lock);
    Change(m_info);
}

void TLibInfoGuard::Clear()
{
    std::lock_guard guard(m_lock);
    m_info = TLibInfo{};
}

// ---- Reading the database --------------------------------------------------------------------

QString FieldText(DbQuery &Query, const QString &FieldName)
{
    const DbField f = Query.fieldByName(FieldName);
    return f.isNull() ? u"0"_s : f.asString();
}

QString FieldIntText(DbQuery &Query, const QString &FieldName)
{
    const DbField f = Query.fieldByName(FieldName);
    return f.isNull() ? u"0"_s : QString::number(f.asInteger());
}

void ReadDbVersion(TMyDM &DM)
{
    DbQuery &q = DM.SQLQry;
    q.close();
    q.setSql(SqlDbVersion);
    try {
        q.open();
        QString version = FieldText(q, u"C_VERSION"_s);
        LibInfo.Update([&](TLibInfo &l) { l.DbVersion = std::move(version); });
        q.close();
    } catch (...) {
        // The version stays as it was; the registration goes on without it.
        q.close();
    }
}

void ReadLabInfo(TMyDM &DM)
{
    DbQuery &q = DM.SQLQry;
    q.close();
    q.setSql(SqlLabInfo);
    try {
        q.open();
        // Field by field: what was read before a failure is kept.
        QString name = FieldText(q, u"C_LAB"_s);
        LibInfo.Update([&](TLibInfo &l) { l.LabName = std::move(name); });
        QString number = FieldIntText(q, u"N_LAB"_s);
        LibInfo.Update([&](TLibInfo &l) { l.LabNumber = std::move(number); });
        QString unit = FieldText(q, u"C_CHECKUNIT"_s);
        LibInfo.Update([&](TLibInfo &l) { l.CheckUnit = std::move(unit); });
        q.close();
    } catch (...) {
        q.close();
    }
}

// ---- The thread ------------------------------------------------------------------------------

TMyThread::TMyThread(const QelvaroSettings &Settings) : m_settings(Settings)
{
    setObjectName(u"Registration"_s);
}

void TMyThread::Execute()
{
    try {
        {
            // A connection of the thread's own: Qt connections belong to the thread that made
            // them, and the window's monitors keep theirs.
            TMyDM dm(m_settings);
            ReadDbVersion(dm);
            ReadLabInfo(dm);
        }
        UmsAgent::InitMachineInfo();
        UmsAgent::SetPostClientDataOnUrl(true);
        UmsAgent::SetAppKey(m_settings.usageAppKey);
        const TLibInfo lab = LibInfo.Snapshot();
        UmsAgent::SetModuleName(lab.LabName + u'[' + lab.LabNumber + u']');
        UmsAgent::SetBaseUrl(m_settings.usageBaseUrl);
        UmsAgent::PostEvent(u"login"_s, u"Qelvaro-开启"_s);
        UmsAgent::PostTag(LibInfo.Snapshot().DbVersion);
        UmsAgent::PostPushId(u"8"_s);
    } catch (...) {
        // Nothing of the registration is ever shown to the user; it just ends.
    }
}

void TMyThread::run()
{
    Execute();
    RunningRegistrations &r = running();
    std::lock_guard guard(r.lock);
    --r.count;
    r.ended.notify_all();
}

TMyThread *StartRegistrationThread(const QelvaroSettings &Settings)
{
    auto *thread = new TMyThread(Settings);
    RunningRegistrations &r = running();
    {
        std::lock_guard guard(r.lock);
        r.threads.append(thread);
        ++r.count;
        if (!r.teardownHooked && QCoreApplication::instance()) {
            r.teardownHooked = true;
            qAddPostRoutine(&waitAtApplicationTeardown);
        }
    }
    RegistrationThread = thread;
    thread->start();
    return thread;
}

bool RegistrationThreadExists()
{
    return RegistrationThread != nullptr;
}

bool WaitForRegistration(int Ms)
{
    const QDeadlineTimer deadline(Ms);
    QList<TMyThread *> threads;
    {
        RunningRegistrations &r = running();
        std::unique_lock guard(r.lock);
        if (!r.ended.wait_for(guard, std::chrono::milliseconds(deadline.remainingTime()),
                              [&r] { return r.count == 0; }))
            return false;
        threads = r.threads;
    }
    // Past run(): let each thread also leave Qt's own thread bookkeeping.
    for (TMyThread *t : std::as_const(threads)) {
        if (!t->wait(deadline))
            return false;
    }
    return true;
}

int FinishRegistrationOrQuit(int ExitCode)
{
    if (WaitForRegistration(ExitGraceMs))
        return ExitCode;
    std::fflush(nullptr);
    std::_Exit(ExitCode);
}
