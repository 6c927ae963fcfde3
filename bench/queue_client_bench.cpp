// The queue's client-side figures, run by bench/queue_bench.sh against a
// manager and servers on loopback, and the process-creation floor.
//
//   queue_client_bench run HOST PORT TASKS [TIMEOUT_S]
//       submits one job of TASKS no-op tasks (the command "true") and waits
//       until the manager reports it complete; prints "tasks_per_s X". The
//       wait is woken by the manager's update datagram of the job's end, as
//       a monitor's is, and asks for the job's state four times a second
//       besides (a state request every 20 ms was a fourth of the manager's
//       processor time of a one-server run, all of it the bench's own).
//   queue_client_bench submit HOST PORT JOBS [FIRST]
//       submits JOBS jobs without tasks over one connection, named
//       "empty-FIRST" on; prints "jobs_per_s X".
//   queue_client_bench joblist HOST PORT REPEATS
//       asks for the job list REPEATS times; prints "joblist_ms MEDIAN MAX
//       JOBS".
//   queue_client_bench submitone HOST PORT TASKS
//       submits one job of TASKS no-op tasks and returns; prints "handle H
//       build_s B submit_s S".
//   queue_client_bench ready HOST PORT TIMEOUT_S
//       waits until the manager answers a job count; prints "jobs N".
//   queue_client_bench spawn COUNT
//       starts and waits for COUNT "true" processes; prints "spawn_per_s X".
//   queue_client_bench [benchmark flags]
//       Google Benchmark: the process-creation floor.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml.h>

#include "g_launcher.h"
#include "command_job.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned int kFailed = 0xFFFFFFFFu;
constexpr unsigned short kJobComplete = 0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One "true" process, started and waited for as the adapter starts a task:
// vfork, exec, wait.
bool SpawnTrue()
{
    pid_t pid = ::vfork();
    if (pid == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_SpawnTrue(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SpawnTrue());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One adapter-style run of "true" waited for the way the adapter driver
// waited before: a look every 100 ms.
void BM_RunLookedAtEvery100ms(benchmark::State& state)
{
    const char* argv[] = {"/bin/true", nullptr};
    for (auto _ : state) {
        Launcher run(true, true);
        run.start(argv);
        while (!run.isDone())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunLookedAtEvery100ms)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run waited for as the driver waits now: the child's end ends
// the wait.
void BM_RunWatched(benchmark::State& state)
{
    const char* argv[] = {"/bin/true", nullptr};
    for (auto _ : state) {
        Launcher run(true, true);
        run.start(argv);
        while (!run.isDone())
            run.waitEnd(100);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunWatched)->Unit(benchmark::kMillisecond)->UseRealTime();

nrManagerApi* Connect(const std::string& host, int port, bool updates = false)
{
    nrManagerApi* api = nrCreateManagerApi();
    if (!api)
        return nullptr;
    std::string h = host;
    if (!api->Connect(static_cast<short>(port), nullptr, nullptr, h.data(), updates)) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "no connection to %s:%d: %s\n", host.c_str(), port, why ? why : "");
        nrDestroyManagerApi(api);
        return nullptr;
    }
    return api;
}

void Release(nrManagerApi* api)
{
    api->Disconnect(false);
    nrDestroyManagerApi(api);
}

// A job of the command adapter: the command "true" for every task.
void BuildJob(nrCJob2010& job, const std::string& name, int tasks)
{
    qvexample::BuildCommandJob(job, name, "bench", "/bin/true", tasks, [](int) { return std::string("x"); });
}

// Wakes the waiting thread when the manager says a job has ended.
class JobEndWatch : public nrApiCallBack {
public:
    void UpdateSpecific(unsigned int code, char*) override
    {
        if (code != kUpdateJobComplete)
            return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_ended = true;
        }
        m_wake.notify_all();
    }
    // Waits up to `ms` for an end; clears what it saw.
    void Wait(int ms)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_ended; });
        m_ended = false;
    }

private:
    static constexpr unsigned int kUpdateJobComplete = 11;   // the manager's "job complete" update
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_ended = false;
};

int RunJob(const std::string& host, int port, int tasks, int timeout)
{
    JobEndWatch watch;
    nrManagerApi* api = Connect(host, port, true);
    if (!api)
        return 1;
    api->SetCallBack(&watch);
    nrCJob2010 job;
    BuildJob(job, "bench-run-" + std::to_string(::getpid()), tasks);
    Clock::time_point start = Clock::now();
    unsigned int handle = api->SubmitJob(job, nullptr);
    if (handle == kFailed) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "job refused: %s\n", why ? why : "");
        Release(api);
        return 1;
    }
    Clock::time_point deadline = start + std::chrono::seconds(timeout);
    bool complete = false;
    while (Clock::now() < deadline) {
        unsigned short state = 0xFFFF;
        if (api->GetJobState(handle, &state) && state == kJobComplete) {
            complete = true;
            break;
        }
        watch.Wait(250);
    }
    double s = Seconds(Clock::now() - start);
    Release(api);
    if (!complete) {
        std::fprintf(stderr, "job %08X not complete after %d s\n", handle, timeout);
        return 1;
    }
    std::printf("tasks_per_s %.1f seconds %.2f\n", tasks / s, s);
    return 0;
}

// Submits one job of TASKS no-op tasks and returns at once; prints
// "handle H build_s B submit_s S" (building the job, handing it over).
int SubmitOne(const std::string& host, int port, int tasks)
{
    nrManagerApi* api = Connect(host, port);
    if (!api)
        return 1;
    Clock::time_point start = Clock::now();
    nrCJob2010 job;
    BuildJob(job, "bench-big-" + std::to_string(::getpid()), tasks);
    Clock::time_point built = Clock::now();
    unsigned int handle = api->SubmitJob(job, nullptr);
    Clock::time_point sent = Clock::now();
    if (handle == kFailed) {
        const char* why = api->GetLastErrorMsg();
        std::fprintf(stderr, "job refused after %.2f s: %s\n", Seconds(sent - built), why ? why : "");
        Release(api);
        return 1;
    }
    Release(api);
    std::printf("handle %08X build_s %.2f submit_s %.2f\n", handle, Seconds(built - start),
                Seconds(sent - built));
    return 0;
}

int SubmitEmpty(const std::string& host, int port, int jobs, int first)
{
    nrManagerApi* api = Connect(host, port);
    if (!api)
        return 1;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < jobs; ++i) {
        nrCJob2010 job;
        BuildJob(job, "empty-" + std::to_string(first + i), 0);
        if (api->SubmitJob(job, nullptr) == kFailed) {
            const char* why = api->GetLastErrorMsg();
            std::fprintf(stderr, "job %d refused: %s\n", first + i, why ? why : "");
            Release(api);
            return 1;
        }
    }
    double s = Seconds(Clock::now() - start);
    Release(api);
    std::printf("jobs_per_s %.1f seconds %.2f\n", jobs / s, s);
    return 0;
}

int JobList(const std::string& host, int port, int repeats)
{
    nrManagerApi* api = Connect(host, port);
    if (!api)
        return 1;
    std::vector<double> ms;
    int count = 0;
    for (int i = 0; i < repeats; ++i) {
        nrCJobList list;
        Clock::time_point start = Clock::now();
        if (!api->GetJobList(list)) {
            const char* why = api->GetLastErrorMsg();
            std::fprintf(stderr, "job list refused: %s\n", why ? why : "");
            Release(api);
            return 1;
        }
        ms.push_back(Seconds(Clock::now() - start) * 1000.0);
        count = list.Count();
    }
    Release(api);
    std::sort(ms.begin(), ms.end());
    std::printf("joblist_ms %.2f %.2f %d\n", ms[ms.size() / 2], ms.back(), count);
    return 0;
}

// Whether something accepts connections on the port (a plain connect, so
// that the client library does not log every refusal).
bool Listening(const std::string& host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return true;   // let the client library judge the name
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

int Ready(const std::string& host, int port, int timeout)
{
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    while (Clock::now() < deadline) {
        if (!Listening(host, port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        nrManagerApi* api = nrCreateManagerApi();
        std::string h = host;
        if (api && api->Connect(static_cast<short>(port), nullptr, nullptr, h.data(), false)) {
            int jobs = api->GetJobCount();
            Release(api);
            if (jobs >= 0) {
                std::printf("jobs %d\n", jobs);
                return 0;
            }
        } else if (api) {
            nrDestroyManagerApi(api);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
}

int Spawn(int count)
{
    Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i)
        if (!SpawnTrue())
            return 1;
    std::printf("spawn_per_s %.1f\n", count / Seconds(Clock::now() - start));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode == "run" && argc >= 5)
        return RunJob(argv[2], arg(3, 0), arg(4, 10000), arg(5, 600));
    if (mode == "submit" && argc >= 5)
        return SubmitEmpty(argv[2], arg(3, 0), arg(4, 1000), arg(5, 0));
    if (mode == "submitone" && argc >= 5)
        return SubmitOne(argv[2], arg(3, 0), arg(4, 1000000));
    if (mode == "joblist" && argc >= 5)
        return JobList(argv[2], arg(3, 0), arg(4, 20));
    if (mode == "ready" && argc >= 5)
        return Ready(argv[2], arg(3, 0), arg(4, 60));
    if (mode == "spawn" && argc >= 3)
        return Spawn(arg(2, 1000));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
