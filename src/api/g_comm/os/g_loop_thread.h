// LoopThreadMark: remembers which thread runs a main loop, so that functions
// that only the loop may call can check it.
//
// Thread contract: the loop's thread calls Enter when the loop starts and
// Leave when it ends (LoopThreadScope does both); any thread may ask. While
// no loop runs, any one thread may stand in for it (a close after the loop
// ended, a test driving one pass), so the check passes then.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cassert>

class LoopThreadMark {
public:
    void Enter()
    {
        m_thread.store(pthread_self());
        m_running.store(true);
    }
    void Leave() { m_running.store(false); }

    // True when no loop runs or the caller is the loop's thread.
    bool InLoopThread() const
    {
        return !m_running.load() || pthread_equal(m_thread.load(), pthread_self()) != 0;
    }
    // Debug builds (NDEBUG not defined) abort when a loop runs on another
    // thread than the caller's; release builds check nothing.
    void AssertInLoopThread() const
    {
        assert(InLoopThread() && "only the main loop's thread may call this");
    }

private:
    std::atomic<pthread_t> m_thread{};
    std::atomic<bool> m_running{false};
};

// Marks the calling thread as the loop's thread for a scope.
class LoopThreadScope {
public:
    explicit LoopThreadScope(LoopThreadMark& mark) : m_mark(mark) { m_mark.Enter(); }
    ~LoopThreadScope() { m_mark.Leave(); }

    LoopThreadScope(const LoopThreadScope&) = delete;
    LoopThreadScope& operator=(const LoopThreadScope&) = delete;

private:
    LoopThreadMark& m_mark;
};
