// The library's layers as the build declares them, checked on the sources:
// a file includes only headers of its own layer and of the layers below it
// (g_comm < API base/xml < API model/protocol < API plugin/adapter < server
// core, client API, monitor API, manager core; those four never include
// one another), public headers include no internal header, and the shared
// library exports exactly the names its headers declare.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Layers by folder under src/api; the first matching prefix wins.
struct LayerRule {
    const char* prefix;
    const char* layer;
};
constexpr LayerRule kLayerRules[] = {
    {"g_comm/", "comm"},
    {"API/base/", "base"},       {"API/xml/", "base"},
    {"API/model/", "model"},     {"API/protocol/", "model"},
    {"API/plugin/", "plugin"},   {"API/adapter/", "plugin"},
    {"API/server/", "server"},   {"API/client/", "client"},
    {"API/monitor/", "monitor"}, {"Manager/", "manager"},
};

// What each layer may include besides itself.
const std::map<std::string, std::set<std::string>>& Allowed()
{
    static const std::map<std::string, std::set<std::string>> allowed = {
        {"comm", {}},
        {"base", {"comm"}},
        {"model", {"comm", "base"}},
        {"plugin", {"comm", "base", "model"}},
        {"server", {"comm", "base", "model", "plugin"}},
        {"client", {"comm", "base", "model", "plugin"}},
        {"monitor", {"comm", "base", "model", "plugin"}},
        {"manager", {"comm", "base", "model", "plugin"}},
    };
    return allowed;
}

std::string LayerOf(const std::string& relative)
{
    for (const LayerRule& rule : kLayerRules)
        if (relative.rfind(rule.prefix, 0) == 0)
            return rule.layer;
    return "";
}

std::vector<std::string> QuotedIncludes(const fs::path& file)
{
    static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    std::smatch match;
    while (std::getline(in, line))
        if (std::regex_search(line, match, include))
            out.push_back(fs::path(match[1].str()).filename().string());
    return out;
}

bool IsSource(const fs::path& p)
{
    const std::string ext = p.extension().string();
    return ext == ".h" || ext == ".cpp" || ext == ".inc";
}

// Every include in the tree under `api` that crosses the layers the wrong
// way, as "file: includes header (layer -> layer)"; files outside every
// layer and a header found twice are reported as well. `publicDir`, when
// given, holds headers that must include no header of `api`.
std::vector<std::string> FindLayerBreaks(const fs::path& api, const fs::path& publicDir = {})
{
    std::vector<std::string> breaks;
    std::map<std::string, std::string> headerLayer;   // file name -> layer
    std::map<std::string, std::string> headerPath;
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(api)) {
        if (!entry.is_regular_file() || !IsSource(entry.path()))
            continue;
        const std::string relative = fs::relative(entry.path(), api).generic_string();
        const std::string layer = LayerOf(relative);
        if (layer.empty()) {
            breaks.push_back(relative + ": in no layer's folder");
            continue;
        }
        files.emplace_back(relative, entry.path());
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".h") {
            if (headerPath.count(name))
                breaks.push_back(relative + ": header name also used by " + headerPath[name]);
            headerLayer[name] = layer;
            headerPath[name] = relative;
        }
    }
    for (const auto& [relative, path] : files) {
        const std::string layer = LayerOf(relative);
        for (const std::string& included : QuotedIncludes(path)) {
            auto found = headerLayer.find(included);
            if (found == headerLayer.end() || found->second == layer)
                continue;
            if (!Allowed().at(layer).count(found->second))
                breaks.push_back(relative + ": includes " + headerPath[included] + " (" + layer +
                                 " -> " + found->second + ")");
        }
    }
    if (!publicDir.empty()) {
        for (const auto& entry : fs::directory_iterator(publicDir)) {
            if (!entry.is_regular_file() || !IsSource(entry.path()))
                continue;
            for (const std::string& included : QuotedIncludes(entry.path()))
                if (headerLayer.count(included))
                    breaks.push_back("public " + entry.path().filename().string() + ": includes " +
                                     headerPath[included]);
        }
    }
    std::sort(breaks.begin(), breaks.end());
    return breaks;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

void WriteFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(LayeringTest, TheLibraryKeepsItsLayers)
{
    const fs::path src = fs::path(QV_TEST_SOURCE_DIR) / "src";
    const std::vector<std::string> breaks =
        FindLayerBreaks(src / "api", src / "sdk_client" / "include");
    EXPECT_TRUE(breaks.empty()) << Joined(breaks);
}

// A tree with one planted include per case: the check names it.
TEST(LayeringTest, APlantedBadIncludeIsFound)
{
    struct Case {
        const char* file;      // under api/
        const char* include;   // header it includes
        const char* expected;  // substring of the one break
    };
    const Case cases[] = {
        {"g_comm/net/g_tcp.cpp", "nr_job_queue.h", "comm -> manager"},
        {"g_comm/os/g_timer.cpp", "nr_model.h", "comm -> model"},
        {"API/base/nr_file.cpp", "g_tcp.h", ""},  // downward: no break
        {"API/model/nr_job.cpp", "nr_plug.h", "model -> plugin"},
        {"API/server/nr_srv.cpp", "nr_job_queue.h", "server -> manager"},
        {"Manager/core/nr_mgr.cpp", "nr_srv.h", "manager -> server"},
        {"API/client/nr_client.cpp", "nr_monitor_imp.h", "client -> monitor"},
        {"API/monitor/nr_mon.cpp", "nr_client_imp.h", "monitor -> client"},
        {"Manager/jobs/nr_mgr_job.cpp", "nr_plug.h", ""},
        {"Manager/jobs/nr_mgr_job.cpp", "nr_job_queue.h", ""},  // same layer
    };
    qvtest::ScratchDir scratch("layering");
    const fs::path root = fs::path(scratch.path()) / "api";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " includes " + c.include);
        fs::remove_all(root);
        WriteFile(root / "g_comm/net/g_tcp.h", "#pragma once\n");
        WriteFile(root / "API/model/nr_model.h", "#pragma once\n#include \"g_tcp.h\"\n");
        WriteFile(root / "API/plugin/nr_plug.h", "#pragma once\n#include \"nr_model.h\"\n");
        WriteFile(root / "API/server/nr_srv.h", "#pragma once\n#include \"nr_plug.h\"\n");
        WriteFile(root / "API/client/nr_client_imp.h", "#pragma once\n");
        WriteFile(root / "API/monitor/nr_monitor_imp.h", "#pragma once\n");
        WriteFile(root / "Manager/jobs/nr_job_queue.h", "#pragma once\n#include \"nr_plug.h\"\n");
        WriteFile(root / c.file, std::string("#include \"") + c.include + "\"\n#include <vector>\n");
        const std::vector<std::string> breaks = FindLayerBreaks(root);
        if (*c.expected == '\0') {
            EXPECT_TRUE(breaks.empty()) << Joined(breaks);
        } else {
            ASSERT_EQ(breaks.size(), 1u) << Joined(breaks);
            EXPECT_NE(breaks[0].find(c.file), std::string::npos) << breaks[0];
            EXPECT_NE(breaks[0].find(c.expected), std::string::npos) << breaks[0];
        }
    }
}

TEST(LayeringTest, StrayFilesAndPublicHeadersAreFound)
{
    qvtest::ScratchDir scratch("layering_stray");
    const fs::path root = scratch.path();
    fs::remove_all(root);
    WriteFile(root / "api/API/nr_flat.cpp", "\n");                    // in no layer
    WriteFile(root / "api/API/base/nr_a.h", "#pragma once\n");
    WriteFile(root / "api/API/model/nr_a.h", "#pragma once\n");       // name used twice
    WriteFile(root / "api/Manager/core/nr_mgr.h", "#pragma once\n");
    WriteFile(root / "public/nr_public.h", "#pragma once\n#include \"nr_mgr.h\"\n");
    const std::vector<std::string> breaks = FindLayerBreaks(root / "api", root / "public");
    ASSERT_EQ(breaks.size(), 3u) << Joined(breaks);
    EXPECT_NE(Joined(breaks).find("API/nr_flat.cpp: in no layer's folder"), std::string::npos);
    EXPECT_NE(Joined(breaks).find("header name also used by"), std::string::npos);
    EXPECT_NE(Joined(breaks).find("public nr_public.h: includes Manager/core/nr_mgr.h"),
              std::string::npos);
}

// The export check of the build (scripts/queuecore_exports.py) on a
// library: its exit status and what it printed.
qvtest::ProgramRun CheckExports(const std::string& library)
{
    return qvtest::RunProgram("/bin/sh", {"sh", QV_QUEUECORE_EXPORTS_CHECK, library});
}

// Every name the library's headers declare and its objects define is
// exported, and nothing declared only in a source file is.
TEST(LayeringTest, TheLibraryExportsTheNamesItsHeadersDeclare)
{
    const qvtest::ProgramRun built = CheckExports(QV_QUEUECORE_FILE);
    EXPECT_EQ(built.status, 0) << built.out << built.err;
    // A library that exports none of them: the check names what is missing.
    const qvtest::ScratchDir scratch("exports");
    const std::string other = scratch.file("libother.so");
    ASSERT_EQ(qvtest::RunCommand("printf 'int qv_other_name;\\n' | c++ -shared -fPIC -x c++ -o '" + other + "' -"), 0);
    const qvtest::ProgramRun missing = CheckExports(other);
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_NE(missing.err.find("declared in a header but not exported:"), std::string::npos) << missing.err;
    // A member of a class the headers declare, by its mangled name.
    EXPECT_NE(missing.err.find("_ZN6nrCJob"), std::string::npos) << missing.err;
}

}  // namespace
