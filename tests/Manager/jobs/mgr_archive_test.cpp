// The job archive on a running manager core: a job is archived, listed,
// restored and deleted from the archive, with its updates; unknown handles
// change nothing; damaged archive entries give a clear error and leave both
// the archive and the live queue as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mgr_arch_fixture.h"
#include "nr_lists.h"
#include "nr_mgr_road.h"
#include "nr_task.h"

namespace {

using qvarch::Exists;
using qvarch::Formatted;
using qvarch::Hex;
using qvarch::Update;
using qvmgr::JobSpec;

// The names in a folder.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

class MgrArchive : public qvarch::RunningManager {
protected:
    // The archive as a listing shows it: handle and name per row.
    std::vector<std::pair<uint32_t, std::string>> Listing()
    {
        nrCArchJobList list;
        EXPECT_TRUE(Manager().ScanJobs(&list, true));
        std::vector<std::pair<uint32_t, std::string>> rows;
        for (int i = 0; i < list.Count(); ++i) rows.emplace_back(list[i].Handle, list[i].Name);
        return rows;
    }

    // Writes an archived job folder "<archive><folder>/<file>.xml" holding
    // a job description of that handle and name.
    void WriteArchived(const std::string& folder, const std::string& file, const std::string& name, uint32_t handle)
    {
        auto record = qvmgr::MakeRecord(JobSpec(name).Tasks(2).CompleteTasks(2));
        record->SetHandle(handle);
        ASSERT_TRUE(record->Save());
        ASSERT_TRUE(record->Tasks()->SaveTaskState(record->ResetPath("/Job/JobTasks"), *record));
        // Written at a short path first: the document writer takes paths of
        // 255 characters at most.
        qvtest::ScratchDir scratch;
        const std::string temp = scratch.file("job.xml");
        ASSERT_TRUE(record->OpenWrite(temp.c_str()));
        ASSERT_TRUE(record->Write());
        ASSERT_TRUE(record->Close());
        ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + archive + folder + "'"), 0);
        ASSERT_TRUE(qvtest::WriteFile(archive + folder + "/" + file + ".xml", qvtest::ReadFile(temp)));
    }

    // Each change described as the request does and carried out by the
    // main loop on the road; `last` holds what became of it.
    bool Archive(uint32_t handle) { return Made(Manager().ArchiveJob(handle)); }
    bool Restore(uint32_t handle)
    {
        std::shared_ptr<MgrChange> change;
        {
            SimpleLockGuard guard(Manager().JobLock);
            change = Manager().LoadJobArchive(handle, last);
        }
        return Made(change);
    }
    bool Delete(uint32_t handle)
    {
        std::shared_ptr<MgrChange> change;
        {
            SimpleLockGuard guard(Manager().JobLock);
            change = Manager().DelArchivedJob(handle, last);
        }
        return Made(change);
    }
    bool Made(std::shared_ptr<MgrChange> change)
    {
        if (!change)
            return false;   // refused before the road: `last` says why
        last = MgrAwaitChange(Manager(), std::move(change));
        return last.Made();
    }
    std::string Answer() const { return std::to_string(last.code) + " " + last.text; }
    int JobCount()
    {
        SimpleLockGuard guard(Manager().JobLock);
        return Manager().JobCollection.JobCount();
    }

    MgrOutcome last;
};

TEST_F(MgrArchive, JobIsArchivedRestoredAndDeleted)
{
    const std::string payload(70000, 'q');
    TheJobManager* job = Queue(JobSpec("render").Tasks(3).CompleteTasks(2), payload);
    ASSERT_NE(job, nullptr);
    TheJobManager* other = Queue(JobSpec("bystander").Tasks(1));
    ASSERT_NE(other, nullptr);
    const uint32_t handle = job->Handle();
    const std::string text = std::to_string(handle);
    const std::string live = JobFolder(handle, "render");
    const std::string kept = ArchiveFolder(handle, "render");
    job->jobLog->Log(NRLOG_INFO, "line before archiving");

    // Into the archive: the files move, the job leaves the queue, 2 and 8.
    ASSERT_TRUE(Archive(handle));
    EXPECT_EQ(Updates(2), (std::vector<Update>{{UPDATE_JOB, text}, {UPDATE_JOB_DELETED, text}}));
    EXPECT_EQ(JobCount(), 1);
    EXPECT_FALSE(Exists(live));
    EXPECT_EQ(qvtest::ReadFile(kept + "/render.vek"), payload);
    EXPECT_TRUE(Exists(kept + "/render.xml"));
    EXPECT_NE(qvtest::ReadFile(kept + "/render.log").find("line before archiving"), std::string::npos);
    EXPECT_EQ(Listing(), (std::vector<std::pair<uint32_t, std::string>>{{handle, "render"}}));

    // Back into the queue under the same handle and name, its tasks as they
    // were, LeaveInQueue set (also in its description); 2, 9 and the queue's
    // order.
    ASSERT_TRUE(Restore(handle)) << Answer();
    EXPECT_EQ(Updates(3),
              (std::vector<Update>{{UPDATE_JOB, text}, {UPDATE_JOB_NEW, text}, {UPDATE_QUEUE_ORDER, ""}}));
    EXPECT_FALSE(Exists(kept));
    EXPECT_EQ(qvtest::ReadFile(live + "/render.vek"), payload);
    {
        SimpleLockGuard guard(Manager().JobLock);
        TheJobManager* back = Manager().JobCollection.GetJob(handle);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->Name(), "render");
        EXPECT_NE(back->job->Flags() & NRJOB_LEAVEINQUEUE, 0u);
        EXPECT_EQ(back->tasks->TaskCount(), 3);
        EXPECT_EQ(back->tasks->CompletedCount(), 2);
        EXPECT_EQ(Manager().JobCollection.JobCount(), 2);
    }
    nrCJob stored;
    ASSERT_TRUE(stored.LoadJob((live + "/render.xml").c_str()));
    EXPECT_NE(stored.Flags() & NRJOB_LEAVEINQUEUE, 0u);
    EXPECT_TRUE(Listing().empty());

    // Archived again and deleted from the archive: the whole folder goes,
    // the creator facts of a job made through the manager port too, and the
    // next listing no longer shows it.
    ASSERT_TRUE(Archive(handle));
    EXPECT_EQ(Updates(2).size(), 2u);
    ASSERT_TRUE(Exists(kept + "/render.xml"));
    ASSERT_TRUE(qvtest::WriteFile(kept + "/.creator", "alice\n"));
    ASSERT_TRUE(Delete(handle));
    EXPECT_FALSE(Exists(kept));
    EXPECT_TRUE(Updates(1, std::chrono::milliseconds(300)).empty()) << "deleting sends no update";
    EXPECT_TRUE(Listing().empty());
    EXPECT_FALSE(Restore(handle));
    EXPECT_EQ(JobCount(), 1);
}

// The listing reads a description only when it is new or changed: an
// archived job's row comes from its record when it is archived, a folder
// written by hand is read once, a description rewritten is read again, and
// a folder that went takes its row with it.
TEST_F(MgrArchive, TheListingReadsEachDescriptionOnce)
{
    TheJobManager* job = Queue(JobSpec("render").Tasks(2));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    ASSERT_TRUE(Archive(handle));
    WriteArchived(Hex(0x51) + " byhand", "byhand", "byhand", 0x51);
    auto rows = [&] {
        SimpleLockGuard guard(Manager().JobLock);
        return Manager().ArchiveRows.size();
    };
    EXPECT_EQ(rows(), 1u) << "the archived job's row, from its record";
    const std::vector<std::pair<uint32_t, std::string>> both{{handle, "render"}, {0x51, "byhand"}};
    auto sorted = [](std::vector<std::pair<uint32_t, std::string>> listed) {
        std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return listed;
    };
    EXPECT_EQ(sorted(Listing()), both);
    EXPECT_EQ(rows(), 2u);

    // A description read before and unchanged is not read again: the
    // listing shows the row kept (changed here to tell the two apart).
    {
        SimpleLockGuard guard(Manager().JobLock);
        const std::string byHand = archive + Hex(0x51) + " byhand/byhand.xml";
        ASSERT_EQ(Manager().ArchiveRows.count(byHand), 1u);
        std::snprintf(Manager().ArchiveRows[byHand].row.User, sizeof(tag_QvlArchJobList::User), "kept");
    }
    {
        nrCArchJobList list;
        ASSERT_TRUE(Manager().ScanJobs(&list, true));
        int kept = -1;
        for (int i = 0; i < list.Count(); ++i)
            if (list[i].Handle == 0x51) kept = i;
        ASSERT_GE(kept, 0);
        EXPECT_STREQ(list[kept].User, "kept");
    }
    // Rewritten, it is read again.
    WriteArchived(Hex(0x51) + " byhand", "byhand", "byhand", 0x51);
    ASSERT_EQ(qvtest::RunCommand("touch -d '2001-01-01' '" + archive + Hex(0x51) + " byhand/byhand.xml'"), 0);
    {
        nrCArchJobList list;
        ASSERT_TRUE(Manager().ScanJobs(&list, true));
        for (int i = 0; i < list.Count(); ++i)
            if (list[i].Handle == 0x51) EXPECT_STRNE(list[i].User, "kept");
    }
    // Gone, and its row with it.
    ASSERT_EQ(qvtest::RunCommand("rm -rf '" + archive + Hex(0x51) + " byhand'"), 0);
    EXPECT_EQ(Listing(), (std::vector<std::pair<uint32_t, std::string>>{{handle, "render"}}));
    EXPECT_EQ(rows(), 1u);
    ASSERT_TRUE(Restore(handle));
    EXPECT_TRUE(Listing().empty());
    EXPECT_EQ(rows(), 0u);
}

// An archive folder on another file system (a link into /dev/shm): the
// files are copied across and the restore moves them back file by file.
TEST_F(MgrArchive, ArchiveOnAnotherFileSystem)
{
    char shm[] = "/dev/shm/qvarchXXXXXX";
    if (::mkdtemp(shm) == nullptr) GTEST_SKIP() << "no /dev/shm";
    struct stat a {}, b {};
    if (::stat(shm, &a) != 0 || ::stat(mgr.JobDir().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        ::rmdir(shm);
        GTEST_SKIP() << "/dev/shm is on the file system of the jobs folder";
    }
    const std::string link = archive.substr(0, archive.size() - 1);
    ASSERT_EQ(qvtest::RunCommand("rm -rf '" + link + "' && ln -s '" + std::string(shm) + "' '" + link + "'"), 0);
    struct Cleanup {
        std::string link, shm;
        ~Cleanup() { qvtest::RunCommand("rm -f '" + link + "' && mkdir -p '" + link + "' && rm -rf '" + shm + "'"); }
    } cleanup{link, shm};

    const std::string payload(200000, 'x');
    TheJobManager* job = Queue(JobSpec("across").Tasks(2).CompleteTasks(2), payload);
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    const std::string inShm = std::string(shm) + "/" + Hex(handle) + " across";
    ASSERT_TRUE(Archive(handle));
    EXPECT_EQ(qvtest::ReadFile(inShm + "/across.vek"), payload);
    EXPECT_FALSE(Exists(JobFolder(handle, "across")));
    EXPECT_EQ(Updates(2).size(), 2u);

    // A sub-folder of the archived job stays in the archive, in the folder
    // that was set aside for removal.
    ASSERT_EQ(::mkdir((inShm + "/frames").c_str(), 0775), 0);
    ASSERT_TRUE(qvtest::WriteFile(inShm + "/frames/f1", "one"));
    ASSERT_TRUE(Restore(handle)) << Answer();
    EXPECT_EQ(qvtest::ReadFile(JobFolder(handle, "across") + "/across.vek"), payload);
    EXPECT_FALSE(Exists(inShm));
    const std::string aside = std::string(shm) + "/.removed-" + Hex(handle);
    EXPECT_FALSE(Exists(aside + "/across.vek"));
    EXPECT_FALSE(Exists(aside + "/across.xml"));
    EXPECT_TRUE(Exists(aside + "/frames/f1"));
    EXPECT_FALSE(Exists(JobFolder(handle, "across") + "/frames"));
    {
        SimpleLockGuard guard(Manager().JobLock);
        TheJobManager* back = Manager().JobCollection.GetJob(handle);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->tasks->CompletedCount(), 2);
        EXPECT_NE(back->job->Flags() & NRJOB_LEAVEINQUEUE, 0u);
    }
}

// The same through the "set jobarchive <handle> <0|1|2>" request.
TEST_F(MgrArchive, RequestsArchiveRestoreAndDelete)
{
    TheJobManager* job = Queue(JobSpec("asked").Tasks(1).CompleteTasks(1), "attached bytes");
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    const std::string text = std::to_string(handle);
    const std::string kept = ArchiveFolder(handle, "asked");
    auto ask = [&](const char* operation) {
        EXPECT_TRUE(client.Send("set jobarchive " + text + " " + operation + "\r\n"));
        return client.ReadLine();
    };
    const std::string ok = "200 " + qvmgr::MessageText(1254);
    const std::string notFound = "404 " + qvmgr::MessageText(1293);

    const std::string first = ask("1");
    EXPECT_EQ(first, ok);
    EXPECT_EQ(Updates(2), (std::vector<Update>{{UPDATE_JOB, text}, {UPDATE_JOB_DELETED, text}}));
    EXPECT_EQ(qvtest::ReadFile(kept + "/asked.vek"), "attached bytes");
    EXPECT_EQ(JobCount(), 0);

    EXPECT_EQ(ask("0"), ok);
    EXPECT_EQ(Updates(2), (std::vector<Update>{{UPDATE_JOB, text}, {UPDATE_JOB_NEW, text}}));
    EXPECT_EQ(JobCount(), 1);
    EXPECT_EQ(qvtest::ReadFile(JobFolder(handle, "asked") + "/asked.vek"), "attached bytes");
    EXPECT_EQ(ask("2"), notFound) << "the job is in the queue, not in the archive";
    EXPECT_EQ(JobCount(), 1);

    EXPECT_EQ(ask("1"), ok);
    EXPECT_EQ(ask("2"), ok);
    EXPECT_FALSE(Exists(kept + "/asked.xml"));
    EXPECT_EQ(ask("0"), notFound);
    EXPECT_EQ(JobCount(), 0);
}

// What an earlier delete from the archive left, a folder holding only the
// hidden creator facts, goes with the next scan instead of an error at each.
TEST_F(MgrArchive, FolderLeftWithOnlyCreatorFactsGoesWithTheNextScan)
{
    const std::string left = archive + "00000040 disc";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + left + "'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(left + "/.creator", "alice\n"));
    EXPECT_TRUE(Listing().empty());
    EXPECT_FALSE(Exists(left));
    EXPECT_FALSE(mgr.LogContains(Formatted(1471, left.c_str())));
}

TEST_F(MgrArchive, UnknownHandlesChangeNothing)
{
    TheJobManager* job = Queue(JobSpec("stays").Tasks(1));
    ASSERT_NE(job, nullptr);
    const uint32_t unknown = job->Handle() ^ 0x5A5A;

    EXPECT_FALSE(Archive(unknown));
    EXPECT_FALSE(Restore(unknown));
    EXPECT_TRUE(mgr.LogContains(Formatted(1468, unknown)));
    EXPECT_FALSE(Delete(unknown));
    EXPECT_TRUE(Updates(1, std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(JobCount(), 1);
    EXPECT_TRUE(Exists(JobFolder(job->Handle(), "stays") + "/stays.xml"));
}

TEST_F(MgrArchive, DamagedEntriesGiveAnErrorAndLeaveArchiveAndQueueAlone)
{
    TheJobManager* live = Queue(JobSpec("live").Tasks(2));
    ASSERT_NE(live, nullptr);
    const uint32_t liveHandle = live->Handle();

    // Not a job description at all: not listed, so not found.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + archive + "00000031 garbage'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(archive + "00000031 garbage/garbage.xml", "<Job><oops"));
    // A description whose handle is not its folder's.
    WriteArchived("00000032 moved", "moved", "moved", 0x33);
    // A description whose name would leave its folder.
    WriteArchived("00000034 evil", "evil", "evil/inner", 0x34);
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + archive + "00000034 evil/inner'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(archive + "00000034 evil/inner/keep.txt", "keep"));
    // An archived job with the handle of the live job.
    WriteArchived(Hex(liveHandle) + " twin", "twin", "twin", liveHandle);
    // A job that cannot enter the queue: a folder of other files stands
    // where its folder would be named.
    WriteArchived("00000035 blocked", "blocked", "blocked", 0x35);
    const std::string blocker = mgr.JobDir() + "00000035 blocked";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + blocker + "'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(blocker + "/other", "other"));
    // A folder where the description should be: reading it fails cleanly
    // (it had the reader allocate without bound), so it is not a job.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + archive + "00000036 folder/folder.xml/inner'"), 0);

    struct Case {
        uint32_t handle;
        std::string answer;    // what the request answers
        std::string log;       // the error in the manager's log, when there is one
        std::string survives;  // a file that stays where it was
        bool deletable;        // a sound entry that deleting may empty
    };
    const std::string notFound = "404 " + qvmgr::MessageText(1293);
    const std::string moved = Formatted(1853, "moved", (archive + "00000033 moved").c_str(), std::strerror(ENOENT));
    const std::string evil = Formatted(1657, 0x34u, "evil/inner");
    const std::string twin = Formatted(1655, liveHandle);
    const std::vector<Case> cases = {
        {0x31, notFound, Formatted(1468, 0x31u), archive + "00000031 garbage/garbage.xml", false},
        {0x33, "500 " + moved, moved, archive + "00000032 moved/moved.xml", false},
        {0x34, "500 " + evil, evil, archive + "00000034 evil/inner/keep.txt", false},
        {liveHandle, "500 " + twin, twin, archive + Hex(liveHandle) + " twin/twin.xml", true},
        {0x36, notFound, Formatted(1468, 0x36u), archive + "00000036 folder/folder.xml/inner", false},
        {0x35, "500 " + Formatted(1852, "blocked", blocker.c_str(), std::strerror(EEXIST)), "",
         archive + "00000035 blocked/blocked.xml", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Hex(c.handle));
        EXPECT_FALSE(Restore(c.handle));
        EXPECT_EQ(Answer(), c.answer);
        if (!c.log.empty())
            EXPECT_TRUE(mgr.LogContains(c.log)) << c.log;
        EXPECT_TRUE(Exists(c.survives));
        if (!c.deletable) {
            EXPECT_FALSE(Delete(c.handle));
            EXPECT_TRUE(Exists(c.survives)) << "nothing deleted";
        }
    }
    EXPECT_FALSE(Exists(mgr.JobDir() + "00000036 folder")) << "nothing of it enters the queue";
    EXPECT_EQ(qvtest::ReadFile(blocker + "/other"), "other");
    EXPECT_FALSE(Exists(blocker + "/blocked.xml")) << "a job that cannot enter the queue leaves nothing";
    for (const std::string& name : Entries(mgr.JobDir()))
        EXPECT_NE(name.rfind(".new-", 0), 0u) << name << " is left";

    // The live queue is whole and the session still answers.
    EXPECT_TRUE(Updates(1, std::chrono::milliseconds(300)).empty());
    {
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_EQ(Manager().JobCollection.JobCount(), 1);
        TheJobManager* job = Manager().JobCollection.GetJob(liveHandle);
        ASSERT_NE(job, nullptr);
        EXPECT_STREQ(job->Name(), "live");
        EXPECT_EQ(job->tasks->TaskCount(), 2);
    }
    EXPECT_TRUE(Exists(JobFolder(liveHandle, "live") + "/live.xml"));
    ASSERT_TRUE(client.Send("new controller on\r\n"));
    EXPECT_EQ(client.ReadCode(), 201);

    // The twin of the live job is deleted from the archive on request; the
    // live job keeps its files.
    EXPECT_TRUE(Delete(liveHandle));
    EXPECT_FALSE(Exists(archive + Hex(liveHandle) + " twin/twin.xml"));
    EXPECT_TRUE(Exists(JobFolder(liveHandle, "live") + "/live.xml"));
}

}  // namespace
