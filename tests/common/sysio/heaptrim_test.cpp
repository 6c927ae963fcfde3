// The heap trimmer's thread beside the threads that tell it: what it gives
// back is tested with the manager's allocator (tests/Linux/manager), in a
// program built without the sanitizers; here, built as the manager is, the
// thread checks see the trimmer started and stopped while it is told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "g_heaptrim.h"
#include "test_support.h"

namespace {

// Other threads tell the trimmer while the program's main thread starts and
// stops it (a node port whose thread outlived its stop frees its big lines
// while main returns): they never read the trimmer's thread object, which
// Start and Stop change (the thread sanitizer saw them do so).
TEST(HeapTrimmerThreads, ToldFromOtherThreadsWhileItStartsAndStops)
{
    // Under a sanitizer no thread starts; the tellers and the starts and
    // stops still go on side by side, and the trimmer says it does not run.
    const bool runs = gHeapTrimmer::kOwnHeap;
    gHeapTrimmer trimmer;
    std::atomic<bool> done{false};
    std::atomic<std::size_t> told{0};
    std::vector<std::thread> tellers;
    for (int t = 0; t < 2; ++t)
        tellers.emplace_back([&] {
            while (!done) {
                trimmer.Freed(std::size_t(1) << 20);
                ++told;
            }
        });
    for (int round = 0; round < 20; ++round) {
        trimmer.Start(std::chrono::milliseconds(5), 16u << 20, 0);
        EXPECT_EQ(trimmer.Running(), runs);
        const std::size_t before = told.load();
        EXPECT_TRUE(qvtest::WaitFor([&] { return told.load() > before + 64; }));
        trimmer.Stop();
        EXPECT_FALSE(trimmer.Running());
    }
    done = true;
    for (std::thread& t : tellers) t.join();
    if (runs)
        EXPECT_GT(trimmer.Trims() + trimmer.Declined(), 0u) << "the thread never looked at the heap it was told of";
    else
        EXPECT_EQ(trimmer.Trims(), 0u) << "a trim under the sanitizer's allocator";
}

}  // namespace
