// The server's split read of a received job file (SrvReadJobWithoutSections:
// one tag walk that checks the plain form and cuts out the details and task
// states) on one generated job of 300 000 tasks, about 40 MB, laid out as the
// library writes it (task rows with braces, task states as one text of lines
// joined by "&#x0A;"). The floor reads the same file through a mapping and
// finds every "<" and "&" in it, parsing nothing. Throughput is in bytes per
// second; "loadavg" is the one-minute load average.
//
// The job file goes to QV_TEST_SCRATCH, TMPDIR or /tmp and is removed at the
// end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "nr_srv_jobfiles.h"

namespace {

constexpr int kTasks = 300000;

std::string makeJobFile()
{
    const char* base = std::getenv("QV_TEST_SCRATCH");
    if (!base || !*base)
        base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    const std::string path = std::string(base) + "/job_split_bench." + std::to_string(getpid()) + ".xml";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job>\n    <JobInfo>\n"
           "        <Name>bench</Name>\n        <User>mallory</User>\n    </JobInfo>\n    <JobDetails>\n"
           "        <cmdData>\n            <Arguments>{render -f %tp1 &amp; done}</Arguments>\n"
           "            <TaskList>\n";
    for (int n = 0; n < kTasks; ++n)
        out << "                <Task>\n                    <Params>{frame " << n
            << "\tscene caf\xC3\xA9 &lt;1&gt;}</Params>\n                </Task>\n";
    out << "            </TaskList>\n        </cmdData>\n    </JobDetails>\n    <JobTasks>\n        <Tasks>";
    for (int n = 0; n < kTasks; ++n)
        out << "&#x0A;" << n + 1 << " 00000000 00000000 0 00000000 0000/00/00-00:00:00:0000-00 0000000000000000";
    out << "&#x0A;</Tasks>\n    </JobTasks>\n</Job>\n";
    return path;
}

std::string gPath;

long fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

bool floorWork(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t size = static_cast<size_t>(fileSize(path));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    const char* text = static_cast<const char*>(map);
    size_t marks = 0;
    for (const char wanted : {'<', '&'})
        for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, wanted, size - (p - text)))); ++p)
            ++marks;
    benchmark::DoNotOptimize(marks);
    ::munmap(map, size);
    return marks > 0;
}

bool splitRead(const std::string& path)
{
    std::string light;
    SrvJobDetailsSpan details;
    const bool split = SrvReadJobWithoutSections(path, light, details);
    benchmark::DoNotOptimize(light.data());
    return split && details.end > details.begin;
}

void measure(benchmark::State& state, bool (*work)(const std::string&))
{
    for (auto _ : state)
        if (!work(gPath))
            state.SkipWithError("job file not read");
    state.SetBytesProcessed(state.iterations() * fileSize(gPath));
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["loadavg"] = load[0];
}

void BM_FloorFindMarks(benchmark::State& state) { measure(state, floorWork); }
void BM_SplitRead(benchmark::State& state) { measure(state, splitRead); }
BENCHMARK(BM_FloorFindMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    gPath = makeJobFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(gPath.c_str());
    return 0;
}
