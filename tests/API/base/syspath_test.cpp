// System paths: the folder tree of each mode and instance, the NW_ variables,
// the install configuration written and read back, the languages, plug-in and
// application folders, temporary names and the loading of message texts.
//
// The library reads the NW_ variables once, when it is loaded, so the cases
// that need variables of their own run syspath_tool in a process of its own
// with a scratch root; the others run here, under the test program's root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nr_api_res.h"
#include "nr_spath_imp.h"
#include "test_support.h"

namespace {

using Output = std::map<std::string, std::string>;

// RunTool clears each of these before it sets a case's own, so a value exported in the shell that
// runs the tests cannot reach the tool. A variable the library reads but that is absent here would
// be inherited and could change what a case sees.
const char* const kNwVars[] = {"NW_ROOT_CONFIG", "NW_ROOT_PATH",     "NW_SERVER_WORK_PATH",
                               "NW_SERVER_PATH", "NW_JOB_PATH",      "NW_DROP_BOX_PATH",
                               "NW_TEMP_PATH",   "NW_RES_PATH",      "NW_ARCHIVE_PATH",
                               "NW_UPDATE_PATH"};

// Runs syspath_tool with exactly the given NW_ variables; "key=value" lines
// of its output, a later line winning over an earlier one.
Output RunTool(const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& args, std::string* raw = nullptr)
{
    // The finished command reads like env -u NW_ROOT_CONFIG ... NW_ROOT_PATH='/x'
    // '/path/syspath_tool' init 0 0. The -u options must precede the assignments, because env ends
    // its options at the first assignment. Values stand in single quotes and so must not contain
    // one; args is appended unquoted for the shell to split, so paths passed in it must hold no
    // spaces or shell characters.
    std::string cmd = "env";
    for (const char* v : kNwVars) cmd += std::string(" -u ") + v;
    for (const auto& [k, v] : env) cmd += " " + k + "='" + v + "'";
    cmd += " '" + qvtest::ToolPath("syspath_tool") + "' " + args;
    std::string out;
    // The tool returns 0 even when Init or Install fails and 2 for an unknown command, so this
    // catches a broken run, while a refused operation shows up only as "init=0" and the like. It
    // has to be EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << cmd;
    if (raw) *raw = out;
    // Reading a key with operator[] gives an empty string both for a line that was never printed
    // and for one printed with an empty value. Use count() where the two must be told apart.
    Output result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Splitting at the first '=' keeps any further '=' as part of the value; lines without one
        // are dropped from the map but remain in raw.
        size_t eq = line.find('=');
        if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
}

bool IsDir(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path)
{
    struct stat st;
    // lstat looks at the entry itself, so even a dangling link counts as existing and a check for
    // absence cannot be fooled by one.
    return lstat(path.c_str(), &st) == 0;
}

// A line counts when it starts with prefix, not when it equals it: "PlugPath=/a" would also count
// "PlugPath=/a/b/". The 0 passed to rfind restricts the match to the start of the line.
int CountLines(const std::string& text, const std::string& prefix)
{
    int n = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0) ++n;
    return n;
}

// A configuration file in the library's format, with the given body lines.
std::string Config(const std::string& root, const std::string& extra = "",
                   const std::string& language = "English")
{
    // extra lands between the [SystemPath] keys and the [Language] header. A bare key line such as
    // "ServerWorkPath=..." therefore still belongs to [SystemPath], while text starting with
    // "#\n[PluginPaths]" opens a section of its own.
    return "#\n[SystemPath]\n#\nRootPath=" + root + "/\nNetworkPath=" + root +
           "/Network/\nTempPath=" + root + "/Network/Temp/\n" + extra +
           "#\n[Language]\n#\nLanguageValue=" + language + "\n";
}

// ---- the folder tree under NW_ROOT_PATH ---------------------------------------

TEST(SysPathTest, FolderTreeOfEachModeAndInstance)
{
    struct Case {
        int mode;
        int instance;
        const char* network;
        std::vector<std::string> made;
        std::vector<std::string> notMade;
    };
    // Temp is made in every mode. Mode 0 adds the five shared folders, mode 1 only ServerJob, and
    // mode 2 nothing more. Instance 0 uses "Network"; any other number N uses "Network-N", so mode
    // 1 with instance 2 works under "Network-2".
    const Case cases[] = {
        {0, 0, "Network", {"Servers", "Jobs", "DropBox", "Archive", "Updates", "Temp"}, {"ServerJob"}},
        {1, 2, "Network-2", {"ServerJob", "Temp"}, {"Servers", "Jobs", "DropBox", "Archive", "Updates"}},
        {1, 0, "Network", {"ServerJob", "Temp"}, {"Jobs"}},
        {2, 0, "Network", {"Temp"}, {"ServerJob", "Jobs", "Servers"}},
        {0, 3, "Network-3", {"Jobs", "Temp"}, {"ServerJob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.instance));
        // Each case needs a fresh root. The cases for modes 0, 1 and 2 with instance 0 share the
        // name "Network", so a Jobs folder left by the first would break the notMade checks of the
        // later ones.
        qvtest::ScratchDir root("tree");
        // No trailing separator: the network folder gets one inserted.
        Output out = RunTool({{"NW_ROOT_PATH", root.path()}},
                             "init " + std::to_string(c.mode) + " " + std::to_string(c.instance));
        ASSERT_EQ(out["init"], "1");
        std::string net = root.path() + "/" + c.network + "/";
        // The root is reported just as the variable gave it, without a closing separator, whereas
        // the folders derived from it end in one.
        EXPECT_EQ(out["Root"], root.path());
        EXPECT_EQ(out["Net"], net);
        EXPECT_EQ(out["Temp"], net + "Temp/");
        if (c.mode == 0) {
            EXPECT_EQ(out["Jobs"], net + "Jobs/");
            EXPECT_EQ(out["Servers"], net + "Servers/");
            EXPECT_EQ(out["DropBox"], net + "DropBox/");
            EXPECT_EQ(out["Archive"], net + "Archive/");
            EXPECT_EQ(out["Updates"], net + "Updates/");
            EXPECT_EQ(out["ServerWork"], "");
        }
        if (c.mode == 1) {
            EXPECT_EQ(out["ServerWork"], net + "ServerJob/");
        }
        for (const std::string& d : c.made) EXPECT_TRUE(IsDir(net + d)) << d;
        for (const std::string& d : c.notMade) EXPECT_FALSE(Exists(net + d)) << d;
        // Init never writes an install configuration.
        EXPECT_FALSE(Exists(root.file("nrapi.conf")));
    }
}

// The variables are given partly with and partly without a closing separator, and each folder must
// come out with exactly one. DropBox gets no variable here and so still derives from the network
// folder, which shows that the overrides act one by one.
TEST(SysPathTest, FolderVariablesWinOverDerivedFolders)
{
    qvtest::ScratchDir root("vars");
    Output out = RunTool({{"NW_ROOT_PATH", root.path() + "/"},
                          {"NW_TEMP_PATH", root.file("tmpx")},
                          {"NW_JOB_PATH", root.file("jobsx/")},
                          {"NW_ARCHIVE_PATH", root.file("arch")},
                          {"NW_SERVER_PATH", root.file("srv")}},
                         "init 0 0");
    ASSERT_EQ(out["init"], "1");
    EXPECT_EQ(out["Net"], root.path() + "/Network/");
    EXPECT_EQ(out["Temp"], root.file("tmpx/"));
    EXPECT_EQ(out["Jobs"], root.file("jobsx/"));
    EXPECT_EQ(out["Archive"], root.file("arch/"));
    EXPECT_EQ(out["Servers"], root.file("srv/"));
    EXPECT_EQ(out["DropBox"], root.path() + "/Network/DropBox/");
    for (const char* d : {"tmpx", "jobsx", "arch", "srv"}) EXPECT_TRUE(IsDir(root.file(d))) << d;
    // The derived Jobs folder must not be made as well when a variable replaces it.
    EXPECT_FALSE(Exists(root.path() + "/Network/Jobs"));

    // The variable also wins for a further instance: without it, mode 1 with instance 1 would work
    // in Network-1/ServerJob.
    Output server = RunTool({{"NW_ROOT_PATH", root.path()},
                             {"NW_SERVER_WORK_PATH", root.file("work")}},
                            "init 1 1");
    ASSERT_EQ(server["init"], "1");
    EXPECT_EQ(server["ServerWork"], root.file("work/"));
    EXPECT_TRUE(IsDir(root.file("work")));
}

// Variables passed through RunTool are there before the library loads, so they cannot show this
// case. The setroot command changes the environment inside the running tool instead. The first
// run, without setroot, proves that the second succeeds through that root alone.
TEST(SysPathTest, RootSetByTheProgramAfterLoadIsUsed)
{
    qvtest::ScratchDir root("late");
    // The folder "none" is never created, so neither run can read a configuration from this path.
    std::string noConfig = root.file("none/nrapi.conf");
    // Neither a root nor a readable configuration: Init fails.
    EXPECT_EQ(RunTool({{"NW_ROOT_CONFIG", noConfig}}, "init 1 0")["init"], "0");
    // A root set by the program before Init counts.
    Output out = RunTool({{"NW_ROOT_CONFIG", noConfig}}, "setroot " + root.path() + " init 1 4");
    ASSERT_EQ(out["init"], "1");
    EXPECT_EQ(out["Net"], root.path() + "/Network-4/");
    EXPECT_TRUE(IsDir(root.path() + "/Network-4/ServerJob"));
}

// Mode 2 needs the fewest folders, which leaves the root or the temporary folder as the cause of
// each failure. The second check also shows that an unusable NW_TEMP_PATH makes Init fail instead
// of falling back to Network/Temp.
TEST(SysPathTest, FoldersThatCannotBeMadeFailInit)
{
    qvtest::ScratchDir root("fail");
    ASSERT_TRUE(qvtest::WriteFile(root.file("plain"), "x"));
    // The root's parent is missing: only one level is ever created.
    EXPECT_EQ(RunTool({{"NW_ROOT_PATH", root.file("a/b")}}, "init 2 0")["init"], "0");
    // A temporary folder below a plain file.
    EXPECT_EQ(RunTool({{"NW_ROOT_PATH", root.path()}, {"NW_TEMP_PATH", root.file("plain/t")}},
                      "init 2 0")["init"],
              "0");
}

// ---- the install configuration ---------------------------------------------------

TEST(SysPathTest, InstallWritesTheConfigurationAndInitReadsItBack)
{
    qvtest::ScratchDir dir("inst");
    std::string bin = dir.file("opt/q/bin");
    // Both parents are made beforehand because the library creates only one missing level. The
    // program file itself is never created: Install takes the folder part of the path, so
    // ".../opt/q/bin/manager" gives the root ".../opt/q/bin/".
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + bin + "' '" + dir.file("cfg") + "'"), 0);
    std::string cfg = dir.file("cfg/nrapi.conf");
    Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "install " + bin + "/manager 0");
    ASSERT_EQ(out["install"], "1");
    std::string r = bin + "/";
    // Comparing the whole text fixes the order of sections and keys as well as the closing
    // separators. ServerWorkPath is absent because a mode 0 install has no server work folder; the
    // mode 1 install further down adds it.
    EXPECT_EQ(qvtest::ReadFile(cfg),
              "#\n[SystemPath]\n#\n"
              "RootPath=" + r + "\n"
              "NetworkPath=" + r + "Network/\n"
              "JobPath=" + r + "Network/Jobs/\n"
              "ServerPath=" + r + "Network/Servers/\n"
              "DropBoxPath=" + r + "Network/DropBox/\n"
              "TempPath=" + r + "Network/Temp/\n"
              "ArchivePath=" + r + "Network/Archive/\n"
              "UpdatePath=" + r + "Network/Updates/\n"
              "#\n[PluginPaths]\n#\n"
              "PlugPath=" + r + "\n"
              "#\n[ApplicationPaths]\n#\n"
              "AppPath=" + r + "\n"
              "#\n[Language]\n#\n"
              "LanguageValue=English\n");
    for (const char* d : {"Jobs", "Servers", "DropBox", "Archive", "Updates", "Temp"})
        EXPECT_TRUE(IsDir(r + "Network/" + d)) << d;

    // A later process finds the same folders through the file.
    Output back = RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 0 0");
    ASSERT_EQ(back["init"], "1");
    for (const char* k : {"Root", "Net", "Jobs", "Servers", "DropBox", "Archive", "Updates", "Temp"})
        EXPECT_EQ(back[k], out[k]) << k;
    EXPECT_EQ(back["Plug0"], r);
    EXPECT_EQ(back["App0"], r);
    EXPECT_EQ(back.count("App1"), 0u);  // the plug-in folder is listed once

    // A server install next to it keeps the network folder and adds its own.
    Output server = RunTool({{"NW_ROOT_CONFIG", cfg}}, "install " + bin + "/server 1");
    ASSERT_EQ(server["install"], "1");
    EXPECT_EQ(server["ServerWork"], r + "Network/ServerJob/");
    EXPECT_EQ(CountLines(qvtest::ReadFile(cfg), "ServerWorkPath=" + r + "Network/ServerJob/"), 1);
}

// How the manager and the server find their folders through an install
// configuration: a further instance takes "Network-N" in the file's root;
// the file is written only when it does not name the program's folders, and
// never for a further instance.
TEST(SysPathTest, ProgramsStartFromTheConfigurationAndLeaveItAsItIs)
{
    qvtest::ScratchDir dir("start");
    const std::string r = dir.path();
    const std::string cfg = dir.file("cfg/nrapi.conf");
    const std::string bin = dir.file("bin/server");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + dir.file("cfg") + "' '" + dir.file("bin") + "'"), 0);
    // This file names what mode 1 needs but none of the Jobs, Servers, DropBox, Archive or Update
    // folders. The same text is thus complete for a server and incomplete for a manager, which
    // makes the "0 0" case below install.
    const std::string server = Config(r, "ServerWorkPath=" + r + "/Network/ServerJob/\n");
    // Two levels are missing below the scratch folder, so the root named here cannot be made.
    const std::string gone = Config(r + "/gone/deeper", "ServerWorkPath=" + r + "/gone/deeper/Network/ServerJob/\n");
    struct Case {
        const char* name;
        std::string file;   // "" for none
        std::string args;
        const char* start;
        std::string net;    // "" when not asked
        bool written;       // the file changed
    };
    // A file that names the program's folders is final: if one cannot be made, the start fails and
    // no install replaces the file. When a manager's folders are merely missing from it, the
    // install keeps the network folder under the file's root. Only with no file at all does the
    // program's own folder become the root, giving bin/Network.
    const Case cases[] = {
        {"the main server", server, "1 0", "1", r + "/Network/", false},
        {"instance 2 in the file's root", server, "1 2", "1", r + "/Network-2/", false},
        {"a folder the file names cannot be made", gone, "1 0", "0", "", false},
        {"an instance whose root cannot be made", gone, "1 1", "0", "", false},
        {"an instance without a file", "", "1 1", "0", "", false},
        {"a manager's folders missing from the file: installed", server, "0 0", "1", r + "/Network/", true},
        {"no file: installed", "", "1 0", "1", dir.file("bin/Network/"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases may have left or rewritten the file, so it is removed first. The result is
        // ignored because there may be nothing to remove.
        std::remove(cfg.c_str());
        if (!c.file.empty()) ASSERT_TRUE(qvtest::WriteFile(cfg, c.file));
        Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "start " + bin + " " + c.args);
        EXPECT_EQ(out["start"], c.start);
        if (!c.net.empty()) EXPECT_EQ(out["Net"], c.net);
        // For cases without a file, c.file is empty: "written" then means that the file now has
        // text, and "not written" that reading it still yields nothing.
        if (c.written)
            EXPECT_NE(qvtest::ReadFile(cfg), c.file);
        else
            EXPECT_EQ(qvtest::ReadFile(cfg), c.file);
    }
    // The instance's folders are its own; the file's plug-in folder stays.
    ASSERT_TRUE(qvtest::WriteFile(cfg, Config(r, "ServerWorkPath=" + r + "/Network/ServerJob/\n#\n[PluginPaths]\n#\nPlugPath=" + r + "/plug/\n")));
    // The file names ServerWorkPath and TempPath under "Network", yet instance 2 must not use
    // them. Both are derived afresh under "Network-2", while the root and the plug-in list are
    // taken from the file.
    Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "start " + bin + " 1 2");
    EXPECT_EQ(out["Root"], r + "/");
    EXPECT_EQ(out["ServerWork"], r + "/Network-2/ServerJob/");
    EXPECT_EQ(out["Temp"], r + "/Network-2/Temp/");
    EXPECT_EQ(out["Plug0"], r + "/plug/");
    EXPECT_TRUE(IsDir(r + "/Network-2/ServerJob"));
}

// The values are written without a closing separator, with "\r\n" line ends and, for the second
// plug-in folder, with tabs around the path. None of this may end up in the folders. NetworkPath
// is taken literally, so the network folder is "N" and no "Network" is appended.
TEST(SysPathTest, ConfigurationReading)
{
    qvtest::ScratchDir dir("read");
    std::string cfg = dir.file("nrapi.conf");
    std::string r = dir.path();

    // Keys in any order, foreign line ends, a path prefix of another key.
    ASSERT_TRUE(qvtest::WriteFile(cfg,
                                  "#\r\n[SystemPath]\r\n#\r\n"
                                  "TempPath=" + r + "/T\r\n"
                                  "NetworkPath=" + r + "/N\r\n"
                                  "RootPath=" + r + "\r\n"
                                  "#\r\n[PluginPaths]\r\n#\r\n"
                                  "PlugPath=" + r + "/p1\r\n"
                                  "PlugPath=\t" + r + "/p2\t\r\n"
                                  "#\r\n[ApplicationPaths]\r\n#\r\n"
                                  "AppPath=" + r + "/a1\r\n"));
    Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 2 0");
    ASSERT_EQ(out["init"], "1");
    EXPECT_EQ(out["Root"], r);
    EXPECT_EQ(out["Net"], r + "/N/");
    EXPECT_EQ(out["Temp"], r + "/T/");
    EXPECT_EQ(out["Plug0"], r + "/p1/");
    EXPECT_EQ(out["Plug1"], r + "/p2/");
    // Application folders: their own, then the plug-in folders.
    EXPECT_EQ(out["App0"], r + "/a1/");
    EXPECT_EQ(out["App1"], r + "/p1/");
    EXPECT_EQ(out["App2"], r + "/p2/");
    EXPECT_EQ(out["Lan"], "");  // no language section: unchanged

    // Without "NetworkPath" the file does not count.
    ASSERT_TRUE(qvtest::WriteFile(cfg, "#\n[SystemPath]\n#\nRootPath=" + r + "/\n"));
    // The network folder is not derived from the file's RootPath, unlike with NW_ROOT_PATH, where
    // the root alone is enough.
    EXPECT_EQ(RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 2 0")["init"], "0");
    // Mode 0 needs its folders in the file (or installs them).
    ASSERT_TRUE(qvtest::WriteFile(cfg, Config(r)));
    // Config alone names root, network and temporary folder, which satisfies mode 2 but not mode
    // 0. Init by itself does not fill the gap; the tool's start command goes on to install in that
    // case.
    EXPECT_EQ(RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 0 0")["init"], "0");
}

// Adding a folder reads the whole configuration and writes it out again, so a language that was
// not carried over would be lost. Both exports are checked for this, each in a process of its own,
// and a last run reads the result back.
TEST(SysPathTest, AddingFoldersKeepsTheConfiguredLanguage)
{
    qvtest::ScratchDir dir("lang");
    std::string cfg = dir.file("nrapi.conf");
    std::string r = dir.path();
    ASSERT_TRUE(qvtest::WriteFile(cfg, Config(r, "#\n[PluginPaths]\n#\nPlugPath=" + r + "/plug/\n",
                                              "German")));
    // A folder that differs from a listed one only in case adds nothing, but
    // the file is rewritten.
    Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "addplug " + r + "/PLUG");
    ASSERT_EQ(out["addplug"], "1");
    std::string text = qvtest::ReadFile(cfg);
    EXPECT_EQ(CountLines(text, "PlugPath="), 1) << text;
    EXPECT_EQ(CountLines(text, "LanguageValue=German"), 1) << text;
    // Each section header has a "#" line before and after it. The file written above has three
    // sections and thus 6 such lines; the rewritten one has four, because [ApplicationPaths] is
    // added, and thus 8. The count therefore proves the rewrite even though no folder was added.
    EXPECT_EQ(CountLines(text, "#"), 8) << text;  // rewritten: four section headers

    out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "addapp " + r + "/apps");
    ASSERT_EQ(out["addapp"], "1");
    text = qvtest::ReadFile(cfg);
    EXPECT_EQ(CountLines(text, "AppPath=" + r + "/apps/"), 1) << text;
    EXPECT_EQ(CountLines(text, "LanguageValue=German"), 1) << text;
    EXPECT_TRUE(IsDir(r + "/apps"));

    Output back = RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 2 0");
    EXPECT_EQ(back["Lan"], "DEU");
    // The folder keeps the spelling that was listed first; "/PLUG" did not replace it.
    EXPECT_EQ(back["Plug0"], r + "/plug/");
}

// With no file to extend, the plug-in's own folder becomes the root of a new installation, and the
// network folder and its Temp are made inside it.
TEST(SysPathTest, AddingAPluginWithoutConfigurationInstallsAtItsFolder)
{
    qvtest::ScratchDir dir("plug");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + dir.file("cfg") + "' '" + dir.file("pl") + "'"), 0);
    // NW_ROOT_CONFIG names a folder: the file is "nrapi.conf" in it.
    std::string plug = dir.file("pl") + "/";
    Output out = RunTool({{"NW_ROOT_CONFIG", dir.file("cfg") + "/"}}, "addplug " + plug);
    ASSERT_EQ(out["addplug"], "1");
    std::string text = qvtest::ReadFile(dir.file("cfg/nrapi.conf"));
    EXPECT_EQ(CountLines(text, "RootPath=" + plug), 1) << text;
    EXPECT_EQ(CountLines(text, "NetworkPath=" + plug + "Network/"), 1) << text;
    EXPECT_EQ(CountLines(text, "PlugPath=" + plug), 1) << text;
    EXPECT_TRUE(IsDir(plug + "Network/Temp"));
}

// Names are matched with case, so "french" is treated like an unknown language and yields ENG, not
// FRA. The alias has to be checked too, because English, French and German share code page 1252.
TEST(SysPathTest, LanguageOfTheConfiguration)
{
    struct Case {
        const char* name;
        const char* alias;
        const char* codePage;
    };
    const Case cases[] = {
        {"English", "ENG", "1252"}, {"Chinese", "CHS", "936"}, {"French", "FRA", "1252"},
        {"Japanese", "JPN", "932"}, {"Korean", "KOR", "949"},  {"German", "DEU", "1252"},
        {"french", "ENG", "1252"},  {"Klingon", "ENG", "1252"},
    };
    qvtest::ScratchDir dir("lan");
    std::string cfg = dir.file("nrapi.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvtest::WriteFile(cfg, Config(dir.path(), "", c.name)));
        Output out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 2 0");
        ASSERT_EQ(out["init"], "1");
        EXPECT_EQ(out["Lan"], c.alias);
        EXPECT_EQ(out["CodePage"], c.codePage);
    }
}

TEST(SysPathTest, LanguageTable)
{
    // The table lookups work on an object that was never initialised; the alias and name lookups
    // are static and need no object at all.
    nrSPathImp sp;
    struct Case {
        const char* name;
        const char* alias;
        int code;
    };
    const Case cases[] = {{"English", "ENG", 1033}, {"Chinese", "CHS", 2052},
                          {"French", "FRA", 1036},  {"Japanese", "JPN", 1041},
                          {"Korean", "KOR", 1042},  {"German", "DEU", 1031}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(nrSPathImp::QueryLanguageAlias(c.name), c.alias);
        EXPECT_STREQ(nrSPathImp::QueryLanguage(c.alias), c.name);
        EXPECT_EQ(sp.LanCode(c.alias), c.code);
    }
    // Both directions compare with case and fall back to English instead of reporting an error, so
    // a caller cannot tell a misspelt name from English by the result.
    EXPECT_STREQ(nrSPathImp::QueryLanguageAlias("german"), "ENG");
    EXPECT_STREQ(nrSPathImp::QueryLanguage("deu"), "English");
    EXPECT_EQ(sp.LanCode("XYZ"), 1033);
    EXPECT_EQ(sp.LanCode(nullptr), 1033);
    EXPECT_EQ(sp.LanCodePage(), 1252);  // no alias yet
}

// ---- message texts -------------------------------------------------------------------

TEST(SysPathTest, MessageTextsOfTheLanguageAreLoaded)
{
    qvtest::ScratchDir dir("res");
    // NW_RES_PATH names the base folder.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + dir.file("res/lan/ENG") + "'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("res/lan/ENG/nrres_ENG.dat"),
                                  "enum T\n{\nM = 7001, // own text\n};\n"));
    // The library appends lan/<alias>/nrres_<alias>.dat to the base folder. The message text is
    // the comment behind the entry, so "M = 7001, // own text" yields "own text".
    Output out = RunTool({{"NW_ROOT_PATH", dir.path()}, {"NW_RES_PATH", dir.file("res")}},
                         "init 2 0 msg 7001");
    EXPECT_EQ(out["msg"], "own text");

    // Otherwise the network folder of the installation, in its language.
    std::string cfg = dir.file("nrapi.conf");
    ASSERT_TRUE(qvtest::WriteFile(cfg, Config(dir.path(), "", "Japanese")));
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + dir.file("Network/lan/JPN") + "'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("Network/lan/JPN/nrres_JPN.dat"),
                                  "enum T\n{\nM = 7002, // japanese text\n};\n"));
    // Without NW_RES_PATH, the file's NetworkPath supplies the base and its LanguageValue the
    // alias: "Japanese" becomes JPN and leads to Network/lan/JPN/nrres_JPN.dat.
    out = RunTool({{"NW_ROOT_CONFIG", cfg}}, "init 2 0 msg 7002");
    EXPECT_EQ(out["msg"], "japanese text");

    // An installation without texts of its own gets those the library was
    // built with.
    qvtest::ScratchDir bare("bare");
    out = RunTool({{"NW_ROOT_PATH", bare.path()}}, "init 2 0 msg 1000");
    EXPECT_FALSE(out["msg"].empty());
    EXPECT_EQ(out["msg"].find("@#$"), std::string::npos) << out["msg"];
}

// This runs in the test process and needs no other system path object to be alive, which the first
// assertion checks. The manager appears with the first object, outlives the destruction of a while
// b exists, and goes with the last one. Destroying null is allowed; adding a null path is refused.
TEST(SysPathTest, ResourceManagerLivesWithTheSystemPathObjects)
{
    ASSERT_EQ(nrResManager(), nullptr);
    nrSystemPath* a = nrCreateSystemPath();
    ASSERT_NE(nrResManager(), nullptr);
    nrSystemPath* b = nrCreateSystemPath();
    nrDestroySystemPath(a);
    EXPECT_NE(nrResManager(), nullptr);
    nrDestroySystemPath(b);
    EXPECT_EQ(nrResManager(), nullptr);
    nrDestroySystemPath(nullptr);
    EXPECT_TRUE(nrUninstall());
    EXPECT_FALSE(nrAddPluginPath(nullptr));
    EXPECT_FALSE(nrAddApplicationPath(nullptr));
}

// ---- folders, lists, temporary files ----------------------------------------------------

TEST(SysPathTest, CheckPathMakesOneLevelAndEndsWithSeparator)
{
    qvtest::ScratchDir dir("chk");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("plain"), "x"));
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {dir.path(), true, dir.path() + "/"},
        {dir.path() + "/", true, dir.path() + "/"},
        {dir.file("new"), true, dir.file("new/")},
        {dir.file("new2\\"), true, dir.file("new2/")},
        {dir.file("plain"), true, dir.file("plain/")},  // anything that exists passes
        {dir.file("x/y"), false, ""},
        {"", false, ""},
        {"/", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // CheckPath edits the text in place and may append a separator, so it gets a writable copy
        // with room to spare. The buffer is compared only after success; its content after a
        // failure is left open.
        char buf[256];
        snprintf(buf, sizeof buf, "%s", c.in.c_str());
        EXPECT_EQ(nrSPathImp::CheckPath(buf), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(buf), c.out);
        }
    }
    EXPECT_TRUE(IsDir(dir.file("new")));
    // A refused "x/y" must not leave a half-made "x" behind.
    EXPECT_FALSE(Exists(dir.file("x")));

    // BuildPath keeps a usable value and falls back to base + name.
    nrSPathImp sp;
    std::string base = dir.path() + "/";
    // Three starting values are tried. An empty one gives base + name, one that cannot be made
    // ("gone/away", two levels missing) is replaced by base + name, and an existing folder stays,
    // with the name ignored.
    char buf[256] = "";
    EXPECT_TRUE(sp.BuildPath(buf, "Built", base.c_str()));
    EXPECT_EQ(std::string(buf), base + "Built/");
    snprintf(buf, sizeof buf, "%s", dir.file("gone/away").c_str());
    EXPECT_TRUE(sp.BuildPath(buf, "Other", base.c_str()));
    EXPECT_EQ(std::string(buf), base + "Other/");
    snprintf(buf, sizeof buf, "%s", dir.file("new/").c_str());
    EXPECT_TRUE(sp.BuildPath(buf, "Unused", base.c_str()));
    EXPECT_EQ(std::string(buf), dir.file("new/"));
}

// Adding a folder that is already listed succeeds without a second entry, so "one", "ONE/" and
// "two" give a count of 2. An index outside the list yields null, which callers can use to end a
// loop over the folders, as the tool's PrintFolders does.
TEST(SysPathTest, ApplicationFoldersAndFindApp)
{
    qvtest::ScratchDir dir("apps");
    nrSPathImp sp;
    EXPECT_FALSE(sp.AddAppPathMemory(nullptr));
    EXPECT_TRUE(sp.AddAppPathMemory(dir.file("one").c_str()));
    EXPECT_TRUE(sp.AddAppPathMemory(dir.file("ONE/").c_str()));  // same but for case
    EXPECT_TRUE(sp.AddAppPathMemory(dir.file("two").c_str()));
    EXPECT_FALSE(sp.AddAppPathMemory(dir.file("no/such").c_str()));
    ASSERT_EQ(sp.AppPathCount(), 2);
    EXPECT_STREQ(sp.AppPath(0), dir.file("one/").c_str());
    EXPECT_STREQ(sp.AppPath(1), dir.file("two/").c_str());
    EXPECT_EQ(sp.AppPath(2), nullptr);
    EXPECT_EQ(sp.AppPath(-1), nullptr);
    EXPECT_EQ(sp.PlugPath(0), nullptr);

    ASSERT_TRUE(qvtest::WriteFile(dir.file("two/tool.bin"), "x"));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("one/other.bin"), "x"));
    // Only the file name of the given path matters: it is looked for in the listed folders, and
    // the folder holding it is returned, not the full path. A path ending in a separator has no
    // file name and finds nothing.
    EXPECT_STREQ(sp.FindApp("/elsewhere/tool.bin"), dir.file("two/").c_str());
    EXPECT_STREQ(sp.FindApp("other.bin"), dir.file("one/").c_str());
    EXPECT_EQ(sp.FindApp("/elsewhere/missing.bin"), nullptr);
    EXPECT_EQ(sp.FindApp("/elsewhere/"), nullptr);
    EXPECT_EQ(sp.FindApp(nullptr), nullptr);
}

TEST(SysPathTest, TempFileSkipsTakenNames)
{
    nrSPathImp sp;
    ASSERT_TRUE(sp.Init(NRPATH_OTHER, 0));
    std::string temp = sp.TempDir();
    ASSERT_FALSE(temp.empty());

    // The start number comes from the process's generator.
    srand(4711);
    unsigned int r1 = static_cast<unsigned int>(rand());
    unsigned int r2 = static_cast<unsigned int>(rand());
    // This repeats the library's formula, so it depends on TempFile drawing exactly two numbers in
    // this order. The mask keeps 20 bits, which fit the five hex digits of the name: draws of 1
    // and 2 would give 1236, or 0x4D4, and the name "$$$_job_004D4.tmp".
    unsigned int n = (r1 * 1234u + r2) & 0xFFFFFu;
    auto name = [&](unsigned int k) {
        char buf[300];
        snprintf(buf, sizeof buf, "%s$$$_job_%05X.tmp", temp.c_str(), k);
        return std::string(buf);
    };
    ASSERT_TRUE(qvtest::WriteFile(name(n), "taken"));
    // The same seed makes TempFile start at n again. That name is now taken, so it must move on to
    // n + 1.
    srand(4711);
    std::string got = sp.TempFile("job");
    EXPECT_EQ(got, name(n + 1));
    EXPECT_FALSE(Exists(got));  // the name only
    // A null tag counts as empty, which leaves the two underscores around it side by side.
    EXPECT_EQ(std::string(sp.TempFile(nullptr)).rfind(temp + "$$$__", 0), 0u);
    // The temporary folder belongs to the test program's root, not to a scratch folder of this
    // case, so the file must be removed by hand.
    remove(name(n).c_str());
}

TEST(SysPathTest, CleanTempDirRemovesFilesOnly)
{
    qvtest::ScratchDir root("clean");
    std::string temp = root.path() + "/Network/Temp/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + temp + "sub'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(temp + "a.tmp", "a"));
    ASSERT_TRUE(qvtest::WriteFile(temp + "b", "b"));
    ASSERT_TRUE(qvtest::WriteFile(temp + "sub/inner", "i"));
    // The tool prints "clean=1" whatever happened, so the checks on the files are the real proof.
    // Files go whatever their extension, while a subfolder stays together with its content.
    Output out = RunTool({{"NW_ROOT_PATH", root.path()}}, "init 2 0 clean");
    ASSERT_EQ(out["clean"], "1");
    EXPECT_FALSE(Exists(temp + "a.tmp"));
    EXPECT_FALSE(Exists(temp + "b"));
    EXPECT_TRUE(Exists(temp + "sub/inner"));
}

}  // namespace
