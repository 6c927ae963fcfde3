// The job queue of the manager core: queue order by weighted priority and
// submission time, suspend / activate / delete, dependencies, job handles,
// job lists and the completion upkeep. A manager core initialised in a
// scratch folder but not started, so only the test changes its queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <utility>
#include <string>
#include <vector>

#include "mgr_queue_fixture.h"
#include "nr_list_text.h"
#include "nr_lists.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_srvgroup.h"
#include "test_support.h"

using qvmgr::AddJob;
using qvmgr::IdleManager;
using qvmgr::JobSpec;
using qvmgr::Names;
using qvmgr::Time;

namespace {

// The weight is a factor on the priority of jobs in this group; the jobs name the group by text,
// so a case can also name one that was never defined.
struct GroupDef {
    const char* name;
    float weight;
};

// One row of the order table. The groups are created and weighted before the first job is added,
// so the weights already hold when the queue takes the jobs in.
struct OrderCase {
    const char* what;
    std::vector<GroupDef> groups;
    std::vector<JobSpec> jobs;          // added in this order
    std::vector<std::string> expected;  // queue order
};

// Builds the table for the order test. Where priority is meant to decide, the job that must come
// first is submitted later and added second, so neither time nor arrival could give the expected
// order by chance.
std::vector<OrderCase> OrderCases()
{
    // The base time of the table: other submissions are set a few milliseconds or a second after
    // it, or on other dates.
    const tag_GTIME t0 = Time(2026, 3, 1, 12, 0, 0, 0);
    std::vector<OrderCase> cases;
    // Priority 5 goes ahead of 10 although it was submitted 10 ms later: a smaller number is more
    // urgent, and time is looked at after priority.
    cases.push_back({"lower priority first", {},
                     {JobSpec("a").Priority(10).Submitted(t0), JobSpec("b").Priority(5).Submitted(Time(2026, 3, 1, 12, 0, 0, 10))},
                     {"b", "a"}});
    // The two times differ in milliseconds alone, 20 against 10, so the comparison has to reach
    // down to the last part of the time.
    cases.push_back({"equal priority: earlier submission first", {},
                     {JobSpec("late").Priority(5).Submitted(Time(2026, 3, 1, 12, 0, 0, 20)),
                      JobSpec("early").Priority(5).Submitted(Time(2026, 3, 1, 12, 0, 0, 10))},
                     {"early", "late"}});
    // Nothing is left to tell these two apart, so the sort has to be stable: an unstable one could
    // swap them from one sort to the next.
    cases.push_back({"same millisecond keeps the order of arrival", {},
                     {JobSpec("first").Priority(5).Submitted(t0), JobSpec("second").Priority(5).Submitted(t0)},
                     {"first", "second"}});
    // By time of day alone feb1 (00:00) would lead, and by day of the month it would lead too (1
    // against 31). The year has to be compared first, then the month, then the day.
    cases.push_back({"day, month and year before the time of day", {},
                     {JobSpec("feb1").Priority(1).Submitted(Time(2026, 2, 1, 0, 0, 0, 0)),
                      JobSpec("jan31").Priority(1).Submitted(Time(2026, 1, 31, 23, 59, 59, 999)),
                      JobSpec("dec2025").Priority(1).Submitted(Time(2025, 12, 31, 23, 0, 0, 0))},
                     {"dec2025", "jan31", "feb1"}});
    // 10 x 2.0 is 20, which goes behind 15. Without the weight the group job would be first by
    // priority and by time, so this order proves that the weight was applied.
    cases.push_back({"group weight 2.0 puts priority 10 behind a plain 15", {{"heavy", 2.0f}},
                     {JobSpec("group").Priority(10).Submitted(t0).Group("heavy"),
                      JobSpec("plain").Priority(15).Submitted(Time(2026, 3, 1, 12, 0, 1, 0))},
                     {"plain", "group"}});
    // 0.7f x 10 is 6.99999..., truncated to 6: ahead of a plain 7 that was
    // submitted earlier (rounding would give 7 and the earlier job first).
    cases.push_back({"weight is truncated, not rounded", {{"light", 0.7f}},
                     {JobSpec("plain7").Priority(7).Submitted(t0),
                      JobSpec("group10").Priority(10).Submitted(Time(2026, 3, 1, 12, 0, 1, 0)).Group("light")},
                     {"group10", "plain7"}});
    // The job names a group that was not created, so its 10 stays 10 and goes ahead of 15. The
    // defined group's 0.1 belongs to neither job.
    cases.push_back({"a group that does not exist weighs 1.0", {{"other", 0.1f}},
                     {JobSpec("plain15").Priority(15).Submitted(t0),
                      JobSpec("gone10").Priority(10).Submitted(Time(2026, 3, 1, 12, 0, 1, 0)).Group("gone")},
                     {"gone10", "plain15"}});
    // The priority is compared as a signed number: read as unsigned, -3 would be a huge value and
    // go last.
    cases.push_back({"negative priorities come before 0", {},
                     {JobSpec("zero").Priority(0).Submitted(t0),
                      JobSpec("minus").Priority(-3).Submitted(Time(2026, 3, 1, 12, 0, 1, 0))},
                     {"minus", "zero"}});
    return cases;
}

// Runs each row of the table on a manager of its own and checks the order in three places: the
// queue, a job list built from the collection, and the collection's jobs after that list was
// built.
TEST(JobQueue, OrderByWeightedPriorityThenSubmission)
{
    for (const OrderCase& c : OrderCases()) {
        SCOPED_TRACE(c.what);
        IdleManager mgr;
        ASSERT_TRUE(mgr.Ok());
        for (const GroupDef& g : c.groups) {
            nrCServerGroup group;
            ASSERT_TRUE(mgr->ServerGroups.AddServerGroup(g.name, group));
            // The weight is set after the group was added, through the object that AddServerGroup
            // filled in; that object still reaches the manager's own group.
            group.SetWeight(g.weight);
        }
        for (const JobSpec& spec : c.jobs) ASSERT_NE(AddJob(mgr.Get(), spec), nullptr) << spec.name;

        // Declared after the manager, so the lock is released before the manager is destroyed at
        // the end of the pass.
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(Names(mgr->JobCollection.Queue()), c.expected);
        // A job list is built in the same order, and leaves the job list so.
        nrCJobList list;
        mgr->JobCollection.CreateJobList(list);
        // The count has to stop the test when it is wrong, because the loop below uses one index
        // for both the list and the expected names.
        ASSERT_EQ(list.Count(), static_cast<int>(c.expected.size()));
        for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(std::string(list[i].Name), c.expected[i]);
        EXPECT_EQ(Names(mgr->JobCollection.Jobs()), c.expected);
    }
}

// A queue with many ties, added out of order: the list rows come in the
// order the queue sort gives, each row the job's own, and the jobs are left
// in that order (a second list then finds them in place).
TEST(JobQueue, ListRowsFollowTheQueueSortWithManyTies)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    nrCServerGroup half;
    ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("half", half));
    half.SetWeight(0.5f);
    for (int i = 0; i < 60; ++i) {
        JobSpec spec("tie" + std::to_string(i));
        // Priorities are 0, 2 or 4, on two days and at three minutes. Job 4 gets (28 % 3) * 2 = 2,
        // day 1 and 12:02; being in "half" it counts as 1. Priority, time and group repeat every
        // 12 jobs, so at least five of the 60 share each sort key and their order of arrival has
        // to settle the tie.
        spec.Priority((i * 7) % 3 * 2).Submitted(Time(2026, 3, 1 + (i * 5) % 2, 12, (i * 11) % 3, 0, 0));
        if (i % 4 == 0) spec.Group("half");
        // Suspended jobs are mixed in because a job list covers the jobs of the collection, not
        // just the queued ones; they need their row in the sorted place too.
        if (i % 9 == 0) spec.Flags(NRJOB_SUSPENDED);
        ASSERT_NE(AddJob(mgr.Get(), spec), nullptr);
    }
    // JobLock is taken before ServerLock, here and wherever this file needs both. Taking them the
    // other way round in one place could deadlock against a thread that keeps this order.
    SimpleLockGuard jobs(mgr->JobLock);
    SimpleLockGuard servers(mgr->ServerLock);
    // A copy of the pointers, so sorting it leaves the collection's own order alone. The queue
    // sort on the copy is the reference that the list rows are measured against.
    std::list<TheJobManager*> expected = mgr->JobCollection.Jobs();
    SortInQueueOrder(expected);
    // If the jobs were already sorted, the first pass would succeed even with a list that never
    // sorts, so the test stops here instead.
    ASSERT_NE(Names(expected), Names(mgr->JobCollection.Jobs())) << "the jobs must start out of order";
    // The first pass has to reorder the jobs; the second starts from the order the first one left
    // and must give the same rows.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "jobs out of order" : "jobs already in order");
        std::vector<tag_QvlJobList> rows;
        mgr->JobCollection.CreateJobList(rows);
        ASSERT_EQ(rows.size(), expected.size());
        size_t i = 0;
        for (TheJobManager* job : expected) {
            tag_QvlJobList own;
            job->ShortList(own);
            // The comparison is byte for byte, padding and unused name bytes included. Both ways
            // of making a row therefore have to fill it identically, also for a field added later.
            EXPECT_EQ(std::memcmp(&rows[i++], &own, sizeof own), 0) << job->Name();
        }
        EXPECT_EQ(Names(mgr->JobCollection.Jobs()), Names(expected));
    }
}

// The job list the manager sends is read from the jobs' cards: through
// priority changes, flags, group weights, description changes, deletions,
// new jobs and lists of other kinds between, its rows stay each job's own
// row, in queue order, and the jobs are left in that order.
TEST(JobQueue, ListRowsFromCardsFollowTheJobsThroughChanges)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    nrCServerGroup heavy;
    ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("heavy", heavy));
    heavy.SetWeight(2.0f);
    // The index equals the number in the job's name until one job is erased from this vector
    // further down.
    std::vector<TheJobManager*> jobs;
    for (int i = 0; i < 40; ++i) {
        JobSpec spec("card" + std::to_string(i));
        // Every fifth job gets its priority doubled by its group: card15 has 15 % 4 = 3 and counts
        // as 6, behind all ungrouped jobs, whose highest priority is 3.
        spec.Priority(i % 4).Submitted(Time(2026, 3, 1, 12, i % 3, 0, 0)).Tasks(2);
        if (i % 5 == 0) spec.Group("heavy");
        if (i % 7 == 0) spec.CompleteTasks(1);
        if (i == 11) spec.Name(std::string(50, 'n'));   // with its plug-in, more than a card holds
        jobs.push_back(AddJob(mgr.Get(), spec));
        ASSERT_NE(jobs.back(), nullptr);
    }
    TheJobCollection& queue = mgr->JobCollection;
    // Compares a list made from the cards with what the jobs themselves say at this moment. It
    // takes both locks itself, so each step below makes its changes in a block of its own and has
    // released JobLock before it calls this.
    auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        SimpleLockGuard guard(mgr->JobLock);
        SimpleLockGuard servers(mgr->ServerLock);
        std::list<TheJobManager*> expected = queue.Jobs();
        SortInQueueOrder(expected);
        nrJobListRows rows;
        queue.CreateJobList(rows);
        ASSERT_EQ(rows.rows.size(), expected.size());
        size_t i = 0;
        for (TheJobManager* job : expected) {
            // A list with this one job in it, filled by the job directly. The names are read
            // through the list that holds the entry, which is why each side is asked through its
            // own list and the texts are compared.
            nrJobListRows own;
            job->ShortList(own);
            const nrJobListEntry& got = rows.rows[i++];
            EXPECT_EQ(got.Handle, own.rows[0].Handle) << job->Name();
            EXPECT_EQ(got.State, own.rows[0].State) << job->Name();
            EXPECT_EQ(got.PlugVersion, own.rows[0].PlugVersion) << job->Name();
            EXPECT_EQ(rows.Name(got), own.Name(own.rows[0]));
            EXPECT_EQ(rows.PlugName(got), own.PlugName(own.rows[0]));
        }
        // Building the list has a side effect that is part of the contract: the collection's jobs
        // are left in the sorted order.
        EXPECT_EQ(Names(queue.Jobs()), Names(expected));
    };
    check("as added");
    {
        SimpleLockGuard guard(mgr->JobLock);
        // card39 had priority 3 and no group, so -5 takes it from the back part of the list to the
        // very front.
        ASSERT_TRUE(queue.SetPriority(jobs[39]->Handle(), -5));
        jobs[3]->job->SetFlag(NRJOB_SUSPENDED);   // the flag word is read at each list
        jobs[4]->job->SetFlag(NRJOB_COMPLETE);
    }
    check("a priority set, a job suspended and one complete");
    // No job is touched here, yet the order changes: card15 goes from 3 x 2.0 = 6 to 3 x 0.25 =
    // 0.75, truncated to 0. A weighted priority remembered from the last list would be out of
    // date.
    heavy.SetWeight(0.25f);
    check("the group's weight changed");
    {
        SimpleLockGuard guard(mgr->JobLock);
        // Name and priority are written straight into the job's record, past the queue's
        // SetPriority, and SaveState follows. The next list has to show the new name and put the
        // job first, -9 being ahead of card39's -5.
        nrXml::CopyText(jobs[6]->jobData->Name, sizeof jobs[6]->jobData->Name, "renamed");
        jobs[6]->job->SetPriority(-9);
        jobs[6]->SaveState(false);
        queue.Delete(jobs[8]->Handle());
        // The pointer is dropped together with the job so that no later step uses it. From here on
        // the indexes are shifted by one: jobs[20] is card21 and jobs[21] is card22.
        jobs.erase(jobs.begin() + 8);
    }
    check("a description changed and a job deleted");
    {
        nrCJobWList wide;   // sorts the jobs without the cards
        SimpleLockGuard guard(mgr->JobLock);
        // One priority is set before the wide list and one after it. The next list from cards thus
        // meets jobs that another sort has moved, plus a change made since that sort.
        ASSERT_TRUE(queue.SetPriority(jobs[20]->Handle(), -20));
        queue.CreateJobList(wide);
        ASSERT_TRUE(queue.SetPriority(jobs[21]->Handle(), -30));
    }
    // The expected front of the list is now late (-40), card22 (-30), card21 (-20), renamed (-9)
    // and card39 (-5). The new job has to be picked up although no earlier list contained it.
    ASSERT_NE(AddJob(mgr.Get(), JobSpec("late").Priority(-40).Submitted(Time(2026, 3, 1, 12))), nullptr);
    check("a wide list between, then a new job");
}

// Checks the weighted number itself, where the tests above check the order that results from it.
TEST(JobQueue, ActualPriorityWeightsByGroup)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    nrCServerGroup half;
    ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("half", half));
    half.SetWeight(0.5f);
    nrCServerGroup more;
    ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("more", more));
    more.SetWeight(1.5f);

    // The products are cut toward zero: 7 x 0.5 = 3.5 gives 3, and -7 x 0.5 = -3.5 gives -3, where
    // rounding down would give -4. No group and an unknown group both leave the priority as it is.
    struct Case {
        const char* group;
        int priority;
        int actual;
    } cases[] = {{"half", 50, 25}, {"more", 50, 75}, {"half", 7, 3}, {"", 7, 7}, {"nosuch", 9, 9}, {"half", -7, -3}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + std::to_string(c.priority));
        TheJobManager* job = AddJob(mgr.Get(), JobSpec("p" + std::to_string(n++)).Priority(c.priority).Group(c.group));
        ASSERT_NE(job, nullptr);
        // Taken inside the loop, so the lock is free again before the next job is added.
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(job->getActualPriority(), c.actual);
    }
}

// Shows which calls sort the queue: setting a priority through the collection does so at once,
// while a new group weight waits for the next call that sorts.
TEST(JobQueue, SetPriorityAndGroupWeightReorderAtTheNextSort)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    nrCServerGroup group;
    ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("g", group));
    TheJobManager* a = AddJob(mgr.Get(), JobSpec("a").Priority(5).Submitted(Time(2026, 3, 1, 1)));
    TheJobManager* b = AddJob(mgr.Get(), JobSpec("b").Priority(5).Submitted(Time(2026, 3, 1, 2)).Group("g"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SimpleLockGuard guard(mgr->JobLock);
    TheJobCollection& queue = mgr->JobCollection;
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"a", "b"}));

    // b now counts 4 against 5 and moves ahead of a, although a was submitted an hour earlier.
    EXPECT_TRUE(queue.SetPriority(b->Handle(), 4));
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"b", "a"}));
    // The job keeps the priority it was given; the weight goes into the comparison and not into
    // the stored value.
    EXPECT_EQ(b->job->Priority(), 4);
    // A handle that belongs to no job is answered with false, which is how the caller learns that
    // nothing was changed.
    EXPECT_FALSE(queue.SetPriority(0x7FFFFFF0u, 1));

    // A weight change shows at the next sort only.
    group.SetWeight(3.0f);   // b: 12
    // b would now count 4 x 3.0 = 12 and belong behind a, but the queue still stands as it was
    // last sorted.
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"b", "a"}));
    queue.Activate(a);       // sorts although a is already queued
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"a", "b"}));
}

// Walks three jobs through the queue and the collection, which are counted separately: suspending
// takes a job out of the queue alone, deleting takes it out of both and removes its folder.
TEST(JobQueue, SuspendActivateAndDelete)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* a = AddJob(mgr.Get(), JobSpec("a").Priority(1).Tasks(2));
    TheJobManager* b = AddJob(mgr.Get(), JobSpec("b").Priority(2).Tasks(2));
    TheJobManager* c = AddJob(mgr.Get(), JobSpec("c").Priority(3).Tasks(2));
    ASSERT_TRUE(a && b && c);
    // Folder and handle are copied now because the job object must not be used once it is deleted,
    // and the checks after the deletion need both.
    const std::string folderA = a->jobFolder;
    const uint32_t handleA = a->Handle();

    SimpleLockGuard guard(mgr->JobLock);
    TheJobCollection& queue = mgr->JobCollection;
    EXPECT_EQ(queue.QueueCount(), 3);
    EXPECT_EQ(queue.JobCount(), 3);
    EXPECT_TRUE(a->activated);

    queue.Suspend(b);
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(queue.JobCount(), 3);
    // A suspended job can still be found by its handle, which is what allows it to be activated
    // again later.
    EXPECT_EQ(queue.GetJob(b->Handle()), b);
    queue.Suspend(b);   // not queued: nothing
    EXPECT_EQ(queue.QueueCount(), 2);

    queue.Activate(b);
    queue.Activate(b);  // never twice in the queue
    // b returns to its place between a and c by its priority 2; it is not put at the end.
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"a", "b", "c"}));

    queue.Add(c);       // already a job: not added again
    EXPECT_EQ(queue.JobCount(), 3);

    queue.Delete(handleA);
    EXPECT_EQ(queue.GetJob(handleA), nullptr);
    EXPECT_FALSE(queue.HasJob(handleA));
    EXPECT_EQ(Names(queue.Queue()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(queue.JobCount(), 2);
    // gIsFile answers for folders as well (the test of the folder names expects true for an
    // existing one), so false here means the job's folder is gone from the disk.
    EXPECT_FALSE(gIsFile(folderA.c_str()));
    queue.Delete(handleA);   // unknown handle: nothing
    EXPECT_EQ(queue.JobCount(), 2);

    // The lookup by name ignores case: "B" finds the job b.
    EXPECT_TRUE(queue.HasJob("B"));
    EXPECT_FALSE(queue.HasJob("a"));
    // The cast picks the lookup by name, as HasJob takes a handle too. A null name counts as not
    // found.
    EXPECT_FALSE(queue.HasJob(static_cast<const char*>(nullptr)));
}

// A job whose tasks are all done when it is added belongs to the collection but never enters the
// queue, so it cannot be offered for work.
TEST(JobQueue, CompleteJobIsNotActivated)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* done = AddJob(mgr.Get(), JobSpec("done").Tasks(2).CompleteTasks(2));
    ASSERT_NE(done, nullptr);
    SimpleLockGuard guard(mgr->JobLock);
    EXPECT_EQ(mgr->JobCollection.JobCount(), 1);
    EXPECT_EQ(mgr->JobCollection.QueueCount(), 0);
    EXPECT_EQ(done->GetState(), MGR_JOB_COMPLETE);
}

// HasDependents tells whether the job passed in has to wait for another one, not whether others
// wait for it: it is true for "flagged", and false for "first" although two jobs list that one.
TEST(JobQueue, DependenciesHoldJobsBack)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* first = AddJob(mgr.Get(), JobSpec("first").Tasks(2));
    ASSERT_NE(first, nullptr);
    const uint32_t h = first->Handle();
    // The three jobs differ in one point each: flagged has the flag and a known handle, unflagged
    // lists the same handle without the flag, and stranger has the flag but a handle that no job
    // has.
    TheJobManager* flagged =
        AddJob(mgr.Get(), JobSpec("flagged").Flags(NRJOB_HASDEPENDENCIES).Tasks(1).Depends(std::vector<uint32_t>{h}));
    TheJobManager* unflagged = AddJob(mgr.Get(), JobSpec("unflagged").Tasks(1).Depends(std::vector<uint32_t>{h}));
    TheJobManager* stranger =
        AddJob(mgr.Get(), JobSpec("stranger").Flags(NRJOB_HASDEPENDENCIES).Tasks(1).Depends(std::vector<uint32_t>{0x1234u}));
    ASSERT_TRUE(flagged && unflagged && stranger);

    {
        SimpleLockGuard guard(mgr->JobLock);
        TheJobCollection& queue = mgr->JobCollection;
        EXPECT_TRUE(queue.HasDependents(flagged));
        // Asked twice on purpose: a job with the flag gets the same answer each time, unlike the
        // job without it below.
        EXPECT_TRUE(queue.HasDependents(flagged));
        // A handle that is not in the collection holds nothing back.
        EXPECT_FALSE(queue.HasDependents(stranger));
        // Without the flag: warned once and let through, then held back.
        EXPECT_FALSE(unflagged->dependencyWarned);
        // The call changes the job: it sets dependencyWarned, and the answer turns from false to
        // true with the next call. An extra call before this line would use up the one free pass.
        EXPECT_FALSE(queue.HasDependents(unflagged));
        EXPECT_TRUE(unflagged->dependencyWarned);
        EXPECT_TRUE(queue.HasDependents(unflagged));
        EXPECT_FALSE(queue.HasDependents(first));
    }
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1146, "unflagged")));

    {
        // The job waited for completes: nobody is held back any more.
        SimpleLockGuard guard(mgr->JobLock);
        // The flag alone ends the waiting; none of the two tasks of "first" has been done.
        first->job->SetFlag(NRJOB_COMPLETE);
        EXPECT_FALSE(mgr->JobCollection.HasDependents(flagged));
        EXPECT_FALSE(mgr->JobCollection.HasDependents(unflagged));

        // The finished job leaves the others' dependency lists.
        mgr->JobCollection.RemoveDependencies(h);
        // FindDependency gives the position in the job's list, or -1 when the handle is not in it.
        // The handle of "stranger" was not the one removed, so it stays at position 0.
        EXPECT_EQ(flagged->job->FindDependency(h), -1);
        EXPECT_EQ(unflagged->job->FindDependency(h), -1);
        EXPECT_EQ(stranger->job->FindDependency(0x1234u), 0);
    }
}

// NewJobHandle draws from rand(), so seeding it with the same number twice makes the second call
// start with the same candidate. That forces a collision that would otherwise almost never happen.
TEST(JobQueue, NewJobHandleAvoidsZeroJobsAndArchivedJobs)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    SimpleLockGuard guard(mgr->JobLock);
    srand(77);
    const uint32_t first = mgr->JobCollection.NewJobHandle();
    EXPECT_NE(first, 0u);
    // Handles keep their top bit clear, so the highest possible one is 0x7FFFFFFF.
    EXPECT_EQ(first & 0x80000000u, 0u);

    // The same draw with that handle taken by an archived job.
    tag_QvlArchJobList row{};
    // A row with nothing but the handle is enough to take it. The second call then has to reject
    // its first draw and go on to another number.
    row.Handle = first;
    mgr->ArchivedJobs.Add(&row, 1);
    srand(77);
    const uint32_t second = mgr->JobCollection.NewJobHandle();
    EXPECT_NE(second, first);
    EXPECT_NE(second, 0u);
    EXPECT_EQ(second & 0x80000000u, 0u);
}

// Fixes the layout of a job's folder and the file names in it, and checks that a name unfit for a
// path makes no job at all.
TEST(JobQueue, CreateNewJobGivesAFolderNamedByHandle)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = AddJob(mgr.Get(), JobSpec("named").Tasks(1));
    ASSERT_NE(job, nullptr);
    char expected[300];
    // The handle is written as eight upper-case hex digits with leading zeros: 0x1A2B would give
    // "00001A2B named/". JobDir has to end with its own slash, as the format adds none after it.
    std::snprintf(expected, sizeof(expected), "%s%08X named/", mgr->SystemPath()->JobDir(), job->Handle());
    EXPECT_STREQ(job->jobFolder, expected);
    EXPECT_EQ(std::string(job->xmlPath), std::string(expected) + "named.xml");
    EXPECT_EQ(std::string(job->logPath), std::string(expected) + "named.log");
    EXPECT_EQ(std::string(job->taskNamePath), std::string(expected) + "named.tsk");
    EXPECT_EQ(std::string(job->archivePath), std::string(expected) + "named.vek");
    EXPECT_TRUE(gIsFile(expected));
    EXPECT_FALSE(job->notStarted);

    // Names that would leave the jobs folder or break a file name.
    SimpleLockGuard guard(mgr->JobLock);
    for (const char* bad : {"a/b", "..", "x:y", "c|d", "q?", "s\\t"}) {
        SCOPED_TRACE(bad);
        // The record goes straight to CreateNewJob, which refuses it with a null pointer instead
        // of changing the name into one that fits.
        auto record = qvmgr::MakeRecord(JobSpec(bad));
        EXPECT_EQ(mgr->JobCollection.CreateNewJob(record.get()), nullptr);
    }
    // Counts the good job alone: the refused names have left no half-made job in the collection.
    EXPECT_EQ(mgr->JobCollection.JobCount(), 1);
}

// The completion upkeep with explicit dates: which complete job is handed
// over for deletion.
struct UpkeepCase {
    const char* what;
    // The manager's setting for jobs without a rule of their own. As the cases use it, 0 leaves
    // complete jobs alone, 1 deletes them at once and 2 deletes them after deleteDays.
    uint32_t defJobHandling;
    // It is 4 in all cases, and the change expected is still a deletion, even 33 days after the
    // end of the job.
    uint32_t archiveDays;
    uint32_t deleteDays;
    JobSpec job;
    // The time handed to the upkeep as the present, so the outcome does not depend on the clock of
    // the machine.
    tag_GTIME now;
    bool deleteQueued;
};

// Runs the upkeep once on a manager holding one complete job, and looks both at its answer and at
// the change it queued. The upkeep deletes nothing itself; it leaves a change for the main loop.
TEST(JobQueue, CompletionUpkeepCountsWholeDays)
{
    const tag_GTIME ended = Time(2026, 1, 10, 12, 0, 0, 0);
    // The table also fixes which rule wins. LeaveInQueue beats a setting that deletes at once, and
    // so do the job's own 30 days until they are over: Jan 10 to Feb 8 is 29 days, to Feb 9 it is
    // 30. The job's own delete flags work even where the setting is 0.
    const UpkeepCase cases[] = {
        // One month and two days: 33 whole days, not the 2 of the
        // day-of-month difference.
        {"delete after 7 days, 1 month 2 days later", 2, 4, 7, JobSpec("j").Ended(ended),
         Time(2026, 2, 12, 13, 0), true},
        {"delete after 7 days, 6 days 23 hours later", 2, 4, 7, JobSpec("j").Ended(ended),
         Time(2026, 1, 17, 11, 59), false},
        {"delete after 7 days, exactly 7 days later", 2, 4, 7, JobSpec("j").Ended(ended),
         Time(2026, 1, 17, 12, 0), true},
        {"delete after 40 days is reachable", 2, 4, 40, JobSpec("j").Ended(ended),
         Time(2026, 2, 19, 12, 0), true},
        {"leave complete jobs", 0, 4, 7, JobSpec("j").Ended(ended), Time(2027, 1, 1), false},
        {"delete at once", 1, 4, 7, JobSpec("j").Ended(ended), ended, true},
        {"LeaveInQueue is never removed", 1, 4, 7, JobSpec("j").Ended(ended).Flags(NRJOB_LEAVEINQUEUE),
         Time(2027, 1, 1), false},
        {"the job's own DeleteWhenDone", 0, 4, 7, JobSpec("j").Ended(ended).Flags(NRJOB_DELETEWHENDONE),
         ended, true},
        {"the job's own days not yet reached: the setting does not apply", 1, 4, 7,
         JobSpec("j").Ended(ended).Flags(NRJOB_DELETEAFTERDAYS).DeleteDays(30),
         Time(2026, 2, 8, 12, 0), false},
        {"the job's own days reached", 0, 4, 7,
         JobSpec("j").Ended(ended).Flags(NRJOB_DELETEAFTERDAYS).DeleteDays(30),
         Time(2026, 2, 9, 12, 0), true},
    };
    for (const UpkeepCase& c : cases) {
        SCOPED_TRACE(c.what);
        IdleManager mgr;
        ASSERT_TRUE(mgr.Ok());
        mgr->Settings().DefJobHandling = c.defJobHandling;
        mgr->Settings().ArchiveDays = c.archiveDays;
        mgr->Settings().DeleteDays = c.deleteDays;
        JobSpec spec = c.job;
        // One task, already done, makes the job complete from the start, so the dates, the flags
        // and the settings alone decide the outcome.
        spec.tasks = 1;
        spec.completeTasks = 1;
        TheJobManager* job = AddJob(mgr.Get(), spec);
        ASSERT_NE(job, nullptr);
        ASSERT_TRUE(job->job->Complete());

        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.JobCompleteMaintenance(c.now), c.deleteQueued);
        // GetChange hands the change over to the caller, who has to delete it, and gives a null
        // pointer when nothing is queued.
        std::unique_ptr<GChanges> change(mgr->Changes.GetChange());
        if (c.deleteQueued) {
            ASSERT_NE(change, nullptr);
            EXPECT_EQ(change->Type, GChanges::CHANGE_DELETE_JOB);
            EXPECT_EQ(change->JobHandle, job->Handle());
        } else {
            EXPECT_EQ(change, nullptr);
        }
    }
}

// Two jobs are due at the same moment, yet each pass may hand over just one. The test plays the
// main loop between the passes.
TEST(JobQueue, UpkeepRetiresOneJobPerPass)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    mgr->Settings().DefJobHandling = NRJOBHANDLING_DELETE;
    // The upkeep walks the jobs in the order they were added.
    TheJobManager* running = AddJob(mgr.Get(), JobSpec("running").Priority(0).Tasks(2));
    // Both are complete and due at once by the setting, so the single pending change below comes
    // from the limit per pass and not from the dates.
    TheJobManager* a = AddJob(mgr.Get(), JobSpec("a").Priority(1).Tasks(1).CompleteTasks(1));
    TheJobManager* b = AddJob(mgr.Get(), JobSpec("b").Priority(2).Tasks(1).CompleteTasks(1));
    ASSERT_TRUE(a && b && running);

    SimpleLockGuard guard(mgr->JobLock);
    const tag_GTIME now = Time(2026, 6, 1);
    EXPECT_TRUE(running->activated);
    // The pass goes by the running job first, clears its activated mark, hands over a and stops
    // before it gets to b.
    EXPECT_TRUE(mgr->JobCollection.JobCompleteMaintenance(now));
    EXPECT_EQ(mgr->Changes.Pending(), 1);
    // A job that was queued and never started is reported once.
    EXPECT_FALSE(running->activated);
    std::unique_ptr<GChanges> change(mgr->Changes.GetChange());
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->JobHandle, a->Handle());

    // The main loop deletes it; the next pass takes the next job.
    mgr->JobCollection.Delete(a->Handle());
    // Deleting a first matters: it was the first complete job the upkeep came to, and only with it
    // gone does b become the next.
    EXPECT_TRUE(mgr->JobCollection.JobCompleteMaintenance(now));
    change.reset(mgr->Changes.GetChange());
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->JobHandle, b->Handle());
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1512, "running")));
}

// Tests the day count that the upkeep rests on. A day counts once its full 24 hours are over,
// across the ends of months and years and over a leap day.
TEST(JobQueue, WholeDaysBetweenTwoTimes)
{
    // Jan 10 to Feb 12 is 21 + 12 = 33 days, and 32 while one minute is missing. Jan 1, 2025 to
    // Feb 5, 2026 is 365 + 35 = 400. The result is unsigned, so an end that lies ahead has to give
    // 0 rather than wrap round to a huge age, and an empty end date gives 0 as well.
    struct Case {
        tag_GTIME from;
        tag_GTIME to;
        unsigned int days;
    } cases[] = {
        {Time(2026, 1, 10, 12), Time(2026, 2, 12, 11, 59), 32},
        {Time(2026, 1, 10, 12), Time(2026, 2, 12, 12), 33},
        {Time(2025, 12, 31, 23), Time(2026, 1, 1, 22, 59, 59, 999), 0},
        {Time(2024, 2, 28, 6), Time(2024, 3, 1, 6), 2},    // leap year
        {Time(2025, 2, 28, 6), Time(2025, 3, 1, 6), 1},
        {Time(2025, 1, 1), Time(2026, 2, 5), 400},
        {Time(2026, 2, 12), Time(2026, 1, 10), 0},          // the end lies ahead
        {tag_GTIME{}, Time(2026, 1, 10), 0},                // never ended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from.year) + "/" + std::to_string(c.from.month) + "/" + std::to_string(c.from.day));
        EXPECT_EQ(MgrWholeDaysBetween(c.from, c.to), c.days);
    }
}

// Reads the same four jobs as states and as rows of two kinds of list. Their priorities 1 to 4 fix
// their positions, so an index in a list names a known job.
TEST(JobQueue, JobStatesAndListRows)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* waiting = AddJob(mgr.Get(), JobSpec("waiting").Priority(1).Tasks(3));
    TheJobManager* suspended = AddJob(mgr.Get(), JobSpec("suspended").Priority(2).Flags(NRJOB_SUSPENDED).Tasks(3).CompleteTasks(1));
    TheJobManager* done = AddJob(mgr.Get(), JobSpec("done").Priority(3).Flags(NRJOB_SUSPENDED).Tasks(2).CompleteTasks(2));
    TheJobManager* idle = AddJob(mgr.Get(), JobSpec("idle").Priority(4).Tasks(3).CompleteTasks(1));
    ASSERT_TRUE(waiting && suspended && done && idle);

    SimpleLockGuard guard(mgr->JobLock);
    // Waiting and idle differ in their progress: no task done here, one of three done for "idle",
    // and no server at work on either.
    EXPECT_EQ(waiting->GetState(), MGR_JOB_WAITING);
    EXPECT_EQ(suspended->GetState(), MGR_JOB_SUSPENDED);
    EXPECT_EQ(done->GetState(), MGR_JOB_COMPLETE);   // complete wins over suspended
    EXPECT_EQ(idle->GetState(), MGR_JOB_IDLE);        // started, no server on it

    nrCJobWList wide;
    mgr->JobCollection.CreateJobList(wide);
    // Suspended and complete jobs are listed too, so all four are there.
    ASSERT_EQ(wide.Count(), 4);
    EXPECT_EQ(wide[1].Handle, suspended->Handle());
    EXPECT_EQ(wide[1].State, MGR_JOB_SUSPENDED);
    EXPECT_STREQ(wide[1].Name, "suspended");
    EXPECT_STREQ(wide[1].PlugName, "QueueTestPlugin");
    EXPECT_EQ(wide[1].Priority, 2);
    EXPECT_EQ(wide[1].NumberTasks, 3u);
    EXPECT_EQ(wide[1].TasksCompleted, 1u);
    EXPECT_EQ(wide[1].Submitted.year, 2026u);

    nrCJobhList handles;
    mgr->JobCollection.CreateJobList(handles);
    ASSERT_EQ(handles.Count(), 4);
    // Position 2 is "done" with priority 3. Its state comes out as complete here too, although it
    // also has the suspended flag.
    EXPECT_EQ(handles[2].Handle, done->Handle());
    EXPECT_EQ(handles[2].State, MGR_JOB_COMPLETE);
}

}  // namespace

namespace {


// A registered client listening for update datagrams on loopback.
class DatagramWatch {
public:
    explicit DatagramWatch(TheNetworkManager& manager) : m_manager(manager)
    {
        // The cast to short turns a port above 32767 negative but keeps its 16 bits. Info.UdpPort
        // below takes the same port without the cast.
        m_client.Address = GInetAddress("127.0.0.1", static_cast<short>(m_listener.Port()));
        m_client.Info.Version = 300;
        m_client.Info.UdpPort = m_listener.Port();
        // Registration comes last, when address and port are filled in. The manager is given the
        // address of the member, and the same address is used to sign off, so this object must
        // stay where it is.
        m_manager.NewClient(&m_client);
    }
    ~DatagramWatch() { Leave(); }
    // Signs the client off once: the mark is cleared, so the destructor does nothing more after an
    // explicit call.
    void Leave()
    {
        if (m_registered) m_manager.DeleteClient(&m_client);
        m_registered = false;
    }
    // The code and text of the next update datagram; code 0 when none came.
    std::pair<uint32_t, std::string> NextCode(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        const std::string bytes = m_listener.Receive(limit);
        // A wait that ran out gives an empty string, which fails this check like any other wrong
        // length; the caller sees code 0 for both.
        if (bytes.size() != 256) return {0u, std::string()};
        const unsigned char* d = reinterpret_cast<const unsigned char*>(bytes.data()) + 16;
        // The code is stored with its highest byte first, whatever the machine's own order: the
        // bytes 0, 0, 0, 21 give 21.
        const uint32_t code = (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3];
        // The text field is 68 bytes long and may be full without a closing zero, so the length is
        // searched for within the field and not beyond it.
        return {code, std::string(reinterpret_cast<const char*>(d + 4), strnlen(reinterpret_cast<const char*>(d + 4), 68))};
    }

private:
    // Held by reference: the manager has to outlive the watch, which signs off from it in its
    // destructor.
    TheNetworkManager& m_manager;
    qvmgr::DatagramListener m_listener;
    tagClients m_client;
    bool m_registered = true;
};

// A server group job that may suspend existing work takes its group's busy
// servers over from other jobs, by this rule.
struct TakeOverCase {
    const char* what;
    bool suspendExisting;    // the group job's group allows it
    const char* otherGroup;  // the group of the job the server works on
    int groupPriority;
    int otherPriority;
    bool hold;               // the server is not available
    bool takenOver;
};

// Puts a server to work on one job, then adds a job of the server's group and checks whether
// adding it alone moved the server. The updates that a client receives have to tell the same
// story.
TEST(JobQueue, GroupJobTakesItsServersOver)
{
    // In the first case the group job has the worse priority, 10 against 5, and still gets the
    // server, as the other job has no group. Within one group the lower number has to win, and the
    // group names match regardless of case ("G" and "g"). An other group protects its job if it
    // holds the server or cannot be found.
    const TakeOverCase cases[] = {
        {"other job without a group", true, "", 10, 5, false, true},
        {"lower priority value wins even within the group", true, "g", 1, 5, false, true},
        {"other job in the same group", true, "G", 10, 5, false, false},
        {"other group exists and lacks the server", true, "h", 10, 5, false, true},
        {"other group holds the server too", true, "both", 10, 5, false, false},
        {"other group cannot be found", true, "missing", 10, 5, false, false},
        {"group does not suspend existing work", false, "", 10, 5, false, false},
        {"server on hold", true, "", 10, 5, true, false},
    };
    // One handle stands for the server everywhere: in the groups g and both, on the server object
    // and in the lookups on the jobs. Group h stays without it.
    const tag_GMAC tag{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}};
    for (const TakeOverCase& c : cases) {
        SCOPED_TRACE(c.what);
        IdleManager mgr;
        ASSERT_TRUE(mgr.Ok());
        nrCServerGroup g;
        ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("g", g));
        g.SetSuspendExisting(c.suspendExisting);
        ASSERT_TRUE(g.AddServer(tag, "n1"));
        nrCServerGroup h;
        ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("h", h));
        nrCServerGroup both;
        ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("both", both));
        ASSERT_TRUE(both.AddServer(tag, "n1"));

        TheJobManager* other = AddJob(mgr.Get(), JobSpec("other").Priority(c.otherPriority).Group(c.otherGroup).Tasks(4));
        ASSERT_NE(other, nullptr);
        auto* server = new TheServerManager(&mgr.Get(), mgr->PluginManager());
        server->SetHandle(tag);
        server->SetName("n1");
        server->Hold = c.hold;
        // Setting the job pointer by hand makes the server count as busy on the other job without
        // handing out any task. It is done before the server enters the collection.
        server->Task.Job = other;
        {
            SimpleLockGuard jobs(mgr->JobLock);
            SimpleLockGuard servers(mgr->ServerLock);
            mgr->ServerCollection.Add(server);
        }
        // A client watches the updates the take-over sends.
        DatagramWatch watch(mgr.Get());

        // Adding the job is what triggers the take-over. The watch had to be registered before
        // this line, and after the other job and the server were in place, so that it sees these
        // updates and no earlier ones.
        TheJobManager* groupJob = AddJob(mgr.Get(), JobSpec("groupjob").Priority(c.groupPriority).Group("g").Tasks(4));
        ASSERT_NE(groupJob, nullptr);
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(groupJob->job->FindServer(tag) >= 0, c.takenOver);
        if (c.takenOver) {
            // The other job is told the server failed on it (21), then the
            // group job gets it (20).
            char text[kUpdateTextSize];
            // The order is checked as well as the content: the loss on the other job has to be
            // sent before the gain. The text is copied into a string before the buffer is used
            // again.
            EXPECT_EQ(watch.NextCode(), std::make_pair(21u, std::string(MgrUpdateJobServer(text, other->HandleStr(), tag))));
            EXPECT_EQ(watch.NextCode(), std::make_pair(20u, std::string(MgrUpdateJobServer(text, groupJob->HandleStr(), tag))));
        } else {
            // That nothing is sent can only be shown by waiting, and each case without a take-over
            // pays for the whole wait, hence the short limit.
            EXPECT_EQ(watch.NextCode(std::chrono::milliseconds(200)).first, 0u);
        }
        watch.Leave();
    }
}

}  // namespace

namespace {

// Covers three operations on many things at once: saving the changed jobs, suspending the whole
// queue, and clearing the failures of all servers of one job.
TEST(JobQueue, SuspendAllSaveAllStatesAndClearAllServers)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* a = AddJob(mgr.Get(), JobSpec("a").Priority(1).Tasks(2));
    TheJobManager* b = AddJob(mgr.Get(), JobSpec("b").Priority(2).Tasks(2));
    ASSERT_TRUE(a && b);

    // Only jobs whose state changed are saved, each with a state block.
    {
        SimpleLockGuard guard(mgr->JobLock);
        a->job->SetPriority(9);
        // The priority was changed directly on the record, so the mark is set by hand. It is what
        // SaveAllStates goes by, and it is cleared again by the save.
        a->stateChanged = true;
        mgr->JobCollection.SaveAllStates(false);
        EXPECT_FALSE(a->stateChanged);
    }
    // The state block may reach the file a little after the call returns, so the test waits for
    // the end of the block instead of reading once.
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(a->logPath).find("STA END:") != std::string::npos; }));
    EXPECT_EQ(qvtest::ReadFile(b->logPath).find("STA BEGIN"), std::string::npos);
    // Read from the file into a fresh object: finding 9 there shows that the priority reached the
    // disk and not just the job in memory.
    nrCJob2010 reread;
    ASSERT_TRUE(reread.LoadJob(a->xmlPath));
    EXPECT_EQ(reread.Priority(), 9);

    // Suspend-all takes JobLock itself: the queue empties, the jobs stay.
    mgr->JobCollection.SuspendAll();
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.QueueCount(), 0);
        EXPECT_EQ(mgr->JobCollection.JobCount(), 2);
    }

    // Failures and retries of the job's servers are forgotten together.
    const tag_GMAC one{{0x02, 0, 0, 0, 0, 7, 0, 1}};
    const tag_GMAC two{{0x02, 0, 0, 0, 0, 8, 0, 1}};
    SimpleLockGuard guard(mgr->JobLock);
    ASSERT_GE(a->job->AddServer(one), 0);
    ASSERT_GE(a->job->AddServer(two), 0);
    a->job->GetServer(one)->SrvRTFailed = true;
    a->job->GetServer(two)->SrvRTFailed = true;
    // ServerState gives a reference that can be written through. FindServerState below gives a
    // pointer to the entry of the same server, which is still there after the clearing, with its
    // count back at 0.
    a->ServerState(one).Retries = 2;
    a->ServerState(two).Retries = 3;
    a->ClearAllServers();
    EXPECT_FALSE(a->job->GetServer(one)->SrvRTFailed);
    EXPECT_FALSE(a->job->GetServer(two)->SrvRTFailed);
    EXPECT_EQ(a->ServerState(one).Retries, 0);
    EXPECT_EQ(a->FindServerState(two)->Retries, 0);
}

}  // namespace

// "Last updated" moves when a job's record changed since it was taken as
// written, by any of the parts its print holds, and not for the time of the
// last update itself; the digest kept of the print is the same exactly when
// the print is.
TEST(JobQueue, LastUpdatedMovesWhenAnyPartOfTheRecordChanged)
{
    // One job serves all cases. Each case takes the job's record as written, makes one change and
    // compares print, digest and time stamp, which have to agree on whether anything changed.
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = AddJob(mgr.Get(), JobSpec("stamped").Tasks(1).Group("g1").Depends({7}));
    ASSERT_NE(job, nullptr);
    ASSERT_NE(job->jobData, nullptr);
    // The server limit, the days and the assigned group are reached through nrCJob3, so the job's
    // record has to be of that type for the cases that change them.
    auto* third = dynamic_cast<nrCJob3*>(job->job);
    ASSERT_NE(third, nullptr);
    tagQvlJobServer row{};
    row.SrvActive = true;
    // The job needs one server row from the start, because a case below changes the task total of
    // row 0.
    job->job->Servers().Add(&row, 1);

    // The changes are never taken back, they add up on the one job. That works because each case
    // starts by taking the present state as the written one.
    struct Case {
        const char* what;
        std::function<void(TheJobManager&)> change;
        bool moves;
    } const cases[] = {
        {"nothing", [](TheJobManager&) {}, false},
        {"the time of the last update", [](TheJobManager& j) { j.jobData->LastUpdated = Time(2001, 2, 3); }, false},
        {"the description", [](TheJobManager& j) { j.jobData->Description[0] ^= 1; }, true},
        {"the last byte of the plain values", [](TheJobManager& j) { j.jobData->ExtractedSize ^= 1u << 31; }, true},
        {"the time submitted", [](TheJobManager& j) { j.jobData->Submitted.year += 1; }, true},
        {"the server limit", [third](TheJobManager&) { third->SrvLimitCount += 1; }, true},
        {"the days to deletion", [third](TheJobManager&) { third->DeleteDays += 1; }, true},
        {"the days to the archive", [third](TheJobManager&) { third->ArchiveDays += 1; }, true},
        {"the server group", [third](TheJobManager&) { third->AssignedSrvGrp[1] = '2'; }, true},
        {"a server row's task total", [](TheJobManager& j) { j.job->Servers()[0].SrvTaskTotal += 1; }, true},
        {"a server row more", [&row](TheJobManager& j) { j.job->Servers().Add(&row, 1); }, true},
        {"a dependency more", [](TheJobManager& j) { j.job->AddDependency(9); }, true},
    };
    // A date far in the past, so that any real stamp differs from it.
    const tag_GTIME kept = Time(1999, 12, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        job->KeepRecordPrint();
        const std::string print = job->RecordPrint();
        size_t digest = 0;
        ASSERT_TRUE(job->RecordDigest(digest));
        // KeepRecordPrint has stored the digest of this same state; StampWhenChanged has that
        // stored value to compare with later.
        EXPECT_EQ(digest, job->recordDigest);
        c.change(*job);
        size_t changed = 0;
        ASSERT_TRUE(job->RecordDigest(changed));
        EXPECT_EQ(job->RecordPrint() != print, c.moves);
        EXPECT_EQ(changed != digest, c.moves);
        // Set after the change and before the stamping. This can itself not count as a change,
        // since the time of the last update is not part of the print; it also overwrites the date
        // that the second case wrote.
        job->jobData->LastUpdated = kept;
        // False says that no task changed, so the stamp depends on the record alone.
        job->StampWhenChanged(false);
        EXPECT_EQ(std::memcmp(&job->jobData->LastUpdated, &kept, sizeof kept) != 0, c.moves);
    }
    // A changed task moves it in any case.
    job->KeepRecordPrint();
    job->jobData->LastUpdated = kept;
    // The record is unchanged since it was taken as written, so it is the argument true that moves
    // the time here.
    job->StampWhenChanged(true);
    EXPECT_NE(std::memcmp(&job->jobData->LastUpdated, &kept, sizeof kept), 0);
}
