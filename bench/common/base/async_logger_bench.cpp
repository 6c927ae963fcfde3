// The asynchronous logger: 8 threads posting records beside one thread
// writing the same lines with write(2) (the floor), and the cost of one post
// while the logger thread writes beside the same while it is idle (the
// floor): posting never waits for the disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logger/CoAsyncLogger.h"
#include "loggerBase/CoMsg.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThreads = 8;
constexpr int kEach = 100000;

std::string scratchDir() {
    char tmpl[] = "/var/tmp/qv_logbench_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "/var/tmp";
}

void removeDir(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// 8 x 100 000 records through the logger: posting time per record (the
// slowest thread) and the time until the last record is on disk.
void BM_AsyncLogger8Threads(benchmark::State& state) {
    CoThreadMgr::getInstance();
    CoMsg::setLevel(CoMsg::NOTICE);
    for (auto _ : state) {
        const std::string dir = scratchDir();
        double postNs = 0, totalMs = 0;
        {
            CoAsyncLogger logger("bench", dir.c_str(), 20, 1024, -1);
            logger.start();
            std::vector<double> perThread(kThreads);
            const auto begin = Clock::now();
            std::vector<std::thread> posters;
            for (int t = 0; t < kThreads; ++t)
                posters.emplace_back([t, &perThread] {
                    const auto s = Clock::now();
                    for (int i = 0; i < kEach; ++i) CO_MSG_NOTICE("poster %d record %d", t, i);
                    perThread[static_cast<size_t>(t)] = ns(Clock::now() - s) / kEach;
                });
            for (auto& p : posters) p.join();
            logger.stop();
            totalMs = ns(Clock::now() - begin) / 1e6;
            postNs = *std::max_element(perThread.begin(), perThread.end());
        }
        state.counters["post_ns_per_record"] = postNs;
        state.counters["until_on_disk_ms"] = totalMs;
        removeDir(dir);
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}
BENCHMARK(BM_AsyncLogger8Threads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The floor: the same 800 000 lines, formatted the same way, written with
// write(2) by one thread.
void BM_WriteFloor(benchmark::State& state) {
    for (auto _ : state) {
        const std::string dir = scratchDir();
        const int fd = ::open((dir + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        char text[128], line[2175];
        const auto begin = Clock::now();
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i) {
                std::snprintf(text, sizeof text, "poster %d record %d", t, i);
                CoMsg msg(text, "async_logger_bench.cpp", 1, CoMsg::NOTICE, "");
                CoMsg::formatLine(msg, line, sizeof line);
                if (::write(fd, line, std::strlen(line)) < 0) state.SkipWithError("write");
            }
        ::close(fd);
        state.counters["until_on_disk_ms"] = ns(Clock::now() - begin) / 1e6;
        removeDir(dir);
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}
BENCHMARK(BM_WriteFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The 99th percentile of one post: busy (another thread keeps the logger
// thread writing) or idle (the floor).
void postPercentile(benchmark::State& state, bool busy) {
    CoThreadMgr::getInstance();
    CoMsg::setLevel(CoMsg::NOTICE);
    for (auto _ : state) {
        const std::string dir = scratchDir();
        std::vector<double> costs;
        costs.reserve(20000);
        {
            CoAsyncLogger logger("p99", dir.c_str(), 20, 1024, -1);
            logger.start();
            std::atomic<bool> done{false};
            std::thread load;
            if (busy)
                load = std::thread([&] {
                    int i = 0;
                    while (!done.load()) CO_MSG_NOTICE("background load %d", ++i);
                });
            for (int i = 0; i < 20000; ++i) {
                const auto s = Clock::now();
                CO_MSG_NOTICE("measured %d", i);
                costs.push_back(ns(Clock::now() - s));
                if (!busy && i % 100 == 0) CoAsyncLogger::flush();  // keep the writer idle
            }
            done = true;
            if (load.joinable()) load.join();
            logger.stop();
        }
        std::sort(costs.begin(), costs.end());
        state.counters["p99_post_ns"] = costs[costs.size() * 99 / 100];
        state.counters["p50_post_ns"] = costs[costs.size() / 2];
        removeDir(dir);
    }
}
void BM_PostWhileWriting(benchmark::State& state) { postPercentile(state, true); }
void BM_PostWhileIdle(benchmark::State& state) { postPercentile(state, false); }
BENCHMARK(BM_PostWhileWriting)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PostWhileIdle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
