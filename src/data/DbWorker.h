#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A thread of its own for one connection's driver calls. Every driver call on the connection
// runs there, in the order given, so a driver that never returns (a server that stopped
// answering while the connection stays open: libpq and ODBC have no receive time-out) holds that
// thread only. The caller waits for a call at most a bound; a call still running then is left
// to the thread, and until it has returned every later call is refused at once instead of
// queueing behind it: one stuck thread per connection at most.
//
// A job runs on the worker thread and may outlive the caller's wait: it must own everything it
// touches (capture by value or shared pointer), never the caller's stack or objects.
class DbWorker {
public:
    DbWorker();
    // Lets the jobs already given run, then ends the thread. A thread still inside a call that
    // was given up on is not waited for: it ends by itself once the call returns.
    ~DbWorker();
    DbWorker(const DbWorker &) = delete;
    DbWorker &operator=(const DbWorker &) = delete;

    enum class Outcome {
        Done,     // the job ran; what it wrote is visible to the caller
        TimedOut, // the job is still running and is now left to the thread
        Busy,     // a job given up on earlier is still running: this one was not started
    };
    Outcome call(std::function<void()> job, std::chrono::milliseconds bound);
    // Queues the job behind the others without waiting (also while a call is stuck).
    void post(std::function<void()> job);
    // A job given up on is still running.
    bool stuck() const;
    // From any thread: a caller waiting now stops waiting (TimedOut, the job left to the
    // thread, so the caller's next calls are refused until it returns), as when closing.
    void giveUpWaits();

    // Worker threads of this process still running, those left behind by a stuck call included.
    static int runningThreads();
    // Waits up to `bound` for every worker thread to end; true when none runs any more.
    static bool waitForAll(std::chrono::milliseconds bound);

    struct State; // shared with the thread, which may outlive this object

private:
    std::shared_ptr<State> m_state;
};
