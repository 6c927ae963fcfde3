// The manager's allocator settings (allocator.cpp): made before main runs;
// the heap reserve is also callable on its own for the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// The part of the heap given over to huge pages; empty when none was.
struct qvHeapRange {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

// Grows the heap by `reserve` bytes of address space at once and advises
// the kernel to back it with huge pages. Does nothing under a sanitizer,
// whose allocator replaces the heap.
qvHeapRange qvReserveHugePageHeap(std::size_t reserve);

// The reserve made before main, empty when none was.
qvHeapRange qvStartReserve();

// The stop of a background thread of this file: the thread waits on it
// between its rounds, its owner raises it once and joins.
class qvStopSignal {
public:
    // Waits up to `period`; true once the stop was raised.
    bool Wait(std::chrono::milliseconds period)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, period, [this] { return m_raised; });
    }
    void Raise()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_raised = true;
        }
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_raised = false;  // guarded by m_mutex
};

// While it lives, a thread of its own has the kernel fill the pages of
// `range` a few MiB ahead of the heap's top, so that the thread that loads
// the queue finds its memory there instead of waiting for each new page.
// It touches no byte (the kernel maps zeroed pages); it stops when the
// range is filled, when the kernel cannot fill ahead, or when destroyed.
// Construct and destroy it on one thread.
class qvHeapWarmer {
public:
    explicit qvHeapWarmer(qvHeapRange range);
    ~qvHeapWarmer();
    qvHeapWarmer(const qvHeapWarmer&) = delete;
    qvHeapWarmer& operator=(const qvHeapWarmer&) = delete;

    // Bytes of the range filled so far.
    std::size_t Filled() const { return m_filled.load(); }

private:
    void Run();

    const qvHeapRange m_range;
    std::atomic<std::size_t> m_filled{0};
    qvStopSignal m_stop;
    std::thread m_thread;
};

// The freed heap top the manager keeps for its next large answer.
constexpr std::size_t kKeptHeapTop = 256u * 1024 * 1024;
