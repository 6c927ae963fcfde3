// Base library figures, each beside its floor measured in the same run:
//   - a debug record posted below the threshold, beside an empty function
//     call (the level test comes before any formatting);
//   - CoFixedSizeFifo hand-over, 4 producers and 4 consumers, beside a
//     std::mutex + std::condition_variable + std::deque queue of the same
//     capacity.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "threads/CoFixedSizeFifo.h"

using namespace Vennic;

namespace {

// Runs each library operation in the same loop shape as its floor, so that the two figures compare
// directly. The call pair passes the same format and counter; the queue pair shares handOver,
// which needs only enqueue and dequeue. Here noinline and the empty asm keep the compiler from
// dropping the call.
__attribute__((noinline)) void emptyCall(const char* fmt, int v) {
    benchmark::DoNotOptimize(fmt);
    benchmark::DoNotOptimize(v);
    asm volatile("" ::: "memory");
}

void BM_EmptyCallFloor(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) emptyCall("value %d", ++i);
}
BENCHMARK(BM_EmptyCallFloor);

void BM_DebugBelowThreshold(benchmark::State& state) {
    CoMsg::setLevel(CoMsg::NOTICE);
    int i = 0;
    for (auto _ : state) CO_MSG_DEBUG("value %d", ++i);
}
BENCHMARK(BM_DebugBelowThreshold);

// The floor queue: what a careful hand-written bounded queue costs.
class StdQueue {
public:
    explicit StdQueue(size_t capacity) : capacity_(capacity) {}
    void enqueue(void* item) {
        std::unique_lock<std::mutex> l(m_);
        notFull_.wait(l, [&] { return q_.size() < capacity_; });
        q_.push_back(item);
        // One push serves one consumer, so one wake-up is enough. With a condition for each side,
        // it cannot go to a waiting producer instead.
        notEmpty_.notify_one();
    }
    void* dequeue() {
        std::unique_lock<std::mutex> l(m_);
        notEmpty_.wait(l, [&] { return !q_.empty(); });
        void* item = q_.front();
        q_.pop_front();
        notFull_.notify_one();
        return item;
    }

private:
    std::mutex m_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<void*> q_;
    size_t capacity_;
};

constexpr int kThreads = 4;
// All bits set, which no item equals: items are the numbers 1 to perProducer cast to pointers and
// never dereferenced.
constexpr uintptr_t kStop = ~uintptr_t(0);

template <typename Queue>
void handOver(Queue& q, int64_t perProducer) {
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < kThreads; ++c)
        consumers.emplace_back([&] {
            while (reinterpret_cast<uintptr_t>(q.dequeue()) != kStop) {
            }
        });
    for (int p = 0; p < kThreads; ++p)
        producers.emplace_back([&] {
            for (int64_t i = 1; i <= perProducer; ++i) q.enqueue(reinterpret_cast<void*>(i));
        });
    // The stop marks go in only after the last item. Each consumer quits at its first mark, so
    // four marks end four consumers; an earlier mark could leave producers blocked on a full
    // queue.
    for (auto& t : producers) t.join();
    for (int c = 0; c < kThreads; ++c) q.enqueue(reinterpret_cast<void*>(kStop));
    for (auto& t : consumers) t.join();
}

void BM_StdQueueFloor4x4(benchmark::State& state) {
    const int64_t per = state.range(0);
    for (auto _ : state) {
        StdQueue q(64);
        handOver(q, per);
    }
    // Stop marks are not counted: 100000 per producer gives 400000 items an iteration.
    state.SetItemsProcessed(state.iterations() * per * kThreads);
}
BENCHMARK(BM_StdQueueFloor4x4)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FixedSizeFifo4x4(benchmark::State& state) {
    const int64_t per = state.range(0);
    for (auto _ : state) {
        CoFixedSizeFifo q(64);
        handOver(q, per);
    }
    state.SetItemsProcessed(state.iterations() * per * kThreads);
}
// Wall time is used because the work runs in the spawned threads while the benchmark thread mostly
// waits in join.
BENCHMARK(BM_FixedSizeFifo4x4)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
