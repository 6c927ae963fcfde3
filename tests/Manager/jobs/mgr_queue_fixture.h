// Small helpers for the queue, job log, client and group tests: a manager
// core that is initialised in the test program's scratch network folder but
// not started (no main loop, so the test alone drives the queue), and a
// builder of job records.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager_fixture.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_path.h"
#include "nr_task.h"
#include "test_support.h"

namespace qvmgr {

// A manager core after Initialize, never started: no main loop, so the test
// alone drives the queue. It writes its own "quorvel.xml" (test ports, all
// log levels) into the scratch network folder and starts with a fresh log.
class IdleManager {
public:
    explicit IdleManager(bool removeJobs = true)
    {
        nrSystemPath* path = nrCreateSystemPath();
        if (path != nullptr) {
            if (path->Init(NRPATH_MANAGER, 0)) {
                m_net = path->NetDir() ? path->NetDir() : "";
                m_jobs = path->JobDir() ? path->JobDir() : "";
            }
            nrDestroySystemPath(path);
        }
        if (m_net.empty()) return;
        if (removeJobs && m_jobs.size() > 8) {
            // Jobs of an earlier test would be loaded at start.
            qvtest::RunCommand("rm -rf '" + m_jobs + "'* && mkdir -p '" + m_jobs + "'");
        }
        const std::string config =
            "<?xml version=\"1.0\" ?>\n<SystemConfiguration><GeneralCfg><ManagerPort>" +
            std::to_string(qvtest::TestPort(50)) + "</ManagerPort><ServerPort>" +
            std::to_string(qvtest::TestPort(51)) +
            "</ServerPort><MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
            "<HttpRedirection></HttpRedirection></GeneralCfg>"
            "<TimerCfg><AckTimeout>20000</AckTimeout><AckRetries>6</AckRetries>"
            "<FastTimeout>4000</FastTimeout></TimerCfg>"
            "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo>"
            "<LogDebug>1</LogDebug><LogDebugex>1</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg>"
            "<AppDetails><ManagerSettings><DropBoxInterval>5000</DropBoxInterval><ManagerMAC>0A0B0C0D0E0F1234</ManagerMAC>"
            "</ManagerSettings></AppDetails></SystemConfiguration>\n";
        qvtest::WriteFile(m_net + "quorvel.xml", config);
        ::unlink((m_net + "quorvel.log").c_str());
        m_manager = static_cast<TheNetworkManager*>(nrCreateNetworkManager());
        m_ok = m_manager != nullptr && m_manager->Initialize((m_net + "manager").c_str(), nullptr, nullptr);
    }
    ~IdleManager()
    {
        if (m_manager != nullptr) nrDestroyNetworkManager(m_manager);
    }
    IdleManager(const IdleManager&) = delete;
    IdleManager& operator=(const IdleManager&) = delete;

    bool Ok() const { return m_ok; }
    TheNetworkManager* operator->() const { return m_manager; }
    TheNetworkManager& Get() const { return *m_manager; }
    // True when the manager's log file holds the text (waits a little: the
    // log is written by its own thread).
    bool LogContains(const std::string& text) const
    {
        const std::string file = m_net + "quorvel.log";
        return qvtest::WaitFor([&] { return qvtest::ReadFile(file).find(text) != std::string::npos; },
                               std::chrono::seconds(5));
    }

private:
    std::string m_net;
    std::string m_jobs;
    TheNetworkManager* m_manager = nullptr;
    bool m_ok = false;
};

inline tag_GTIME Time(unsigned year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                      unsigned second = 0, unsigned ms = 0)
{
    tag_GTIME t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.millisecond = ms;
    return t;
}

// What a test job looks like: JobSpec("name").Priority(3).Tasks(2)...
struct JobSpec {
    explicit JobSpec(std::string jobName = std::string()) : name(std::move(jobName)) {}

    JobSpec& Name(const std::string& v) { name = v; return *this; }
    JobSpec& Priority(int v) { priority = v; return *this; }
    JobSpec& Submitted(const tag_GTIME& v) { submitted = v; return *this; }
    JobSpec& Ended(const tag_GTIME& v) { ended = v; return *this; }
    JobSpec& Group(const std::string& v) { group = v; return *this; }
    JobSpec& Flags(uint32_t v) { flags = v; return *this; }
    JobSpec& Tasks(int v) { tasks = v; return *this; }
    JobSpec& CompleteTasks(int v) { completeTasks = v; return *this; }
    JobSpec& Depends(const std::vector<uint32_t>& v) { depends = v; return *this; }
    JobSpec& DeleteDays(uint32_t v) { deleteDays = v; return *this; }
    JobSpec& ArchiveDays(uint32_t v) { archiveDays = v; return *this; }
    JobSpec& Plugin(const std::string& name, uint32_t version)
    {
        plugName = name;
        plugVersion = version;
        return *this;
    }

    std::string name;
    int priority = 0;
    tag_GTIME submitted = Time(2026, 3, 1, 12, 0, 0, 0);
    tag_GTIME ended{};
    std::string group;             // assigned server group
    uint32_t flags = 0;            // NRJOB_* bits to set
    int tasks = 0;                 // tasks 1..n, waiting
    int completeTasks = 0;         // the first n of them complete
    std::vector<uint32_t> depends; // job handles it waits for
    uint32_t deleteDays = 0;
    uint32_t archiveDays = 0;
    std::string plugName = "QueueTestPlugin";
    uint32_t plugVersion = 1;
};

// A newest-form job record with its document saved (tasks included).
inline std::unique_ptr<nrCJob2010> MakeRecord(const JobSpec& spec)
{
    auto job = std::make_unique<nrCJob2010>();
    job->InitPluginData();
    job->SetName(spec.name.c_str());
    job->SetPlugin(spec.plugName.c_str(), spec.plugVersion);
    job->SetPriority(spec.priority);
    job->Job()->Submitted = spec.submitted;
    job->Job()->Ended = spec.ended;
    job->Job()->Flags |= spec.flags;
    job->DeleteDays = spec.deleteDays;
    job->ArchiveDays = spec.archiveDays;
    std::snprintf(job->AssignedSrvGrp, sizeof(job->AssignedSrvGrp), "%s", spec.group.c_str());
    for (uint32_t h : spec.depends) job->AddDependency(h);
    for (int n = 1; n <= spec.tasks; ++n) {
        tagJOBTASKS task{};
        task.Task = static_cast<uint32_t>(n);
        task.State = n <= spec.completeTasks ? NR_TASK_COMPLETE : NR_TASK_WAITING;
        task.Elapsed = n <= spec.completeTasks ? 1000u * static_cast<uint32_t>(n) : 0u;
        job->Tasks()->AddTask(&task);
    }
    EXPECT_TRUE(job->Save());
    if (spec.tasks > 0) {
        TiXmlNode* node = job->ResetPath("/Job/JobTasks");
        EXPECT_TRUE(job->Tasks()->SaveTaskState(node, *job));
    }
    return job;
}

// Creates and adds a job to the manager's queue (JobLock held meanwhile).
inline TheJobManager* AddJob(TheNetworkManager& manager, const JobSpec& spec)
{
    auto record = MakeRecord(spec);
    SimpleLockGuard guard(manager.JobLock);
    TheJobManager* job = manager.JobCollection.CreateNewJob(record.get());
    if (job != nullptr) manager.JobCollection.Add(job);
    return job;
}

// Names of the jobs of a list, in order.
inline std::vector<std::string> Names(const std::list<TheJobManager*>& jobs)
{
    std::vector<std::string> names;
    for (TheJobManager* job : jobs) names.push_back(job->Name());
    return names;
}

// The text of a message with one text argument, as the log carries it.
inline std::string Message(int id, const char* argument)
{
    char text[1024];
    std::snprintf(text, sizeof(text), MessageText(id).c_str(), argument);
    return text;
}

}  // namespace qvmgr
