// jobsubmit's task table stage at the queue's limit of 1 000 000 tasks:
// a task list file read, and the table generated from a start and a step,
// beside the floor of reading the same file with `wc -l`.
//
// Time: Google Benchmark, in this process (stage 3 called directly), the
// floor being `wc -l` run on the same file in each iteration. Peak memory:
// the real `jobsubmit` program and `wc -l` run as children, their peak
// resident size taken from wait4 (counters "jobsubmit_kib" and "wc_kib",
// and the same in MiB as "jobsubmit_mib" and "wc_mib").
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "submit_options.h"

namespace {

constexpr int kRows = 1000000;

const std::string& TaskFile()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/jobsubmit-bench-" +
                        std::to_string(::getpid()) + ".txt";
        FILE* f = std::fopen(p.c_str(), "w");
        for (int i = 0; i < kRows; ++i)
            std::fprintf(f, "%d\tshot_%07d\t/render/scene_%d.xml\n", i, i, i % 97);
        std::fclose(f);
        // The name outlives the string, whose destructor runs first.
        static char name[4096];
        std::snprintf(name, sizeof name, "%s", p.c_str());
        std::atexit([] { std::remove(name); });
        return p;
    }();
    return path;
}

// The program's peak memory is taken for its task table alone: a job
// parameter file that does not exist stops it at the stage right after the
// table (status 4), before it reaches for the client library or a manager.
constexpr int kStoppedAfterTaskTable = 4;

const std::string& MissingFile()
{
    static const std::string path = TaskFile() + ".no-such-file";
    return path;
}

// Runs a program with its output thrown away; the child's peak resident
// size in KiB, or -1.
long RunChild(const std::vector<std::string>& args, int* status = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        null = std::freopen("/dev/null", "w", stderr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &st, 0, &usage) != pid) return -1;
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return usage.ru_maxrss;
}

// A peak resident size as two counters: "<name>_kib" as wait4 gives it and
// "<name>_mib", the same in MiB (KiB / 1024), so that no reader divides by
// 1000 and calls the result MiB.
void SetPeak(benchmark::State& state, const std::string& name, long kib)
{
    state.counters[name + "_kib"] = static_cast<double>(kib);
    state.counters[name + "_mib"] = kib < 0 ? -1.0 : static_cast<double>(kib) / 1024.0;
}

void BM_FloorWcLines(benchmark::State& state)
{
    long kib = 0;
    for (auto _ : state) kib = RunChild({"wc", "-l", TaskFile()});
    SetPeak(state, "wc", kib);
}

void BM_ReadTaskList(benchmark::State& state)
{
    for (auto _ : state) {
        SubmitOptions options;
        options.setDefaults();
        options.taskList = TaskFile();
        options.taskNameColumn = 2;
        FILE* saved = stdout;
        stdout = std::fopen("/dev/null", "w");
        const bool ok = readTaskList(options);
        std::fclose(stdout);
        stdout = saved;
        if (!ok || options.numTasks != kRows) state.SkipWithError("task list not read");
        benchmark::DoNotOptimize(options.taskRows.data());
    }
    int status = 0;
    SetPeak(state, "jobsubmit",
            RunChild({QV_JOBSUBMIT_PATH, "-taskList", TaskFile(), "-taskName", "2", "-jobParamFile", MissingFile(),
                      "job.sh"},
                     &status));
    if (status != kStoppedAfterTaskTable) state.SkipWithError("jobsubmit did not stop right after its task table");
}

void BM_GenerateTaskTable(benchmark::State& state)
{
    for (auto _ : state) {
        SubmitOptions options;
        options.setDefaults();
        options.numTasks = kRows;
        options.tpStart = 2147000000;
        options.tpJump = 10;
        if (!readTaskList(options)) state.SkipWithError("table not generated");
        benchmark::DoNotOptimize(options.taskRows.data());
    }
    int status = 0;
    SetPeak(state, "jobsubmit",
            RunChild({QV_JOBSUBMIT_PATH, "-numTasks", std::to_string(kRows), "-jobParamFile", MissingFile(), "job.sh"},
                     &status));
    if (status != kStoppedAfterTaskTable) state.SkipWithError("jobsubmit did not stop right after its task table");
}

BENCHMARK(BM_FloorWcLines)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadTaskList)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GenerateTaskTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
