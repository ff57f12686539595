#include "DbWorker.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Counts worker threads from their start to the end of their function, so a program can wait
// for one left behind by a stuck call before its globals go away.
struct Census {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
};

Census &census()
{
    // Never destroyed: a thread left behind may end after static destruction has begun.
    static Census *c = new Census;
    return *c;
}

} // namespace

struct DbWorker::State {
    std::mutex lock;
    std::condition_variable wake; // the thread: a job or the stop
    std::condition_variable done; // callers: a job finished
    std::deque<std::pair<std::uint64_t, std::function<void()>>> queue;
    std::uint64_t given = 0;     // number of the last job queued
    std::uint64_t finished = 0;  // number of the last job finished (jobs run in order)
    std::uint64_t abandoned = 0; // number of the last job a caller gave up on
    bool stop = false;
    std::uint64_t givenUpTo = 0; // callers of jobs up to this number stopped waiting
    std::thread thread;
};

namespace {

void runWorker(std::shared_ptr<DbWorker::State> s)
{
    std::unique_lock lk(s->lock);
    for (;;) {
        s->wake.wait(lk, [&] { return s->stop || !s->queue.empty(); });
        if (s->queue.empty())
            break;
        auto [number, job] = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        job();
        job = nullptr; // what it captured goes here, not under the lock
        lk.lock();
        s->finished = number;
        s->done.notify_all();
    }
    lk.unlock();
    s.reset();
    Census &c = census();
    std::lock_guard g(c.lock);
    --c.running;
    c.ended.notify_all();
}

} // namespace

DbWorker::DbWorker() : m_state(std::make_shared<State>())
{
    {
        std::lock_guard g(census().lock);
        ++census().running;
    }
    m_state->thread = std::thread(runWorker, m_state);
}

DbWorker::~DbWorker()
{
    std::thread t;
    bool stuck = false;
    {
        std::lock_guard g(m_state->lock);
        m_state->stop = true;
        stuck = m_state->abandoned > m_state->finished;
        t = std::move(m_state->thread);
    }
    m_state->wake.notify_all();
    if (stuck)
        t.detach();
    else
        t.join();
}

DbWorker::Outcome DbWorker::call(std::function<void()> job, std::chrono::milliseconds bound)
{
    State &s = *m_state;
    std::unique_lock lk(s.lock);
    if (s.abandoned > s.finished)
        return Outcome::Busy;
    const std::uint64_t number = ++s.given;
    s.queue.emplace_back(number, std::move(job));
    s.wake.notify_one();
    s.done.wait_for(lk, bound, [&] { return s.finished >= number || s.givenUpTo >= number; });
    if (s.finished >= number)
        return Outcome::Done;
    s.abandoned = number;
    return Outcome::TimedOut;
}

void DbWorker::post(std::function<void()> job)
{
    State &s = *m_state;
    std::lock_guard g(s.lock);
    s.queue.emplace_back(++s.given, std::move(job));
    s.wake.notify_one();
}

bool DbWorker::stuck() const
{
    std::lock_guard g(m_state->lock);
    return m_state->abandoned > m_state->finished;
}

void DbWorker::giveUpWaits()
{
    {
        std::lock_guard g(m_state->lock);
        m_state->givenUpTo = m_state->given;
    }
    m_state->done.notify_all();
}

int DbWorker::runningThreads()
{
    std::lock_guard g(census().lock);
    return census().running;
}

bool DbWorker::waitForAll(std::chrono::milliseconds bound)
{
    Census &c = census();
    std::unique_lock lk(c.lock);
    return c.ended.wait_for(lk, bound, [&] { return c.running == 0; });
}
