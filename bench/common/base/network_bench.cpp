// The interface dispatcher: a copy of a selection once the interfaces are
// listed (what every connection attempt pays) beside copying the same
// interfaces out of a plain vector (the floor), and a forced listing beside
// the system's own interface list (getifaddrs, the floor of the listing).
// Only reads the host's interface list; sends nothing.
#include <benchmark/benchmark.h>

#include <ifaddrs.h>

#include <vector>

#include "network/CoNetworkDispatcher.h"

using Vennic::CoNetworkDispatcher;
using Vennic::CoNetworkInterface;

namespace {

void BM_GetInterfacesListed(benchmark::State& state) {
    CoNetworkDispatcher d(false);
    std::vector<CoNetworkInterface> out;
    d.getInterfaces(out, CoNetworkDispatcher::METADATA);
    state.counters["interfaces"] = static_cast<double>(out.size());
    for (auto _ : state) {
        d.getInterfaces(out, CoNetworkDispatcher::METADATA);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_GetInterfacesListed);

void BM_CopyFloor(benchmark::State& state) {
    CoNetworkDispatcher d(false);
    std::vector<CoNetworkInterface> source, out;
    d.getInterfaces(source, CoNetworkDispatcher::METADATA);
    for (auto _ : state) {
        out.clear();
        for (const auto& i : source) out.push_back(i);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_CopyFloor);

void BM_ForcedRefresh(benchmark::State& state) {
    CoNetworkDispatcher d(false);
    for (auto _ : state) benchmark::DoNotOptimize(d.refresh(true));
}
BENCHMARK(BM_ForcedRefresh);

void BM_GetifaddrsFloor(benchmark::State& state) {
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        benchmark::DoNotOptimize(::getifaddrs(&list));
        ::freeifaddrs(list);
    }
}
BENCHMARK(BM_GetifaddrsFloor);

}  // namespace

BENCHMARK_MAIN();
