// Helpers of the archive, clone and summary tests: a running manager core
// that keeps finished jobs in the queue (so the completion upkeep never
// archives or removes a test's job behind its back), a client holding queue
// control that listens for update datagrams, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "manager_fixture.h"
#include "mgr_work_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_update.h"
#include "nr_mgr_work.h"
#include "nr_path.h"
#include "test_support.h"

namespace qvarch {

using Update = std::pair<unsigned int, std::string>;

inline bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

inline std::string Hex(uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", handle);
    return text;
}

// A message text formatted with the arguments.
template <typename... Args>
std::string Formatted(int id, Args... args)
{
    char text[1024];
    std::snprintf(text, sizeof(text), qvmgr::MessageText(id).c_str(), args...);
    return text;
}

inline qvmgr::ManagerOptions KeepFinishedJobs()
{
    qvmgr::ManagerOptions options;
    options.managerSettings["DefJobHandling"] = "0";
    return options;
}

// A running manager, a controlling client and an update listener.
class RunningManager : public ::testing::Test {
protected:
    RunningManager() : mgr(KeepFinishedJobs()) {}

    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(client.Connect(mgr.Port()));
        ASSERT_TRUE(client.Login());
        ASSERT_TRUE(client.Send("new controller on\r\n"));
        ASSERT_EQ(client.ReadCode(), 201);
        ASSERT_NE(updates.Port(), 0);
        ASSERT_TRUE(mgr.ListenForUpdates(updates.Port()));
        archive = MgrArchiveDir(Manager().SystemPath());
        ASSERT_FALSE(archive.empty());
        ASSERT_EQ(qvtest::RunCommand("rm -rf '" + archive + "' && mkdir -p '" + archive + "'"), 0);
    }
    void TearDown() override { mgr.Stop(); }

    TheNetworkManager& Manager() { return *mgr.Manager(); }

    // Up to `count` update datagrams (fewer when none comes within the limit).
    std::vector<Update> Updates(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::vector<Update> seen;
        unsigned int code = 0;
        std::string text;
        while (seen.size() < count && updates.ReceiveUpdate(code, text, limit)) seen.emplace_back(code, text);
        return seen;
    }

    // A job entered into the queue as a new job is, with an attachment
    // holding `attachment` when it is not empty.
    TheJobManager* Queue(const qvmgr::JobSpec& spec, const std::string& attachment = std::string())
    {
        TheJobManager* job = qvwork::QueueJob(Manager(), spec);
        if (job != nullptr && !attachment.empty()) {
            EXPECT_TRUE(qvtest::WriteFile(job->archivePath, attachment));
        }
        return job;
    }

    std::string ArchiveFolder(uint32_t handle, const std::string& name) { return archive + Hex(handle) + " " + name; }
    std::string JobFolder(uint32_t handle, const std::string& name) { return mgr.JobDir() + Hex(handle) + " " + name; }

    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient client;
    qvmgr::DatagramListener updates;
    std::string archive;
};

}  // namespace qvarch
