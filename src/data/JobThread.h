#pragma once

#include <QObject>

#include <functional>
#include <memory>

// A thread of its own that runs jobs one after the other in the order given, so that work taking
// seconds (a monitor's statements, a recording) never holds the window. The caller hears of a
// finished job through finished(), on its own thread; what the job produced is handed over by
// the job's own shared state, which the lock here orders: whatever the job wrote before it
// ended is visible once finished() has been received.
class JobThread : public QObject {
    Q_OBJECT
public:
    explicit JobThread(QObject *parent = nullptr);
    // Waits for the jobs already given (see shutDown).
    ~JobThread() override;

    // Queues the job; returns its ticket, counting up from 1.
    quint64 run(std::function<void()> job);
    // Jobs queued and not yet finished.
    int pending() const;
    // From inside a running job: its owner hears reached(ticket), in order with finished(), while
    // the job goes on. What the job wrote before is visible then; what it writes after is not
    // the owner's to read until finished(). Outside a job: nothing.
    static void announce();
    // Drops the jobs not yet started, calls hurry (from this thread) so that a running job can
    // end sooner, and waits for the running one. No job runs afterwards.
    void shutDown(const std::function<void()> &hurry = {});

signals:
    // A running job announced a point of its own (see announce()).
    void reached(quint64 ticket);
    // A job ended (also when it threw: what it threw is dropped).
    void finished(quint64 ticket);

private:
    // Queued by name from the worker, so the call is built inside Qt: the race checker cannot
    // follow Qt's hand-over of one built in our code.
    Q_INVOKABLE void deliver();
    // Under the state's lock.
    void tell(quint64 ticket, bool finished);

    struct State;
    std::shared_ptr<State> m_state;
};
