// Job reception and task blocks of the server core against a scripted
// manager and a test adapter: the answers to new jobs (refusals, archive by
// connection or from the job share, hostile names and share paths, root
// jobs), the block road with its acknowledgements and reports, the faults of
// a job (time-out, crash, failed launch, broken archive) and results kept
// while the manager is away.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "g_util.h"
#include "nr_vek.h"
#include "srv_job_fixture.h"

using namespace qvjob;
using namespace std::chrono_literals;

namespace {

const bool kShortLimits = SetShortAdapterLimits();

std::string Scratch()
{
    const char* base = std::getenv("QV_TEST_SCRATCH");
    std::string dir = std::string(base ? base : "/tmp") + "/srvjob-" + std::to_string(::getpid()) + "/";
    qvtest::RunCommand("mkdir -p '" + dir + "'");
    return dir;
}

std::set<std::string> Lines(const std::string& text)
{
    std::set<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            lines.insert(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A ".vek" archive of one file "payload.txt".
std::string MakeArchive(const std::string& dir)
{
    const std::string file = dir + "payload.txt";
    qvtest::WriteFile(file, "payload of the job\n");
    const std::string archive = dir + "made.vek";
    std::string list = file;
    list.push_back('\0');
    list.push_back('\0');
    unsigned int size = 0;
    if (!nrVek(archive.c_str(), &list[0], &size))
        return std::string();
    return qvtest::ReadFile(archive);
}

class SrvJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch = Scratch();
        ASSERT_TRUE(adapter.Install(AdapterDir(h.Options().instance), scratch + "ctl/"));
        ASSERT_TRUE(h.Init());
        work = h.Server()->SystemPath()->ServerWork();
        ASSERT_TRUE(h.Start());
        ASSERT_TRUE(link.Register());
    }
    void TearDown() override { h.Stop(); }

    std::string JobFile(const JobText& t)
    {
        std::string path = scratch + "sent-job.xml";
        EXPECT_TRUE(WriteJob(path, t));
        return path;
    }
    // A job accepted and launched, its application up.
    void Launch(const JobText& t = JobText())
    {
        HandOff out = NewJob(h.Options().listenPort, JobFile(t));
        ASSERT_TRUE(out.answered);
        ASSERT_EQ(out.flags, 0u) << out.text;
        ASSERT_TRUE(link.NextAck('3')) << "the application never came up";
    }
    uint16_t State() { return h.Server()->m_AppState.State.load(); }

    qvsrv::ServerHarness h;
    TestAdapter adapter;
    ManagerLink link{h};
    std::string scratch;
    std::string work;
};

}  // namespace

TEST_F(SrvJob, AnswersToNewJobs)
{
    const std::string archive = MakeArchive(scratch);
    ASSERT_FALSE(archive.empty());
    // A reachable job share: "<share><handle> <name>/<name>.vek".
    const std::string share = scratch + "share/";
    qvtest::RunCommand("mkdir -p '" + share + "0000002B shared'");
    ASSERT_TRUE(qvtest::WriteFile(share + "0000002B shared/shared.vek", archive));
    // A share whose archive is a link to a file outside it.
    qvtest::RunCommand("mkdir -p '" + share + "0000002C linked' && ln -sf /etc/passwd '" + share +
                       "0000002C linked/linked.vek'");

    struct Case {
        const char* title;
        JobText job;
        const char* mode;
        uint32_t flags;
        std::string text;        // part of the answer's text ("" any)
        bool launched;
    };
    JobText plain;
    JobText unknown;
    unknown.plugin = "NoSuchPlugin";
    JobText withArchive;
    withArchive.name = "packed";
    withArchive.archiveKiB = 1;
    withArchive.extractedBytes = 100;
    JobText ignoreShare = withArchive;
    ignoreShare.share = share;
    ignoreShare.flags = NRJOB_IGNOREJOBSHARE;
    JobText shared = withArchive;
    shared.name = "shared";
    shared.handle = 0x2B;
    shared.share = share;
    JobText noShareFile = shared;
    noShareFile.handle = 0x2F;
    JobText linkedShare = shared;
    linkedShare.name = "linked";
    linkedShare.handle = 0x2C;
    JobText dotShare = shared;
    dotShare.share = share + "../share/";
    JobText relativeShare = shared;
    relativeShare.share = "share/";
    JobText full = withArchive;
    full.archiveKiB = 0xFFFFF000u;
    JobText root;
    root.user = "root";
    JobText up;
    up.name = "../escaped";
    JobText slash;
    slash.name = "sub/dir";
    JobText absolute;
    absolute.name = "/tmp/absolute";

    const Case cases[] = {
        {"no archive", plain, "", 0, "", true},
        {"unknown plug-in", unknown, "", NJR_FAILED | NJR_NO_PLUGIN, "", false},
        {"adapter rejects", plain, "reject", NJR_FAILED | NJR_REJECTED, "not for this adapter", false},
        {"adapter declines", plain, "decline", NJR_FAILED, "busy elsewhere", false},
        {"archive, share ignored", ignoreShare, "", NJR_SEND_ARCHIVE, "", true},
        {"archive, no share", withArchive, "", NJR_SEND_ARCHIVE, "", true},
        {"archive from the share", shared, "", 0, "", true},
        {"share without the file", noShareFile, "", NJR_SEND_ARCHIVE, "", true},
        {"share file is a link", linkedShare, "", NJR_SEND_ARCHIVE, "", true},
        {"share path with ..", dotShare, "", NJR_SEND_ARCHIVE, "", true},
        {"relative share path", relativeShare, "", NJR_SEND_ARCHIVE, "", true},
        {"work disk too small", full, "", NJR_FAILED | NJR_NO_DISK_SPACE, "", false},
        {"root job", root, "", NJR_FAILED | NJR_REJECTED,
         "names the superuser as its user: submit it from another account, with jobsubmit -userRights to run its "
         "tasks as that account, or set AllowRootJobs on this server.",
         false},
        {"name with ..", up, "", NJR_FAILED | NJR_JOB_FILE, "no plain file name", false},
        {"name with a slash", slash, "", NJR_FAILED | NJR_JOB_FILE, "no plain file name", false},
        {"absolute name", absolute, "", NJR_FAILED | NJR_JOB_FILE, "no plain file name", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        adapter.Mode(c.mode);
        HandOff out = NewJob(h.Options().listenPort, JobFile(c.job), archive);
        ASSERT_TRUE(out.answered);
        EXPECT_EQ(out.flags, c.flags) << out.text;
        if (!c.text.empty()) {
            EXPECT_NE(out.text.find(c.text), std::string::npos) << out.text;
        }
        if (c.launched) {
            EXPECT_TRUE(link.NextAck('3'));
            EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_READY; }));
            EXPECT_TRUE(gIsFile((work + c.job.name + ".xml").c_str()));
            if (c.job.archiveKiB != 0) {
                EXPECT_EQ(qvtest::ReadFile(work + "payload.txt"), "payload of the job\n");
                // The archive in the work folder is the one sent or copied,
                // never what a link in the share points to.
                EXPECT_EQ(qvtest::ReadFile(work + c.job.name + ".vek"), archive);
            }
        } else {
            EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE && !h.Server()->m_HasJobServer.load(); }));
        }
        // Nothing of the job was written outside the work folder.
        EXPECT_NE(::access((work + "../escaped.xml").c_str(), F_OK), 0);
        EXPECT_NE(::access("/tmp/absolute.xml", F_OK), 0);
    }
}

TEST_F(SrvJob, RootJobsRunWhenTheServerAllowsThem)
{
    h.Server()->SetAllowRootJobs(true);
    JobText root;
    root.user = "root";
    HandOff out = NewJob(h.Options().listenPort, JobFile(root));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, 0u) << out.text;
    EXPECT_TRUE(link.NextAck('3'));
}

// A job file nested deeper than any reader may go (100 000 levels ran the
// reader off its stack) is refused with its reason before it is parsed,
// and the server takes the next job.
TEST_F(SrvJob, AJobFileNestedTooDeepIsRefusedWithItsReason)
{
    std::string deep = "<?xml version=\"1.0\" ?>\n<Job>";
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    for (int i = 0; i < 5000; ++i)
        deep += "</a>";
    deep += "</Job>\n";
    const std::string path = scratch + "deep.xml";
    ASSERT_TRUE(qvtest::WriteFile(path, deep));
    HandOff out = NewJob(h.Options().listenPort, path);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, NJR_FAILED | NJR_JOB_FILE) << out.text;
    EXPECT_NE(out.text.find("deeper than 256 levels"), std::string::npos) << out.text;
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE && !h.Server()->m_HasJobServer.load(); }));

    HandOff next = NewJob(h.Options().listenPort, JobFile(JobText{}));
    ASSERT_TRUE(next.answered);
    EXPECT_EQ(next.flags, 0u) << next.text;
    EXPECT_TRUE(link.NextAck('3'));
}

TEST_F(SrvJob, UnpackedFilesBelongToTheAccountThatRunsTheTasks)
{
    // Only a server running as root can hand files to another account.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server does not run as root here";
    const std::string archive = MakeArchive(scratch);
    ASSERT_FALSE(archive.empty());
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct Case {
        const char* title;
        uint32_t version;
        uid_t owner;
    } cases[] = {
        // From version 400 the adapter runs the tasks as the job's user.
        {"as the user", 400, nobody->pw_uid},
        // Older plug-ins run them as the server's own account.
        {"as the server", 300, 0},
    };
    h.Server()->SetAllowRootJobs(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A work folder that others could not enter and its group could change.
        ASSERT_EQ(::chmod(work.c_str(), 0770), 0);
        JobText job;
        job.name = "handed";
        job.version = c.version;
        job.archiveKiB = 1;
        job.extractedBytes = 100;
        HandOff out = NewJob(h.Options().listenPort, JobFile(job), archive);
        ASSERT_TRUE(out.answered);
        ASSERT_EQ(out.flags, static_cast<uint32_t>(NJR_SEND_ARCHIVE)) << out.text;
        ASSERT_TRUE(link.NextAck('3')) << "the application never came up";
        struct stat st {};
        ASSERT_EQ(::stat((work + "payload.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(work.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0751u);
        // The job file and the archive stay the server's.
        ASSERT_EQ(::stat((work + "handed.vek").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

TEST_F(SrvJob, JobsOfOlderPlugInsAreRefusedWhileTheServerRunsAsRoot)
{
    // Below version 400 a plug-in runs its tasks under the server's own
    // account: as root that is a root job.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server does not run as root here";
    JobText older;
    older.version = 300;
    HandOff out = NewJob(h.Options().listenPort, JobFile(older));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, static_cast<uint32_t>(NJR_FAILED | NJR_REJECTED)) << out.text;
    EXPECT_NE(out.text.find("plug-in version 300"), std::string::npos) << out.text;
    // The submitter's remedy first, the server's setting after it.
    EXPECT_NE(out.text.find("AllowRootJobs"), std::string::npos) << out.text;
    EXPECT_LT(out.text.find("jobsubmit -userRights"), out.text.find("AllowRootJobs")) << out.text;
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE && !h.Server()->m_HasJobServer.load(); }));
    EXPECT_EQ(adapter.Ops().find("EvaluateJob"), std::string::npos) << "refused before the adapter is asked";

    h.Server()->SetAllowRootJobs(true);
    out = NewJob(h.Options().listenPort, JobFile(older));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, 0u) << out.text;
    EXPECT_TRUE(link.NextAck('3'));
}

TEST_F(SrvJob, BlocksAreAcknowledgedRunAndReported)
{
    Launch();
    ASSERT_TRUE(link.Assign({1, 2, 3, 7}));
    ASSERT_TRUE(link.NextAck('1'));
    tagTASKBLOCK done{};
    ASSERT_TRUE(link.NextComplete(done));
    EXPECT_EQ(done.Count, 4u);
    EXPECT_EQ(std::set<uint32_t>(done.Tasks, done.Tasks + done.Count), (std::set<uint32_t>{1, 2, 3, 7}));
    EXPECT_EQ(Lines(adapter.TaskLog()), (std::set<std::string>{"task 1", "task 2", "task 3", "task 7"}));
    // Consecutive numbers run as one NewTask operation.
    EXPECT_NE(adapter.Ops().find("NewTask 1 3"), std::string::npos) << adapter.Ops();
    EXPECT_NE(adapter.Ops().find("NewTask 7 1"), std::string::npos) << adapter.Ops();
    EXPECT_EQ(State(), APP_COMPLETE_SENT);

    // The manager's acknowledgement and its next block may cross.
    ASSERT_TRUE(link.Assign({8}));
    ASSERT_TRUE(link.NextAck('1'));
    ASSERT_TRUE(link.NextComplete(done));
    EXPECT_EQ(done.Count, 1u);
    EXPECT_EQ(done.Tasks[0], 8u);
    ASSERT_TRUE(link.Ack('5'));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == APP_READY; }));

    // A repeated assignment of the block in work is acknowledged again and
    // not run twice; an empty block is refused.
    ASSERT_TRUE(link.Assign({8}));
    ASSERT_TRUE(link.NextAck('1'));
    EXPECT_EQ(link.Count(CMD_TASK_COMPLETE, 500ms), 0);
    EXPECT_EQ(Lines(adapter.TaskLog()).count("task 8"), 1u);
    ASSERT_TRUE(link.Assign({}));
    ASSERT_TRUE(link.NextAck('2'));

    // The end of the job: the application goes down and is released.
    ASSERT_TRUE(link.EndJob());
    ASSERT_TRUE(link.NextAck('4'));
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE && !h.Server()->m_HasJobServer.load(); }));
    // With no job at all, a block is refused and an end of job answered.
    ASSERT_TRUE(link.Assign({9}));
    ASSERT_TRUE(link.NextAck('2'));
    ASSERT_TRUE(link.EndJob());
    ASSERT_TRUE(link.NextAck('4'));
}

TEST_F(SrvJob, FaultsOfAJobAreReportedAndEndTheApplication)
{
    struct Case {
        const char* title;
        const char* mode;
        std::string text;     // part of the task error's text
    } cases[] = {
        {"task time-out", "hang", "Timed out"},
        {"adapter crash", "crash", "terminated abnormally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        adapter.Mode("");
        Launch();
        adapter.Mode(c.mode);
        ASSERT_TRUE(link.Assign({1, 2}));
        ASSERT_TRUE(link.NextAck('1'));
        std::string text;
        ASSERT_TRUE(link.NextError(text, 30s));
        if (!c.text.empty()) {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        }
        EXPECT_EQ(State(), APP_ERROR_SENT);
        // The manager takes the error: the application is ended.
        ASSERT_TRUE(link.Ack('6'));
        ASSERT_TRUE(link.NextAck('4', 30s));
        EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE; }, 10s));
    }
}

TEST_F(SrvJob, FailedLaunchAndBrokenArchiveReachTheManager)
{
    adapter.Mode("launchfail");
    HandOff out = NewJob(h.Options().listenPort, JobFile(JobText()));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, 0u);
    std::string text;
    ASSERT_TRUE(link.NextError(text, 60s));
    EXPECT_NE(text.find("no application"), std::string::npos) << text;

    // The archive fails to unpack after the job was accepted: the load
    // error follows about 5 s later.
    adapter.Mode("");
    JobText packed;
    packed.name = "broken";
    packed.archiveKiB = 1;
    out = NewJob(h.Options().listenPort, JobFile(packed), std::string(2000, 'x'));
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.flags, static_cast<uint32_t>(NJR_SEND_ARCHIVE));
    EXPECT_TRUE(out.archiveSent);
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_LOAD_FAILED; }));
    ASSERT_TRUE(link.NextError(text, 60s));
    EXPECT_NE(text.find("could not be brought in place"), std::string::npos) << text;
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE; }));
}

TEST_F(SrvJob, ResultsWhileTheManagerIsAwayAreReportedWhenItIsBack)
{
    JobText t;
    t.handle = 0x77;
    Launch(t);
    adapter.TaskSleep(1);
    std::vector<uint32_t> tasks;
    for (uint32_t n = 100; n < 100 + kTaskBlockMax; ++n)
        tasks.push_back(n);
    ASSERT_TRUE(link.Assign({5, 6}));
    ASSERT_TRUE(link.NextAck('1'));
    // The manager goes away while the block runs.
    ASSERT_TRUE(link.Send(GPacket(CMD_SHUTDOWN, nullptr, nullptr, 0)));
    ASSERT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_ManagerDown.load(); }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Lines(adapter.TaskLog()).count("task 6") == 1; }, 20s));
    // Nothing is sent meanwhile; the result is kept.
    EXPECT_EQ(link.Count(CMD_TASK_COMPLETE, 1000ms), 0);
    EXPECT_EQ(qvjob::LastStatus(h.Server()), static_cast<uint32_t>(LAST_STATUS_JOB_COMPLETE));

    // The manager is back and accepts the server again: the job report
    // follows with the job's handle and tasks.
    ASSERT_TRUE(link.Register());
    GPacket packet;
    ASSERT_TRUE(link.Peer().Next(packet, nullptr, CMD_JOB_COMPLETE, 10s));
    uint32_t handle = 0;
    tagTASKBLOCK block{};
    gReadJobReport(packet, &handle, &block, nullptr, 0);
    EXPECT_EQ(handle, 0x77u);
    EXPECT_EQ(std::set<uint32_t>(block.Tasks, block.Tasks + block.Count), (std::set<uint32_t>{5, 6}));
    EXPECT_EQ(State(), APP_COMPLETE_SENT);
    ASSERT_TRUE(link.Ack('5'));
    EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_READY; }));

    // A full block does not fit the job report: the block report comes
    // first, then the job report with no tasks.
    ASSERT_TRUE(link.Assign(tasks));
    ASSERT_TRUE(link.NextAck('1'));
    ASSERT_TRUE(link.Send(GPacket(CMD_SHUTDOWN, nullptr, nullptr, 0)));
    ASSERT_TRUE(qvtest::WaitFor([&] { return h.Server()->m_ManagerDown.load(); }));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvjob::LastStatus(h.Server()) == LAST_STATUS_JOB_COMPLETE; }, 20s));
    ASSERT_TRUE(link.Register());
    tagTASKBLOCK full{};
    ASSERT_TRUE(link.NextComplete(full, 10s));
    EXPECT_EQ(full.Count, kTaskBlockMax);
    ASSERT_TRUE(link.Peer().Next(packet, nullptr, CMD_JOB_COMPLETE, 10s));
    gReadJobReport(packet, &handle, &block, nullptr, 0);
    EXPECT_EQ(handle, 0x77u);
    EXPECT_EQ(block.Count, 0u);
}

// A block whose run fails in its middle is reported with what became of
// each task (the adapter's results file): the task error carries it beside
// its text, and so does the job error a manager that was away gets once it
// is back (with no task numbers: the manager took the block at the
// registration).
TEST_F(SrvJob, AFailedBlockIsReportedWithEachTasksOutcome)
{
    JobText t;
    t.handle = 0x4E;
    Launch(t);
    adapter.Fail(2);
    const std::vector<uint32_t> tasks{1, 2, 3, 4};
    tagTASKBLOCK block{};
    for (uint32_t task : tasks) block.Tasks[block.Count++] = task;
    const uint8_t expected[] = {kTaskEnded, kTaskFailed, kTaskEnded, kTaskEnded};
    auto expectOutcome = [&](const GPacket& packet) {
        tagBLOCKOUTCOME outcome;
        ASSERT_TRUE(gReadBlockOutcome(packet, &outcome));
        EXPECT_TRUE(gOutcomeMatches(outcome, 0x4E, block));
        for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(outcome.Result[i], expected[i]) << "task " << tasks[i];
    };

    ASSERT_TRUE(link.Assign(tasks));
    ASSERT_TRUE(link.NextAck('1'));
    GPacket packet;
    ASSERT_TRUE(link.Peer().Next(packet, nullptr, CMD_TASK_ERROR, 20s));
    char text[kPacketDataSize + 1];
    gReadTaskError(packet, text, sizeof text);
    EXPECT_STREQ(text, "task 2 failed");
    expectOutcome(packet);
    // A repeat (no acknowledgement yet) carries it again.
    ASSERT_TRUE(link.Peer().Next(packet, nullptr, CMD_TASK_ERROR, 30s));
    expectOutcome(packet);
    ASSERT_TRUE(link.Ack('6'));
    ASSERT_TRUE(link.NextAck('4', 30s));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE; }, 10s));

    // The same block while the manager is away.
    Launch(t);
    adapter.TaskSleep(1);
    ASSERT_TRUE(link.Assign(tasks));
    ASSERT_TRUE(link.NextAck('1'));
    ASSERT_TRUE(link.Send(GPacket(CMD_SHUTDOWN, nullptr, nullptr, 0)));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvjob::LastStatus(h.Server()) == LAST_STATUS_TASK_ERROR; }, 20s));
    ASSERT_TRUE(link.Register());
    ASSERT_TRUE(link.Peer().Next(packet, nullptr, CMD_JOB_ERROR, 10s));
    uint32_t handle = 0;
    tagTASKBLOCK numbers{};
    gReadJobReport(packet, &handle, &numbers, text, sizeof text);
    EXPECT_EQ(handle, 0x4Eu);
    EXPECT_EQ(numbers.Count, 0u);
    EXPECT_STREQ(text, "task 2 failed");
    expectOutcome(packet);
}

TEST_F(SrvJob, TheRunningApplicationEndsBeforeANewJobEmptiesTheWorkFolder)
{
    // The manager hands the job over again while its application runs (as
    // it does when it comes back from a restart).
    JobText t;
    t.handle = 0x78;
    Launch(t);
    const std::string jobFile = work + t.name + ".xml";
    ASSERT_TRUE(gIsFile(jobFile.c_str()));

    qvsrv::StreamPeer peer;
    ASSERT_TRUE(peer.Connect(h.Options().listenPort));
    ASSERT_EQ(peer.ReadByte(), 1);
    ASSERT_TRUE(peer.SendPacket(CMD_NEW_JOB));
    // Ready for the description: the work folder has been emptied by now.
    ASSERT_EQ(peer.ReadByte(), 1);
    EXPECT_FALSE(gIsFile(jobFile.c_str()));
    // ... and the application that used it is gone with it: a block of the
    // old job (its answer waits for the dialogue's end) is not run without
    // its files.
    EXPECT_FALSE(h.Server()->m_HasJobServer.load());
    ASSERT_TRUE(link.Assign({3}));

    // The dialogue goes on and the job runs again.
    ASSERT_TRUE(SendFile(peer, qvtest::ReadFile(JobFile(t))));
    std::string bytes = peer.Read(kNewJobResponseSize, 30s);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kNewJobResponseSize));
    ASSERT_TRUE(link.NextAck('3')) << "the application never came up again";
    EXPECT_EQ(Lines(adapter.TaskLog()).count("task 3"), 0u) << adapter.Ops();
    ASSERT_TRUE(link.Assign({4}));
    ASSERT_TRUE(link.NextAck('1'));
    tagTASKBLOCK done{};
    ASSERT_TRUE(link.NextComplete(done));
    EXPECT_EQ(done.Count, 1u);
}

// A job file whose details or task states hold what the whole read refuses
// is refused as a job file that does not read, whether reception would have
// split it or not; the same job without the fault is taken.
TEST_F(SrvJob, AJobFileTheWholeReadRefusesIsRefused)
{
    const std::string sound = qvtest::ReadFile(JobFile(JobText()));
    const size_t details = sound.find("<JobDetails />");
    const size_t jobEnd = sound.rfind("</Job>");
    ASSERT_NE(details, std::string::npos);
    ASSERT_NE(jobEnd, std::string::npos);
    const auto withSections = [&](const std::string& inDetails, const std::string& inTasks) {
        std::string text = sound;
        text.insert(jobEnd, "<JobTasks>" + inTasks + "</JobTasks>\n");
        text.replace(details, 14, "<JobDetails>" + inDetails + "</JobDetails>");
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"a duplicate attribute in the details", withSections("<cmdData a=\"1\" a=\"2\"/>", ""), false},
        {"a broken reference in the task states", withSections("<cmdData/>", "<Tasks>&#xZZ;</Tasks>"), false},
        {"sound sections", withSections("<cmdData a=\"1\" b=\"&#x41;\"/>", "<Tasks>&#x0A;</Tasks>"), true},
    };
    const std::string path = scratch + "sections-job.xml";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteFile(path, c.text));
        HandOff out = NewJob(h.Options().listenPort, path);
        ASSERT_TRUE(out.answered);
        if (c.taken) {
            EXPECT_EQ(out.flags, 0u) << out.text;
            EXPECT_TRUE(link.NextAck('3'));
            EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_READY; }));
        } else {
            EXPECT_EQ(out.flags, NJR_FAILED | NJR_JOB_FILE) << out.text;
            EXPECT_TRUE(qvtest::WaitFor([&] { return State() == APP_IDLE && !h.Server()->m_HasJobServer.load(); }));
            EXPECT_FALSE(gIsFile((work + "job.xml").c_str()));
        }
    }
}
