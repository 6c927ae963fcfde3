// A running manager core hands a job to fake servers on loopback and records
// their reports: block sizes, job log lines, failing servers, the finished
// job's archive, and a table of faults with the outcome each must have.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "g_packet_data.h"
#include "nr_api_xml.h"
#include "qv_parse.h"
#include "fake_server.h"
#include "file_size_limit.h"
#include "manager_fixture.h"
#include "mgr_work_fixture.h"
#include "nr_mgr_blocks.h"
#include "nr_mgr_srvconn.h"
#include "nr_mgr_work.h"

namespace {

using namespace std::chrono_literals;
using qvfake::FakeServer;
using qvfake::FakeServerOptions;
using namespace qvwork;

// A server document that offers the test jobs' plug-in; with a job, one
// that claims the block of `tasks` of it at its registration, as a server
// that went on running it does.
std::string PluginServerXml(const std::string& name, const unsigned char (&tag)[8], uint32_t job = 0,
                            const std::vector<uint32_t>& tasks = {})
{
    nrCServer record;
    tag_GMAC mac;
    std::memcpy(&mac, tag, 8);
    record.SetHandle(mac);
    record.SetName(name.c_str());
    NRAPI_DESCRIPTOR plugin;
    nrSetDescriptor(plugin, kPlugin, 1);
    record.AddPlugin(plugin);
    record.Save();
    if (job != 0)
        record.AddBlockInWork(job, Block(tasks));
    CSimpleStream stream;
    stream.Init(4096);
    record.WriteBuffer(stream);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

FakeServerOptions Fake(const std::string& name, unsigned char last)
{
    FakeServerOptions options;
    options.name = name;
    options.tag[7] = last;
    options.serverXml = PluginServerXml(name, options.tag);
    options.completeBlocks = false;   // the test answers each block itself
    return options;
}

// Answers the blocks a fake server is given. By default each block is
// reported complete after `msPerTask` per task; `answer` may do otherwise
// (it returns true when it has answered the block itself).
struct Player {
    FakeServer* fake = nullptr;
    int msPerTask = 2;
    size_t seen = 0;
    std::vector<std::vector<uint32_t>> blocks;
    std::function<bool(Player&, const std::vector<uint32_t>&)> answer;

    void Complete(const std::vector<uint32_t>& tasks) { fake->Send(qvfake::kTaskComplete, qvfake::TaskBlockBody(tasks)); }

    void Poll()
    {
        const std::vector<qvfake::Datagram> all = fake->Received();
        for (; seen < all.size(); ++seen) {
            if (all[seen].command != qvfake::kAssignTask) continue;
            const std::vector<uint32_t> tasks = qvfake::TaskBlockTasks(all[seen]);
            blocks.push_back(tasks);
            if (answer && answer(*this, tasks)) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(msPerTask * static_cast<int>(tasks.size())));
            Complete(tasks);
        }
    }
};

class WorkTest : public ::testing::Test {
protected:
    void Start(std::map<std::string, std::string> settings)
    {
        qvmgr::ManagerOptions options;
        options.managerSettings = std::move(settings);
        mgr = std::make_unique<qvmgr::ManagerFixture>(options);
        ASSERT_TRUE(mgr->Start());
        TimeSettings& timers = mgr->Manager()->GetTimeSettings();
        timers.AckTimeout = 2000;
        timers.FastTimeout = 200;
        archive = MgrArchiveDir(M().SystemPath());
        qvtest::RunCommand("rm -rf '" + archive + "'* && mkdir -p '" + archive + "'");
        qvtest::RunCommand(std::string("rm -f '") + M().SystemPath()->Regdir() + "'*");
        // The blocks in work, removed with the rest, are written again.
        ASSERT_TRUE(M().ServerCollection.Blocks.Flush());
        ASSERT_FALSE(qvtest::ReadFile(std::string(M().SystemPath()->Regdir()) + kMgrBlockJournalName).empty());
    }

    void TearDown() override
    {
        if (mgr) {
            EXPECT_GE(mgr->Stop(), 0);
        }
        mgr.reset();
    }

    TheNetworkManager& M() { return *mgr->Manager(); }

    int LinkOf(const FakeServer& fake)
    {
        tag_GMAC tag;
        std::memcpy(&tag, fake.Options().tag, 8);
        SimpleLockGuard jobs(M().JobLock);
        TheServerManager* server = M().ServerCollection.FindServer(tag);
        return server ? server->Connection->State.load() : -1;
    }

    bool Join(FakeServer& fake)
    {
        return fake.Start() && fake.Register(mgr->Port()) &&
               qvtest::WaitFor([&] { return LinkOf(fake) == MgrLink::Alive; }, 10s);
    }

    // Plays the servers until the job with the handle is complete or gone.
    bool PlayUntilDone(uint32_t handle, std::vector<Player*> players, std::chrono::seconds limit = 60s)
    {
        return qvtest::WaitFor(
            [&] {
                for (Player* p : players) p->Poll();
                SimpleLockGuard guard(M().JobLock);
                TheJobManager* job = M().JobCollection.GetJob(handle);
                return job == nullptr || job->job->Complete();
            },
            limit);
    }

    // The job's tasks that are not complete, with their state and holder,
    // and the blocks each player was given: what a wait that ran out left.
    std::string Unfinished(uint32_t handle, const std::vector<Player*>& players)
    {
        std::string text;
        {
            SimpleLockGuard guard(M().JobLock);
            TheJobManager* job = M().JobCollection.GetJob(handle);
            if (job == nullptr || job->tasks == nullptr) return "job gone";
            for (int i = 0; i < job->tasks->TaskCount(); ++i) {
                tagJOBTASKS task{};
                if (!job->tasks->CopyTask(i, &task) || task.State == NR_TASK_COMPLETE) continue;
                char line[96];
                std::snprintf(line, sizeof(line), "task %u state %u holder %02X\n", task.Task, task.State,
                              static_cast<unsigned>(reinterpret_cast<const unsigned char*>(&task.Server)[7]));
                text += line;
            }
        }
        for (const Player* p : players) {
            text += p->fake->Options().name + ":";
            for (const auto& block : p->blocks) text += " " + std::to_string(block.size()) + "@" +
                                                        (block.empty() ? std::string("-") : std::to_string(block[0]));
            text += "\n";
        }
        return text;
    }

    const tagQvlJobServer* Row(TheJobManager* job, const FakeServer& fake)
    {
        tag_GMAC tag;
        std::memcpy(&tag, fake.Options().tag, 8);
        return job->job->GetServer(tag);
    }

    // Plays the server's blocks until it is handed one of at least
    // `minTasks` tasks, which it keeps (unanswered, as every block after
    // it); that block's tasks.
    std::vector<uint32_t> KeepFirstBlockOf(Player& player, size_t minTasks, uint32_t handle)
    {
        std::vector<uint32_t> kept;
        player.answer = [&kept, minTasks](Player&, const std::vector<uint32_t>& tasks) {
            if (!kept.empty()) return true;
            if (tasks.size() < minTasks) return false;
            kept = tasks;
            return true;
        };
        EXPECT_TRUE(qvtest::WaitFor([&] {
            player.Poll();
            return !kept.empty();
        }, 30s)) << Unfinished(handle, {&player});
        player.answer = [](Player&, const std::vector<uint32_t>&) { return true; };
        return kept;
    }

    std::unique_ptr<qvmgr::ManagerFixture> mgr;
    std::string archive;
};

TEST_F(WorkTest, HundredTasksOnTwoServersThenArchived)
{
    Start({{"DefJobHandling", "3"}, {"ServerCoolOffTime", "300"}});
    FakeServer a(Fake("fakeA", 1)), b(Fake("fakeB", 2));
    ASSERT_TRUE(Join(a));
    ASSERT_TRUE(Join(b));
    TheJobManager* job = QueueJob(M(), qvmgr::JobSpec("hundred").Tasks(100).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    const std::string name = job->Name();
    char head[16];
    std::snprintf(head, sizeof(head), "%08X ", handle);
    const std::string archived = archive + head + name + "/";

    Player pa, pb;
    pa.fake = &a;
    pb.fake = &b;
    // A server's blocks wait for the other server's first: on a busy machine
    // the first could otherwise run all hundred tasks before the second
    // gets any.
    std::vector<std::pair<Player*, std::vector<uint32_t>>> held;
    auto waitForBoth = [&](Player& self, const std::vector<uint32_t>& tasks) {
        if (pa.blocks.empty() || pb.blocks.empty()) {
            held.emplace_back(&self, tasks);
            return true;
        }
        for (auto& [player, block] : held) player->Complete(block);
        held.clear();
        return false;
    };
    pa.answer = waitForBoth;
    pb.answer = waitForBoth;
    ASSERT_TRUE(PlayUntilDone(handle, {&pa, &pb})) << "blocks: A " << pa.blocks.size() << ", B " << pb.blocks.size();
    ASSERT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(M().JobLock);
        return !M().JobCollection.HasJob(handle);
    }, 10s)) << "a finished job is archived and leaves the queue";

    // Blocks: a server new to the job gets one task; a continuing server
    // gets blocks once its times are known; never more than 59.
    size_t handed = 0;
    bool someBlock = false;
    for (Player* p : {&pa, &pb}) {
        ASSERT_FALSE(p->blocks.empty());
        EXPECT_EQ(p->blocks.front().size(), 1u);
        for (const auto& block : p->blocks) {
            EXPECT_LE(block.size(), 59u);
            someBlock = someBlock || block.size() > 1;
            handed += block.size();
        }
    }
    EXPECT_TRUE(someBlock);
    EXPECT_GE(handed, 100u);

    const std::string log = qvtest::ReadFile(archived + name + ".log");
    const std::multiset<uint32_t> lines = CompletedInLog(log);
    EXPECT_EQ(lines.size(), 100u);
    for (uint32_t t = 1; t <= 100; ++t) EXPECT_EQ(lines.count(t), 1u) << "task " << t;
    EXPECT_NE(log.find("SR:fakeA"), std::string::npos);
    EXPECT_NE(log.find("SR:fakeB"), std::string::npos);
    EXPECT_NE(qvtest::ReadFile(archived + name + ".xml").find("hundred"), std::string::npos);
    EXPECT_FALSE(qvtest::ReadFile(M().SystemPath()->JobDir() + std::string(head) + name + "/" + name + ".xml").size());
}

// What a fault does to the first block of fake A (fake B always works), and
// the outcome it must have.
enum class Fault { Silent, RefusesJob, ReportsError, ReportsTwice, WrongServer };

TEST_F(WorkTest, FaultTable)
{
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {
        {"silent", Fault::Silent},
        {"refuses", Fault::RefusesJob},
        {"errors", Fault::ReportsError},
        {"twice", Fault::ReportsTwice},
        {"wrongserver", Fault::WrongServer},
    };
    Start({{"DefJobHandling", "0"},
           {"ServerCoolOffTime", "300"},
           {"TimeBetweenRetries", "300"},
           {"RetryCount", "2"},
           {"DontBlockTasks", "1"}});
    unsigned char next = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServerOptions oa = Fake(std::string("a-") + c.name, next++);
        if (c.fault == Fault::RefusesJob) {
            oa.jobAnswer = qvfake::JobAnswer::Refuse;
            oa.refuseText = "no licence";
        }
        FakeServer a(oa), b(Fake(std::string("b-") + c.name, next++));
        ASSERT_TRUE(Join(a));
        ASSERT_TRUE(Join(b));
        if (c.fault == Fault::Silent) a.SetSilent(true);
        TheJobManager* job = QueueJob(M(), qvmgr::JobSpec(c.name).Tasks(30).Flags(NRJOB_ALLSERVERS).Priority(1));
        ASSERT_NE(job, nullptr);
        const uint32_t handle = job->Handle();

        Player pa, pb;
        pa.fake = &a;
        pb.fake = &b;
        pb.msPerTask = 40;   // B is slow, so A's retry comes while work is left
        std::vector<uint32_t> aFirst;
        pa.answer = [&](Player& self, const std::vector<uint32_t>& tasks) {
            if (!aFirst.empty()) return false;
            aFirst = tasks;
            switch (c.fault) {
            case Fault::ReportsError:
                a.Send(qvfake::kTaskError, std::string("bad frame") + std::string(1, '\0'));
                return true;
            case Fault::ReportsTwice:
                self.Complete(tasks);
                std::this_thread::sleep_for(20ms);
                self.Complete(tasks);
                return true;
            case Fault::WrongServer:
                pb.Complete(tasks);   // B claims A's block first
                std::this_thread::sleep_for(50ms);
                self.Complete(tasks);
                return true;
            default:
                return false;
            }
        };
        ASSERT_TRUE(PlayUntilDone(handle, {&pa, &pb})) << Unfinished(handle, {&pa, &pb});

        {
            SimpleLockGuard guard(M().JobLock);
            ASSERT_TRUE(M().JobCollection.HasJob(handle));
            EXPECT_EQ(job->tasks->CompletedCount(), 30);
            const std::string log = JobLog(job, "PRG TS:", 30);
            const std::multiset<uint32_t> lines = CompletedInLog(log);
            EXPECT_EQ(lines.size(), 30u) << "every task is credited exactly once";
            for (uint32_t t = 1; t <= 30; ++t) EXPECT_EQ(lines.count(t), 1u) << "task " << t;
            const std::string aLine = std::string("SR:a-") + c.name;

            switch (c.fault) {
            case Fault::Silent:
            case Fault::RefusesJob:
                // A never finishes anything; the job goes on with B. A refusal
                // fails A on the job; silence ends in a failure or a lost link.
                EXPECT_EQ(log.find(aLine), std::string::npos);
                if (c.fault == Fault::RefusesJob) {
                    EXPECT_TRUE(aFirst.empty()) << "a server that refused the job gets no tasks";
                    ASSERT_NE(Row(job, a), nullptr);
                    EXPECT_TRUE(Row(job, a)->SrvRTFailed);
                }
                break;
            case Fault::ReportsError: {
                ASSERT_FALSE(aFirst.empty());
                char entry[96];
                std::snprintf(entry, sizeof(entry), "ERR TS:%08u SR:a-errors ER:bad frame", aFirst[0]);
                EXPECT_NE(log.find(entry), std::string::npos);
                EXPECT_NE(log.find("ERR END"), std::string::npos);
                char retry[512];
                std::snprintf(retry, sizeof(retry), qvmgr::MessageText(1095).c_str(), "a-errors", "errors", 1);
                EXPECT_TRUE(mgr->LogContains(retry)) << "the failed server is retried";
                break;
            }
            case Fault::ReportsTwice:
                ASSERT_FALSE(aFirst.empty());
                EXPECT_EQ(Row(job, a)->SrvTaskTotal + Row(job, b)->SrvTaskTotal, 30);
                break;
            case Fault::WrongServer:
                ASSERT_FALSE(aFirst.empty());
                for (uint32_t t : aFirst) {
                    char line[64];
                    std::snprintf(line, sizeof(line), "PRG TS:%08u TM:", t);
                    const size_t at = log.find(line);
                    ASSERT_NE(at, std::string::npos);
                    EXPECT_EQ(log.compare(log.find("SR:", at), aLine.size(), aLine), 0) << "task " << t;
                }
                break;
            }
            M().JobCollection.Delete(handle);
        }
        // Both servers go down, so the next case starts with new ones only.
        for (FakeServer* fake : {&a, &b}) {
            fake->Send(qvfake::kUnregister);
            EXPECT_TRUE(qvtest::WaitFor([&] { return LinkOf(*fake) == MgrLink::Lost; }, 10s));
        }
    }
}

// The raw datagram bytes of a packet the library built, for a fake to send.
std::string Wire(const GPacket& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.Bytes()), kPacketSize);
}

// A block that fails with the server's word on each of its tasks: the ones
// that ended count as complete, only the failed one is logged and counts an
// error, the ones that did not run wait again without one. A word on
// another block than the one the manager gave is not taken: the block fails
// whole, as it does when the server says nothing.
TEST_F(WorkTest, AFailedBlockCostsOnlyTheTasksTheServerSaysFailed)
{
    struct Case {
        const char* name;
        bool sameBlock;
    } cases[] = {{"told", true}, {"other", false}};
    Start({{"ServerCoolOffTime", "300"}, {"TimeBetweenRetries", "300"}, {"RetryCount", "5"}});
    unsigned char next = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer a(Fake(std::string("o-") + c.name, next++));
        ASSERT_TRUE(Join(a));
        TheJobManager* job = QueueJob(M(), qvmgr::JobSpec(std::string("outcome-") + c.name).Tasks(40)
                                                .Flags(NRJOB_ALLSERVERS).Priority(1));
        ASSERT_NE(job, nullptr);
        const uint32_t handle = job->Handle();
        Player pa;
        pa.fake = &a;
        std::vector<uint32_t> failedBlock;
        // The first block of five tasks or more fails: its first two ended,
        // the third failed, the rest did not run.
        pa.answer = [&](Player&, const std::vector<uint32_t>& tasks) {
            if (!failedBlock.empty() || tasks.size() < 5) return false;
            failedBlock = tasks;
            tagTASKBLOCK block = Block(tasks);
            const tagTASKBLOCK ended = Block({tasks[0], tasks[1]});
            const tagTASKBLOCK failed = Block({tasks[2]});
            tagTASKBLOCK other = block;
            other.Tasks[0] += 1000;   // a block the manager never gave
            tag_GMAC tag;
            std::memcpy(&tag, a.Options().tag, 8);
            const tagBLOCKOUTCOME outcome = gMakeBlockOutcome(handle, c.sameBlock ? block : other, ended, failed);
            a.SendRaw(Wire(gMakeTaskError(&tag, "task failed: exit status 1", &outcome)));
            return true;
        };
        ASSERT_TRUE(qvtest::WaitFor([&] {
            pa.Poll();
            SimpleLockGuard guard(M().JobLock);
            return !failedBlock.empty() && job->tasks->TaskErrors(failedBlock[2]) > 0;
        }, 30s)) << Unfinished(handle, {&pa});

        {
            SimpleLockGuard guard(M().JobLock);
            for (size_t i = 0; i < failedBlock.size(); ++i) {
                const uint32_t t = failedBlock[i];
                SCOPED_TRACE(testing::Message() << "task " << t << " at " << i);
                const tagJOBTASKS row = TaskRow(job, t);
                if (c.sameBlock && i < 2) {
                    EXPECT_EQ(row.State, NR_TASK_COMPLETE);
                    EXPECT_EQ(job->tasks->TaskErrors(t), 0u);
                } else if (c.sameBlock && i > 2) {
                    EXPECT_NE(row.State, NR_TASK_COMPLETE);
                    EXPECT_EQ(job->tasks->TaskErrors(t), 0u) << "a task that did not run counts no error";
                } else {
                    EXPECT_NE(row.State, NR_TASK_COMPLETE);
                    EXPECT_EQ(job->tasks->TaskErrors(t), 1u);
                }
            }
        }
        const size_t entries = c.sameBlock ? 1 : failedBlock.size();
        const std::string log = JobLog(job, "ERR END", entries);
        EXPECT_EQ(Count(log, "ERR TS:"), entries) << log;
        EXPECT_EQ(Count(log, "ER:task failed: exit status 1"), entries) << log;
        const std::multiset<uint32_t> done = CompletedInLog(log);
        EXPECT_EQ(done.count(failedBlock[0]), c.sameBlock ? 1u : 0u);
        EXPECT_EQ(done.count(failedBlock[1]), c.sameBlock ? 1u : 0u);

        // The job goes on and ends with every task counted once.
        ASSERT_TRUE(PlayUntilDone(handle, {&pa})) << Unfinished(handle, {&pa});
        {
            SimpleLockGuard guard(M().JobLock);
            const std::multiset<uint32_t> lines = CompletedInLog(JobLog(job, "PRG TS:", 40));
            for (uint32_t t = 1; t <= 40; ++t) EXPECT_EQ(lines.count(t), 1u) << "task " << t;
            M().JobCollection.Delete(handle);
        }
        a.Send(qvfake::kUnregister);
        EXPECT_TRUE(qvtest::WaitFor([&] { return LinkOf(a) == MgrLink::Lost; }, 10s));
    }
}

// Handing out a block writes no file whole on the main loop: the
// registration file stays as the registration left it, and the block goes
// into the blocks in work (a line appended).
TEST_F(WorkTest, HandingOutABlockLeavesTheRegistrationFileAndNotesTheBlockInWork)
{
    Start({{"ServerCoolOffTime", "300"}});
    FakeServer a(Fake("noted", 70));
    ASSERT_TRUE(Join(a));
    const std::string regFile = std::string(M().SystemPath()->Regdir()) + a.Tag() + ".xml";
    // The link is up once the dialogue has accepted the server; the main
    // loop writes the registration file when it takes the registration in,
    // a moment later.
    struct stat registered {};
    ASSERT_TRUE(qvtest::WaitFor([&] { return ::stat(regFile.c_str(), &registered) == 0; }, 10s)) << regFile;
    TheJobManager* job = QueueJob(M(), qvmgr::JobSpec("noted").Tasks(30).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();

    Player pa;
    pa.fake = &a;
    const std::vector<uint32_t> out = KeepFirstBlockOf(pa, 3, handle);
    ASSERT_FALSE(out.empty());
    // Several blocks went out; the registration file is the same file.
    EXPECT_GE(pa.blocks.size(), 3u);
    struct stat now {};
    ASSERT_EQ(::stat(regFile.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, registered.st_ino) << "the registration file was written again";
    EXPECT_EQ(now.st_mtim.tv_nsec, registered.st_mtim.tv_nsec);
    std::string line = a.Tag() + " " + std::to_string(handle) + " " + std::to_string(out.size());
    for (uint32_t t : out) line += " " + std::to_string(t);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(M().JobLock);
        M().ServerCollection.Blocks.Flush();
        return qvtest::ReadFile(std::string(M().SystemPath()->Regdir()) + kMgrBlockJournalName).find(line + "\n") !=
               std::string::npos;
    }, 5s)) << qvtest::ReadFile(std::string(M().SystemPath()->Regdir()) + kMgrBlockJournalName);

    // Once the block is reported the server has none out.
    pa.answer = nullptr;
    pa.Complete(out);
    ASSERT_TRUE(PlayUntilDone(handle, {&pa})) << Unfinished(handle, {&pa});
    EXPECT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(M().JobLock);
        M().ServerCollection.Blocks.Flush();
        return MgrBlockJournal::Parse(
                   qvtest::ReadFile(std::string(M().SystemPath()->Regdir()) + kMgrBlockJournalName), nullptr)
                   .count(a.Tag()) == 0;
    }, 5s));
}

// The blocks in work cannot take a change (the disk full): the next block
// is not sent. It goes back to the job (no task stays assigned), the server
// waits a while, and the log says so once. With room again the job goes on
// and ends with every task counted once.
TEST_F(WorkTest, ABlockTheBlocksInWorkCannotTakeIsNotSentAndGoesBackToTheJob)
{
    Start({{"ServerCoolOffTime", "300"}});
    FakeServer a(Fake("nodisk", 71));
    ASSERT_TRUE(Join(a));
    TheJobManager* job = QueueJob(M(), qvmgr::JobSpec("nodisk").Tasks(12).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    Player pa;
    pa.fake = &a;
    const std::vector<uint32_t> held = KeepFirstBlockOf(pa, 1, handle);
    ASSERT_FALSE(held.empty());
    const std::string journal = std::string(M().SystemPath()->Regdir()) + kMgrBlockJournalName;
    tag_GMAC tag;
    std::memcpy(&tag, a.Options().tag, 8);
    const int given = a.CountReceived(qvfake::kAssignTask);
    {
        qvtest::FileSizeLimit full(journal, 256 * 1024);
        ASSERT_TRUE(full.Ok());
        pa.Complete(held);
        // The report is taken, and the next block would go out now.
        ASSERT_TRUE(qvtest::WaitFor([&] {
            SimpleLockGuard guard(M().JobLock);
            TheServerManager* server = M().ServerCollection.FindServer(tag);
            return server != nullptr && server->State.State.load() == SRV_POSTPONED;
        }, 10s)) << Unfinished(handle, {&pa});
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(a.CountReceived(qvfake::kAssignTask), given) << "a block went out that the file does not name";
        {
            SimpleLockGuard guard(M().JobLock);
            for (int i = 0; i < job->tasks->TaskCount(); ++i) {
                tagJOBTASKS task{};
                ASSERT_TRUE(job->tasks->CopyTask(i, &task));
                EXPECT_NE(task.State, NR_TASK_ASSIGNED) << "task " << task.Task << " was kept for the server";
            }
        }
        full.Lift();
    }
    EXPECT_TRUE(mgr->LogContains("The blocks in work could not be written to"));
    {
        // Its wait cut short: the test need not sit through it.
        SimpleLockGuard guard(M().JobLock);
        M().ServerCollection.FindServer(tag)->State.SetTimer(0);
    }
    pa.answer = nullptr;
    ASSERT_TRUE(PlayUntilDone(handle, {&pa})) << Unfinished(handle, {&pa});
    EXPECT_EQ(Count(qvtest::ReadFile(mgr->LogFile()), "The blocks in work could not be written to"), 1u);
    EXPECT_TRUE(mgr->LogContains("The blocks in work are written to"));
    SimpleLockGuard guard(M().JobLock);
    const std::multiset<uint32_t> lines = CompletedInLog(JobLog(job, "PRG TS:", 12));
    for (uint32_t t = 1; t <= 12; ++t) EXPECT_EQ(lines.count(t), 1u) << "task " << t;
}

// A server taken for lost comes back and says it still runs the block it
// had, whose tasks went back and of which another server holds one now. The
// second claim is not taken, not even in part: the returning server is told
// to end its block, and the report it sends of that block counts nothing.
// The job ends with every task counted once.
TEST_F(WorkTest, ASecondClaimOfABlockIsEndedAndCountsNothing)
{
    Start({{"ServerCoolOffTime", "300"}});
    FakeServer a(Fake("claim-a", 60));
    ASSERT_TRUE(Join(a));
    TheJobManager* job = QueueJob(M(), qvmgr::JobSpec("claims").Tasks(40).Flags(NRJOB_ALLSERVERS).Priority(1));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();

    // A works until it holds a block of four tasks or more, then falls
    // silent with it: the manager takes it for lost and its tasks wait again.
    Player pa;
    pa.fake = &a;
    const std::vector<uint32_t> kept = KeepFirstBlockOf(pa, 4, handle);
    ASSERT_FALSE(kept.empty());
    a.SetSilent(true);
    ASSERT_TRUE(qvtest::WaitFor([&] { return LinkOf(a) == MgrLink::Lost; }, 20s));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(M().JobLock);
        return TaskRow(job, kept[0]).State == NR_TASK_WAITING;
    }, 10s));

    // B takes the first of those tasks.
    FakeServer b(Fake("claim-b", 61));
    ASSERT_TRUE(Join(b));
    Player pb;
    pb.fake = &b;
    pb.answer = [](Player&, const std::vector<uint32_t>&) { return true; };   // runs it, for now
    ASSERT_TRUE(qvtest::WaitFor([&] {
        pb.Poll();
        SimpleLockGuard guard(M().JobLock);
        return !pb.blocks.empty() && TaskRow(job, kept[0]).State == NR_TASK_ASSIGNED;
    }, 20s));

    // A comes back (the same tag) and claims its whole block.
    a.Stop();
    FakeServerOptions back = Fake("claim-a", 60);
    back.serverXml = PluginServerXml("claim-a", back.tag, handle, kept);
    FakeServer again(back);
    ASSERT_TRUE(again.Start());
    ASSERT_TRUE(again.Register(mgr->Port()));
    ASSERT_TRUE(again.WaitReceived(qvfake::kEndJob, 1, 10s)) << "the second claim was not ended";
    {
        SimpleLockGuard guard(M().JobLock);
        for (uint32_t t : kept) {
            const tagJOBTASKS row = TaskRow(job, t);
            EXPECT_FALSE(row.State == NR_TASK_ASSIGNED && row.Server == Tag(60)) << "task " << t << " was adopted";
        }
    }
    // Its report of the block counts nothing.
    tag_GMAC tag;
    std::memcpy(&tag, back.tag, 8);
    bool fits = false;
    const GPacket report = gMakeJobReport(CMD_JOB_COMPLETE, &tag, handle, Block(kept), nullptr, &fits);
    ASSERT_TRUE(fits);
    ASSERT_TRUE(again.SendRaw(Wire(report)));
    ASSERT_TRUE(again.WaitReceived(qvfake::kAck, 1, 5s));
    std::this_thread::sleep_for(500ms);
    {
        SimpleLockGuard guard(M().JobLock);
        for (uint32_t t : kept) EXPECT_NE(TaskRow(job, t).State, NR_TASK_COMPLETE) << "task " << t;
    }

    // The rest of the job, with B and the returned A.
    pb.answer = nullptr;
    Player pa2;
    pa2.fake = &again;
    pb.Complete(pb.blocks.back());
    ASSERT_TRUE(PlayUntilDone(handle, {&pb, &pa2})) << Unfinished(handle, {&pb, &pa2});
    SimpleLockGuard guard(M().JobLock);
    const std::multiset<uint32_t> lines = CompletedInLog(JobLog(job, "PRG TS:", 40));
    for (uint32_t t = 1; t <= 40; ++t) EXPECT_EQ(lines.count(t), 1u) << "task " << t;
}

}  // namespace
