// Remote-call lines and attribute streams: escaping and parsing a 1 MiB
// argument beside memcpy of the same bytes (the floor), and reading the
// fields of an attribute stream in writing order (the time per field should
// not grow with the number of fields).
#include <algorithm>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "rcApi/rcAttrStream.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcValue.h"

using namespace Vennic;

namespace {

// 1 MiB of text with a newline, tab or backslash about every 64 bytes.
std::string argument()
{
    std::string s(1 << 20, 'a');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    const char specials[] = {'\n', '\t', '\\', ' '};
    for (size_t i = 63; i < s.size(); i += 64) s[i] = specials[(i / 64) % 4];
    return s;
}

void BM_Floor_Memcpy1MiB(benchmark::State& state)
{
    std::string src = argument();
    std::vector<char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Floor_Memcpy1MiB);

// The same bytes copied into a new string each time: the floor of any
// operation that hands back a fresh 1 MiB result.
void BM_Floor_CopyToNewString1MiB(benchmark::State& state)
{
    std::string src = argument();
    for (auto _ : state) {
        std::string dst(src);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Floor_CopyToNewString1MiB);

void BM_Escape1MiB(benchmark::State& state)
{
    std::string src = argument();
    rcValue v;
    v.text.assign(src);
    for (auto _ : state) {
        std::string e = v.escapedValue();
        benchmark::DoNotOptimize(e.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Escape1MiB);

// A "Put" command line with the 1 MiB argument, as a client writes it.
std::string putLine()
{
    rcCommand out;
    out.setMode(rcCommand::SYNC);
    out.objectId.assign("7");
    out.method.assign("Put");
    out.argument.text.assign(argument());
    return out.write();
}

void BM_ParseCommand1MiB(benchmark::State& state)
{
    const std::string line = putLine();
    rcCommand in;  // reused line after line, as a connection does
    for (auto _ : state) {
        in.reset();
        bool done = false;
        for (char c : line) done = in.parse(c);
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseCommand1MiB);

// The same line as the node port's loop hands it on: the bytes before its
// end in the runs one read gives (8 KiB), then the newline.
void BM_ParseCommandInRuns1MiB(benchmark::State& state)
{
    const std::string line = putLine();
    const size_t body = line.size() - 1;
    constexpr size_t kRead = 8192;
    rcCommand in;
    for (auto _ : state) {
        in.reset();
        for (size_t at = 0; at < body; at += kRead)
            in.parse(line.data() + at, std::min(kRead, body - at));
        bool done = in.parse('\n');
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseCommandInRuns1MiB);

void BM_AttrStreamReadInOrder(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::string text;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        names.push_back("Field" + std::to_string(i));
        std::string value = "value-" + std::to_string(i);
        text += names.back() + " " + std::to_string(value.size()) + " " + value;
    }
    rcAttrStream s(text);
    std::string v;
    for (auto _ : state) {
        for (const std::string& name : names) {
            bool found = s.getStringValue(name.c_str(), v);
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    state.counters["ns_per_field"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AttrStreamReadInOrder)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
