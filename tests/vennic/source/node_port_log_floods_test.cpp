// Floods of requests that each make the real `manager` log a line, inside
// network and mount namespaces the test makes: questions about a job that
// does not exist on the node port, logins on it, requests the manager
// port does not recognise (the node protocol sent to it), and another
// account's changes of root's job refused on the manager port. Each kind
// leaves a few lines and a count, not a line per request, so the log does
// not rotate and its earlier lines stay; a request the manager port does
// not recognise is logged by its word, without the fields that follow it;
// a refusal names the account and its address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "account_child.h"
#include "loopback_connect.h"
#include "manager_uploads.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr int kUnknownJobRequests = 4000;
constexpr int kLogins = 200;
constexpr int kRefusedChanges = 4000;
#else
constexpr int kUnknownJobRequests = 20000;
constexpr int kLogins = 500;
constexpr int kRefusedChanges = 20000;
#endif
constexpr int kBadManagerRequests = 2000;
constexpr uid_t kMallory = 65534;
// The log rotates beyond this size (set in the test's settings).
constexpr int kLogLimit = 262144;

int Lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Sends `count` copies of `line` on `fd`, in batches, reading the answers
// (one line each, ending with `end`) as they come; the answers read.
int Pipelined(int fd, const std::string& line, int count, char end = '\n')
{
    int answered = 0;
    std::string batch;
    for (int sent = 0; sent < count;) {
        batch.clear();
        const int n = std::min(200, count - sent);
        for (int i = 0; i < n; ++i)
            batch += line;
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
            return answered;
        sent += n;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (answered < sent && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[65536];
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0)
                return answered;
            answered += static_cast<int>(std::count(buf, buf + got, end));
        }
    }
    return answered;
}

class NodePortLogFloods : public qvnode::NodeTreeE2E {
protected:
    // The manager as StartLoopbackManager starts it, with the example's
    // log levels (no debug lines) and a small rotation size.
    void StartManager()
    {
        ::setenv("VENNICD_CONFIG", "", 1);
        // The tallies' counts come within a second.
        ::setenv("QV_PEER_LOG_INTERVAL_MS", "500", 1);
        WriteSettings();
        std::string settings = qvtest::ReadFile(root + "Network/quorvel.xml");
        const std::string debug = "<LogDebug>1</LogDebug>";
        settings.replace(settings.find(debug), debug.size(), "<LogDebug>0</LogDebug>");
        const std::string size = "<LogMaxFileSize>10485760</LogMaxFileSize>";
        settings.replace(settings.find(size), size.size(),
                         "<LogMaxFileSize>" + std::to_string(kLogLimit) + "</LogMaxFileSize>");
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", settings));
        std::string cfg = qvtest::ReadFile(qvnode::kSample);
        cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\nNodeIP = 127.0.0.1\n");
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
        manager = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager},
                                                 dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(NodeServerServing()) << Log();
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortLogFloods, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortLogFloodsNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortLogFloodsNetns : public NodePortLogFloods {};

TEST_F(NodePortLogFloodsNetns, FloodsOfLoggedRequestsLeaveAFewLinesAndRotateNothing)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    std::this_thread::sleep_for(1s);  // the start's own lines are written
    const int before = Lines(Log());

    // Questions about a job that does not exist, on one connection.
    {
        const int fd = qvtest::ConnectLoopback(nodePort);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(Pipelined(fd, qvnode::LoginLine(), 1), 1);
        EXPECT_EQ(Pipelined(fd, qvnode::Line("GetMetaData", "999999 info \"\" 0"), kUnknownJobRequests),
                  kUnknownJobRequests);
        ::close(fd);
    }
    // Logins, a connection each.
    for (int i = 0; i < kLogins; ++i) {
        const int fd = qvtest::ConnectLoopback(nodePort);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Pipelined(fd, qvnode::LoginLine("alice"), 1), 1);
        ::close(fd);
    }
    // The node protocol's login sent to the manager port, over and over.
    {
        const int fd = qvtest::ConnectLoopback(mport);
        ASSERT_GE(fd, 0);
        const std::string login = qvnode::LoginLine("alice");
        // Each line is answered with one reply line ending in CR LF.
        EXPECT_EQ(Pipelined(fd, login, kBadManagerRequests), kBadManagerRequests);
        ::close(fd);
    }
    // The node port still answers, and the counts are posted.
    qvnode::Ran info = Client({"get", "/", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    std::this_thread::sleep_for(500ms);

    const std::string log = Log();
    const int added = Lines(log) - before;
    EXPECT_LE(added, 300) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_FALSE(std::filesystem::exists(root + "Network/quorvel.log.1")) << "the log rotated";
    // The request the manager port did not recognise is named by its word.
    EXPECT_NE(log.find("Request not recognised from 127.0.0.1: sync"), std::string::npos) << log.substr(0, 3000);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("not recognised") != std::string::npos) {
            EXPECT_EQ(line.find("StrUserName"), std::string::npos) << line;
            EXPECT_EQ(line.find("alice"), std::string::npos) << line;
        }
    EXPECT_TRUE(manager->Running());
}

// Mallory changes root's job on the manager port, over and over on one
// connection: each change is refused, and the refusals are tallied under
// her account. The lines written before the flood stay in the live log
// (which does not rotate), the first refusals name her account and
// address in full, and a count line gives how many more came, with the
// first and the latest. (Each refusal had a line of its own: some 15 000
// lines a second, the log rotated out in well under a minute.)
TEST_F(NodePortLogFloodsNetns, RefusalsOfOneAccountFoldIntoATallyAndTheLogKeepsItsEarlierLines)
{
    VENNIC_NAMESPACE_ONLY();
    StartManager();
    const std::string made = qvnode::Upload(mport, "new job N", qvnode::JobDocument("rootjob", "") + '\0');
    ASSERT_EQ(made.rfind("201 ", 0), 0u) << made;
    const std::string handle = made.substr(4);
    // A line of the log before the flood.
    {
        const int fd = qvtest::ConnectLoopback(mport);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(Pipelined(fd, "new login\r\n", 1), 1);
        EXPECT_EQ(Pipelined(fd, "marker-before-the-flood\r\n", 1), 1);
        ::close(fd);
    }
    const std::string marker = "Request not recognised from 127.0.0.1: marker-before-the-flood";
    ASSERT_TRUE(qvtest::WaitFor([&] { return Log().find(marker) != std::string::npos; }, 5s)) << Log();

    auto* answered = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(answered, MAP_FAILED);
    new (answered) std::atomic<int>(-1);
    {
        const int port = mport;
        qvnode::AccountChild mallory(kMallory, [&](int) {
            const int fd = qvtest::ConnectLoopback(port);
            int n = -2;
            if (fd >= 0 && Pipelined(fd, "new login\r\n", 1) == 1)
                n = Pipelined(fd, "set jobstate " + handle + " 1\r\n", kRefusedChanges);
            answered->store(n);
        });
        ASSERT_TRUE(mallory.started());
        EXPECT_TRUE(qvtest::WaitFor([&] { return answered->load() != -1; }, 120s));
    }
    EXPECT_EQ(answered->load(), kRefusedChanges);
    ::munmap(answered, sizeof(std::atomic<int>));
    const std::string tally = "more like this from uid 65534 in the last ";
    EXPECT_TRUE(qvtest::WaitFor([&] { return Log().find(tally) != std::string::npos; }, 10s))
        << Log().substr(Log().size() > 4000 ? Log().size() - 4000 : 0);

    const std::string log = Log();
    EXPECT_FALSE(std::filesystem::exists(root + "Network/quorvel.log.1")) << "the log rotated";
    EXPECT_NE(log.find(marker), std::string::npos) << "the flood took the log's earlier lines";
    EXPECT_NE(log.find("Refused: account 'nobody' (uid 65534) at 127.0.0.1 may not change job " + handle +
                       " of 'root' (manager port)"),
              std::string::npos)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_NE(log.find("the first: Refused: account 'nobody' (uid 65534) at 127.0.0.1"), std::string::npos);
    EXPECT_LE(static_cast<int>(std::count(log.begin(), log.end(), '\n')), 400);
    EXPECT_TRUE(manager->Running());
}

}  // namespace
