// Helpers for the tests of the manager's work side (assignment, results,
// reports, completion, loading): server objects without a network peer, jobs
// entered into the queue the way the manager enters them, and readers of the
// job log that wait for the log writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "mgr_queue_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_plugin.h"
#include "nr_server.h"
#include "nr_lists.h"
#include "nr_task.h"
#include "test_support.h"

namespace qvwork {

// The plug-in every test job names; test servers offer it.
constexpr const char* kPlugin = "QueueTestPlugin";

inline tag_GMAC Tag(unsigned char last)
{
    tag_GMAC tag{};
    const unsigned char bytes[8] = {0x02, 0x00, 0x5E, 0x44, 0x55, 0x66, 0x00, last};
    std::memcpy(tag.mac, bytes, 8);
    return tag;
}

// A server object in the manager's collection (owned by it) that offers one
// plug-in, by default the test plug-in. It has no peer: what it would send
// goes nowhere.
inline TheServerManager* AddServer(TheNetworkManager& manager, unsigned char last, const std::string& name,
                                   const char* plugName = kPlugin, uint32_t plugVersion = 1)
{
    auto* server = new TheServerManager(&manager, manager.PluginManager());
    server->SetHandle(Tag(last));
    server->SetName(name.c_str());
    NRAPI_DESCRIPTOR plugin;
    nrSetDescriptor(plugin, plugName, plugVersion);
    server->AddPlugin(plugin);
    SimpleLockGuard jobs(manager.JobLock);
    SimpleLockGuard servers(manager.ServerLock);
    // A record of the same tag loaded from an earlier test's registration
    // file gives way to the new one.
    const int stale = manager.ServerCollection.FindServerIdx(server->Handle());
    if (stale >= 0) manager.ServerCollection.Delete(stale, 1);
    manager.ServerCollection.Add(server);
    return server;
}

// A job entered as a new job is: its description saved, then queued.
inline TheJobManager* QueueJob(TheNetworkManager& manager, const qvmgr::JobSpec& spec)
{
    auto record = qvmgr::MakeRecord(spec);
    SimpleLockGuard guard(manager.JobLock);
    TheJobManager* job = manager.JobCollection.CreateNewJob(record.get());
    if (job == nullptr) return nullptr;
    if (!manager.AddJobToQueue(job, true)) {
        job->Destroy();
        delete job;
        return nullptr;
    }
    return job;
}

// Asks the job for work for the server as the server loop does.
inline int Work(TheNetworkManager& manager, TheJobManager* job, TheServerManager* server)
{
    SimpleLockGuard guard(manager.JobLock);
    if (!job->IsThereWork(server, &server->Task)) return 0;
    return static_cast<int>(server->Task.Block.Count);
}

inline std::vector<uint32_t> BlockTasks(const tagTASKBLOCK& block)
{
    return std::vector<uint32_t>(block.Tasks, block.Tasks + block.Count);
}

inline tagTASKBLOCK Block(const std::vector<uint32_t>& tasks)
{
    tagTASKBLOCK block{};
    for (uint32_t t : tasks) block.Tasks[block.Count++] = t;
    return block;
}

inline tagJOBTASKS TaskRow(TheJobManager* job, uint32_t number)
{
    tagJOBTASKS row{};
    const int index = job->tasks->FindTask(number);
    if (index >= 0) job->tasks->CopyTask(index, &row);
    return row;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The job log once the log writer has caught up with `expected` lines of
// the text (or after a bounded wait).
inline std::string JobLog(TheJobManager* job, const std::string& what = std::string(), size_t expected = 0)
{
    const std::string path = job->logPath;
    std::string text;
    qvtest::WaitFor(
        [&] {
            text = qvtest::ReadFile(path);
            return what.empty() || Count(text, what) >= expected;
        },
        std::chrono::seconds(5));
    if (what.empty()) {
        // Give the writer a moment to flush what is queued.
        qvtest::WaitFor([] { return false; }, std::chrono::milliseconds(200));
        text = qvtest::ReadFile(path);
    }
    return text;
}

// Task numbers of the whole completion lines of a job log text (a line cut
// off by a killed process is no completion).
inline std::multiset<uint32_t> CompletedInLog(const std::string& text)
{
    std::multiset<uint32_t> tasks;
    for (size_t at = text.find("PRG TS:"); at != std::string::npos; at = text.find("PRG TS:", at + 1)) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        unsigned int task = 0;
        unsigned int ms = 0;
        char server[2] = {};
        if (std::sscanf(text.substr(at, end - at).c_str(), "PRG TS:%u TM:%u SR:%1s", &task, &ms, server) == 3)
            tasks.insert(task);
    }
    return tasks;
}


// ---- a queue that is closed hard and loaded again -----------------------------

// What a scenario left behind: the job rows (handle, state, name) in list
// order, the servers, the tasks of the main job reported complete and the
// tasks it had handed out that were never reported.
struct ReloadScenario {
    struct Row {
        uint32_t handle;
        int state;
        std::string name;
        bool operator==(const Row& o) const { return handle == o.handle && state == o.state && name == o.name; }
    };
    std::vector<Row> rows;
    uint32_t mainJob = 0;
    std::set<uint32_t> reported;
    std::set<uint32_t> inFlight;
    std::vector<std::string> servers;   // handle texts
};

// A job's state as it outlives the manager: "active" needs servers that are
// connected now, so a started job without them reads as idle.
inline int LastingState(int state)
{
    return state == MGR_JOB_ACTIVE ? MGR_JOB_IDLE : state;
}

inline std::vector<ReloadScenario::Row> JobRows(TheNetworkManager& manager)
{
    std::vector<ReloadScenario::Row> rows;
    nrCJobList list;
    SimpleLockGuard guard(manager.JobLock);
    manager.JobCollection.CreateJobList(list);
    for (int i = 0; i < list.Count(); ++i)
        rows.push_back({list[i].Handle, LastingState(list[i].State), list[i].Name});
    return rows;
}

// Jobs of several states, two registered servers, and a main job of which
// some tasks were reported before its last state block, some after it, and
// two are out on the servers. Nothing is saved at the end.
inline void BuildReloadScenario(TheNetworkManager& manager, ReloadScenario& out)
{
    qvtest::RunCommand(std::string("rm -f '") + manager.SystemPath()->Regdir() + "'*");
    TheServerManager* a = AddServer(manager, 1, "alpha");
    TheServerManager* b = AddServer(manager, 2, "beta");
    a->WriteRegFile();
    b->WriteRegFile();
    out.servers = {a->HandleStr(), b->HandleStr()};

    // The main job hands out one task at a time: with blocks, their size
    // would follow the measured task times, and on a loaded machine a single
    // block could take every task before the rounds below are done.
    TheJobManager* main = QueueJob(
        manager, qvmgr::JobSpec("main").Tasks(40).Flags(NRJOB_ALLSERVERS | NRJOB_OVERRIDEBLOCKING).Priority(3));
    TheJobManager* waits = QueueJob(manager, qvmgr::JobSpec("waits").Tasks(5).Flags(NRJOB_ALLSERVERS).Priority(1));
    TheJobManager* held = QueueJob(manager, qvmgr::JobSpec("held").Tasks(5).Flags(NRJOB_ALLSERVERS).Priority(2));
    TheJobManager* done = QueueJob(manager, qvmgr::JobSpec("done").Tasks(2).Flags(NRJOB_ALLSERVERS).Priority(4));
    if (!main || !waits || !held || !done) return;
    out.mainJob = main->Handle();
    {
        SimpleLockGuard guard(manager.JobLock);
        held->job->SetFlag(NRJOB_SUSPENDED);
        manager.JobCollection.Suspend(held);
        held->SaveState(false);
    }
    auto finish = [&](TheJobManager* job, TheServerManager* server) {
        SimpleLockGuard guard(manager.JobLock);
        const std::vector<uint32_t> tasks = BlockTasks(server->Task.Block);
        job->TaskComplete(server, &server->Task.Block);
        server->Task.ResetTasks();
        return tasks;
    };
    while (Work(manager, done, a) > 0) finish(done, a);
    for (int round = 0; round < 15; ++round) {
        if (round == 10) {
            SimpleLockGuard guard(manager.JobLock);
            main->FlushJobState();
        }
        for (TheServerManager* server : {a, b}) {
            if (Work(manager, main, server) == 0) continue;
            for (uint32_t t : finish(main, server)) out.reported.insert(t);
        }
    }
    for (TheServerManager* server : {a, b}) {
        if (Work(manager, main, server) == 0) continue;
        for (uint32_t t : BlockTasks(server->Task.Block)) out.inFlight.insert(t);
    }
    out.rows = JobRows(manager);
}

}  // namespace qvwork
