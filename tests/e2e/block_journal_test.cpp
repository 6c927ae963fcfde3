// The blocks in work of the real manager program, seen by a fake server at
// the moment each block arrives: the manager's file names the block before
// its datagram is sent. A manager killed right then, and started again on
// its folders, holds the block for the server and takes the server's claim
// of it when the server registers again (its tasks do not run twice).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "g_time.h"
#include "nr_lists.h"
#include "nr_server.h"
#include "programs_fixture.h"
#include "qv_parse.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

namespace {

const std::string kSubmitTool = qvtest::ToolPath("job_submit_tool");

// The last line of the file that names the server: "TAG JOB COUNT TASK...",
// read here without the manager's own reader; empty when there is none.
std::string LastLineOf(const std::string& text, const std::string& tag)
{
    std::string last;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(tag + " ", 0) == 0) last = line;
    return last;
}

class BlockJournalE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network/Jobs")), 0);
        mport = qvtest::TestPort(0);
        const std::string config =
            qve2e::Config(mport, qvtest::TestPort(8), "127.0.0.1", qve2e::ServerMac(0), qve2e::LinkTimers{2000, 2, 1000});
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", config));
        journal = root + "Network/Servers/BlocksInWork.txt";
    }

    std::unique_ptr<Child> StartManager()
    {
        auto manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        EXPECT_TRUE(qvtest::WaitFor([&] { return !ManagerLog().empty(); }, 30s));
        EXPECT_TRUE(qve2e::WaitAccepting(mport, 30s)) << qvtest::ReadFile(dir.file("manager.out"));
        return manager;
    }

    std::string ManagerLog() { return qvtest::ReadFile(root + "Network/quorvel.log"); }

    // A fake server that offers the command job's plug-in, claiming the
    // block `tasks` of `job` when it registers (none when job is 0).
    qvfake::FakeServerOptions Fake(uint32_t job = 0, const std::vector<uint32_t>& tasks = {})
    {
        qvfake::FakeServerOptions options;
        options.name = "journalsrv";
        nrCServer record;
        tag_GMAC mac;
        std::memcpy(&mac, options.tag, 8);
        record.SetHandle(mac);
        record.SetName(options.name.c_str());
        NRAPI_DESCRIPTOR plugin;
        nrSetDescriptor(plugin, "Command Line Tool", 400);
        record.AddPlugin(plugin);
        record.Save();
        if (job != 0) {
            tagTASKBLOCK block{};
            for (uint32_t t : tasks) block.Tasks[block.Count++] = t;
            record.AddBlockInWork(job, block);
        }
        CSimpleStream stream;
        stream.Init(4096);
        record.WriteBuffer(stream);
        options.serverXml.assign(stream.Data(), static_cast<size_t>(stream.Length()));
        options.completeBlocks = true;
        return options;
    }

    bool Register(qvfake::FakeServer& fake)
    {
        return fake.Start() && fake.Register(mport) && fake.WaitVerdicts(1, 30s) &&
               fake.Verdicts().front() == qvfake::kRegAccepted;
    }

    unsigned int Submit(const std::string& name, int tasks, std::string* out)
    {
        const int rc = qvtest::RunCommand(Quote(kSubmitTool) + " 127.0.0.1 " + std::to_string(mport) + " " +
                                              Quote(name) + " /bin/true " + std::to_string(tasks) + " 2>&1",
                                          out);
        unsigned int handle = 0;
        if (rc == 0 && std::sscanf(out->c_str(), "handle %u", &handle) == 1) return handle;
        return 0xFFFFFFFFu;
    }

    qvtest::ScratchDir dir{"blockjournal"};
    std::string root;
    std::string journal;
    int mport = 0;
};

// Each block the fake is handed is named by the file, as that server's last
// line, when its datagram arrives. At the tenth block the manager is
// killed; started again, it keeps that block for the server, and the
// server's claim of it at its registration is taken.
TEST_F(BlockJournalE2e, TheFileNamesEachBlockWhenItArrivesAndAKilledManagerTakesItsClaim)
{
    constexpr int kKillAt = 10;
    auto manager = StartManager();
    const pid_t pid = manager->Pid();

    std::mutex lock;
    std::vector<std::string> missed;        // what the file said instead, at arrival
    std::vector<uint32_t> killedBlock;
    std::string killedLine;
    std::atomic<int> blocks{0};
    qvfake::FakeServerOptions options = Fake();
    const std::string tag = qvfake::TagText(options.tag);
    options.onDatagram = [&](const qvfake::Datagram& d) {
        if (d.command != qvfake::kAssignTask || blocks.load() >= kKillAt) return;
        const std::vector<uint32_t> tasks = qvfake::TaskBlockTasks(d);
        const std::string line = LastLineOf(qvtest::ReadFile(journal), tag);
        std::string suffix = " " + std::to_string(tasks.size());
        for (uint32_t t : tasks) suffix += " " + std::to_string(t);
        {
            std::lock_guard<std::mutex> guard(lock);
            if (line.size() < suffix.size() || line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
                missed.push_back("block" + suffix + ": the file said [" + line + "]");
            if (blocks.load() + 1 == kKillAt) {
                killedBlock = tasks;
                killedLine = line;
                // Killed as the datagram arrives: its answers go nowhere.
                ::kill(pid, SIGKILL);
            }
        }
        ++blocks;
    };
    auto fake = std::make_unique<qvfake::FakeServer>(options);
    ASSERT_TRUE(Register(*fake)) << ManagerLog();

    std::string out;
    const unsigned int handle = Submit("journal", 2000, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    ASSERT_TRUE(qvtest::WaitFor([&] { return blocks.load() >= kKillAt; }, 60s))
        << blocks.load() << " blocks\n" << ManagerLog();
    manager->Kill();
    fake.reset();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& m : missed) ADD_FAILURE() << m;
        ASSERT_FALSE(killedBlock.empty());
        EXPECT_EQ(killedLine.rfind(tag + " " + std::to_string(handle) + " ", 0), 0u) << killedLine;
    }

    // Started again on its folders: the block is kept for the server, which
    // claims it when it registers again.
    const size_t logBefore = ManagerLog().size();
    manager = StartManager();
    const std::string kept =
        "The " + std::to_string(killedBlock.size()) + " tasks of job journal that journalsrv ran are kept for it";
    EXPECT_TRUE(qvtest::WaitFor([&] { return ManagerLog().find(kept, logBefore) != std::string::npos; }, 30s))
        << ManagerLog().substr(logBefore);
    qvfake::FakeServerOptions back = Fake(handle, killedBlock);
    back.completeBlocks = false;
    qvfake::FakeServer again(back);
    ASSERT_TRUE(Register(again)) << ManagerLog().substr(logBefore);
    const std::string taken = "journalsrv runs a block of " + std::to_string(killedBlock.size()) +
                              " tasks of job journal; the block is kept";
    EXPECT_TRUE(qvtest::WaitFor([&] { return ManagerLog().find(taken, logBefore) != std::string::npos; }, 30s))
        << ManagerLog().substr(logBefore);
    EXPECT_EQ(ManagerLog().find("journalsrv runs a block of job", logBefore), std::string::npos)
        << "the claim was turned down:\n" << ManagerLog().substr(logBefore);
    again.Stop();
    EXPECT_EQ(manager->Stop(), 0);
}

}  // namespace
