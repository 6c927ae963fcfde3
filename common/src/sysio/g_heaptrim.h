// gHeapTrimmer: gives the heap's freed pages back to the system, on a
// thread of its own and only when that pays.
//
// A trim (malloc_trim) walks every free block of every arena while holding
// the arena's lock: on a large heap cut into small free pieces it takes a
// tenth of a second and may give back nothing, and every thread that
// allocates from that arena meanwhile waits. So no loop or worker thread
// trims: code that lets a big buffer go tells the trimmer how much it freed
// (Freed, which never waits), and the trimmer's thread looks at the heap
// when enough was told since its last trim, or every `period` on its own.
// It trims when more than `slack` bytes lie free beyond the heap top the
// process keeps (`keepTop`), and then no more than it pays back:
//   - after a trim that took T, the next comes no sooner than 50 T later
//     (trims take at most a fiftieth of the thread's time);
//   - a trim that gave back less than a quarter of `slack` (the heap's free
//     bytes are scattered, not pages) is not tried again until the free
//     heap has grown by `slack` beyond what it was then.
// In a process that never started it, Freed notes the bytes and nothing
// trims (the allocator gives back its heap top as it always does). Under a
// sanitizer, whose allocator replaces the heap, nothing is trimmed.
//
// Thread contract: Start and Stop on one thread (the program's main);
// Freed and the counts from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class gHeapTrimmer {
public:
    static gHeapTrimmer& Process();

    gHeapTrimmer() = default;
    ~gHeapTrimmer() { Stop(); }
    gHeapTrimmer(const gHeapTrimmer&) = delete;
    gHeapTrimmer& operator=(const gHeapTrimmer&) = delete;

    // Starts the thread (a second Start while it runs changes nothing).
    void Start(std::chrono::milliseconds period, std::size_t slack, std::size_t keepTop);
    // Ends the thread and waits for it.
    void Stop();
    bool Running() const { return m_thread.joinable(); }

    // The caller let `bytes` of heap go.
    void Freed(std::size_t bytes);

    // Trims made, and looks at the heap that found a trim would not pay.
    std::size_t Trims() const { return m_trims.load(); }
    std::size_t Declined() const { return m_declined.load(); }

private:
    void Run();

    std::chrono::milliseconds m_period{10000};
    std::size_t m_slack = std::size_t(64) << 20;
    std::size_t m_keepTop = 0;
    std::atomic<std::size_t> m_freed{0};
    std::atomic<std::size_t> m_trims{0};
    std::atomic<std::size_t> m_declined{0};
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;   // guarded by m_lock
    bool m_told = false;   // guarded by m_lock: enough was freed
    std::thread m_thread;
};
