// The base library's XML reader against TinyXML (which the system already
// carries) on one generated path-translation document of 100 000 entries,
// about 10 MB: each parses the file from disk into its tree. The floor reads
// the same file in 8 KiB pieces, parsing nothing. Throughput is in bytes per
// second (printed as MB/s). "peak_MiB" is the peak resident memory of a
// fresh process of this program that does the work once, less that of one
// that does nothing; "loadavg" is the one-minute load average.
//
// The document goes to QV_TEST_SCRATCH, TMPDIR or /tmp and is removed at
// the end.
#include <benchmark/benchmark.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "xml/CoXmlDocument.h"

namespace {

constexpr int kEntries = 100000;

std::string makeDocumentFile()
{
    const char* base = std::getenv("QV_TEST_SCRATCH");
    if (!base || !*base)
        base = std::getenv("TMPDIR");
    if (!base || !*base)
        base = "/tmp";
    std::string path = std::string(base) + "/xml_reader_bench." + std::to_string(getpid()) + ".xml";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\"?>\n<PathTranslation version=\"2\">\n";
    for (int n = 0; n < kEntries; ++n)
        out << "  <entry id=\"" << n << "\" src_path=\"/mnt/prj/s" << n << "\" dst_path=\"//srv/prj/s" << n
            << "\" src_os=\"linux\" dst_os=\"" << (n % 2 ? "win" : "mac") << "\"/>\n";
    out << "</PathTranslation>\n";
    return path;
}

std::string gPath;

long fileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return static_cast<long>(in.tellg());
}

// The three kinds of work; each returns false when the document was not read.
bool readOnly(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char chunk[8192];
    long total = 0;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        total += in.gcount();
    benchmark::DoNotOptimize(total);
    return total > 0;
}

bool vennicReader(const std::string& path)
{
    Vennic::CoXmlDocument document(path, Vennic::CoXmlDocument::XML_FILENAME, 0);
    Vennic::CoXmlElement root;
    return document.isValid() && document.getRootElement(root) && root.getNumChildren() == kEntries;
}

bool tinyXml(const std::string& path)
{
    TiXmlDocument document;
    return document.LoadFile(path.c_str()) && document.RootElement();
}

bool doWork(const std::string& kind, const std::string& path)
{
    if (kind == "read")
        return readOnly(path);
    if (kind == "vennic")
        return vennicReader(path);
    if (kind == "tinyxml")
        return tinyXml(path);
    return kind == "none";
}

long peakKiBOfChild(const std::string& kind)
{
    std::string command = "/proc/" + std::to_string(getpid()) + "/exe --peak=" + kind + " '" + gPath + "'";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return -1;
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1)
        kib = -1;
    return pclose(child) == 0 ? kib : -1;
}

void measure(benchmark::State& state, const std::string& kind)
{
    for (auto _ : state)
        if (!doWork(kind, gPath))
            state.SkipWithError("document not read");
    state.SetBytesProcessed(state.iterations() * fileSize(gPath));
    long none = peakKiBOfChild("none");
    long peak = peakKiBOfChild(kind);
    state.counters["peak_MiB"] = none < 0 || peak < 0 ? -1.0 : (peak - none) / 1024.0;
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        state.counters["loadavg"] = load[0];
}

void BM_ReadFileOnly(benchmark::State& state) { measure(state, "read"); }
void BM_VennicXmlReader(benchmark::State& state) { measure(state, "vennic"); }
void BM_TinyXml(benchmark::State& state) { measure(state, "tinyxml"); }
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VennicXmlReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXml)->Unit(benchmark::kMillisecond);

// "--peak=KIND PATH": does the work once and prints the process's peak
// resident memory in KiB.
int peakMode(const char* kind, const char* path)
{
    if (!doWork(kind, path))
        return 1;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) {
            std::printf("%ld\n", std::atol(line.c_str() + 6));
            return 0;
        }
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--peak=", 7) == 0)
        return peakMode(argv[1] + 7, argv[2]);
    gPath = makeDocumentFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(gPath.c_str());
    return 0;
}
