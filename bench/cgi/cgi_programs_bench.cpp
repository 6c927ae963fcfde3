// The media-tree CGI programs beside their floor, inside a network namespace
// the program creates (the client library asks discovery first): a daemon
// process serves a plug-in with "/jobs" holding 1000 job nodes, each with a
// metadata stream "info" of about 200 bytes, announced by its own discovery
// server.
//
// - nodemeta getMetadata of 1, 10 and 100 node ids on that host, one process
//   per request as a web server runs it, beside the same getMetaData calls
//   made through the client library in one process (a server handle per
//   node, as nodemeta makes them): the floor;
// - nodebrowse of "/jobs" at depth 1, beside the same walk (count, each
//   child's name and type) through the client library in one process;
// - an empty process (/bin/true) started the same way, for the start-up
//   share of each request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../vennic/vennic_bench_netns.h"
#include "VennicBaseServerAPI.h"
#include "VennicClientAPI.h"
#include "VennicDaemonInfo.h"
#include "VennicMulticastServer.h"
#include "VennicNodeHandle.h"
#include "VennicNodeServerAPI.h"
#include "VennicServerAPI.h"
#include "VennicServerContext.h"
#include "VennicServerHandle.h"
#include "network/CoNetwork.h"

extern char** environ;

namespace {

constexpr int kNodePort = 47631;
constexpr int kJobs = 1000;
const std::string kHost = "127.0.0.1:" + std::to_string(kNodePort);

std::string JobId(int i)
{
    return "/jobs/" + std::to_string(i);
}

class JobsPlugIn : public VennicServerAPI {
public:
    JobsPlugIn() : VennicServerAPI(nullptr), info_("<info><state>waiting</state><name>" + std::string(160, 'n') +
                                                   "</name></info>")
    {
    }
    void fillServerInfo(VennicServerInfo&) override {}
    void getRootNode(VennicStr& id) override { id = "/"; }
    void getParentNode(const char*, VennicStr& id) override { id = "/"; }
    void createNode(const char*, const char*, int, VennicStr&) override {}
    void createNodeEx(const char*, const char*, int, VennicClipFormat&, VennicStr&) override {}
    void destroyNode(const char*) override {}
    void getChildren(const char* node, VennicStrList& ids, VennicStrList& names) override
    {
        if (std::string(node) != "/jobs")
            return;
        for (int i = 0; i < kJobs; ++i) {
            ids.append(JobId(i).c_str());
            names.append(("job " + std::to_string(i)).c_str());
        }
    }
    void getNodeType(const char*, int& type) override { type = 0; }
    void getNodeTypeStr(const char*, VennicStr& t) override { t = "JOB"; }
    void getNodeTypeFromStr(const char*, int&) override {}
    bool isClipNode(const char*) override { return false; }
    void getDisplayName(const char* node, VennicStr& name) override { name = node; }
    void setFramePaths(const char*, VennicStrList&, VennicClipFormat&) override {}
    void getClipFormat(const char*, VennicClipFormat&) override {}
    void getMetaData(const char*, const char*, const char*, VennicStr& data) override { data = info_.c_str(); }
    void setMetaData(const char*, const char*, const char*) override {}
    void queryMetaDataSupport(const char*, VennicStrList&) override {}

private:
    std::string info_;
};

[[noreturn]] void RunDaemon()
{
    Vennic::CoNetwork::init();
    JobsPlugIn plugIn;
    VennicDaemonInfo info;
    info.setNodePort(kNodePort);
    info.setDisplayName("Bench Server");
    info.setDatabase("BENCH");
    info.setStorageId("BENCH-SID");
    info.setIP(0, "127.0.0.1");
    info.setFrameIP(0, "127.0.0.1");
    VennicMulticastServer::createInstance(7555, VennicMulticastClient::DEFAULT_SCOPE, 1, true);
    static_cast<VennicMulticastServer*>(VennicMulticastServer::getInstance())->setDaemonInfo(info);
    VennicServerContext context(kNodePort, kNodePort);
    VennicBaseServerAPI base(info, context);
    VennicNodeServerAPI::getInstance()->attachToServerContext(context);
    base.run();
    _exit(0);
}

// Runs the program with its standard output and error thrown away; false
// when it did not end with status 0.
bool RunProgram(const std::string& path, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string NodeList(int n)
{
    std::string ids;
    for (int i = 0; i < n; ++i)
        ids += (i ? "," : "") + JobId(i);
    return ids;
}

void BM_NodeMetaGetMetadata(benchmark::State& state)
{
    const std::vector<std::string> args{"host=" + kHost, "nodeId=" + NodeList(static_cast<int>(state.range(0))),
                                        "mode=getMetadata", "streamName=info"};
    for (auto _ : state)
        if (!RunProgram(QV_NODEMETA_PATH, args))
            state.SkipWithError("nodemeta failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_FloorGetMetadata(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::string answer = "<response>";
        for (int i = 0; i < n; ++i) {
            VennicServerHandle server(kHost.c_str());
            VennicNodeHandle node(server, JobId(i).c_str());
            VennicStr data;
            if (!node.getMetaData("info", "", 1, data))
                state.SkipWithError(node.lastError());
            answer += data.c_str();
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_NodeBrowseJobs(benchmark::State& state)
{
    const std::vector<std::string> args{"host=" + kHost, "nodeId=/jobs", "depth=1"};
    for (auto _ : state)
        if (!RunProgram(QV_NODEBROWSE_PATH, args))
            state.SkipWithError("nodebrowse failed");
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_FloorBrowseJobs(benchmark::State& state)
{
    for (auto _ : state) {
        VennicServerHandle server(kHost.c_str());
        VennicNodeHandle jobs(server, "/jobs");
        int count = 0;
        if (!jobs.getNumChildren(count) || count != kJobs)
            state.SkipWithError("no children");
        VennicNodeHandle child;
        std::size_t bytes = 0;
        for (int i = 0; i < count; ++i) {
            VennicStr name;
            VennicStr type;
            if (!jobs.getChild(i, child) || !child.getDisplayName(name) || !child.getNodeTypeStr(type))
                state.SkipWithError(child.lastError());
            bytes += name.length() + type.length();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kJobs);
}

void BM_EmptyProcess(benchmark::State& state)
{
    for (auto _ : state)
        RunProgram("/bin/true", {});
}

}  // namespace

BENCHMARK(BM_NodeMetaGetMetadata)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorGetMetadata)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodeBrowseJobs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorBrowseJobs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    const int outside = vbench::runInOwnNamespace(argc, argv);
    if (outside >= 0)
        return outside;
    const pid_t daemon = ::fork();
    if (daemon == 0)
        RunDaemon();
    ::usleep(300000);
    benchmark::Initialize(&argc, argv);
    if (!VennicClientInit()) {
        std::fprintf(stderr, "client library did not start\n");
        ::kill(daemon, SIGKILL);
        return 1;
    }
    // The first connection waits for discovery; the measured calls do not.
    {
        VennicServerHandle server(kHost.c_str());
        VennicNodeHandle node(server, "/jobs");
        int count = 0;
        node.getNumChildren(count);
    }
    benchmark::RunSpecifiedBenchmarks();
    VennicClientUninit();
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 0;
}
