// The node port shared between accounts, against the real `manager` inside
// network and mount namespaces the test makes: many readers of another
// local account read a job's "tasks" stream piece after piece while root
// asks the port a light question; and many readers that take nothing of
// their replies.
//   - Fair service: root's answer comes after at most a piece or two of
//     the readers' work, not after a piece of every reader (the order of
//     the answers is checked, not their time).
//   - Bounded memory: a reader that takes no byte of its piece costs the
//     manager a small buffer, not the piece.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "account_child.h"
#include "command_job.h"
#include "loopback_connect.h"
#include "node_port_lines.h"
#include "nr_job.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using qvnode::ReadAnswer;
using qvnode::SendAll;

#ifdef __SANITIZE_ADDRESS__
constexpr int kJobTasks = 6000;
constexpr int kReaders = 16;
constexpr int kSlowAccounts = 2;
#else
constexpr int kJobTasks = 30000;
constexpr int kReaders = 48;
constexpr int kSlowAccounts = 4;
#endif
constexpr int kSlowPerAccount = 48;
constexpr uid_t kNobody = 65534;

// The next cursor of a piece's answer ("ok", then the cursor), -1 when the
// answer is no piece.
long CursorOf(const std::string& answer)
{
    if (answer.rfind("ok ", 0) != 0)
        return -1;
    const size_t at = answer.find_first_of("0123456789", 3);
    return at == std::string::npos ? -1L : std::strtol(answer.c_str() + at, nullptr, 10);
}

// True once the test closed its end of the pipe (checked without waiting).
bool Ended(int pipe)
{
    pollfd p{pipe, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The manager's resident size in KiB.
long ResidentKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

class NodePortFair : public qvnode::NodeTreeE2E {
protected:
    // A suspended job of `tasks` waiting tasks; its node id.
    std::string SubmitJob(int tasks)
    {
        nrManagerApi2010* api = Api();
        EXPECT_NE(api, nullptr);
        if (!api)
            return "";
        nrCJob2010 job;
        job.InitPluginData();
        job.SetName("shared");
        job.SetPlugin("Command Line Tool", 300);
        job.SetUser("nobody");
        job.Job()->Flags |= NRJOB_LEAVEINQUEUE | NRJOB_SUSPENDED;
        qvexample::AddWaitingTasks(job, tasks);
        api->SetReplyLimit(120000);
        const unsigned int handle = api->SubmitJob(job, nullptr);
        EXPECT_NE(handle, NRJOB_NO_HANDLE) << api->GetLastErrorMsg();
        api->Disconnect(true);
        nrDestroyManagerApi2010(api);
        const std::string node = std::to_string(handle);
        EXPECT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 60s));
        return node;
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortFair, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortFairNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortFairNetns : public NodePortFair {};

// While readers of one local account each read the job's "tasks" stream
// piece after piece, over and over, root's "info" of the root node is
// answered after at most a few pieces of their work: root's call does not
// wait for a piece of every reader. (Counted: the pieces the readers
// received between root's question and its answer.)
TEST_F(NodePortFairNetns, OneAccountsPieceReadersDoNotQueueInFrontOfAnotherAccount)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitJob(kJobTasks);
    ASSERT_FALSE(node.empty());

    auto* pieces = static_cast<std::atomic<long>*>(
        ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pieces, MAP_FAILED);
    new (pieces) std::atomic<long>(0);
    const int port = nodePort;
    qvnode::AccountChild readers(kNobody, [&](int ended) {
        struct Reader {
            int fd;
            long cursor;
            std::string seen;
        };
        std::vector<Reader> all;
        auto ask = [&](Reader& r) {
            return SendAll(r.fd, qvnode::Line("GetMetaDataPiece", node + " tasks \"\" 0 " + std::to_string(r.cursor)));
        };
        for (int i = 0; i < kReaders; ++i) {
            const int fd = qvtest::ConnectLoopback(port);
            if (fd < 0 || !SendAll(fd, qvnode::LoginLine()) || ReadAnswer(fd).rfind("ok", 0) != 0)
                ::_exit(4);
            all.push_back({fd, 0, ""});
        }
        for (Reader& r : all)
            ask(r);
        while (!Ended(ended)) {
            std::vector<pollfd> fds;
            for (const Reader& r : all)
                fds.push_back({r.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < all.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                Reader& r = all[i];
                char buf[65536];
                const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    ::_exit(5);
                r.seen.append(buf, static_cast<size_t>(n));
                if (r.seen.find('\n') == std::string::npos)
                    continue;
                const long next = CursorOf(r.seen);
                if (next < 0)
                    ::_exit(6);
                pieces->fetch_add(1);
                r.seen.clear();
                r.cursor = next;
                ask(r);
            }
        }
    });
    ASSERT_TRUE(readers.started());
    // Every reader is under way.
    ASSERT_TRUE(qvtest::WaitFor([&] { return pieces->load() >= 2 * kReaders; }, 120s)) << pieces->load();

    const int root = qvtest::ConnectLoopback(nodePort);
    ASSERT_GE(root, 0);
    ASSERT_TRUE(SendAll(root, qvnode::LoginLine("root")));
    ASSERT_EQ(ReadAnswer(root).rfind("ok", 0), 0u);
    std::vector<long> between;
    for (int round = 0; round < 7; ++round) {
        const long before = pieces->load();
        ASSERT_TRUE(SendAll(root, qvnode::Line("GetMetaData", "/ info \"\" 0")));
        const std::string answer = ReadAnswer(root);
        between.push_back(pieces->load() - before);
        ASSERT_EQ(answer.rfind("ok", 0), 0u) << answer.substr(0, 200);
        EXPECT_NE(answer.find("info"), std::string::npos) << answer.substr(0, 200);
    }
    ::close(root);
    std::sort(between.begin(), between.end());
    std::string all;
    for (long b : between)
        all += std::to_string(b) + " ";
    // One piece being built when root asked, one built next at most, and
    // the answers already on their way: a handful, never one per reader.
    EXPECT_LE(between[between.size() / 2], 4) << "pieces received while root waited, sorted: " << all;
    EXPECT_LT(between.back(), kReaders / 4) << "pieces received while root waited, sorted: " << all;
    EXPECT_TRUE(manager->Running());
    ::munmap(pieces, sizeof(std::atomic<long>));
}

// Readers of several local accounts each ask for a piece of the job's
// "tasks" stream and take nothing of it: each costs the manager a small
// buffer, not the piece (a piece here is some 250 KiB of text), and root
// is answered meanwhile.
TEST_F(NodePortFairNetns, ReadersThatTakeNothingHoldASmallBufferEach)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitJob(kJobTasks);
    ASSERT_FALSE(node.empty());
    // A piece once, so that what a first read sets up is in place.
    ASSERT_EQ(Client({"get", node, "tasks"}).status, 0);
    const std::string piece = qvnode::Line("GetMetaDataPiece", node + " tasks \"\" 0 0");
    auto* asked = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(asked, MAP_FAILED);
    new (asked) std::atomic<int>(0);
    const long before = ResidentKiB(manager->Pid());
    const int port = nodePort;
    std::vector<std::unique_ptr<qvnode::AccountChild>> accounts;
    for (int a = 0; a < kSlowAccounts; ++a) {
        const uid_t uid = a == 0 ? kNobody : static_cast<uid_t>(40000 + a);
        accounts.push_back(std::make_unique<qvnode::AccountChild>(uid, [&](int ended) {
            std::vector<int> fds;
            for (int i = 0; i < kSlowPerAccount; ++i) {
                const int fd = qvtest::ConnectLoopback(port, nullptr, 4096);
                if (fd < 0 || !SendAll(fd, qvnode::LoginLine()) || ReadAnswer(fd).rfind("ok", 0) != 0)
                    ::_exit(4);
                fds.push_back(fd);
            }
            for (int fd : fds)
                SendAll(fd, piece);
            // Each reply has begun to come: the manager built it.
            for (int fd : fds) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 60000) != 1)
                    ::_exit(5);
                asked->fetch_add(1);
            }
            while (!Ended(ended))
                ::usleep(20 * 1000);
        }));
        ASSERT_TRUE(accounts.back()->started());
    }
    const int slow = kSlowAccounts * kSlowPerAccount;
    ASSERT_TRUE(qvtest::WaitFor([&] { return asked->load() == slow; }, 120s)) << asked->load();
    // The last replies are written out as far as the sockets take them.
    std::this_thread::sleep_for(500ms);
    const long during = ResidentKiB(manager->Pid());
    qvnode::Ran info = Client({"get", "/", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
#ifndef __SANITIZE_ADDRESS__
    // The piece itself is some 250 KiB: a reader must cost far less. (The
    // sanitizer keeps freed memory aside for a while, so there the
    // manager's resident size says nothing of what it holds: its build
    // checks the rest.)
    const long perReader = (during - before) / slow;
    EXPECT_LT(perReader, 64) << "KiB per reader: resident " << before << " KiB before, " << during << " KiB with "
                             << slow << " readers";
#else
    (void)before;
    (void)during;
#endif
    accounts.clear();
    EXPECT_TRUE(manager->Running());
    ::munmap(asked, sizeof(std::atomic<int>));
}

}  // namespace
