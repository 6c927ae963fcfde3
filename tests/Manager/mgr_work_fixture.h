// Helpers for the tests of the manager's work side (assignment, results,
// reports, completion, loading): server objects without a network peer, jobs
// entered into the queue the way the manager enters them, and readers of the
// job log that wait for the log writer.
#pragma once

#include <gtest/gtest.h>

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

// A server object in the manager's collection (owned by it) that offers the
// test plug-in. It has no peer: what it would send goes nowhere.
inline TheServerManager* AddServer(TheNetworkManager& manager, unsigned char last, const std::string& name)
{
    auto* server = new TheServerManager(&manager, manager.PluginManager());
    server->SetHandle(Tag(last));
    server->SetName(name.c_str());
    NRAPI_DESCRIPTOR plugin;
    nrSetDescriptor(plugin, kPlugin, 1);
    server->AddPlugin(plugin);
    SimpleLockGuard jobs(manager.JobLock);
    SimpleLockGuard servers(manager.ServerLock);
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

// Task numbers of the completion lines of a job log text.
inline std::multiset<uint32_t> CompletedInLog(const std::string& text)
{
    std::multiset<uint32_t> tasks;
    for (size_t at = text.find("PRG TS:"); at != std::string::npos; at = text.find("PRG TS:", at + 1))
        tasks.insert(static_cast<uint32_t>(std::strtoul(text.c_str() + at + 7, nullptr, 10)));
    return tasks;
}

}  // namespace qvwork
