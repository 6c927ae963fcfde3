// Growable list: growth rules, insert at every position, delete, owned
// destruction, refusal of block sizes that cannot be served, and the locked
// variant shared by threads.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "g_list.h"

namespace {

// Drives gList through single-threaded tests of growth, insertion, removal and refusal, then
// LockedList with four threads. Fill loads a known run of ints, a test changes the list, and
// Contents copies it out so that whole vectors can be compared. Ownership tests store Tracked
// pointers and read a destruction counter that is declared before the list and so outlives it.
// Expected slot counts rest on the default step of 50, and a refused Add, AddTop or Insert answers
// -1.
std::vector<int> Contents(gList<int, false>& list)
{
    std::vector<int> out;
    for (int i = 0; i < list.Count(); ++i)
        out.push_back(list[i]);
    return out;
}

// Adds one element per call, so each return value can be checked against the running count.
// Fill(list, 48, 2) appends 2 to 49. A failed ASSERT_EQ leaves Fill only, not the calling test.
void Fill(gList<int, false>& list, int n, int first = 0)
{
    int start = list.Count();
    for (int i = 0; i < n; ++i) {
        int v = first + i;
        ASSERT_EQ(list.Add(&v, 1), start + i + 1);
    }
}

// Counts its destructions; the counter is shared by all objects of a test.
struct Tracked {
    explicit Tracked(int* counter, int id = 0) : counter(counter), id(id) {}
    virtual ~Tracked() { ++*counter; }
    // Not owned. The int must outlive the object, since the destructor writes through this
    // pointer.
    int* counter;
    int id;
};

// With true as the second argument the list deletes the objects behind its pointers when it
// removes them.
typedef gList<Tracked*, true> OwnedList;

}  // namespace

// A new list has no block, just the step its first growth will use. Sort, Delete and Reset must
// accept the null block and must not create one.
TEST(ListTest, NewListIsEmptyWithoutBlock)
{
    gList<int, false> list;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Buffer(), nullptr);
    EXPECT_EQ(list.Allocation(), 0);
    EXPECT_EQ(list.Elements(), 50);
    list.Sort([](void const*, void const*) { return 0; });
    list.Delete(0, 5);
    list.Reset();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Buffer(), nullptr);
    EXPECT_EQ(list.Allocation(), 0);
    EXPECT_EQ(list.Elements(), 50);
}

// The expected slots follow one rule: when count plus added reaches the slots in place, the block
// grows by the larger of the step and the added number. With 50 slots, 49 + 1 reaches 50 and adds
// 50, giving 100; 10 + 60 passes 50 and adds 60, giving 110. Even an Add of nothing grows a full
// list.
TEST(ListTest, GrowthSteps)
{
    struct Case {
        const char* what;
        int before;      // elements added in one Add first
        int add;         // then one Add of this many
        int count;       // expected count afterwards
        int allocated;   // expected slots afterwards
    };
    const Case cases[] = {
        {"one into a new list", 0, 1, 1, 50},
        {"80 into a new list", 0, 80, 80, 80},
        {"nothing into a new list", 0, 0, 0, 50},
        {"fills the block exactly", 49, 1, 50, 100},
        {"nothing into a full list", 50, 0, 50, 100},
        {"nothing into a full list of 80", 80, 0, 80, 130},
        {"more than a step into a part-used block", 10, 60, 70, 110},
        {"one short of the end", 48, 1, 49, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gList<int, false> list;
        std::vector<int> first(c.before + 1);
        for (int i = 0; i < c.before; ++i)
            first[i] = i;
        // Skipped for 0, because an Add of nothing already gives a new list its 50 slots, and the
        // list would no longer be new.
        if (c.before) {
            ASSERT_EQ(list.Add(first.data(), c.before), c.before);
        }
        // One element at least, since the data() of an empty vector may be null.
        std::vector<int> items(c.add ? c.add : 1, 7);
        EXPECT_EQ(list.Add(items.data(), c.add), c.count);
        EXPECT_EQ(list.Count(), c.count);
        EXPECT_EQ(list.Allocation(), c.allocated);
        for (int i = 0; i < c.before; ++i)
            ASSERT_EQ(list[i], i);
        for (int i = c.before; i < c.count; ++i)
            ASSERT_EQ(list[i], 7);
    }
}

// AddTop waits until no slot is left, unlike Add: the 50th element fills the block and it stays at
// 50, where Add would go to 100.
TEST(ListTest, AddTopGrowsOnlyWhenFullAndAlwaysBuildsANewBlock)
{
    gList<int, false> list;
    Fill(list, 49, 1);
    ASSERT_EQ(list.Allocation(), 50);
    int* before = list.Buffer();
    int zero = 0;
    EXPECT_EQ(list.AddTop(&zero), 50);
    EXPECT_EQ(list.Allocation(), 50);
    EXPECT_NE(list.Buffer(), before);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(list[i], i);

    int top = -1;
    // All 50 slots are taken now, so one step is added. -1 takes the front and 49 moves from slot
    // 49 to slot 50.
    EXPECT_EQ(list.AddTop(&top), 51);
    EXPECT_EQ(list.Allocation(), 100);
    EXPECT_EQ(list[0], -1);
    EXPECT_EQ(list[50], 49);
}

TEST(ListTest, AddTopWithoutGrowthStepStillGrows)
{
    // A step below 1 would leave no room for the new element.
    for (long step : {0L, -3L}) {
        SCOPED_TRACE(step);
        gList<int, false> list;
        list.Init(step);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(list.AddTop(&i), i + 1);
        EXPECT_EQ(Contents(list), (std::vector<int>{4, 3, 2, 1, 0}));
        int more[3] = {7, 8, 9};
        EXPECT_EQ(list.Add(more, 3), 8);
        EXPECT_EQ(list[7], 9);
    }
}

// New elements go behind the one at index: -1 puts them in front, and 4, the last index of five,
// at the end. Index 1 gives 0, 1, 100, 101, 2, 3, 4.
TEST(ListTest, InsertAtEveryPosition)
{
    int items[2] = {100, 101};
    for (int index = -1; index <= 4; ++index) {
        SCOPED_TRACE(index);
        gList<int, false> list;
        Fill(list, 5);
        int* before = list.Buffer();
        EXPECT_EQ(list.Insert(items, index, 2), 7);
        EXPECT_NE(list.Buffer(), before);  // a new block on every call
        std::vector<int> expected = {0, 1, 2, 3, 4};
        expected.insert(expected.begin() + index + 1, {100, 101});
        EXPECT_EQ(Contents(list), expected);
        EXPECT_EQ(list.Allocation(), 50);
    }
}

TEST(ListTest, InsertGrowsLikeAdd)
{
    gList<int, false> list;
    int one = 1;
    EXPECT_EQ(list.Insert(&one, -1, 1), 1);  // a list without a block
    EXPECT_EQ(list.Allocation(), 50);
    // Appends 2 to 49, so 49 of 50 slots are taken and one more element reaches the point where
    // the block grows.
    Fill(list, 48, 2);
    int last = 99;
    EXPECT_EQ(list.Insert(&last, 48, 1), 50);  // fills the block: grows
    EXPECT_EQ(list.Allocation(), 100);
    EXPECT_EQ(list[49], 99);
}

// With three elements the valid positions are -1 to 2. Negative counts and a null source for two
// elements are refused as well, and the contents must stay as they were.
TEST(ListTest, InsertAndAddRefuseBadArguments)
{
    gList<int, false> list;
    Fill(list, 3);
    int v = 9;
    EXPECT_EQ(list.Insert(&v, 3, 1), -1);
    EXPECT_EQ(list.Insert(&v, -2, 1), -1);
    EXPECT_EQ(list.Insert(&v, 0, -1), -1);
    EXPECT_EQ(list.Add(&v, -1), -1);
    EXPECT_EQ(list.Add(nullptr, 2), -1);
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 2}));
}

// A run that passes the end is clipped: index 3 with n = 10 removes the last three of six. An
// index that is negative, or at or past the count, removes nothing. With n = INT_MAX a plain index
// + n would overflow int, so the clipping must not depend on that sum.
TEST(ListTest, Delete)
{
    struct Case {
        const char* what;
        int index, n;
        std::vector<int> left;
    };
    const Case cases[] = {
        {"first", 0, 1, {1, 2, 3, 4, 5}},
        {"middle run", 2, 2, {0, 1, 4, 5}},
        {"last", 5, 1, {0, 1, 2, 3, 4}},
        {"past the end cuts the list", 3, 10, {0, 1, 2}},
        {"exactly to the end", 3, 3, {0, 1, 2}},
        {"index at count", 6, 1, {0, 1, 2, 3, 4, 5}},
        {"index beyond count", 9, 1, {0, 1, 2, 3, 4, 5}},
        {"nothing", 2, 0, {0, 1, 2, 3, 4, 5}},
        {"negative index", -1, 2, {0, 1, 2, 3, 4, 5}},
        {"huge n", 1, INT_MAX, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gList<int, false> list;
        Fill(list, 6);
        list.Delete(c.index, c.n);
        EXPECT_EQ(Contents(list), c.left);
        EXPECT_EQ(list.Allocation(), 50);  // the block never shrinks here
    }
}

TEST(ListTest, SortOrdersElements)
{
    gList<int, false> list;
    int values[] = {5, -2, 9, 0, 3};
    list.Add(values, 5);
    // The comparator gets pointers to the elements. Comparing instead of subtracting keeps the
    // sign right where a difference would overflow.
    list.Sort([](void const* a, void const* b) {
        int x = *static_cast<int const*>(a), y = *static_cast<int const*>(b);
        return (x > y) - (x < y);
    });
    EXPECT_EQ(Contents(list), (std::vector<int>{-2, 0, 3, 5, 9}));
}

// Allocate drops the old elements and sets the count along with the slots, so the caller has to
// fill them. Shrink cuts the block to the count and gives it up when the count is 0. Init drops
// elements and block and sets a new step.
TEST(ListTest, AllocateShrinkAndInit)
{
    gList<int, false> list;
    // A block of zero slots still has an address. A refused Allocate on a new list also returns 0
    // but leaves the buffer null.
    EXPECT_EQ(list.Allocate(0), 0);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_NE(list.Buffer(), nullptr);
    int v = 4;
    EXPECT_EQ(list.Add(&v, 1), 1);  // the empty block grows at once
    EXPECT_EQ(list.Allocation(), 50);

    EXPECT_EQ(list.Allocate(10), 10);
    EXPECT_EQ(list.Count(), 10);
    EXPECT_EQ(list.Allocation(), 10);
    for (int i = 0; i < 10; ++i)
        list[i] = i * i;
    EXPECT_EQ(list[9], 81);

    list.Delete(3, 7);
    list.Shrink();
    EXPECT_EQ(list.Allocation(), 3);
    EXPECT_EQ(Contents(list), (std::vector<int>{0, 1, 4}));

    list.Delete(0, 3);
    EXPECT_NE(list.Buffer(), nullptr);
    list.Shrink();
    EXPECT_EQ(list.Buffer(), nullptr);
    EXPECT_EQ(list.Allocation(), 0);

    list.Init(100);
    EXPECT_EQ(list.Elements(), 100);
    EXPECT_EQ(list.Add(&v, 1), 1);
    EXPECT_EQ(list.Allocation(), 100);
    list.Init(20);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Buffer(), nullptr);
}

TEST(ListTest, OwnedDeleteDestroysRemovedElementsOnce)
{
    int destroyed = 0;
    OwnedList list;
    for (int i = 0; i < 6; ++i) {
        // The null at position 2 must be passed over by the removal, so ids 1 and 3 make two
        // destructions.
        Tracked* t = (i == 2) ? nullptr : new Tracked(&destroyed, i);
        list.Add(&t, 1);
    }
    list.Delete(1, 3);  // ids 1, null, 3
    EXPECT_EQ(destroyed, 2);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0]->id, 0);
    EXPECT_EQ(list[1]->id, 4);
    EXPECT_EQ(list[2]->id, 5);

    list.Delete(2, 10);  // runs past the end: id 5 only
    EXPECT_EQ(destroyed, 3);
    list.Delete(5, 1);
    EXPECT_EQ(destroyed, 3);

    list.Reset();
    EXPECT_EQ(destroyed, 5);
    EXPECT_EQ(list.Count(), 0);
}

// Each way of dropping elements destroys them: three by Init, four more by Allocate and three by
// the destructor, 10 in all.
TEST(ListTest, OwnedRemovalThroughResetInitAllocateAndDestructor)
{
    int destroyed = 0;
    auto fill = [&](OwnedList& list, int n) {
        for (int i = 0; i < n; ++i) {
            Tracked* t = new Tracked(&destroyed, i);
            list.Add(&t, 1);
        }
    };
    {
        OwnedList list;
        fill(list, 3);
        list.Init(10);
        EXPECT_EQ(destroyed, 3);

        fill(list, 4);
        EXPECT_EQ(list.Allocate(2), 2);
        EXPECT_EQ(destroyed, 7);
        EXPECT_EQ(list.Count(), 2);
        // Both slots from Allocate get a value before the destructor goes through them: null, id 9
        // and the two from fill make three destructions.
        list[0] = nullptr;
        list[1] = new Tracked(&destroyed, 9);
        fill(list, 2);
    }
    EXPECT_EQ(destroyed, 10);  // the destructor took the last three

    // A list that does not own its elements leaves them alone.
    Tracked kept(&destroyed);
    {
        // Holds the address of a local object, at one point twice. The count must stay at 10, as
        // kept itself ends after the last check.
        gList<Tracked*, false> list;
        Tracked* p = &kept;
        list.Add(&p, 1);
        list.Add(&p, 1);
        list.Delete(0, 1);
        list.Reset();
        list.Add(&p, 1);
    }
    EXPECT_EQ(destroyed, 10);
}

namespace {

// A list whose owner overrides Delete, as several owners do.
struct CountingDeletes : public gList<int, false> {
    // Counts the call, then lets the base version do the removal. The qualified name keeps the
    // override from calling itself.
    void Delete(int index, int n) override
    {
        ++*calls;
        gList<int, false>::Delete(index, n);
    }
    // Must be set before the first call that reaches Delete, which writes through it.
    int* calls = nullptr;
};

}  // namespace

// Reset, Allocate and Init each reach the override once through the virtual call. When the base
// destructor runs, the derived part is gone and C++ no longer dispatches to it, so the last three
// elements leave the count at 3.
TEST(ListTest, ResetUsesTheOwnersDeleteButTheDestructorDoesNot)
{
    int calls = 0;
    {
        CountingDeletes list;
        list.calls = &calls;
        int v[3] = {1, 2, 3};
        list.Add(v, 3);
        list.Reset();
        EXPECT_EQ(calls, 1);
        list.Add(v, 3);
        list.Allocate(1);
        EXPECT_EQ(calls, 2);
        list.Init(5);
        EXPECT_EQ(calls, 3);
        list.Add(v, 3);
    }
    EXPECT_EQ(calls, 3);
}

namespace {

struct Rec16 {
    char bytes[16];
};

struct Big {
    char bytes[1 << 20];
};

}  // namespace

TEST(ListTest, BlocksThatCannotBeServedAreRefused)
{
    // 0x10000001 records of 16 bytes: the byte count would wrap to 16 in 32
    // bits; it must be refused, not served short.
    gList<Rec16, false> records;
    EXPECT_EQ(records.Allocate(0x10000001), 0);
    EXPECT_EQ(records.Buffer(), nullptr);
    EXPECT_EQ(records.Count(), 0);

    Rec16 one{};
    // Init takes the step without a block being built; the refusal comes when the first element
    // needs one of that size.
    records.Init(0x10000001);
    EXPECT_EQ(records.Add(&one, 1), -1);
    EXPECT_EQ(records.AddTop(&one), -1);
    EXPECT_EQ(records.Insert(&one, -1, 1), -1);
    EXPECT_EQ(records.Count(), 0);
    EXPECT_EQ(records.Buffer(), nullptr);

    // A failed Add leaves a list with elements exactly as it was.
    gList<Big, false> big;
    std::vector<Big>* items = new std::vector<Big>(2);
    (*items)[0].bytes[0] = 'a';
    (*items)[1].bytes[0] = 'b';
    ASSERT_EQ(big.Add(items->data(), 2), 2);
    // A step of 1 instead of 50 keeps the block at two elements.
    big.Init(1);
    ASSERT_EQ(big.Add(items->data(), 2), 2);
    // The source holds two elements, so the refusal must come before anything is read from it.
    EXPECT_EQ(big.Add(items->data(), 300), -1);  // 300 MiB
    EXPECT_EQ(big.Count(), 2);
    EXPECT_EQ(big[1].bytes[0], 'b');
    delete items;

    // Counts that would pass INT_MAX are refused too.
    gList<char, false> chars;
    chars.Init(LONG_MAX);
    char c = 'x';
    EXPECT_EQ(chars.Add(&c, 1), -1);
    EXPECT_EQ(chars.Count(), 0);
}

// The list itself is the lock that SimpleLockGuard takes. Each value carries its thread and its
// turn: 2137 is item 137 of thread 2.
TEST(ListTest, LockedListSharedByThreads)
{
    LockedList<int, false> list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list, t] {
            for (int i = 0; i < 500; ++i) {
                int v = t * 1000 + i;
                SimpleLockGuard hold(list);
                list.Add(&v, 1);
            }
        });
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(list.Count(), 2000);
    // seen[k] is the next turn expected from thread k, so a lost, doubled or reordered element
    // breaks the match. All writers have been joined, so reading needs no lock.
    std::vector<int> seen(4, 0);
    for (int i = 0; i < list.Count(); ++i) {
        int v = list[i];
        ASSERT_EQ(v % 1000, seen[v / 1000]) << "order within one thread";
        ++seen[v / 1000];
    }

    // Tested in the condition itself, so the lock checker of the clang
    // build sees that the lock is held below.
    if (!list.TryLock())
        FAIL() << "the list's lock is free, yet TryLock did not take it";
    // Starts as true so that only a real refusal passes. A second thread asks, since this one
    // holds the lock, and join makes its answer readable here.
    bool other = true;
    std::thread([&] { other = list.TryLock(); }).join();
    EXPECT_FALSE(other);
    list.Unlock();
}

// The locked variant keeps the ownership rule: one object goes with Delete under the lock, the
// other two with the list.
TEST(ListTest, LockedListOfOwnedPointersDestroysRemainingElements)
{
    int destroyed = 0;
    {
        LockedList<Tracked*, true> list;
        for (int i = 0; i < 3; ++i) {
            Tracked* t = new Tracked(&destroyed, i);
            list.Add(&t, 1);
        }
        list.Lock();
        list.Delete(0, 1);
        list.Unlock();
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 3);
}
