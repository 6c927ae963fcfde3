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
#include "rcApi/rcResult.h"
#include "VennicClientConnection.h"
#include "VennicNodeClientAPI.h"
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

    // The owner replaces job `node` through the node port: its details
    // with a row per task, the parameter of task n being "{<prefix>n}",
    // and its task names "<prefix>n".
    void ReplaceJob(const std::string& node, int tasks, const std::string& prefix)
    {
        std::string details = "<d><TaskList>";
        std::string names;
        for (int n = 1; n <= tasks; ++n) {
            details += "<Task><Params>{" + prefix + std::to_string(n) + "}</Params></Task>";
            names += (n > 1 ? "," : "") + prefix + std::to_string(n);
        }
        details += "</TaskList></d>";
        const std::string file = dir.file("details.in");
        const std::string info = dir.file("info.in");
        std::ofstream(file) << details;
        std::ofstream(info) << "<info><tasknameList>" + names + "</tasknameList></info>";
        qvnode::Ran set = Client({"set", node, "xmlDetails", "@" + file});
        EXPECT_EQ(set.status, 0) << set.err;
        set = Client({"set", node, "info", "@" + info});
        EXPECT_EQ(set.status, 0) << set.err;
    }

    // A call on a node-port connection, its answer read as a result line:
    // false for an error (its text in `value`).
    static bool Call(int fd, const char* method, const std::string& argument, std::string& value)
    {
        const std::string answer = Exchange(fd, qvnode::Line(method, argument));
        Vennic::rcResult result;
        bool complete = false;
        for (char c : answer)
            if (!complete)
                complete = result.parse(c);
        value = complete ? result.value.text.c_str() : "(no answer)";
        return complete && !result.isError();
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
    // A whole read of it is refused at once, with the reason.
    {
        const int fd = qvtest::ConnectLoopback(nodePort);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Exchange(fd, qvnode::LoginLine()).rfind("ok", 0), 0u);
        std::string refusal;
        EXPECT_FALSE(Call(fd, "GetMetaData", node + " tasks \"\" 0", refusal));
        EXPECT_EQ(refusal, "The stream is too large for one reply; read it in pieces");
        ::close(fd);
    }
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

// A client that speaks only "GetMetaData" (of the time before pieces)
// reads the tasks and the details of a job of some thousands of tasks in
// one reply each: the same texts as the client library reads in pieces.
TEST_F(NodePortBigStreamNetns, AClientOfWholeReadsReadsAJobOfThousandsOfTasks)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    const std::string node = SubmitBigJob(5000, true);
    ASSERT_FALSE(node.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 120s));

    const int fd = qvtest::ConnectLoopback(nodePort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, qvnode::LoginLine()).rfind("ok", 0), 0u);
    for (const char* stream : {"tasks", "xmlDetails"}) {
        SCOPED_TRACE(stream);
        std::string whole;
        ASSERT_TRUE(Call(fd, "GetMetaData", node + " " + stream + " \"\" 0", whole)) << whole.substr(0, 200);
        qvnode::Ran pieces = Client({"get", node, stream});
        ASSERT_EQ(pieces.status, 0) << pieces.err;
        EXPECT_TRUE(whole == pieces.out) << whole.size() << " bytes whole, " << pieces.out.size() << " in pieces";
        EXPECT_GT(whole.size(), std::string(stream) == "tasks" ? 5000u * 200 : 5000u * 60);
    }
    std::string tasks;
    ASSERT_TRUE(Call(fd, "GetMetaData", node + " tasks \"\" 0", tasks));
    EXPECT_NE(tasks.find("<number>5000</number>"), std::string::npos);
    EXPECT_EQ(tasks.rfind("</tasks>\n"), tasks.size() - 9);
    ::close(fd);
}

// Every read of a stream in pieces is one version of the job: the job
// replaced between two pieces of its "xmlDetails" and of its "tasks", a
// piece asked with the version of the pieces before is refused with the
// reason, and the client library's read ends with the new version whole
// (it starts again by itself), never with pieces of both.
TEST_F(NodePortBigStreamNetns, AJobReplacedBetweenTwoPiecesIsNeverReadMixed)
{
    VENNIC_NAMESPACE_ONLY();
    StartLoopbackManager(manager);
    constexpr int kRows = 12000;   // some 1 MB of details: three pieces
    const std::string node = SubmitBigJob(kRows, true);
    ASSERT_FALSE(node.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"get", node, "state"}).out == "suspended"; }, 120s));

    const int fd = qvtest::ConnectLoopback(nodePort);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, qvnode::LoginLine()).rfind("ok", 0), 0u);
    const std::string changed = "The job changed while its stream was read; read it again from its start";
    int round = 0;
    for (const char* stream : {"xmlDetails", "tasks"}) {
        SCOPED_TRACE(stream);
        std::string first;
        ASSERT_TRUE(Call(fd, "GetMetaDataPiece", node + " " + stream + " \"\" 0 0 0", first)) << first.substr(0, 200);
        VennicStreamPiece piece;
        ASSERT_TRUE(piece.readReply(first)) << first.substr(0, 100);
        ASSERT_TRUE(piece.versioned);
        ASSERT_NE(piece.next, 0u);
        // A client of the time before versions sends none: its reply
        // names none either.
        std::string plain;
        ASSERT_TRUE(Call(fd, "GetMetaDataPiece", node + " " + stream + " \"\" 0 0", plain));
        VennicStreamPiece old;
        ASSERT_TRUE(old.readReply(plain));
        EXPECT_FALSE(old.versioned);
        EXPECT_EQ(old.next, piece.next);
        EXPECT_TRUE(old.data == piece.data);
        // Unchanged, the next piece of that version is served.
        std::string second;
        const std::string at = std::to_string(piece.next) + " " + std::to_string(piece.version);
        EXPECT_TRUE(Call(fd, "GetMetaDataPiece", node + " " + stream + " \"\" 0 " + at, second)) << second.substr(0, 200);
        ReplaceJob(node, kRows, "new" + std::to_string(++round) + "-");
        std::string refused;
        EXPECT_FALSE(Call(fd, "GetMetaDataPiece", node + " " + stream + " \"\" 0 " + at, refused));
        EXPECT_EQ(refused.substr(0, 200), changed);
    }
    ::close(fd);

    // The client library, the job replaced after the first piece it read.
    VennicClientConnection conn(VennicServerId(nodePort, "127.0.0.1"));
    VennicNodeClientAPI client(&conn);
    for (const char* stream : {"xmlDetails", "tasks"}) {
        SCOPED_TRACE(stream);
        const int tasks = kRows;
        const std::string prefix = "v" + std::to_string(++round) + "-";
        std::string joined;
        int pieces = 0;
        int restarts = 0;
        ASSERT_TRUE(client.readMetaData(
            node.c_str(), stream, "", 0,
            [&](const std::string& piece) {
                joined += piece;
                if (++pieces == 1)
                    ReplaceJob(node, tasks, prefix);
                return true;
            },
            [&] {
                joined.clear();
                ++restarts;
            }))
            << client.lastError();
        EXPECT_EQ(restarts, 1);
        // The new version whole: every row of it in order, none other.
        qvnode::Ran now = Client({"get", node, stream});
        ASSERT_EQ(now.status, 0) << now.err;
        EXPECT_TRUE(joined == now.out) << joined.size() << " against " << now.out.size();
        if (std::string(stream) == "xmlDetails") {
            EXPECT_NE(joined.find("<Params>{" + prefix + std::to_string(tasks) + "}</Params>"), std::string::npos);
            EXPECT_EQ(joined.find("<Params>{new"), std::string::npos);
        } else {
            EXPECT_NE(joined.find("<name>" + prefix + "1</name>"), std::string::npos);
            EXPECT_NE(joined.find("<name>" + prefix + std::to_string(tasks) + "</name>"), std::string::npos);
            EXPECT_EQ(joined.find("<name>new"), std::string::npos);
            EXPECT_EQ(joined.find("<name>Task "), std::string::npos);
        }
    }
}

// The details of a job of the command tool keep a row per task: those of
// a big job come in pieces. Another client is answered between two pieces
// of a read that has not ended, and the read then goes on; the whole text
// read by the client library holds every row in order; a read of it in one
// reply gives the same text, or is refused with the reason when it is
// longer than one reply may be, and the details' "details" text is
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
    // In one reply: whole up to the limit of one reply (16 MiB by
    // default), refused with the reason beyond it.
    std::string whole;
    const bool answered = Call(fd, "GetMetaData", node + " xmlDetails \"\" 0", whole);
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
    const std::string pieces = qvtest::ReadFile(out);
    if (pieces.size() > (std::size_t(16) << 20)) {
        EXPECT_FALSE(answered);
        EXPECT_EQ(whole, "The stream is too large for one reply; read it in pieces");
    } else {
        EXPECT_TRUE(answered) << whole.substr(0, 200);
        EXPECT_TRUE(whole == pieces) << whole.size() << " bytes whole, " << pieces.size() << " in pieces";
    }
    EXPECT_TRUE(manager->Running());
}

}  // namespace
