// Tests of the task table: handing out blocks to servers, taking them back
// (complete, returned, failed, dead server), the guards against reports
// that do not match what a server holds, error counts and the figures.
#include "nr_task.h"
#include "qv_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

tag_GMAC Server(unsigned char id)
{
    tag_GMAC mac{};
    mac.mac[0] = 0x00;
    mac.mac[1] = 0x1A;
    mac.mac[5] = id;
    mac.mac[6] = 0xA1;
    return mac;
}

const tag_GMAC kA = Server(1);
const tag_GMAC kB = Server(2);
const tag_GMAC kC = Server(3);

tagJOBTASKS Record(uint32_t number, uint32_t state = NR_TASK_WAITING)
{
    tagJOBTASKS t{};
    t.Task = number;
    t.State = state;
    return t;
}

void Fill(nrTaskManager& tm, uint32_t count)
{
    for (uint32_t n = 1; n <= count; ++n) {
        tagJOBTASKS t = Record(n);
        ASSERT_TRUE(tm.AddTask(&t));
    }
}

std::vector<uint32_t> Numbers(const tagTASKBLOCK& b)
{
    return std::vector<uint32_t>(b.Tasks, b.Tasks + b.Count);
}

tagJOBTASKS Copy(nrTaskManager& tm, int index)
{
    tagJOBTASKS t{};
    EXPECT_TRUE(tm.CopyTask(index, &t));
    return t;
}

// The counts taken from the records themselves.
void ExpectCountsMatchRecords(nrTaskManager& tm)
{
    int assigned = 0, complete = 0, skipped = 0;
    for (int i = 0; i < tm.TaskCount(); ++i) {
        tagJOBTASKS t = Copy(tm, i);
        assigned += t.State == NR_TASK_ASSIGNED;
        complete += t.State == NR_TASK_COMPLETE;
        skipped += t.State == NR_TASK_SKIPPED;
    }
    EXPECT_EQ(tm.AssignedCount(), assigned);
    EXPECT_EQ(tm.CompletedCount(), complete);
    EXPECT_EQ(tm.SkippedCount(), skipped);
}

// A local time `ms` milliseconds before now (time of day only, as gElapsed
// measures it).
tag_GTIME Before(unsigned int ms)
{
    tag_GTIME now;
    gGetLocalTime(&now);
    long long day = 24LL * 3600 * 1000;
    long long t = ((now.hour * 60LL + now.minute) * 60 + now.second) * 1000 + now.millisecond;
    t = ((t - ms) % day + day) % day;
    tag_GTIME then = now;
    then.millisecond = static_cast<uint32_t>(t % 1000);
    then.second = static_cast<uint32_t>(t / 1000 % 60);
    then.minute = static_cast<uint32_t>(t / 60000 % 60);
    then.hour = static_cast<uint32_t>(t / 3600000);
    return then;
}

TEST(TaskTable, FindTaskUsesPositionThenSearches)
{
    nrTaskManager tm;
    Fill(tm, 10);
    EXPECT_EQ(tm.FindTask(5), 4);
    EXPECT_EQ(tm.FindTask(11), -1);
    EXPECT_EQ(tm.FindTask(0), -1);

    nrTaskManager odd;
    for (uint32_t n : {1u, 2u, 3u, 4u, 7u, 6u, 5u}) {
        tagJOBTASKS t = Record(n);
        odd.AddTask(&t);
    }
    EXPECT_EQ(odd.FindTask(5), 6);
    EXPECT_EQ(odd.FindTask(7), 4);
    EXPECT_EQ(odd.FindTask(8), -1);

    // The locked operations find the same records through their own index.
    tagTASKBLOCK b{};
    ASSERT_EQ(odd.AssignBlock(kA, &b, 7, false), 7);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 2, 3, 4, 7, 6, 5}));
    tagTASKBLOCK done{};
    done.Count = 2;
    done.Tasks[0] = 5;
    done.Tasks[1] = 7;
    EXPECT_EQ(odd.BlockComplete(kA, &done), 2);
    EXPECT_EQ(Copy(odd, 6).State, NR_TASK_COMPLETE);
    EXPECT_EQ(Copy(odd, 4).State, NR_TASK_COMPLETE);
    EXPECT_EQ(Copy(odd, 5).State, NR_TASK_ASSIGNED);

    // Deleting keeps the order of the others.
    odd.Delete(7);
    ASSERT_EQ(odd.TaskCount(), 6);
    EXPECT_EQ(Copy(odd, 4).Task, 6u);
    EXPECT_EQ(odd.FindTask(5), 5);
    ExpectCountsMatchRecords(odd);
}

TEST(TaskTable, AssignBlockResendsHeldTasksFirst)
{
    nrTaskManager tm;
    Fill(tm, 20);
    tagTASKBLOCK b{};
    ASSERT_EQ(tm.AssignBlock(kA, &b, 3, false), 3);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 2, 3}));
    tagTASKBLOCK other{};
    ASSERT_EQ(tm.AssignBlock(kB, &other, 2, false), 2);
    EXPECT_EQ(Numbers(other), (std::vector<uint32_t>{4, 5}));

    // Asking for fewer than it holds gives the first held ones, nothing new.
    ASSERT_EQ(tm.AssignBlock(kA, &b, 2, false), 2);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(tm.AssignedCount(), 5);

    // Asking for more gives the held ones, then the first waiting ones.
    ASSERT_EQ(tm.AssignBlock(kA, &b, 10, true), 10);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 2, 3, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(tm.AssignedCount(), 12);
    EXPECT_FALSE(Copy(tm, 0).ContextSwitch);
    EXPECT_TRUE(Copy(tm, 5).ContextSwitch);
    EXPECT_TRUE(nrMatchServers(Copy(tm, 5).Server, kA));

    // A returned lower task is handed out again before later ones.
    tagTASKBLOCK back{};
    back.Count = 1;
    back.Tasks[0] = 4;
    ASSERT_EQ(tm.ReturnBlock(kB, &back), 1);
    ASSERT_EQ(tm.AssignBlock(kC, &b, 2, false), 2);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{4, 13}));
    ExpectCountsMatchRecords(tm);
}

TEST(TaskTable, AssignBlockSizeIsLimited)
{
    struct Case {
        int size;
        uint32_t expected;
    } cases[] = {{100, 59}, {-1, 59}, {59, 59}, {60, 59}, {1, 1}, {0, 0}, {-2147483647 - 1, 59}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        nrTaskManager tm;
        Fill(tm, 200);
        auto block = std::make_unique<tagTASKBLOCK>();
        EXPECT_EQ(tm.AssignBlock(kA, block.get(), c.size, false), static_cast<int>(c.expected));
        EXPECT_EQ(block->Count, c.expected);
        EXPECT_EQ(tm.AssignedCount(), static_cast<int>(c.expected));
    }
}

TEST(TaskTable, NothingToAssignWhenAllCompleteOrSkipped)
{
    nrTaskManager tm;
    tagJOBTASKS done = Record(1, NR_TASK_COMPLETE);
    tagJOBTASKS skipped = Record(2, NR_TASK_SKIPPED);
    tm.AddTask(&done);
    tm.AddTask(&skipped);
    tagTASKBLOCK b{};
    b.Count = 7;
    EXPECT_EQ(tm.AssignBlock(kA, &b, 10, false), 0);
    EXPECT_EQ(b.Count, 0u);
    EXPECT_FALSE(tm.IsJobComplete());   // a skipped task keeps the job open
    EXPECT_TRUE(tm.IsStarted());
}

TEST(TaskTable, CompletedBlockSharesItsTime)
{
    nrTaskManager tm;
    Fill(tm, 8);
    tagTASKBLOCK b{};
    ASSERT_EQ(tm.AssignBlock(kA, &b, 4, false), 4);
    for (int i = 0; i < 4; ++i)
        tm[i]->Assigned = Before(10000);
    EXPECT_EQ(tm.BlockComplete(kA, &b), 4);
    for (int i = 0; i < 4; ++i) {
        tagJOBTASKS t = Copy(tm, i);
        EXPECT_EQ(t.State, NR_TASK_COMPLETE);
        EXPECT_GE(t.Elapsed, 2500u);
        EXPECT_LT(t.Elapsed, 2750u);
    }

    // One unknown number still counts in the division.
    ASSERT_EQ(tm.AssignBlock(kA, &b, 3, false), 3);
    for (int i = 4; i < 7; ++i)
        tm[i]->Assigned = Before(10000);
    b.Count = 4;
    b.Tasks[3] = 99999;
    EXPECT_EQ(tm.BlockComplete(kA, &b), 3);
    EXPECT_GE(Copy(tm, 5).Elapsed, 2500u);
    EXPECT_LT(Copy(tm, 5).Elapsed, 2750u);
    EXPECT_EQ(tm.CompletedCount(), 7);
    EXPECT_EQ(tm.CompletedCount(kA), 7);
    EXPECT_EQ(tm.CompletedCount(kB), 0);
    EXPECT_FALSE(tm.IsJobComplete());
}

TEST(TaskTable, BlockReportedTwiceCountsOnce)
{
    nrTaskManager tm;
    Fill(tm, 10);
    tagTASKBLOCK b{};
    ASSERT_EQ(tm.AssignBlock(kA, &b, 5, false), 5);
    EXPECT_EQ(tm.BlockComplete(kA, &b), 5);
    EXPECT_EQ(tm.BlockComplete(kA, &b), 0);
    EXPECT_EQ(tm.CompletedCount(), 5);
    EXPECT_EQ(tm.AssignedCount(), 0);
    EXPECT_EQ(tm.ReturnBlock(kA, &b), 0);      // complete tasks stay complete
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_COMPLETE);

    // A number listed twice in one block counts once as well.
    ASSERT_EQ(tm.AssignBlock(kA, &b, 2, false), 2);
    b.Count = 3;
    b.Tasks[2] = b.Tasks[0];
    EXPECT_EQ(tm.BlockComplete(kA, &b), 2);
    EXPECT_EQ(tm.CompletedCount(), 7);
    ExpectCountsMatchRecords(tm);
}

TEST(TaskTable, ReportsFromAnotherServerChangeNothing)
{
    nrTaskManager tm;
    Fill(tm, 10);
    tagTASKBLOCK a{};
    ASSERT_EQ(tm.AssignBlock(kA, &a, 4, false), 4);

    EXPECT_EQ(tm.BlockComplete(kB, &a), 0);
    EXPECT_EQ(tm.ReturnBlock(kB, &a), 0);
    EXPECT_EQ(tm.BlockFailed(kB, &a, 1), 0);
    EXPECT_EQ(tm.DeadServer(kB), 0);
    for (int i = 0; i < 4; ++i) {
        tagJOBTASKS t = Copy(tm, i);
        EXPECT_EQ(t.State, NR_TASK_ASSIGNED);
        EXPECT_TRUE(gMatchMacAddress(&t.Server, &kA));
        EXPECT_EQ(tm.TaskErrors(t.Task), 0u);
    }

    // Waiting tasks cannot be completed by a report either.
    tagTASKBLOCK waiting{};
    waiting.Count = 2;
    waiting.Tasks[0] = 8;
    waiting.Tasks[1] = 9;
    EXPECT_EQ(tm.BlockComplete(kA, &waiting), 0);
    EXPECT_EQ(Copy(tm, 7).State, NR_TASK_WAITING);
    EXPECT_EQ(tm.CompletedCount(), 0);
    EXPECT_EQ(tm.AssignedCount(), 4);
}

// What stands against a server's claim of a block it says it runs: only
// numbers the table does not hold and tasks another server holds. Its own,
// waiting, complete and skipped tasks do not (a finished task is done, not
// someone else's), and asking changes nothing.
TEST(TaskTable, ClaimConflictsAreOtherServersTasksAndUnknownNumbers)
{
    nrTaskManager tm;
    Fill(tm, 12);
    tagTASKBLOCK mine{}, theirs{};
    ASSERT_EQ(tm.AssignBlock(kA, &mine, 3, false), 3);     // 1..3 to A
    ASSERT_EQ(tm.AssignBlock(kB, &theirs, 2, false), 2);   // 4..5 to B
    tagTASKBLOCK done{};
    done.Count = 1;
    done.Tasks[0] = 3;
    ASSERT_EQ(tm.BlockComplete(kA, &done), 1);             // 3 complete
    ASSERT_TRUE(tm.SkipTask(6));                           // 6 skipped

    struct Case {
        const char* name;
        std::vector<uint32_t> claim;
        int conflicts;
    } cases[] = {
        {"its own and waiting ones", {1, 2, 7, 8}, 0},
        {"a complete and a skipped one", {3, 6}, 0},
        {"another server's", {2, 4, 7}, 1},
        {"all another server's", {4, 5}, 2},
        {"numbers the table lacks", {1, 13, 0}, 2},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tagTASKBLOCK claim{};
        for (uint32_t t : c.claim) claim.Tasks[claim.Count++] = t;
        EXPECT_EQ(tm.ClaimConflicts(kA, &claim), c.conflicts);
    }
    // B's view is the mirror: A's tasks stand against it.
    tagTASKBLOCK aTasks{};
    aTasks.Count = 2;
    aTasks.Tasks[0] = 1;
    aTasks.Tasks[1] = 4;
    EXPECT_EQ(tm.ClaimConflicts(kB, &aTasks), 1);
    EXPECT_EQ(tm.ClaimConflicts(kA, nullptr), 0);
    // Nothing changed.
    EXPECT_EQ(tm.AssignedCount(), 4);
    EXPECT_EQ(Copy(tm, 6).State, NR_TASK_WAITING);
    ExpectCountsMatchRecords(tm);
}

TEST(TaskTable, BlockCountAboveLimitIsClamped)
{
    nrTaskManager tm;
    Fill(tm, 200);
    // The block sits alone on the heap so that a read past its 59 slots is
    // caught.
    auto b = std::make_unique<tagTASKBLOCK>();
    ASSERT_EQ(tm.AssignBlock(kA, b.get(), 59, false), 59);
    for (int i = 0; i < 59; ++i)
        tm[i]->Assigned = Before(59000);
    b->Count = 0xFFFFFFFF;
    EXPECT_EQ(tm.BlockComplete(kA, b.get()), 59);
    // Divided by 59, not by the count received.
    EXPECT_GE(Copy(tm, 0).Elapsed, 1000u);
    EXPECT_LT(Copy(tm, 0).Elapsed, 1100u);

    ASSERT_EQ(tm.AssignBlock(kA, b.get(), 59, false), 59);
    b->Count = 1000;
    EXPECT_EQ(tm.ReturnBlock(kA, b.get()), 59);
    ASSERT_EQ(tm.AssignBlock(kA, b.get(), 59, false), 59);
    EXPECT_EQ(b->Tasks[0], 60u);
    b->Count = 60;
    EXPECT_EQ(tm.BlockFailed(kA, b.get(), 0), 0);
    EXPECT_EQ(tm.TaskErrors(60), 1u);
    EXPECT_EQ(tm.AssignedCount(), 0);
    ExpectCountsMatchRecords(tm);
}

TEST(TaskTable, ErrorCountsSurviveReturnsAndSkip)
{
    nrTaskManager tm;
    Fill(tm, 3);
    const unsigned int limit = 3;
    tagTASKBLOCK b{};
    tagTASKBLOCK rest{};
    for (unsigned int round = 1; round <= limit; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(tm.AssignBlock(kA, &b, 1, false), 1);
        ASSERT_EQ(b.Tasks[0], 1u);
        // B holds the other two, so the failed task is the only one waiting.
        if (round == 1) {
            ASSERT_EQ(tm.AssignBlock(kB, &rest, 59, false), 2);
        }
        int skipped = tm.BlockFailed(kA, &b, limit);
        EXPECT_EQ(tm.TaskErrors(1), round);
        EXPECT_EQ(skipped, round == limit ? 1 : 0);
        // A plain return in between does not reset the count.
        if (round == 1) {
            ASSERT_EQ(tm.AssignBlock(kA, &b, 1, false), 1);
            ASSERT_EQ(tm.ReturnBlock(kA, &b), 1);
            EXPECT_EQ(tm.TaskErrors(1), 1u);
        }
    }
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_SKIPPED);
    ExpectCountsMatchRecords(tm);
    // It keeps the server it failed on.
    const tag_GMAC failedOn = Copy(tm, 0).Server;
    EXPECT_EQ(std::memcmp(&failedOn, &kA, sizeof failedOn), 0);
    // A skipped task is never handed out again.
    ASSERT_EQ(tm.AssignBlock(kB, &b, 59, false), 2);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(tm.BlockComplete(kB, &b), 2);
    EXPECT_FALSE(tm.IsJobComplete());
    EXPECT_EQ(tm.CompletedCount(), 2);

    // Returning the skipped task leaves it skipped.
    tagTASKBLOCK one{};
    one.Count = 1;
    one.Tasks[0] = 1;
    EXPECT_EQ(tm.ReturnBlock(kA, &one), 0);
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_SKIPPED);

    // A user's reset brings it back with a clean count.
    EXPECT_TRUE(tm.ResetTask(1));
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_WAITING);
    ExpectCountsMatchRecords(tm);
    EXPECT_EQ(tm.TaskErrors(1), 0u);
    ASSERT_EQ(tm.AssignBlock(kA, &b, 5, false), 1);
    EXPECT_EQ(tm.BlockComplete(kA, &b), 1);
    EXPECT_TRUE(tm.IsJobComplete());
    EXPECT_FALSE(tm.ResetTask(42));

    // Counting and skipping by hand, and a restart clearing the counts.
    EXPECT_EQ(tm.AddTaskError(2), 1u);
    EXPECT_EQ(tm.AddTaskError(2), 2u);
    EXPECT_EQ(tm.AddTaskError(42), 0u);
    EXPECT_FALSE(tm.SkipTask(2));   // complete tasks are not skipped
    tm.RestartJob(false);
    EXPECT_EQ(tm.TaskErrors(2), 0u);
    EXPECT_TRUE(tm.SkipTask(2));
    EXPECT_FALSE(tm.SkipTask(2));
    ExpectCountsMatchRecords(tm);
    ASSERT_EQ(tm.AssignBlock(kA, &b, 5, false), 2);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{1, 3}));
    // Skipping a task a server holds takes it from that server.
    EXPECT_TRUE(tm.SkipTask(3));
    EXPECT_EQ(tm.AssignedCount(), 1);
    ASSERT_EQ(tm.AssignBlock(kA, &b, 5, false), 1);
    EXPECT_EQ(b.Tasks[0], 1u);
    ExpectCountsMatchRecords(tm);
}

TEST(TaskTable, FailedTasksWaitBehindTheOthersAndGoOutAlone)
{
    nrTaskManager tm;
    Fill(tm, 10);
    tagTASKBLOCK b{};
    ASSERT_EQ(tm.AssignBlock(kA, &b, 4, false), 4);
    ASSERT_EQ(tm.BlockFailed(kA, &b, 0), 0);
    for (uint32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(tm.TaskErrors(n), 1u) << n;

    // Tasks that never failed come first, and no failed task joins them.
    ASSERT_EQ(tm.AssignBlock(kB, &b, 59, false), 6);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(tm.BlockComplete(kB, &b), 6);

    // Then the failed ones, one per block, fewest errors first, in table
    // order among equals; an index rebuilt from the records keeps the order.
    ASSERT_EQ(tm.AssignBlock(kB, &b, 59, false), 1);
    EXPECT_EQ(Numbers(b), std::vector<uint32_t>{1});
    ASSERT_EQ(tm.BlockFailed(kB, &b, 0), 0);
    EXPECT_EQ(tm.TaskErrors(1), 2u);
    EXPECT_EQ(tm.AddTaskError(2), 2u);   // counted by hand while it waits
    tm[9]->AppSpecific = 7;              // marks the indexes stale
    std::vector<uint32_t> order;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(tm.AssignBlock(kA, &b, 59, false), 1) << i;
        order.push_back(b.Tasks[0]);
        if (b.Tasks[0] == 3) {
            // A return keeps the count: 3 waits among the failed again,
            // still ahead of 4.
            ASSERT_EQ(tm.ReturnBlock(kA, &b), 1);
            EXPECT_EQ(tm.TaskErrors(3), 1u);
            ASSERT_EQ(tm.AssignBlock(kA, &b, 59, false), 1);
            EXPECT_EQ(b.Tasks[0], 3u);
        }
        ASSERT_EQ(tm.BlockComplete(kA, &b), 1);
        EXPECT_EQ(tm.TaskErrors(b.Tasks[0]), 0u) << "a completed task has no count";
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 4, 1, 2}));
    EXPECT_TRUE(tm.IsJobComplete());
    ExpectCountsMatchRecords(tm);

    // A user's reset puts a waiting failed task back among the others.
    nrTaskManager again;
    Fill(again, 5);
    ASSERT_EQ(again.AssignBlock(kA, &b, 2, false), 2);
    ASSERT_EQ(again.BlockFailed(kA, &b, 0), 0);
    EXPECT_TRUE(again.ResetTask(2));
    ASSERT_EQ(again.AssignBlock(kB, &b, 59, false), 4);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{2, 3, 4, 5}));
    // A failed task that a dead server held waits among the failed again.
    ASSERT_EQ(again.DeadServer(kB), 4);
    ASSERT_EQ(again.AssignBlock(kA, &b, 59, false), 4);
    EXPECT_EQ(Numbers(b), (std::vector<uint32_t>{2, 3, 4, 5}));
    ASSERT_EQ(again.BlockComplete(kA, &b), 4);
    ASSERT_EQ(again.AssignBlock(kA, &b, 59, false), 1);
    EXPECT_EQ(Numbers(b), std::vector<uint32_t>{1});
}

TEST(TaskTable, DeadServerResetAssignedAndRestart)
{
    nrTaskManager tm;
    Fill(tm, 12);
    tagTASKBLOCK a{}, b{};
    ASSERT_EQ(tm.AssignBlock(kA, &a, 4, true), 4);
    ASSERT_EQ(tm.AssignBlock(kB, &b, 4, false), 4);
    tm[0]->Elapsed = 0;   // (write through the record, as the manager may)
    tagJOBTASKS before = Copy(tm, 1);

    EXPECT_EQ(tm.DeadServer(kA), 4);
    EXPECT_EQ(tm.DeadServer(kA), 0);
    tagJOBTASKS after = Copy(tm, 1);
    EXPECT_EQ(after.State, NR_TASK_WAITING);
    EXPECT_TRUE(gIsMacNull(&after.Server));
    EXPECT_TRUE(after.ContextSwitch);                  // left as it was
    EXPECT_EQ(std::memcmp(&after.Assigned, &before.Assigned, sizeof(tag_GTIME)), 0);
    EXPECT_EQ(Copy(tm, 4).State, NR_TASK_ASSIGNED);   // B keeps its tasks
    EXPECT_EQ(tm.AssignedCount(), 4);

    // The freed tasks go out again first.
    ASSERT_EQ(tm.AssignBlock(kC, &a, 2, true), 2);
    EXPECT_EQ(Numbers(a), (std::vector<uint32_t>{1, 2}));

    tm.ResetAssigned();
    EXPECT_EQ(tm.AssignedCount(), 0);
    for (int i = 0; i < tm.TaskCount(); ++i) {
        SCOPED_TRACE(i);
        tagJOBTASKS t = Copy(tm, i);
        EXPECT_EQ(t.State, NR_TASK_WAITING);
        // Only the tasks that were assigned lose the flag; 3 and 4 were
        // already waiting (taken from the dead server, flag kept).
        EXPECT_EQ(t.ContextSwitch, i == 2 || i == 3);
        EXPECT_TRUE(gIsMacNull(&t.Server));
    }

    ASSERT_EQ(tm.AssignBlock(kA, &a, 3, false), 3);
    tm[0]->Assigned = Before(3000);
    ASSERT_EQ(tm.BlockComplete(kA, &a), 3);
    unsigned int time = Copy(tm, 0).Elapsed;
    EXPECT_GE(time, 1000u);
    EXPECT_TRUE(tm.IsStarted());
    tm.RestartJob(true);
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_WAITING);
    EXPECT_EQ(Copy(tm, 0).Elapsed, time);
    EXPECT_EQ(tm.CompletedCount(), 0);
    EXPECT_FALSE(tm.IsStarted());
    EXPECT_EQ(tm.AverageTime(), 0u);
    tm.RestartJob(false);
    EXPECT_EQ(Copy(tm, 0).Elapsed, 0u);
    ASSERT_EQ(tm.AssignBlock(kB, &b, 59, false), 12);
}

// A job of 10 000 tasks worked by three servers in blocks of up to 59: some
// blocks are completed, some returned, some failed, one server dies halfway.
// Every task ends complete exactly once, and the counts and figures agree
// with the records and with a table rebuilt from the saved state.
TEST(TaskTable, TenThousandTasksThroughThreeServers)
{
    const uint32_t kTasks = 10000;
    nrTaskManager tm;
    Fill(tm, kTasks);
    const tag_GMAC servers[] = {kA, kB, kC};
    std::map<uint32_t, int> completions;
    bool cDead = false;
    int round = 0;
    while (!tm.IsJobComplete()) {
        ASSERT_LT(round, 5000) << "the job does not finish";
        for (int s = 0; s < 3; ++s) {
            if (s == 2 && cDead)
                continue;
            tagTASKBLOCK b{};
            int want = 1 + (round * 7 + s * 13) % 59;
            int got = tm.AssignBlock(servers[s], &b, want, round == 0);
            ASSERT_LE(got, want);
            ASSERT_LE(b.Count, kTaskBlockMax);
            if (got == 0)
                continue;
            switch ((round + s) % 5) {
            case 0:   // returned
                ASSERT_EQ(tm.ReturnBlock(servers[s], &b), got);
                break;
            case 1:   // failed; no limit, so nothing is skipped
                ASSERT_EQ(tm.BlockFailed(servers[s], &b, 0), 0);
                break;
            case 2:   // kept for later: the next request re-lists it
                break;
            default: {
                // Reported done, then reported again by mistake.
                ASSERT_EQ(tm.BlockComplete(servers[s], &b), got);
                for (uint32_t i = 0; i < b.Count; ++i)
                    ++completions[b.Tasks[i]];
                ASSERT_EQ(tm.BlockComplete(servers[s], &b), 0);
                break;
            }
            }
        }
        if (round == 60) {
            int heldByC = 0;
            for (int i = 0; i < tm.TaskCount(); ++i) {
                tagJOBTASKS t = Copy(tm, i);
                heldByC += t.State == NR_TASK_ASSIGNED && gMatchMacAddress(&t.Server, &kC);
            }
            EXPECT_EQ(tm.DeadServer(kC), heldByC);
            cDead = true;
        }
        if (round % 50 == 0)
            ExpectCountsMatchRecords(tm);
        ++round;
    }
    ASSERT_EQ(completions.size(), kTasks);
    for (const auto& [number, times] : completions)
        ASSERT_EQ(times, 1) << "task " << number;
    EXPECT_EQ(tm.CompletedCount(), static_cast<int>(kTasks));
    EXPECT_EQ(tm.AssignedCount(), 0);
    EXPECT_EQ(tm.CompletedCount(kA) + tm.CompletedCount(kB) + tm.CompletedCount(kC),
              static_cast<int>(kTasks));

    // Saved and restored: equal records, equal figures.
    CSimpleStream text;
    ASSERT_TRUE(tm.SaveTaskState(text));
    nrTaskManager back;
    EXPECT_EQ(back.UpdateState(text.m_pBuffer), 0);
    ASSERT_EQ(back.TaskCount(), tm.TaskCount());
    for (int i = 0; i < tm.TaskCount(); ++i) {
        tagJOBTASKS x = Copy(tm, i), y = Copy(back, i);
        ASSERT_EQ(std::memcmp(&x, &y, offsetof(tagJOBTASKS, ContextSwitch)), 0) << i;
        ASSERT_EQ(x.ContextSwitch, y.ContextSwitch);
        ASSERT_EQ(x.AppSpecific, y.AppSpecific);
    }
    EXPECT_TRUE(back.IsJobComplete());
    for (const tag_GMAC& s : servers) {
        EXPECT_EQ(back.CompletedCount(s), tm.CompletedCount(s));
        EXPECT_EQ(back.ContextSwitch(s), tm.ContextSwitch(s));
    }
    EXPECT_EQ(back.AverageTime(), tm.AverageTime());
    EXPECT_EQ(back.ContextSwitch(), tm.ContextSwitch());
}

// Four servers working one table from four threads at once, while a fifth
// thread asks the figures: every task is completed exactly once.
TEST(TaskTable, ServersOnSeveralThreads)
{
    const uint32_t kTasks = 20000;
    nrTaskManager tm;
    Fill(tm, kTasks);
    std::vector<std::vector<uint32_t>> done(4);
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
        threads.emplace_back([&tm, &done, s] {
            tag_GMAC me = Server(static_cast<unsigned char>(10 + s));
            tagTASKBLOCK b{};
            int turn = 0;
            while (tm.AssignBlock(me, &b, 1 + (turn * 11 + s) % 59, false) > 0) {
                if (turn++ % 4 == 3) {
                    tm.ReturnBlock(me, &b);
                    continue;
                }
                if (tm.BlockComplete(me, &b) == static_cast<int>(b.Count))
                    done[static_cast<size_t>(s)].insert(done[static_cast<size_t>(s)].end(), b.Tasks,
                                                       b.Tasks + b.Count);
            }
        });
    }
    std::thread reader([&tm] {
        while (!tm.IsJobComplete()) {
            // Two reads, each under the table's lock: the completed count
            // first, since it only grows, so a block that completes between
            // the reads is not counted twice.
            const int completed = tm.CompletedCount();
            const int assigned = tm.AssignedCount();
            EXPECT_LE(assigned + completed, tm.TaskCount());
            tm.AverageTime();
            tm.ContextSwitch(Server(10));
        }
    });
    for (std::thread& t : threads)
        t.join();
    reader.join();
    std::vector<int> times(kTasks + 1, 0);
    for (const auto& list : done)
        for (uint32_t n : list)
            ++times[n];
    for (uint32_t n = 1; n <= kTasks; ++n)
        ASSERT_EQ(times[n], 1) << "task " << n;
    EXPECT_EQ(tm.CompletedCount(), static_cast<int>(kTasks));
}

// Complete records with given times, for the figure tests.
void AddComplete(nrTaskManager& tm, uint32_t number, const tag_GMAC& server, uint32_t elapsed,
                 bool contextSwitch, uint32_t minute = 0)
{
    tagJOBTASKS t = Record(number, NR_TASK_COMPLETE);
    t.Server = server;
    t.Elapsed = elapsed;
    t.ContextSwitch = contextSwitch;
    t.Assigned.year = 2016;
    t.Assigned.month = 3;
    t.Assigned.day = 4;
    t.Assigned.hour = 5;
    t.Assigned.minute = minute;
    tm.AddTask(&t);
}

TEST(TaskTable, ContextSwitchFigures)
{
    struct Case {
        std::vector<uint32_t> flagged;
        std::vector<uint32_t> plain;
        unsigned int expected;
    } cases[] = {
        {{900}, {1000}, 900},             // not larger: the flagged mean itself
        {{1300}, {1000, 1000}, 300},
        {{1200, 1400}, {900, 1100}, 300},
        {{}, {1000}, 0},
        {{1300}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        nrTaskManager tm;
        uint32_t n = 1;
        for (uint32_t e : c.flagged)
            AddComplete(tm, n++, kA, e, true);
        for (uint32_t e : c.plain)
            AddComplete(tm, n++, kA, e, false);
        tagJOBTASKS waiting = Record(n++);
        tm.AddTask(&waiting);
        EXPECT_EQ(tm.ContextSwitch(), c.expected);
        EXPECT_EQ(tm.ContextSwitch(kA), c.expected);
        EXPECT_EQ(tm.ContextSwitch(kB), 0u);
    }
}

TEST(TaskTable, AverageTimes)
{
    nrTaskManager tm;
    EXPECT_EQ(tm.AverageTime(), 0u);
    EXPECT_EQ(tm.AverageTime(kA), 0u);
    EXPECT_FALSE(tm.IsJobComplete());

    // Six blocks of server A, assigned at minutes 1 to 6 in table order
    // 3, 1, 6, 2, 5, 4; the four most recent are those of minutes 3 to 6.
    const uint32_t minutes[] = {3, 1, 6, 2, 5, 4};
    uint32_t n = 1;
    for (uint32_t m : minutes)
        for (int k = 0; k < 2; ++k)
            AddComplete(tm, n++, kA, m * 100, false, m);
    AddComplete(tm, n++, kA, 99999, true, 59);   // context switch: left out
    AddComplete(tm, n++, kB, 50, false, 7);
    EXPECT_EQ(tm.AverageTime(kA), (300u + 400 + 500 + 600) / 4);
    EXPECT_EQ(tm.AverageTime(kB), 50u);
    EXPECT_EQ(tm.AverageTime(kC), 0u);
    EXPECT_EQ(tm.AverageTime(), (2u * (100 + 200 + 300 + 400 + 500 + 600) + 50) / 13);

    // Two successive blocks with the same time count as one entry: minutes
    // 5 and 6 both at 700 leave 700, 400, 300, 200.
    nrTaskManager same;
    const uint32_t order[] = {1, 2, 3, 4, 5, 6};
    const uint32_t times[] = {100, 200, 300, 400, 700, 700};
    for (int i = 0; i < 6; ++i)
        AddComplete(same, static_cast<uint32_t>(i + 1), kA, times[i], false, order[i]);
    EXPECT_EQ(same.AverageTime(kA), (700u + 400 + 300 + 200) / 4);
}

TEST(TaskTable, RecordAccessors)
{
    nrTaskManager tm;
    tagJOBTASKS t = Record(1);
    t.AppSpecific = 77;
    t.Elapsed = 5;
    tm.AddTask(&t);
    EXPECT_FALSE(tm.AddTask(nullptr));
    EXPECT_EQ(tm.AppData(0), 77u);
    EXPECT_EQ(tm.AppData(1), 0u);        // index equal to the count
    EXPECT_EQ(tm.AppData(-1), 0u);
    EXPECT_EQ(tm.AppData(1u), 77u);      // by number
    EXPECT_EQ(tm.AppData(2u), 0u);
    EXPECT_EQ(tm.TaskTime(1), 5u);
    EXPECT_EQ(tm.TaskTime(9), 0u);
    tagJOBTASKS out{};
    EXPECT_FALSE(tm.CopyTask(1, &out));
    EXPECT_FALSE(tm.IsStarted());
    tm.DeleteAll();
    EXPECT_EQ(tm.TaskCount(), 0);
    EXPECT_EQ(tm.AssignedCount(), 0);
    tagTASKBLOCK b{};
    EXPECT_EQ(tm.AssignBlock(kA, &b, 5, false), 0);
    EXPECT_EQ(tm.AssignBlock(kA, nullptr, 5, false), 0);
    EXPECT_EQ(tm.BlockComplete(kA, nullptr), 0);
}

}  // namespace
