// Cloning a queued job ("new jobclone" on a running manager core, and
// directly on one that is not started) and the manager's module list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mgr_arch_fixture.h"
#include "nr_lists.h"
#include "nr_mgr_road.h"
#include "nr_module_info.h"
#include "nr_plugmgr.h"
#include "nr_task.h"

namespace {

using qvarch::Exists;
using qvarch::Formatted;
using qvarch::Update;
using qvmgr::JobSpec;

using qvmgr::Reply;

int FolderCount(const std::string& folder)
{
    return gFileCount(folder.c_str(), "*");
}

class MgrClone : public qvarch::RunningManager {
protected:
    TheJobManager* Job(uint32_t handle)
    {
        SimpleLockGuard guard(Manager().JobLock);
        return Manager().JobCollection.GetJob(handle);
    }
    int JobCount()
    {
        SimpleLockGuard guard(Manager().JobLock);
        return Manager().JobCollection.JobCount();
    }
    // "new jobclone <handle>": the reply code and its text.
    int Clone(uint32_t handle, std::string* text)
    {
        EXPECT_TRUE(client.Send("new jobclone " + std::to_string(handle) + "\r\n"));
        return client.ReadCode(text);
    }
};

TEST_F(MgrClone, CloneIsANewJobWithItsOwnAttachment)
{
    const std::string payload(90000, 'p');
    TheJobManager* source = Queue(JobSpec("frames").Tasks(4).CompleteTasks(1), payload);
    ASSERT_NE(source, nullptr);
    const uint32_t sourceHandle = source->Handle();
    const std::string sourceDescription = source->job->Description();

    std::string text;
    ASSERT_EQ(Clone(sourceHandle, &text), 201);
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    ASSERT_TRUE(end != nullptr && *end == '\0' && !text.empty()) << text;
    const uint32_t handle = static_cast<uint32_t>(value);
    EXPECT_NE(handle, sourceHandle);
    EXPECT_EQ(Updates(2), (std::vector<Update>{{UPDATE_JOB, text}, {UPDATE_JOB_NEW, text}}));

    EXPECT_EQ(JobCount(), 2);
    SimpleLockGuard guard(Manager().JobLock);
    TheJobManager* clone = Manager().JobCollection.GetJob(handle);
    ASSERT_NE(clone, nullptr);
    EXPECT_STREQ(clone->Name(), "frames");
    EXPECT_EQ(std::string(clone->job->Description()), qvmgr::MessageText(1234) + " frames");
    EXPECT_EQ(clone->tasks->TaskCount(), 4);
    EXPECT_EQ(clone->tasks->CompletedCount(), 1);
    EXPECT_NE(std::string(clone->archivePath), std::string(source->archivePath));
    EXPECT_EQ(qvtest::ReadFile(clone->archivePath), payload);
    // Its description is on disk under its own handle; the source is as it was.
    nrCJob stored;
    ASSERT_TRUE(stored.LoadJob(clone->xmlPath));
    EXPECT_EQ(stored.Handle(), handle);
    EXPECT_EQ(std::string(stored.Description()), qvmgr::MessageText(1234) + " frames");
    EXPECT_EQ(std::string(source->job->Description()), sourceDescription);
    EXPECT_EQ(qvtest::ReadFile(source->archivePath), payload);
    // Its own state log holds its tasks from the start (the description does
    // not), so a restart of the manager finds them: four task lines, one of
    // them complete.
    const std::string logPath = clone->logPath;
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(logPath).find("STA END:") != std::string::npos; }))
        << qvtest::ReadFile(logPath);
    const std::string log = qvtest::ReadFile(logPath);
    size_t lines = 0;
    for (size_t at = log.find("STA TS:"); at != std::string::npos; at = log.find("STA TS:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << log;
}

TEST_F(MgrClone, JobWithoutAttachmentIsClonedWithoutOne)
{
    TheJobManager* source = Queue(JobSpec("plain").Tasks(2));
    ASSERT_NE(source, nullptr);
    ASSERT_FALSE(Exists(source->archivePath));
    std::string text;
    ASSERT_EQ(Clone(source->Handle(), &text), 201);
    TheJobManager* clone = Job(static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)));
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(Exists(clone->xmlPath));
    EXPECT_FALSE(Exists(clone->archivePath));
}

TEST_F(MgrClone, CloneThatCannotBeMadeLeavesNothingBehind)
{
    TheJobManager* source = Queue(JobSpec("broken").Tasks(2));
    ASSERT_NE(source, nullptr);
    // The attachment cannot be read: a folder stands in its place.
    ASSERT_EQ(::mkdir(source->archivePath, 0775), 0);
    const int folders = FolderCount(mgr.JobDir());

    ASSERT_TRUE(client.Send("new jobclone " + std::to_string(source->Handle()) + "\r\n"));
    // The answer names the file that could not be written and why.
    const std::string line = client.ReadLine();
    const std::string head = "500 " + qvmgr::MessageText(1858).substr(0, qvmgr::MessageText(1858).find("%s"));
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    EXPECT_NE(line.find("broken could not be cloned: "), std::string::npos) << line;
    EXPECT_NE(line.find("/broken.vek could not be written (" + std::string(std::strerror(EISDIR)) + ")"),
              std::string::npos)
        << line;
    EXPECT_TRUE(mgr.LogContains(Formatted(1071, source->archivePath)));
    EXPECT_EQ(JobCount(), 1);
    EXPECT_EQ(FolderCount(mgr.JobDir()), folders) << "no folder of a clone that was not made";
    EXPECT_TRUE(Updates(1, std::chrono::milliseconds(300)).empty());
}

TEST_F(MgrClone, ModuleListHoldsManagerLibraryAndPluginModules)
{
    auto* plugins = dynamic_cast<nrPlugMgrImp*>(Manager().PluginManager());
    ASSERT_NE(plugins, nullptr);
    nrCModuleInfoList list;
    Manager().GetModuleInfo(list);
    const int before = plugins->Collection().Count();
    ASSERT_EQ(list.Count(), 2 + before);

    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
    std::string name = host;
    name = name.substr(0, name.find('.'));
    struct Expected {
        uint32_t type;
        std::string name;
    } expected[] = {{3, name}, {1, ""}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const tag_nrModuleInfo& info = list[i];
        EXPECT_EQ(info.Type, expected[i].type);
        EXPECT_EQ(info.VersionMajor, 2016u);
        EXPECT_EQ(info.VersionMinor, 0u);
        EXPECT_EQ(info.VersionPoint, 0u);
        EXPECT_EQ(info.VersionBuild, 1727u);
        EXPECT_STREQ(info.Name, expected[i].name.c_str());
        EXPECT_STREQ(info.Platform, "Linux");
        EXPECT_STREQ(info.Description, "");
        EXPECT_STREQ(info.ModulePath, "");
    }

#ifdef QV_PLUGMOD_GOOD
    // A plug-in module adds its own record after the two.
    ASSERT_TRUE(plugins->LoadModule(QV_PLUGMOD_GOOD));
    nrCModuleInfoList more;
    Manager().GetModuleInfo(more);
    ASSERT_EQ(more.Count(), 3 + before);
    EXPECT_STREQ(more[2 + before].ModulePath, QV_PLUGMOD_GOOD);
    EXPECT_EQ(more[0].Type, 3u);
    EXPECT_EQ(more[1].Type, 1u);
#endif
}

// On a manager that is not started, so that no server loop runs: tasks the
// source has out on a server wait in the clone.
TEST(CloneJob, TasksOutOnServersWaitInTheClone)
{
    qvmgr::IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* source = qvwork::QueueJob(mgr.Get(), JobSpec("busy").Tasks(6).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(source, nullptr);
    TheServerManager* server = qvwork::AddServer(mgr.Get(), 7, "worker");
    const int given = qvwork::Work(mgr.Get(), source, server);
    ASSERT_GT(given, 0);

    TheJobManager* made = nullptr;
    {
        SimpleLockGuard guard(mgr->JobLock);
        int assigned = 0;
        for (int i = 0; i < source->tasks->TaskCount(); ++i)
            assigned += (*source->tasks)[i]->State == NR_TASK_ASSIGNED;
        ASSERT_EQ(assigned, given);
        MgrOutcome refusal;
        made = mgr->CloneJob(source, nullptr, refusal);
        ASSERT_NE(made, nullptr) << refusal.text;
    }
    // The road puts it into the queue.
    MgrChange change("clone");
    change.AddJob(made);
    MgrRoad road(mgr.Get());
    ASSERT_TRUE(road.Run(change).Made());
    const uint32_t handle = made->Handle();
    SimpleLockGuard guard(mgr->JobLock);
    TheJobManager* clone = mgr->JobCollection.GetJob(handle);
    ASSERT_NE(clone, nullptr);
    ASSERT_EQ(clone->tasks->TaskCount(), 6);
    for (int i = 0; i < clone->tasks->TaskCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*clone->tasks)[i]->State, static_cast<uint32_t>(NR_TASK_WAITING));
    }
    // The source keeps its tasks on the server.
    int still = 0;
    for (int i = 0; i < source->tasks->TaskCount(); ++i) still += (*source->tasks)[i]->State == NR_TASK_ASSIGNED;
    EXPECT_EQ(still, given);
}

}  // namespace
