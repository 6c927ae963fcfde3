// The heap trimmer's thread: trims when freed heap is worth a trim, and no
// more often than a trim pays back.
#include "g_heaptrim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Trims take at most this share of the thread's time.
constexpr int kTimesItsCost = 10;

// The process's resident bytes (0 when not known).
std::size_t ResidentBytes()
{
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

gHeapTrimmer& gHeapTrimmer::Process()
{
    // Never destroyed: threads that outlive main's return may still tell it.
    static gHeapTrimmer* trimmer = new gHeapTrimmer();
    return *trimmer;
}

void gHeapTrimmer::Start(std::chrono::milliseconds period, std::size_t slack, std::size_t keepTop)
{
    if (m_thread.joinable() || !kOwnHeap)
        return;
    m_period = period;
    m_slack = std::max<std::size_t>(slack, 1);
    {
        std::lock_guard<std::mutex> one(m_trimming);
        m_keepTop = keepTop;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = false;
        // What was told before the start is looked at first.
        if (m_freed.load() >= m_slack)
            m_told = true;
    }
    m_thread = std::thread([this] { Run(); });
    m_running.store(true);
}

void gHeapTrimmer::Stop()
{
    if (!m_thread.joinable())
        return;
    m_running.store(false);
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void gHeapTrimmer::Freed(std::size_t bytes)
{
    const std::size_t before = m_freed.fetch_add(bytes);
    if (!m_running.load())
        return;  // counted: a start looks at it
    const std::size_t slack = m_slack.load();
    if (before < slack && before + bytes >= slack) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_told = true;
        }
        m_wake.notify_all();
    }
}

void gHeapTrimmer::Look()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_told = true;
        m_asked = true;
    }
    m_wake.notify_all();
}

bool gHeapTrimmer::TrimIfItPays()
{
    std::chrono::steady_clock::duration earned{};
    return TrimIfItPays(kLookFree, earned);
}

bool gHeapTrimmer::TrimIfItPays(std::size_t least, std::chrono::steady_clock::duration& earned)
{
    using Clock = std::chrono::steady_clock;
    earned = Clock::duration::zero();
    if (!kOwnHeap)
        return false;
    std::lock_guard<std::mutex> one(m_trimming);
    // What a trim can give back is resident memory the heap no longer
    // uses: it can only have grown by what the process's resident size
    // grew since it was lowest after the last trim. (The allocator's own
    // figures walk every free block under the arenas' locks, as a trim
    // does, and count pages given back as free all the same.)
    const std::size_t resident = ResidentBytes();
    if (resident < m_lowest)
        m_lowest = resident;
    if (resident <= m_lowest + least) {
        m_declined.fetch_add(1);
        return false;
    }
    TrimHeld(earned);
    return true;
}

bool gHeapTrimmer::TrimFreed(std::size_t bytes)
{
    if (!kOwnHeap || bytes <= kLookFree)
        return false;
    std::lock_guard<std::mutex> one(m_trimming);
    std::chrono::steady_clock::duration earned{};
    TrimHeld(earned);
    return true;
}

void gHeapTrimmer::TrimHeld(std::chrono::steady_clock::duration& earned)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    ::malloc_trim(m_keepTop);
    earned = (Clock::now() - start) * kTimesItsCost;
    m_trims.fetch_add(1);
    // Whatever it gave back, the next trim waits for the resident size to
    // grow again.
    m_lowest = ResidentBytes();
}

void gHeapTrimmer::Run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point notBefore = Clock::now();
    for (;;) {
        bool asked = false;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait_for(hold, m_period, [this] { return m_stop || m_told; });
            if (m_stop)
                return;
            m_told = false;
            asked = m_asked;
            m_asked = false;
            // A trim waits out the time its last one earned.
            while (!m_stop && Clock::now() < notBefore)
                m_wake.wait_until(hold, notBefore);
            if (m_stop)
                return;
        }
        m_freed.store(0);
        Clock::duration earned{};
        if (TrimIfItPays(asked ? kLookFree : m_slack.load(), earned))
            notBefore = Clock::now() + earned;
    }
}
