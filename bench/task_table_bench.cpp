// Task table at the size of a large job: 1 000 000 tasks handed out in blocks
// of 59 to several servers, completed, and saved and restored as state text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nr_api_xml.h"
#include "nr_task.h"
#include "qv_parse.h"

namespace {

// Measures a task table of a million records through building, handing out in blocks, completing,
// and writing and reading back its state. MakeJob supplies the fresh table that the assigning
// benchmarks use up, so they rebuild it on each pass with the clock stopped. HalfDoneJob brings
// such a table to a mixed state once, before the timed loop of the save and restore benchmarks.
// Rates are reported in tasks, so the figures of the different steps can be compared.
constexpr uint32_t kTasks = 1000000;
constexpr int kServers = 8;

// Spreads i + 1 over the last three bytes, so the addresses stay distinct for all the servers used
// here: i = 255 gives 256, bytes 0, 1, 0. The one added keeps those bytes from being all zero for
// server 0.
tag_GMAC Server(int i)
{
    tag_GMAC mac{};
    mac.mac[0] = 0x02;
    mac.mac[3] = static_cast<unsigned char>((i + 1) >> 16);
    mac.mac[4] = static_cast<unsigned char>((i + 1) >> 8);
    mac.mac[5] = static_cast<unsigned char>(i + 1);
    return mac;
}

std::unique_ptr<nrTaskManager> MakeJob(uint32_t tasks)
{
    auto tm = std::make_unique<nrTaskManager>();
    for (uint32_t n = 1; n <= tasks; ++n) {
        tagJOBTASKS t{};
        // Task numbers start at 1; every other field stays zero.
        t.Task = n;
        tm->AddTask(&t);
    }
    return tm;
}

// Builds the table record by record.
void BM_AddTasks(benchmark::State& state)
{
    for (auto _ : state) {
        auto tm = MakeJob(kTasks);
        benchmark::DoNotOptimize(tm->TaskCount());
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AddTasks)->Unit(benchmark::kMillisecond);

// Hands the whole job out in blocks of 59, one block to each of 16 950
// servers, with nothing reported in between.
void BM_AssignWholeJob(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto tm = MakeJob(kTasks);
        // The clock runs again from here to the end of the pass, so freeing the table is timed
        // too.
        state.ResumeTiming();
        tagTASKBLOCK block{};
        int s = 0;
        // 16 949 full blocks cover 999 991 tasks, and the last server gets the remaining 9.
        while (tm->AssignBlock(Server(s), &block, 59, false) > 0)
            ++s;
        if (tm->AssignedCount() != static_cast<int>(kTasks))
            state.SkipWithError("job not fully assigned");
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AssignWholeJob)->Unit(benchmark::kMillisecond);

// The scheduler's round: assign a block, ask the figures it steers by, and
// complete the block, until the job is done.
void BM_AssignAndCompleteWholeJob(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto tm = MakeJob(kTasks);
        state.ResumeTiming();
        tagTASKBLOCK block{};
        int s = 0;
        // The sum is handed to DoNotOptimize below, so the queries' results count as used.
        uint64_t figures = 0;
        while (tm->AssignBlock(Server(s), &block, 59, false) > 0) {
            figures += tm->AverageTime(Server(s)) + tm->ContextSwitch(Server(s)) +
                       static_cast<unsigned int>(tm->CompletedCount(Server(s)));
            // Completing before the next assignment leaves at most one block outstanding.
            tm->BlockComplete(Server(s), &block);
            s = (s + 1) % kServers;
        }
        if (!tm->IsJobComplete())
            state.SkipWithError("job not complete");
        benchmark::DoNotOptimize(figures);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_AssignAndCompleteWholeJob)->Unit(benchmark::kMillisecond);

// A half-finished job for the state benchmarks.
std::unique_ptr<nrTaskManager> HalfDoneJob()
{
    auto tm = MakeJob(kTasks);
    tagTASKBLOCK block{};
    // With full blocks this makes 8 475 rounds and completes 500 025 tasks, just over half.
    for (uint32_t done = 0; done < kTasks / 2; done += 59) {
        int s = static_cast<int>(done / 59 % kServers);
        tm->AssignBlock(Server(s), &block, 59, false);
        tm->BlockComplete(Server(s), &block);
    }
    // These blocks stay uncompleted, so the saved state also holds work in progress.
    for (int s = 0; s < kServers; ++s)
        tm->AssignBlock(Server(s), &block, 59, false);
    return tm;
}

void BM_SaveStateText(benchmark::State& state)
{
    auto tm = HalfDoneJob();
    size_t bytes = 0;
    for (auto _ : state) {
        CSimpleStream text;
        tm->SaveTaskState(text);
        bytes = static_cast<size_t>(text.Length());
        benchmark::DoNotOptimize(text.m_pBuffer);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SaveStateText)->Unit(benchmark::kMillisecond);

void BM_SaveStateIntoJobDocument(benchmark::State& state)
{
    auto tm = HalfDoneJob();
    for (auto _ : state) {
        // A new document on each pass keeps earlier output from piling up in it.
        nrXml xml;
        TiXmlNode* node = xml.ResetPath("/Job/JobTasks");
        if (!tm->SaveTaskState(node, xml))
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_SaveStateIntoJobDocument)->Unit(benchmark::kMillisecond);

void BM_RestoreStateText(benchmark::State& state)
{
    auto tm = HalfDoneJob();
    CSimpleStream text;
    tm->SaveTaskState(text);
    // Kept across passes: only the first update meets an empty table, later ones meet the rows
    // already restored.
    nrTaskManager back;
    for (auto _ : state) {
        back.UpdateState(text.m_pBuffer);
        back.ResetAssigned();
        benchmark::DoNotOptimize(back.CompletedCount());
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_RestoreStateText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
