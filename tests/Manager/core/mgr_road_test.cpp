// The one road of every change (MgrRoad): a change that is made is in
// memory and on disk; one that is refused by its step, by a missing target,
// by a save that leaves its file as it was, or by a std::bad_alloc in the
// middle of it leaves memory and disk as they were, its task table and its
// description values put back whole; a file that holds the new contents
// although its folder could not be synced keeps memory with it. A manager
// core initialised in a scratch folder but not started: the test is the
// main loop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mgr_queue_fixture.h"
#include "nr_job.h"
#include "nr_message_text.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_road.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_wire.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "file_size_limit.h"
#include "test_support.h"

using qvmgr::IdleManager;
using qvmgr::JobSpec;

namespace {

// What a client would see of a job, and what its description file holds.
struct JobView {
    std::string description;
    int priority = 0;
    uint32_t flags = 0;
    std::vector<unsigned int> depends;
    std::vector<std::string> servers;
    int serverLimit = 0;
    std::string group;
    std::vector<uint32_t> taskStates;
    std::vector<std::string> taskNames;
    std::string file;

    bool operator==(const JobView& o) const
    {
        return description == o.description && priority == o.priority && flags == o.flags &&
               depends == o.depends && servers == o.servers && serverLimit == o.serverLimit && group == o.group &&
               taskStates == o.taskStates && taskNames == o.taskNames && file == o.file;
    }
};

std::ostream& operator<<(std::ostream& out, const JobView& v)
{
    out << "'" << v.description << "' priority " << v.priority << " flags " << v.flags << " depends";
    for (unsigned int d : v.depends) out << " " << d;
    out << " servers";
    for (const std::string& s : v.servers) out << " " << s;
    out << " limit " << v.serverLimit << " group '" << v.group << "' tasks";
    for (uint32_t s : v.taskStates) out << " " << s;
    out << " names";
    for (const std::string& n : v.taskNames) out << " " << n;
    return out << " file of " << v.file.size() << " bytes";
}

JobView View(TheNetworkManager& manager, TheJobManager* job)
{
    SimpleLockGuard guard(manager.JobLock);
    JobView v;
    nrCJob* record = job->job;
    v.description = record->Description() ? record->Description() : "";
    v.priority = record->Priority();
    v.flags = record->Flags();
    for (int i = 0; i < record->Dependencies().Count(); ++i) v.depends.push_back(record->Dependencies()[i]);
    for (int i = 0; i < record->Servers().Count(); ++i) {
        char tag[kMacCondensedSize];
        gMac2StringCondensed(&record->Servers()[i].SrvHandle, tag);
        v.servers.push_back(std::string(tag) + (record->Servers()[i].SrvActive ? "+" : "-"));
    }
    if (auto* newest = dynamic_cast<nrCJob2010*>(record)) {
        v.serverLimit = newest->SrvLimitCount;
        v.group = newest->AssignedSrvGrp;
    }
    for (int i = 0; i < job->tasks->TaskCount(); ++i) v.taskStates.push_back(job->tasks->At(i).State);
    for (int i = 0; i < job->tasks->TaskNamesCount(); ++i) {
        tag_nrTaskName name{};
        job->tasks->GetTaskName(i, name);
        v.taskNames.push_back(name.Name);
    }
    v.file = qvtest::ReadFile(job->xmlPath);
    return v;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

tag_GMAC Mac(unsigned char last)
{
    tag_GMAC mac{};
    const unsigned char bytes[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0x00, last};
    std::memcpy(mac.mac, bytes, sizeof bytes);
    return mac;
}

class MgrRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Ok());
        job = qvmgr::AddJob(mgr.Get(), JobSpec("road").Tasks(4).CompleteTasks(1).Priority(3));
        ASSERT_NE(job, nullptr);
        other = qvmgr::AddJob(mgr.Get(), JobSpec("other").Priority(5));
        ASSERT_NE(other, nullptr);
        {
            SimpleLockGuard guard(mgr->JobLock);
            ASSERT_TRUE(job->SaveState(false));
            tag_nrTaskName name{};
            name.Index = 1;
            std::strcpy(name.Name, "first");
            ASSERT_TRUE(job->tasks->AddTaskName(name));
        }
        handle = job->Handle();
        // Where a description that cannot be written goes: a folder that
        // is not there.
        unwritable = std::string(job->jobFolder) + "missing/road.xml";
    }

    // The description file's path (a file nobody can write when `writable`
    // is false).
    void DescriptionWritable(bool writable)
    {
        SimpleLockGuard guard(mgr->JobLock);
        const std::string path = writable ? std::string(job->jobFolder) + "road.xml" : unwritable;
        nrXml::CopyText(job->xmlPath, sizeof job->xmlPath, path.c_str());
    }

    // A change of every value a description holds, and of what the manager
    // holds beside it.
    static bool ChangeEverything(MgrTurn& turn, uint32_t other)
    {
        TheJobManager* job = turn.job;
        nrCJob* record = job->job;
        record->SetDescription("changed");
        turn.manager.JobCollection.SetPriority(job->Handle(), 99);
        record->SetFlag(NRJOB_NONSTOPPABLE);
        record->AddDependency(other);
        record->AddServer(Mac(7));
        if (auto* newest = dynamic_cast<nrCJob2010*>(record)) {
            newest->SrvLimitCount = 12;
            std::snprintf(newest->AssignedSrvGrp, sizeof newest->AssignedSrvGrp, "%s", "night");
        }
        job->SetServerCount(9);
        job->dependencyWarned = true;
        job->ServerState(Mac(7)).Retries = 4;
        return true;
    }

    MgrOutcome Run(MgrChange& change)
    {
        MgrRoad road(mgr.Get());
        return road.Run(change);
    }

    std::vector<std::string> QueueOrder()
    {
        SimpleLockGuard guard(mgr->JobLock);
        return qvmgr::Names(mgr->JobCollection.Queue());
    }

    IdleManager mgr;
    TheJobManager* job = nullptr;
    TheJobManager* other = nullptr;
    uint32_t handle = 0;
    std::string unwritable;
};

// A description change that cannot be written, one whose step refuses it,
// and one that runs out of memory half way: each leaves the job, its queue
// place and its file as they were, and answers its cause. Made, the same
// change is in memory and on disk.
TEST_F(MgrRoadTest, ADescriptionChangeIsMadeWholeOrNotAtAll)
{
    const JobView before = View(mgr.Get(), job);
    const std::vector<std::string> order = QueueOrder();
    ASSERT_EQ(order, (std::vector<std::string>{"road", "other"}));
    const uint32_t otherHandle = other->Handle();
    int serverCount = 0;
    {
        SimpleLockGuard guard(mgr->JobLock);
        serverCount = job->ServerCount();
    }

    struct Case {
        const char* what;
        bool writable;
        std::function<bool(MgrTurn&)> step;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"the file cannot be written", false, [&](MgrTurn& t) { return ChangeEverything(t, otherHandle); }, 500,
         nrMessageText(1763, "road", unwritable.c_str(), std::strerror(ENOENT))},
        {"the step refuses after changing it", true,
         [&](MgrTurn& t) {
             ChangeEverything(t, otherHandle);
             return t.Refuse(MGR_FAILED, 1333);
         },
         500, nrMessageText(1333)},
        {"no memory half way", true,
         [&](MgrTurn& t) -> bool {
             ChangeEverything(t, otherHandle);
             throw std::bad_alloc();
         },
         500, nrMessageText(1793, "job road")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DescriptionWritable(c.writable);
        MgrChange change("job road");
        change.Description(handle).Step(c.step);
        const MgrOutcome outcome = Run(change);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.text, c.text);
        DescriptionWritable(true);
        EXPECT_EQ(View(mgr.Get(), job), before);
        EXPECT_EQ(QueueOrder(), order);
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(job->ServerCount(), serverCount);
        EXPECT_FALSE(job->dependencyWarned);
        EXPECT_EQ(job->FindServerState(Mac(7)), nullptr);
    }

    MgrChange change("job road");
    change.Description(handle).Step([&](MgrTurn& t) { return ChangeEverything(t, otherHandle); });
    EXPECT_TRUE(Run(change).Made());
    const JobView after = View(mgr.Get(), job);
    EXPECT_EQ(after.description, "changed");
    EXPECT_EQ(after.priority, 99);
    EXPECT_EQ(after.depends, std::vector<unsigned int>{otherHandle});
    EXPECT_EQ(after.serverLimit, 12);
    EXPECT_EQ(QueueOrder(), (std::vector<std::string>{"other", "road"}));
    // The file holds it: a record read from it has the new values.
    nrCJob2010 stored;
    ASSERT_TRUE(stored.LoadJob(job->xmlPath));
    EXPECT_STREQ(stored.Description(), "changed");
    EXPECT_EQ(stored.Priority(), 99);
    EXPECT_STREQ(stored.AssignedSrvGrp, "night");
    EXPECT_EQ(stored.Servers().Count(), 1);
}

// A change's targets are looked up before anything is changed: a job or a
// server that does not exist refuses it with the message that names it,
// and its step never runs.
TEST_F(MgrRoadTest, AMissingTargetRefusesTheChangeBeforeItsStep)
{
    struct Case {
        const char* what;
        std::function<void(MgrChange&)> touches;
        std::string reply;
    };
    const Case cases[] = {
        {"description", [](MgrChange& c) { c.Description(987654321); }, "404 " + nrMessageText(1293)},
        {"task table", [](MgrChange& c) { c.Tasks(987654321, true, true, false, false); }, "404 " + nrMessageText(1293)},
        {"removed job", [](MgrChange& c) { c.RemoveJob(987654321); }, "404 " + nrMessageText(1293)},
        {"server", [](MgrChange& c) { c.Server(Mac(1)); }, "404 " + nrMessageText(1289)},
        {"server record", [](MgrChange& c) { c.ServerRecord(Mac(1), 1290); }, "404 " + nrMessageText(1290)},
        {"removed server", [](MgrChange& c) { c.RemoveServer(Mac(1)); }, "404 " + nrMessageText(1289)},
        // The first missing one answers: the job is there, the server not.
        {"job then server", [this](MgrChange& c) { c.Description(handle).Server(Mac(1)); },
         "404 " + nrMessageText(1289)},
    };
    const JobView before = View(mgr.Get(), job);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ran = false;
        MgrChange change("x");
        c.touches(change);
        change.Step([&](MgrTurn&) { return ran = true; });
        const MgrOutcome outcome = Run(change);
        EXPECT_EQ(std::to_string(outcome.code) + " " + outcome.text, c.reply);
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(View(mgr.Get(), job), before);
    EXPECT_EQ(mgr->GetJobCount(), 2);
}

// A task table that changes is made anew beside the job's and put in place
// whole; when the names file cannot be written, or when the description
// written with it is refused, the old table is back as it was, rows and
// names, and the description file written first is written back.
TEST_F(MgrRoadTest, ATaskTableIsReplacedWholeOrKeptWhole)
{
    nrTaskManager* table = nullptr;
    {
        SimpleLockGuard guard(mgr->JobLock);
        table = job->tasks;
        table->LoadTaskFile((std::string(job->jobFolder) + "road.tsk").c_str());
    }
    const JobView before = View(mgr.Get(), job);
    const std::string names = std::string(job->jobFolder) + "road.tsk";
    const auto newTable = [](MgrTurn& t) {
        t.job->job->SetDescription("six tasks");
        for (uint32_t n = 1; n <= 6; ++n) {
            tagJOBTASKS row{};
            row.Task = n;
            row.State = n == 6 ? NR_TASK_SKIPPED : NR_TASK_WAITING;
            if (!t.tasks->AddTask(&row)) return false;
        }
        tag_nrTaskName name{};
        name.Index = 6;
        std::strcpy(name.Name, "sixth");
        return t.tasks->AddTaskName(name);
    };
    // The names file in a folder that is not there: not written.
    {
        SimpleLockGuard guard(mgr->JobLock);
        table->LoadTaskFile((std::string(job->jobFolder) + "missing/road.tsk").c_str());
    }
    MgrChange refused("job road");
    refused.Description(handle).Tasks(handle, false, false, true, true).Step(newTable);
    const MgrOutcome outcome = Run(refused);
    EXPECT_EQ(outcome.code, 500);
    EXPECT_EQ(outcome.text, nrMessageText(1508));
    EXPECT_EQ(View(mgr.Get(), job), before);
    {
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(job->tasks, table);
        EXPECT_EQ(table->CompletedCount(), 1);
        table->LoadTaskFile(names.c_str());
    }

    MgrChange made("job road");
    made.Description(handle).Tasks(handle, false, false, true, true).Step(newTable);
    ASSERT_TRUE(Run(made).Made());
    const JobView after = View(mgr.Get(), job);
    EXPECT_EQ(after.taskStates, (std::vector<uint32_t>{0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(after.taskNames, std::vector<std::string>{"sixth"});
    EXPECT_EQ(after.description, "six tasks");
    SimpleLockGuard guard(mgr->JobLock);
    EXPECT_EQ(job->tasks, table);
    EXPECT_EQ(table->CompletedCount(), 0);
    EXPECT_EQ(table->SkippedCount(), 1);
    EXPECT_NE(qvtest::ReadFile(names).find("sixth"), std::string::npos);
}

// A table made as a copy of the job's keeps what the step leaves alone:
// a change of one task, made, leaves every other row and the names; with a
// bad_alloc in the step the job keeps its own table.
TEST_F(MgrRoadTest, ACopiedTableChangesOnlyWhatTheStepChanges)
{
    const JobView before = View(mgr.Get(), job);
    MgrChange failing("job road");
    failing.Tasks(handle, true, true, false, true).Step([](MgrTurn& t) -> bool {
        t.tasks->SkipTask(3);
        throw std::bad_alloc();
    });
    EXPECT_EQ(Run(failing).code, 500);
    EXPECT_EQ(View(mgr.Get(), job), before);

    MgrChange change("job road");
    change.Tasks(handle, true, true, false, true).Step([](MgrTurn& t) { return t.tasks->SkipTask(3); });
    ASSERT_TRUE(Run(change).Made());
    JobView expected = before;
    expected.taskStates[2] = NR_TASK_SKIPPED;
    EXPECT_EQ(View(mgr.Get(), job), expected);
    // The state block that a restart reads the table from is in the job log.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(job->logPath).find("TS:00000003 00000003 ") != std::string::npos;
    }, std::chrono::seconds(5)))
        << qvtest::ReadFile(job->logPath);
}

// A table reaches the disk as a state block of the job log: a change whose
// block cannot be written (the log's disk full) is refused with the cause
// and the job keeps its own table; with room again the same change is made,
// its block in the log by the time it is answered.
TEST_F(MgrRoadTest, ATaskTableChangeWhoseStateBlockCannotBeWrittenIsNotMade)
{
    const JobView before = View(mgr.Get(), job);
    const auto skipThird = [](MgrTurn& t) { return t.tasks->SkipTask(3); };
    {
        qvtest::FileSizeLimit full(job->logPath);
        ASSERT_TRUE(full.Ok());
        MgrChange change("job road");
        change.Tasks(handle, true, true, false, true).Step(skipThird);
        const MgrOutcome outcome = Run(change);
        EXPECT_EQ(outcome.code, 500);
        EXPECT_NE(outcome.text.find(std::strerror(EFBIG)), std::string::npos) << outcome.text;
        EXPECT_EQ(View(mgr.Get(), job), before);
    }
    MgrChange change("job road");
    change.Tasks(handle, true, true, false, true).Step(skipThird);
    ASSERT_TRUE(Run(change).Made());
    EXPECT_NE(qvtest::ReadFile(job->logPath).find("TS:00000003 00000003 "), std::string::npos)
        << qvtest::ReadFile(job->logPath);
}

// A file whose contents were replaced although its folder could not be
// synced holds the new contents: memory stays with them, the change is
// made. A file left as it was puts memory back.
TEST_F(MgrRoadTest, OnlyAFileLeftAsItWasPutsMemoryBack)
{
    struct Case {
        const char* what;
        gReplaceOutcome written;
        bool made;
    };
    const Case cases[] = {
        {"replaced", gReplaceOutcome(gReplaceOutcome::Kind::Replaced, 0), true},
        {"replaced, folder not synced", gReplaceOutcome(gReplaceOutcome::Kind::ReplacedNotSynced, EIO), true},
        {"not replaced", gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, ENOSPC), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JobView before = View(mgr.Get(), job);
        MgrChange change("job road");
        change.Description(handle)
            .File([&] { return c.written; }, 1511)
            .Step([&](MgrTurn& t) { return t.job->job->SetDescription(c.what); });
        const MgrOutcome outcome = Run(change);
        EXPECT_EQ(outcome.Made(), c.made);
        const JobView after = View(mgr.Get(), job);
        if (c.made) {
            EXPECT_EQ(after.description, c.what);
        } else {
            EXPECT_EQ(outcome.text, nrMessageText(1511));
            EXPECT_EQ(after, before);
        }
    }
}

// A new job (here a clone) is made in a hidden folder and gets its name in
// the jobs folder only when its change is made; a change that is refused
// (by its step, or by a file left as it was) has removed the hidden folder
// by the time the refusal is given, while its producer still holds it.
TEST_F(MgrRoadTest, ANewJobHasItsNameOnlyWhenMadeAndIsGoneWhenRefused)
{
    const struct {
        const char* name;
        bool stepRefuses;
        gReplaceOutcome written;
        bool made;
    } cases[] = {
        {"refused by its step", true, gReplaceOutcome(gReplaceOutcome::Kind::Replaced, 0), false},
        {"its file left as it was", false, gReplaceOutcome(gReplaceOutcome::Kind::NotReplaced, ENOSPC), false},
        {"made", false, gReplaceOutcome(gReplaceOutcome::Kind::Replaced, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TheJobManager* made = nullptr;
        {
            SimpleLockGuard guard(mgr->JobLock);
            MgrOutcome refusal;
            made = mgr->CloneJob(job, nullptr, refusal);
            ASSERT_NE(made, nullptr) << refusal.text;
        }
        const std::string hidden = made->jobFolder;
        const uint32_t clone = made->Handle();
        ASSERT_TRUE(MgrUnpublished(*made)) << hidden;
        ASSERT_TRUE(Exists(hidden));
        const std::string jobs = std::string(mgr->SystemPath()->JobDir());
        const std::string named = MgrJobFolderName(jobs, clone, "road");
        const int count = mgr->GetJobCount();

        MgrChange change("job " + std::to_string(clone));
        change.AddJob(made)
            .File([&] { return c.written; }, 1511)
            .Step([&](MgrTurn& t) { return c.stepRefuses ? t.Refuse(MGR_FAILED, 1003) : true; });
        const MgrOutcome outcome = Run(change);
        EXPECT_EQ(outcome.Made(), c.made) << outcome.text;
        // Looked at before the change is let go.
        EXPECT_FALSE(Exists(hidden)) << "the hidden folder is left";
        EXPECT_EQ(Exists(named), c.made);
        EXPECT_EQ(mgr->GetJobCount(), count + (c.made ? 1 : 0));
        SimpleLockGuard guard(mgr->JobLock);
        EXPECT_EQ(mgr->JobCollection.GetJob(clone) != nullptr, c.made);
    }
}

// A job removed by the road leaves no folder behind, not even the one it
// was set aside under; a removal left half done by a stop is finished at
// the next start.
TEST_F(MgrRoadTest, ARemovedJobLeavesNoFolderAndLeftoversGoAtStart)
{
    const std::string folder = job->jobFolder;
    MgrChange change("job road");
    change.RemoveJob(handle);
    ASSERT_TRUE(Run(change).Made());
    EXPECT_EQ(mgr->GetJobCount(), 1);
    struct stat info {};
    EXPECT_NE(::stat(folder.c_str(), &info), 0);
    std::string jobs = folder.substr(0, folder.size() - 1);
    jobs = jobs.substr(0, jobs.rfind('/') + 1);
    std::string listing;
    qvtest::RunCommand("ls -A '" + jobs + "'", &listing);
    EXPECT_EQ(listing.find(".removed-"), std::string::npos) << listing;

    // What a stop right after the rename leaves, and a server's module
    // information without its record.
    const std::string leftover = jobs + ".removed-00000042";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + leftover + "' && touch '" + leftover + "/gone.xml'"), 0);
    const std::string servers = std::string(mgr->SystemPath()->Regdir());
    ASSERT_TRUE(qvtest::WriteFile(servers + "0A0B0C0D0E0F0999.minfo", "<ModuleIDList/>"));
    ASSERT_TRUE(qvtest::WriteFile(servers + "0A0B0C0D0E0F0998.minfo", "<ModuleIDList/>"));
    ASSERT_TRUE(qvtest::WriteFile(servers + "0A0B0C0D0E0F0998.xml", "<Server/>"));
    MgrFinishRemovals(jobs, servers, mgr->SysLog());
    EXPECT_NE(::stat(leftover.c_str(), &info), 0);
    EXPECT_NE(::stat((servers + "0A0B0C0D0E0F0999.minfo").c_str(), &info), 0);
    EXPECT_EQ(::stat((servers + "0A0B0C0D0E0F0998.minfo").c_str(), &info), 0);
    ::unlink((servers + "0A0B0C0D0E0F0998.minfo").c_str());
    ::unlink((servers + "0A0B0C0D0E0F0998.xml").c_str());
}

// A server's record changed on the road: a registration file that cannot
// be written puts the record back; a removal takes the server, its files
// and its group memberships away, and is refused while it is in contact.
TEST_F(MgrRoadTest, AServerRecordIsWrittenBeforeItIsTakenAndRemovedWithItsFiles)
{
    auto* server = new TheServerManager(&mgr.Get(), mgr->PluginManager());
    server->SetHandle(Mac(3));
    server->SetName("render-3");
    {
        SimpleLockGuard jobs(mgr->JobLock);
        SimpleLockGuard servers(mgr->ServerLock);
        mgr->ServerCollection.Add(server);
        ASSERT_TRUE(server->WriteRegFile());
        nrCServerGroup group;
        ASSERT_TRUE(mgr->ServerGroups.AddServerGroup("night", group));
        ASSERT_TRUE(group.AddServer(Mac(3), "render-3"));
        ASSERT_TRUE(mgr->SaveServerGroups());
    }
    const std::string reg = server->RegFile();
    const std::string info = server->InfoFile();
    ASSERT_TRUE(qvtest::WriteFile(info, "<ModuleIDList/>"));
    const std::string regBefore = qvtest::ReadFile(reg);

    server->RegFilePath = (reg.substr(0, reg.rfind('/')) + "/missing/x.xml").c_str();
    MgrChange unwritten("server");
    unwritten.ServerRecord(Mac(3)).Step([](MgrTurn& t) {
        t.server->Server()->PerfIndex = 7.5f;
        return true;
    });
    const MgrOutcome outcome = Run(unwritten);
    EXPECT_EQ(outcome.code, 500);
    EXPECT_NE(outcome.text.find("render-3"), std::string::npos) << outcome.text;
    {
        SimpleLockGuard servers(mgr->ServerLock);
        EXPECT_NE(server->Server()->PerfIndex, 7.5f);
    }
    server->RegFilePath = reg.c_str();
    EXPECT_EQ(qvtest::ReadFile(reg), regBefore);

    // In contact: refused, with its reason.
    server->Connection->State.store(MgrLink::Alive);
    MgrChange alive("server");
    alive.RemoveServer(Mac(3));
    const MgrOutcome refused = Run(alive);
    EXPECT_EQ(refused.text, nrMessageText(1792, "render-3"));
    EXPECT_TRUE(Exists(reg));

    server->Connection->State.store(MgrLink::Lost);
    MgrChange gone("server");
    gone.RemoveServer(Mac(3));
    ASSERT_TRUE(Run(gone).Made());
    EXPECT_FALSE(Exists(reg));
    EXPECT_FALSE(Exists(info));
    EXPECT_EQ(mgr->GetServerCount(), 0);
    nrCServerGroupCollection stored;
    ASSERT_TRUE(stored.Load((std::string(mgr->SystemPath()->NetDir()) + "glsrvgroups.xml").c_str()));
    nrCServerGroup night;
    ASSERT_TRUE(stored.GetServerGroup("night", night));
    EXPECT_FALSE(night.HasServer(Mac(3)));
}

// The road's records: a description's values kept and put back whole, a
// task table's records swapped and copied.
TEST(MgrRoadRecords, ValuesAndTablesArePutBackWhole)
{
    nrCJob2010 record;
    record.SetName("values");
    record.SetPriority(4);
    record.AddDependency(11);
    record.AddServer(Mac(1));
    record.SrvLimitCount = 3;
    std::strcpy(record.AssignedSrvGrp, "day");
    nrJobValues kept;
    ASSERT_TRUE(record.KeepValues(kept));
    record.SetPriority(8);
    record.AddDependency(12);
    record.DelServer(Mac(1));
    record.SrvLimitCount = 0;
    std::strcpy(record.AssignedSrvGrp, "night");
    record.PutBackValues(kept);
    EXPECT_EQ(record.Priority(), 4);
    ASSERT_EQ(record.Dependencies().Count(), 1);
    EXPECT_EQ(record.Dependencies()[0], 11u);
    ASSERT_EQ(record.Servers().Count(), 1);
    EXPECT_EQ(record.SrvLimitCount, 3);
    EXPECT_STREQ(record.AssignedSrvGrp, "day");
    // What was put back went the other way: put back again, the change is
    // there once more.
    EXPECT_EQ(kept.record.JobPriority, 8);
    EXPECT_EQ(kept.depends.Count(), 2);

    nrTaskManager live;
    nrTaskManager spare;
    for (uint32_t n = 1; n <= 3; ++n) {
        tagJOBTASKS row{};
        row.Task = n;
        row.State = n == 1 ? NR_TASK_COMPLETE : NR_TASK_WAITING;
        ASSERT_TRUE(live.AddTask(&row));
    }
    ASSERT_EQ(live.AddTaskError(2), 1u);
    tag_nrTaskName name{};
    name.Index = 2;
    std::strcpy(name.Name, "two");
    ASSERT_TRUE(live.AddTaskName(name));
    ASSERT_TRUE(spare.CopyRecordsFrom(live, false));
    EXPECT_EQ(spare.TaskCount(), 3);
    EXPECT_EQ(spare.TaskNamesCount(), 0);
    EXPECT_EQ(spare.TaskErrors(2), 1u);
    ASSERT_TRUE(spare.CopyRecordsFrom(live));
    EXPECT_EQ(spare.TaskNamesCount(), 1);
    spare.RestartJob(false);
    live.SwapRecords(spare);
    EXPECT_EQ(live.CompletedCount(), 0);
    EXPECT_EQ(live.TaskErrors(2), 0u);
    EXPECT_EQ(spare.CompletedCount(), 1);
    EXPECT_EQ(spare.TaskErrors(2), 1u);
    live.SwapRecords(spare);
    EXPECT_EQ(live.CompletedCount(), 1);
    EXPECT_EQ(live.TaskErrors(2), 1u);
    EXPECT_EQ(live.TaskNamesCount(), 1);
}

}  // namespace
