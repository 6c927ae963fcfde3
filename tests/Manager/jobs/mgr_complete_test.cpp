// The end of a job's life (completion, archiving, removal) and loading the
// queue and the servers from their folders, on a manager core that is
// initialised but not started.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "mgr_work_fixture.h"
#include "nr_message_text.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_road.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_work.h"
#include "nr_path.h"

namespace {

using qvmgr::IdleManager;
using qvmgr::JobSpec;
using namespace qvwork;

// Uses lstat, so a link in the last place counts as present even if its target is gone. Any
// failure of the call, such as a plain file in the middle of the path, reads as "does not exist".
bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Eight upper-case digits padded with zeros, the form job folder names begin with: handle 42 gives
// "0000002A".
std::string Hex(uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", handle);
    return text;
}

// Runs every task of the job on the server, one at a time.
void RunToEnd(TheNetworkManager& manager, TheJobManager* job, TheServerManager* server)
{
    // The loop ends when Work hands out nothing, which by itself does not prove the job finished,
    // so callers that need a finished job assert Complete() afterwards. The lock is taken after
    // Work has returned and is released at the end of each pass, before the next Work call.
    while (Work(manager, job, server) > 0) {
        SimpleLockGuard guard(manager.JobLock);
        job->TaskComplete(server, &server->Task.Block);
        // Has to follow TaskComplete, which is given the block kept in server->Task; clearing it
        // first would lose which tasks were done.
        server->Task.ResetTasks();
    }
}

// Each test gets its own fixture object, and with it a fresh manager and an emptied archive
// folder. No server loop runs, so the tests themselves drive work, upkeep and changes step by
// step.
class CompleteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Ok());
        archive = MgrArchiveDir(mgr->SystemPath());
        // Must stay ahead of the rm below: with an empty path the pattern would become ''* and
        // match the contents of the current directory. A fatal failure here also keeps the test
        // body from running.
        ASSERT_FALSE(archive.empty());
        qvtest::RunCommand("rm -rf '" + archive + "'* && mkdir -p '" + archive + "'");
    }

    // Mirrors the archive's folder naming: handle 42 named "render" gives "<archive>0000002A
    // render/". It reads the job, so call it while the job still exists and keep the result.
    std::string ArchiveFolder(TheJobManager* job) { return archive + Hex(job->Handle()) + " " + job->Name() + "/"; }

    std::string JobDir() { return mgr->SystemPath()->JobDir(); }
    // A change carried out on the road, as the main loop does.
    MgrOutcome Run(MgrChange& change) { return MgrRoad(mgr.Get()).Run(change); }

    IdleManager mgr;
    // Ends with a slash; names are appended to it directly, and a test that needs the folder's own
    // name takes the slash off first.
    std::string archive;
};

// Completion must happen once: the end time is set, one message is logged and one closing state
// block is written, and asking again afterwards changes none of this.
TEST_F(CompleteTest, LastTaskCompletesTheJobOnce)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("finish").Tasks(2).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    RunToEnd(mgr.Get(), job, a);
    ASSERT_TRUE(job->job->Complete());
    // A year of zero would mean that the end time was never filled in.
    EXPECT_NE(job->jobData->Ended.year, 0u);
    EXPECT_TRUE(job->stateChanged);
    const std::string done = qvmgr::MessageText(1108);
    std::string log = JobLog(job, done, 1);
    const size_t blocks = Count(log, "STA END:");
    EXPECT_EQ(blocks, 2u) << "one block when it started, one when it completed";
    char end[32];
    // The line closing a state block carries the job's flags as a decimal number, so the log is
    // searched for the value the job has now.
    std::snprintf(end, sizeof(end), "STA END:%d", static_cast<int>(job->job->Flags()));
    EXPECT_NE(log.find(end), std::string::npos);

    SimpleLockGuard guard(mgr->JobLock);
    // Checking a job that is already complete still answers true, but must not log or write state
    // a second time; the two counts below are compared with those from before the call.
    EXPECT_TRUE(job->CheckJobComplete());
    log = JobLog(job);
    EXPECT_EQ(Count(log, "STA END:"), blocks);
    EXPECT_EQ(Count(log, done), 1u);
}

TEST_F(CompleteTest, ArchiveTakesPlainFilesAndTheRemovalLeavesSubfolders)
{
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("keepsub").Tasks(1).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    // Folder, handle and target are copied out before archiving, because the job leaves the queue
    // there and must not be used through its pointer afterwards.
    const std::string folder = job->jobFolder;
    ASSERT_EQ(::mkdir((folder + "frames").c_str(), 0775), 0);
    ASSERT_TRUE(qvtest::WriteFile(folder + "frames/f1.txt", "one"));
    // The size and content are compared after archiving, so a copy cut short would show.
    ASSERT_TRUE(qvtest::WriteFile(folder + "keepsub.zip", std::string(300000, 'z')));
    if (job->jobLog) job->jobLog->Log(NRLOG_INFO, "before archiving");
    const uint32_t handle = job->Handle();
    const std::string target = ArchiveFolder(job);

    // ArchiveJob supplies the change and Run carries it out on the road; the job is gone from the
    // collection once the outcome says it was made.
    ASSERT_TRUE(Run(*mgr->ArchiveJob(handle)).Made());
    EXPECT_FALSE(mgr->JobCollection.HasJob(handle));
    EXPECT_TRUE(Exists(target + "keepsub.xml"));
    EXPECT_EQ(qvtest::ReadFile(target + "keepsub.zip"), std::string(300000, 'z'));
    EXPECT_NE(qvtest::ReadFile(target + "keepsub.log").find("before archiving"), std::string::npos)
        << "pending log lines reach the archived log";
    EXPECT_FALSE(Exists(target + "frames"));
    // The job's folder went out of the queue; the removal leaves the folder
    // that still holds a sub-folder, set aside, and says so.
    EXPECT_FALSE(Exists(folder));
    // The folder is set aside next to the job folders under a name with a leading dot. ScanJobs
    // does not load hidden folders, so what remains does not come back as a job.
    const std::string aside = JobDir() + ".removed-" + Hex(handle);
    EXPECT_TRUE(Exists(aside + "/frames/f1.txt"));
    EXPECT_FALSE(Exists(aside + "/keepsub.xml"));
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1090, aside.c_str())));
}

// An archive that cannot be written leaves the job whole in the queue and
// the archive as it was: its copy cannot be named (a folder of another
// job's files stands there), its copy cannot be made (the archive folder is
// a file), or the job's folder cannot be set aside once the copy is named
// (that copy goes again). The upkeep hands a job over once: one whose
// archive was refused stays, and the upkeep leaves it alone.
TEST_F(CompleteTest, AnArchiveThatCannotBeWrittenKeepsTheJobWhole)
{
    // One server completes the jobs of all the cases, which run in turn on the same manager; each
    // case must therefore undo its obstacle before the next begins.
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    std::string archiveFile = archive;
    // Without the slash the path can name a plain file, which the second case puts in the folder's
    // place.
    archiveFile.pop_back();
    struct Case {
        // block sets up the obstacle and unblock removes it. Both take the job because the paths
        // are built from its handle and name. An ASSERT inside one of these lambdas leaves just
        // the lambda, not the test.
        const char* what;
        std::function<void(TheJobManager*)> block;
        std::function<void(TheJobManager*)> unblock;
        int message;
        int cause;
    };
    const Case cases[] = {
        {"a folder of other files where the copy goes",
         [&](TheJobManager* job) {
             ASSERT_EQ(::mkdir(ArchiveFolder(job).c_str(), 0775), 0);
             // The file inside matters: a rename may replace an empty folder, but fails with
             // ENOTEMPTY on one that holds something.
             ASSERT_TRUE(qvtest::WriteFile(ArchiveFolder(job) + "other", "x"));
         },
         [&](TheJobManager* job) { qvtest::RunCommand("rm -rf '" + ArchiveFolder(job) + "'"); }, 1850, ENOTEMPTY},
        {"the archive folder is a file",
         [&](TheJobManager*) {
             // With a file where a folder is expected, every path below it fails with ENOTDIR.
             ASSERT_EQ(qvtest::RunCommand("rm -rf '" + archiveFile + "' && touch '" + archiveFile + "'"), 0);
         },
         [&](TheJobManager*) { qvtest::RunCommand("rm -f '" + archiveFile + "' && mkdir -p '" + archiveFile + "'"); },
         1850, ENOTDIR},
        {"the job's folder cannot be set aside",
         [&](TheJobManager* job) {
             // A folder cannot be renamed onto a plain file; the attempt gives ENOTDIR. Here the
             // archive copy itself succeeds first, so the test also covers taking that copy back.
             ASSERT_TRUE(qvtest::WriteFile(JobDir() + ".removed-" + Hex(job->Handle()), "in the way"));
         },
         [&](TheJobManager* job) { ::unlink((JobDir() + ".removed-" + Hex(job->Handle())).c_str()); }, 1851,
         ENOTDIR},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own per case keeps a log line of an earlier case from satisfying the
        // search of a later one.
        const std::string name = "blocked" + std::to_string(n++);
        TheJobManager* job = QueueJob(mgr.Get(), JobSpec(name).Tasks(1).Flags(NRJOB_ALLSERVERS));
        ASSERT_NE(job, nullptr);
        RunToEnd(mgr.Get(), job, a);
        ASSERT_TRUE(job->job->Complete());
        const std::string folder = job->jobFolder;
        ASSERT_TRUE(qvtest::WriteFile(folder + name + ".zip", "payload"));
        const std::string target = ArchiveFolder(job);
        // The path expected in the message depends on the step that failed: 1850 names the
        // archive's folder, 1851 the job's folder. Both are logged without the trailing slash.
        const std::string where = c.message == 1850 ? target.substr(0, target.size() - 1) : folder.substr(0, folder.size() - 1);
        c.block(job);
        mgr->Settings().DefJobHandling = NRJOBHANDLING_ARCHIVE;
        {
            // The upkeep runs under JobLock and just queues the change; the scope ends before
            // ProcessChanges, which does the archiving.
            SimpleLockGuard guard(mgr->JobLock);
            EXPECT_TRUE(mgr->JobCollection.JobCompleteMaintenance()) << "handed over";
        }
        // Already set at the handover, before the change has run, and still in force after the
        // refusal.
        EXPECT_TRUE(job->archiveFailed);
        EXPECT_EQ(mgr->Changes.Pending(), 1);
        mgr->ProcessChanges();
        EXPECT_TRUE(mgr.LogContains(nrMessageText(c.message, name.c_str(), where.c_str(), std::strerror(c.cause))));
        EXPECT_TRUE(mgr->JobCollection.HasJob(job->Handle()));
        for (const std::string file : {".xml", ".log", ".zip"}) {
            EXPECT_TRUE(Exists(folder + name + file)) << file << " is in the job folder";
            // In the second case the target lies below a plain file, so lstat fails and the check
            // holds.
            EXPECT_FALSE(Exists(target + name + file)) << file << " is not in the archive";
        }
        EXPECT_EQ(qvtest::ReadFile(folder + name + ".zip"), "payload");
        std::string listing;
        // -A also lists names with a leading dot, which the unfinished and set-aside copies have.
        // Where the archive is a file, ls fails and the listing stays empty.
        qvtest::RunCommand("ls -A '" + archive + "' 2>/dev/null", &listing);
        EXPECT_EQ(listing.find(".new-"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".removed-"), std::string::npos) << listing;
        ASSERT_NE(job->jobLog, nullptr);
        // The refused attempt must leave the job's log open and writing to the old folder, not
        // closed or moved to the archive.
        job->jobLog->Log(NRLOG_INFO, "still logging here");
        EXPECT_NE(JobLog(job, "still logging here", 1).find("still logging here"), std::string::npos);

        // The upkeep leaves the job alone from now on.
        {
            SimpleLockGuard guard(mgr->JobLock);
            // The setting still says ARCHIVE at this point, so the false result comes from the job
            // having been handed over before, not from a changed setting.
            EXPECT_FALSE(mgr->JobCollection.JobCompleteMaintenance());
        }
        c.unblock(job);
        mgr->Settings().DefJobHandling = NRJOBHANDLING_LEAVE;
        // Asked for again once the archive can take it, it is archived.
        ASSERT_TRUE(Run(*mgr->ArchiveJob(job->Handle())).Made());
        EXPECT_EQ(qvtest::ReadFile(target + name + ".zip"), "payload");
        EXPECT_FALSE(Exists(folder));
    }
}

// Shows how the manager's setting and the job's own flags combine: the first three cases have no
// job flag and follow the setting, the last three have one that wins over it. For example, DELETE
// with NRJOB_LEAVEINQUEUE keeps the job.
TEST_F(CompleteTest, FinishedJobIsKeptRemovedOrArchivedBySetting)
{
    struct Case {
        uint32_t handling;
        uint32_t jobFlags;
        bool stays, archived;
    } cases[] = {
        {NRJOBHANDLING_LEAVE, 0, true, false},
        {NRJOBHANDLING_DELETE, 0, false, false},
        {NRJOBHANDLING_ARCHIVE, 0, false, true},
        {NRJOBHANDLING_DELETE, NRJOB_LEAVEINQUEUE, true, false},
        {NRJOBHANDLING_LEAVE, NRJOB_ARCHIVEWHENDONE, false, true},
        {NRJOBHANDLING_ARCHIVE, NRJOB_DELETEWHENDONE, false, false},
    };
    TheServerManager* a = AddServer(mgr.Get(), 1, "alpha");
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "end" + std::to_string(n++);
        TheJobManager* job = QueueJob(mgr.Get(), JobSpec(name).Tasks(2).Flags(NRJOB_ALLSERVERS | c.jobFlags));
        ASSERT_NE(job, nullptr);
        RunToEnd(mgr.Get(), job, a);
        ASSERT_TRUE(job->job->Complete());
        // Copied now, since in four of the six cases the job no longer exists after
        // ProcessChanges.
        const uint32_t handle = job->Handle();
        const std::string folder = job->jobFolder;
        const std::string target = ArchiveFolder(job);
        mgr->Settings().DefJobHandling = c.handling;
        {
            SimpleLockGuard guard(mgr->JobLock);
            // The result is not checked, as it differs by case: a job that stays gives the upkeep
            // nothing to hand over.
            mgr->JobCollection.JobCompleteMaintenance();
        }
        mgr->ProcessChanges();
        EXPECT_EQ(mgr->JobCollection.HasJob(handle), c.stays) << name;
        EXPECT_EQ(Exists(folder), c.stays) << name;
        EXPECT_EQ(Exists(target + name + ".xml"), c.archived) << name;
        if (c.archived) {
            EXPECT_NE(qvtest::ReadFile(target + name + ".log").find("PRG TS:"), std::string::npos);
        }
        // A job that stayed is taken out by hand, or the upkeep of a later case would meet it
        // under another setting: end0, kept under LEAVE, would still be there when the next case
        // sets DELETE.
        if (c.stays) {
            SimpleLockGuard guard(mgr->JobLock);
            mgr->JobCollection.Delete(handle);
        }
    }
    // No server may keep a pointer to a job that has been removed.
    EXPECT_EQ(a->Task.Job, nullptr);
}

// ---- loading ---------------------------------------------------------------------

// Writes a job folder "<jobs dir><folder>" holding "<name>.xml" of the job
// `spec` describes (its task table written into it), with the handle.
void WriteJobFolderOf(const std::string& jobs, const std::string& folder, const JobSpec& spec, uint32_t handle)
{
    // The record is saved first, then the task table goes into the /Job/JobTasks node, and the
    // whole is written to the file last. `jobs` must end with a slash. A failed ASSERT ends just
    // this helper; the calling test goes on.
    auto record = qvmgr::MakeRecord(spec);
    record->SetHandle(handle);
    ASSERT_TRUE(record->Save());
    TiXmlNode* node = record->ResetPath("/Job/JobTasks");
    ASSERT_TRUE(record->Tasks()->SaveTaskState(node, *record));
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + jobs + folder + "'"), 0);
    ASSERT_TRUE(record->OpenWrite((jobs + folder + "/" + spec.name + ".xml").c_str()));
    ASSERT_TRUE(record->Write());
    ASSERT_TRUE(record->Close());
}

// ... of a job of three tasks named `name`.
void WriteJobFolder(const std::string& jobs, const std::string& folder, const std::string& name, uint32_t handle)
{
    WriteJobFolderOf(jobs, folder, JobSpec(name).Tasks(3).Flags(NRJOB_ALLSERVERS), handle);
}

// The handle and the job's name both come from the folder name: hex digits within the first eight
// characters, one separator, then the name, which is also the name of the xml file.
TEST(LoadJobs, FolderNamesAndContents)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    const std::string jobs = mgr->SystemPath()->JobDir();
    WriteJobFolder(jobs, "0000002A render", "render", 42);
    // A lenient reading of the name: the hex digits stop at the first underscore, giving 0xABC,
    // and the name starts at the tenth character, giving "p_1".
    WriteJobFolder(jobs, "abc_backup_1", "p_1", 0xABC);
    // Four folders that must not become jobs: one empty, one that will hold just a note, one with
    // a handle but no name, and one that does not begin with hex digits.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + jobs + "0000002B empty' '" + jobs + "0000002C kept' '" + jobs +
                                 "0000002D' '" + jobs + "zz_notajob1'"),
              0);
    ASSERT_TRUE(qvtest::WriteFile(jobs + "0000002C kept/notes.txt", "x"));
    ASSERT_TRUE(qvtest::WriteFile(jobs + "0000002D/0000002D.xml", "x"));

    // Without a list the scan loads jobs into the queue; given one, as further down, it fills the
    // list from the archive folder.
    EXPECT_TRUE(mgr->ScanJobs(nullptr, true));
    TheJobManager* render = mgr->JobCollection.GetJob(42);
    ASSERT_NE(render, nullptr);
    EXPECT_STREQ(render->Name(), "render");
    ASSERT_NE(mgr->JobCollection.GetJob(0xABC), nullptr);
    EXPECT_STREQ(mgr->JobCollection.GetJob(0xABC)->Name(), "p_1");
    EXPECT_EQ(mgr->JobCollection.JobCount(), 2);
    EXPECT_FALSE(Exists(jobs + "0000002B empty")) << "an empty folder goes";
    EXPECT_TRUE(Exists(jobs + "0000002C kept/notes.txt"));
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1470, "0000002C kept")));
    EXPECT_TRUE(Exists(jobs + "0000002D")) << "a short name is not a job folder";
    EXPECT_TRUE(Exists(jobs + "zz_notajob1"));

    // A second scan loads nothing twice.
    EXPECT_TRUE(mgr->ScanJobs(nullptr, true));
    EXPECT_EQ(mgr->JobCollection.JobCount(), 2);

    // The archive scan lists what the archive folder holds.
    const std::string archive = MgrArchiveDir(mgr->SystemPath());
    qvtest::RunCommand("rm -rf '" + archive + "'* && mkdir -p '" + archive + "'");
    // 0x63 is 99, the handle expected in the list.
    WriteJobFolder(archive, "00000063 old", "old", 99);
    nrCArchJobList list;
    EXPECT_TRUE(mgr->ScanJobs(&list, true));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0].Handle, 99u);
    EXPECT_STREQ(list[0].Name, "old");
    EXPECT_EQ(list[0].Submission.year, 2026u);
}

// A loaded job that waits for its start is said to be so once (1512), by the
// load; a suspended one is said to be so when it is resumed and the upkeep
// sees it, a complete one never.
TEST(LoadJobs, AWaitingJobIsSaidNotStartedOnce)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    const std::string jobs = mgr->SystemPath()->JobDir();
    // Three jobs that differ in what the load should say: one waiting, one suspended, one with
    // both its tasks complete.
    WriteJobFolderOf(jobs, "00000051 waits", JobSpec("waits").Tasks(2).Flags(NRJOB_ALLSERVERS), 0x51);
    WriteJobFolderOf(jobs, "00000052 held", JobSpec("held").Tasks(2).Flags(NRJOB_ALLSERVERS | NRJOB_SUSPENDED), 0x52);
    WriteJobFolderOf(jobs, "00000053 done",
                     JobSpec("done").Tasks(2).CompleteTasks(2).Flags(NRJOB_ALLSERVERS | NRJOB_LEAVEINQUEUE), 0x53);
    ASSERT_TRUE(mgr->ScanJobs(nullptr, true));
    // Counts how often the message for this job stands in the manager's log, so that a repeat
    // shows up as well as an absence.
    const auto said = [&](const char* name) {
        const std::string line = qvmgr::Message(1512, name);
        const std::string log = qvtest::ReadFile(std::string(mgr->SystemPath()->NetDir()) + "quorvel.log");
        int count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    {
        SimpleLockGuard guard(mgr->JobLock);
        TheJobManager* held = mgr->JobCollection.GetJob(0x52);
        ASSERT_NE(held, nullptr);
        tag_GTIME now{};
        gGetLocalTime(&now);
        // The first pass sees the job suspended and the second sees it resumed; the third is there
        // to catch a repeat. All use the same time, so the flag is the one thing that changes.
        mgr->JobCollection.JobCompleteMaintenance(now);
        held->job->ResetFlag(NRJOB_SUSPENDED);
        mgr->JobCollection.JobCompleteMaintenance(now);
        mgr->JobCollection.JobCompleteMaintenance(now);
    }
    // A marker logged last: once it is found in the log, the lines logged before it can be counted
    // without reading too early.
    mgr->SysLog()->Log(NRLOG_INFO, "%s", "the upkeep has had its passes");
    ASSERT_TRUE(mgr.LogContains("the upkeep has had its passes"));
    EXPECT_EQ(said("waits"), 1) << "by the load, not again by the upkeep";
    EXPECT_EQ(said("held"), 1) << "once resumed";
    EXPECT_EQ(said("done"), 0);
}

// A queue longer than the readers' window, with bad folders among the jobs:
// every good job loads under its own handle and name, each bad one is
// logged as before, and two folders of one handle make one job.
TEST(LoadJobs, LongQueueWithBadFoldersAmongTheJobs)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    const std::string jobs = mgr->SystemPath()->JobDir();
    constexpr uint32_t kJobs = 300;
    char folder[32];
    for (uint32_t h = 1; h <= kJobs; ++h) {
        // The folder has the handle in hex and the name in decimal, so job 100 is in "00000064
        // j100" and job 200 in "000000C8 j200", the two folders spoiled below.
        std::snprintf(folder, sizeof folder, "%08X j%u", h, h);
        WriteJobFolder(jobs, folder, "j" + std::to_string(h), h);
    }
    // Damaged, without a description, and a second folder of handle 7.
    ASSERT_TRUE(qvtest::WriteFile(jobs + "00000064 j100/j100.xml", "<Job><JobInfo>"));
    ASSERT_EQ(::unlink((jobs + "000000C8 j200/j200.xml").c_str()), 0);
    // Keeps the folder from being empty; an empty one would be removed by the scan instead of
    // being logged with 1470.
    ASSERT_TRUE(qvtest::WriteFile(jobs + "000000C8 j200/notes.txt", "x"));
    WriteJobFolder(jobs, "00000007 again", "again", 7);

    mgr->ScanJobs(nullptr, true);
    // 300 less the damaged j100 and the missing j200 makes 298; the second folder of handle 7 adds
    // none.
    EXPECT_EQ(mgr->JobCollection.JobCount(), static_cast<int>(kJobs) - 2);
    for (uint32_t h = 1; h <= kJobs; ++h) {
        TheJobManager* job = mgr->JobCollection.GetJob(h);
        if (h == 100 || h == 200) {
            EXPECT_EQ(job, nullptr) << h;
            continue;
        }
        ASSERT_NE(job, nullptr) << h;
        if (h != 7) EXPECT_EQ(std::string(job->Name()), "j" + std::to_string(h));
    }
    // Which of the two folders of handle 7 wins is left open; the test asks just that it is one of
    // them.
    const std::string seven = mgr->JobCollection.GetJob(7)->Name();
    EXPECT_TRUE(seven == "j7" || seven == "again") << seven;
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1074, (jobs + "00000064 j100/j100.xml").c_str())));
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1470, "000000C8 j200")));
    EXPECT_TRUE(Exists(jobs + "00000064 j100/j100.xml")) << "the folder of a damaged job stays";

    // A second scan adds nothing.
    mgr->ScanJobs(nullptr, true);
    EXPECT_EQ(mgr->JobCollection.JobCount(), static_cast<int>(kJobs) - 2);
}

// Only folders are job folders: a link to a folder counts as one, a plain
// file or a hidden folder with a job name does not.
TEST(LoadJobs, FoldersAndLinksToFoldersOnly)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    const std::string jobs = mgr->SystemPath()->JobDir();
    // Beside the jobs folder, not in it, so that the job can be reached through the link alone.
    const std::string elsewhere = jobs + "../elsewhere/";
    WriteJobFolder(elsewhere, "00000030 linked", "linked", 0x30);
    ASSERT_EQ(qvtest::RunCommand("ln -s '" + elsewhere + "00000030 linked' '" + jobs + "00000030 linked'"), 0);
    WriteJobFolder(jobs, ".00000031 hidden", "hidden", 0x31);
    // The name would do for a job with handle 0x32, so it is the file type that rules it out.
    ASSERT_TRUE(qvtest::WriteFile(jobs + "00000032 file", "not a folder"));
    WriteJobFolder(jobs, "00000033 plain", "plain", 0x33);

    EXPECT_TRUE(mgr->ScanJobs(nullptr, true));
    ASSERT_NE(mgr->JobCollection.GetJob(0x30), nullptr);
    EXPECT_STREQ(mgr->JobCollection.GetJob(0x30)->Name(), "linked");
    ASSERT_NE(mgr->JobCollection.GetJob(0x33), nullptr);
    EXPECT_EQ(mgr->JobCollection.GetJob(0x31), nullptr);
    EXPECT_EQ(mgr->JobCollection.JobCount(), 2);
    EXPECT_TRUE(Exists(jobs + "00000032 file"));
    // Skipped entries are left where they are, not cleaned away.
    EXPECT_TRUE(Exists(jobs + ".00000031 hidden/hidden.xml"));
}

TEST(LoadJobs, JobSharePathFromTheSettings)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    // With the setting enabled, a configured path replaces the job's own and ends with exactly one
    // slash; an empty one leaves the job's path as it is, with no slash added. Disabled, the job
    // ends up with no path even if it brought one.
    struct Case {
        bool enable;
        const char* unixPath;
        const char* own;
        const char* expected;
    } cases[] = {
        {true, "/srv/share", "", "/srv/share/"},
        {true, "/srv/share/", "", "/srv/share/"},
        {true, "", "/own/path", "/own/path"},
        {false, "/srv/share", "/own/path", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        mgr->Settings().EnableJobPath = c.enable;
        std::snprintf(mgr->Settings().UnixPath, sizeof(mgr->Settings().UnixPath), "%s", c.unixPath);
        auto record = qvmgr::MakeRecord(JobSpec("share" + std::to_string(n++)).Tasks(1));
        std::snprintf(record->Job()->JobShare, sizeof(record->Job()->JobShare), "%s", c.own);
        ASSERT_TRUE(record->Save());
        // Held from creating the job to reading its path, and released at the end of each pass.
        SimpleLockGuard guard(mgr->JobLock);
        TheJobManager* job = mgr->JobCollection.CreateNewJob(record.get());
        ASSERT_NE(job, nullptr);
        ASSERT_TRUE(mgr->AddJobToQueue(job, true));
        EXPECT_STREQ(job->jobData->JobShare, c.expected) << c.unixPath << " / " << c.own;
    }
}

// Two managers in turn: the first writes registration files, the second is built after the first
// is gone and has to find the servers from those files alone.
TEST(LoadServers, OneServerPerReadableFile)
{
    std::string reg;
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        reg = first->SystemPath()->Regdir();
        // Clears earlier registrations, so that the count of two below rests on the files written
        // here.
        qvtest::RunCommand("rm -f '" + reg + "'*");
        TheServerManager* a = AddServer(first.Get(), 1, "alpha");
        TheServerManager* b = AddServer(first.Get(), 2, "beta");
        ASSERT_TRUE(a->WriteRegFile());
        ASSERT_TRUE(b->WriteRegFile());
        // The xml is broken off on purpose: the file has to be reported and skipped without
        // stopping the load of the others.
        ASSERT_TRUE(qvtest::WriteFile(reg + "0000000000000BAD.xml", "<Server><broken"));
        ASSERT_TRUE(qvtest::WriteFile(reg + "notes.txt", "not a registration"));
    }

    IdleManager second(false);
    ASSERT_TRUE(second.Ok());
    SimpleLockGuard jobs(second->JobLock);
    EXPECT_EQ(second->ServerCollection.Count(), 2);
    for (unsigned char last : {1, 2}) {
        TheServerManager* server = second->ServerCollection.FindServer(Tag(last));
        ASSERT_NE(server, nullptr);
        // A server known from its file has no live connection yet, so it starts as Lost, and it is
        // not pending either.
        EXPECT_EQ(server->Connection->State.load(), MgrLink::Lost);
        EXPECT_FALSE(server->Pending);
    }
    EXPECT_STREQ(second->ServerCollection.FindServer(Tag(2))->Name(), "beta");
    EXPECT_TRUE(Exists(reg + "0000000000000BAD.xml")) << "an unreadable file stays";
    EXPECT_TRUE(second.LogContains(qvmgr::Message(1078, (reg + "0000000000000BAD.xml").c_str())));
}

}  // namespace
