// The drop folder: submissions of a description and an attachment become
// queued jobs and leave the folder; links, special files, oversized,
// damaged, half-written and hostile drops are logged and left alone without
// harm to the other jobs; the drop-box thread of a running manager.
//
// Most cases drive single passes (CheckDropBox) of a manager that is
// initialised but not started, so that what one pass does is seen exactly;
// the thread is tested on a started manager with a short interval.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "g_socket.h"
#include "manager_fixture.h"
#include "mgr_queue_fixture.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_path.h"
#include "nr_srv_jobfiles.h"
#include "test_support.h"

namespace {

using qvmgr::IdleManager;
using qvmgr::JobSpec;

// The manager's folders as its system paths name them, each ending in '/'.
struct Folders {
    std::string net, jobs, drop;
};

Folders ManagerFolders()
{
    Folders f;
    nrSystemPath* path = nrCreateSystemPath();
    if (path != nullptr) {
        if (path->Init(NRPATH_MANAGER, 0)) {
            f.net = path->NetDir() ? path->NetDir() : "";
            f.jobs = path->JobDir() ? path->JobDir() : "";
            f.drop = path->DropBox() ? path->DropBox() : "";
        }
        nrDestroySystemPath(path);
    }
    for (std::string* dir : {&f.net, &f.jobs, &f.drop})
        if (!dir->empty() && dir->back() != '/')
            *dir += '/';
    return f;
}

// The names in a folder.
std::set<std::string> Entries(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

// The log text of a message with one text argument; never empty, so that
// a check for it in the log cannot pass on nothing.
std::string Logged(int id, const char* argument)
{
    const std::string text = qvmgr::Message(id, argument);
    EXPECT_FALSE(qvmgr::MessageText(id).empty()) << "no text for message " << id;
    return text.empty() ? "<message " + std::to_string(id) + " has no text>" : text;
}

// The job description text of a spec.
std::string JobText(const JobSpec& spec)
{
    auto record = qvmgr::MakeRecord(spec);
    qvtest::ScratchDir scratch("desc");
    const std::string file = scratch.file("job.xml");
    EXPECT_TRUE(record->OpenWrite(file.c_str()));
    EXPECT_TRUE(record->Write());
    EXPECT_TRUE(record->Close());
    return qvtest::ReadFile(file);
}

std::string Payload(char seed, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text.push_back(static_cast<char>(seed + i % 23));
    return text;
}

ino_t Inode(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A job of the manager as the test sees it.
struct QueuedJob {
    bool found = false;
    uint32_t handle = 0;
    std::string archivePath;
    std::string xmlPath;
    std::string folder;
    uint32_t flags = 0;
};

QueuedJob FindJob(TheNetworkManager& manager, const std::string& name)
{
    QueuedJob out;
    SimpleLockGuard guard(manager.JobLock);
    for (TheJobManager* job : manager.JobCollection.Jobs()) {
        if (name != job->Name())
            continue;
        out.found = true;
        out.handle = job->Handle();
        out.archivePath = job->archivePath;
        out.xmlPath = job->xmlPath;
        out.folder = job->jobFolder;
        out.flags = job->jobData != nullptr ? job->jobData->Flags : 0;
    }
    return out;
}

int JobCount(TheNetworkManager& manager)
{
    SimpleLockGuard guard(manager.JobLock);
    return manager.JobCollection.JobCount();
}

// The drop folder emptied before and after each test.
class DropBoxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folders = ManagerFolders();
        drop = folders.drop;
        ASSERT_FALSE(drop.empty());
        RestoreFolder();
        Empty();
    }
    // A test that ended in a crash while the drop folder was a link to
    // another file system (see AttachmentCrossesFileSystems) left the link
    // behind: the folder is made a plain one again, its far side removed.
    void RestoreFolder()
    {
        const std::string folder = drop.substr(0, drop.size() - 1);
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return;
        char target[4096] = {};
        const ssize_t n = ::readlink(folder.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("/dev/shm/qv_drop_", 0) == 0)
            qvtest::RunCommand("rm -rf '" + std::string(target, static_cast<size_t>(n)) + "'");
        ASSERT_EQ(::unlink(folder.c_str()), 0);
        ASSERT_EQ(::mkdir(folder.c_str(), 0775), 0);
    }
    void TearDown() override { Empty(); }

    // (A run killed inside DescriptionThatCannotBeRemovedIsQueuedOnce leaves
    // its description immutable: the flag goes first.)
    void Empty()
    {
        qvtest::RunCommand("chattr -i '" + drop + "stuck.xml' 2>/dev/null");
        qvtest::RunCommand("mkdir -p '" + drop + "' && find '" + drop + "' -mindepth 1 -delete");
    }
    void Put(const std::string& name, const std::string& content)
    {
        ASSERT_TRUE(qvtest::WriteFile(drop + name, content)) << name;
    }
    void PutJob(const std::string& file, const JobSpec& spec) { Put(file, JobText(spec)); }

    Folders folders;
    std::string drop;
};

// ---- submissions ----------------------------------------------------------

TEST_F(DropBoxTest, EachFormOfSubmissionBecomesOneJobAndLeavesTheFolder)
{
    struct Case {
        const char* title;
        const char* description;
        std::vector<std::string> attachments;   // dropped beside it
        const char* takenAttachment;            // "" for a job without one
        uint32_t flags;
        std::set<std::string> left;             // what stays in the folder
    };
    const Case cases[] = {
        {"description and zip", "plain.xml", {"plain.zip"}, "plain.zip", NRJOB_ZIPARCHIVE, {}},
        {"description and vek", "packed.xml", {"packed.vek"}, "packed.vek", 0, {}},
        {"description alone", "alone.xml", {}, "", 0, {}},
        {"zip before vek", "both.xml", {"both.zip", "both.vek"}, "both.zip", NRJOB_ZIPARCHIVE, {"both.vek"}},
        {"dots in the base name", "my.job.v2.xml", {"my.job.v2.zip", "my.zip"}, "my.job.v2.zip",
         NRJOB_ZIPARCHIVE, {"my.zip"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Empty();
        IdleManager manager;
        ASSERT_TRUE(manager.Ok());
        char seed = 'a';
        for (const std::string& name : c.attachments)
            Put(name, Payload(seed++, 70000));
        const std::string expected = c.takenAttachment[0] != '\0' ? qvtest::ReadFile(drop + c.takenAttachment) : "";
        const ino_t inode = c.takenAttachment[0] != '\0' ? Inode(drop + c.takenAttachment) : 0;
        PutJob(c.description, JobSpec("Dropped Job").Tasks(3).Flags(c.flags));

        EXPECT_TRUE(manager->CheckDropBox());
        QueuedJob job = FindJob(manager.Get(), "Dropped Job");
        ASSERT_TRUE(job.found);
        EXPECT_EQ(JobCount(manager.Get()), 1);
        if (c.takenAttachment[0] != '\0') {
            EXPECT_EQ(qvtest::ReadFile(job.archivePath), expected);
            EXPECT_EQ(Inode(job.archivePath), inode) << "moved, not copied";
        } else {
            EXPECT_EQ(Inode(job.archivePath), 0u) << "a job without attachment has none";
        }
        EXPECT_EQ(Entries(drop), c.left);
        // The job's own description went into its folder.
        nrCJob saved;
        EXPECT_TRUE(saved.LoadJob(job.xmlPath.c_str()));
        EXPECT_EQ(saved.Handle(), job.handle);
        EXPECT_TRUE(manager.LogContains(Logged(1069, c.description)));

        // Nothing more is made from what stays.
        EXPECT_TRUE(manager->CheckDropBox());
        EXPECT_EQ(JobCount(manager.Get()), 1);
    }
}

TEST_F(DropBoxTest, OneSubmissionPerPass)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    Put("first.zip", Payload('f', 1000));
    PutJob("first.xml", JobSpec("First").Flags(NRJOB_ZIPARCHIVE));
    PutJob("second.xml", JobSpec("Second"));
    PutJob("third.xml", JobSpec("Third"));

    for (int pass = 1; pass <= 3; ++pass) {
        manager->CheckDropBox();
        EXPECT_EQ(JobCount(manager.Get()), pass) << "after pass " << pass;
    }
    EXPECT_TRUE(FindJob(manager.Get(), "First").found);
    EXPECT_TRUE(FindJob(manager.Get(), "Second").found);
    EXPECT_TRUE(FindJob(manager.Get(), "Third").found);
    EXPECT_TRUE(Entries(drop).empty());
    manager->CheckDropBox();
    EXPECT_EQ(JobCount(manager.Get()), 3);
}

TEST_F(DropBoxTest, AttachmentWaitsForItsDescription)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    const std::string content = Payload('w', 5000);
    Put("waiting.zip", content);
    manager->CheckDropBox();
    manager->CheckDropBox();
    EXPECT_EQ(JobCount(manager.Get()), 0);
    EXPECT_EQ(Entries(drop), std::set<std::string>{"waiting.zip"});
    EXPECT_TRUE(manager.LogContains(Logged(1068, (drop + "waiting.zip").c_str())));

    PutJob("waiting.xml", JobSpec("Waiting").Flags(NRJOB_ZIPARCHIVE));
    manager->CheckDropBox();
    QueuedJob job = FindJob(manager.Get(), "Waiting");
    ASSERT_TRUE(job.found);
    EXPECT_EQ(qvtest::ReadFile(job.archivePath), content);
    EXPECT_TRUE(Entries(drop).empty());
}

TEST_F(DropBoxTest, HalfWrittenDescriptionIsTakenOnceComplete)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    const std::string text = JobText(JobSpec("Slow Writer").Tasks(5));
    Put("slow.xml", text.substr(0, text.size() / 2));
    manager->CheckDropBox();
    EXPECT_EQ(JobCount(manager.Get()), 0);
    EXPECT_TRUE(manager.LogContains(Logged(1070, "slow.xml")));
    EXPECT_EQ(Entries(drop), std::set<std::string>{"slow.xml"});
    // No job folder was left behind by the failed try.
    EXPECT_TRUE(Entries(folders.jobs).empty());

    Put("slow.xml", text);
    manager->CheckDropBox();
    EXPECT_TRUE(FindJob(manager.Get(), "Slow Writer").found);
    EXPECT_TRUE(Entries(drop).empty());
}

TEST_F(DropBoxTest, FinishedJobStaysInTheQueue)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    PutJob("done.xml", JobSpec("Done Already").Flags(NRJOB_COMPLETE));
    PutJob("open.xml", JobSpec("Still Open"));
    manager->CheckDropBox();
    manager->CheckDropBox();

    QueuedJob done = FindJob(manager.Get(), "Done Already");
    ASSERT_TRUE(done.found);
    EXPECT_NE(done.flags & NRJOB_LEAVEINQUEUE, 0u);
    nrCJob saved;
    ASSERT_TRUE(saved.LoadJob(done.xmlPath.c_str()));
    EXPECT_NE(saved.Flags() & NRJOB_LEAVEINQUEUE, 0u) << "written into the job's description";

    QueuedJob open = FindJob(manager.Get(), "Still Open");
    ASSERT_TRUE(open.found);
    EXPECT_EQ(open.flags & NRJOB_LEAVEINQUEUE, 0u);
}

TEST_F(DropBoxTest, HugeAttachmentIsMovedWithoutBeingRead)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    const off_t size = 6LL * 1024 * 1024 * 1024;
    const std::string path = drop + "huge.zip";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    const ino_t inode = Inode(path);
    PutJob("huge.xml", JobSpec("Huge Attachment").Flags(NRJOB_ZIPARCHIVE));

    manager->CheckDropBox();
    QueuedJob job = FindJob(manager.Get(), "Huge Attachment");
    ASSERT_TRUE(job.found);
    struct stat st {};
    ASSERT_EQ(::stat(job.archivePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_TRUE(Entries(drop).empty());
}

// A drop folder on another file system than the jobs folder: the attachment
// is copied across and removed from the drop folder.
TEST_F(DropBoxTest, AttachmentCrossesFileSystems)
{
    char pattern[] = "/dev/shm/qv_drop_XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no folder on /dev/shm";
    const std::string other = pattern;
    struct stat a {}, b {};
    std::string dropFolder = drop.substr(0, drop.size() - 1);
    if (::stat(other.c_str(), &a) != 0 || ::stat(folders.jobs.c_str(), &b) != 0 ||
        a.st_dev == b.st_dev) {
        ::rmdir(other.c_str());
        GTEST_SKIP() << "/dev/shm is on the same file system as the jobs folder";
    }
    // The drop folder becomes a link to the other file system.
    ASSERT_EQ(::rmdir(dropFolder.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), dropFolder.c_str()), 0);
    struct Restore {
        std::string link, target;
        ~Restore()
        {
            ::unlink(link.c_str());
            qvtest::RunCommand("rm -rf '" + target + "'");
            ::mkdir(link.c_str(), 0775);
        }
    } restore{dropFolder, other};

    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    const std::string content = Payload('x', 300000);
    Put("far.zip", content);
    PutJob("far.xml", JobSpec("Far Away").Flags(NRJOB_ZIPARCHIVE));
    manager->CheckDropBox();
    QueuedJob job = FindJob(manager.Get(), "Far Away");
    ASSERT_TRUE(job.found);
    EXPECT_EQ(qvtest::ReadFile(job.archivePath), content);
    EXPECT_TRUE(Entries(other).empty());
}

// A description that cannot be removed after its job was queued (here an
// immutable file) must not be queued again at every pass.
TEST_F(DropBoxTest, DescriptionThatCannotBeRemovedIsQueuedOnce)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    PutJob("stuck.xml", JobSpec("Stuck"));
    const std::string file = drop + "stuck.xml";
    if (qvtest::RunCommand("chattr +i '" + file + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "files cannot be made immutable here";
    struct Unlock {
        std::string file;
        ~Unlock() { qvtest::RunCommand("chattr -i '" + file + "' 2>/dev/null"); }
    } unlock{file};

    manager->CheckDropBox();
    EXPECT_TRUE(FindJob(manager.Get(), "Stuck").found);
    EXPECT_TRUE(manager.LogContains(Logged(1692, "stuck.xml")));
    manager->CheckDropBox();
    manager->CheckDropBox();
    EXPECT_EQ(JobCount(manager.Get()), 1);
}

// ---- drops that are refused -----------------------------------------------

TEST_F(DropBoxTest, HostileAndDamagedDropsAreLoggedAndLeftAlone)
{
    qvtest::ScratchDir outside("outside");
    const std::string secret = Payload('s', 4096);
    ASSERT_TRUE(qvtest::WriteFile(outside.file("secret.bin"), secret));
    ASSERT_TRUE(qvtest::WriteFile(outside.file("outside.xml"), JobText(JobSpec("Outside"))));
    const std::string outsideJob = qvtest::ReadFile(outside.file("outside.xml"));

    struct Case {
        const char* title;
        std::function<void()> make;
        int message;                 // the line that says why: its id
        const char* name;            // and the name it carries
        std::set<std::string> stay;  // the dropped names left in the folder
    };
    const Case cases[] = {
        {"description is a link out of the folder",
         [&]() { ASSERT_EQ(::symlink(outside.file("outside.xml").c_str(), (drop + "linked.xml").c_str()), 0); },
         1690, "linked.xml", {"linked.xml"}},
        {"attachment is a link out of the folder",
         [&]() {
             PutJob("secret.xml", JobSpec("Secret").Flags(NRJOB_ZIPARCHIVE));
             ASSERT_EQ(::symlink(outside.file("secret.bin").c_str(), (drop + "secret.zip").c_str()), 0);
         },
         1690, "secret.zip", {"secret.xml", "secret.zip"}},
        {"attachment is a hard link to a file outside",
         [&]() {
             PutJob("hard.xml", JobSpec("Hard").Flags(NRJOB_ZIPARCHIVE));
             ASSERT_EQ(::link(outside.file("secret.bin").c_str(), (drop + "hard.zip").c_str()), 0);
         },
         1690, "hard.zip", {"hard.xml", "hard.zip"}},
        {"description is a folder",
         [&]() { ASSERT_EQ(::mkdir((drop + "folder.xml").c_str(), 0755), 0); },
         1690, "folder.xml", {"folder.xml"}},
        {"description is a pipe",
         [&]() { ASSERT_EQ(::mkfifo((drop + "pipe.xml").c_str(), 0644), 0); },
         1690, "pipe.xml", {"pipe.xml"}},
        {"description larger than any job",
         [&]() {
             int fd = ::open((drop + "huge.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, 4LL * 1024 * 1024 * 1024), 0);
             ::close(fd);
         },
         1691, "huge.xml", {"huge.xml"}},
        {"description is not a job",
         [&]() { Put("damaged.xml", "<Job><JobInfo><Name>x</Na"); },
         1070, "damaged.xml", {"damaged.xml"}},
        {"job name climbs out of the jobs folder",
         [&]() { PutJob("climb.xml", JobSpec("../../Escaped")); },
         1070, "climb.xml", {"climb.xml"}},
        {"job name with a line break",
         [&]() { PutJob("lines.xml", JobSpec("Two\nLines")); },
         1070, "lines.xml", {"lines.xml"}},
        {"file name with a line break",
         [&]() { Put("bad\nname.xml", "not a job"); },
         1070, "bad?name.xml", {"bad\nname.xml"}},
        {"description nested 100 000 levels deep",
         [&]() {
             std::string deep = "<Job>";
             for (int i = 0; i < 100000; ++i)
                 deep += "<a>";
             Put("deep.xml", deep);
         },
         1741, "deep.xml", {"deep.xml"}},
        {"description hiding a JobInfo in CDATA sections kept open by a control character",
         [&]() {
             std::string text = JobText(JobSpec("Hidden"));
             const size_t from = text.find("<JobInfo>");
             const size_t to = text.find("</JobInfo>");
             ASSERT_NE(to, std::string::npos);
             const std::string info = text.substr(from, to + 10 - from);
             text.insert(text.find("<Job>") + 5, "<![CDATA[]]\x01>\n\n    " + info + "\n    <![CDATA[]]>");
             Put("sections.xml", text);
         },
         1070, "sections.xml", {"sections.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Empty();
        IdleManager manager;
        ASSERT_TRUE(manager.Ok());
        c.make();
        // A good submission beside it is taken as usual.
        const std::string good = Payload('g', 20000);
        Put("bystander.zip", good);
        PutJob("bystander.xml", JobSpec("Bystander").Flags(NRJOB_ZIPARCHIVE));

        for (int pass = 0; pass < 3; ++pass)
            EXPECT_TRUE(manager->CheckDropBox());

        std::string logged = Logged(c.message, c.name);
        if (c.message == 1691) {
            char text[512];
            std::snprintf(text, sizeof text, qvmgr::MessageText(1691).c_str(), c.name, 10485760u);
            logged = text;
        } else if (c.message == 1741) {
            char text[512];
            std::snprintf(text, sizeof text, qvmgr::MessageText(1741).c_str(), c.name, 256);
            logged = text;
        }
        EXPECT_TRUE(manager.LogContains(logged)) << logged;
        EXPECT_EQ(JobCount(manager.Get()), 1);
        QueuedJob bystander = FindJob(manager.Get(), "Bystander");
        ASSERT_TRUE(bystander.found);
        EXPECT_EQ(qvtest::ReadFile(bystander.archivePath), good);
        EXPECT_EQ(Entries(drop), c.stay);
        // Nothing outside the folder changed or was taken.
        EXPECT_EQ(qvtest::ReadFile(outside.file("secret.bin")), secret);
        EXPECT_EQ(qvtest::ReadFile(outside.file("outside.xml")), outsideJob);
        // Only the bystander's folder is in the jobs folder.
        EXPECT_EQ(Entries(folders.jobs).size(), 1u);
    }
    std::string found;
    qvtest::RunCommand("find '" + folders.net + "..' -name '*Escaped*'", &found);
    EXPECT_EQ(found, "");
}

// How often the text stands in the log of the manager's network folder.
int TimesLogged(const std::string& text)
{
    const std::string log = qvtest::ReadFile(ManagerFolders().net + "quorvel.log");
    int times = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++times;
    return times;
}

// A stray file stays in the folder for ever: every pass would otherwise
// repeat why it is left alone. It is said once per file, again when the
// file changes, and again by a manager started afresh.
TEST_F(DropBoxTest, FileLeftAloneIsLoggedOnceUntilItChanges)
{
    Put("damaged.xml", "<Job><JobInfo>");
    ASSERT_EQ(::mkfifo((drop + "pipe.xml").c_str(), 0644), 0);
    Put("lonely.zip", Payload('l', 3000));
    std::string damaged, pipe, lonely;   // the lines, once the texts are loaded
    int marker = 0;
    // Passes, then a good drop whose line is written after everything the
    // passes logged (one writer, in order).
    auto passes = [&](IdleManager& manager, int count) {
        for (int i = 0; i < count; ++i)
            manager->CheckDropBox();
        const std::string file = "marker" + std::to_string(++marker) + ".xml";
        PutJob(file, JobSpec("Marker " + std::to_string(marker)));
        manager->CheckDropBox();
        ASSERT_TRUE(manager.LogContains(Logged(1069, file.c_str())));
        ASSERT_FALSE(Entries(drop).count(file));
    };
    {
        IdleManager manager;
        ASSERT_TRUE(manager.Ok());
        damaged = Logged(1070, "damaged.xml");
        pipe = Logged(1690, "pipe.xml");
        lonely = Logged(1068, (drop + "lonely.zip").c_str());
        passes(manager, 6);
        EXPECT_EQ(TimesLogged(damaged), 1);
        EXPECT_EQ(TimesLogged(pipe), 1);
        EXPECT_EQ(TimesLogged(lonely), 1);

        // The description grows; the pipe gets a new time; the attachment
        // stays as it was.
        Put("damaged.xml", "<Job><JobInfo><Name>half");
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (drop + "pipe.xml").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        passes(manager, 4);
        EXPECT_EQ(TimesLogged(damaged), 2);
        EXPECT_EQ(TimesLogged(pipe), 2);
        EXPECT_EQ(TimesLogged(lonely), 1);
    }
    // A manager started afresh (with a fresh log) says it all once more.
    IdleManager restarted(false);
    ASSERT_TRUE(restarted.Ok());
    passes(restarted, 3);
    EXPECT_EQ(TimesLogged(damaged), 1);
    EXPECT_EQ(TimesLogged(pipe), 1);
    EXPECT_EQ(TimesLogged(lonely), 1);
    EXPECT_EQ(Entries(drop), (std::set<std::string>{"damaged.xml", "pipe.xml", "lonely.zip"}));
}

// ---- the thread on a running manager --------------------------------------

TEST_F(DropBoxTest, RunningManagerQueuesADropWithinAnIntervalAndTellsClients)
{
    qvmgr::ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());
    {
        // As a change of the settings makes it, while the thread waits its
        // interval (reading it at every step).
        SimpleLockGuard jobs(mgr.Manager()->JobLock);
        mgr.Manager()->Settings().DropBoxInterval = 600;
    }
    qvmgr::DatagramListener updates;
    ASSERT_NE(updates.Port(), 0);
    qvmgr::LineClient client;
    ASSERT_TRUE(client.Connect(mgr.Port()));
    ASSERT_TRUE(client.Login());
    ASSERT_TRUE(mgr.ListenForUpdates(updates.Port()));

    // Dropped as a submitter should: attachment first, description last,
    // next to damaged and hostile drops.
    const std::string content = Payload('r', 250000);
    Put("render.zip", content);
    Put("broken.xml", "<Job>");
    ASSERT_EQ(::mkfifo((drop + "fifo.xml").c_str(), 0644), 0);
    PutJob("render.xml", JobSpec("Render Frames").Tasks(10).Flags(NRJOB_ZIPARCHIVE));

    QueuedJob job;
    ASSERT_TRUE(qvtest::WaitFor([&] { return (job = FindJob(*mgr.Manager(), "Render Frames")).found; }));
    EXPECT_TRUE(qvtest::WaitFor([&] { return Entries(drop) == std::set<std::string>{"broken.xml", "fifo.xml"}; }));
    EXPECT_EQ(qvtest::ReadFile(job.archivePath), content);

    // Listeners hear of the job: a change first, then that it entered the queue.
    const std::string handle = std::to_string(job.handle);
    std::vector<unsigned int> codes;
    unsigned int code = 0;
    std::string text;
    while (codes.size() < 2 && updates.ReceiveUpdate(code, text)) {
        if (text == handle && (code == 2 || code == 9))
            codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<unsigned int>{2, 9}));

    // The damaged drops keep being reported and harm nothing.
    EXPECT_TRUE(mgr.LogContains(Logged(1070, "broken.xml")));
    EXPECT_TRUE(mgr.LogContains(Logged(1690, "fifo.xml")));
    PutJob("later.xml", JobSpec("Later"));
    EXPECT_TRUE(qvtest::WaitFor([&] { return FindJob(*mgr.Manager(), "Later").found; }));

    EXPECT_GE(mgr.Stop(), 0);
    EXPECT_FALSE(mgr.Manager()->DropBox.ThreadActive());
    EXPECT_TRUE(mgr.LogContains(Logged(1066, "")));
}

// ---- the direct job hand-in ----------------------------------------------

TEST_F(DropBoxTest, DirectJobHandInIsRefused)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    {
        GSocket socket(pair[0]);
        manager->NewJob(&socket, nullptr);
    }
    char byte = 1;
    ASSERT_EQ(::read(pair[1], &byte, 1), 1);
    EXPECT_EQ(byte, 0);
    ::close(pair[1]);
    EXPECT_TRUE(manager.LogContains(Logged(1079, "")));
}

}  // namespace

TEST_F(DropBoxTest, DescriptionWithoutTaskRowsGetsItsAnnouncedTasks)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    auto record = qvmgr::MakeRecord(JobSpec("Counted Tasks"));
    record->Job()->NumberTasks = 4;
    ASSERT_TRUE(record->Save());
    const std::string file = drop + "counted.xml";
    ASSERT_TRUE(record->OpenWrite(file.c_str()));
    ASSERT_TRUE(record->Write());
    ASSERT_TRUE(record->Close());
    manager->CheckDropBox();

    SimpleLockGuard guard(manager->JobLock);
    TheJobManager* found = nullptr;
    for (TheJobManager* job : manager->JobCollection.Jobs())
        if (std::string("Counted Tasks") == job->Name())
            found = job;
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->tasks, nullptr);
    ASSERT_EQ(found->tasks->TaskCount(), 4);
    for (int i = 0; i < 4; ++i) {
        tagJOBTASKS t{};
        ASSERT_TRUE(found->tasks->CopyTask(i, &t));
        EXPECT_EQ(t.Task, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(t.State, NR_TASK_WAITING);
    }
}

// A description whose first JobInfo lies between two comments opened by
// "<!-->" (a whole comment to a simple tag scan, the start of a long one to
// the parser), followed by a JobInfo naming another account, is stored in
// the plain form: a server reads the job the manager queued.
TEST_F(DropBoxTest, ADescriptionIsStoredAsServersReadIt)
{
    IdleManager manager;
    ASSERT_TRUE(manager.Ok());
    std::string text = JobText(JobSpec("Hidden Info"));
    const size_t begin = text.find("<JobInfo>");
    const size_t end = text.find("</JobInfo>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string other = text.substr(begin, end + 10 - begin);
    const size_t user = other.find("<User>");
    ASSERT_NE(user, std::string::npos);
    other.replace(user, other.find("</User>") - user, "<User>alice");
    text.insert(end + 10, "<!--></JobTasks>-->" + other);
    text.insert(begin, "<!--><JobTasks>-->");
    Put("hidden.xml", text);
    manager->CheckDropBox();

    const QueuedJob queued = FindJob(manager.Get(), "Hidden Info");
    ASSERT_TRUE(queued.found);
    std::string owner;
    {
        SimpleLockGuard guard(manager->JobLock);
        for (TheJobManager* job : manager->JobCollection.Jobs())
            if (job->Handle() == queued.handle)
                owner = job->job->User() ? job->job->User() : "";
    }
    ASSERT_NE(owner, "alice");
    EXPECT_EQ(qvtest::ReadFile(queued.xmlPath).find("<!--><"), std::string::npos);
    std::string light;
    SrvJobDetailsSpan span;
    ASSERT_TRUE(SrvReadJobWithoutSections(queued.xmlPath, light, span));
    nrCJob read;
    ASSERT_TRUE(read.LoadText(light));
    ASSERT_TRUE(read.Load());
    EXPECT_EQ(std::string(read.User()), owner);
}
