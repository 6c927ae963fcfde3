// The settings reference (docs/settings.md) against the sources: every key
// that the programs read from a settings file, and every environment
// variable they read, has a row there, and every row names something the
// programs still read. The keys are taken from where the code reads them:
// the tables of known elements and keys that the start-up checks use, the
// reader calls that name a section and a key, and the variables' names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using KeySet = std::set<std::string>;  // "Section/Key", or a variable's name

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path Top() { return fs::path(QV_TEST_SOURCE_DIR); }

// The product's sources: what is installed, not the tests or benchmarks.
std::vector<fs::path> ProductSources()
{
    std::vector<fs::path> files;
    for (const char* folder : {"src", "common", "vennic", "cgi", "tools"}) {
        for (const auto& entry : fs::recursive_directory_iterator(Top() / folder)) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".c" || ext == ".inc"))
                files.push_back(entry.path());
        }
    }
    return files;
}

// Every match of `pattern` in `text`, as group 1 "/" group 2 (or group 1
// alone when the pattern has one group).
void AddMatches(const std::string& text, const std::regex& pattern, KeySet& into, const std::string& section = "")
{
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m.size() > 2 && m[2].matched)
            into.insert(m[1].str() + "/" + m[2].str());
        else
            into.insert(section.empty() ? m[1].str() : section + "/" + m[1].str());
    }
}

// The quoted names of a brace list: {"A", "B", ...}.
std::vector<std::string> QuotedNames(const std::string& list)
{
    std::vector<std::string> names;
    static const std::regex quoted("\"([A-Za-z0-9_]+)\"");
    for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

// ---- what the code reads ----------------------------------------------------

KeySet CodeQuorvelXml()
{
    // The sections' names from their path macros, then each section's table
    // of known elements (what the start-up check and the writers use).
    std::map<std::string, std::string> sections;
    static const std::regex macro("#define (NR_[A-Z_]+) \"/SystemConfiguration/(?:AppDetails/)?([A-Za-z]+)\"");
    for (const char* header : {"nr_syscfg.h", "nr_mgrcfg.h", "nr_srvcfg.h"}) {
        const std::string text = ReadText(Top() / "src/sdk_client/include" / header);
        for (std::sregex_iterator it(text.begin(), text.end(), macro), end; it != end; ++it)
            sections[(*it)[1].str()] = (*it)[2].str();
    }
    KeySet keys;
    static const std::regex table("const nrCfgSection k[A-Za-z]+\\{\\s*(NR_[A-Z_]+),\\s*\\{([^}]*)\\}\\}");
    for (const char* source : {"src/api/API/base/nr_syscfg.cpp", "src/api/API/model/nr_mgrcfg.cpp",
                               "src/api/API/model/nr_srvcfg.cpp"}) {
        const std::string text = ReadText(Top() / source);
        for (std::sregex_iterator it(text.begin(), text.end(), table), end; it != end; ++it) {
            const std::string section = sections.count((*it)[1].str()) ? sections[(*it)[1].str()] : (*it)[1].str();
            for (const std::string& name : QuotedNames((*it)[2].str()))
                keys.insert(section + "/" + name);
        }
    }
    return keys;
}

KeySet CodeVennicCfg()
{
    KeySet keys;
    // The node server's table of known keys.
    const std::string known = ReadText(Top() / "src/vennic/source/nr_vennicConfigKeys.cpp");
    static const std::regex section("\\{\"([A-Za-z]+)\",\\s*\\{([^}]*)\\}\\}");
    for (std::sregex_iterator it(known.begin(), known.end(), section), end; it != end; ++it)
        for (const std::string& name : QuotedNames((*it)[2].str()))
            keys.insert((*it)[1].str() + "/" + name);
    // And every read of the daemon's configuration that names its section.
    static const std::regex reads(
        "\\b(?:getString|getInt|getBool|getDouble|hasKey|getConfigValue|setConfigValue)\\(\"([A-Za-z]+)\",\\s*\"([A-Za-z0-9]+)\"");
    static const std::regex security("\\breadSetting\\(cfg,\\s*\"([A-Za-z]+)\"");
    static const std::regex ports("\\bportRange\\(cfg,\\s*\"[A-Z_]+\",\\s*\"([A-Za-z]+)\"");
    for (const fs::path& file : ProductSources()) {
        const std::string text = ReadText(file);
        if (file.filename() == "CoNetworkConfig.cpp")
            continue;  // network.cfg's own reader
        AddMatches(text, reads, keys);
        AddMatches(text, security, keys, "Security");
        AddMatches(text, ports, keys, "Server");
    }
    // network.cfg's reader is asked for its [Security] key through
    // getStringValue; vennic.cfg takes the same key only as known.
    return keys;
}

KeySet CodeNetworkCfg()
{
    KeySet keys;
    // The reader's tokens: SECTION_TOKEN names a section, and the tokens
    // that begin with the same words name its keys.
    const std::string text = ReadText(Top() / "common/src/base/network/CoNetworkConfig.cpp");
    static const std::regex token("CoNetworkConfig::([A-Z_]+)_TOKEN = \"([A-Za-z]+)\"");
    std::map<std::string, std::string> tokens;
    for (std::sregex_iterator it(text.begin(), text.end(), token), end; it != end; ++it)
        tokens[(*it)[1].str()] = (*it)[2].str();
    for (const auto& [name, value] : tokens) {
        const std::string suffix = "_SECTION";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string prefix = name.substr(0, name.size() - suffix.size()) + "_";
        for (const auto& [key, keyValue] : tokens)
            if (key != name && key.rfind(prefix, 0) == 0)
                keys.insert(value + "/" + keyValue);
    }
    static const std::regex reads("\\bget(?:String|Int)Value\\(\"([A-Za-z]+)\",\\s*\"([A-Za-z0-9]+)\"");
    for (const fs::path& file : ProductSources())
        AddMatches(ReadText(file), reads, keys);
    return keys;
}

KeySet CodeMonitorCfg()
{
    KeySet keys;
    static const std::regex element("FirstChildElement\\(\"([A-Za-z]+)\"\\)");
    // The web monitor's reader of the file.
    const std::string monitor = ReadText(Top() / "src/WebMonitor/webmonitor.cpp");
    const size_t start = monitor.find("bool webmonitor::readConfig()");
    EXPECT_NE(start, std::string::npos) << "the web monitor's reader of monitorCGI.cfg was not found";
    if (start != std::string::npos) {
        const size_t end = monitor.find("\n}\n", start);
        AddMatches(monitor.substr(start, end - start), element, keys, "WebMonitor");
    }
    // The node servers the CGI programs may name.
    AddMatches(ReadText(Top() / "cgi/common/AllowedHosts.cpp"), element, keys, "WebMonitor");
    return keys;
}

KeySet CodeNrapiConf()
{
    KeySet keys;
    const std::string text = ReadText(Top() / "src/api/API/base/nr_spath_imp.cpp");
    static const std::regex pair("\\bReadPair\\(\"([A-Za-z]+)\",\\s*\"([A-Za-z]+)\"");
    static const std::regex list("\\{\"([A-Za-z]+)\",\\s*\"([A-Za-z]+)\",\\s*&m_");
    AddMatches(text, pair, keys);
    AddMatches(text, list, keys);
    return keys;
}

KeySet CodeEnvironment()
{
    KeySet names;
    static const std::regex getenvCall("\\b(?:secure_)?getenv\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)");
    // The system's own variables go through getenv; the programs' own are
    // named in tables and helpers as well, and carry one of these prefixes.
    static const std::regex ownName("\"((?:TS|NW|VENNICD|VENNIC|PX|QV)_[A-Z0-9_]+)\"");
    for (const fs::path& file : ProductSources()) {
        const std::string text = ReadText(file);
        AddMatches(text, getenvCall, names);
        AddMatches(text, ownName, names);
    }
    return names;
}

// ---- what the reference lists ------------------------------------------------

// The names in backticks of a table cell: "`A`, `B`, ..." gives A and B.
std::vector<std::string> CellNames(const std::string& cell)
{
    std::vector<std::string> names;
    static const std::regex quoted("`([A-Za-z_][A-Za-z0-9_]*)`");
    for (std::sregex_iterator it(cell.begin(), cell.end(), quoted), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

std::vector<std::string> Cells(const std::string& row)
{
    std::vector<std::string> cells;
    std::string cell;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i] == '|') {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    for (std::string& c : cells) {
        const size_t first = c.find_first_not_of(' ');
        const size_t last = c.find_last_not_of(' ');
        c = first == std::string::npos ? std::string() : c.substr(first, last - first + 1);
    }
    return cells;
}

// The reference's tables by the "## " heading they stand under: the rows of
// a table whose header begins "| section | key |" give "Section/Key", those
// of a table whose header begins "| variable |" give the variables.
std::map<std::string, KeySet> Documented()
{
    std::map<std::string, KeySet> documented;
    std::istringstream lines(ReadText(Top() / "docs/settings.md"));
    std::string line, heading;
    enum { None, Keys, Variables } kind = None;
    while (std::getline(lines, line)) {
        if (line.rfind("## ", 0) == 0) {
            heading = line.substr(3);
            kind = None;
            continue;
        }
        if (line.empty() || line[0] != '|') {
            kind = None;
            continue;
        }
        const std::vector<std::string> cells = Cells(line);
        if (cells.size() >= 2 && cells[0] == "section" && cells[1] == "key") {
            kind = Keys;
            continue;
        }
        if (!cells.empty() && cells[0] == "variable") {
            kind = Variables;
            continue;
        }
        if (cells.empty() || cells[0].rfind("---", 0) == 0)
            continue;
        if (kind == Keys && cells.size() >= 2)
            for (const std::string& key : CellNames(cells[1]))
                documented[heading].insert(cells[0] + "/" + key);
        else if (kind == Variables)
            for (const std::string& name : CellNames(cells[0]))
                documented[heading].insert(name);
    }
    return documented;
}

std::string Listed(const KeySet& keys)
{
    std::string text;
    for (const std::string& key : keys)
        text += "  " + key + "\n";
    return text;
}

void ExpectSame(const KeySet& code, const KeySet& docs, const std::string& file)
{
    KeySet missing, stale;
    for (const std::string& key : code)
        if (!docs.count(key))
            missing.insert(key);
    for (const std::string& key : docs)
        if (!code.count(key))
            stale.insert(key);
    EXPECT_TRUE(missing.empty()) << file << ": read by the programs but not in docs/settings.md:\n" << Listed(missing);
    EXPECT_TRUE(stale.empty()) << file << ": in docs/settings.md but read by no program:\n" << Listed(stale);
}

TEST(SettingsReference, EveryFileKeyTheProgramsReadIsListedAndNoOther)
{
    const std::map<std::string, KeySet> docs = Documented();
    const auto tableOf = [&](const std::string& heading) {
        const auto found = docs.find(heading);
        EXPECT_NE(found, docs.end()) << "docs/settings.md has no table under \"## " << heading << "\"";
        return found == docs.end() ? KeySet() : found->second;
    };

    struct FileCase {
        const char* heading;
        KeySet (*code)();
    };
    const FileCase cases[] = {
        {"nrapi.conf", CodeNrapiConf},     {"quorvel.xml", CodeQuorvelXml},
        {"vennic.cfg", CodeVennicCfg},     {"network.cfg", CodeNetworkCfg},
        {"monitorCGI.cfg", CodeMonitorCfg},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.heading);
        KeySet code = c.code();
        KeySet listed = tableOf(c.heading);
        // Each reader must have been found, or the comparison proves nothing.
        EXPECT_GE(code.size(), 3u) << "too few keys found in the code for " << c.heading;
        if (std::string(c.heading) == "vennic.cfg") {
            // [Server] takes the announced frame addresses as IP0, IP1, ...:
            // the rows name the first two.
            listed.erase("Server/IP0");
            listed.erase("Server/IP1");
        }
        ExpectSame(code, listed, c.heading);
    }
}

TEST(SettingsReference, EveryEnvironmentVariableTheProgramsReadIsListedAndNoOther)
{
    const std::map<std::string, KeySet> docs = Documented();
    const auto found = docs.find("Environment variables");
    ASSERT_NE(found, docs.end()) << "docs/settings.md has no \"## Environment variables\"";
    KeySet listed = found->second;
    // The locale's variables are read by the C library (setlocale), not by
    // a call of ours.
    for (const char* byTheSystem : {"LANG", "LC_ALL", "LC_CTYPE"})
        listed.erase(byTheSystem);
    const KeySet code = CodeEnvironment();
    EXPECT_GE(code.size(), 40u) << "too few variables found in the code";
    ExpectSame(code, listed, "the environment");
}

}  // namespace
