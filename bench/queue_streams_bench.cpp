// The node server's outbound metadata streams at queue sizes, each beside
// its floor: the same data fetched the way the client API delivers it,
// without the stream.
//
//   BM_JobList / BM_JobListFloor: "/jobs" with 10 000 jobs; the floor is the
//     client API's get of the job list without its socket (the list's rows
//     saved as the manager's document, printed, parsed and loaded again).
//   BM_JobInfo / BM_JobInfoFloor: one "info" read of a job of 100 000 tasks
//     with a 10 MiB log (the cost of one progress poll); the floor is the
//     task-state and log fetches (the state text read into the task table,
//     the log text copied).
//   BM_JobTasks / BM_JobTasksFloor: "tasks" of a 1 000 000-task job, read
//     piece by piece as the node server serves it; the
//     floor is the same fetches plus the task names. Counters: the stream's
//     size and the process's peak resident size after the run (the floor
//     runs first, so the stream's peak shows above the floor's).
//
// The manager side is the tests' in-memory queue; the node server's calls
// run in-process, as they do inside `manager`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nr_lists.h"
#include "nr_task.h"
#include "nr_vennicStreams.h"
#include "qv_parse.h"
#include "stream_fake_api.h"

namespace {

using nrVennicTest::setText;
using nrVennicTest::stamp;

tag_GMAC serverMac(int i)
{
    tag_GMAC m{};
    m.mac[0] = 0x02;
    m.mac[5] = static_cast<unsigned char>(i + 1);
    return m;
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A queue whose job has its task states and log as the manager's replies
// carry them: the states as text, read into the table on every fetch.
class BenchApi : public nrVennicTest::StreamFakeApi {
public:
    std::string stateText;
    std::string logText;
    int names = 0;

    bool GetTaskMetaData(nrCJob& job) override
    {
        job.Tasks()->UpdateState(stateText.c_str());
        return true;
    }
    bool GetJobLog(QVString::CStr& text, unsigned int) override
    {
        text = logText.c_str();
        return true;
    }
    bool GetTaskNames(nrCJob& job) override
    {
        tag_nrTaskName* entries = job.Tasks()->GetTaskNames();
        for (int i = 0; i < job.Tasks()->TaskNamesCount(); ++i)
            nameTask(entries[i], i);
        return true;
    }
    // The slices the "tasks" stream reads its pieces with: rows and names
    // of the whole table, as the manager cuts them from its own.
    bool GetNamedTaskSlice(unsigned int, int first, int count, nrTaskManager& tasks, int& total,
                           unsigned long long& version) override
    {
        total = table.TaskCount();
        version = 1;
        tasks.DeleteAll();
        for (int i = first; i < total && i < first + count; ++i)
            tasks.AddTask(table[i]);
        const int end = first + count < total ? first + count : total;
        if (first >= end || !tasks.AllocTaskNames(end - first))
            return false;
        tag_nrTaskName* entries = tasks.GetTaskNames();
        for (int i = first; i < end; ++i)
            nameTask(entries[i - first], i);
        return true;
    }
    nrTaskManager table;

private:
    static void nameTask(tag_nrTaskName& entry, int i)
    {
        entry.Index = static_cast<uint32_t>(i + 1);
        std::snprintf(entry.Name, sizeof entry.Name, "frame_%07d", i + 1);
    }
};

// A job of `tasks` tasks spread over 8 servers, its states as text, and a
// log of about `logBytes` with a task error every 50 lines.
void fillJob(BenchApi& api, int tasks, size_t logBytes)
{
    for (int s = 0; s < 8; ++s)
        api.addServer(("render" + std::to_string(s)).c_str(), 2, 0).handle = serverMac(s);
    nrTaskManager& table = api.table;
    for (int n = 1; n <= tasks; ++n) {
        tagJOBTASKS t{};
        t.Task = static_cast<uint32_t>(n);
        t.State = n % 3 == 0 ? NR_TASK_WAITING : NR_TASK_COMPLETE;
        t.Server = serverMac(n % 8);
        t.Elapsed = static_cast<uint32_t>(n * 37 % 4000000);
        t.Assigned = stamp(2026, 12, 14, 8, n % 60, n % 60, n % 1000);
        table.AddTask(&t);
    }
    CSimpleStream state;
    table.SaveTaskState(state);
    api.stateText.assign(state.Data(), static_cast<size_t>(state.Length()));
    api.logText.reserve(logBytes + 256);
    char line[256];
    for (int i = 0; api.logText.size() < logBytes; ++i) {
        if (i % 50 == 49) {
            std::snprintf(line, sizeof line,
                          "2026/12/14 08:%02d:%02d ERR TS:%08d SR:render%d ER:exit code 1 in frame %d\n"
                          "2026/12/14 08:%02d:%02d ERR END\n",
                          i / 60 % 60, i % 60, i % tasks + 1, i % 8, i, i / 60 % 60, i % 60);
        } else {
            std::snprintf(line, sizeof line, "2026/12/14 08:%02d:%02d INF TS:%08d SR:render%d task done\n",
                          i / 60 % 60, i % 60, i % tasks + 1, i % 8);
        }
        api.logText += line;
    }
    api.jobs[1];
}

// One job of the queue with its task states and log, and the fetches a
// stream makes of it, done the client API's way.
struct JobBench {
    BenchApi api;
    nrVennic::CompleteJob job;

    explicit JobBench(int tasks)
    {
        fillJob(api, tasks, 10u << 20);
        job.SetHandle(1);
        job.SetName("render");
        job.SetUser("ann");
        job.SetPlugin("CmdLine", 400);
    }
    void fetch(bool names)
    {
        api.GetTaskMetaData(job);
        QVString::CStr log;
        api.GetJobLog(log, 1);
        benchmark::DoNotOptimize(log.Data());
        if (!names)
            return;
        job.taskTable().ResetTaskNames();
        job.taskTable().AllocTaskNames(job.taskTable().TaskCount());
        api.GetTaskNames(job);
    }
};

// ---- "/jobs" --------------------------------------------------------------

constexpr int kQueueJobs = 10000;

void fillQueue(BenchApi& api)
{
    for (int i = 0; i < kQueueJobs; ++i) {
        tag_QvlJobWList row{};
        row.Handle = static_cast<uint32_t>(i + 1);
        row.State = static_cast<uint16_t>(i % 5);
        std::snprintf(row.Name, sizeof row.Name, "job number %d", i);
        std::snprintf(row.Description, sizeof row.Description, "frames %d to %d of the shot", i, i + 100);
        setText(row.PlugName, "CmdLine");
        setText(row.User, i % 2 ? "ann" : "bob");
        setText(row.Computer, "ws1.example.org");
        row.NumberTasks = 100;
        row.TasksCompleted = static_cast<uint32_t>(i % 100);
        row.Submitted = stamp(2026, 12, 14, 8, 0, 0);
        row.Started = stamp(2026, 12, 14, 8, 5, 0);
        api.wideJobs.push_back(row);
    }
}

void BM_JobListFloor(benchmark::State& state)
{
    BenchApi api;
    fillQueue(api);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<tag_QvlJobList> rows(api.wideJobs.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const tag_QvlJobWList& w = api.wideJobs[i];
            rows[i].Handle = w.Handle;
            rows[i].State = w.State;
            setText(rows[i].Name, w.Name);
            setText(rows[i].PlugName, w.PlugName);
        }
        nrCJobList sent;
        sent.Add(rows.data(), static_cast<int>(rows.size()));
        sent.Save();
        CSimpleStream text;
        sent.WriteBuffer(text);
        nrCJobList received;
        received.Parse(text.Data());
        received.Load();
        bytes = static_cast<size_t>(text.Length());
        benchmark::DoNotOptimize(received.Count());
    }
    state.counters["doc_KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_JobListFloor)->Unit(benchmark::kMillisecond);

void BM_JobList(benchmark::State& state)
{
    BenchApi api;
    fillQueue(api);
    VennicStr out;
    for (auto _ : state) {
        nrVennic::writeJobListInfo(api, state.range(0) ? "<F><Comparison><and user=\"ann\"/></Comparison></F>" : nullptr,
                                   out);
        benchmark::DoNotOptimize(out.c_str());
    }
    state.counters["doc_KiB"] = static_cast<double>(out.length()) / 1024.0;
}
BENCHMARK(BM_JobList)->Arg(0)->Arg(1)->ArgName("filtered")->Unit(benchmark::kMillisecond);

// ---- one job's "info" ----------------------------------------------------

void BM_JobInfoFloor(benchmark::State& state)
{
    JobBench bench(100000);
    for (auto _ : state)
        bench.fetch(false);
    state.counters["log_MiB"] = static_cast<double>(bench.api.logText.size()) / (1 << 20);
}
BENCHMARK(BM_JobInfoFloor)->Unit(benchmark::kMillisecond);

void BM_JobInfo(benchmark::State& state)
{
    JobBench bench(100000);
    VennicStr out;
    for (auto _ : state) {
        nrVennic::writeJobInfo(bench.job, nrVennic::readJobState(bench.api, bench.job.Handle()), bench.api, out);
        benchmark::DoNotOptimize(out.c_str());
    }
    state.counters["doc_bytes"] = static_cast<double>(out.length());
}
BENCHMARK(BM_JobInfo)->Unit(benchmark::kMillisecond);

// ---- "tasks" of a million tasks -------------------------------------------

void BM_JobTasksFloor(benchmark::State& state)
{
    JobBench bench(1000000);
    for (auto _ : state)
        bench.fetch(true);
    state.counters["peak_RSS_MiB"] = peakRssMiB();
}
BENCHMARK(BM_JobTasksFloor)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JobTasks(benchmark::State& state)
{
    JobBench bench(1000000);
    nrVennic::TaskErrors errors;
    double bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        VennicStreamPiece piece;
        do {
            piece.cursor = piece.next;
            nrVennic::writeJobTasksPiece(bench.api, 1, errors, piece);
            bytes += static_cast<double>(piece.data.size());
            benchmark::DoNotOptimize(piece.data.data());
        } while (piece.next != 0);
    }
    state.counters["doc_MiB"] = bytes / (1 << 20);
    state.counters["peak_RSS_MiB"] = peakRssMiB();
}
BENCHMARK(BM_JobTasks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
