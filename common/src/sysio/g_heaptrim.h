// gHeapTrimmer: gives the heap's freed pages back to the system, on a
// thread of its own and only when that pays.
//
// A trim (malloc_trim) walks every free block of every arena while holding
// the arena's lock: on a large heap cut into small free pieces it takes a
// tenth of a second and may give back nothing, and every thread that
// allocates from that arena meanwhile waits. So no loop or worker thread
// trims: code that lets a big buffer go tells the trimmer how much it freed
// (Freed, which never waits), and the trimmer's thread looks at the heap
// when `slack` bytes were told since its last look, or every `period` on
// its own. Work that let a big buffer go asks for a look at once (Look).
// It trims no more than it pays back:
//   - only when the process's resident size has grown, since it was
//     lowest after the last trim, by more than `slack` (kLookFree for a
//     look asked for): a trim can give back no more than that growth, so
//     a heap whose free bytes lie scattered between used ones (which a trim
//     walks at length and gives nothing back of) is trimmed once, not at
//     every look;
//   - after a trim that took T, the thread's next comes no sooner than 10 T
//     later (its trims take at most a tenth of its time).
// A trim keeps `keepTop` bytes of free heap top (the process's own
// reserve for its next large answer).
// Work that must have the pages back before it goes on (a big document's
// tree freed on one thread before another thread builds the next one) may
// call TrimIfItPays on its own thread, never a loop's: it trims under the
// second rule alone. In a process that never started the thread, Freed
// and Look note and nothing trims (the allocator gives back its heap top
// as it always does). Under a sanitizer, whose allocator replaces the
// heap, nothing is trimmed.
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
    // Whether this build's heap is the allocator's own, which Start's
    // thread trims: under a sanitizer, whose allocator replaces the heap,
    // Start starts nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr bool kOwnHeap = false;
#else
    static constexpr bool kOwnHeap = true;
#endif

    static constexpr std::size_t kLookFree = std::size_t(4) << 20;

    static gHeapTrimmer& Process();

    gHeapTrimmer() = default;
    ~gHeapTrimmer() { Stop(); }
    gHeapTrimmer(const gHeapTrimmer&) = delete;
    gHeapTrimmer& operator=(const gHeapTrimmer&) = delete;

    // Starts the thread (a second Start while it runs changes nothing).
    void Start(std::chrono::milliseconds period, std::size_t slack, std::size_t keepTop);
    // Ends the thread and waits for it.
    void Stop();
    bool Running() const { return m_running.load(); }

    // The caller let `bytes` of heap go.
    void Freed(std::size_t bytes);
    // The caller let much heap go in pieces it did not count (a queue's
    // documents read at start): the thread looks at the heap at once (when
    // it starts, if it has not yet).
    void Look();

    // Trims now, on the caller's thread, when the resident size grew by
    // more than kLookFree since the last trim (the first rule above); true
    // when it trimmed. One trim runs at a time.
    bool TrimIfItPays();
    // The caller let `bytes` go and must have the pages back before it goes
    // on (a big job's tree and text, freed on a session's thread, before the
    // main loop writes the job's first state block): trims now, on the
    // caller's thread, when `bytes` is more than kLookFree, whatever the
    // resident size did. A trim made at the process's highest (a look while
    // the tree was being built) leaves the lowest there, so the first rule
    // does not see a tree freed below it; the caller's count does. True
    // when it trimmed. One trim runs at a time.
    bool TrimFreed(std::size_t bytes);

    // Trims made, and looks that found a trim would not pay.
    std::size_t Trims() const { return m_trims.load(); }
    std::size_t Declined() const { return m_declined.load(); }

private:
    void Run();
    // A look at the resident size and, when it grew by more than `least`, a
    // trim; `earned`: how long the trim says the next one must wait.
    bool TrimIfItPays(std::size_t least, std::chrono::steady_clock::duration& earned);
    // The trim itself, with m_trimming held.
    void TrimHeld(std::chrono::steady_clock::duration& earned);

    // Set by Start before the thread runs. Other threads read m_running and
    // m_slack, never m_thread, which Start and Stop change while they may
    // tell the trimmer.
    std::chrono::milliseconds m_period{10000};
    std::atomic<std::size_t> m_slack{std::size_t(64) << 20};
    std::size_t m_keepTop = 0;  // guarded by m_trimming
    std::atomic<bool> m_running{false};
    std::atomic<std::size_t> m_freed{0};
    std::atomic<std::size_t> m_trims{0};
    std::atomic<std::size_t> m_declined{0};
    std::mutex m_trimming;  // one trim at a time; guards m_lowest
    // The lowest resident size seen since the last trim (0 before any).
    std::size_t m_lowest = 0;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;   // guarded by m_lock
    bool m_told = false;   // guarded by m_lock: enough was freed
    bool m_asked = false;  // guarded by m_lock: a look was asked for
    std::thread m_thread;
};
