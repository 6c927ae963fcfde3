// CoCache: capacity, eviction of the least recently used idle entry, growth,
// expiry, a factory that fails, shared entries, removal, and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "memory/CoCache.h"
#include "osal/CoUtil.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// The entries cast every key to this type unchecked, so the tests must pass no other kind of key
// to a TestCache.
struct IntKey : CoCache::Key {
    explicit IntKey(int v) : value(v) {}
    int value;
};

// Entries constructed minus entries destroyed. The tests read it to see whether the cache really
// deleted an entry, which slots alone would not show.
std::atomic<int> g_alive{0};

// One body over two bases, so exclusive and shared entries differ only in the locking they
// inherit.
template <typename Base>
struct TestEntryT : Base {
    explicit TestEntryT(int k) : key(k) { ++g_alive; }
    ~TestEntryT() override { --g_alive; }
    bool match(const CoCache::Key& k) const override { return static_cast<const IntKey&>(k).value == key; }
    int key;
    // Counts the threads inside the entry at the moment; only the thread test uses it.
    std::atomic<int> holders{0};
};
using TestEntry = TestEntryT<CoCache::Entry>;
using SharedTestEntry = TestEntryT<CoCache::SharedEntry>;

// A cache with switches for its two hooks: the factory can be made to fail, and an old entry can
// be offered for reuse. Its counter and slot access let the tests tell a hit, a replacement and a
// reuse apart.
class TestCache : public CoCache {
public:
    TestCache(int capacity, int64_t expiry, bool keepExpired = false, bool shared = false)
        : CoCache(capacity, expiry, keepExpired), shared_(shared) {}
    Entry* createEntry(const Key& key) override {
        // Counted before the failure switch is looked at, so created is the number of factory
        // calls, not of entries made.
        ++created;
        if (failFactory) return nullptr;
        int k = static_cast<const IntKey&>(key).value;
        if (shared_) return new SharedTestEntry(k);
        return new TestEntry(k);
    }
    // Returning true means the old entry now stands for the new key and createEntry is not needed;
    // returning false leaves the cache to make a new one.
    bool reuseEntry(Entry* e, const Key& key) override {
        if (!reuse) return false;
        static_cast<TestEntry*>(e)->key = static_cast<const IntKey&>(key).value;
        return true;
    }
    // Puts the arguments in the order of acquire, which takes create before takeBusy. An entry
    // that comes back is in use until releaseEntry is called, so each successful get needs its own
    // release.
    Entry* get(int k, bool takeBusy = true, bool evict = true, int grow = 0, bool create = true) {
        return acquire(IntKey(k), create, takeBusy, evict, grow);
    }
    // Gives -1 for an empty slot, so test keys must not be negative. The cast expects a plain
    // TestEntry; do not call this on a cache built with shared entries.
    int keyAt(int slot) {
        Entry* e = slotAt(slot);
        return e ? static_cast<TestEntry*>(e)->key : -1;
    }
    int created = 0;
    bool failFactory = false;
    bool reuse = false;

private:
    bool shared_;
};

class CoCacheTest : public ::testing::Test {
protected:
    // The count is global, so each test starts it again at zero.
    void SetUp() override { g_alive = 0; }
};

TEST_F(CoCacheTest, CapacityBelowOneIsOne) {
    for (int capacity : {0, -5, 1}) {
        TestCache cache(capacity, -1);
        EXPECT_EQ(cache.getCapacity(), 1);
        EXPECT_EQ(cache.getSize(), 1);
    }
    TestCache cache(3, -1);
    EXPECT_EQ(cache.getSize(), 3);
}

TEST_F(CoCacheTest, FindsMatchesAndEvictsTheLeastRecentlyUsed) {
    TestCache cache(2, -1);
    CoCache::Entry* a = cache.get(1);
    cache.releaseEntry(a);
    // The pauses give the entries clearly different times of last use; without them the choice of
    // the oldest could hang on the clock's resolution.
    sleepMs(2);
    CoCache::Entry* b = cache.get(2);
    cache.releaseEntry(b);
    sleepMs(2);
    EXPECT_EQ(cache.get(1), a);  // found: 1 is now the most recent
    cache.releaseEntry(a);
    EXPECT_EQ(cache.created, 2);
    sleepMs(2);

    CoCache::Entry* c = cache.get(3);  // replaces 2, the oldest idle entry
    ASSERT_NE(c, nullptr);
    // Three factory calls but two living entries: the one for key 2 was deleted when 3 took its
    // slot.
    EXPECT_EQ(cache.created, 3);
    EXPECT_EQ(cache.keyAt(0), 1);
    EXPECT_EQ(cache.keyAt(1), 3);
    EXPECT_EQ(g_alive.load(), 2);

    // Both in use and nothing may be replaced: no growth, no entry.
    CoCache::Entry* a2 = cache.get(1);
    EXPECT_EQ(cache.get(4, true, true, 0), nullptr);
    // Growing by 4 gives 6 slots, the new entry in slot 2.
    CoCache::Entry* d = cache.get(4, true, true, 4);
    ASSERT_NE(d, nullptr);
    // 2 slots plus 4 make 6, and the entry just made fills the first of the added ones.
    EXPECT_EQ(cache.getSize(), 6);
    EXPECT_EQ(cache.keyAt(2), 4);
    for (CoCache::Entry* e : {a2, c, d}) cache.releaseEntry(e);

    // Without evict a free slot is used even beyond the capacity.
    CoCache::Entry* e5 = cache.get(5, true, false);
    // Slots 0 to 2 hold 1, 3 and 4, so 3 is the first free slot.
    EXPECT_EQ(cache.keyAt(3), 5);
    cache.releaseEntry(e5);
}

TEST_F(CoCacheTest, ReuseRetargetsTheOldEntryInPlace) {
    TestCache cache(1, -1);
    cache.reuse = true;
    CoCache::Entry* a = cache.get(1);
    cache.releaseEntry(a);
    CoCache::Entry* b = cache.get(2);
    // The same address with a new key, and still one factory call: the entry was changed in place,
    // not deleted and made again.
    EXPECT_EQ(b, a);
    EXPECT_EQ(cache.keyAt(0), 2);
    EXPECT_EQ(cache.created, 1);
    cache.releaseEntry(b);
}

TEST_F(CoCacheTest, Expiry) {
    {
        TestCache cache(4, 0);  // every idle entry is expired on the next pass
        cache.releaseEntry(cache.get(1));
        cache.releaseEntry(cache.get(2));
        // While looking for 1, this pass deletes both expired entries and then makes 1 anew, which
        // brings the factory calls from 2 to 3.
        CoCache::Entry* again = cache.get(1);
        EXPECT_EQ(cache.created, 3);  // recreated
        EXPECT_EQ(cache.slotAt(1), nullptr);  // 2 was deleted on the way
        EXPECT_EQ(g_alive.load(), 1);
        cache.releaseEntry(again);
        // create false with a key that matches nothing only purges.
        EXPECT_EQ(cache.get(9, true, true, 0, false), nullptr);
        EXPECT_EQ(g_alive.load(), 0);
    }
    {
        TestCache cache(4, 0, true);  // keep expired: a match is used anyway
        CoCache::Entry* a = cache.get(1);
        cache.releaseEntry(a);
        EXPECT_EQ(cache.get(1), a);
        EXPECT_EQ(cache.created, 1);
        cache.releaseEntry(a);
    }
    {
        TestCache cache(4, -1);  // negative: nothing expires
        CoCache::Entry* a = cache.get(1);
        cache.releaseEntry(a);
        sleepMs(20);
        EXPECT_EQ(cache.get(1), a);
        EXPECT_EQ(cache.created, 1);
        cache.releaseEntry(a);
    }
    {
        TestCache cache(4, 50000);  // 50 ms
        CoCache::Entry* a = cache.get(1);
        cache.releaseEntry(a);
        // Well within the 50 ms, so the entry is still found.
        EXPECT_EQ(cache.get(1), a);
        cache.releaseEntry(a);
        sleepMs(60);
        // After 60 idle ms the entry is past its limit. Key 7 matches nothing and create is false,
        // so the call can only purge, and no new entry disturbs the count.
        cache.get(7, true, true, 0, false);
        EXPECT_EQ(g_alive.load(), 0);
    }
}

TEST_F(CoCacheTest, NullFactoryResult) {
    struct Capture : CoMsg::Router {
        void post(const CoMsg& m) override { texts.push_back(m.getText()); }
        std::vector<std::string> texts;
    } cap;
    // The router is a local object, so it has to be unset again before the test returns, or later
    // messages would be posted to a destroyed object.
    CoMsg::setRouter(&cap);
    TestCache cache(1, -1);
    cache.failFactory = true;
    EXPECT_EQ(cache.get(1), nullptr);
    EXPECT_EQ(cache.slotAt(0), nullptr);
    // Also when replacing: the old entry stays.
    cache.failFactory = false;
    cache.releaseEntry(cache.get(1));
    cache.failFactory = true;
    // The only slot holds an idle entry for key 1. It may be given up only once a new entry
    // exists, so a failing factory must leave it in place.
    EXPECT_EQ(cache.get(2), nullptr);
    EXPECT_EQ(cache.keyAt(0), 1);
    CoMsg::setRouter(nullptr);
    // One message for each failed factory call, whether the slot was empty or taken.
    EXPECT_EQ(cap.texts, (std::vector<std::string>{"Cache factory returned NULL.", "Cache factory returned NULL."}));
}

TEST_F(CoCacheTest, SharedEntryTakenThreeTimes) {
    TestCache cache(2, -1, false, true);
    CoCache::Entry* e = cache.get(1);
    EXPECT_EQ(cache.get(1), e);
    EXPECT_EQ(cache.get(1), e);
    auto* shared = static_cast<CoCache::SharedEntry*>(e);
    // Each get of the shared entry adds a user, and each needs a release of its own.
    EXPECT_EQ(shared->users(), 3);
    EXPECT_EQ(cache.created, 1);
    // takeBusy false does not share: a second entry is made.
    CoCache::Entry* other = cache.get(1, false);
    EXPECT_NE(other, e);
    cache.releaseEntry(other);
    for (int i = 0; i < 2; ++i) {
        cache.releaseEntry(e);
        // One or two of the three users have left, so someone still holds the entry and an
        // exclusive lock must be refused.
        EXPECT_FALSE(e->tryLock());
    }
    cache.releaseEntry(e);
    EXPECT_FALSE(e->isInUse());
    EXPECT_TRUE(e->tryLock());  // free for exclusive use after the third release
    e->unlock();
}

TEST_F(CoCacheTest, RemoveClearAndSkipBusy) {
    TestCache cache(4, -1);
    CoCache::Entry* busy = cache.get(1);
    CoCache::Entry* idle = cache.get(1, false);  // a second entry for key 1
    cache.releaseEntry(idle);
    cache.releaseEntry(cache.get(2));
    // Two entries for key 1 and one for key 2.
    EXPECT_EQ(g_alive.load(), 3);

    cache.remove(IntKey(1), true);  // leaves the entry in use
    EXPECT_EQ(g_alive.load(), 2);
    EXPECT_EQ(cache.slotAt(0), busy);

    // Without skipBusy, removal waits for the holder.
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        cache.remove(IntKey(1), false);
        removed = true;
    });
    // Gives the remover time to reach the busy entry. The check after it shows only that removal
    // has not finished by then.
    sleepMs(50);
    EXPECT_FALSE(removed.load());
    // Release has to come before join: the remover is waiting for this entry, so joining first
    // would never end.
    cache.releaseEntry(busy);
    remover.join();
    EXPECT_EQ(g_alive.load(), 1);

    cache.releaseEntry(cache.get(3));
    cache.releaseEntry(cache.get(3, false, false));  // idle 3 is found again
    cache.releaseEntry(cache.get(4));
    int before = g_alive.load();
    // Removes a single match, unlike remove, which takes out all entries for the key.
    cache.removeFirst(IntKey(3), false);
    EXPECT_EQ(g_alive.load(), before - 1);
    cache.clear(false);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(CoCacheTest, CursorWalksDownwards) {
    TestCache cache(4, -1);
    for (int k : {10, 11, 12}) cache.releaseEntry(cache.get(k));
    CoCache::Cursor cursor(cache);
    std::vector<int> keys;
    while (CoCache::Entry* e = cursor.next()) keys.push_back(static_cast<TestEntry*>(e)->key);
    // The walk starts at the highest slot and passes over empty ones: with four slots, slot 3 is
    // empty and 12 in slot 2 comes first.
    EXPECT_EQ(keys, (std::vector<int>{12, 11, 10}));
    // The walk has ended, yet the entry it returned last, 10, is still the current one. Detaching
    // hands ownership to the caller, hence the unique_ptr.
    std::unique_ptr<CoCache::Entry> detached(cursor.detachCurrent());
    ASSERT_TRUE(detached);
    EXPECT_EQ(static_cast<TestEntry*>(detached.get())->key, 10);
    // Takes the entry in the highest filled slot, also into the caller's ownership; 11 between the
    // two stays where it was.
    std::unique_ptr<CoCache::Entry> last(cursor.takeLast());
    EXPECT_EQ(static_cast<TestEntry*>(last.get())->key, 12);
    EXPECT_EQ(cache.keyAt(1), 11);
}

// Threads acquire and release three keys through a cache of two: an
// exclusive entry never has two holders, and each holder gets its key.
TEST_F(CoCacheTest, ThreadsNeverShareAnExclusiveEntry) {
    TestCache cache(2, -1);
    std::atomic<int> wrongKey{0}, doubleHeld{0}, misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Starting each thread at its own offset makes them want different keys at once,
                // while threads 0 and 3 go through the same sequence and compete for each entry.
                int k = (i + t) % 3;
                // Growth by 1 lets the cache add a slot when all entries are busy, so a null
                // result counts as a miss. The guard releases the entry at the end of each round.
                CoCache::EntryLockGuard guard(cache, cache.acquire(IntKey(k), true, true, true, 1));
                auto* e = static_cast<TestEntry*>(guard.get());
                if (e == nullptr) {
                    ++misses;
                    continue;
                }
                if (e->key != k) ++wrongKey;
                // fetch_add gives the count before the addition, so anything but 0 means another
                // thread is inside. The count is taken down again while the guard still holds the
                // entry.
                if (e->holders.fetch_add(1) != 0) ++doubleHeld;
                e->holders.fetch_sub(1);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrongKey.load(), 0);
    EXPECT_EQ(doubleHeld.load(), 0);
    EXPECT_EQ(misses.load(), 0);
}

}  // namespace
