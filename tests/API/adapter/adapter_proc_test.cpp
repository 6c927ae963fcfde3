// Tests of adapter discovery (GetInfo runs and their verdicts), the adapter
// module, and the run functions every adapter operation shares.
#include "nr_api_adp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter_scripts.h"
#include "g_util.h"
#include "test_support.h"

using adptest::Info;
using adptest::LogCapture;
using adptest::Script;
using adptest::WriteAdapter;

namespace {

// One adapter answer and the verdict it must get. When registered is false, only the refusal and
// the log are compared, so the other expected values of such a case have no effect.
struct DiscoveryCase {
    const char* label;
    Script script;
    bool registered;
    std::string name;          // "" : the file name
    int version;
    std::string description;   // "" : the file name
    std::string privateData;   // expected inside the private data
    std::vector<std::string> logged;      // each appears in some log line
    std::vector<std::string> notLogged;   // none appears in any log line
};

}  // namespace

// Runs Add once per case on a scripted GetInfo answer. Together the cases fix the rules: text on
// standard error refuses the adapter whatever else is right, a silent 255 accepts it with
// defaults, and a silent 0 has its output searched for the element, which is then parsed and
// copied into the entry.
TEST(AdapterDiscovery, GetInfoVerdicts)
{
    const std::string file = "render.adp.exe";
    const std::string longName(300, 'N');
    Script base;

    std::vector<DiscoveryCase> cases;
    {
        // The markup inside Private is kept as text, so the expected private data holds the Exe
        // tags and not just their content.
        DiscoveryCase c{"full answer", base, true, "Render", 410, "renders frames", "<Exe>/opt/r</Exe>", {}, {}};
        c.script.out =
            "<AdapterInfo><Name>Render</Name><Version>410</Version><Description>renders frames</Description>"
            "<Private><Exe>/opt/r</Exe></Private></AdapterInfo>\n";
        c.logged = {"id xml: <AdapterInfo><Name>Render</Name>"};
        cases.push_back(c);
    }
    {
        // Only the part from the opening to the closing tag is the answer; the words around it go
        // to the log. With Version and Description absent, the entry gets -1 and the file name.
        DiscoveryCase c{"text around, only a name", base, true, "Only", -1, "", "", {}, {}};
        c.script.out = "starting up\n<AdapterInfo><Name>Only</Name></AdapterInfo>\ntrailing words\n";
        c.logged = {"starting up", "trailing words"};
        cases.push_back(c);
    }
    {
        // The output is well-formed here, yet the name Ignored and version 9 must not be taken:
        // after a silent 255 the entry keeps the file name and -1.
        DiscoveryCase c{"255 with a silent error output", base, true, "", -1, "", "", {}, {}};
        c.script.out = Info("Ignored", 9) + "never read\n";
        c.script.exitCode = 255;
        c.notLogged = {"never read", "Incompatible Adapter"};
        cases.push_back(c);
    }
    {
        DiscoveryCase c{"warning on standard error", base, false, "", 0, "", "", {}, {}};
        c.script.out = Info("Warned", 1);
        c.script.err = "warning: disk nearly full";
        c.logged = {"failed providing 'GetInfo' id: warning: disk nearly full", "Incompatible Adapter: "};
        cases.push_back(c);
    }
    {
        DiscoveryCase c{"255 with error output", base, false, "", 0, "", "", {}, {}};
        c.script.err = "cannot read settings";
        c.script.exitCode = 255;
        c.logged = {"failed providing 'GetInfo' id: cannot read settings", "Incompatible Adapter: "};
        cases.push_back(c);
    }
    {
        // Code 3 is refused although the answer is good and standard error is silent, so here the
        // exit code alone decides.
        DiscoveryCase c{"exit 3", base, false, "", 0, "", "", {}, {}};
        c.script.out = Info("Three", 1);
        c.script.exitCode = 3;
        // The command text begins with a blank.
        c.logged = {"Adapter returned unexpected code 3 for  /", " -o GetInfo -l ",
                    "failed providing 'GetInfo' id: ", "Incompatible Adapter: "};
        cases.push_back(c);
    }
    {
        // Without an end tag there is no element to cut out, which is logged as an invalid
        // response. An element that has both tags but does not parse is logged as an invalid id.
        DiscoveryCase c{"no closing tag", base, false, "", 0, "", "", {}, {}};
        c.script.out = "<AdapterInfo><Name>Open</Name>\n";
        c.logged = {"provided invalid 'GetInfo' response", "Incompatible Adapter: "};
        cases.push_back(c);
    }
    {
        // Both tags occur, but in the wrong order. A search for the end tag that did not start
        // behind the opening one would take this for an element.
        DiscoveryCase c{"closing tag only before the opening one", base, false, "", 0, "", "", {}, {}};
        c.script.out = "</AdapterInfo>\n<AdapterInfo><Name>Late</Name>\n";
        c.logged = {"provided invalid 'GetInfo' response"};
        cases.push_back(c);
    }
    {
        DiscoveryCase c{"not well-formed", base, false, "", 0, "", "", {}, {}};
        c.script.out = "<AdapterInfo><Name>Broken</AdapterInfo>\n";
        c.logged = {"provided invalid 'GetInfo' id", "Incompatible Adapter: "};
        cases.push_back(c);
    }
    {
        // An empty Name counts like an absent one, while the version 7 next to it is still taken.
        DiscoveryCase c{"empty name keeps the file name", base, true, "", 7, "", "", {}, {}};
        c.script.out = "<AdapterInfo><Name></Name><Version>7</Version></AdapterInfo>\n";
        cases.push_back(c);
    }
    {
        DiscoveryCase c{"long name keeps 255 characters", base, true, longName.substr(0, 255), -1, "", "", {}, {}};
        c.script.out = "<AdapterInfo><Name>" + longName + "</Name></AdapterInfo>\n";
        cases.push_back(c);
    }
    {
        DiscoveryCase c{"empty private element", base, true, "Bare", -1, "", "", {}, {}};
        c.script.out = "<AdapterInfo><Name>Bare</Name><Private/></AdapterInfo>\n";
        cases.push_back(c);
    }

    // Directory, capture and module are new for each case, so the object index is 0 and no earlier
    // log line is counted. The capture is declared before the module and is therefore still in
    // place when the module is destroyed.
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.label);
        qvtest::ScratchDir dir("adp");
        const std::string path = dir.file(file);
        ASSERT_TRUE(WriteAdapter(path, c.script));
        LogCapture log;
        nrAdapterModule module;
        const ADAPTER* a = module.Add(path.c_str(), file.c_str());
        EXPECT_EQ(a != nullptr, c.registered);
        EXPECT_EQ(module.Objects(), c.registered ? 1 : 0);
        // Every adapter was run once with GetInfo and the log level's switch.
        EXPECT_EQ(qvtest::ReadFile(path + ".args"), "[" + path + "][-o][GetInfo][-l][]");
        for (const std::string& s : c.logged) EXPECT_GE(log.Count(s), 1) << s;
        for (const std::string& s : c.notLogged) EXPECT_EQ(log.Count(s), 0) << s;
        if (c.registered) {
            EXPECT_EQ(log.Count("Incompatible Adapter"), 0);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a, module.Entry(0));
            EXPECT_STREQ(a->Name, (c.name.empty() ? file : c.name).c_str());
            EXPECT_EQ(static_cast<int>(a->Version), c.version);
            EXPECT_STREQ(a->Description, (c.description.empty() ? file : c.description).c_str());
            EXPECT_STREQ(a->Path, path.c_str());
            EXPECT_EQ(a->ModuleIndex, 0);
            EXPECT_EQ(a->ObjectIndex, 0);
            if (c.privateData.empty()) {
                EXPECT_STREQ(a->Private.Data(), "");
            } else {
                EXPECT_NE(std::string(a->Private.Data()).find(c.privateData), std::string::npos)
                    << a->Private.Data();
            }
        } else {
            EXPECT_EQ(log.Count("Incompatible Adapter: " + path, NRLOG_ERROR), 1);
        }
    }
}

TEST(AdapterDiscovery, ProgramThatCannotRunIsRejected)
{
    qvtest::ScratchDir dir("adp");
    const std::string path = dir.file("plain.adp.exe");
    ASSERT_TRUE(qvtest::WriteFile(path, "not a program\n"));   // not executable
    LogCapture log;
    nrAdapterModule module;
    EXPECT_EQ(module.Add(path.c_str(), "plain.adp.exe"), nullptr);
    EXPECT_EQ(log.Count("Launcher: Cannot execute command:"), 1);
    EXPECT_EQ(log.Count("Incompatible Adapter: " + path, NRLOG_ERROR), 1);
    EXPECT_EQ(module.Objects(), 0);
}

// A full path fills the 256-byte path field with its terminator or is
// rejected whole, before anything runs.
TEST(AdapterDiscovery, PathLengthLimit)
{
    qvtest::ScratchDir dir("adp");
    const std::string folder = dir.file(std::string(100, 'd'));
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + folder + "'"), 0);
    // The name below is filled up by an unsigned subtraction, which would wrap with a long scratch
    // path. With a folder of at most 234 characters, at least 255 - 234 - 1 - 8 = 12 letters are
    // left.
    ASSERT_LT(folder.size() + 20, 255u);

    for (size_t length : {size_t(255), size_t(256)}) {
        SCOPED_TRACE(length);
        // 1 is for the slash and 8 for ".adp.exe". A folder of 120 characters and length 255 give
        // 126 letters: 120 + 1 + 126 + 8 = 255.
        const std::string name = std::string(length - folder.size() - 1 - 8, 'a') + ".adp.exe";
        const std::string path = folder + "/" + name;
        ASSERT_EQ(path.size(), length);
        Script s;
        s.out = Info("Long", 1);
        s.marker = dir.file("ran-" + std::to_string(length));
        ASSERT_TRUE(WriteAdapter(path, s));

        LogCapture log;
        nrAdapterModule module;
        const ADAPTER* a = module.Add(path.c_str(), name.c_str());
        if (length == 255) {
            ASSERT_NE(a, nullptr);
            EXPECT_STREQ(a->Path, path.c_str());
            EXPECT_EQ(access(s.marker.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(log.Count("Adapter is rejected: path too long: " + path, NRLOG_ERROR), 1);
            EXPECT_NE(access(s.marker.c_str(), F_OK), 0) << "the adapter was started";
            EXPECT_EQ(module.Objects(), 0);
        }
    }
}

// The GetInfo limit is read once per process, so the hanging adapter runs
// in a tool process with a short limit.
TEST(AdapterDiscovery, HangingAdapterIsEndedAtTheLimit)
{
    qvtest::ScratchDir dir("adp");
    const std::string path = dir.file("slow.adp.exe");
    const std::string pidFile = dir.file("sleeper.pid");
    // The adapter starts a long sleep in its own process group and waits.
    const std::string text = "#!/bin/sh\nsleep 120 &\necho $! > '" + pidFile + "'\nwait\nexit 0\n";
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);

    std::string out;
    auto begin = std::chrono::steady_clock::now();
    // The limit is set for the tool alone, so this process keeps its own. The tool prints the
    // library's log lines, which is how the messages are checked below.
    EXPECT_EQ(qvtest::RunCommand("QV_ADP_GETINFO_TIMEOUT=1500 '" + qvtest::ToolPath("adapter_scan_tool") +
                                     "' add '" + path + "'",
                                 &out),
              0);
    auto spent = std::chrono::steady_clock::now() - begin;
    // Far above the limit of 1.5 s, to allow for slow machines, yet only half of the adapter's
    // sleep of 120 s, so waiting the sleep out fails.
    EXPECT_LT(spent, std::chrono::seconds(60)) << "discovery waited for the adapter";
    EXPECT_NE(out.find("added=0"), std::string::npos) << out;
    EXPECT_NE(out.find("Launcher: Timed out executing command: " + path + " -o GetInfo"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Incompatible Adapter: " + path), std::string::npos) << out;

    // Nothing the adapter started outlives discovery.
    const std::string pid = qvtest::ReadFile(pidFile);
    // An empty file would turn into process 0 below, which would look as if it had ended.
    ASSERT_FALSE(pid.empty());
    const std::string stat = "/proc/" + std::to_string(std::atoi(pid.c_str())) + "/stat";
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::string s = qvtest::ReadFile(stat);
        // The state letter follows the parenthesis that closes the command name. Z is a process
        // that has ended but was not yet collected by its parent, so it counts as ended.
        return s.empty() || s.find(") Z") != std::string::npos;
    })) << "the adapter's child still runs";
}

// Uses the process-wide module behind nrAddAdapter. The first result is non-null only while that
// module is empty, so no other test of the program may register through nrAddAdapter before this
// one; the other tests here build an nrAdapterModule of their own.
TEST(AdapterModule, RegistrationOrderAndTheProcessWideModule)
{
    qvtest::ScratchDir dir("adp");
    for (const char* n : {"a.adp.exe", "b.adp.exe", "c.adp.exe"}) {
        Script s;
        s.out = Info(std::string("N") + n, 2);
        ASSERT_TRUE(WriteAdapter(dir.file(n), s));
    }
    LogCapture log;
    g_FindFile scan;
    std::vector<nrPlugModule*> results;
    for (bool more = scan.FindFirst((dir.path() + "/*.adp.exe").c_str()); more; more = scan.FindNext())
        results.push_back(nrAddAdapter(scan));
    ASSERT_EQ(results.size(), 3u);
    // Only the registration that made the first entry hands the module out.
    ASSERT_NE(results[0], nullptr);
    EXPECT_EQ(results[1], nullptr);
    EXPECT_EQ(results[2], nullptr);
    nrPlugModule* module = results[0];
    EXPECT_EQ(module->Objects(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(module->Descriptor(i)->ObjectIndex, i);
    EXPECT_EQ(module->Descriptor(3), nullptr);
    EXPECT_EQ(module->Descriptor(-1), nullptr);
    EXPECT_EQ(module->Info().Type, 4u);
    EXPECT_EQ(module->Info().VersionMajor, 3u);
    EXPECT_EQ(module->Info().VersionBuild, 1727u);
    EXPECT_STREQ(module->Info().Name, "Quorvel Adapter Plugin");
    EXPECT_STREQ(module->Info().Description, "Quorvel Adapter Plugin");
    EXPECT_STREQ(module->Info().ModulePath, "");
    EXPECT_STREQ(module->Info().Platform, "Linux");
}

// Entries stay where they are while later adapters register, so plug-in
// objects may keep references into them.
TEST(AdapterModule, EntriesDoNotMoveAsTheRegistryGrows)
{
    qvtest::ScratchDir dir("adp");
    const std::string path = dir.file("one.adp.exe");
    Script s;
    s.out = Info("One", 1);
    ASSERT_TRUE(WriteAdapter(path, s));
    LogCapture log;
    nrAdapterModule module;
    const ADAPTER* first = module.Add(path.c_str(), "one.adp.exe");
    ASSERT_NE(first, nullptr);
    // Keeps the address of the path inside the entry. Comparing addresses later shows that the
    // storage itself stayed, which comparing the text would not.
    const char* firstPath = first->Path;
    nrPlugin* plugin = module.Create(0);
    ASSERT_NE(plugin, nullptr);
    // A repeated path is not refused and gets an entry of its own each time. With 23 more the
    // registry holds 24, enough that a plain growing vector would normally have moved its
    // elements.
    for (int i = 1; i < 24; ++i) ASSERT_NE(module.Add(path.c_str(), "one.adp.exe"), nullptr);
    EXPECT_EQ(module.Objects(), 24);
    EXPECT_EQ(module.Entry(0), first);
    EXPECT_EQ(module.Entry(0)->Path, firstPath);
    EXPECT_STREQ(firstPath, path.c_str());
    EXPECT_EQ(module.Entry(23)->ObjectIndex, 23);
    EXPECT_EQ(module.Create(24), nullptr);
    module.Destroy(plugin);
    module.Destroy(nullptr);
}

// ---- the run functions ----------------------------------------------------------------

TEST(AdapterRun, CheckErrorTable)
{
    // Codes 0, -1 and the expected one are ordinary; another code fails the run and is logged as
    // unexpected. With 0 or -1, error text fails the run too. With an expected code of 1, a 1 does
    // not fail even with error text, and that text is still handed back, so a caller can read it
    // as an answer such as a refused job.
    struct Case {
        int code;
        const char* errors;
        int expected;
        bool failed;
        const char* textAfter;   // the error text argument afterwards
        bool loggedUnexpected;
    };
    // Still in the text argument afterwards if checkError left it alone, so an untouched text and
    // an emptied one can be told apart.
    const char* const kKept = "(kept)";
    const Case cases[] = {
        {0, "", 0, false, kKept, false},
        {-1, "", 0, false, kKept, false},
        {0, "warning", 0, true, "warning", false},
        {-1, "warning", 0, true, "warning", false},
        {3, "", 0, true, "@#$ missing message: 1020 $#@", true},
        {3, "bad input", 0, true, "bad input", true},
        {-127, "Launcher: Cannot execute command: x", 0, true, "Launcher: Cannot execute command: x", true},
        {1, "", 1, false, kKept, false},
        {1, "job refused: no licence", 1, false, "job refused: no licence", false},
        {0, "job refused", 1, true, "job refused", false},
        {-1, "job refused", 1, true, "job refused", false},
        {2, "", 1, true, "@#$ missing message: 1020 $#@", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " '" + c.errors + "' expected " + std::to_string(c.expected));
        LogCapture log;
        Launcher run(false, false);
        run.exitStatus = c.code;
        run.errors = c.errors;
        run.command = " /opt/adp -o NewTask";
        std::string text = kKept;
        EXPECT_EQ(adp::checkError(run, text, c.expected), c.failed);
        EXPECT_EQ(text, c.textAfter);
        std::string line = "Adapter returned unexpected code " + std::to_string(c.code) + " for  /opt/adp -o NewTask";
        EXPECT_EQ(log.Count(line), c.loggedUnexpected ? 1 : 0);
    }
}

TEST(AdapterRun, ReportedProcessTable)
{
    const std::string pad(200, ' ');
    // A marker line of exactly 127 characters, and one of 128.
    std::string line127 = "[ServerMessage]ProcessStarted processId=4242 ";
    // The head is 45 characters long, so 82 letters fill the line to 127. The line feed is not
    // counted.
    line127 += std::string(127 - line127.size(), 'x');
    std::string line128 = line127 + "x";
    struct Case {
        std::string output;
        int pid;
    };
    // The marker may follow other lines, but the first ServerMessage line decides, so a progress
    // line in front hides the process. One blank or none may stand before processId, two may not.
    // The line feed is required, as without it 55 might be the start of a longer number. A value
    // that is no number gives 0, not -1.
    const Case cases[] = {
        {"[ServerMessage]ProcessStarted processId=1234\n", 1234},
        {"starting\n[ServerMessage]ProcessStarted processId=1234\nrunning\n", 1234},
        {"[ServerMessage]ProcessStartedprocessId=77\n", 77},
        {"[ServerMessage]ProcessStarted processId=55 and more\n", 55},
        {"[ServerMessage]ProcessStarted  processId=55\n", -1},
        {"[ServerMessage]ProcessStarted processId=55", -1},
        {"[ServerMessage]Progress 50%\n[ServerMessage]ProcessStarted processId=5\n", -1},
        {"[ServerMessage]ProcessStarted processId=abc\n", 0},
        {"[ServerMessage]ProcessStarted pid=5\n", -1},
        {"", -1},
        {"no marker at all\n", -1},
        {line127 + "\n", 4242},
        {line128 + "\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Launcher run(false, false);
        run.output = c.output;
        EXPECT_EQ(adp::reportedProcess(run), c.pid);
        // Even a well-formed number such as 1234 is not taken over: reading a number and accepting
        // the process are separate steps.
        Launcher target(false, false);
        // A target that started nothing takes no process.
        EXPECT_FALSE(adp::getProcess(run, target));
        EXPECT_EQ(target.processId, -1);
    }
}

// getProcess records a reported process only when it lies in the process
// group of the run that reported it.
TEST(AdapterRun, GetProcessTakesOnlyProcessesOfTheRunsGroup)
{
    qvtest::ScratchDir dir("adp");
    const std::string path = dir.file("launch.adp.exe");
    // In a script the background sleep stays in the script's process group, and $! is its id. The
    // wait keeps the script alive while the group is examined.
    ASSERT_TRUE(qvtest::WriteFile(path, "#!/bin/sh\nsleep 30 &\n"
                                        "echo \"[ServerMessage]ProcessStarted processId=$!\"\nwait\n"));
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    LaunchAndTime run(true, true);
    const char* argv[] = {path.c_str(), "-o", "LaunchApp", nullptr};
    run.run(argv, false, 60000);
    // The output comes in while the script runs, so it is polled with flush until a line feed is
    // there; reportedProcess takes no unfinished line.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        run.flush();
        return run.output.find('\n') != std::string::npos;
    }));
    const int reported = adp::reportedProcess(run);
    ASSERT_GT(reported, 1);
    EXPECT_TRUE(adp::getProcess(run, run));
    EXPECT_EQ(run.processId, reported);

    // A forged id (this test's own process) is refused.
    Launcher forged(false, false);
    // The id belongs to a live process, so being alive is not enough to be accepted. The id
    // recorded before must stay as it was.
    forged.output = "[ServerMessage]ProcessStarted processId=" + std::to_string(::getpid()) + "\n";
    EXPECT_FALSE(adp::getProcess(forged, run));
    EXPECT_EQ(run.processId, reported);

    run.killpg();
    EXPECT_TRUE(run.isDone());
    EXPECT_TRUE(qvtest::WaitFor([&] {
        std::string s = qvtest::ReadFile("/proc/" + std::to_string(reported) + "/stat");
        return s.empty() || s.find(") Z") != std::string::npos;
    }));
}

TEST(AdapterRun, LogTextSplitsLines)
{
    struct Case {
        const char* text;
        std::vector<std::string> entries;
    };
    // A line feed ends an entry and does not start one: a lone line feed gives one empty entry,
    // empty text gives none, and an empty line in the middle is kept. A last part without a line
    // feed still counts.
    const Case cases[] = {
        {"one\n\nthree\n", {"one", "", "three"}},
        {"first\nlast", {"first", "last"}},
        {"single", {"single"}},
        {"\n", {""}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        adp::logText(NRLOG_DEBUG, c.text);
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), c.entries.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].second, c.entries[i]);
            EXPECT_EQ(lines[i].first, static_cast<unsigned>(NRLOG_DEBUG));
        }
    }
    // Made once the captures of the loop are gone. The destructor sets the callback to null
    // whatever is registered, so two captures must not overlap.
    LogCapture log;
    adp::logText(NRLOG_INFO, nullptr);
    EXPECT_TRUE(log.Lines().empty());
    // A last part without line feed is cut, never split into more entries.
    const std::string big(5000, 'z');
    adp::logText(NRLOG_INFO, big.c_str());
    ASSERT_EQ(log.Lines().size(), 1u);
    // The two bounds leave the exact cut open: of 5000 letters, between 1000 and 1024 arrive.
    EXPECT_LE(log.Lines()[0].second.size(), 1024u);
    EXPECT_GE(log.Lines()[0].second.size(), 1000u);
}

TEST(AdapterRun, LimitsFromTheEnvironment)
{
    struct Case {
        const char* value;   // null: unset
        unsigned int cap;
        unsigned int result;
    };
    // The value must be a whole number above 0; "15s" and "0" fall back to 300 like an unset
    // variable. A valid value is held to the cap, so 700 with a cap of 500 gives 500. The 20
    // digits do not fit into 64 bits and give the cap, not the default.
    const Case cases[] = {
        {nullptr, 100000, 300}, {"", 100000, 300},           {"1500", 100000, 1500},
        {"abc", 100000, 300},   {"15s", 100000, 300},        {"0", 100000, 300},
        {"700", 500, 500},      {"99999999999999999999", 100000, 100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("QV_TEST_ADP_LIMIT", c.value, 1);
        else
            ::unsetenv("QV_TEST_ADP_LIMIT");
        EXPECT_EQ(adp::envTimeout("QV_TEST_ADP_LIMIT", 300, c.cap), c.result);
    }
    ::unsetenv("QV_TEST_ADP_LIMIT");
    if (!std::getenv("QV_ADP_GETINFO_TIMEOUT")) {
        EXPECT_EQ(adp::getInfoTimeout(), 300000u);
    }
}
