// Node calls served by the server library, each beside its floor, inside a
// network namespace the program creates (the client's first connect asks
// discovery, which multicasts):
//
// - "GetDisplayName" and "GetMetaData" of a 1 KiB and of a 1 MiB stream,
//   sent by the client library's node client over one connection to a
//   plug-in served by a daemon process of its own, beside a raw TCP
//   ping-pong with the same request and reply sizes against a thread of
//   that process (the floor);
// - the same with 8 client processes at once (calls per second of all 8),
//   beside 8 raw ping-pong processes.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VennicBaseServerAPI.h"
#include "VennicClientAPI.h"
#include "VennicClientConnection.h"
#include "VennicDaemonInfo.h"
#include "VennicNodeClientAPI.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerAPI.h"
#include "VennicServerContext.h"
#include "vennic_bench_netns.h"

namespace {

// Runs the node server and the raw floor server in one forked daemon process and times calls to
// both. A row of kCalls fixes the request and reply sizes for either side, so results with the
// same index can be compared. The single-connection benchmarks call from this process. The
// eight-process ones start the program again with --worker, hold every worker at a pipe until all
// have made a first call, then report the slowest worker's time. main enters the network namespace
// before it forks the daemon, so daemon, clients and workers share one loopback.
constexpr int kNodePort = 47621;
constexpr int kFloorPort = 47622;

// ------------------------------------------------------------ the daemon

class BenchPlugIn : public VennicServerAPI {
public:
    // Both values are built once, so a GetMetaData call pays for handing the value out and not for
    // filling it. 1 << 20 is 1048576 bytes, the reply size in the last row of kCalls.
    BenchPlugIn() : VennicServerAPI(nullptr), k1_(1024, 'k'), m1_(1 << 20, 'm') {}
    void fillServerInfo(VennicServerInfo&) override {}
    void getRootNode(VennicStr& id) override { id = "root"; }
    void getParentNode(const char*, VennicStr& id) override { id = "root"; }
    void createNode(const char*, const char*, int, VennicStr&) override {}
    void createNodeEx(const char*, const char*, int, VennicClipFormat&, VennicStr&) override {}
    void destroyNode(const char*) override {}
    void getChildren(const char*, VennicStrList&, VennicStrList&) override {}
    void getNodeType(const char*, int& type) override { type = 0; }
    void getNodeTypeStr(const char*, VennicStr& t) override { t = "FOLDER"; }
    void getNodeTypeFromStr(const char*, int&) override {}
    bool isClipNode(const char*) override { return false; }
    void getDisplayName(const char*, VennicStr& name) override { name = "display"; }
    void setFramePaths(const char*, VennicStrList&, VennicClipFormat&) override {}
    void getClipFormat(const char*, VennicClipFormat&) override {}
    void getMetaData(const char*, const char* stream, const char*, VennicStr& data) override
    {
        // Any stream other than "1m" gets the 1 KiB value. Passing c_str() means the length comes
        // from the terminating null, which works because the values hold only 'k' or 'm'.
        data = std::strcmp(stream, "1m") == 0 ? m1_.c_str() : k1_.c_str();
    }
    void setMetaData(const char*, const char*, const char*) override {}
    void queryMetaDataSupport(const char*, VennicStrList&) override {}

private:
    std::string k1_, m1_;
};

// Gives the next line without its newline. Bytes read past the newline stay in buffer, so a caller
// must pass the same buffer for the whole life of a connection. False means end of file or a read
// error before a full line came.
bool readLine(int fd, std::string& line, std::string& buffer)
{
    char chunk[65536];
    for (;;) {
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line.assign(buffer, 0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE would end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int listenOn(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return -1;
    return fd;
}

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
    // and the floor would measure that delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The daemon is forked without any ready signal, so the first attempts may find no listener
    // yet. 500 tries 10 ms apart wait about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        usleep(10000);
    }
    ::close(fd);
    return -1;
}

// The floor's server: a thread per connection; a request line names the
// reply's size first ("<bytes> <padding>"), the reply is that many bytes
// and a newline.
void floorServer()
{
    int listener = listenOn(kFloorPort);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([fd] {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string line, buffer, reply;
            while (readLine(fd, line, buffer)) {
                size_t size = std::strtoul(line.c_str(), nullptr, 10);
                // The reply is rebuilt only when the size changes, so repeated calls measure the
                // socket and not the filling. For "1027 ppp" strtoul stops at the space, and the
                // reply is 1027 'r' and a newline, 1028 bytes.
                if (reply.size() != size + 1) reply.assign(size, 'r').push_back('\n');
                if (!writeAll(fd, reply.data(), reply.size())) break;
            }
            ::close(fd);
        }).detach();
    }
}

[[noreturn]] void runDaemon()
{
    std::thread(floorServer).detach();
    BenchPlugIn plugIn;
    VennicDaemonInfo info;
    VennicServerContext context(kNodePort, kNodePort);
    VennicBaseServerAPI base(info, context);
    VennicNodeServerAPI::getInstance()->attachToServerContext(context);
    base.run();
    // Leaves without running static destructors or exit handlers, since the detached floor thread
    // may still be using the process.
    _exit(0);
}

// ------------------------------------------------------------ the calls

// What one call sends and receives, for the node call and for its floor.
struct Call {
    const char* name;
    const char* stream;  // null: GetDisplayName
    size_t reply;        // value bytes
};
// The position matters: benchmark arguments 0 to 2 index this table, and eightProcesses picks its
// call count by index 2. The 7 is the length of "display", which the plug-in answers.
const Call kCalls[] = {{"GetDisplayName", nullptr, 7}, {"GetMetaData1KiB", "1k", 1024}, {"GetMetaData1MiB", "1m", 1 << 20}};

// The request line the node client writes for the call (object id 0).
std::string requestLine(const Call& c)
{
    if (c.stream == nullptr) return "sync 0 GetDisplayName node\n";
    return "sync 0 " + VennicNodeClientAPI::getMetaDataParams(VennicNodeId("node"), c.stream, "", 0) + "\n";
}

std::string floorRequest(const Call& c)
{
    std::string head = std::to_string(c.reply + 3) + " ";  // "ok " and the value
    std::string line = requestLine(c);
    // Pads the floor's request to the length of the node request. For GetDisplayName the node line
    // has 27 bytes and the head "10 " has 3, so 23 'p' and the newline make 27 again. A head that
    // is already long enough gets no padding.
    if (line.size() > head.size() + 1) head.append(line.size() - head.size() - 1, 'p');
    return head + "\n";
}

struct NodeClient {
    NodeClient() : connection(VennicServerId(kNodePort, "127.0.0.1")), node(&connection) {}
    bool once(const Call& c)
    {
        std::string out;
        // A metadata value of the wrong length counts as a failure, so a truncated reply can't
        // pass as a fast one. For the display name only the call's own result is checked.
        return c.stream == nullptr ? node.getDisplayName(VennicNodeId("node"), out)
                                   : node.getMetaData(VennicNodeId("node"), c.stream, "", 0, out) &&
                                         out.size() == c.reply;
    }
    // Must stay declared before node, which is built with its address: members are constructed in
    // this order and destroyed in reverse.
    VennicClientConnection connection;
    VennicNodeClientAPI node;
};

struct FloorClient {
    // Connecting and building the request happen here, outside the timed calls. If no connection
    // was made fd is -1, and once() then returns false.
    FloorClient(const Call& c) : fd(connectTo(kFloorPort)), request(floorRequest(c)) {}
    ~FloorClient() { ::close(fd); }
    bool once()
    {
        std::string line;
        return writeAll(fd, request.data(), request.size()) && readLine(fd, line, buffer);
    }
    int fd;
    std::string request, buffer;
};

void BM_NodeCall(benchmark::State& state)
{
    const Call& c = kCalls[state.range(0)];
    state.SetLabel(c.name);
    NodeClient client;
    // One untimed call first, so that connecting and the discovery it triggers stay out of the
    // measurement.
    if (!client.once(c)) state.SkipWithError(client.node.lastError().c_str());
    for (auto _ : state)
        if (!client.once(c)) state.SkipWithError(client.node.lastError().c_str());
    state.SetItemsProcessed(state.iterations());
}
// Real time, because most of a call is spent waiting for another process, which this thread's CPU
// time would leave out.
BENCHMARK(BM_NodeCall)->DenseRange(0, 2)->UseRealTime();

void BM_FloorPingPong(benchmark::State& state)
{
    const Call& c = kCalls[state.range(0)];
    state.SetLabel(c.name);
    FloorClient client(c);
    for (auto _ : state)
        if (!client.once()) state.SkipWithError("floor ping-pong failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloorPingPong)->DenseRange(0, 2)->UseRealTime();

// ------------------------------------------------------------ 8 processes

constexpr int kProcesses = 8;

// A worker process: "--worker node|floor <call> <count>". It makes its
// connection, says "r", waits for one byte, makes count calls and writes
// the seconds they took.
int runWorker(char** argv)
{
    const Call& c = kCalls[std::atoi(argv[3])];
    long count = std::atol(argv[4]);
    bool node = std::strcmp(argv[2], "node") == 0;
    std::unique_ptr<NodeClient> nc;
    std::unique_ptr<FloorClient> fc;
    if (node) {
        // A worker is a freshly executed program that main hands over before its own
        // VennicClientInit, so it has to start the client library itself.
        VennicClientInit();
        nc.reset(new NodeClient);
        if (!nc->once(c)) return 2;
    } else {
        fc.reset(new FloorClient(c));
        if (!fc->once()) return 2;
    }
    // Standard output is a pipe here and therefore fully buffered. Without the flush the "r" would
    // stay in this process while the parent waits for it and the worker waits for the parent.
    std::fputs("r\n", stdout);
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1) return 3;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i)
        if (!(node ? nc->once(c) : fc->once())) return 4;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f\n", seconds);
    std::fflush(stdout);
    // The client goes first, so its connection is not destroyed after the library has been shut
    // down.
    nc.reset();
    if (node) VennicClientUninit();
    return 0;
}

// Starts the workers, lets them go together and answers the longest time
// (all calls are done by then); negative on failure.
double runWorkers(const char* kind, int call, long count)
{
    struct Worker {
        pid_t pid;
        int in, out;
    };
    std::vector<Worker> workers;
    const std::string self = vbench::self();
    for (int i = 0; i < kProcesses; ++i) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            std::string callText = std::to_string(call), countText = std::to_string(count);
            execl(self.c_str(), self.c_str(), "--worker", kind, callText.c_str(), countText.c_str(), nullptr);
            _exit(127);
        }
        // Closed before the next fork, so no later worker inherits this write end. A worker that
        // dies then shows up as end of file in readText instead of leaving the parent waiting.
        close(toChild[0]);
        close(fromChild[1]);
        workers.push_back({pid, toChild[1], fromChild[0]});
    }
    auto readText = [](int fd) {
        std::string text;
        char ch;
        while (::read(fd, &ch, 1) == 1 && ch != '\n') text += ch;
        return text;
    };
    bool ok = true;
    // readText stands on the left of && so that every worker's first line is consumed even after a
    // failure; otherwise the loop below would take an "r" for a time.
    for (Worker& w : workers) ok = readText(w.out) == "r" && ok;
    for (Worker& w : workers) ok = ::write(w.in, "g", 1) == 1 && ok;
    double longest = 0;
    for (Worker& w : workers) {
        std::string t = readText(w.out);
        if (t.empty()) ok = false;
        // The workers are released almost together, so the slowest one's time stands for the whole
        // span. If it is 1 s with 2000 calls each, 8 workers made 16000 calls per second.
        longest = std::max(longest, std::atof(t.c_str()));
        int status = 0;
        waitpid(w.pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        close(w.in);
        close(w.out);
    }
    return ok ? longest : -1;
}

void eightProcesses(benchmark::State& state, const char* kind)
{
    const int call = static_cast<int>(state.range(0));
    state.SetLabel(kCalls[call].name);
    // Far fewer calls for the 1 MiB value: 20 calls by 8 workers already move 160 MiB per
    // iteration.
    const long count = call == 2 ? 20 : 2000;
    for (auto _ : state) {
        double seconds = runWorkers(kind, call, count);
        if (seconds < 0) {
            state.SkipWithError("a worker failed");
            break;
        }
        // Only the workers' own timing counts; starting the processes and connecting them is left
        // out.
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kProcesses * count);
}

void BM_NodeCall8Processes(benchmark::State& state)
{
    eightProcesses(state, "node");
}
BENCHMARK(BM_NodeCall8Processes)->DenseRange(0, 2)->UseManualTime()->Iterations(3);

void BM_FloorPingPong8Processes(benchmark::State& state)
{
    eightProcesses(state, "floor");
}
BENCHMARK(BM_FloorPingPong8Processes)->DenseRange(0, 2)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // Checked before the namespace is set up, because a worker is started from inside it and
    // inherits it.
    if (argc == 5 && std::strcmp(argv[1], "--worker") == 0) return runWorker(argv);
    int outside = vbench::runInOwnNamespace(argc, argv);
    if (outside >= 0) return outside;
    // Forked before the client library starts, so the daemon does not carry a copy of its state.
    pid_t daemon = fork();
    if (daemon == 0) runDaemon();
    VennicClientInit();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    VennicClientUninit();
    // Nothing in this program asks the daemon to finish, so it is killed, then reaped.
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    return 0;
}
