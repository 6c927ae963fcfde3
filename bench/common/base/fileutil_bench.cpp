// File layer figures, each beside its floor measured in the same run:
//   - CoFilePath::move of a 1 GiB file from a RAM file system (/dev/shm) to
//     a folder on disk, beside `cp` of the same file (then synced, and the
//     source removed); the peak resident memory of each: the move's is that
//     of this whole process, bounded by the chunk size, not the file;
//   - CoDirectIO::readFile of a 256 MiB file on disk, beside ordinary
//     buffered reads of the same file, cold (its pages dropped from the
//     cache first) and warm.
// The disk folder is QV_BENCH_DISK_DIR (default /var/tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileUtil/CoDirectIO.h"
#include "fileUtil/CoFilePath.h"
#include "memory/CoBuffer.h"

using namespace Vennic;

namespace {

constexpr uint64_t kMoveSize = 1ull << 30;
constexpr uint64_t kReadSize = 256ull << 20;

std::string diskDir() {
    const char* d = std::getenv("QV_BENCH_DISK_DIR");
    return d && *d ? d : "/var/tmp";
}

// Writes size patterned bytes through a 1 MiB buffer (the file's pages are
// then dropped from the cache when it is on disk).
void makeFile(const std::string& path, uint64_t size) {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (uint64_t done = 0; done < size; done += block.size())
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double peakMiB(int who) {
    struct rusage ru {};
    ::getrusage(who, &ru);
    return ru.ru_maxrss / 1024.0;
}

void BM_MoveAcrossFileSystems(benchmark::State& state) {
    const std::string src = "/dev/shm/qv-bench-move-src";
    const std::string dst = diskDir() + "/qv-bench-move-dst";
    for (auto _ : state) {
        state.PauseTiming();
        makeFile(src, kMoveSize);
        ::unlink(dst.c_str());
        state.ResumeTiming();
        CoFilePath p(src);
        p.move(CoFilePath(dst));
        state.PauseTiming();
        ::unlink(dst.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMoveSize));
    state.counters["peak_rss_MiB"] = peakMiB(RUSAGE_SELF);
    state.counters["chunk_MiB"] = static_cast<double>(CoDirectIO::getChunkSize()) / (1 << 20);
}

void BM_CpFloor(benchmark::State& state) {
    const std::string src = "/dev/shm/qv-bench-cp-src";
    const std::string dst = diskDir() + "/qv-bench-cp-dst";
    const std::string rssFile = diskDir() + "/qv-bench-cp-rss";
    double cpPeak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        makeFile(src, kMoveSize);
        ::unlink(dst.c_str());
        state.ResumeTiming();
        // cp, then the source removed and the copy synced: what move does.
        // /usr/bin/time gives cp's own peak (a child's figure from getrusage
        // would include the pages it shared with this process before exec).
        std::string cmd = "/usr/bin/time -f %M -o '" + rssFile + "' cp '" + src + "' '" + dst + "' && sync -d '" +
                          dst + "' && rm '" + src + "'";
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        ::unlink(dst.c_str());
        if (std::FILE* f = std::fopen(rssFile.c_str(), "r")) {
            double kib = 0;
            if (std::fscanf(f, "%lf", &kib) == 1 && kib / 1024.0 > cpPeak) cpPeak = kib / 1024.0;
            std::fclose(f);
        }
        state.ResumeTiming();
    }
    ::unlink(rssFile.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMoveSize));
    state.counters["peak_rss_MiB"] = cpPeak;
}

const std::string& readFilePath() {
    static const std::string path = [] {
        std::string p = diskDir() + "/qv-bench-read";
        makeFile(p, kReadSize);
        return p;
    }();
    return path;
}

void dropCache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void BM_ReadFileDirect(benchmark::State& state) {
    const std::string& path = readFilePath();
    CoBuffer buffer;
    for (auto _ : state) {
        uint64_t count = 0;
        if (CoDirectIO::readFile(path.c_str(), buffer, count) != 0 || count != kReadSize)
            state.SkipWithError("readFile failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void bufferedRead(benchmark::State& state, bool cold) {
    const std::string& path = readFilePath();
    std::vector<char> buffer(kReadSize);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            dropCache(path);
            state.ResumeTiming();
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        uint64_t done = 0;
        ssize_t n;
        while (done < kReadSize && (n = ::read(fd, buffer.data() + done, kReadSize - done)) > 0) done += n;
        ::close(fd);
        if (done != kReadSize) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadSize));
}

void BM_BufferedReadColdFloor(benchmark::State& state) { bufferedRead(state, true); }
void BM_BufferedReadWarmFloor(benchmark::State& state) { bufferedRead(state, false); }

}  // namespace

BENCHMARK(BM_MoveAcrossFileSystems)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpFloor)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFileDirect)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferedReadColdFloor)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BufferedReadWarmFloor)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::unlink((diskDir() + "/qv-bench-read").c_str());
    return 0;
}
