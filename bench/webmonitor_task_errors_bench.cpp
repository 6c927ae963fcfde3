// The job details page's reading of a job log: the task errors of a 10 MiB
// log filed by task number (one pass over the log), then looked up for
// each row of a 100 000-task table (one pass over the table). Floor: the
// same log read once line by line without filing anything, and the table
// walked without lookups.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "job_errors.h"

namespace {

constexpr std::uint32_t kTasks = 100000;
constexpr std::size_t kLogBytes = 10u << 20;

// A job log as the manager writes it: task errors with their END entries,
// job errors and progress entries, for tasks all over the table.
const std::string& JobLog()
{
    static const std::string log = [] {
        std::string text;
        text.reserve(kLogBytes + 256);
        std::mt19937 random(42);
        char line[256];
        for (std::uint32_t n = 0; text.size() < kLogBytes; ++n) {
            const std::uint32_t task = random() % kTasks + 1;
            if (n % 5 == 4) {
                std::snprintf(line, sizeof line, "2026/12/14 09:%02u:%02u INF Task %u complete\n", n % 60,
                              (n / 60) % 60, task);
            } else if (n % 50 == 7) {
                std::snprintf(line, sizeof line, "2026/12/14 09:%02u:%02u ERR TS:-------- SR:node-%02u ER:job "
                              "archive missing\n2026/12/14 09:%02u:%02u ERR END\n", n % 60, (n / 60) % 60, task % 40,
                              n % 60, (n / 60) % 60);
            } else {
                std::snprintf(line, sizeof line, "2026/12/14 09:%02u:%02u ERR TS:%08u SR:node-%02u ER:Jobsubmit "
                              "adapter: Process exit abnormally,Exit code is %u\n2026/12/14 09:%02u:%02u ERR END\n",
                              n % 60, (n / 60) % 60, task, task % 40, task % 7, n % 60, (n / 60) % 60);
            }
            text += line;
        }
        return text;
    }();
    return log;
}

void BM_TaskErrorsFiledAndLookedUp(benchmark::State& state)
{
    const std::string& log = JobLog();
    for (auto _ : state) {
        const JobErrorMap map = buildJobErrorMap(log, "On server ", ": ");
        std::size_t shown = 0;
        for (std::uint32_t task = 1; task <= kTasks; ++task) {
            const auto found = map.find(task);
            if (found != map.end())
                shown += found->second.size();
        }
        benchmark::DoNotOptimize(shown);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_TaskErrorsFiledAndLookedUp)->Unit(benchmark::kMillisecond);

// Floor: one pass over the log's lines and one over the table, filing nothing.
void BM_Floor_LinesAndTableWalk(benchmark::State& state)
{
    const std::string& log = JobLog();
    for (auto _ : state) {
        std::size_t lines = 0;
        for (const char* p = log.data(); (p = static_cast<const char*>(std::memchr(p, '\n', log.data() + log.size() - p)));
             ++p)
            ++lines;
        std::uint64_t sum = 0;
        for (std::uint32_t task = 1; task <= kTasks; ++task)
            sum += task;
        benchmark::DoNotOptimize(lines);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Floor_LinesAndTableWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
