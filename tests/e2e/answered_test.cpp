// Answered means on disk, with the real manager and server as child
// processes: a "del job" or "del server" answered and at once followed by
// SIGKILL or SIGTERM is gone after the restart, from the listings and from
// disk; deletes and state changes of things that do not exist are refused
// by name; and a change whose write fails (its folder made read-only in the
// manager's own mount namespace, or its disk filled) is refused with the
// cause, leaving what "get" answers and what is on disk as they were, and
// lands once the folder is writable again; and a new job whose manager is
// killed before its handle is answered is not there after the restart.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controller_line.h"
#include "job_client.h"
#include "job_log.h"
#include "manager_fixture.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgrcfg.h"
#include "nr_srvgroup.h"
#include "programs_fixture.h"
#include "qv_parse.h"
#include "test_support.h"
#include "../vennic/vennic_netns.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::JobClient;
using qve2e::MessageF;
using qve2e::Quote;

namespace {

std::string Reply(int code, int id)
{
    return std::to_string(code) + " " + MessageF(id);
}

// The handle of the one server registered under the folder (its
// registration file is named after it); empty while there is none.
std::string RegisteredServer(const std::string& servers)
{
    for (const std::string& e : qve2e::Entries(servers))
        if (e.size() == 20 && e.compare(16, 4, ".xml") == 0)
            return e.substr(0, 16);
    return "";
}

// Every file under a folder with its bytes, but the job logs (which take
// lines of their own meanwhile).
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    std::string listing;
    qvtest::RunCommand("cd " + Quote(folder) + " && find . -type f ! -name '*.log' | sort", &listing);
    size_t at = 0;
    while (at < listing.size()) {
        const size_t end = listing.find('\n', at);
        const std::string name = listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!name.empty())
            files[name] = qvtest::ReadFile(folder + "/" + name);
        at = end == std::string::npos ? listing.size() : end + 1;
    }
    return files;
}

// The document of a command job as a client sends it, its NUL included;
// with an attachment of `archiveKiB` KiB announced when not 0.
std::string JobDocument(const std::string& name, uint32_t archiveKiB = 0)
{
    nrCJob2010 job;
    qvexample::BuildCommandJob(job, name, qve2e::JobAccount(), "/bin/true", 1, qvexample::ItemParameter, 400);
    job.Job()->ArchiveSize = archiveKiB;
    return job.Save() ? qve2e::UploadText(job) : "";
}

// The folder names of jobs being made (".new-" and a handle) as one: their
// handles are the manager's to draw.
std::string WithoutHandles(const std::string& text)
{
    return std::regex_replace(text, std::regex("\\.new-[0-9A-F]{8}"), ".new-*");
}

class AnsweredFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        jobs = root + "Network/Jobs/";
        servers = root + "Network/Servers/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
        mport = qvtest::TestPort(0);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(mport, qvtest::TestPort(1), "127.0.0.1")));
        ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    }

    void TearDown() override
    {
        if (jobsMounted)
            qvtest::RunCommand("umount -l " + Quote(jobs.substr(0, jobs.size() - 1)));
    }

    // The jobs folder on a file system of its own (of `size`, as mount
    // takes it) in this test's mount namespace, which the manager's starts
    // as a copy of; unmounted when the test ends.
    void JobsOnAFileSystemOfTheirOwn(const std::string& size)
    {
        const std::string folder = jobs.substr(0, jobs.size() - 1);
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(folder) + " && mount -t tmpfs -o size=" + size + " tmpfs " +
                                     Quote(folder)),
                  0);
        jobsMounted = true;
    }

    // The manager in a mount namespace of its own, where a test makes
    // folders read-only; the line client holds queue control.
    void StartManager()
    {
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"), [] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(125);
        });
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        line = std::make_unique<qvmgr::LineClient>();
        ASSERT_TRUE(qve2e::ConnectAsController(*line, mport, "answered"));
    }

    // The manager signalled at once, and reaped.
    void Signal(int signal)
    {
        ::kill(manager->Pid(), signal);
        if (signal == SIGKILL)
            manager->Kill();
        else
            EXPECT_EQ(manager->Stop(), 0);
        manager.reset();
        line.reset();
    }

    std::string Ask(const std::string& request)
    {
        EXPECT_TRUE(line->Send(request + "\r\n"));
        return line->ReadLine();
    }

    // What a "get" answers: its data, or its reply line when it has none
    // (a value given in the line too).
    std::string Get(const std::string& request)
    {
        const std::string head = Ask(request);
        if (head.size() < 5 || (head.compare(0, 4, "251 ") != 0 && head.compare(0, 4, "252 ") != 0) ||
            head.find_first_not_of("0123456789", 4) != std::string::npos)
            return head;
        return head.substr(0, 4) + line->ReadBytes(std::stoul(head.substr(4)));
    }

    // Runs `command` in the manager's mount namespace.
    bool InManager(const std::string& command)
    {
        return qvtest::RunCommand("nsenter -t " + std::to_string(manager->Pid()) + " -m -- " + command) == 0;
    }
    // `folder` bound over itself, read-only, in the manager's namespace
    // (its job logs, bound over themselves first, stay writable).
    bool ReadOnly(const std::string& folder, const std::vector<std::string>& writable = {})
    {
        for (const std::string& file : writable)
            if (!InManager("mount --bind " + Quote(file) + " " + Quote(file)))
                return false;
        return InManager("mount --rbind " + Quote(folder) + " " + Quote(folder)) &&
               InManager("mount -o remount,bind,ro " + Quote(folder));
    }
    bool Writable(const std::string& folder, const std::vector<std::string>& writable = {})
    {
        bool ok = InManager("umount -R " + Quote(folder));
        for (const std::string& file : writable)
            ok = InManager("umount " + Quote(file)) && ok;
        return ok;
    }

    // Registers a server once and keeps its registration files, so that each
    // trial can lay them out again: a server record of a server that is not
    // running, whose link is lost.
    void RegisterServer()
    {
        Child server(root, {qve2e::kServer}, dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return !(mac = RegisteredServer(servers)).empty(); }, 30s))
            << qvtest::ReadFile(dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return !qvtest::ReadFile(servers + mac + ".minfo").empty(); }, 30s));
        EXPECT_EQ(server.Stop(), 0);
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(dir.file("saved")) + " && cp " + Quote(servers + mac) +
                                     ".xml " + Quote(servers + mac) + ".minfo " + Quote(dir.file("saved"))),
                  0);
    }
    void LayOutServer()
    {
        ASSERT_EQ(qvtest::RunCommand("cp " + Quote(dir.file("saved")) + "/* " + Quote(servers)), 0);
    }

    bool JobListed(unsigned int handle)
    {
        JobClient client(mport);
        nrCJobList list;
        EXPECT_TRUE(client.Connected() && client.Api()->GetJobList(list)) << client.LastError();
        return list.FindJob(handle) >= 0;
    }
    bool ServerListed()
    {
        JobClient client(mport);
        nrCServerList list;
        EXPECT_TRUE(client.Connected() && client.Api()->GetServerList(list)) << client.LastError();
        tag_GMAC tag{};
        gStringCondensed2Mac(mac.c_str(), &tag);
        return list.FindServer(tag) >= 0;
    }
    // A folder or a registration file of the thing deleted, or one set
    // aside for removal, left on disk.
    std::string LeftOnDisk(unsigned int handle)
    {
        std::string left;
        if (!qve2e::JobFolder(jobs, handle).empty())
            left += " job folder";
        for (const std::string& e : qve2e::Entries(jobs))
            if (e.rfind(".removed-", 0) == 0)
                left += " " + e;
        for (const std::string& e : qve2e::Entries(servers))
            if (e.rfind(mac, 0) == 0)
                left += " " + e;
        return left;
    }

    qvtest::ScratchDir dir{"answered", qve2e::JobAccount()};
    std::string root, jobs, servers, mac;
    int mport = 0;
    bool jobsMounted = false;
    std::unique_ptr<Child> manager;
    std::unique_ptr<qvmgr::LineClient> line;
};

class AnsweredChangesNetns : public AnsweredFixture {};

}  // namespace

// The cases below run again inside network and mount namespaces of their
// own (loopback up, a private /var/tmp): nothing the manager, its node
// server or the server send leaves them.
TEST(AnsweredChanges, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("AnsweredChangesNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

// The delete is answered only once it is on disk: whichever of the two
// deletes comes last, the signal that follows its answer at once (a kill,
// or a stop) finds nothing of the job or the server left to bring back.
TEST_F(AnsweredChangesNetns, DeletesAnsweredJustBeforeAStopStayDeleted)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    RegisterServer();
    Signal(SIGTERM);
    for (const int signal : {SIGKILL, SIGTERM}) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGTERM") + ", trial " + std::to_string(trial));
            LayOutServer();
            StartManager();
            unsigned int handle;
            {
                JobClient client(mport);
                ASSERT_TRUE(client.Connected());
                handle = client.Submit("gone-" + std::to_string(signal) + "-" + std::to_string(trial), "/bin/true", 1);
                ASSERT_NE(handle, 0xFFFFFFFFu) << client.LastError();
            }
            const std::string delJob = "del job " + std::to_string(handle);
            const std::string delServer = "del server " + mac;
            const bool jobLast = trial % 2 == 0;
            EXPECT_EQ(Ask(jobLast ? delServer : delJob), Reply(200, 1254));
            EXPECT_EQ(Ask(jobLast ? delJob : delServer), Reply(200, 1254));
            Signal(signal);

            StartManager();
            EXPECT_FALSE(JobListed(handle));
            EXPECT_FALSE(ServerListed());
            EXPECT_EQ(LeftOnDisk(handle), "");
            Signal(SIGTERM);
        }
    }
}

// A job that is being made (a clone, a job back from the archive) or a copy
// of one being made in the archive, its manager killed while its files are
// copied: after the restart the change is there when its answer came, and
// nothing of it when none came, no half-made folder left in the jobs folder
// or in the archive. The jobs folder is a file system of its own, so that
// the archive's copies are copied, not linked, and take long enough to be
// overtaken.
TEST_F(AnsweredChangesNetns, AJobBeingMadeWhenTheManagerIsKilledLeavesNothingHalfMade)
{
    VENNIC_NAMESPACE_ONLY();
    const std::string jobsFolder = jobs.substr(0, jobs.size() - 1);
    ASSERT_NO_FATAL_FAILURE(JobsOnAFileSystemOfTheirOwn("384m"));
    const std::string archive = root + "Network/Archive";
    StartManager();
    unsigned int big;
    {
        JobClient client(mport);
        ASSERT_TRUE(client.Connected());
        big = client.Submit("big", "/bin/true", 1);
        ASSERT_NE(big, 0xFFFFFFFFu) << client.LastError();
    }
    const std::string b = std::to_string(big);
    ASSERT_EQ(Ask("set jobstate " + b + " 1"), Reply(200, 1254));
    // An attachment of 96 MiB: its copy takes long enough to be seen.
    ASSERT_EQ(qvtest::RunCommand("head -c 100663296 /dev/zero > " + Quote(qve2e::JobFolder(jobs, big) + "/big.vek")),
              0);

    const auto beingMade = [](const std::string& folder) {
        for (const std::string& e : qve2e::Entries(folder))
            if (e.rfind(".new-", 0) == 0)
                return true;
        return false;
    };
    // Listed in the archive.
    const auto archived = [&] { return Get("get jobarchive").find("<Handle>" + b + "</Handle>") != std::string::npos; };
    struct Case {
        const char* name;
        std::string request;
        std::string watched;   // where the job or its copy is made
        // What is there after the restart: with its answer (made) or without.
        std::function<std::string(bool made)> expected;
        std::function<std::string()> found;
    };
    const auto queueAndArchive = [&] {
        return Get("get jobcount") + (JobListed(big) ? " big queued" : "") + (archived() ? " big archived" : "");
    };
    const Case cases[] = {
        {"new jobclone", "new jobclone " + b, jobsFolder,
         [](bool made) { return std::string(made ? "200 2" : "200 1") + " big queued"; }, queueAndArchive},
        {"set jobarchive: into the archive", "set jobarchive " + b + " 1", archive,
         [](bool made) { return made ? std::string("200 ") + "0 big archived" : std::string("200 1 big queued"); },
         queueAndArchive},
        {"set jobarchive: back into the queue", "set jobarchive " + b + " 0", jobsFolder,
         [](bool made) { return made ? std::string("200 1 big queued") : std::string("200 0 big archived"); },
         queueAndArchive},
    };
    for (const Case& c : cases) {
        bool overtaken = false;
        for (int trial = 0; trial < 3 && !overtaken; ++trial) {
            SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
            // The state each trial starts from: the job alone, in the queue
            // for the clone and the archive, in the archive for the restore.
            const bool restore = c.request.find(" 0") == c.request.size() - 2;
            if (restore && !archived()) {
                ASSERT_EQ(Ask("set jobarchive " + b + " 1"), Reply(200, 1254));
            }
            ASSERT_EQ(c.found(), c.expected(false));
            ASSERT_TRUE(line->Send(c.request + "\r\n"));
            // Looked for without a pause: the copy takes some tens of ms.
            bool seen = false;
            for (const auto until = std::chrono::steady_clock::now() + 20s;
                 !seen && std::chrono::steady_clock::now() < until;)
                seen = beingMade(c.watched);
            ::kill(manager->Pid(), SIGKILL);
            manager->Kill();
            manager.reset();
            const std::string answer = line->ReadLine(2s);
            line.reset();
            EXPECT_TRUE(seen) << "the copy was not seen being made";
            const bool made = answer.compare(0, 4, "200 ") == 0 || answer.compare(0, 4, "201 ") == 0;
            EXPECT_TRUE(made || answer.empty()) << answer;
            overtaken = !made;

            StartManager();
            EXPECT_EQ(c.found(), c.expected(made)) << (made ? "answered " : "not answered ") << answer;
            EXPECT_FALSE(beingMade(jobsFolder)) << "a job being made is left in the jobs folder";
            EXPECT_FALSE(beingMade(archive)) << "a copy being made is left in the archive";
            // The trial's clone goes, and the job is back where it began.
            if (made && c.request.rfind("new jobclone", 0) == 0) {
                JobClient client(mport);
                nrCJobList list;
                ASSERT_TRUE(client.Api()->GetJobList(list));
                for (int i = 0; i < list.Count(); ++i)
                    if (list[i].Handle != big)
                        ASSERT_EQ(Ask("del job " + std::to_string(list[i].Handle)), Reply(200, 1254));
            }
            if (made && c.request == "set jobarchive " + b + " 1")
                ASSERT_EQ(Ask("set jobarchive " + b + " 0"), Reply(200, 1254));
        }
        EXPECT_TRUE(overtaken) << c.name << ": every trial was answered before the kill";
    }
}

// Deletes and changes of a job or a server that does not exist are refused
// with the message that names it, and change nothing.
TEST_F(AnsweredChangesNetns, ChangesOfMissingThingsAreRefusedByName)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    const struct {
        const char* request;
        int code;
        int id;
    } cases[] = {
        {"del job 987654321", 404, 1293},
        {"set jobstate 987654321 1", 404, 1293},
        {"set jobstate 987654321 0", 404, 1293},
        {"set jobflags 987654321 8", 404, 1293},
        {"set jobdescr 987654321 gone", 404, 1293},
        {"set jobsrvcount 987654321 2", 404, 1293},
        {"set jobpriority 987654321 2", 404, 1293},
        {"new jobstate 987654321", 404, 1293},
        {"set resettask 987654321 1", 404, 1293},
        {"del server 0A0B0C0D0E0F0999", 404, 1289},
        {"set srvindex 0A0B0C0D0E0F0999", 404, 1289},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Ask(c.request), Reply(c.code, c.id));
    }
    EXPECT_EQ(Ask("get jobcount"), "200 0");
    EXPECT_TRUE(qve2e::Entries(jobs).empty());
}

// Each kind of change with a write that fails in its middle (the folder it
// writes made read-only): refused with its cause; what "get" answers of
// the job or the server, and the files on disk, as they were; once the
// folder is writable again the same change lands. A case that fills the
// disk fills the jobs folder, a small file system of its own.
TEST_F(AnsweredChangesNetns, AChangeWhoseWriteFailsLeavesMemoryAndDiskAsTheyWere)
{
    VENNIC_NAMESPACE_ONLY();
    // The jobs folder on a small file system; the drop folder looked at
    // every two seconds (a case looks at the disk between two passes).
    const std::string jobsFolder = jobs.substr(0, jobs.size() - 1);
    ASSERT_NO_FATAL_FAILURE(JobsOnAFileSystemOfTheirOwn("16m"));
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                  qve2e::Config(mport, qvtest::TestPort(1), "127.0.0.1", "0A0B0C0D0E0F0102", {},
                                                "<DropBoxInterval>2000</DropBoxInterval>")));
    StartManager();
    RegisterServer();
    unsigned int handle, other, spare, big;
    {
        JobClient client(mport);
        ASSERT_TRUE(client.Connected());
        handle = client.Submit("kept", "/bin/true", 3);
        other = client.Submit("waited-for", "/bin/true", 1);
        spare = client.Submit("spare", "/bin/true", 1);
        big = client.Submit("big", "/bin/true", 1);
        for (const unsigned int made : {handle, other, spare, big})
            ASSERT_NE(made, 0xFFFFFFFFu) << client.LastError();
    }
    const std::string h = std::to_string(handle);
    const std::string o = std::to_string(other);
    const std::string sp = std::to_string(spare);
    // Suspended, so that no task runs meanwhile.
    for (const unsigned int made : {handle, other, spare, big})
        ASSERT_EQ(Ask("set jobstate " + std::to_string(made) + " 1"), Reply(200, 1254));
    ASSERT_EQ(Ask("new jobdepend " + h + " " + o), Reply(200, 1254));
    const std::string folder = qve2e::JobFolder(jobs, handle);
    ASSERT_FALSE(folder.empty());
    const std::string description = folder + "/kept.xml";
    const std::string jobLog = folder + "/kept.log";
    // The cases below keep the job's log writable in its read-only folder,
    // so it must be there. The manager makes it with its first line of the
    // job (a try of the stopped server), which its log thread writes: on a
    // loaded machine that came after the first case had begun, or not before
    // the job was suspended. It is made here without cutting what is in it.
    {
        const int made = ::open(jobLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(made, 0) << jobLog << ": " << std::strerror(errno);
        ::close(made);
    }
    const std::string network = root + "Network";
    const std::string serversFolder = servers.substr(0, servers.size() - 1);
    const std::string regFile = servers + mac + ".xml";
    const std::string archive = network + "/Archive";
    const std::string dropFolder = network + "/DropBox";
    const std::string settingsFile = network + "/quorvel.xml";
    const std::string managerLog = network + "/quorvel.log";
    const std::string spareFolder = qve2e::JobFolder(jobs, spare);
    char spareHex[16];
    std::snprintf(spareHex, sizeof spareHex, "%08X", spare);
    const std::string spareArchived = archive + "/" + spareHex + " spare";
    // The job to clone has an attachment of 1 MiB, more than a full jobs
    // folder takes.
    const std::string attachment(1 << 20, 'a');
    ASSERT_TRUE(qvtest::WriteFile(qve2e::JobFolder(jobs, big) + "/big.vek", attachment));

    // A job document with five tasks instead of three: its table is made anew.
    const std::string fetched = Get("get job " + h);
    ASSERT_EQ(fetched.compare(0, 4, "251 "), 0) << fetched;
    std::string fiveTasks = fetched.substr(4);
    const size_t count = fiveTasks.find("<NumberTasks>3</NumberTasks>");
    ASSERT_NE(count, std::string::npos);
    fiveTasks.replace(count, 28, "<NumberTasks>5</NumberTasks>");
    fiveTasks.push_back('\0');
    // One task name record: the task's position (u32, host order), then its
    // name in 132 bytes.
    std::string names(136, '\0');
    const uint32_t first = 1;
    std::memcpy(&names[0], &first, sizeof first);
    std::memcpy(&names[4], "first", 5);
    const auto upload = [&](const std::string& request, const std::string& bytes) {
        if (!line->Send(request + "\r\n") || line->ReadLine().compare(0, 4, "250 ") != 0 || !line->Send(bytes))
            return std::string("(no upload)");
        return line->ReadLine();
    };
    tag_QvlSrvSchedule nights{};
    for (uint32_t& day : nights.Days)
        day = 0x00FF0000u;
    nrCServerSchedule scheduleDocument;
    ASSERT_TRUE(scheduleDocument.Save(nights));
    const std::string schedule = qve2e::UploadText(scheduleDocument);
    ASSERT_FALSE(schedule.empty());

    const std::string jobRefused = "500 " + MessageF(1763, "kept", description.c_str(), std::strerror(EROFS));
    std::string serverName;
    {
        JobClient client(mport);
        nrCServerList list;
        ASSERT_TRUE(client.Api()->GetServerList(list) && list.Count() == 1);
        serverName = list[0].Name;
    }
    // The jobs folder filled but for 256 KiB, and emptied again.
    const std::string filler = jobs + "filler";
    const auto fill = [&] {
        struct statvfs fs {};
        if (::statvfs(jobsFolder.c_str(), &fs) != 0)
            return false;
        const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        return room > (256u << 10) &&
               qvtest::RunCommand("fallocate -l " + std::to_string(room - (256u << 10)) + " " + Quote(filler)) == 0;
    };
    // A settings record fetched, changed and sent back.
    const auto settingsUpload = [&](const std::string& object, const std::function<void(std::string&)>& change) {
        std::string bytes = Get("get " + object);
        if (bytes.size() < 4 || (bytes.compare(0, 4, "251 ") != 0 && bytes.compare(0, 4, "252 ") != 0))
            return "(no " + object + ") " + bytes;
        bytes = bytes.substr(4);
        change(bytes);
        return upload("set " + object + " " + std::to_string(bytes.size()), bytes);
    };
    const auto longerArchiveDays = [](std::string& bytes) {
        tagManagerSettings settings{};
        char mail[kMgrTextSize];
        if (!nrDecodeManagerSettings(bytes.data(), bytes.size(), settings, mail))
            return;
        settings.ArchiveDays = 9;
        unsigned char out[kManagerSettingsSize];
        nrEncodeManagerSettings(settings, mail, out);
        bytes.assign(reinterpret_cast<const char*>(out), sizeof out);
    };
    const auto biggerLogs = [](std::string& bytes) {
        // The last of the six words: the largest log file.
        if (bytes.size() == 24)
            bytes.replace(20, 4, std::string("\x00\x00\x40\x01", 4));
    };
    // A job dropped with an attachment of 1 MiB: the first time its files
    // are put into the drop folder and what the manager logged of them is
    // answered (nothing of a job it began may be left in the jobs folder
    // once the line is there, and its files are as they were dropped); the next time whether it is
    // queued within a few passes, its files gone.
    int drops = 0;
    std::string jobsBeforeDrop;
    const std::string dropped = dropFolder + "/dropped.xml";
    const std::string droppedFile = dropFolder + "/dropped.vek";
    const auto there = [](const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0;
    };
    const auto drop = [&]() -> std::string {
        if (drops++ == 0) {
            jobsBeforeDrop = Get("get jobcount");
            const size_t logged = qvtest::ReadFile(managerLog).size();
            std::string text = JobDocument("dropped", 1024);
            text.pop_back();
            if (!qvtest::WriteFile(droppedFile + ".part", attachment) || !qvtest::WriteFile(dropped + ".part", text) ||
                ::rename((droppedFile + ".part").c_str(), droppedFile.c_str()) != 0 ||
                ::rename((dropped + ".part").c_str(), dropped.c_str()) != 0)
                return "(not dropped)";
            // The first error line of the drop folder since.
            std::string line;
            qvtest::WaitFor([&] {
                const std::string log = qvtest::ReadFile(managerLog);
                for (size_t at = log.find(" ERR Drop folder:", logged); at != std::string::npos;) {
                    line = log.substr(at + 5, log.find('\n', at) - at - 5);
                    return true;
                }
                return false;
            }, 15s);
            bool nothingLeft = true;
            for (const std::string& e : qve2e::Entries(jobsFolder))
                nothingLeft = nothingLeft && e.rfind(".new-", 0) != 0;
            if (!nothingLeft)
                return "(a job folder was left) " + line;
            if (qvtest::ReadFile(droppedFile) != attachment || qvtest::ReadFile(dropped) != text)
                return "(the dropped files changed) " + line;
            return line.empty() ? "(nothing logged)" : line;
        }
        const std::string oneMore = "200 " + std::to_string(std::stoi(jobsBeforeDrop.substr(4)) + 1);
        const bool queued = qvtest::WaitFor([&] {
            return !there(dropped) && !there(droppedFile) && Get("get jobcount") == oneMore;
        }, 15s);
        return queued ? "queued" : "(not queued) " + Get("get jobcount");
    };
    // A clone's answer, its handle left out.
    const auto clone = [&] {
        const std::string line = WithoutHandles(Ask("new jobclone " + std::to_string(big)));
        return line.compare(0, 4, "201 ") == 0 ? std::string("201 (a handle)") : line;
    };

    struct Case {
        const char* name;
        std::string readOnly;                // the folder made read-only; "": the jobs folder filled
        std::function<std::string()> send;   // the change; its reply line
        std::string refused;
        std::string taken;
        std::vector<std::string> writable = {};   // files of the read-only folder that stay writable
        std::function<void()> then = {};          // after the change was taken
    };
    const Case cases[] = {
        {"set job: a new task table", folder, [&] { return upload("set job " + std::to_string(fiveTasks.size()) + " 0", fiveTasks); },
         jobRefused, Reply(201, 1254)},
        {"set taskname", folder, [&] { return upload("set taskname 136 " + h, names); }, Reply(500, 1508),
         Reply(201, 1254)},
        {"new jobstate: a restart", folder, [&] { return Ask("new jobstate " + h); }, jobRefused, Reply(200, 1254)},
        {"del jobdepend", folder, [&] { return Ask("del jobdepend " + h + " " + o); }, jobRefused, Reply(200, 1254)},
        {"set srvschedule", serversFolder,
         [&] { return upload("set srvschedule " + std::to_string(schedule.size()) + " " + mac, schedule); },
         "500 " + MessageF(1764, serverName.c_str(), regFile.c_str(), std::strerror(EROFS)), Reply(201, 1254)},
        {"set serverdescr", serversFolder, [&] { return Ask("set serverdescr " + mac + " night shift"); },
         Reply(500, 1511), Reply(200, 1254)},
        {"del server", serversFolder, [&] { return Ask("del server " + mac); },
         "500 " + MessageF(1791, serverName.c_str(), regFile.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
        {"set jobarchive: a job into the archive", jobsFolder, [&] { return Ask("set jobarchive " + sp + " 1"); },
         "500 " + MessageF(1851, "spare", spareFolder.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
        {"set jobarchive: an archived job back into the queue", archive,
         [&] { return Ask("set jobarchive " + sp + " 0"); },
         "500 " + MessageF(1854, "spare", spareArchived.c_str(), std::strerror(EROFS)), Reply(200, 1254), {},
         [&] { ASSERT_EQ(Ask("set jobarchive " + sp + " 1"), Reply(200, 1254)); }},
        {"set jobarchive: an archived job deleted", archive, [&] { return Ask("set jobarchive " + sp + " 2"); },
         "500 " + MessageF(1857, "spare", spareArchived.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
        {"new jobclone", "", clone,
         "500 " + MessageF(1858, "big", (jobs + ".new-*/big.vek").c_str(), std::strerror(ENOSPC)), "201 (a handle)"},
        {"a job from the drop folder", "", drop, MessageF(1860, droppedFile.c_str(), std::strerror(ENOSPC)),
         "queued"},
        {"set mgrcfginfo", network, [&] { return settingsUpload("mgrcfginfo", longerArchiveDays); },
         "500 " + MessageF(1855, settingsFile.c_str(), ("it cannot be written: " + std::string(std::strerror(EROFS))).c_str()),
         Reply(201, 1254), {managerLog}},
        {"set mgrlogcfginfo", network, [&] { return settingsUpload("mgrlogcfginfo", biggerLogs); },
         "500 " + MessageF(1855, settingsFile.c_str(), ("it cannot be written: " + std::string(std::strerror(EROFS))).c_str()),
         Reply(201, 1254), {managerLog}},
        {"del job", jobsFolder, [&] { return Ask("del job " + h); },
         "500 " + MessageF(1790, "kept", folder.c_str(), std::strerror(EROFS)), Reply(200, 1254)},
    };
    // What "get" answers of the jobs, the archive, the server and the
    // manager's settings (empty once gone).
    const auto memory = [&] {
        return Get("get job " + h) + "|" + Get("get jobcount") + "|" + Get("get jobstate " + h) + "|" +
               Get("get taskname " + h) + "|" + Get("get server " + mac) + "|" + Get("get srvcount") + "|" +
               Get("get srvmilist " + mac) + "|" + Get("get jobarchive") + "|" +
               Get("get mgrcfginfo") + "|" + Get("get mgrlogcfginfo");
    };
    // The archive and the settings file, as the jobs and the servers.
    const auto others = [&] {
        auto files = Snapshot(archive);
        files["(settings)"] = qvtest::ReadFile(settingsFile);
        return files;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> logs = c.writable;
        if (c.readOnly == folder)
            logs.push_back(jobLog);
        if (c.readOnly.empty())
            ASSERT_TRUE(fill());
        else
            ASSERT_TRUE(ReadOnly(c.readOnly, logs));
        const std::string memoryBefore = memory();
        const auto jobsBefore = Snapshot(jobsFolder);
        const auto serversBefore = Snapshot(serversFolder);
        const auto othersBefore = others();
        {
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 3u);
        }
        EXPECT_EQ(c.send(), c.refused);
        // The disk first: it is as it was when the refusal is given.
        EXPECT_EQ(Snapshot(jobsFolder), jobsBefore);
        EXPECT_EQ(Snapshot(serversFolder), serversBefore);
        EXPECT_EQ(others(), othersBefore);
        EXPECT_EQ(memory(), memoryBefore);
        {
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 3u) << "the task table changed";
        }

        if (c.readOnly.empty())
            ASSERT_EQ(::unlink(filler.c_str()), 0);
        else
            ASSERT_TRUE(Writable(c.readOnly, logs));
        EXPECT_EQ(c.send(), c.taken);
        EXPECT_NE(memory(), memoryBefore);
        if (c.then)
            c.then();
        if (std::string(c.name) == "set job: a new task table") {
            // Taken: five waiting tasks, and three again for the cases after.
            JobClient client(mport);
            qve2e::TaskStates states;
            ASSERT_TRUE(client.States(handle, states));
            EXPECT_EQ(states.size(), 5u);
            std::string three = Get("get job " + h).substr(4);
            three.replace(three.find("<NumberTasks>5</NumberTasks>"), 28, "<NumberTasks>3</NumberTasks>");
            three.push_back('\0');
            ASSERT_EQ(upload("set job " + std::to_string(three.size()) + " 0", three), Reply(201, 1254));
        }
        if (std::string(c.name) == "new jobstate: a restart")
            ASSERT_EQ(Ask("set jobstate " + h + " 1"), Reply(200, 1254));
    }
    EXPECT_TRUE(qve2e::JobFolder(jobs, handle).empty());
    EXPECT_FALSE(qvtest::ReadFile(regFile).size() > 0);
}
