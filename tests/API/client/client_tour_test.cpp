// A tour of the client API's public interface against a running manager
// core on loopback: the API object is made by its factory export and
// destroyed by its destroy export, and every operation's result is checked
// against what the manager really holds (its job queue, server collection,
// groups, settings, files and client list), not only against what the API
// itself returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "manager_fixture.h"
#include "mgr_arch_fixture.h"
#include "nr_api_log.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_mgr.h"
#include "nr_mgr_archive.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_work.h"
#include "nr_mgrcfg.h"
#include "nr_module_info.h"
#include "nr_path.h"
#include "nr_plugin.h"
#include "nr_plugmgr.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "qv_string.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The handle SubmitJob and CloneJob give back when they fail; the reason is then in
// GetLastErrorMsg.
constexpr unsigned int kNoJob = 0xFFFFFFFFu;

// Building a std::string from a null pointer is undefined, so a missing message becomes "(null)",
// which shows up in a failure report and matches none of the expected texts.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// An object from the factory export goes back through the matching destroy export rather than
// through delete. The unique_ptr does not call this for a null pointer.
struct ApiDeleter {
    void operator()(nrManagerApi2010* api) const { nrDestroyManagerApi2010(api); }
};
using Api = std::unique_ptr<nrManagerApi2010, ApiDeleter>;

// Records the control callbacks of one client.
class ControlCalls : public nrApiCallBack {
public:
    // Comes from the API's listener while the test thread asks for the count, so the vector is
    // touched under the lock. A null host is stored as an empty text and still counts as a query.
    void QueryControl(char* host) override
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queries.push_back(host ? host : "");
    }
    void GrantControl(char*) override { ++granted; }
    void DenyControl(char*) override { ++denied; }
    size_t Queries()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_queries.size();
    }

    std::atomic<int> granted{0};
    std::atomic<int> denied{0};

private:
    std::mutex m_lock;
    std::vector<std::string> m_queries;
};

// Each case gets a running manager, an emptied archive folder and a fresh API object that is not
// yet connected. The helpers read the manager's own collections under its locks, so that a case
// can compare what the API says with what the manager holds.
class ClientTour : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr = std::make_unique<qvmgr::ManagerFixture>();
        ASSERT_TRUE(mgr->Start());
        // Each case starts without the servers an earlier one registered.
        std::string regdir = M().SystemPath()->Regdir();
        // Stays empty when the folder is empty or missing, since the error text of ls is dropped;
        // the restart below is then skipped.
        std::string left;
        qvtest::RunCommand("ls '" + regdir + "' 2>/dev/null", &left);
        if (!left.empty()) {
            // The manager is stopped before its files are removed. The assignment further down
            // builds the new fixture before it destroys the old one, so without this stop two
            // managers would overlap.
            ASSERT_GE(mgr->Stop(), 0);
            // The star stands outside the quotes so that the shell expands it. The path must end
            // in a slash for the pattern to match the files inside the folder.
            qvtest::RunCommand("rm -f '" + regdir + "'*");
            mgr = std::make_unique<qvmgr::ManagerFixture>();
            ASSERT_TRUE(mgr->Start());
        }
        archive = MgrArchiveDir(M().SystemPath());
        ASSERT_FALSE(archive.empty());
        // Emptied and made anew, so that archive listings in a case do not show jobs left by an
        // earlier one.
        ASSERT_EQ(qvtest::RunCommand("rm -rf '" + archive + "' && mkdir -p '" + archive + "'"), 0);
        api.reset(nrCreateManagerApi2010());
        ASSERT_NE(api, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp ended in a fatal failure, so each piece may be
        // missing and is checked first. The order is client, then fake server, then the manager
        // they both talk to.
        if (api)
            api->Disconnect(false);
        api.reset();
        if (fake)
            fake->Stop();
        if (mgr) {
            EXPECT_GE(mgr->Stop(), 0);
        }
    }

    TheNetworkManager& M() { return *mgr->Manager(); }

    bool Connect(nrManagerApi2010& client, bool listen = false)
    {
        // A writable array because Connect takes a plain char pointer. The port travels as a
        // short, so one above 32767 turns negative with the same 16 bits: 40000 becomes -25536.
        char host[] = "127.0.0.1";
        return client.Connect(static_cast<short>(mgr->Port()), nullptr, nullptr, host, listen);
    }

    // Runs fn with the manager's job of that handle (null when there is
    // none), under the job lock.
    template <class Fn>
    void WithJob(unsigned int handle, Fn fn)
    {
        // The lock is held until fn returns, and the job pointer must not be kept beyond that;
        // cases copy out what they need. A fatal assertion inside fn leaves fn alone, and the test
        // goes on after the call.
        SimpleLockGuard guard(M().JobLock);
        fn(M().JobCollection.GetJob(handle));
    }
    bool ManagerHasJob(unsigned int handle)
    {
        SimpleLockGuard guard(M().JobLock);
        return M().JobCollection.HasJob(handle);
    }
    int ManagerJobState(unsigned int handle)
    {
        // The value returned for a job the manager does not hold.
        int state = -1;
        WithJob(handle, [&](TheJobManager* job) {
            if (job != nullptr)
                state = job->GetState();
        });
        return state;
    }
    std::string ManagerDescription(unsigned int handle)
    {
        // Copied while the lock is held, because the text belongs to the manager's job and may
        // change or go once the lock is released.
        std::string text = "(no job)";
        WithJob(handle, [&](TheJobManager* job) {
            if (job != nullptr && job->job != nullptr)
                text = job->job->Description();
        });
        return text;
    }

    // Runs fn with the manager's record of the server (null when there is
    // none), under the server lock.
    template <class Fn>
    void WithServer(tag_GMAC tag, Fn fn)
    {
        // Servers and their groups are guarded by this lock, jobs and the list of archived jobs by
        // JobLock. As with jobs, the pointer is good until fn returns.
        SimpleLockGuard guard(M().ServerLock);
        fn(M().ServerCollection.FindServer(tag));
    }
    bool ManagerHasServer(tag_GMAC tag)
    {
        bool found = false;
        WithServer(tag, [&](TheServerManager* s) { found = s != nullptr; });
        return found;
    }

    // A fake server registered with the manager; its tag.
    tag_GMAC RegisterFake()
    {
        // Kept in the fixture, not in a local, so that the server stays up for the rest of the
        // case and TearDown can stop it.
        fake = std::make_unique<qvfake::FakeServer>();
        tag_GMAC tag{};
        std::memcpy(&tag, fake->Options().tag, sizeof tag);
        // These are EXPECT checks because GoogleTest's fatal assertions need a function that
        // returns void, and this one returns the tag.
        EXPECT_TRUE(fake->Start());
        EXPECT_TRUE(fake->Register(mgr->Port()));
        EXPECT_TRUE(qvtest::WaitFor([&] { return ManagerHasServer(tag); }, 10s)) << "the fake did not register";
        // The server is listed from its datagram on; its module file is
        // written by the registration dialogue, which ends with the verdict.
        EXPECT_TRUE(fake->WaitVerdicts(1)) << "the registration dialogue did not end";
        return tag;
    }

    // A job record of `tasks` waiting tasks, for the plain plug-in.
    static void MakeJob(nrCJob& job, const char* name, int tasks)
    {
        // Writes straight into the job's record. snprintf cuts a name that is too long for its
        // field and still terminates it.
        tag_XmlJob* j = job.Job();
        std::snprintf(j->Name, sizeof j->Name, "%s", name);
        std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
        std::snprintf(j->Description, sizeof j->Description, "%s", "submitted on the tour");
        j->NumberTasks = static_cast<uint32_t>(tasks);
        job.InitPluginData();
        // Task numbers run from 1 while the task arrays count from 0, so the task at index 1 is
        // number 2. Cases below rely on that shift.
        for (int i = 1; i <= tasks; ++i) {
            tagJOBTASKS t{};
            t.Task = static_cast<uint32_t>(i);
            job.Tasks()->AddTask(&t);
        }
    }

    // Declared first and so destroyed last, after the API object and the callbacks, should
    // TearDown not have released them already.
    std::unique_ptr<qvmgr::ManagerFixture> mgr;
    std::unique_ptr<qvfake::FakeServer> fake;
    std::string archive;
    // The clients' callbacks outlive their API objects.
    ControlCalls firstCalls;
    ControlCalls secondCalls;
    // Declared after the callback recorders, so it is destroyed before them.
    Api api;
};

// ---- jobs ---------------------------------------------------------------------------------------------------

TEST_F(ClientTour, JobsFromSubmissionThroughTheArchiveToDeletion)
{
    ASSERT_TRUE(Connect(*api)) << Str(api->GetLastErrorMsg());
    const tag_GMAC server = RegisterFake();

    // Submission with an attachment.
    qvtest::ScratchDir scratch;
    const std::string attachment = scratch.file("frames.zip");
    std::string content;
    // The letters step by 7 through the alphabet (a, h, o, v, c), so a block that is lost or
    // shifted during the upload is likely to show when the contents are compared.
    for (int i = 0; i < 70000; ++i)
        content.push_back(static_cast<char>('a' + (i * 7) % 26));
    ASSERT_TRUE(qvtest::WriteFile(attachment, content));
    nrCJob job;
    MakeJob(job, "Tour Job", 4);
    // SubmitJob takes a writable char pointer, so it gets a copy and the constant path stays as it
    // is.
    std::string path = attachment;
    const unsigned int handle = api->SubmitJob(job, path.data());
    ASSERT_NE(handle, kNoJob) << Str(api->GetLastErrorMsg());
    // The main loop puts the new job into the queue after the reply.
    ASSERT_TRUE(qvtest::WaitFor([&] { return ManagerHasJob(handle); }));
    // Copied out of the manager's job under the lock, since the checks that follow run without it,
    // some of them after the job has left the queue.
    std::string archivePath, jobFolder, logPath;
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        EXPECT_STREQ(held->Name(), "Tour Job");
        ASSERT_NE(held->tasks, nullptr);
        EXPECT_EQ(held->tasks->TaskCount(), 4);
        archivePath = held->archivePath;
        jobFolder = held->jobFolder;
        logPath = held->logPath;
    });
    // rfind with position 0 can match only at the start, so a result of 0 means that the path
    // begins with the manager's job folder.
    EXPECT_EQ(jobFolder.rfind(mgr->JobDir(), 0), 0u) << jobFolder;
    EXPECT_EQ(archivePath.rfind(jobFolder, 0), 0u) << "the attachment lies in the job folder: " << archivePath;
    EXPECT_EQ(qvtest::ReadFile(archivePath), content);

    // Task names, there and back; the manager describes the tasks by them.
    job.SetHandle(handle);
    // Room for the names must exist before they are filled in. They carry the task numbers 1 to 4
    // and become "shot 10", "shot 20", "shot 30" and "shot 40".
    ASSERT_TRUE(job.Tasks()->AllocTaskNames(4));
    for (int i = 0; i < 4; ++i) {
        tag_nrTaskName& n = job.Tasks()->GetTaskNames()[i];
        n.Index = static_cast<uint32_t>(i + 1);
        std::snprintf(n.Name, sizeof n.Name, "shot %02d", (i + 1) * 10);
    }
    ASSERT_TRUE(api->SetTaskNames(job)) << Str(api->GetLastErrorMsg());
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        ASSERT_EQ(held->tasks->TaskNamesCount(), 4);
        QVString::CStr text;
        // The argument is an index from 0, so 2 means the third task, whose name is (2 + 1) * 10,
        // "shot 30".
        held->tasks->ShortTaskDescription(2, text);
        EXPECT_STREQ(text.Data(), "shot 30");
    });
    nrCJob named;
    MakeJob(named, "Tour Job", 4);
    named.SetHandle(handle);
    // The caller makes room for as many names as the manager holds.
    ASSERT_TRUE(named.Tasks()->AllocTaskNames(4));
    ASSERT_TRUE(api->GetTaskNames(named)) << Str(api->GetLastErrorMsg());
    ASSERT_NE(named.Tasks()->GetTaskNames(), nullptr);
    EXPECT_STREQ(named.Tasks()->GetTaskNames()[3].Name, "shot 40");

    // Listed and read back as the manager holds it.
    EXPECT_EQ(api->GetJobCount(), M().GetJobCount());
    nrCJobList list;
    ASSERT_TRUE(api->GetJobList(list)) << Str(api->GetLastErrorMsg());
    // FindJob gives the row, or a negative number when the handle is not listed; the later checks
    // that a job has gone rest on that.
    int row = list.FindJob(handle);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(list[row].Name, "Tour Job");
    EXPECT_EQ(list[row].State, ManagerJobState(handle));
    nrCJob back;
    ASSERT_TRUE(api->GetJob(handle, back)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(back.Handle(), handle);
    EXPECT_STREQ(back.Name(), "Tour Job");
    EXPECT_EQ(back.Job()->NumberTasks, 4u);
    // The size is kept in whole kilobytes, rounded down: 70000 / 1024 gives 68.
    EXPECT_EQ(back.Job()->ArchiveSize, static_cast<uint32_t>(content.size() / 1024));
    nrCJobInfo info;
    ASSERT_TRUE(api->GetJobInfo(handle, info)) << Str(api->GetLastErrorMsg());
    EXPECT_STREQ(info.Name(), "Tour Job");

    // The log, whole and in steps, is the manager's log file; the summary
    // is what the manager writes for the job.
    QVString::CStr log;
    // The manager may add to the log between the fetch and the reading of the file, so both are
    // repeated until one round finds them equal.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return api->GetJobLog(log, handle) && std::string(log.Data() ? log.Data() : "") == qvtest::ReadFile(logPath);
    }));
    const std::string whole = qvtest::ReadFile(logPath);
    ASSERT_NE(whole.find('\n'), std::string::npos) << "the job log has a line: " << whole;
    // Starts with the first line, newline included, so that the update has to append just the
    // rest. Equality with the whole file then shows that nothing was repeated or left out.
    QVString::CStr part = whole.substr(0, whole.find('\n') + 1).c_str();
    ASSERT_TRUE(api->UpdateJobLog(part, handle)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(std::string(part.Data()), whole);
    QVString::CStr summary;
    ASSERT_TRUE(api->GetJobSummary(summary, handle)) << Str(api->GetLastErrorMsg());
    std::string expectedSummary;
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        // The expected text is built by the manager's own function from the job it holds, under
        // the job lock, so the case does not repeat the layout of a summary.
        CSimpleStream text;
        text.Init(100000);
        MgrGetJobSummary(*held, text);
        expectedSummary = text.Data();
    });
    EXPECT_EQ(std::string(summary.Data() ? summary.Data() : ""), expectedSummary);

    // The server's message for the job, alone and in the job's list.
    QVString::CStr error;
    ASSERT_TRUE(api->GetJobServerError(error, handle, server)) << Str(api->GetLastErrorMsg());
    // Having no message yet is a success with an empty text, not an error.
    EXPECT_EQ(std::string(error.Data() ? error.Data() : ""), "");
    WithServer(server, [&](TheServerManager* s) {
        ASSERT_NE(s, nullptr);
        // Put directly into the manager's record of the server, which spares the fake server from
        // running and failing a task.
        s->StoreServerMessage(handle, "frame 30 failed: no licence");
    });
    ASSERT_TRUE(api->GetJobServerError(error, handle, server)) << Str(api->GetLastErrorMsg());
    EXPECT_STREQ(error.Data(), "frame 30 failed: no licence");
    nrCServerErrorList errors;
    ASSERT_TRUE(api->GetJobServerErrorList(errors, handle)) << Str(api->GetLastErrorMsg());
    ASSERT_EQ(errors.Count(), 1);
    EXPECT_EQ(std::memcmp(&errors[0].Handle, &server, sizeof server), 0);
    EXPECT_STREQ(errors[0].Msg, "frame 30 failed: no licence");

    // Suspended and activated again.
    ASSERT_TRUE(api->SuspendJob(handle, true)) << Str(api->GetLastErrorMsg());
    // Waited for, since the change can take effect after the API call has returned.
    ASSERT_TRUE(qvtest::WaitFor([&] { return ManagerJobState(handle) == MGR_JOB_SUSPENDED; }));
    // Starts as a number that is not the expected state, so a call that succeeds without filling
    // it in is noticed.
    unsigned short state = 99;
    ASSERT_TRUE(api->GetJobState(handle, &state));
    EXPECT_EQ(state, JOBSTATE_SUSPENDED);
    ASSERT_TRUE(api->SuspendJob(handle, false)) << Str(api->GetLastErrorMsg());
    // Asks just that the suspension has ended, not which state came after it; the check below
    // compares the API's answer with whatever the manager holds.
    ASSERT_TRUE(qvtest::WaitFor([&] { return ManagerJobState(handle) != MGR_JOB_SUSPENDED; }));
    ASSERT_TRUE(api->GetJobState(handle, &state));
    EXPECT_EQ(state, ManagerJobState(handle));

    // The priority needs control of the queue.
    int priorityBefore = -1;
    WithJob(handle, [&](TheJobManager* held) { priorityBefore = held ? held->job->Priority() : -1; });
    // Must come before RequestControl below, as this client does not yet control the queue. The
    // stored priority is compared afterwards, so a refusal that still changed the job would fail.
    EXPECT_FALSE(api->SetJobPriority(handle, 7));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1391));
    WithJob(handle, [&](TheJobManager* held) { EXPECT_EQ(held ? held->job->Priority() : -1, priorityBefore); });
    ASSERT_TRUE(api->RequestControl(true)) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(api->SetJobPriority(handle, 7)) << Str(api->GetLastErrorMsg());
    WithJob(handle, [&](TheJobManager* held) { EXPECT_EQ(held ? held->job->Priority() : -1, 7); });
    ASSERT_TRUE(api->GetJob(handle, back));
    EXPECT_EQ(back.Priority(), 7);

    // Restart: a task done on the manager's side waits again.
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        // The job lock is already held by WithJob and the task lock is taken second. Code that
        // takes both should keep this order, since the reverse on another thread could deadlock.
        SimpleLockGuard tasks(held->tasks->TaskLock());
        (*held->tasks)[1]->State = NR_TASK_COMPLETE;
        (*held->tasks)[1]->Elapsed = 1500;
    });
    ASSERT_TRUE(api->RestartJob(handle)) << Str(api->GetLastErrorMsg());
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        tagJOBTASKS task{};
        ASSERT_TRUE(held->tasks->CopyTask(1, &task));
        EXPECT_EQ(task.State, NR_TASK_WAITING);
    });
    // A handle far beyond those handed out in this case, so the manager has no such job.
    EXPECT_FALSE(api->RestartJob(handle + 1000));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1293));

    // A clone: a new job of the same name with its own copy of the
    // attachment, described as the manager describes clones.
    const unsigned int clone = api->CloneJob(handle);
    ASSERT_NE(clone, kNoJob) << Str(api->GetLastErrorMsg());
    EXPECT_NE(clone, handle);
    std::string cloneArchive;
    // No wait here, unlike after a submission: the clone is expected in the queue by the time the
    // call returns.
    WithJob(clone, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        EXPECT_STREQ(held->Name(), "Tour Job");
        cloneArchive = held->archivePath;
    });
    // A different path with equal content shows that the clone has a file of its own, so deleting
    // one job need not take the other's attachment.
    EXPECT_NE(cloneArchive, archivePath);
    EXPECT_EQ(qvtest::ReadFile(cloneArchive), content);
    nrCJob cloned;
    ASSERT_TRUE(api->GetJob(clone, cloned)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(std::string(cloned.Description()), qvmgr::MessageText(1234) + " Tour Job");
    EXPECT_EQ(std::string(cloned.Description()), ManagerDescription(clone));

    // Into the archive and back. The manager answers whether a job is
    // archived from its list of archived jobs, which a listing of the
    // archive (and a restore or a deletion there, before it acts) rebuilds;
    // each check here follows a listing.
    const std::string archivedFolder = archive + qvarch::Hex(handle) + " Tour Job";
    ASSERT_TRUE(api->ArchiveJob(handle)) << Str(api->GetLastErrorMsg());
    EXPECT_FALSE(ManagerHasJob(handle));
    // The attachment keeps its file name, the part after the last slash of its old path, and just
    // the folder in front of it changes.
    EXPECT_EQ(qvtest::ReadFile(archivedFolder + "/" + archivePath.substr(archivePath.rfind('/') + 1)), content)
        << "the attachment moved into the archive";
    nrCArchJobList archivedJobs;
    ASSERT_TRUE(api->GetJobArchiveList(archivedJobs)) << Str(api->GetLastErrorMsg());
    row = archivedJobs.FindJob(handle);
    ASSERT_GE(row, 0);
    EXPECT_STREQ(archivedJobs[row].Name, "Tour Job");
    {
        SimpleLockGuard guard(M().JobLock);
        // Looks at the manager's own list, which the listing just above has rebuilt. Without that
        // listing the list could still describe the archive as it was before.
        EXPECT_GE(M().ArchivedJobs.FindJob(handle), 0);
        EXPECT_EQ(M().ArchivedJobs.Count(), archivedJobs.Count());
    }
    // The return value says whether the question was answered, and this flag carries the answer; a
    // job that is not archived gives true with the flag false.
    bool archived = false;
    ASSERT_TRUE(api->GetArchiveJob(handle, archived)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(archived);
    ASSERT_TRUE(api->GetJobList(list));
    EXPECT_LT(list.FindJob(handle), 0);

    ASSERT_TRUE(api->DesarchiveJob(handle)) << Str(api->GetLastErrorMsg());
    // The job comes back under the handle it had, so the checks below go on using it.
    EXPECT_TRUE(ManagerHasJob(handle));
    ASSERT_TRUE(api->GetJobList(list));
    EXPECT_GE(list.FindJob(handle), 0);
    ASSERT_TRUE(api->GetJobArchiveList(archivedJobs));
    EXPECT_LT(archivedJobs.FindJob(handle), 0);
    ASSERT_TRUE(api->GetArchiveJob(handle, archived));
    EXPECT_FALSE(archived);
    // Restored whole: its tasks (restarted above), task names and attachment.
    WithJob(handle, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        ASSERT_NE(held->tasks, nullptr);
        EXPECT_EQ(held->tasks->TaskCount(), 4);
        QVString::CStr text;
        held->tasks->ShortTaskDescription(0, text);
        EXPECT_STREQ(text.Data(), "shot 10");
        // Reads the path the restored job holds now instead of the one saved before archiving, so
        // the check does not depend on the folder being the same.
        EXPECT_EQ(qvtest::ReadFile(held->archivePath), content);
    });

    // The clone goes into the archive and is deleted there.
    ASSERT_TRUE(api->ArchiveJob(clone)) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(api->GetJobArchiveList(archivedJobs));
    EXPECT_GE(archivedJobs.FindJob(clone), 0);
    ASSERT_TRUE(api->GetArchiveJob(clone, archived));
    EXPECT_TRUE(archived);
    ASSERT_TRUE(api->DeleteArchJob(clone)) << Str(api->GetLastErrorMsg());
    EXPECT_FALSE(ManagerHasJob(clone));
    ASSERT_TRUE(api->GetJobArchiveList(archivedJobs));
    EXPECT_LT(archivedJobs.FindJob(clone), 0);
    ASSERT_TRUE(api->GetArchiveJob(clone, archived));
    EXPECT_FALSE(archived);
    {
        SimpleLockGuard guard(M().JobLock);
        // The listing after the deletion rebuilt this list too, so the clone must be gone from the
        // manager's memory as well as from the answer.
        EXPECT_LT(M().ArchivedJobs.FindJob(clone), 0);
    }
    EXPECT_FALSE(qvarch::Exists(archive + qvarch::Hex(clone) + " Tour Job")) << "the emptied folder went with the listing";
    EXPECT_FALSE(api->DesarchiveJob(clone)) << "nothing left to bring back";
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1293));

    // Deleted.
    ASSERT_TRUE(api->DeleteJob(handle)) << Str(api->GetLastErrorMsg());
    // Waited for, because the job may leave the queue after the call has returned.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !ManagerHasJob(handle); }));
    ASSERT_TRUE(api->GetJobList(list));
    EXPECT_LT(list.FindJob(handle), 0);
    EXPECT_EQ(api->GetJobCount(), M().GetJobCount());
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(archivePath).empty(); }))
        << "the attachment went with the job";
}

// The job settings a controlling client changes, and jobs fetched whole
// whose own setters reach the manager through the API.
TEST_F(ClientTour, JobSettingsDependenciesAndTasksReachTheManager)
{
    ASSERT_TRUE(Connect(*api)) << Str(api->GetLastErrorMsg());
    // Control is taken before anything else, since a client without it is refused changes such as
    // a new priority.
    ASSERT_TRUE(api->RequestControl(true)) << Str(api->GetLastErrorMsg());
    nrCJob first, second;
    MakeJob(first, "Evening Pass", 3);
    MakeJob(second, "Night Pass", 3);
    // A null path submits the job without an attachment.
    const unsigned int a = api->SubmitJob(first, nullptr);
    const unsigned int b = api->SubmitJob(second, nullptr);
    ASSERT_NE(a, kNoJob) << Str(api->GetLastErrorMsg());
    ASSERT_NE(b, kNoJob) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(qvtest::WaitFor([&] { return ManagerHasJob(a) && ManagerHasJob(b); }));

    // Description and flags are applied by the main loop.
    char description[] = "evening pass, second try";
    ASSERT_TRUE(api->SetJobDescription(a, description)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(qvtest::WaitFor([&] { return ManagerDescription(a) == description; })) << ManagerDescription(a);
    unsigned int flags = 0;
    WithJob(a, [&](TheJobManager* held) { flags = held ? held->job->Flags() : 0; });
    // The new flag is added to those the job already has. The wait compares the full value, so a
    // flag lost on the way fails as well.
    ASSERT_TRUE(api->SetJobFlags(a, flags | NRJOB_LEAVEINQUEUE)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(qvtest::WaitFor([&] {
        unsigned int now = 0;
        WithJob(a, [&](TheJobManager* held) { now = held ? held->job->Flags() : 0; });
        return now == (flags | NRJOB_LEAVEINQUEUE);
    }));

    // Dependencies: one added, dropped, then the whole list replaced.
    auto waitsFor = [&](unsigned int job, unsigned int other) {
        // FindDependency gives an index, or a negative number when there is none. A job that does
        // not exist also counts as not waiting.
        bool found = false;
        WithJob(job, [&](TheJobManager* held) { found = held && held->job->FindDependency(other) >= 0; });
        return found;
    };
    // The first handle waits for the second. The result is checked without a wait, as the manager
    // is expected to hold the dependency when the call returns.
    ASSERT_TRUE(api->AddDependency(b, a)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(waitsFor(b, a));
    EXPECT_FALSE(api->AddDependency(b, a + 1000));
    ASSERT_TRUE(api->DelDependency(b, a)) << Str(api->GetLastErrorMsg());
    EXPECT_FALSE(waitsFor(b, a));
    nrCJobDependency list;
    unsigned int on = a;
    ASSERT_GE(list.Add(&on, 1), 0);
    ASSERT_TRUE(list.Save());   // the list goes as its document holds it
    // The overload that takes a list replaces what the job had, while the one that takes a handle
    // adds to it. The list was empty after the removal above, so one entry is expected.
    ASSERT_TRUE(api->AddDependency(b, list)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(waitsFor(b, a));

    // Alert settings.
    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.Flags = NRALERT_FAILURE | NRALERT_PROGRESS;
    alerts.NthTask = 2;
    std::snprintf(alerts.EmailTo, sizeof alerts.EmailTo, "%s", "ops@tour.example");
    ASSERT_TRUE(api->SetJobNotifications(a, alerts)) << Str(api->GetLastErrorMsg());
    WithJob(a, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        // Bound by reference to the manager's own record, which is fine here because the checks
        // finish while the job lock is held.
        const tag_NotifyData& now = held->jobData->Alerts;
        EXPECT_EQ(now.Enabled, 1);
        EXPECT_EQ(now.Flags, alerts.Flags);
        EXPECT_EQ(now.NthTask, 2);
        EXPECT_STREQ(now.EmailTo, "ops@tour.example");
    });

    // A skipped task waits again once it is reset.
    WithJob(a, [&](TheJobManager* held) {
        ASSERT_NE(held, nullptr);
        SimpleLockGuard tasks(held->tasks->TaskLock());
        (*held->tasks)[1]->State = NR_TASK_SKIPPED;
    });
    // ResetTask takes the task number, counted from 1, so 2 is the task at index 1 that was marked
    // as skipped above and is copied back below.
    ASSERT_TRUE(api->ResetTask(a, 2)) << Str(api->GetLastErrorMsg());
    WithJob(a, [&](TheJobManager* held) {
        tagJOBTASKS task{};
        ASSERT_TRUE(held && held->tasks->CopyTask(1, &task));
        EXPECT_EQ(task.State, NR_TASK_WAITING);
    });
    // The job has three tasks, so number 9 does not exist and the call must fail.
    EXPECT_FALSE(api->ResetTask(a, 9));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1293));

    // Every job fetched whole; a fetched job's setter reaches the manager.
    nrCJobCollection jobs;
    ASSERT_TRUE(api->GetJobDataBase(jobs, nullptr)) << Str(api->GetLastErrorMsg());
    ASSERT_EQ(jobs.Count(), M().GetJobCount());
    nrCJob* fetched = nullptr;
    // Searched by handle, so the order of the collection does not matter. The pointer found
    // belongs to the collection, which has to outlive its use.
    for (int i = 0; i < jobs.Count(); ++i)
        if (jobs[i]->Handle() == a)
            fetched = jobs[i];
    ASSERT_NE(fetched, nullptr);
    EXPECT_STREQ(fetched->Description(), description);
    // The fetched job knows the API object it came from; this link is what lets its setters reach
    // the manager.
    EXPECT_EQ(fetched->GetApi(), static_cast<nrManagerApi*>(api.get()));
    // Called on the client's copy, but the next check reads the manager's job. It works because
    // this client took control of the queue at the start.
    fetched->SetPriority(4);
    WithJob(a, [&](TheJobManager* held) { EXPECT_EQ(held ? held->job->Priority() : -1, 4); });

    // The states the short list shows are the manager's.
    nrCJobhList states;
    ASSERT_TRUE(api->GetJobhList(states)) << Str(api->GetLastErrorMsg());
    // The two jobs submitted above and no others, as the case began with a manager of its own.
    ASSERT_EQ(states.Count(), 2);
    for (int i = 0; i < states.Count(); ++i)
        EXPECT_EQ(states[i].State, ManagerJobState(states[i].Handle)) << states[i].Handle;
}

// ---- servers and groups -----------------------------------------------------------------------------------------

TEST_F(ClientTour, ServersTheirScheduleDescriptionIndexAndGroups)
{
    ASSERT_TRUE(Connect(*api)) << Str(api->GetLastErrorMsg());
    const tag_GMAC tag = RegisterFake();
    const std::string name = fake->Options().name;

    // Listed and read as the manager holds it.
    EXPECT_EQ(api->GetServerCount(), M().GetServerCount());
    nrCServerList servers;
    ASSERT_TRUE(api->GetServerList(servers)) << Str(api->GetLastErrorMsg());
    ASSERT_EQ(servers.Count(), 1);
    EXPECT_STREQ(servers[0].Name, name.c_str());
    // 99 stands for a server that was not found, so a missing record fails the comparison instead
    // of passing by chance.
    uint32_t rowState = 99;
    WithServer(tag, [&](TheServerManager* s) { rowState = s ? s->RowState() : 99; });
    EXPECT_EQ(servers[0].State, rowState);
    nrCServer record;
    ASSERT_TRUE(api->GetServer(tag, record)) << Str(api->GetLastErrorMsg());
    EXPECT_STREQ(record.Name(), name.c_str());
    // Handle() returns a value, and memcmp needs an address, so the tag is put into a local first.
    const tag_GMAC readTag = record.Handle();
    EXPECT_EQ(std::memcmp(&readTag, &tag, sizeof tag), 0);
    nrCServerCollection all;
    ASSERT_TRUE(api->GetServerDataBase(all)) << Str(api->GetLastErrorMsg());
    ASSERT_EQ(all.Count(), 1);
    EXPECT_STREQ(all[0]->Name(), name.c_str());

    // The schedule: read, changed (with queue control only), read back.
    tag_QvlSrvSchedule schedule{};
    ASSERT_TRUE(api->GetServerSchedule(tag, schedule)) << Str(api->GetLastErrorMsg());
    tag_QvlSrvSchedule held{};
    WithServer(tag, [&](TheServerManager* s) { ASSERT_TRUE(s && s->GetSchedule(held)); });
    // Compares the full records byte by byte, which takes in the priorities as well as the days.
    // Both were zeroed before they were filled.
    EXPECT_EQ(std::memcmp(&schedule, &held, sizeof held), 0);
    tag_QvlSrvSchedule wanted{};
    // Each day gets a value of its own, 0x00F0F0 for the first and 0x00F0F1 for the second, so
    // days that are swapped or copied over one another are noticed.
    for (int d = 0; d < kScheduleDays; ++d)
        wanted.Days[d] = 0x00F0F0u + static_cast<uint32_t>(d);
    wanted.AttPriority = 3;
    wanted.UnaPriority = 6;
    // Refused before the upload: the refused upload is what the client
    // reports; the manager keeps the schedule it had.
    EXPECT_FALSE(api->SetServerSchedule(tag, wanted));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1009));
    // A refused upload must not break the connection, since the same client sends the same
    // schedule again below.
    EXPECT_TRUE(api->IsConnected());
    tag_QvlSrvSchedule unchanged{};
    WithServer(tag, [&](TheServerManager* s) { ASSERT_TRUE(s && s->GetSchedule(unchanged)); });
    EXPECT_EQ(std::memcmp(&schedule, &unchanged, sizeof unchanged), 0);
    ASSERT_TRUE(api->RequestControl(true)) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(api->SetServerSchedule(tag, wanted)) << Str(api->GetLastErrorMsg());
    std::string regFile;
    WithServer(tag, [&](TheServerManager* s) {
        ASSERT_TRUE(s && s->GetSchedule(held));
        // Copied for the checks that follow, the last of them after the server's record has been
        // deleted.
        regFile = s->RegFile();
    });
    EXPECT_EQ(std::memcmp(&wanted, &held, sizeof held), 0);
    // The main loop rewrites the registration file from time to time; a
    // read that meets a rewrite is tried again.
    auto fileHolds = [&](const tag_QvlSrvSchedule& expected) {
        // The constructor that reads the file can throw when it meets a half-written one. Any
        // exception counts as not yet, and WaitFor simply asks again.
        try {
            nrCServer stored(regFile.c_str(), nullptr);
            tag_QvlSrvSchedule fromFile{};
            return stored.GetSchedule(fromFile) && std::memcmp(&expected, &fromFile, sizeof fromFile) == 0;
        } catch (...) {
            return false;
        }
    };
    EXPECT_TRUE(qvtest::WaitFor([&] { return fileHolds(wanted); })) << "the registration file holds it";
    tag_QvlSrvSchedule again{};
    ASSERT_TRUE(api->GetServerSchedule(tag, again));
    EXPECT_EQ(std::memcmp(&wanted, &again, sizeof again), 0);

    // The description goes into the server's module information.
    ASSERT_TRUE(api->SetServerDescription(tag, "render node  two")) << Str(api->GetLastErrorMsg());
    std::string infoFile;
    WithServer(tag, [&](TheServerManager* s) { infoFile = s ? s->InfoFile() : ""; });
    nrCModuleInfoList modules;
    // The file is read and closed before Load takes the entries from what was read, so it is not
    // kept open while the manager goes on using it.
    ASSERT_TRUE(modules.OpenRead(infoFile.c_str()));
    modules.Close();
    ASSERT_TRUE(modules.Load());
    bool described = false;
    // Only entries of type 2 are looked at; should there be several, the last one decides.
    for (int i = 0; i < modules.Count(); ++i)
        if (modules[i].Type == 2)
            described = std::strcmp(modules[i].Description, "render node  two") == 0;
    EXPECT_TRUE(described);
    nrCModuleInfoList read;
    ASSERT_TRUE(api->GetServerModInfo(tag, read)) << Str(api->GetLastErrorMsg());
    ASSERT_EQ(read.Count(), modules.Count());
    for (int i = 0; i < read.Count(); ++i)
        EXPECT_STREQ(read[i].Description, modules[i].Description);

    // The performance index is reset by the main loop.
    WithServer(tag, [&](TheServerManager* s) {
        ASSERT_NE(s, nullptr);
        // Set to a number other than 0 first, as otherwise the reset would have nothing visible to
        // change.
        s->Server()->PerfIndex = 2.5f;
    });
    ASSERT_TRUE(api->ResetServerIndex(tag)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(qvtest::WaitFor([&] {
        // A missing server gives -1, which does not equal 0, so losing the server cannot pass for
        // a reset index.
        float index = -1.0f;
        WithServer(tag, [&](TheServerManager* s) { index = s ? s->Server()->PerfIndex : -1.0f; });
        return index == 0.0f;
    }));

    // Groups written, held by the manager, saved, and read back.
    nrCServerGroupCollection groups;
    nrCServerGroup night;
    // The group object is changed after it was added, and those changes are expected in what the
    // manager receives. It therefore has to act on the entry inside the collection, which must
    // outlive it.
    ASSERT_TRUE(groups.AddServerGroup("night shift", night));
    night.SetWeight(2.0f);
    ASSERT_TRUE(night.AddServer(tag, name.c_str()));
    nrCServerGroup spare;
    // Left without servers on purpose: an empty group has to reach the manager and come back as
    // well.
    ASSERT_TRUE(groups.AddServerGroup("spare", spare));
    ASSERT_TRUE(api->SetServerGroups(groups)) << Str(api->GetLastErrorMsg());
    {
        SimpleLockGuard guard(M().ServerLock);
        nrCServerGroup heldNight;
        ASSERT_TRUE(M().ServerGroups.GetServerGroup("night shift", heldNight));
        EXPECT_TRUE(heldNight.HasServer(tag));
        EXPECT_EQ(M().ServerGroups.Count(), 2);
        EXPECT_TRUE(M().ServerGroups.HasServerGroup("spare"));
    }
    const std::string groupFile = qvtest::ReadFile(mgr->NetDir() + XmlServerGroupFile);
    EXPECT_NE(groupFile.find("night shift"), std::string::npos) << groupFile;
    nrCServerGroupCollection back;
    ASSERT_TRUE(api->GetServerGroups(back)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(back.Count(), 2);
    nrCServerGroup readNight;
    ASSERT_TRUE(back.GetServerGroup("night shift", readNight));
    EXPECT_TRUE(readNight.HasServer(tag));
    EXPECT_FLOAT_EQ(readNight.GetWeight(), 2.0f);

    // The manager deletes a server it has lost contact with: the server
    // signs off, then the client deletes it.
    ASSERT_TRUE(fake->Send(qvfake::kUnregister));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        // Stays -1 while there is no record or no connection, so the wait goes on until the
        // manager has really marked the link as lost.
        int link = -1;
        WithServer(tag, [&](TheServerManager* s) {
            if (s && s->Connection)
                link = s->Connection->State.load();
        });
        return link == MgrLink::Lost;
    }));
    fake->Stop();
    ASSERT_TRUE(api->DeleteServer(tag)) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(qvtest::WaitFor([&] { return !ManagerHasServer(tag); }));
    EXPECT_FALSE(qvarch::Exists(regFile)) << "its registration file went with it";
    {
        SimpleLockGuard guard(M().ServerLock);
        nrCServerGroup heldNight;
        ASSERT_TRUE(M().ServerGroups.GetServerGroup("night shift", heldNight));
        EXPECT_FALSE(heldNight.HasServer(tag)) << "and its place in the groups";
    }
    EXPECT_EQ(api->GetServerCount(), 0);
    // A count of 0 could also come from a call that failed, so the error code is checked to tell
    // an empty farm from a failure.
    EXPECT_EQ(api->GetError(), 0);
    ASSERT_TRUE(api->GetServerList(servers));
    // The same list object held one row earlier, so this also shows that an empty answer clears
    // the old content.
    EXPECT_EQ(servers.Count(), 0);
    EXPECT_FALSE(api->GetServer(tag, record));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1290));
}

// ---- the manager ---------------------------------------------------------------------------------------------

TEST_F(ClientTour, ManagerSettingsPluginsClientsAndQueueControl)
{
    // A plug-in module in the manager, so that its plug-in list has rows.
    auto* plugins = dynamic_cast<nrPlugMgrImp*>(M().PluginManager());
    // LoadModule is called on the implementing class, so the manager's plug-in interface is cast
    // down to it.
    ASSERT_NE(plugins, nullptr);
    ASSERT_TRUE(plugins->LoadModule(QV_PLUGMOD_GOOD));

    // Set before connecting with a listener, so that no control callback can arrive while there is
    // nothing to record it.
    api->SetCallBack(&firstCalls);
    ASSERT_TRUE(Connect(*api, true)) << Str(api->GetLastErrorMsg());

    // Settings: read, changed, held, saved and read back.
    tag_nrManagerConfigSetting settings{};
    ASSERT_TRUE(api->GetManagerConfig(settings)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(settings.RetryCount, M().Settings().RetryCount);
    EXPECT_EQ(settings.ArchiveDays, M().Settings().ArchiveDays);
    EXPECT_EQ(settings.TaskErrorLimit, M().Settings().TaskErrorLimit);
    EXPECT_EQ(std::memcmp(&settings.ManagerMAC, &M().Settings().ManagerMAC, sizeof settings.ManagerMAC), 0);
    // The default mail server is not compared through Settings() but through the configuration
    // class, which keeps it.
    EXPECT_EQ(std::string(settings.DefaultMailServer), nrXmlManagerCfg::GetDefaultMailServer());
    // Starts from the settings just read, so the fields this case does not touch go back
    // unchanged.
    tag_nrManagerConfigSetting changed = settings;
    // Added to the current number instead of set to a fixed one, so the new value is sure to
    // differ from the old.
    changed.RetryCount = settings.RetryCount + 4;
    changed.ArchiveDays = 19;
    changed.TaskErrorLimit = 9;
    std::snprintf(changed.DefaultMailServer, sizeof changed.DefaultMailServer, "%s", "mail.tour.example");
    ASSERT_TRUE(api->SetManagerConfig(changed)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(M().Settings().RetryCount, changed.RetryCount);
    EXPECT_EQ(M().Settings().ArchiveDays, 19u);
    EXPECT_EQ(M().Settings().TaskErrorLimit, 9);
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "mail.tour.example");
    // Kept whole, as the refused change further down must leave the file exactly like this.
    const std::string config = qvtest::ReadFile(mgr->NetDir() + "quorvel.xml");
    EXPECT_NE(config.find("<RetryCount>" + std::to_string(changed.RetryCount) + "</RetryCount>"),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("mail.tour.example"), std::string::npos);
    tag_nrManagerConfigSetting reread{};
    ASSERT_TRUE(api->GetManagerConfig(reread));
    EXPECT_EQ(reread.RetryCount, changed.RetryCount);
    EXPECT_EQ(reread.ArchiveDays, 19u);
    EXPECT_STREQ(reread.DefaultMailServer, "mail.tour.example");
    // A number the settings file would refuse at the next start is refused
    // now, naming it; nothing changes in memory or on disk.
    tag_nrManagerConfigSetting negative = reread;
    // One field of otherwise accepted settings is made invalid, so the refusal can be due to
    // nothing else.
    negative.RetryCount = -5;
    EXPECT_FALSE(api->SetManagerConfig(negative));
    EXPECT_NE(Str(api->GetLastErrorMsg()).find("RetryCount holds -5, outside 0 to 2147483647"), std::string::npos)
        << Str(api->GetLastErrorMsg());
    EXPECT_EQ(M().Settings().RetryCount, changed.RetryCount);
    EXPECT_EQ(qvtest::ReadFile(mgr->NetDir() + "quorvel.xml"), config);

    // Log settings likewise.
    LogSettings log{};
    ASSERT_TRUE(api->GetManagerLogConfig(log)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(std::memcmp(&log, &M().GetLogSettings(), sizeof log), 0);
    LogSettings newLog = log;
    newLog.LogMaxFileSize = 4200000;
    // Flipped rather than set, so the value changes whatever the manager started with.
    newLog.LogDebug = log.LogDebug ? 0 : 1;
    ASSERT_TRUE(api->SetManagerLogConfig(newLog)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(std::memcmp(&newLog, &M().GetLogSettings(), sizeof newLog), 0);
    EXPECT_NE(qvtest::ReadFile(mgr->NetDir() + "quorvel.xml").find("<LogMaxFileSize>4200000</LogMaxFileSize>"),
              std::string::npos);
    LogSettings logBack{};
    ASSERT_TRUE(api->GetManagerLogConfig(logBack));
    EXPECT_EQ(std::memcmp(&newLog, &logBack, sizeof logBack), 0);

    // The plug-in list is the manager's plug-in objects, in order.
    nrCMgrPlugList plugs;
    ASSERT_TRUE(api->GetPluginList(plugs)) << Str(api->GetLastErrorMsg());
    std::vector<std::string> expected;
    NRAPI_DESCRIPTOR descriptor;
    // Enum fills in the plug-in at the index and returns the index to ask for next. A result not
    // above the one asked for ends the walk: if 0 gives 1 and 1 gives 2, two are listed, and 2
    // giving 2 or less stops it.
    for (int index = 0, next; (next = plugins->Enum(index, &descriptor)) > index; index = next)
        expected.push_back(std::string(descriptor.Name) + " " + std::to_string(descriptor.Version));
    // With fewer than two entries the comparison below would say nothing about their order.
    ASSERT_GE(expected.size(), 2u);
    std::vector<std::string> listed;
    for (int i = 0; i < plugs.Count(); ++i)
        listed.push_back(std::string(plugs[i].Name) + " " + std::to_string(plugs[i].Version));
    EXPECT_EQ(listed, expected);
    nrCModuleInfoList modules;
    ASSERT_TRUE(api->GetManagerModInfo(modules)) << Str(api->GetLastErrorMsg());
    nrCModuleInfoList own;
    M().GetModuleInfo(own);
    ASSERT_EQ(modules.Count(), own.Count());
    // The module loaded at the start of the case is expected last in the list.
    EXPECT_STREQ(modules[modules.Count() - 1].ModulePath, QV_PLUGMOD_GOOD);

    // A second client; both are in the manager's client list.
    Api second(nrCreateManagerApi2010());
    ASSERT_NE(second, nullptr);
    // The recorder is a fixture member, while the second API object is local to the case, so the
    // recorder outlives it.
    second->SetCallBack(&secondCalls);
    ASSERT_TRUE(Connect(*second, true)) << Str(second->GetLastErrorMsg());
    EXPECT_EQ(api->GetClientCount(), mgr->ClientCount());
    EXPECT_GE(mgr->ClientCount(), 2);
    nrCClientList clients;
    ASSERT_TRUE(api->GetClientList(clients)) << Str(api->GetLastErrorMsg());
    nrCClientList held;
    // The manager fills a list of its own in the same way, and the rows are then compared by
    // position, so the order must agree too.
    MgrListClients(M(), held);
    ASSERT_EQ(clients.Count(), held.Count());
    for (int i = 0; i < held.Count(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[i].UdpPort, held[i].UdpPort);
        EXPECT_STREQ(clients[i].SystemInfo.ComputerName, held[i].SystemInfo.ComputerName);
    }

    // The controller as the manager holds it: none yet.
    auto controllerPort = [&] {
        nrCClientList now;
        MgrListClients(M(), now);
        // Both clients run on this host, so the computer name cannot tell them apart; the UDP port
        // of the listener can. -1 means that nobody has control.
        int port = -1;
        for (int i = 0; i < now.Count(); ++i)
            if (now[i].Controler != 0)
                port = now[i].UdpPort;
        return port;
    };
    tag_QvlClientInfo controller{};
    EXPECT_FALSE(api->GetController(&controller));
    EXPECT_EQ(Str(api->GetLastErrorMsg()), qvmgr::MessageText(1286));
    EXPECT_EQ(controllerPort(), -1);

    // Control taken by the first client.
    ASSERT_TRUE(api->RequestControl(true)) << Str(api->GetLastErrorMsg());
    EXPECT_TRUE(api->IsQueueController());
    // Asked through the other client, so the answer comes from the manager and not from what the
    // controlling client remembers about itself.
    ASSERT_TRUE(second->GetController(&controller)) << Str(second->GetLastErrorMsg());
    const int firstPort = controller.UdpPort;
    EXPECT_NE(firstPort, 0);
    EXPECT_EQ(controllerPort(), firstPort);

    // Refused to the second: the request goes to the holder, who says no.
    EXPECT_FALSE(second->RequestControl(true));
    EXPECT_FALSE(second->IsQueueController());
    ASSERT_TRUE(qvtest::WaitFor([&] { return firstCalls.Queries() == 1; }));
    // With a request waiting, false turns it down: the asking client gets its DenyControl callback
    // and control stays where it is.
    ASSERT_TRUE(api->GrantControl(false)) << Str(api->GetLastErrorMsg());
    ASSERT_TRUE(qvtest::WaitFor([&] { return secondCalls.denied.load() == 1; }));
    EXPECT_FALSE(second->IsQueueController());
    EXPECT_TRUE(api->IsQueueController());
    EXPECT_EQ(controllerPort(), firstPort);

    // Released: with no request waiting, a grant gives control up.
    ASSERT_TRUE(api->GrantControl(true)) << Str(api->GetLastErrorMsg());
    EXPECT_EQ(controllerPort(), -1);
    EXPECT_FALSE(second->GetController(&controller));

    // Taken by the second client at once, then granted to the first on
    // request.
    ASSERT_TRUE(second->RequestControl(true)) << Str(second->GetLastErrorMsg());
    ASSERT_TRUE(api->GetController(&controller));
    const int secondPort = controller.UdpPort;
    EXPECT_NE(secondPort, firstPort);
    EXPECT_EQ(controllerPort(), secondPort);
    // Returns false although control is granted a moment later: the call does not wait for the
    // holder, and the answer reaches this client through its listener.
    EXPECT_FALSE(api->RequestControl(true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return secondCalls.Queries() == 1; }));
    ASSERT_TRUE(second->GrantControl(true)) << Str(second->GetLastErrorMsg());
    ASSERT_TRUE(qvtest::WaitFor([&] { return api->IsQueueController(); }));
    // The listener sets the flag before it calls the callback.
    EXPECT_TRUE(qvtest::WaitFor([&] { return firstCalls.granted.load() >= 1; }));
    // The wait accepts one or more, and this pins it to exactly one. The control this client took
    // directly at the start must therefore not have caused a callback.
    EXPECT_EQ(firstCalls.granted.load(), 1);
    EXPECT_EQ(controllerPort(), firstPort);
    ASSERT_TRUE(second->GetController(&controller));
    EXPECT_EQ(controller.UdpPort, firstPort);

    second->Disconnect(false);
    // The manager may drop the client some time after the disconnect, and the two counts are read
    // one after the other, so the comparison is repeated until both are 1.
    EXPECT_TRUE(qvtest::WaitFor([&] { return api->GetClientCount() == mgr->ClientCount() && mgr->ClientCount() == 1; }));
}

}  // namespace
