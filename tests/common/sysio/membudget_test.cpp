// The process's memory budget for peers' work: whole grants, a share per
// account, the reserve for small requests, admission by age, waits that end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "g_membudget.h"

namespace {

constexpr uint64_t MiB = gMemoryBudget::kMiB;
using Outcome = gMemoryBudget::Outcome;

class CountingWaker : public gMemoryBudget::Waker {
public:
    void Wake() override { ++woken; }
    std::atomic<int> woken{0};
};

}  // namespace

// Budget of 64 MiB: a share of 16, 56 for requests above 1 MiB. One request
// at a time against what two others already hold.
TEST(MemoryBudget, OneRequestBesideWhatIsHeld)
{
    struct Case {
        const char* what;
        uint64_t mallory, alice;  // held before by these accounts
        bool shared;
        uint64_t bytes;
        Outcome outcome;
    } cases[] = {
        {"within the share", 0, 0, true, 16 * MiB, Outcome::Granted},
        {"beyond the share alone: never", 0, 0, true, 16 * MiB + 1, Outcome::BeyondShare},
        {"beyond what is left of the share: waits", 10 * MiB, 0, true, 7 * MiB, Outcome::Waiting},
        {"no share for root, the large part of the budget", 0, 0, false, 56 * MiB, Outcome::Granted},
        {"beyond the large part: never", 0, 0, false, 56 * MiB + 1, Outcome::BeyondTotal},
        {"a large request leaves the reserve", 16 * MiB, 16 * MiB, false, 2 * MiB, Outcome::Waiting},
        {"a small request takes the reserve", 16 * MiB, 16 * MiB, false, MiB, Outcome::Granted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gMemoryBudget budget(64 * MiB);
        gMemoryBudget::Room m, a, r;
        ASSERT_EQ(budget.Ask("mallory", true, c.mallory, m), Outcome::Granted);
        ASSERT_EQ(budget.Ask("alice", true, c.alice, a), Outcome::Granted);
        // Root's room beside the others fills the large part when the
        // case asks for it.
        gMemoryBudget::Room filler;
        if (!c.shared && c.mallory + c.alice > 0) {
            ASSERT_EQ(budget.Ask("root", false, 24 * MiB, filler), Outcome::Granted);
        }
        EXPECT_EQ(budget.Ask(c.shared ? "mallory" : "root", c.shared, c.bytes, r), c.outcome);
        const bool granted = c.outcome == Outcome::Granted;
        EXPECT_EQ(r.Bytes(), granted ? c.bytes : 0u);
        EXPECT_EQ(r.Waiting(), c.outcome == Outcome::Waiting);
        r.Release();
        filler.Release();
        a.Release();
        m.Release();
        EXPECT_EQ(budget.Held(), 0u);
        EXPECT_EQ(budget.Waiting(), 0u);
    }
}

// Two large requests of different accounts that each fit alone, asked side
// by side: the second waits whole, holding nothing of it, and is granted
// the moment the first gives its room back; a small request of a third
// account passes the waiting one, and a large one does not.
TEST(MemoryBudget, AWaitingRequestHoldsNothingAndGoesFirstOnceRoomIsBack)
{
    gMemoryBudget budget(32 * MiB);  // large part 28, share 8
    gMemoryBudget::Room first, second, small, late;
    ASSERT_EQ(budget.Ask("root", false, 20 * MiB, first), Outcome::Granted);
    auto waker = std::make_shared<CountingWaker>();
    ASSERT_EQ(budget.Ask("alice", true, 8 * MiB + 0, second, waker), Outcome::Granted) << "8 MiB fit beside 20";
    second.Release();
    ASSERT_EQ(budget.Ask("alice", true, 8 * MiB + 1, second, waker), Outcome::BeyondShare);
    // Root again: 20 + 20 does not fit in 28; it waits and holds nothing.
    ASSERT_EQ(budget.Ask("root2", false, 20 * MiB, second, waker), Outcome::Waiting);
    EXPECT_EQ(second.Bytes(), 0u);
    EXPECT_EQ(budget.Held(), 20 * MiB);
    // Younger: a large request of another account fits beside the first
    // but waits behind the older one; a small one goes by.
    EXPECT_EQ(budget.Ask("bob", true, 4 * MiB, late), Outcome::Waiting);
    EXPECT_EQ(budget.Ask("carol", true, MiB, small), Outcome::Granted);
    EXPECT_EQ(waker->woken.load(), 0);
    first.Release();
    EXPECT_EQ(waker->woken.load(), 1);
    EXPECT_EQ(second.Bytes(), 20 * MiB);
    EXPECT_TRUE(late.Granted()) << "4 more fit beside 20 + 1 once the older one had its room";
    EXPECT_EQ(budget.Held(), 25 * MiB);
}

// A request waiting for its account's share holds up that account's younger
// requests only; the budget's figures say who holds what.
TEST(MemoryBudget, AnAccountAtItsShareHoldsUpOnlyItself)
{
    gMemoryBudget budget(64 * MiB);  // share 16
    std::vector<gMemoryBudget::Room> mallory(3);
    ASSERT_EQ(budget.Ask("mallory", true, 12 * MiB, mallory[0]), Outcome::Granted);
    EXPECT_EQ(budget.Ask("mallory", true, 8 * MiB, mallory[1]), Outcome::Waiting);
    EXPECT_EQ(budget.Ask("mallory", true, MiB, mallory[2]), Outcome::Waiting) << "behind its own older request";
    gMemoryBudget::Room alice;
    EXPECT_EQ(budget.Ask("alice", true, 16 * MiB, alice), Outcome::Granted);
    EXPECT_EQ(budget.HeldBy("mallory"), 12 * MiB);
    EXPECT_EQ(budget.HeldBy("alice"), 16 * MiB);
    EXPECT_EQ(budget.Waiting(), 2u);
    // Withdrawn, the older one lets the younger go.
    mallory[1].Withdraw();
    EXPECT_TRUE(mallory[2].Granted());
    EXPECT_EQ(budget.HeldBy("mallory"), 13 * MiB);
    // A room that grows asks again for what it adds; shrunk, it gives back.
    EXPECT_EQ(budget.Ask("mallory", true, 3 * MiB, mallory[0]), Outcome::Granted);
    EXPECT_EQ(mallory[0].Bytes(), 15 * MiB);
    mallory[0].ShrinkTo(2 * MiB);
    EXPECT_EQ(budget.HeldBy("mallory"), 3 * MiB);
    EXPECT_EQ(budget.TakePeak(), 32 * MiB);
    EXPECT_EQ(budget.TakePeak(), budget.Held());
}

// Take waits for room given back on another thread, and a wait ends: by its
// time limit or when the caller stops, the request withdrawn either way.
TEST(MemoryBudget, TakeWaitsForRoomAndGivesUp)
{
    gMemoryBudget budget(16 * MiB);  // share 4
    gMemoryBudget::Room held;
    ASSERT_EQ(budget.Ask("mallory", true, 4 * MiB, held), Outcome::Granted);
    gMemoryBudget::Room waits;
    EXPECT_EQ(budget.Take("mallory", true, MiB, waits, 50), Outcome::TimedOut);
    EXPECT_FALSE(waits.Waiting());
    std::atomic<bool> stop{true};
    EXPECT_EQ(budget.Take("mallory", true, MiB, waits, 60000,
                          [](void* s) { return static_cast<std::atomic<bool>*>(s)->load(); }, &stop),
              Outcome::Stopped);
    EXPECT_EQ(budget.Waiting(), 0u);

    std::atomic<bool> asked{false};
    std::thread giver([&] {
        while (budget.Waiting() == 0) std::this_thread::yield();
        asked = true;
        held.Release();
    });
    EXPECT_EQ(budget.Take("mallory", true, 2 * MiB, waits, 60000), Outcome::Granted);
    giver.join();
    EXPECT_TRUE(asked.load()) << "granted before the room was given back";
    EXPECT_EQ(waits.Bytes(), 2 * MiB);
    // A waiting room moved keeps its place and its grant.
    gMemoryBudget::Room first, moved;
    ASSERT_EQ(budget.Ask("mallory", true, 2 * MiB, first), Outcome::Granted);
    gMemoryBudget::Room source;
    ASSERT_EQ(budget.Ask("mallory", true, MiB, source), Outcome::Waiting);
    moved = std::move(source);
    EXPECT_TRUE(moved.Waiting());
    first.Release();
    EXPECT_EQ(moved.Bytes(), MiB);
    EXPECT_EQ(source.Bytes(), 0u);
}
