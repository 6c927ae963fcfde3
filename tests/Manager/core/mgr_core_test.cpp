// A real manager core on loopback, driven by a scripted client: greeting,
// login, malformed requests, several clients, job submission with an
// attachment, refused peers, discovery, stop by request and by signal, and
// bounded shut-down with idle connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "g_filexfer.h"
#include "g_packet.h"
#include "g_socket.h"
#include "g_zip.h"
#include "manager_fixture.h"
#include "nr_api_xml.h"
#include "qv_parse.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_access.h"
#include "nr_mgr_changes.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_session.h"
#include "nr_mgr_update.h"
#include "nr_plugmgr.h"
#include "nr_task.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using qvmgr::LineClient;
using qvmgr::ManagerFixture;
using qvmgr::MessageText;

std::string Reply(int code, int id)
{
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + MessageText(id) + "\r\n";
}

template <class... Args>
std::string ReplyF(int code, int id, Args... args)
{
    char text[1024];
    std::snprintf(text, sizeof text, MessageText(id).c_str(), args...);
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + std::string(text) + "\r\n";
}

std::string Prompt()
{
    return "quorvel>";
}

// Names in a folder.
std::vector<std::string> List(const std::string& folder)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
    }
    return out;
}

class ManagerCore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mgr.Start()); }
    void TearDown() override
    {
        long ms = mgr.Stop();
        EXPECT_GE(ms, 0) << "the accept loop did not end";
    }

    ManagerFixture mgr;
};

TEST_F(ManagerCore, TerminalGreetingPromptShortLinesAndExit)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    // Nothing sent for two seconds: a terminal, greeted, then prompted.
    EXPECT_TRUE(c.Expect(Reply(250, 1220) + Prompt(), 6s));
    ASSERT_TRUE(c.Send("frobnicate job\r\n"));
    EXPECT_TRUE(c.Expect(Reply(400, 1227) + Prompt()));
    // A line shorter than four characters is ignored: only a new prompt.
    ASSERT_TRUE(c.Send("get\r\n"));
    EXPECT_TRUE(c.Expect(Prompt()));
    // CR LF split over two sends is one line end, not an empty line.
    ASSERT_TRUE(c.Send("new frobnicate\r"));
    EXPECT_TRUE(c.Expect(Reply(400, 1387) + Prompt()));
    ASSERT_TRUE(c.Send("\n"));
    EXPECT_EQ(c.ReadAvailable(300ms), "");
    // A terminal that logs in stays a terminal: the reply, then the prompt.
    ASSERT_TRUE(c.Send("new login\r\n"));
    EXPECT_TRUE(c.Expect(ReplyF(200, 1367, 3.0) + Prompt()));
    ASSERT_TRUE(c.Send("exit\r\n"));
    EXPECT_TRUE(c.Expect(Reply(201, 1222)));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 0; }));
}

TEST_F(ManagerCore, ProgramLoginGetsNoGreeting)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Send("new login\r\n"));
    EXPECT_TRUE(c.Expect(ReplyF(200, 1367, 3.0), 3s));
    EXPECT_EQ(c.ReadAvailable(300ms), "");
    EXPECT_EQ(mgr.ClientCount(), 1);
}

struct Malformed {
    const char* name;
    std::string request;
    std::string reply;
};

TEST_F(ManagerCore, MalformedRequestsGetTheirErrorAndChangeNothing)
{
    const std::string longLine = "new " + std::string(5000, 'x') + "\r\n";
    const std::string longWord = "new " + std::string(1100, 'y') + " 1\r\n";
    const Malformed cases[] = {
        {"unknown verb", "frobnicate job\r\n", Reply(400, 1227)},
        {"verb case", "NEW FROBNICATE\r\n", Reply(400, 1387)},
        {"no object", "new \r\n", Reply(400, 1387)},
        {"object not taken by new", "new zjob\r\n", Reply(400, 1389)},
        {"get without known object", "get frobnicate\r\n", Reply(400, 1313)},
        {"set without known object", "set frobnicate\r\n", Reply(400, 1351)},
        {"del without known object", "del frobnicate\r\n", Reply(400, 1363)},
        {"binary bytes", std::string("\x01\x02\xff\x03job\r\n"), Reply(400, 1227)},
        {"NUL inside", std::string("new\0login\r\n", 11), Reply(400, 1227)},
        {"over-long line", longLine, Reply(400, 1227)},
        {"over-long word", longWord, Reply(400, 1227)},
        {"job without count", "new job\r\n", Reply(500, 1326)},
        {"job count zero", "new job 0\r\n", Reply(500, 1326)},
        {"job count at limit", "new job 10485760\r\n", Reply(500, 1326)},
        {"job count not a number", "new job many\r\n", Reply(500, 1326)},
        {"restart with bad handle", "new jobstate xyz\r\n", Reply(450, 1292)},
        {"restart of no job", "new jobstate 77\r\n", Reply(404, 1293)},
        {"restart, hexadecimal handle", "new jobstate 0x4D\r\n", Reply(404, 1293)},
        {"job server without server", "new jobserver 5\r\n", Reply(450, 1288)},
        {"job server bad handle", "new jobserver zz 0011223344556677\r\n", Reply(450, 1292)},
        {"job server unknown", "new jobserver 5 0011223344556677\r\n", Reply(404, 1289)},
        {"dependency without control", "new jobdepend 5 7\r\n", Reply(401, 1391)},
        {"clone without control", "new jobclone 5\r\n", Reply(401, 1391)},
        {"kill without control", "kill\r\n", Reply(401, 1391)},
        {"LF only", "new frobnicate\n", Reply(400, 1387)},
        {"CR only", "new frobnicate\r", Reply(400, 1387)},
    };
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    for (const Malformed& m : cases) {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(c.Send(m.request));
        EXPECT_TRUE(c.Expect(m.reply));
    }
    // Nothing after the replies, the session still answers, the queue is
    // unchanged and no job folder was made.
    EXPECT_EQ(c.ReadAvailable(200ms), "");
    ASSERT_TRUE(c.Login());
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    EXPECT_TRUE(List(mgr.JobDir()).empty());
    EXPECT_TRUE(mgr.LogContains(MessageText(1227)));
}

TEST_F(ManagerCore, TwoRequestsInOnePacketAreBothCarriedOut)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    ASSERT_TRUE(c.Send("new frobnicate\r\nexit\r\n"));
    EXPECT_TRUE(c.Expect(Reply(400, 1387) + Reply(201, 1222)));
    EXPECT_TRUE(c.WaitClosed());
}

// Lines of random bytes (line ends and NULs among them) sent in one piece
// with a proper request behind them: every piece of garbage is refused with
// 400, and the request that follows on the same connection is carried out,
// however the bytes arrive.
TEST_F(ManagerCore, RequestAfterLinesOfRandomBytesIsServed)
{
    struct Last {
        const char* request;
        int code;
    };
    const Last lasts[] = {{"exit", 201}, {"get jobcount", 200}};
    for (unsigned int seed = 1; seed <= 12; ++seed) {
        for (const Last& last : lasts) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", then " + last.request);
            std::mt19937 random(seed);
            std::string bytes;
            for (int line = 0; line < 16; ++line) {
                for (int i = 0; i < 200; ++i)
                    bytes.push_back(static_cast<char>(random() & 0xFF));
                bytes += "\r\n";
            }
            bytes += std::string(last.request) + "\r\n";
            LineClient c;
            ASSERT_TRUE(c.Connect(mgr.Port()));
            ASSERT_TRUE(c.Login());
            ASSERT_TRUE(c.Send(bytes));
            int refused = 0;
            int code = 0;
            std::string text;
            while ((code = c.ReadCode(&text)) == 400)
                ++refused;
            EXPECT_EQ(code, last.code) << text << " after " << refused << " refusals";
            EXPECT_GE(refused, 16);
        }
    }
}

TEST_F(ManagerCore, UploadThatStopsEarlyEndsTheSessionWithoutAJob)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    ASSERT_TRUE(c.Send("new job 500\r\n"));
    EXPECT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(std::string(100, 'a')));
    c.Close();
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 0; }));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    EXPECT_TRUE(List(mgr.JobDir()).empty());
    // The session's unit went back: a new client is served.
    LineClient d;
    ASSERT_TRUE(d.Connect(mgr.Port()));
    EXPECT_TRUE(d.Login());
}

TEST_F(ManagerCore, ShortOrUnreadableJobsAreRefused)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    // Sixteen bytes or fewer: read, then refused.
    ASSERT_TRUE(c.Send("new job 16\r\n"));
    EXPECT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(std::string(16, '<')));
    EXPECT_TRUE(c.Expect(Reply(500, 1381)));
    // Text that is no XML.
    std::string text = "this is not a job description at all";
    ASSERT_TRUE(c.Send("new job " + std::to_string(text.size()) + "\r\n"));
    EXPECT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(text));
    EXPECT_TRUE(c.Expect(Reply(450, 1325)));
    // A byte of 200 among the first sixteen: a compressed buffer that does
    // not decompress.
    std::string binary = "<?xml v\xc8rsion=\"1.0\"?><Job/>";
    ASSERT_TRUE(c.Send("new job " + std::to_string(binary.size()) + "\r\n"));
    EXPECT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(binary));
    EXPECT_TRUE(c.Expect(Reply(500, 1332)));
    // XML that is no job.
    std::string other = "<?xml version=\"1.0\"?><Server><Name>x</Name></Server>";
    ASSERT_TRUE(c.Send("new job " + std::to_string(other.size()) + "\r\n"));
    EXPECT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(other));
    EXPECT_TRUE(c.Expect(Reply(500, 1380)));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    EXPECT_TRUE(List(mgr.JobDir()).empty());
}

TEST_F(ManagerCore, SeveralClientsAtOnce)
{
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(clients.back()->Connect(mgr.Port()));
    }
    // Every login goes out before any reply is read.
    for (auto& c : clients)
        ASSERT_TRUE(c->Send("new login\r\n"));
    for (auto& c : clients)
        EXPECT_TRUE(c->Expect(ReplyF(200, 1367, 3.0)));
    EXPECT_EQ(mgr.ClientCount(), kClients);
    std::vector<std::thread> threads;
    std::vector<int> ok(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < 20; ++r) {
                if (!clients[i]->Send("new jobstate " + std::to_string(1000 + i) + "\r\n"))
                    return;
                if (clients[i]->ReadLine() != Reply(404, 1293).substr(0, Reply(404, 1293).size() - 2))
                    return;
            }
            ok[i] = 1;
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(ok[i], 1) << "client " << i;
    clients[0]->Close();
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == kClients - 1; }));
}

// A job description for "new job": plain text with its NUL.
std::string JobDocument(const char* name, uint32_t archiveKiB, const char* plugName = "TestPlugin",
                        uint32_t plugVersion = 0)
{
    nrCJob job;
    tag_XmlJob* j = job.Job();
    std::snprintf(j->Name, sizeof j->Name, "%s", name);
    std::snprintf(j->PlugName, sizeof j->PlugName, "%s", plugName);
    if (plugVersion != 0) j->PlugVersion = plugVersion;
    std::snprintf(j->Description, sizeof j->Description, "%s", "submitted by the core test");
    j->NumberTasks = 3;
    j->ArchiveSize = archiveKiB;
    if (archiveKiB != 0)
        j->Flags |= NRJOB_ZIPARCHIVE;
    EXPECT_TRUE(job.Save());
    CSimpleStream stream;
    job.WriteBuffer(stream);
    std::string text = stream.Data();
    text.push_back('\0');
    return text;
}

// Sends a file over the client's connection by the file-transfer exchange.
int SendAttachment(LineClient& c, const std::string& path)
{
    int fd = ::dup(c.Fd());
    if (fd < 0)
        return -1;
    GSocket socket(fd);
    return gSendFile(&socket, path.c_str(), 128000);
}

TEST_F(ManagerCore, JobWithAttachmentEntersTheQueue)
{
    qvmgr::DatagramListener updates;
    ASSERT_NE(updates.Port(), 0);
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    ASSERT_TRUE(mgr.ListenForUpdates(updates.Port()));

    qvtest::ScratchDir scratch;
    std::string attachment = scratch.file("payload.zip");
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content.push_back(static_cast<char>('A' + i % 26));
    ASSERT_TRUE(qvtest::WriteFile(attachment, content));

    std::string doc = JobDocument("Render Frames", 300);
    ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(doc));
    ASSERT_TRUE(c.Expect(Reply(253, 1376)));
    ASSERT_EQ(SendAttachment(c, attachment), G_XFER_OK);
    std::string text;
    ASSERT_EQ(c.ReadCode(&text), 201);
    char* end = nullptr;
    long handle = std::strtol(text.c_str(), &end, 10);
    ASSERT_TRUE(end != nullptr && *end == '\0' && handle > 0) << text;

    // The main loop puts it into the queue and tells the listeners.
    char handleText[16];
    std::snprintf(handleText, sizeof handleText, "%ld", handle);
    unsigned int code = 0;
    std::string updateText;
    std::vector<std::pair<unsigned int, std::string>> seen;
    while (seen.size() < 3 && updates.ReceiveUpdate(code, updateText, 5s))
        seen.emplace_back(code, updateText);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(static_cast<unsigned int>(UPDATE_JOB), std::string(handleText)));
    EXPECT_EQ(seen[1], std::make_pair(static_cast<unsigned int>(UPDATE_JOB_NEW), std::string(handleText)));
    EXPECT_EQ(seen[2], std::make_pair(static_cast<unsigned int>(UPDATE_QUEUE_ORDER), std::string()));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 1);

    // The job's folder "%08X name" with its description, log and attachment.
    char folderName[300];
    std::snprintf(folderName, sizeof folderName, "%08lX Render Frames", handle);
    std::string folder = mgr.JobDir() + folderName + "/";
    auto files = List(folder);
    auto has = [&](const std::string& n) {
        return std::find(files.begin(), files.end(), n) != files.end();
    };
    EXPECT_TRUE(has("Render Frames.xml"));
    EXPECT_TRUE(has("Render Frames.zip"));
    EXPECT_EQ(qvtest::ReadFile(folder + "Render Frames.zip"), content);

    // A second job of the same name, in other letter case, is refused and
    // leaves no folder.
    std::string again = JobDocument("RENDER frames", 0);
    ASSERT_TRUE(c.Send("new job " + std::to_string(again.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(again));
    EXPECT_TRUE(c.Expect(ReplyF(500, 1373, "RENDER frames")));
    EXPECT_EQ(List(mgr.JobDir()).size(), 1u);

    // Restart needs no control; the job is told to re-read (updates 2, 16).
    ASSERT_TRUE(c.Send(std::string("new jobstate ") + handleText + "\r\n"));
    EXPECT_TRUE(c.Expect(Reply(200, 1254)));
    seen.clear();
    while (seen.size() < 2 && updates.ReceiveUpdate(code, updateText, 5s))
        seen.emplace_back(code, updateText);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, static_cast<unsigned int>(UPDATE_JOB));
    EXPECT_EQ(seen[1].first, static_cast<unsigned int>(UPDATE_JOB_REREAD));

    // Changes queued for the main loop are applied in order and announced.
    auto queue = [&](GChanges::ChangeType type, auto fill) {
        GChanges* change = new GChanges(type);
        change->JobHandle = static_cast<uint32_t>(handle);
        fill(*change);
        ASSERT_TRUE(mgr.Manager()->QueueChange(change));
    };
    queue(GChanges::CHANGE_JOB_FLAGS, [](GChanges& ch) { ch.SetValue(0x0108); });
    queue(GChanges::CHANGE_JOB_STATE, [](GChanges& ch) { ch.SetFlag(false); });
    queue(static_cast<GChanges::ChangeType>(5), [](GChanges&) {});
    // Saving a job's state with notice also sends update 2; the change's
    // own updates follow in order.
    auto waitFor = [&](unsigned int wanted, std::string& text) {
        unsigned int c = 0;
        while (updates.ReceiveUpdate(c, text, 5s)) {
            if (c == wanted)
                return true;
        }
        return false;
    };
    std::string flagsText, stateText;
    ASSERT_TRUE(waitFor(UPDATE_JOB_FLAGS, flagsText));
    EXPECT_EQ(flagsText, std::string(handleText) + " 00000108");
    ASSERT_TRUE(waitFor(UPDATE_JOB_STATE, stateText));
    EXPECT_EQ(stateText.rfind(std::string(handleText) + " ", 0), 0u) << stateText;
    EXPECT_TRUE(mgr.LogContains("Unsupported change request: 5"));
    // The state change wrote the job's state block into its log.
    std::string logFile = folder + "Render Frames.log";
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::string log = qvtest::ReadFile(logFile);
        return log.find("STA BEGIN") != std::string::npos && log.find("STA END") != std::string::npos;
    })) << qvtest::ReadFile(logFile);

    // Deleting the job takes it out of the queue, with its folder.
    queue(GChanges::CHANGE_DELETE_JOB, [](GChanges&) {});
    ASSERT_TRUE(waitFor(UPDATE_JOB_DELETED, updateText));
    EXPECT_EQ(updateText, handleText);
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return List(mgr.JobDir()).empty(); }));
}

// A client may use a job's handle the moment it has it, on this connection
// or another: the handle is answered once the main loop has put the job in
// the queue. The test holds the loop at the top of its turn (the clients'
// lock) while the job is sent.
TEST_F(ManagerCore, AJobIsInTheQueueOnceItsHandleIsAnswered)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    TheNetworkManager* manager = mgr.Manager();
    const std::string doc = JobDocument("Held Loop", 0);
    const auto inQueue = [manager](const std::string& text) {
        const long handle = std::strtol(text.c_str(), nullptr, 10);
        SimpleLockGuard jobs(manager->JobLock);
        return handle > 0 && manager->JobCollection.GetJob(static_cast<uint32_t>(handle)) != nullptr;
    };
    std::string text;
    int code = -1;
    {
        SimpleLockGuard holdLoop(manager->Clients);
        manager->WakeEvent.set();
        ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
        ASSERT_TRUE(c.Expect(Reply(250, 1372)));
        ASSERT_TRUE(c.Send(doc));
        code = c.ReadCode(&text, 1500ms);
        if (code == 201)
            EXPECT_TRUE(inQueue(text)) << "handle " << text << " answered for a job not in the queue";
        EXPECT_EQ(code, -1) << "answered while the main loop was held: " << text;
    }
    if (code == -1)
        code = c.ReadCode(&text);
    ASSERT_EQ(code, 201) << text;
    EXPECT_TRUE(inQueue(text)) << text;
}

// A submission the manager stops before the main loop takes it is answered
// as not made, and the job's folder goes.
TEST_F(ManagerCore, ASubmissionTheStopOvertakesIsRefusedAndLeavesNoFolder)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    TheNetworkManager* manager = mgr.Manager();
    const std::string doc = JobDocument("Overtaken", 0);
    std::thread stopper;
    std::string line;
    std::string folder;
    {
        SimpleLockGuard holdLoop(manager->Clients);
        manager->WakeEvent.set();
        ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
        ASSERT_TRUE(c.Expect(Reply(250, 1372)));
        ASSERT_TRUE(c.Send(doc));
        // The job's description is on disk before the loop is asked.
        ASSERT_TRUE(qvtest::WaitFor([&] { return List(mgr.JobDir()).size() == 1; }));
        folder = List(mgr.JobDir()).front();
        stopper = std::thread([this] { mgr.Stop(); });
        line = c.ReadLine();
    }
    stopper.join();
    // The folder is "%08X name".
    const std::string subject = "job " + std::to_string(std::stoul(folder.substr(0, 8), nullptr, 16));
    EXPECT_EQ(line + "\r\n", ReplyF(500, 1766, subject.c_str()));
    EXPECT_EQ(manager->GetJobCount(), 0);
    EXPECT_TRUE(List(mgr.JobDir()).empty());
}

TEST_F(ManagerCore, JobUploadForms)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    // Plain text without its NUL (as replies travel) is read as well.
    std::string plain = JobDocument("Without Nul", 0);
    plain.pop_back();
    ASSERT_TRUE(c.Send("new job " + std::to_string(plain.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(plain));
    EXPECT_EQ(c.ReadCode(), 201);
    // A compressed description (with its NUL), as large ones are sent.
    std::string doc = JobDocument("Compressed Upload", 0);
    g_Comp comp;
    ASSERT_TRUE(comp.Compress(doc.data(), static_cast<unsigned int>(doc.size())));
    std::string packed(static_cast<const char*>(comp.Data()), comp.Length());
    ASSERT_TRUE(c.Send("new job " + std::to_string(packed.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(packed));
    EXPECT_EQ(c.ReadCode(), 201);
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.Manager()->GetJobCount() == 2; }));
}

// A description announces its task count; the task rows come only when the
// client wrote them into it. A job without rows gets one waiting task per
// announced task, written into its log at once; rows that came with the
// description are kept; a count beyond what the manager builds is refused.
TEST_F(ManagerCore, NewJobHasATaskForEveryAnnouncedTask)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    auto submit = [&](const std::string& doc) {
        std::string text;
        if (!c.Send("new job " + std::to_string(doc.size()) + "\r\n") || !c.Expect(Reply(250, 1372)) ||
            !c.Send(doc) || c.ReadCode(&text) != 201)
            return 0L;
        return std::strtol(text.c_str(), nullptr, 10);
    };
    // The tasks of a queued job: number and state of each row.
    auto tasksOf = [&](long handle) {
        std::vector<std::pair<uint32_t, uint32_t>> rows;
        SimpleLockGuard guard(mgr.Manager()->JobLock);
        TheJobManager* job = mgr.Manager()->JobCollection.GetJob(static_cast<uint32_t>(handle));
        if (job == nullptr || job->tasks == nullptr)
            return rows;
        for (int i = 0; i < job->tasks->TaskCount(); ++i) {
            tagJOBTASKS row{};
            if (job->tasks->CopyTask(i, &row))
                rows.emplace_back(row.Task, row.State);
        }
        return rows;
    };

    // A description as a client writes it: the count from its task table,
    // no rows.
    auto announcing = [](const char* name, int tasks) {
        nrCJob job;
        job.InitPluginData();
        tag_XmlJob* j = job.Job();
        std::snprintf(j->Name, sizeof j->Name, "%s", name);
        std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
        for (int n = 1; n <= tasks; ++n) {
            tagJOBTASKS t{};
            t.Task = static_cast<uint32_t>(n);
            job.Tasks()->AddTask(&t);
        }
        EXPECT_TRUE(job.Save());
        CSimpleStream stream;
        job.WriteBuffer(stream);
        std::string text = stream.Data();
        text.push_back('\0');
        return text;
    };
    std::string threeTasks = announcing("Announced Tasks", 3);
    ASSERT_NE(threeTasks.find("<NumberTasks>3</NumberTasks>"), std::string::npos);
    ASSERT_EQ(threeTasks.find("JobTasks"), std::string::npos);
    long announced = submit(threeTasks);
    ASSERT_GT(announced, 0);
    ASSERT_TRUE(qvtest::WaitFor([&] { return mgr.Manager()->GetJobCount() == 1; }));
    const std::vector<std::pair<uint32_t, uint32_t>> three = {
        {1, NR_TASK_WAITING}, {2, NR_TASK_WAITING}, {3, NR_TASK_WAITING}};
    EXPECT_EQ(tasksOf(announced), three);
    char folder[300];
    std::snprintf(folder, sizeof folder, "%s%08lX Announced Tasks/Announced Tasks.log", mgr.JobDir().c_str(),
                  announced);
    std::string logFile = folder;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::string log = qvtest::ReadFile(logFile);
        return log.find("STA TS:00000003 ") != std::string::npos && log.find("STA END") != std::string::npos;
    })) << qvtest::ReadFile(logFile);

    // Rows written by the client: two tasks numbered 7 and 9, one complete.
    nrCJob rowsJob;
    rowsJob.InitPluginData();
    tag_XmlJob* j = rowsJob.Job();
    std::snprintf(j->Name, sizeof j->Name, "%s", "Own Rows");
    std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
    for (uint32_t n : {7u, 9u}) {
        tagJOBTASKS t{};
        t.Task = n;
        t.State = n == 9 ? NR_TASK_COMPLETE : NR_TASK_WAITING;
        t.Elapsed = n == 9 ? 1500 : 0;
        rowsJob.Tasks()->AddTask(&t);
    }
    ASSERT_TRUE(rowsJob.Save());
    ASSERT_TRUE(rowsJob.Tasks()->SaveTaskState(rowsJob.ResetPath("/Job/JobTasks"), rowsJob));
    CSimpleStream stream;
    rowsJob.WriteBuffer(stream);
    std::string rowsDoc = stream.Data();
    rowsDoc.push_back('\0');
    long own = submit(rowsDoc);
    ASSERT_GT(own, 0);
    ASSERT_TRUE(qvtest::WaitFor([&] { return mgr.Manager()->GetJobCount() == 2; }));
    const std::vector<std::pair<uint32_t, uint32_t>> kept = {{7, NR_TASK_WAITING}, {9, NR_TASK_COMPLETE}};
    EXPECT_EQ(tasksOf(own), kept);

    // More tasks than the manager builds: refused, and no folder stays.
    std::string hugeDoc = announcing("Too Many Tasks", 1);
    const std::string one = "<NumberTasks>1</NumberTasks>";
    ASSERT_NE(hugeDoc.find(one), std::string::npos);
    hugeDoc.replace(hugeDoc.find(one), one.size(), "<NumberTasks>1000001</NumberTasks>");
    ASSERT_TRUE(c.Send("new job " + std::to_string(hugeDoc.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(hugeDoc));
    EXPECT_TRUE(c.Expect(Reply(500, 1380)));
    EXPECT_TRUE(qvtest::WaitFor([&] { return List(mgr.JobDir()).size() == 2u; }));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 2);
}

TEST_F(ManagerCore, AttachmentThatStopsEarlyLeavesNoJob)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    std::string doc = JobDocument("Cut Attachment", 100);
    ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
    ASSERT_TRUE(c.Expect(Reply(250, 1372)));
    ASSERT_TRUE(c.Send(doc));
    ASSERT_TRUE(c.Expect(Reply(253, 1376)));
    // The job's folder exists while the attachment is awaited.
    EXPECT_EQ(List(mgr.JobDir()).size(), 1u);
    c.Close();
    EXPECT_TRUE(qvtest::WaitFor([&] { return List(mgr.JobDir()).empty(); }));
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 0; }));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
}

TEST_F(ManagerCore, HttpRequestIsAnsweredAndNotRegistered)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_EQ(c.Pending().rfind("HTTP/1.", 0), 0u) << c.Pending();
    EXPECT_EQ(mgr.ClientCount(), 0);
}

TEST_F(ManagerCore, RefusedJobNamesLeaveNoFolder)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    for (const char* name : {"..", "a/b", "../../etc", "bad|name", "."}) {
        SCOPED_TRACE(name);
        std::string doc = JobDocument(name, 0);
        ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
        ASSERT_TRUE(c.Expect(Reply(250, 1372)));
        ASSERT_TRUE(c.Send(doc));
        EXPECT_TRUE(c.Expect(ReplyF(500, 1374, name)));
    }
    EXPECT_TRUE(List(mgr.JobDir()).empty());
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
}

TEST_F(ManagerCore, JobWhoseHandlerRefusesToStartIsRefused)
{
    auto* plugins = dynamic_cast<nrPlugMgrImp*>(mgr.Manager()->PluginManager());
    ASSERT_NE(plugins, nullptr);
    ASSERT_TRUE(plugins->LoadModule(QV_REFUSE_PLUGMOD));
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    struct Case {
        const char* mode;   // what the handler's Init does
        bool accepted;
    } cases[] = {{"1", false}, {"throw", false}, {"0", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        ASSERT_EQ(::setenv("QV_TEST_REFUSE_INIT", k.mode, 1), 0);
        const std::string name = std::string("refused ") + k.mode;
        std::string doc = JobDocument(name.c_str(), 0, "RefusingPlugin", 400);
        ASSERT_TRUE(c.Send("new job " + std::to_string(doc.size()) + "\r\n"));
        ASSERT_TRUE(c.Expect(Reply(250, 1372)));
        ASSERT_TRUE(c.Send(doc));
        if (k.accepted) {
            EXPECT_EQ(c.ReadCode(), 201);
            EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.Manager()->GetJobCount() == 1; }));
        } else {
            EXPECT_TRUE(c.Expect(ReplyF(500, 1374, name.c_str())));
            char line[512];
            std::snprintf(line, sizeof line, MessageText(1086).c_str(), name.c_str(), "RefusingPlugin");
            EXPECT_TRUE(mgr.LogContains(line));
            // Nothing of the job is left.
            EXPECT_TRUE(List(mgr.JobDir()).empty());
            EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
        }
    }
    ::unsetenv("QV_TEST_REFUSE_INIT");
}

TEST_F(ManagerCore, ControllerStopsTheManagerWithKill)
{
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    ASSERT_TRUE(c.Login());
    ASSERT_TRUE(c.Send("new controller yes\r\n"));
    EXPECT_TRUE(c.Expect(Reply(201, 1254)));
    // The controller may ask for work on jobs that need control.
    ASSERT_TRUE(c.Send("new jobdepend 5 7\r\n"));
    EXPECT_TRUE(c.Expect(Reply(404, 1293)));
    ASSERT_TRUE(c.Send("kill\r\n"));
    EXPECT_TRUE(c.Expect(Reply(201, 1225)));
    EXPECT_TRUE(qvtest::WaitFor([&] { return !mgr.Running(); }, 5s));
}

// A job made just after the start (through the node tree, or by a client
// that found the port open) is a queued change: the main loop must already
// apply changes when the port opens, or the job waits for its first pass.
TEST_F(ManagerCore, TheMainLoopAppliesChangesFromThePortsFirstMoment)
{
    EXPECT_TRUE(mgr.LoopRanWhenThePortOpened());
}

TEST_F(ManagerCore, DiscoveryDatagramIsAnsweredWithTheManagersAddress)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    GPacket packet(CMD_FIND_MANAGER, nullptr, nullptr, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(mgr.Port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(fd, packet.Bytes(), kPacketSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(kPacketSize));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    unsigned char reply[64];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    const GInetAddress& local = mgr.Manager()->LocalAddress;
    ASSERT_EQ(n, local.IsIPv4() ? 4 : 16);
    EXPECT_EQ(std::memcmp(reply, local.Storage().bytes, static_cast<size_t>(n)), 0);
}

TEST_F(ManagerCore, IdleConnectionsDoNotHoldUpTheShutdown)
{
    std::vector<std::unique_ptr<LineClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(idle.back()->Connect(mgr.Port()));
    }
    ASSERT_TRUE(idle[0]->Login());
    ASSERT_TRUE(idle[1]->Send("new jo"));   // a request that has started
    long ms = mgr.Stop(5000);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 5000);
    // The sessions were ended with the manager.
    for (auto& c : idle)
        EXPECT_TRUE(c->WaitClosed(5s));
}

// ---- a session's peer address ----

// An address that counts its deletions.
class CountedAddress : public GInetAddress {
public:
    explicit CountedAddress(int& deletions) : GInetAddress("127.0.0.1"), m_deletions(deletions) {}
    ~CountedAddress() override { ++m_deletions; }

private:
    int& m_deletions;
};

// The accept loop hands each session its peer's address. The session's
// thread gives it back when it ends; a session whose thread never ran (the
// accept loop could not start it) gives it back when it is deleted. Either
// way the address is deleted exactly once.
TEST(ManagerSession, PeerAddressIsDeletedOnceWhetherTheThreadRanOrNot)
{
    for (const bool run : {false, true}) {
        SCOPED_TRACE(run ? "thread ran" : "thread never ran");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        int deletions = 0;
        auto* session = new ManagerTCPSession(fds[0], nullptr, new CountedAddress(deletions));
        if (run) {
            ASSERT_TRUE(session->Start());
            for (int i = 0; i < 500 && session->ThreadActive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_FALSE(session->ThreadActive());
            EXPECT_EQ(deletions, 1);
        }
        delete session;
        EXPECT_EQ(deletions, 1);
        ::close(fds[1]);
    }
}

// ---- managers with their own settings ----

TEST(ManagerAccess, PeerOutsideAllowedClientsIsRefused)
{
    qvmgr::ManagerOptions options;
    options.allowedClients = "10.99.0.0/16, 192.0.2.7";
    ManagerFixture mgr(options);
    ASSERT_TRUE(mgr.Start());
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    EXPECT_TRUE(c.Expect(Reply(403, 1214)));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(mgr.ClientCount(), 0);
    EXPECT_TRUE(mgr.LogContains(MessageText(1214)));
    EXPECT_GE(mgr.Stop(), 0);
}

// A manager search by datagram: the reply's bytes, or "" when none came
// within the limit. Sent from the local address `from`.
std::string FindManager(int port, const char* from, std::chrono::milliseconds limit)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    std::string reply;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        GPacket packet(CMD_FIND_MANAGER, nullptr, nullptr, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, packet.Bytes(), kPacketSize, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
            char bytes[64];
            ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
            if (n > 0)
                reply.assign(bytes, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

TEST(ManagerAccess, ManagerSearchFromOutsideAllowedClientsIsDroppedAndCounted)
{
    qvmgr::ManagerOptions options;
    options.allowedClients = "127.0.0.2";
    ManagerFixture mgr(options);
    ASSERT_TRUE(mgr.Start());
    auto badPackets = [&] {
        return __atomic_load_n(&mgr.Manager()->ManagerInfo().NetworkStatus.BadPackets, __ATOMIC_RELAXED);
    };
    const uint32_t before = badPackets();
    // An allowed sender is answered; the one beside it is not.
    EXPECT_EQ(FindManager(mgr.Port(), "127.0.0.2", 5s).size(), mgr.Manager()->LocalAddress.IsIPv4() ? 4u : 16u);
    EXPECT_EQ(FindManager(mgr.Port(), "127.0.0.1", 1500ms), "");
    EXPECT_TRUE(qvtest::WaitFor([&] { return badPackets() == before + 1; }));
    char logged[256];
    std::snprintf(logged, sizeof logged, MessageText(1205).c_str(), "127.0.0.1");
    EXPECT_TRUE(mgr.LogContains(logged));
    // A refused connection is counted the same way.
    LineClient c;
    ASSERT_TRUE(c.Connect(mgr.Port()));
    EXPECT_TRUE(c.Expect(Reply(403, 1214)));
    EXPECT_TRUE(qvtest::WaitFor([&] { return badPackets() == before + 2; }));
    EXPECT_GE(mgr.Stop(), 0);
}

TEST(ManagerAccess, BadAllowedClientsSettingStopsTheStart)
{
    qvmgr::ManagerOptions options;
    options.allowedClients = "10.0.0.0/40";
    ManagerFixture mgr(options);
    EXPECT_FALSE(mgr.Start());
}

// Every session taken by idle clients: a new connection is told at once that
// the manager is busy, the open sessions go on, and a stop still ends the
// accept loop at once.
TEST(ManagerShutdown, EverySessionTakenByIdleConnections)
{
    TheNetworkManager::SetSessionLimit(2);
    ManagerFixture mgr;
    bool started = mgr.Start();
    TheNetworkManager::SetSessionLimit(0);
    ASSERT_TRUE(started);
    EXPECT_EQ(mgr.Manager()->SessionSlots(), 2);
    LineClient a, b;
    ASSERT_TRUE(a.Connect(mgr.Port()));
    ASSERT_TRUE(b.Connect(mgr.Port()));
    ASSERT_TRUE(a.Login());
    ASSERT_TRUE(b.Login());
    EXPECT_EQ(mgr.Manager()->SessionThrottle.Count(), 0);
    for (int i = 0; i < 3; ++i) {
        LineClient late;
        ASSERT_TRUE(late.Connect(mgr.Port()));
        ASSERT_TRUE(late.Send("new login\r\n"));
        EXPECT_TRUE(late.Expect(Reply(403, 1702), 2s)) << late.Pending();
        EXPECT_TRUE(late.WaitClosed(2s));
    }
    ASSERT_TRUE(a.Send("get jobcount\r\n"));
    EXPECT_EQ(a.ReadCode(), 200);
    // A session that ends frees its place for the next connection.
    ASSERT_TRUE(b.Send("exit\r\n"));
    EXPECT_EQ(b.ReadCode(), 201);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        LineClient c;
        if (!c.Connect(mgr.Port()) || !c.Send("new login\r\n"))
            return false;
        return c.ReadCode() == 200;
    }));
    // A signal-style stop ends the accept loop at once.
    auto start = std::chrono::steady_clock::now();
    nrSignalStopNetworkManager();
    EXPECT_TRUE(qvtest::WaitFor([&] { return !mgr.Running(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_GE(mgr.Stop(), 0);
}

// Connections of the manager's own process (its node server) are not
// counted in the share of their loopback address. (Every client of these
// tests is of the manager's own process; the share itself is tested with
// the manager program, tests/e2e/hostile_client_test.cpp.)
TEST(ManagerAccess, OwnProcessIsNotCountedInTheShare)
{
    qvmgr::ManagerOptions options;
    options.managerSettings["MaxSessionsPerAddress"] = "1";
    ManagerFixture mgr(options);
    ASSERT_TRUE(mgr.Start());
    std::vector<std::unique_ptr<LineClient>> own;
    for (int i = 0; i < 4; ++i) {
        own.push_back(std::make_unique<LineClient>());
        ASSERT_TRUE(own.back()->Connect(mgr.Port()));
        ASSERT_TRUE(own.back()->Login()) << "connection " << i;
    }
    EXPECT_EQ(mgr.Manager()->PeerShare().HeldTotal(), 0);
    EXPECT_GE(mgr.Stop(), 0);
}

extern "C" void OnTerm(int)
{
    nrSignalStopNetworkManager();
}

TEST(ManagerShutdown, SigtermHandlerEndsAnIdleManager)
{
    ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());
    const std::string written = qvtest::ReadFile(mgr.NetDir() + "quorvel.xml");
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = OnTerm;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &action, &previous), 0);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !mgr.Running(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    sigaction(SIGTERM, &previous, nullptr);
    EXPECT_GE(mgr.Stop(), 0);
    // The full close writes nothing into the settings file: it is as the
    // manager found it (the close used to write it back, in its own form).
    EXPECT_EQ(qvtest::ReadFile(mgr.NetDir() + "quorvel.xml"), written);
}

// Shorter request time limits for these tests; restored afterwards.
class RequestLimit {
public:
    explicit RequestLimit(unsigned int ms) { MgrSetRequestTimeLimit(ms); }
    ~RequestLimit() { MgrSetRequestTimeLimit(0); }
};

TEST(ManagerLimits, SilentStalledAndIdleConnections)
{
    RequestLimit limit(2500);
    ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());
    LineClient silent, stalled, upload, idle;
    ASSERT_TRUE(silent.Connect(mgr.Port()));
    ASSERT_TRUE(stalled.Connect(mgr.Port()));
    ASSERT_TRUE(upload.Connect(mgr.Port()));
    ASSERT_TRUE(idle.Connect(mgr.Port()));
    ASSERT_TRUE(stalled.Login());
    ASSERT_TRUE(upload.Login());
    ASSERT_TRUE(idle.Login());
    // A request line that stops, and an upload that stops.
    ASSERT_TRUE(stalled.Send("new jo"));
    ASSERT_TRUE(upload.Send("new job 400\r\n"));
    ASSERT_TRUE(upload.Expect(Reply(250, 1372)));
    ASSERT_TRUE(upload.Send(std::string(40, '<')));
    // A connection that never sends a line is closed (after its greeting).
    EXPECT_TRUE(silent.WaitClosed(10s));
    EXPECT_NE(silent.Pending().find(Reply(250, 1220)), std::string::npos);
    EXPECT_TRUE(stalled.WaitClosed(10s));
    EXPECT_TRUE(upload.WaitClosed(10s));
    // A session idle between requests stays.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(idle.Closed());
    ASSERT_TRUE(idle.Send("new frobnicate\r\n"));
    EXPECT_TRUE(idle.Expect(Reply(400, 1387)));
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 1; }));
    EXPECT_GE(mgr.Stop(), 0);
}

TEST(ManagerShutdown, DatagramPortTakenEndsTheStartWithItsCause)
{
    // Another socket owns the manager's datagram port: the start ends, as
    // it does for a taken TCP port, and the log names the port.
    qvmgr::ManagerOptions options;
    options.managerPort = qvtest::TestPort(42);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(options.managerPort));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    {
        ManagerFixture mgr(options);
        mgr.Start();
        EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.Manager() != nullptr && !mgr.Running(); }, 10s));
        char inUse[256];
        std::snprintf(inUse, sizeof inUse, MessageText(1059).c_str(), options.managerPort);
        EXPECT_TRUE(mgr.LogContains(inUse));
        EXPECT_GE(mgr.Stop(), 0);
    }
    ::close(fd);
}

TEST(ManagerLifecycle, CloseBeforeStartAndTwiceDoesNothing)
{
    TheNetworkManager* m = static_cast<TheNetworkManager*>(nrCreateNetworkManager());
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->CloseManager(false));
    EXPECT_FALSE(m->CloseManager(true));
    // Not initialised: StartManager refuses at once.
    EXPECT_FALSE(m->StartManager());
    nrDestroyNetworkManager(m);
    nrDestroyNetworkManager(nullptr);
}

}  // namespace
