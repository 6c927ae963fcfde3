// The node port under one heavy reader: the real `manager` holds a job of a
// million tasks, and one client reads its "tasks" stream through the
// node_tree_client example while others use the node port. The stream
// comes in pieces, so the other clients are answered while it is read, and
// the read ends with the whole text. Everything runs inside network and
// mount namespaces of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "command_job.h"
#include "loopback_connect.h"
#include "node_port_lines.h"
#include "nr_job.h"
#include "nr_task.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer build's manager runs many times slower: a fifth of the
// tasks still makes some two hundred pieces.
constexpr int kBigJobTasks = 200000;
#else
constexpr int kBigJobTasks = 1000000;
#endif
// A job whose details hold a row per task: some 18 MB of details (4 MB in
// the sanitizer build), read in 35 (8) pieces.
#ifdef __SANITIZE_ADDRESS__
constexpr int kDetailsRows = 50000;
#else
constexpr int kDetailsRows = 200000;
#endif

// What a "tasks" text holds, read from a file line by line (the text of a
// million tasks is some 250 MB: it is never held whole here).
struct TasksText {
    bool opened = false;       // the first line is the root's start tag
    bool closed = false;       // the last line is the root's end tag
    long tasks = 0;            // "<task>" lines
    long numbersInOrder = 0;   // "<number>" lines that count on from 1
    long waiting = 0;          // "<state>waiting</state>" lines
};

TasksText ReadTasksText(const std::string& path)
{
    TasksText t;
    std::ifstream in(path);
    std::string line, last;
    bool first = true;
    while (std::getline(in, line)) {
        if (first)
            t.opened = line == "<tasks>";
        first = false;
        if (line == "<task>")
            ++t.tasks;
        else if (line == "<number>" + std::to_string(t.numbersInOrder + 1) + "</number>")
            ++t.numbersInOrder;
        else if (line == "<state>waiting</state>")
            ++t.waiting;
        last = line;
    }
    t.closed = last == "</tasks>";
    return t;
}

class NodePortBigStream : public qvnode::NodeTreeE2E {
protected:
    // A suspended job of `tasks` waiting tasks, submitted through the
    // manager API; its handle in decimal (the node id).
    // With `rows`, the job's details hold a row per task, as the command
    // tool's do: the parameter of task n is "{n}".
    std::string SubmitBigJob(int tasks, bool rows = false)
    {
        nrManagerApi2010* api = Api();
        EXPECT_NE(api, nullptr);
        if (!api)
            return "";
        nrCJob2010 job;
        if (rows) {
            qvexample::BuildCommandJob(job, "big", "nobody", "true", tasks,
                                       [](int n) { return std::to_string(n); });
            job.Job()->Flags |= NRJOB_SUSPENDED;
        } else {
            job.InitPluginData();
            job.SetName("big");
            job.SetPlugin("Command Line Tool", 300);
            job.SetUser("nobody");
            job.Job()->Flags |= NRJOB_LEAVEINQUEUE | NRJOB_SUSPENDED;
            qvexample::AddWaitingTasks(job, tasks);
        }
        // A busy machine may take minutes over a million tasks: the reply
        // is awaited that long.
        api->SetReplyLimit(600000);
        const unsigned int handle = api->SubmitJob(job, nullptr);
        EXPECT_NE(handle, NRJOB_NO_HANDLE) << api->GetLastErrorMsg();
        api->Disconnect(true);
        nrDestroyManagerApi2010(api);
        return std::to_string(handle);
    }

    // A stream of the node ("tasks" unless named) read by the client into
    // a file, in the background.
    std::unique_ptr<qve2e::Child> StartReader(const std::string& node, const std::string& out,
                                              const std::string& stream = "tasks")
    {
        return std::make_unique<qve2e::Child>(
            root,
            std::vector<std::string>{qvnode::kClient, "127.0.0.1:" + std::to_string(nodePort), "get", node, stream},
            out);
    }

    // Sends a line on a node-port connection and returns the answer's
    // first line (and whatever came with it), "" when none came in 20 s.
    static std::string Exchange(int fd, const std::string& line)
    {
        std::string got;
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return got;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Asks "get / info" and "list /" of the node port while `reading` holds;
    // the number of rounds whose answers both came before the reads ended.
    int AnsweredWhile(const std::function<bool()>& reading)
    {
        int answered = 0;
        for (int i = 0; i < 3 && reading(); ++i) {
            qvnode::Ran info = Client({"get", "/", "info"});
            EXPECT_EQ(info.status, 0) << info.err;
            EXPECT_NE(info.out.find("<info>"), std::string::npos) << info.out;
            qvnode::Ran list = Client({"list", "/"});
            EXPECT_EQ(list.status, 0) << list.err;
            EXPECT_NE(list.out.find("/jobs\tJobs\n"), std::string::npos) << list.out;
            if (reading())
                ++answered;
        }
        return answered;
    }

    std::unique_ptr<qve2e::Child> manager;
};

TEST_F(NodePortBigStream, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("NodePortBigStreamNetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup());
}

class NodePortBigStreamNetns : public NodePortBigStream {};

// While three clients read the task list of a million-task job at once,
// other clients of the node port are answered, each answer arriving before
// the reads have ended; the reads end with every task in order.
TEST_F(NodePortBigStreamNetns, OtherClientsAreAnsweredWhileAMillionTasksAreRead)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitBigJob(kBigJobTasks);
    ASSERT_FALSE(node.empty());
    // The job is filed by the manager's main loop.
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 120s));

    const std::string out = dir.file("tasks.xml");
    std::vector<std::unique_ptr<qve2e::Child>> readers;
    readers.push_back(StartReader(node, out));
    readers.push_back(StartReader(node, "/dev/null"));
    readers.push_back(StartReader(node, "/dev/null"));
    auto reading = [&] {
        return std::any_of(readers.begin(), readers.end(), [](auto& r) { return r->Running(); });
    };
    // The first piece has arrived: the reads are under way.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(out, error) > 0 || !readers[0]->Running();
    }, 60s));
    EXPECT_GE(AnsweredWhile(reading), 1) << "the reads ended before another client was answered";
    // The job's own "info" reads its record, not its million task rows.
    qvnode::Ran jobInfo = Client({"get", node, "info"});
    ASSERT_EQ(jobInfo.status, 0) << jobInfo.err;
    EXPECT_NE(jobInfo.out.find("<numTasks>" + std::to_string(kBigJobTasks) + "</numTasks>"), std::string::npos)
        << jobInfo.out;

    ASSERT_TRUE(qvtest::WaitFor([&] { return !reading(); }, 400s));
    for (auto& reader : readers)
        EXPECT_EQ(reader->Stop(), 0) << qvtest::ReadFile(out).substr(0, 400);
    const TasksText text = ReadTasksText(out);
    EXPECT_TRUE(text.opened);
    EXPECT_TRUE(text.closed);
    EXPECT_EQ(text.tasks, kBigJobTasks);
    EXPECT_EQ(text.numbersInOrder, kBigJobTasks);
    EXPECT_EQ(text.waiting, kBigJobTasks);
    EXPECT_TRUE(manager->Running());
}

// A client that asks for the whole task list of a big job in one reply (a
// client of the time before pieces) is refused at once with the reason,
// and the connection stays usable.
TEST_F(NodePortBigStreamNetns, AWholeReadOfABigTaskListIsRefusedWithTheReason)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitBigJob(20000);
    ASSERT_FALSE(node.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 120s));

    const int fd = qvtest::ConnectLoopback(nodePort);
    ASSERT_GE(fd, 0);
    auto exchange = [&](const std::string& line) { return Exchange(fd, line); };
    EXPECT_EQ(exchange(qvnode::LoginLine()).rfind("ok", 0), 0u);
    const std::string whole = exchange(qvnode::Line("GetMetaData", node + " tasks \"\" 0"));
    EXPECT_EQ(whole.rfind("error", 0), 0u) << whole.substr(0, 200);
    EXPECT_NE(whole.find("read it in pieces"), std::string::npos) << whole.substr(0, 200);
    // The same connection reads the first piece, and a cursor past the end
    // is refused.
    const std::string piece = exchange(qvnode::Line("GetMetaDataPiece", node + " tasks \"\" 0 0"));
    EXPECT_EQ(piece.rfind("ok", 0), 0u) << piece.substr(0, 200);
    EXPECT_NE(piece.find("<number>1</number>"), std::string::npos);
    const std::string past = exchange(qvnode::Line("GetMetaDataPiece", node + " tasks \"\" 0 20000"));
    EXPECT_NE(past.find("No such piece of the stream"), std::string::npos) << past.substr(0, 200);
    ::close(fd);

    // The client library reads the same stream to its end.
    qvnode::Ran read = Client({"get", node, "tasks"});
    ASSERT_EQ(read.status, 0) << read.err;
    const std::string tail = "<number>20000</number>";
    EXPECT_NE(read.out.find(tail), std::string::npos);
    EXPECT_EQ(read.out.rfind("</tasks>\n"), read.out.size() - 9);
}

// The details of a job of the command tool keep a row per task: those of
// a big job come in pieces. Another client is answered between two pieces
// of a read that has not ended, and the read then goes on; the whole text
// read by the client library holds every row in order; a read of it in one
// reply is refused with the reason, and the details' "details" text is
// answered without reading them all.
TEST_F(NodePortBigStreamNetns, TheDetailsOfABigJobAreReadInPiecesWhileOthersAreAnswered)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitBigJob(kDetailsRows, true);
    ASSERT_FALSE(node.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 120s));

    const int fd = qvtest::ConnectLoopback(nodePort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, qvnode::LoginLine()).rfind("ok", 0), 0u);
    // The next cursor of a piece's answer ("ok", then the cursor).
    auto cursorOf = [](const std::string& answer) {
        size_t at = answer.find_first_of("0123456789", 2);
        return at == std::string::npos ? -1L : std::strtol(answer.c_str() + at, nullptr, 10);
    };
    const std::string first = Exchange(fd, qvnode::Line("GetMetaDataPiece", node + " xmlDetails \"\" 0 0"));
    ASSERT_EQ(first.rfind("ok", 0), 0u) << first.substr(0, 200);
    const long next = cursorOf(first);
    EXPECT_GT(next, 0) << "the read has more pieces: " << first.substr(0, 200);
    // Between two pieces of that read, another client is answered.
    qvnode::Ran info = Client({"get", "/", "info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("<info>"), std::string::npos) << info.out;
    qvnode::Ran list = Client({"list", "/"});
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string second = Exchange(
        fd, qvnode::Line("GetMetaDataPiece", node + " xmlDetails \"\" 0 " + std::to_string(next)));
    EXPECT_EQ(second.rfind("ok", 0), 0u) << second.substr(0, 200);
    EXPECT_GT(cursorOf(second), next) << second.substr(0, 200);
    // In one reply: refused with the reason.
    const std::string whole = Exchange(fd, qvnode::Line("GetMetaData", node + " xmlDetails \"\" 0"));
    EXPECT_EQ(whole.rfind("error", 0), 0u) << whole.substr(0, 200);
    EXPECT_NE(whole.find("read it in pieces"), std::string::npos) << whole.substr(0, 200);
    ::close(fd);

    qvnode::Ran text = Client({"get", node, "details"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("<"), std::string::npos) << text.out.substr(0, 200);

    // The client library reads the pieces to the end.
    const std::string out = dir.file("details.xml");
    std::unique_ptr<qve2e::Child> reader = StartReader(node, out, "xmlDetails");
    ASSERT_TRUE(qvtest::WaitFor([&] { return !reader->Running(); }, 300s));
    EXPECT_EQ(reader->Stop(), 0) << qvtest::ReadFile(out).substr(0, 400);
    std::ifstream in(out);
    std::string line, head, last;
    long rows = 0;
    long inOrder = 0;
    while (std::getline(in, line)) {
        if (head.empty())
            head = line;
        if (line.find("<Params>") != std::string::npos) {
            ++rows;
            if (line == "                    <Params>{" + std::to_string(inOrder + 1) + "}</Params>")
                ++inOrder;
        }
        if (!line.empty())
            last = line;
    }
    EXPECT_EQ(head, "    <JobDetails>");
    EXPECT_EQ(last, "    </JobDetails>");
    EXPECT_EQ(rows, kDetailsRows);
    EXPECT_EQ(inOrder, kDetailsRows);
    EXPECT_TRUE(manager->Running());
}

}  // namespace
