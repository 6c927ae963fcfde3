// Path translation in the daemon, each beside its floor, in one process
// (no network):
//
// - a batch of 1000 frame paths translated through the translation service
//   (its lock and the rule tree) with a database of 200 host maps, and the
//   rule tree alone without the service's lock, beside two floors: the
//   mapped folder looked up in a hash map with the rest appended, and
//   copying the batch (what the service answers without a database);
// - loading that database file, beside the floor of reading the same file
//   with the XML reader alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <unordered_map>

#include "VennicPathTranslationService.h"
#include "VennicTranslationServer.h"
#include "xml/CoXmlDocument.h"

namespace {

constexpr int kMaps = 200;
constexpr int kPaths = 1000;

const std::string& databaseFile()
{
    static std::string file = [] {
        std::string name = "/tmp/vennic_translation_bench." + std::to_string(::getpid()) + ".xml";
        std::ofstream out(name);
        out << "<translations>\n";
        for (int i = 0; i < kMaps; ++i)
            out << "  <map src_host=\"h1\" src_path=\"/mnt/vol" << i << "\" dst_host=\"h2\" dst_path=\"/Volumes/vol"
                << i << "\"/>\n";
        out << "  <map src_os=\"Linux\" src_path=\"/mnt\" dst_os=\"WindowsNT\" dst_path=\"M:\"/>\n</translations>\n";
        return name;
    }();
    return file;
}

const std::list<std::string>& batch()
{
    static std::list<std::string> paths = [] {
        std::list<std::string> out;
        for (int i = 0; i < kPaths; ++i)
            out.push_back("/mnt/vol" + std::to_string(i % kMaps) + "/shot" + std::to_string(i % 17) + "/frame." +
                          std::to_string(i) + ".exr");
        return out;
    }();
    return paths;
}

void BM_TranslateBatchThroughService(benchmark::State& state)
{
    PathTranslationService service(databaseFile());
    std::list<std::string> out;
    // Wait for the first load.
    for (int i = 0; i < 500; ++i) {
        service.translatePaths({"/mnt/vol0/x"}, out, "h1", "h2", 2, 2);
        if (out.front() != "/mnt/vol0/x") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto _ : state) {
        service.translatePaths(batch(), out, "h1", "h2", 2, 2);
        benchmark::DoNotOptimize(out);
    }
    if (out.front().rfind("/Volumes/", 0) != 0) state.SkipWithError("not translated");
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_TranslateBatchThroughService);

void BM_TranslateBatchRuleTreeOnly(benchmark::State& state)
{
    VennicTranslationServer db(databaseFile().c_str());
    std::string result;
    for (auto _ : state) {
        for (const std::string& path : batch()) {
            db.translate("h1", 2, path.c_str(), "h2", 2, result);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_TranslateBatchRuleTreeOnly);

void BM_Floor_CopyBatch(benchmark::State& state)
{
    std::list<std::string> out;
    for (auto _ : state) {
        out = batch();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_Floor_CopyBatch);

// The least a translation takes: the mapped folder looked up in a hash map
// and the rest of the path appended.
void BM_Floor_PrefixMapTranslate(benchmark::State& state)
{
    std::unordered_map<std::string, std::string> maps;
    for (int i = 0; i < kMaps; ++i) maps["/mnt/vol" + std::to_string(i)] = "/Volumes/vol" + std::to_string(i);
    std::string result;
    for (auto _ : state) {
        for (const std::string& path : batch()) {
            size_t end = path.find('/', 5);  // after "/mnt/volN"
            auto it = maps.find(path.substr(0, end));
            result = it == maps.end() ? path : it->second + path.substr(end);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPaths);
}
BENCHMARK(BM_Floor_PrefixMapTranslate);

void BM_LoadDatabase(benchmark::State& state)
{
    for (auto _ : state) {
        VennicTranslationServer db(databaseFile().c_str());
        benchmark::DoNotOptimize(&db);
    }
}
BENCHMARK(BM_LoadDatabase);

void BM_Floor_ReadDatabaseXml(benchmark::State& state)
{
    for (auto _ : state) {
        Vennic::CoXmlDocument doc(databaseFile().c_str(), Vennic::CoXmlDocument::XML_FILENAME);
        benchmark::DoNotOptimize(doc.isValid());
    }
}
BENCHMARK(BM_Floor_ReadDatabaseXml);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::remove(databaseFile().c_str());
    return 0;
}
