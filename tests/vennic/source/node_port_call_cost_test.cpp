// The cost of one node call, against the real `manager` inside network and
// mount namespaces the test makes: while another local account repeats an
// expensive call (the job list with a filter over jobs of big details, a
// big details write), root's light question on the node port is answered
// within a small multiple of its time with nothing else running; and a
// small write of one account is answered while another account's big
// write is still under way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "account_child.h"
#include "loopback_connect.h"
#include "manager_uploads.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "rcApi/rcParam.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using qvnode::BigText;
using qvnode::OwnJob;
using qvnode::ReadAnswer;
using qvnode::SendAll;

#ifdef __SANITIZE_ADDRESS__
constexpr int kJobs = 8;
constexpr size_t kDetailsBytes = 1 << 20;
constexpr size_t kWriteBytes = 1 << 20;
#else
constexpr int kJobs = 24;
constexpr size_t kDetailsBytes = 2 << 20;
constexpr size_t kWriteBytes = 4 << 20;
#endif
constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kBigWriteBytes = size_t(4) << 20;
#else
constexpr size_t kBigWriteBytes = size_t(16) << 20;
#endif

// The jobs of the job list and archive cases and their details: kJobs of
// kDetailsBytes, or as QV_CALL_COST_JOBS and QV_CALL_COST_DETAILS_KIB ask
// (a run by hand at a larger scale, bench/README.md).
int Jobs()
{
    const char* text = std::getenv("QV_CALL_COST_JOBS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kJobs;
}
size_t DetailsBytes()
{
    const char* text = std::getenv("QV_CALL_COST_DETAILS_KIB");
    return text != nullptr && std::atoi(text) > 0 ? static_cast<size_t>(std::atoi(text)) << 10 : kDetailsBytes;
}
constexpr int kRounds = 15;
constexpr int kConnections = 3;

// A record shared with the test's children, which write into it: made in
// memory mapped for all of them; null when it could not be mapped.
template <class T>
T* MapShared()
{
    void* at = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : new (at) T();
}

// True once the test closed its end of the pipe (checked without waiting).
bool Ended(int pipe)
{
    pollfd p{pipe, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

class NodePortCallCost : public qvnode::NodeTreeE2E {
protected:
    // `count` jobs of nobody, each with `bytes` of text details (none when
    // 0); their ids.
    std::vector<std::string> MakeJobs(int count, size_t bytes)
    {
        const std::string file = dir.file("details.txt");
        std::string text;
        text.reserve(bytes);
        while (text.size() < bytes)
            text += "frame range 1-100 step 1 output /render/out.#### ";
        EXPECT_TRUE(qvtest::WriteFile(file, text));
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            qvnode::Ran made = Client({"create", "/jobs", "big" + std::to_string(i)}, "nobody");
            EXPECT_EQ(made.status, 0) << made.err;
            if (made.status != 0)
                break;
            ids.push_back(made.out.substr(0, made.out.find('\n')));
            if (bytes == 0)
                continue;
            qvnode::Ran set = Client({"set", ids.back(), "details", "@" + file}, "nobody");
            EXPECT_EQ(set.status, 0) << set.err;
        }
        return ids;
    }

    // Root's "info" of the root node, `kRounds` times on one connection:
    // the median time to its answer in microseconds (-1 when one failed).
    long RootMedianMicros()
    {
        const int root = qvtest::ConnectLoopback(nodePort);
        if (root < 0 || !SendAll(root, qvnode::LoginLine("root")) || ReadAnswer(root).rfind("ok", 0) != 0)
            return -1;
        std::vector<long> waits;
        for (int round = 0; round < kRounds; ++round) {
            // Spread over some of the other account's calls.
            std::this_thread::sleep_for(20ms);
            const auto start = std::chrono::steady_clock::now();
            if (!SendAll(root, qvnode::Line("GetMetaData", "/ info \"\" 0")))
                break;
            const std::string answer = ReadAnswer(root);
            if (answer.rfind("ok", 0) != 0)
                break;
            waits.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                    .count()));
        }
        ::close(root);
        if (waits.size() != static_cast<size_t>(kRounds))
            return -1;
        std::sort(waits.begin(), waits.end());
        return waits[waits.size() / 2];
    }

    // Root's median while nobody repeats `line` on the node port, each
    // answer "ok" (or, with `refusalsToo`, "error" as well); nobody's
    // answers are counted in `calls`.
    long RootMedianWhileRepeated(const std::function<std::string()>& makeLine, long& calls,
                                 bool refusalsToo = false)
    {
        auto* done = MapShared<std::atomic<long>>();
        EXPECT_NE(done, nullptr);
        if (done == nullptr)
            return -1;
        const int port = nodePort;
        long median = -1;
        {
            qvnode::AccountChild other(kNobody, [&](int ended) {
                // Some connections, each with a call always asked: one
                // call of the account waits whenever one runs.
                std::vector<int> fds;
                for (int i = 0; i < kConnections; ++i) {
                    const int fd = qvtest::ConnectLoopback(port);
                    if (fd < 0 || !SendAll(fd, qvnode::LoginLine()) || ReadAnswer(fd).rfind("ok", 0) != 0)
                        ::_exit(4);
                    fds.push_back(fd);
                }
                const std::string line = makeLine();
                if (line.empty())
                    ::_exit(7);
                for (int fd : fds)
                    if (!SendAll(fd, line))
                        ::_exit(5);
                std::vector<std::string> seen(fds.size());
                while (!Ended(ended)) {
                    std::vector<pollfd> polls;
                    for (int fd : fds)
                        polls.push_back({fd, POLLIN, 0});
                    if (::poll(polls.data(), polls.size(), 100) <= 0)
                        continue;
                    for (size_t i = 0; i < fds.size(); ++i) {
                        if (polls[i].revents == 0)
                            continue;
                        char buf[65536];
                        const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                        if (n <= 0)
                            ::_exit(5);
                        seen[i].append(buf, static_cast<size_t>(n));
                        if (seen[i].find('\n') == std::string::npos)
                            continue;
                        if (seen[i].rfind("ok", 0) != 0 && !(refusalsToo && seen[i].rfind("error", 0) == 0))
                            ::_exit(6);
                        seen[i].clear();
                        done->fetch_add(1);
                        if (!SendAll(fds[i], line))
                            ::_exit(5);
                    }
                }
            });
            EXPECT_TRUE(other.started());
            // The other account's calls are under way.
            EXPECT_TRUE(qvtest::WaitFor([&] { return done->load() >= 2; }, 60s));
            median = RootMedianMicros();
            calls = done->load();
        }
        ::munmap(done, sizeof(std::atomic<long>));
        return median;
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortCallCost, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortCallCostNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortCallCostNetns : public NodePortCallCost {};

// Root's wait beside its floor, generous: ten times the floor and some
// milliseconds of a loaded machine's scheduling.
void ExpectNearFloor(long floor, long during, long calls, const char* what)
{
    EXPECT_GT(calls, 0) << what << ": the other account's calls failed";
    ASSERT_GT(floor, 0);
    ASSERT_GT(during, 0) << what;
    std::printf("%s: root's median wait %ld us, floor %ld us\n", what, during, floor);
    EXPECT_LE(during, 10 * floor + 25000) << what << ": root's median wait " << during << " us, floor " << floor
                                          << " us";
}

// Another account's job list filtered over jobs of big details.
TEST_F(NodePortCallCostNetns, AFilterOverBigJobsDoesNotHoldRoot)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    ASSERT_EQ(MakeJobs(Jobs(), DetailsBytes()).size(), static_cast<size_t>(Jobs()));
    const long floor = RootMedianMicros();
    long calls = 0;
    const std::string filter = "<f><Comparison><or user=\"nobody\" state=\"suspended\"/></Comparison></f>";
    const std::string line =
        qvnode::Line("GetMetaData", "/jobs info " + Vennic::rcParamString::quote(filter.c_str()) + " 0");
    const long during = RootMedianWhileRepeated([&] { return line; }, calls);
    ExpectNearFloor(floor, during, calls, "job list filtered");
    EXPECT_TRUE(manager->Running());
}

// Another account's reads of the archive, whose jobs have big details.
TEST_F(NodePortCallCostNetns, AnArchiveListOverBigJobsDoesNotHoldRoot)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::vector<std::string> ids = MakeJobs(Jobs(), DetailsBytes());
    ASSERT_EQ(ids.size(), static_cast<size_t>(Jobs()));
    for (const std::string& id : ids) {
        qvnode::Ran archived = Client({"set", id, "state", "archived"});
        ASSERT_EQ(archived.status, 0) << archived.err;
    }
    ASSERT_NE(Get("/archive", "info").find("name=\"big" + std::to_string(Jobs() - 1) + "\""), std::string::npos);
    const long floor = RootMedianMicros();
    long calls = 0;
    const std::string line = qvnode::Line("GetMetaData", "/archive info \"\" 0");
    long during = RootMedianWhileRepeated([&] { return line; }, calls);
    ExpectNearFloor(floor, during, calls, "archive listed");
    const std::string children = qvnode::Line("GetChildren", "/archive");
    during = RootMedianWhileRepeated([&] { return children; }, calls);
    ExpectNearFloor(floor, during, calls, "archive's children");
    EXPECT_TRUE(manager->Running());
}

// Another account's job list with a filter written to be costly: many
// attributes, many terms (refused or answered, either way within bounds).
TEST_F(NodePortCallCostNetns, CostlyFiltersDoNotHoldRoot)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    ASSERT_EQ(MakeJobs(Jobs(), 0).size(), static_cast<size_t>(Jobs()));
    const long floor = RootMedianMicros();
    auto listLine = [](const std::string& filter) {
        return qvnode::Line("GetMetaData", "/jobs info " + Vennic::rcParamString::quote(filter.c_str()) + " 0");
    };
    std::string attributes = "<f><Comparison><and";
    for (int i = 0; attributes.size() < 60000; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    attributes += " user=\"nobody\"/></Comparison></f>";
    long calls = 0;
    long during = RootMedianWhileRepeated([&] { return listLine(attributes); }, calls, true);
    ExpectNearFloor(floor, during, calls, "filter of many attributes");
    std::string terms = "<f><Comparison><or>";
    for (int i = 0; terms.size() < 4000000; ++i)
        terms += "<and name=\"x" + std::to_string(i) + "\"/>";
    terms += "</or></Comparison></f>";
    during = RootMedianWhileRepeated([&] { return listLine(terms); }, calls, true);
    ExpectNearFloor(floor, during, calls, "filter of many terms");
    EXPECT_TRUE(manager->Running());
}

// Another account's big writes and whole reads, over and over, of a job it
// made: the job's "details" written whole, and read whole.
TEST_F(NodePortCallCostNetns, BigDetailsWritesAndWholeReadsDoNotHoldRoot)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    // The client as a copy the other account can run (the build tree may be
    // closed to it).
    const std::string client = qvtest::ProgramFor("nobody", qvnode::kClient);
    ASSERT_FALSE(client.empty());
    const std::string create = client + " 127.0.0.1:" + std::to_string(nodePort) + " create /jobs written";
    const int port = nodePort;
    const long floor = RootMedianMicros();
    auto write = [&](const std::string& node) {
        return qvnode::Line("SetMetaData",
                            node + " details " + Vennic::rcParamString::quote(BigText(kWriteBytes).c_str()));
    };
    long calls = 0;
    long during = RootMedianWhileRepeated(
        [&] {
            const std::string node = OwnJob(create);
            return node.empty() ? node : write(node);
        },
        calls);
    ExpectNearFloor(floor, during, calls, "details written");
    // In the other account: a job of its own with big details written once;
    // its node id ("" when it could not be made).
    auto ownJobWithBigDetails = [&] {
        const std::string node = OwnJob(create);
        if (node.empty())
            return node;
        const int fd = qvtest::ConnectLoopback(port);
        const bool written = fd >= 0 && SendAll(fd, qvnode::LoginLine()) && ReadAnswer(fd).rfind("ok", 0) == 0 &&
                             SendAll(fd, write(node)) && ReadAnswer(fd).rfind("ok", 0) == 0;
        if (fd >= 0)
            ::close(fd);
        return written ? node : std::string();
    };
    during = RootMedianWhileRepeated(
        [&] {
            // The details once, then the reads.
            const std::string node = ownJobWithBigDetails();
            const bool written = !node.empty();
            return written ? qvnode::Line("GetMetaData", node + " details \"\" 0") : std::string();
        },
        calls);
    ExpectNearFloor(floor, during, calls, "details read whole");
    // A small "info" write of a job whose details are big: the job is
    // fetched and stored whole.
    during = RootMedianWhileRepeated(
        [&] {
            const std::string node = ownJobWithBigDetails();
            const bool written = !node.empty();
            return written ? qvnode::Line("SetMetaData", node + " info " +
                                                             Vennic::rcParamString::quote(
                                                                 "<info><priority>5</priority></info>"))
                           : std::string();
        },
        calls);
    ExpectNearFloor(floor, during, calls, "small info write of a big job");
    EXPECT_TRUE(manager->Running());
}

// True once the server has read every byte sent on the connection `fd`
// (its end of the connection holds nothing unread), within a minute.
bool ServerReadAll(int fd, int serverPort)
{
    sockaddr_storage mine{};
    socklen_t length = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0)
        return false;
    const int port = ntohs(mine.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(mine).sin6_port
                                                      : reinterpret_cast<sockaddr_in&>(mine).sin_port);
    char local[8], remote[8];
    std::snprintf(local, sizeof local, ":%04X", serverPort);
    std::snprintf(remote, sizeof remote, ":%04X", port);
    const auto endsWith = [](const std::string& text, const char* end) {
        const size_t n = std::strlen(end);
        return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
    };
    return qvtest::WaitFor([&] {
        long unread = -1;
        qvnode::ForEachTcpRow([&](const qvnode::TcpRow& row) {
            if (endsWith(row.local, local) && endsWith(row.remote, remote))
                unread = row.unread;
        });
        return unread == 0;
    }, 60s);
}

// Mallory (nobody) writes big details of her job; once the node port has
// read her line and her call runs, bob (daemon) writes a few bytes of his
// own job's "info". Both calls take
// the long lane (a write of a job's info fetches and stores the whole job),
// and bob's is answered while mallory's is still under way. (With one
// worker on that lane, bob's small write waited for the whole of her big
// one.)
TEST_F(NodePortCallCostNetns, ASmallWriteIsNotHeldBehindAnotherAccountsBigWrite)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    struct Shared {
        std::atomic<int> answers{0};
        std::atomic<int> bobReady{0};   // bob's job made (1), or failed (-1)
        std::atomic<int> sent{0};       // mallory's line went whole
        std::atomic<int> malloryOrder{0};
        std::atomic<int> bobOrder{0};
        char malloryAnswer[64] = {};
        char bobAnswer[64] = {};
    };
    auto* shared = MapShared<Shared>();
    ASSERT_NE(shared, nullptr);
    const int port = nodePort;
    // Each answer takes its place, first come first.
    const auto keep = [shared](char* into, std::atomic<int>& order, const std::string& answer) {
        std::snprintf(into, 64, "%s", answer.substr(0, answer.find('\n')).c_str());
        order.store(++shared->answers);
    };
    const auto create = [&](const char* account, const char* name) {
        const std::string client = qvtest::ProgramFor(account, qvnode::kClient);
        EXPECT_FALSE(client.empty()) << account;
        return client + " 127.0.0.1:" + std::to_string(nodePort) + " create /jobs " + name;
    };
    const std::string bobCreate = create("daemon", "bobs");
    const std::string malloryCreate = create("nobody", "mallorys");
    {
        qvnode::AccountChild bob(kDaemon, [&](int) {
            const std::string node = OwnJob(bobCreate);
            const int fd = node.empty() ? -1 : qvtest::ConnectLoopback(port);
            if (fd < 0 || !SendAll(fd, qvnode::LoginLine("bob")) || ReadAnswer(fd).rfind("ok", 0) != 0) {
                shared->bobReady.store(-1);
                return;
            }
            shared->bobReady.store(1);
            while (shared->sent.load() == 0)
                std::this_thread::sleep_for(1ms);
            const std::string info = Vennic::rcParamString::quote("<info><priority>7</priority></info>");
            SendAll(fd, qvnode::Line("SetMetaData", node + " info " + info));
            keep(shared->bobAnswer, shared->bobOrder, ReadAnswer(fd));
            ::close(fd);
        });
        ASSERT_TRUE(bob.started());
        ASSERT_TRUE(qvtest::WaitFor([&] { return shared->bobReady.load() != 0; }, 60s));
        ASSERT_EQ(shared->bobReady.load(), 1) << "bob's job could not be made";
        qvnode::AccountChild mallory(kNobody, [&](int) {
            const std::string node = OwnJob(malloryCreate);
            const int fd = node.empty() ? -1 : qvtest::ConnectLoopback(port);
            if (fd < 0 || !SendAll(fd, qvnode::LoginLine("mallory")) || ReadAnswer(fd).rfind("ok", 0) != 0) {
                keep(shared->malloryAnswer, shared->malloryOrder, "(no job or login)");
                return;
            }
            const std::string line = qvnode::Line(
                "SetMetaData", node + " details " + Vennic::rcParamString::quote(BigText(kBigWriteBytes).c_str()));
            const bool sent = SendAll(fd, line) && ServerReadAll(fd, port);
            // Her call is taken once its line is read.
            std::this_thread::sleep_for(100ms);
            shared->sent.store(1);
            keep(shared->malloryAnswer, shared->malloryOrder, sent ? ReadAnswer(fd) : "(not sent)");
            ::close(fd);
        });
        ASSERT_TRUE(mallory.started());
        EXPECT_TRUE(qvtest::WaitFor([&] { return shared->answers.load() == 2; }, 120s));
    }
    EXPECT_EQ(std::string(shared->malloryAnswer).rfind("ok", 0), 0u) << shared->malloryAnswer;
    EXPECT_EQ(std::string(shared->bobAnswer).rfind("ok", 0), 0u) << shared->bobAnswer;
    EXPECT_LT(shared->bobOrder.load(), shared->malloryOrder.load())
        << "bob's small write was answered after mallory's big one";
    ::munmap(shared, sizeof(Shared));
    EXPECT_TRUE(manager->Running());
}


// The elements of mallory's job, whose printing for a whole fetch takes a
// second or more (a tenth of them in the sanitizer build, as slow).
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kFetchedElements = 300000;
#else
constexpr size_t kFetchedElements = 3000000;
#endif

// A plain data answer of the manager port whole: its line ("251 <length>")
// into `line`, and its bytes (fewer when the connection ended first).
std::string ReadDataAnswer(int fd, std::string& line)
{
    line = qvtest::ReadLine(fd);
    const size_t space = line.find(' ');
    if (line.rfind("251 ", 0) != 0 || space == std::string::npos)
        return "";
    std::string bytes(std::strtoull(line.c_str() + space + 1, nullptr, 10), '\0');
    size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < bytes.size() && ::poll(&p, 1, 60000) > 0) {
        const ssize_t n = ::recv(fd, &bytes[got], bytes.size() - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A job of the account's own made on the manager port; its handle as the
// manager wrote it ("" when the upload failed).
std::string UploadedJob(int port, const std::string& upload)
{
    const std::string reply = qvnode::Upload(port, "new job N", upload);
    return reply.rfind("201 ", 0) == 0 ? reply.substr(4) : "";
}

// Mallory (nobody) fetches her job whole on the manager port ("get job",
// what the client library's GetJob sends): its details are millions of
// empty elements, a compressed upload of some KB, and the manager prints
// them all for the answer. Once her line is read and her call under way,
// bob (daemon) fetches his small job the same way: his answer comes whole
// before the first byte of hers, in a small part of her call's time.
// (Printed under JobLock, her job held his fetch, the main loop and every
// other session for the whole printing.)
TEST_F(NodePortCallCostNetns, AWholeFetchOfABigJobDoesNotHoldAnotherAccountsSmallOne)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    struct Shared {
        std::atomic<int> answers{0};
        std::atomic<int> bobReady{0};  // bob's job made and his connection in (1), or failed (-1)
        std::atomic<int> sent{0};      // mallory's request read by the manager
        std::atomic<int> malloryOrder{0};
        std::atomic<int> bobOrder{0};
        std::atomic<long> malloryMicros{0};  // from her request to her first byte
        std::atomic<long> bobMicros{0};      // from his request to his whole answer
        std::atomic<size_t> malloryBytes{0};
        std::atomic<size_t> bobBytes{0};
        std::atomic<size_t> malloryElements{0};  // empty elements in her answer
        char malloryLine[64] = {};
        char bobLine[64] = {};
    };
    auto* shared = MapShared<Shared>();
    ASSERT_NE(shared, nullptr);
    const int port = mport;
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    };
    // Made here: as another account a child may not read the checkout.
    const std::string big =
        qvnode::Framed(qvnode::JobDocument("mallorys", qvnode::EmptyElements(kFetchedElements)) + '\0');
    const std::string small = qvnode::JobDocument("bobs", qvnode::EmptyElements(10)) + '\0';
    {
        qvnode::AccountChild bob(kDaemon, [&](int) {
            const std::string handle = UploadedJob(port, small);
            const int fd = handle.empty() ? -1 : qvtest::ConnectLoopback(port);
            if (fd < 0 || !SendAll(fd, "new login\r\n") || qvtest::ReadLine(fd).rfind("200", 0) != 0) {
                shared->bobReady.store(-1);
                return;
            }
            shared->bobReady.store(1);
            while (shared->sent.load() == 0)
                std::this_thread::sleep_for(1ms);
            const auto start = std::chrono::steady_clock::now();
            std::string line = "(not sent)";
            std::string bytes;
            if (SendAll(fd, "get job " + handle + "\r\n"))
                bytes = ReadDataAnswer(fd, line);
            shared->bobMicros.store(since(start));
            shared->bobOrder.store(++shared->answers);
            shared->bobBytes.store(bytes.size());
            std::snprintf(shared->bobLine, sizeof shared->bobLine, "%s", line.c_str());
            ::close(fd);
        });
        ASSERT_TRUE(bob.started());
        ASSERT_TRUE(qvtest::WaitFor([&] { return shared->bobReady.load() != 0; }, 60s));
        ASSERT_EQ(shared->bobReady.load(), 1) << "bob's job could not be made";
        qvnode::AccountChild mallory(kNobody, [&](int) {
            const std::string handle = UploadedJob(port, big);
            // Her answer uncompressed: its first byte goes as soon as her
            // job is printed.
            const int fd = handle.empty() ? -1 : qvtest::ConnectLoopback(port);
            if (fd < 0 || !SendAll(fd, "new login\r\n") || qvtest::ReadLine(fd).rfind("200", 0) != 0 ||
                !SendAll(fd, "set compress off\r\n") || qvtest::ReadLine(fd).rfind("201", 0) != 0) {
                std::snprintf(shared->malloryLine, sizeof shared->malloryLine, "(no job, login or plain answers)");
                shared->malloryOrder.store(++shared->answers);
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            const bool sent = SendAll(fd, "get job " + handle + "\r\n") && ServerReadAll(fd, port);
            // Her call is taken once its line is read.
            std::this_thread::sleep_for(100ms);
            shared->sent.store(1);
            pollfd p{fd, POLLIN, 0};
            const bool came = sent && ::poll(&p, 1, 120000) > 0;
            shared->malloryMicros.store(since(start));
            shared->malloryOrder.store(++shared->answers);
            std::string line = came ? "" : "(no answer)";
            const std::string bytes = came ? ReadDataAnswer(fd, line) : std::string();
            size_t elements = 0;
            for (size_t at = bytes.find("<a />"); at != std::string::npos; at = bytes.find("<a />", at + 5))
                ++elements;
            shared->malloryElements.store(elements);
            shared->malloryBytes.store(bytes.size());
            std::snprintf(shared->malloryLine, sizeof shared->malloryLine, "%s", line.c_str());
            ::close(fd);
        });
        ASSERT_TRUE(mallory.started());
        EXPECT_TRUE(qvtest::WaitFor([&] { return shared->answers.load() == 2 && shared->malloryBytes.load() > 0; },
                                    120s));
    }
    std::printf("mallory's job of %zu elements: %zu bytes, first byte after %ld us; bob's small job: %zu bytes, "
                "whole after %ld us; load average %s\n",
                kFetchedElements, shared->malloryBytes.load(), shared->malloryMicros.load(), shared->bobBytes.load(),
                shared->bobMicros.load(), qvtest::ReadFile("/proc/loadavg").c_str());
    // Both answers came whole (each line names the length read), hers with
    // every element of her job.
    const std::string malloryLine = shared->malloryLine;
    const std::string bobLine = shared->bobLine;
    EXPECT_EQ(malloryLine.substr(4), std::to_string(shared->malloryBytes.load())) << malloryLine;
    EXPECT_EQ(bobLine.substr(4), std::to_string(shared->bobBytes.load())) << bobLine;
    EXPECT_EQ(shared->malloryElements.load(), kFetchedElements) << "mallory's answer is not her whole job";
    EXPECT_LT(shared->bobOrder.load(), shared->malloryOrder.load())
        << "bob's small job came after the first byte of mallory's big one";
    // The order alone may hold even when bob waited for her printing (her
    // first byte goes some time after it ends): his wait is measured
    // against her call's, which it overlaps.
    EXPECT_LT(shared->bobMicros.load() * 3, shared->malloryMicros.load())
        << "bob's small job waited for most of mallory's call";
    ::munmap(shared, sizeof(Shared));
    EXPECT_TRUE(manager->Running());
}

}  // namespace
