// The heap trimmer's thread: trims when freed heap is worth a trim, and no
// more often than a trim pays back.
#include "g_heaptrim.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnHeap = false;  // the sanitizer's allocator replaces the heap
#else
constexpr bool kOwnHeap = true;
#endif

// Trims take at most this share of the thread's time.
constexpr int kTimesItsCost = 50;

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
    m_keepTop = keepTop;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = false;
    }
    m_thread = std::thread([this] { Run(); });
}

void gHeapTrimmer::Stop()
{
    if (!m_thread.joinable())
        return;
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
    if (before < m_slack && before + bytes >= m_slack && m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_told = true;
        }
        m_wake.notify_all();
    }
}

void gHeapTrimmer::Run()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point notBefore = Clock::now();
    // The free heap when a trim last gave back too little (0: none did).
    std::size_t paidNothingAt = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait_for(hold, m_period, [this] { return m_stop || m_told; });
            if (m_stop)
                return;
            m_told = false;
            // A trim waits out the time its last one earned.
            while (!m_stop && Clock::now() < notBefore)
                m_wake.wait_until(hold, notBefore);
            if (m_stop)
                return;
        }
        m_freed.store(0);
        // Free bytes of every arena, less the main heap's top as far as it
        // is kept: the trim leaves that top.
        const struct mallinfo2 info = ::mallinfo2();
        const std::size_t kept = std::min(info.keepcost, m_keepTop);
        const std::size_t free = info.fordblks > kept ? info.fordblks - kept : 0;
        if (free <= m_slack || (paidNothingAt != 0 && free < paidNothingAt + m_slack)) {
            m_declined.fetch_add(1);
            continue;
        }
        const std::size_t before = ResidentBytes();
        const Clock::time_point start = Clock::now();
        ::malloc_trim(m_keepTop);
        const Clock::time_point end = Clock::now();
        const std::size_t after = ResidentBytes();
        m_trims.fetch_add(1);
        notBefore = end + (end - start) * kTimesItsCost;
        const std::size_t gave = before > after ? before - after : 0;
        paidNothingAt = gave < m_slack / 4 ? free : 0;
    }
}
