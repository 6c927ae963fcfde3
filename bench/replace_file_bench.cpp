// What replacing a stored file whole costs (gReplaceFile: write beside,
// sync the file, rename over, sync the folder) beside its floors: the same
// bytes rewritten in place, and written beside and renamed without a sync.
// The folder is QV_BENCH_DISK_DIR (default /var/tmp); sizes are those of a
// small registration file and of a job description with many tasks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "g_fileio.h"

namespace {

std::string Folder()
{
    const char* dir = std::getenv("QV_BENCH_DISK_DIR");
    std::string base = dir && *dir ? dir : "/var/tmp";
    std::string folder = base + "/qv-replace-bench-" + std::to_string(::getpid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

const std::string& Target()
{
    static const std::string target = Folder() + "/job.xml";
    return target;
}

// Floor: the file truncated and written in place (what an in-place save did).
void InPlace(benchmark::State& state)
{
    const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        std::FILE* f = std::fopen(Target().c_str(), "w");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Floor: written beside and renamed over, without any sync (the saves before).
void BesideNoSync(benchmark::State& state)
{
    const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
    const std::string temp = Target() + ".tmp";
    for (auto _ : state) {
        gFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.valid() || !gWriteAll(fd.get(), bytes.data(), bytes.size()) || !fd.reset() ||
            ::rename(temp.c_str(), Target().c_str()) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// gReplaceFile: beside, synced, renamed, folder synced.
void Replace(benchmark::State& state)
{
    const std::string bytes(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (!gReplaceFile(Target(), 0666, bytes))
            state.SkipWithError("replace failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(InPlace)->Arg(2048)->Arg(262144)->UseRealTime();
BENCHMARK(BesideNoSync)->Arg(2048)->Arg(262144)->UseRealTime();
BENCHMARK(Replace)->Arg(2048)->Arg(262144)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string folder = Target().substr(0, Target().rfind('/'));
    ::unlink(Target().c_str());
    ::unlink((Target() + ".tmp").c_str());
    ::rmdir(folder.c_str());
    return 0;
}
