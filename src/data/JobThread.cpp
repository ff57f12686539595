#include "JobThread.h"

#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {
// The job thread this thread is, for announce().
thread_local JobThread *t_owner = nullptr;
} // namespace

struct JobThread::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<quint64, std::function<void()>>> queue;
    struct Event {
        quint64 ticket;
        bool finished; // else a point the job announced
    };
    std::deque<Event> events; // not yet told to the owner
    quint64 running = 0;     // the job now running, 0: none
    quint64 given = 0;
    int pending = 0;
    bool stop = false;
    bool announcing = false; // a wake-up is already on its way to the owner's thread
    std::thread thread;
};

JobThread::JobThread(QObject *parent) : QObject(parent), m_state(std::make_shared<State>())
{
    State *s = m_state.get();
    s->thread = std::thread([this, s] {
        t_owner = this;
        std::unique_lock lk(s->lock);
        for (;;) {
            s->wake.wait(lk, [&] { return s->stop || !s->queue.empty(); });
            if (s->queue.empty())
                return;
            auto [ticket, job] = std::move(s->queue.front());
            s->queue.pop_front();
            s->running = ticket;
            lk.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr; // what it captured goes here, not under the lock
            lk.lock();
            s->running = 0;
            tell(ticket, true);
        }
    });
}

void JobThread::announce()
{
    if (!t_owner)
        return;
    State *s = t_owner->m_state.get();
    std::lock_guard g(s->lock);
    t_owner->tell(s->running, false);
}

void JobThread::tell(quint64 ticket, bool finished)
{
    m_state->events.push_back({ticket, finished});
    // One wake-up at a time: the data goes by the queue above, never by the event.
    if (!m_state->announcing && !m_state->stop) {
        m_state->announcing = true;
        QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
    }
}

JobThread::~JobThread()
{
    shutDown();
}

quint64 JobThread::run(std::function<void()> job)
{
    std::lock_guard g(m_state->lock);
    const quint64 ticket = ++m_state->given;
    if (m_state->stop)
        return ticket;
    m_state->queue.emplace_back(ticket, std::move(job));
    ++m_state->pending;
    m_state->wake.notify_one();
    return ticket;
}

int JobThread::pending() const
{
    std::lock_guard g(m_state->lock);
    return m_state->pending;
}

void JobThread::shutDown(const std::function<void()> &hurry)
{
    std::thread t;
    {
        std::lock_guard g(m_state->lock);
        m_state->stop = true;
        m_state->pending -= int(m_state->queue.size());
        m_state->queue.clear();
        t = std::move(m_state->thread);
    }
    m_state->wake.notify_all();
    if (!t.joinable())
        return;
    if (hurry)
        hurry();
    t.join();
}

void JobThread::deliver()
{
    std::deque<State::Event> events;
    {
        std::lock_guard g(m_state->lock);
        m_state->announcing = false;
        events.swap(m_state->events);
        for (const State::Event &e : events)
            m_state->pending -= e.finished;
    }
    for (const State::Event &e : events) {
        if (e.finished)
            emit finished(e.ticket);
        else
            emit reached(e.ticket);
    }
}
