// The log writer thread, rotation of log files and the echo to the shell.
#include "nr_log_writer.h"

#include "g_util.h"
#include "nr_api_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// True while the current thread runs a pass: a callback that logs then only
// queues, and the pass it runs in picks the entry up.
thread_local bool t_inPass = false;

struct PassMark {
    bool previous;
    PassMark() : previous(t_inPass) { t_inPass = true; }
    ~PassMark() { t_inPass = previous; }
};

}  // namespace

nrLogThread& nrLogThread::Get()
{
    // Never destroyed: threads that log during process exit may still use it.
    static nrLogThread* writer = new nrLogThread();
    return *writer;
}

nrLogThread::nrLogThread() : m_wake(false) {}

nrLogThread::~nrLogThread() = default;

void nrLogThread::StartWriter()
{
    bool started;
    {
        SimpleLockGuard guard(m_queueLock);
        m_stop = false;
        m_accepting = true;
        started = Start();
        if (!started) m_accepting = false;
        else if (!m_queue.empty()) m_wake.set();
    }
    if (!started) RunPassesInline();
}

void nrLogThread::StopWriter()
{
    {
        SimpleLockGuard guard(m_queueLock);
        m_accepting = false;
        m_stop = true;
        m_wake.set();
    }
    if (pthread_equal(ThreadId(), pthread_self())) return;  // stopped from a callback
    while (ThreadActive()) g_sleepimp(1);
    // Whatever reached the queue after the writer's last look.
    RunPassesInline();
}

void nrLogThread::Enqueue(nrSysLog* log)
{
    {
        SimpleLockGuard guard(m_queueLock);
        // A log waits in the queue once, and the writer is woken once for
        // a queue that fills: the queue is emptied and the wake reset
        // together (TakeBatch), so a queue that holds anything has its wake
        // set already. (A wake per entry made a manager that loads ten
        // thousand jobs, with a debug line for each, spend a tenth of its
        // start waking the writer.)
        const bool wasEmpty = m_queue.empty();
        if (std::find(m_queue.begin(), m_queue.end(), log) == m_queue.end())
            m_queue.push_back(log);
        if (m_accepting) {
            if (wasEmpty)
                m_wake.set();
            return;
        }
    }
    if (!t_inPass) RunPassesInline();
}

void nrLogThread::WithProcessingLock(const std::function<void()>& fn)
{
    if (t_inPass) {  // a callback of this thread's pass: the lock is ours already
        fn();
        return;
    }
    SimpleLockGuard guard(m_processing);
    PassMark mark;
    fn();
}

void nrLogThread::Forget(nrSysLog* log)
{
    SimpleLockGuard guard(m_queueLock);
    m_queue.erase(std::remove(m_queue.begin(), m_queue.end(), log), m_queue.end());
}

std::vector<nrSysLog*> nrLogThread::TakeBatch()
{
    SimpleLockGuard guard(m_queueLock);
    std::vector<nrSysLog*> batch;
    for (nrSysLog* log : m_queue)
        if (std::find(batch.begin(), batch.end(), log) == batch.end()) batch.push_back(log);
    m_queue.clear();
    m_wake.reset();
    return batch;
}

void nrLogThread::RunPassesInline()
{
    SimpleLockGuard guard(m_processing);
    PassMark mark;
    for (;;) {
        std::vector<nrSysLog*> batch = TakeBatch();
        if (batch.empty()) break;
        for (nrSysLog* log : batch) log->processPending();
    }
}

void nrLogThread::Run()
{
    for (;;) {
        m_wake.wait();
        {
            SimpleLockGuard guard(m_processing);
            PassMark mark;
            for (nrSysLog* log : TakeBatch()) log->processPending();
        }
        {
            SimpleLockGuard guard(m_queueLock);
            if (m_stop && m_queue.empty()) return;
            if (m_stop) continue;
        }
        // Entries of a burst gather meanwhile and go in one pass: a writer
        // woken for every entry made the thread that logs wake it once per
        // line (a manager loading ten thousand jobs logs a line for each).
        g_sleepimp(1);
    }
}

bool nrRotateLogFiles(const std::string& path, int depth, std::vector<std::string>* errors)
{
    auto copyName = [&](int n) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s.%d", path.c_str(), n);
        return std::string(name);
    };
    auto failure = [&](const char* format, const std::string& a, const std::string* b) {
        char sys[256];
        gSysError(sys);
        char text[8192];
        if (b)
            std::snprintf(text, sizeof text, format, a.c_str(), b->c_str(), sys);
        else
            std::snprintf(text, sizeof text, format, a.c_str(), sys);
        errors->push_back(text);
    };

    std::string oldest = copyName(depth - 1);
    if (gIsFile(oldest.c_str()) && std::remove(oldest.c_str()) != 0)
        failure("Error removing %s: %s.", oldest, nullptr);

    // From the second oldest down: renaming onto an existing copy replaces
    // it, so a copy that could not be removed never pushes the count over.
    bool liveGone = true;
    for (int n = depth - 2; n >= 0; --n) {
        std::string from = n == 0 ? path : copyName(n);
        std::string to = copyName(n + 1);
        if (!gIsFile(from.c_str())) continue;
        if (!g_move(from.c_str(), to.c_str())) {
            failure("Error renaming %s to %s: %s.", from, &to);
            if (n == 0) liveGone = false;
        }
    }
    return liveGone;
}

nrLogEcho nrCurrentLogEcho()
{
    static std::mutex& lock = *new std::mutex;  // outlives process exit
    static bool checked = false;
    static bool on = false;
    static int level = -1;

    std::lock_guard guard(lock);
    if (!checked) {
        checked = true;
        on = std::getenv("TS_MSG_ECHO_TO_SHELL") != nullptr;
    }
    if (on && level == -1) {
        const char* value = std::getenv("TS_MSG_ECHO_TO_SHELL");
        if (!value) {
            on = false;
        } else {
            static const struct {
                const char* name;
                int level;
            } kLevels[] = {{"error", 1}, {"warn", 2}, {"info", 4}, {"debug", 8}, {"debugex", 16}};
            level = 0;
            for (const auto& l : kLevels)
                if (strcasecmp(value, l.name) == 0) level = l.level;
            if (level == 0) {
                std::fprintf(stderr, "WARNING: Unknown message level: '%s'; defaulting to info.\n", value);
                level = 4;
            }
        }
    }
    return {on, level};
}
