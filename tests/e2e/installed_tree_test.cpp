// `cmake --install` of this build: the tree it lays out, the files that name
// the installation root, and the installed programs running from that tree
// alone. The default root ("/usr/tollis/quorvel") is only ever seen inside a
// private mount namespace, where /usr is covered by an overlay kept in
// memory and the DESTDIR tree is bound over the root: nothing of the real
// /usr is written.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

constexpr const char* kDefaultRoot = "/usr/tollis/quorvel";

// Runs `cmake --install` of this build; `destdir` and `prefix` when not
// empty. The exit status, with the output in *out.
int Install(const std::string& destdir, const std::string& prefix, std::string* out)
{
    std::string cmd = destdir.empty() ? "" : "DESTDIR=" + Quote(destdir) + " ";
    cmd += "cmake --install " + Quote(QV_TEST_BINARY_DIR);
    if (!prefix.empty())
        cmd += " --prefix " + Quote(prefix);
    return qvtest::RunCommand(cmd + " 2>&1", out);
}

bool IsExecutable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// The value of "KEY=" on a line of its own in the text, "" when none.
std::string LineValue(const std::string& text, const std::string& key)
{
    std::smatch m;
    if (std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)")))
        return m[2];
    return "";
}

// What every install holds, below its root.
void ExpectTree(const std::string& at, const std::string& root)
{
    for (const char* program : {"manager", "server", "Adapters/jobadapter", "Adapters/jobadapter-nouser",
                                "examples/submit_job"})
        EXPECT_TRUE(IsExecutable(at + "/" + program)) << program;
    for (const char* file : {"lib/libqueuecore.so.1", "lan/ENG/nrres_ENG.dat", "include/nr_manager_api.h",
                             "examples/quorvel.xml", "examples/html/index.html", "examples/html/job.html",
                             "cfg/vennic.cfg.sample"})
        EXPECT_TRUE(fs::is_regular_file(at + "/" + file)) << file;
    EXPECT_TRUE(fs::is_directory(at + "/Network"));
    EXPECT_EQ(qvtest::ReadFile(at + "/lan/ENG/nrres_ENG.dat"),
              qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/res/lan/ENG/nrres_ENG.dat"));

    // The install configuration names the root the tree will have, not
    // where DESTDIR put it.
    const std::string conf = qvtest::ReadFile(at + "/nrapi.conf");
    EXPECT_EQ(LineValue(conf, "RootPath"), root + "/") << conf;
    EXPECT_EQ(LineValue(conf, "NetworkPath"), root + "/Network/") << conf;
    EXPECT_EQ(LineValue(conf, "JobPath"), root + "/Network/Jobs/") << conf;
    EXPECT_EQ(LineValue(conf, "ServerWorkPath"), root + "/Network/ServerJob/") << conf;
    EXPECT_EQ(LineValue(conf, "PlugPath"), root + "/") << conf;
    EXPECT_EQ(LineValue(conf, "LanguageValue"), "English") << conf;

    for (const char* program : {"manager", "server"}) {
        const std::string unit = qvtest::ReadFile(at + "/systemd/quorvel-" + program + ".service");
        EXPECT_EQ(LineValue(unit, "ExecStart"), root + "/" + program) << unit;
        EXPECT_EQ(LineValue(unit, "Environment"), "NW_ROOT_CONFIG=" + root + "/nrapi.conf") << unit;
        EXPECT_EQ(LineValue(unit, "WantedBy"), "multi-user.target") << unit;
    }
}

// Every path the install made, relative to `top`.
std::vector<std::string> AllPaths(const std::string& top)
{
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(top))
        paths.push_back(fs::relative(e.path(), top).string());
    return paths;
}

// The settings of the installed example with the test's ports.
std::string ExampleSettings(const std::string& tree, int managerPort, int serverPort)
{
    std::string xml = qvtest::ReadFile(tree + "/examples/quorvel.xml");
    const std::string mp = "<ManagerPort>3234</ManagerPort>", sp = "<ServerPort>3233</ServerPort>";
    if (xml.find(mp) == std::string::npos || xml.find(sp) == std::string::npos)
        return "";
    xml.replace(xml.find(mp), mp.size(), "<ManagerPort>" + std::to_string(managerPort) + "</ManagerPort>");
    xml.replace(xml.find(sp), sp.size(), "<ServerPort>" + std::to_string(serverPort) + "</ServerPort>");
    return xml;
}

// A page of the manager's status page (curl, loopback); "" when none came.
std::string Page(int port, const std::string& name, int* httpCode = nullptr)
{
    std::string out;
    qvtest::RunCommand("curl -s -m 10 -w '\\n%{http_code}' " + Quote("http://127.0.0.1:" + std::to_string(port) + "/" + name),
                       &out);
    size_t nl = out.rfind('\n');
    if (httpCode)
        *httpCode = nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
    return nl == std::string::npos ? out : out.substr(0, nl);
}

// The one console line of a manager that serves.
std::string ServingLine(int port)
{
    return "manager: Serving on port " + std::to_string(port) + " ";
}

TEST(InstalledTree, DestdirAndPrefixLayOutTheRootAndNameItInItsFiles)
{
    qvtest::ScratchDir dir("layout");
    struct Case {
        std::string destdir, prefix, at, root;
    };
    const std::vector<Case> cases = {
        // The default root, staged.
        {dir.file("dest"), "", dir.file("dest") + kDefaultRoot, kDefaultRoot},
        // Another root, given at install time, with a trailing slash.
        {"", dir.file("opt/qv") + "/", dir.file("opt/qv"), dir.file("opt/qv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::string out;
        ASSERT_EQ(Install(c.destdir, c.prefix, &out), 0) << out;
        ExpectTree(c.at, c.root);
    }
    // Nothing lands outside the root (the root's own folders aside), and
    // nothing is enabled.
    const std::string top = std::string(kDefaultRoot) + "/";
    for (const std::string& p : AllPaths(dir.file("dest"))) {
        const std::string path = "/" + p + "/";
        EXPECT_TRUE(path.rfind(top, 0) == 0 || top.rfind(path, 0) == 0) << p;
    }
    for (const std::string& p : AllPaths(dir.file("opt/qv")))
        EXPECT_EQ(p.find(".wants"), std::string::npos) << p;
    // The service units as systemd reads them (their programs exist there).
    if (qvtest::RunCommand("command -v systemd-analyze >/dev/null") == 0) {
        std::string out;
        const std::string units = dir.file("opt/qv/systemd/");
        EXPECT_EQ(qvtest::RunCommand("systemd-analyze verify " + Quote(units + "quorvel-manager.service") + " " +
                                         Quote(units + "quorvel-server.service") + " 2>&1",
                                     &out),
                  0)
            << out;
    }
}

// Installs from this build at once, each to the same root in a mount
// namespace of its own (as demos each install into their private
// /var/tmp): every one completes, with its files naming that root.
TEST(InstalledTree, InstallsAtOnceToOneRootInTheirOwnNamespacesEachComplete)
{
    if (!qvtest::NamespacesAvailable("-m"))
        GTEST_SKIP() << "needs root and mount namespaces";
    qvtest::ScratchDir dir("at-once");
    const std::string at = dir.file("root");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(at)), 0);
    // Each install under a tmpfs of its own over the same folder, which then
    // shows the configuration it wrote.
    const std::string one = "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs qv-install-test \"$1\" && "
                            "cmake --install \"$2\" --prefix \"$1/qv\" >\"$3.log\" 2>&1 && "
                            "cat \"$1/qv/nrapi.conf\" >\"$3.conf\"' install " +
                            Quote(at) + " " + Quote(QV_TEST_BINARY_DIR) + " ";
    constexpr int kInstalls = 6;
    std::string script;
    for (int i = 0; i < kInstalls; ++i)
        script += one + Quote(dir.file("install" + std::to_string(i))) + " & pids=\"$pids $!\"\n";
    script += "status=0\nfor p in $pids; do wait $p || status=1; done\nexit $status\n";
    ASSERT_TRUE(qvtest::WriteFile(dir.file("at-once.sh"), script));
    EXPECT_EQ(qvtest::RunCommand("sh " + Quote(dir.file("at-once.sh"))), 0);
    for (int i = 0; i < kInstalls; ++i) {
        SCOPED_TRACE(i);
        const std::string name = dir.file("install" + std::to_string(i));
        EXPECT_EQ(LineValue(qvtest::ReadFile(name + ".conf"), "RootPath"), at + "/qv/")
            << qvtest::ReadFile(name + ".log");
    }
}

// The text of the first element `name` in the file, "" when none.
std::string ElementText(const std::string& file, const std::string& name)
{
    std::smatch m;
    const std::string text = qvtest::ReadFile(file);
    if (std::regex_search(text, m, std::regex("<" + name + ">([^<]*)</" + name + ">")))
        return m[1];
    return "";
}

// How often `what` occurs in `text`.
int CountOf(const std::string& text, const std::string& what)
{
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// The names of the ".xml" files in a folder, sorted.
std::vector<std::string> XmlNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".xml")
                names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An install over an earlier one, staged and under another root: what the
// operator changed as the README and docs/operating.md tell (the web
// monitor's settings, the account folder handed to the web server and
// closed, the units, the install configuration, the network folder) stays,
// with the shipped configuration files beside the edited ones as NAME.new;
// the programs and examples are replaced.
TEST(InstalledTree, ASecondInstallKeepsWhatTheOperatorChanged)
{
    qvtest::ScratchDir dir("again");
    struct Case {
        std::string destdir, prefix, at;
    };
    const Case cases[] = {
        {dir.file("dest"), "", dir.file("dest") + kDefaultRoot},
        {"", dir.file("opt/qv"), dir.file("opt/qv")},
    };
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    const auto owner = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
    };
    const long nobody = 65534;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::string out;
        ASSERT_EQ(Install(c.destdir, c.prefix, &out), 0) << out;
        const std::string& at = c.at;
        const std::string shippedMonitor = qvtest::ReadFile(at + "/cgi-bin/monitorCGI.cfg");
        const std::string shippedUnit = qvtest::ReadFile(at + "/systemd/quorvel-manager.service");
        ASSERT_NE(shippedMonitor, "");
        // The operator's work.
        const std::string monitor = "<WebMonitor><Manager>render01</Manager></WebMonitor>\n";
        ASSERT_TRUE(qvtest::WriteFile(at + "/cgi-bin/monitorCGI.cfg", monitor));
        ASSERT_EQ(qvtest::RunCommand("chown nobody " + Quote(at + "/web/client") + " " + Quote(at + "/cgi-bin/account") +
                                     " && chmod 700 " + Quote(at + "/cgi-bin/account")),
                  0);
        const std::string unit = shippedUnit + "Environment=QV_CALL_TIMEOUT=90\n";
        ASSERT_TRUE(qvtest::WriteFile(at + "/systemd/quorvel-manager.service", unit));
        const std::string conf = qvtest::ReadFile(at + "/nrapi.conf") + "#\n[PluginPaths]\n#\nPlugPath=/opt/plug/\n";
        ASSERT_TRUE(qvtest::WriteFile(at + "/nrapi.conf", conf));
        ASSERT_TRUE(qvtest::WriteFile(at + "/Network/quorvel.xml", "<QuorvelSettings/>\n"));
        ASSERT_TRUE(qvtest::WriteFile(at + "/examples/quorvel.xml", "edited example\n"));
        ASSERT_TRUE(qvtest::WriteFile(at + "/manager", "not the program\n"));

        ASSERT_EQ(Install(c.destdir, c.prefix, &out), 0) << out;
        EXPECT_EQ(qvtest::ReadFile(at + "/cgi-bin/monitorCGI.cfg"), monitor);
        EXPECT_EQ(qvtest::ReadFile(at + "/cgi-bin/monitorCGI.cfg.new"), shippedMonitor);
        EXPECT_EQ(mode(at + "/cgi-bin/account"), 0700);
        EXPECT_EQ(owner(at + "/cgi-bin/account"), nobody);
        EXPECT_EQ(owner(at + "/web/client"), nobody);
        EXPECT_EQ(qvtest::ReadFile(at + "/systemd/quorvel-manager.service"), unit);
        EXPECT_EQ(qvtest::ReadFile(at + "/systemd/quorvel-manager.service.new"), shippedUnit);
        EXPECT_EQ(qvtest::ReadFile(at + "/nrapi.conf"), conf);
        EXPECT_TRUE(fs::exists(at + "/nrapi.conf.new"));
        EXPECT_EQ(qvtest::ReadFile(at + "/Network/quorvel.xml"), "<QuorvelSettings/>\n");
        // What was not edited gets nothing beside it.
        EXPECT_FALSE(fs::exists(at + "/systemd/quorvel-server.service.new"));
        // The install says what it kept.
        EXPECT_NE(out.find("Kept: " + at + "/cgi-bin/monitorCGI.cfg"), std::string::npos) << out;
        // The rest is this install's.
        EXPECT_EQ(qvtest::ReadFile(at + "/examples/quorvel.xml"),
                  qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/examples/quorvel.xml"));
        EXPECT_TRUE(IsExecutable(at + "/manager"));
        EXPECT_GT(fs::file_size(at + "/manager"), 100000u);
    }
}

// The SHA-256 of a file as sha256sum prints it; "" when it cannot be read.
std::string Sha256(const std::string& path)
{
    std::string out;
    if (qvtest::RunCommand("sha256sum " + Quote(path), &out) != 0 || out.size() < 64)
        return "";
    return out.substr(0, 64);
}

// An upgrade: the earlier install shipped other defaults (written here with
// the record of what it shipped, as an earlier version would have left
// them). The files the operator left as they were shipped take the new
// defaults; the one the operator edited stays, with the new default beside
// it; a file the operator put in place before the first install is never
// overwritten; and installing the same version again changes nothing of the
// operator's.
TEST(InstalledTree, AnUpgradeTakesTheNewDefaultsWhereTheOperatorChangedNothing)
{
    qvtest::ScratchDir dir("upgrade");
    const std::string at = dir.file("opt/qv");
    const std::string monitor = at + "/cgi-bin/monitorCGI.cfg";
    const std::string managerUnit = at + "/systemd/quorvel-manager.service";
    const std::string serverUnit = at + "/systemd/quorvel-server.service";
    const std::string record = at + "/shipped-defaults.sha256";

    // The operator's own monitorCGI.cfg, there before any install.
    const std::string own = "<WebMonitor><Manager>render01</Manager></WebMonitor>\n";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(at + "/cgi-bin")), 0);
    ASSERT_TRUE(qvtest::WriteFile(monitor, own));
    std::string out;
    ASSERT_EQ(Install("", at, &out), 0) << out;
    EXPECT_EQ(qvtest::ReadFile(monitor), own);
    const std::string shippedMonitor = qvtest::ReadFile(monitor + ".new");
    ASSERT_NE(shippedMonitor, "");
    const std::string shippedManagerUnit = qvtest::ReadFile(managerUnit);
    const std::string shippedServerUnit = qvtest::ReadFile(serverUnit);
    const std::string shippedConf = qvtest::ReadFile(at + "/nrapi.conf");
    ASSERT_NE(shippedManagerUnit, "");
    // The record names every configuration file with what was shipped.
    const std::string firstRecord = qvtest::ReadFile(record);
    for (const char* path : {"cgi-bin/monitorCGI.cfg", "nrapi.conf", "systemd/quorvel-manager.service",
                             "systemd/quorvel-server.service"})
        EXPECT_NE(firstRecord.find("  " + std::string(path) + "\n"), std::string::npos) << path << "\n" << firstRecord;
    EXPECT_NE(firstRecord.find(Sha256(managerUnit) + "  systemd/quorvel-manager.service\n"), std::string::npos)
        << firstRecord;

    // As an earlier version would have left the tree: other defaults, and
    // the record of them. The operator then takes the new monitorCGI.cfg
    // and edits the manager's unit.
    const std::string oldMonitor = "<WebMonitor><Manager>localhost</Manager></WebMonitor>\n";
    const std::string oldServerUnit = "[Service]\nExecStart=" + at + "/server\n";
    const std::string oldManagerUnit = "[Service]\nExecStart=" + at + "/manager\n";
    ASSERT_TRUE(qvtest::WriteFile(monitor, oldMonitor));
    ASSERT_TRUE(qvtest::WriteFile(serverUnit, oldServerUnit));
    ASSERT_TRUE(qvtest::WriteFile(managerUnit, oldManagerUnit));
    const std::string oldRecord = Sha256(monitor) + "  cgi-bin/monitorCGI.cfg\n" + Sha256(at + "/nrapi.conf") +
                                  "  nrapi.conf\n" + Sha256(managerUnit) + "  systemd/quorvel-manager.service\n" +
                                  Sha256(serverUnit) + "  systemd/quorvel-server.service\n";
    ASSERT_TRUE(qvtest::WriteFile(record, oldRecord));
    const std::string editedManagerUnit = oldManagerUnit + "Environment=QV_CALL_TIMEOUT=90\n";
    ASSERT_TRUE(qvtest::WriteFile(managerUnit, editedManagerUnit));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "the upgrade" : "the same version again");
        ASSERT_EQ(Install("", at, &out), 0) << out;
        // Untouched since the last install: the new defaults, and the
        // ".new" an earlier install left beside it, now the same, goes.
        EXPECT_EQ(qvtest::ReadFile(monitor), shippedMonitor);
        EXPECT_FALSE(fs::exists(monitor + ".new"));
        EXPECT_EQ(qvtest::ReadFile(serverUnit), shippedServerUnit);
        EXPECT_FALSE(fs::exists(serverUnit + ".new"));
        EXPECT_EQ(qvtest::ReadFile(at + "/nrapi.conf"), shippedConf);
        EXPECT_FALSE(fs::exists(at + "/nrapi.conf.new"));
        // Edited: kept, the new default beside it.
        EXPECT_EQ(qvtest::ReadFile(managerUnit), editedManagerUnit);
        EXPECT_EQ(qvtest::ReadFile(managerUnit + ".new"), shippedManagerUnit);
        EXPECT_NE(out.find("Kept: " + managerUnit + " "), std::string::npos) << out;
        // What this install shipped is what the record holds now.
        EXPECT_EQ(qvtest::ReadFile(record), firstRecord);
    }
    EXPECT_NE(out.find("Up-to-date: " + monitor), std::string::npos) << out;
}

// Every program the install lays out (each executable ELF file outside
// lib/) answers "--help" and "-h" from a shell with its usage (naming the
// program) on standard output, nothing on standard error, and status 0. A
// CGI program run by a web server keeps answering the request: a query
// "--help" that the server hands over as an argument gets
// the page, not the usage.
TEST(InstalledTree, EveryProgramAnswersHelpWithItsUsage)
{
    qvtest::ScratchDir dir("help");
    const std::string at = dir.file("qv");
    std::string out;
    ASSERT_EQ(Install("", at, &out), 0) << out;
    std::set<std::string> programs;
    for (const auto& e : fs::recursive_directory_iterator(at)) {
        const std::string rel = fs::relative(e.path(), at).string();
        if (rel.rfind("lib/", 0) == 0 || !IsExecutable(e.path().string()))
            continue;
        if (qvtest::ReadFile(e.path().string()).compare(0, 4, "\x7f" "ELF") == 0)
            programs.insert(e.path().string());
    }
    for (const char* expected : {"manager", "server", "jobsubmit", "Adapters/jobadapter", "Adapters/jobadapter-nouser",
                                 "cgi-bin/webmonitor", "cgi-bin/nodemeta", "cgi-bin/nodebrowse",
                                 "examples/submit_job", "examples/node_tree_client"})
        EXPECT_EQ(programs.count(at + "/" + expected), 1u) << expected;

    const qvtest::EnvChanges shell = {{"GATEWAY_INTERFACE", std::nullopt},
                                      {"REQUEST_METHOD", std::nullopt},
                                      {"NW_ROOT_CONFIG", at + "/nrapi.conf"}};
    for (const std::string& program : programs) {
        for (const char* ask : {"--help", "-h"}) {
            SCOPED_TRACE(program + " " + ask);
            const qvtest::ProgramRun run = qvtest::RunProgram(program, {program, ask}, {}, shell);
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            // The usage names the program.
            EXPECT_NE(run.out.find(fs::path(program).filename().string()), std::string::npos) << run.out;
            EXPECT_GT(run.out.size(), 100u) << run.out;
            EXPECT_EQ(run.err, "");
        }
    }

    // As a web server runs them, in a network namespace of its own (the
    // programs start the media-access client library for a request).
    if (!qvtest::NamespacesAvailable("-n"))
        GTEST_SKIP() << "the CGI programs' request case needs network namespaces (root)";
    for (const char* cgi : {"nodemeta", "nodebrowse"}) {
        SCOPED_TRACE(cgi);
        const std::string program = at + "/cgi-bin/" + cgi;
        out.clear();
        ASSERT_EQ(qvtest::RunCommand("cd " + Quote(at + "/cgi-bin") +
                                         " && unshare -n env GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET "
                                         "QUERY_STRING=--help " +
                                         Quote(program) + " --help 2>/dev/null",
                                     &out),
                  0);
        EXPECT_EQ(out.rfind("Content-Type: text/xml", 0), 0u) << out;
        EXPECT_EQ(out.find("usage"), std::string::npos) << out;
    }
}

// A tree installed under another root runs when NW_ROOT_CONFIG names its
// install configuration, with no other environment: the manager serves the
// example status page from its network folder, and the server with two
// further instances (`-n 1`, `-n 2`) registers as three servers. Each
// instance keeps its folders, settings, tag and log in "Network-N" of that
// root, and the install configuration is never rewritten.
TEST(InstalledTree, ManagerAndServerInstancesRunFromAnotherRootThroughItsConfiguration)
{
    const bool realRoot = fs::exists(kDefaultRoot);
    qvtest::ScratchDir dir("prefix");
    const std::string root = dir.file("qv");
    const std::string conf = root + "/nrapi.conf";
    std::string out;
    ASSERT_EQ(Install("", root, &out), 0) << out;
    const int port = qvtest::TestPort(0), sport = qvtest::TestPort(7);
    std::string settings = ExampleSettings(root, port, sport);
    const std::string mac = "<!-- <ServerMAC>0A0B0C0D0E0F0002</ServerMAC> -->";
    ASSERT_NE(settings.find(mac), std::string::npos);
    settings.replace(settings.find(mac), mac.size(), "<ServerMAC>0A0B0C0D0E0F0022</ServerMAC>");
    ASSERT_TRUE(qvtest::WriteFile(root + "/Network/quorvel.xml", settings));
    ASSERT_EQ(qvtest::RunCommand("cp -r " + Quote(root + "/examples/html") + " " + Quote(root + "/Network/")), 0);
    const std::string installed = qvtest::ReadFile(conf);
    ASSERT_NE(installed, "");
    const std::vector<std::string> env = {"/usr/bin/env", "-i", "NW_ROOT_CONFIG=" + conf,
                                          "VENNICD_CONFIG=" + qve2e::kQuietNodeConfig};
    auto program = [&](std::vector<std::string> args) {
        args.insert(args.begin(), env.begin(), env.end());
        return args;
    };

    Child manager(root, program({root + "/manager"}), dir.file("manager.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("manager.out")).find(ServingLine(port)) != std::string::npos; }, 30s))
        << qvtest::ReadFile(dir.file("manager.out"));
    // Its folders are the ones the configuration names.
    EXPECT_TRUE(fs::is_directory(root + "/Network/Jobs"));
    EXPECT_TRUE(fs::is_regular_file(root + "/Network/quorvel.log"));
    // The node server's settings, copied from the installed sample.
    EXPECT_EQ(qvtest::ReadFile(root + "/Network/vennic.cfg"), qvtest::ReadFile(root + "/cfg/vennic.cfg.sample"));

    int code = 0;
    const std::string page = Page(port, "index.html", &code);
    EXPECT_EQ(code, 200) << page;
    EXPECT_NE(page.find("<h1>Queue of "), std::string::npos) << page;
    EXPECT_EQ(page.find("<QV"), std::string::npos) << page;

    const std::string listening = "server: TCP server started listening on port";
    Child server(root, program({root + "/server"}), dir.file("server.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("server.out")).find(listening) != std::string::npos; }, 30s))
        << qvtest::ReadFile(dir.file("server.out"));

    // Each instance's first start writes its own settings (with a tag of its
    // own) in its own network folder and stops; with the test's ports it
    // then serves. The first start is bounded: an instance that took the
    // main instance's settings would run.
    std::vector<std::unique_ptr<Child>> instances;
    std::vector<std::string> tags = {"0A0B0C0D0E0F0022"};
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        const std::string net = root + "/Network-" + std::to_string(n) + "/";
        out.clear();
        EXPECT_EQ(qvtest::RunCommand("env -i ${QV_TEST_RUN:+\"QV_TEST_RUN=$QV_TEST_RUN\"} " +
                                         Quote("NW_ROOT_CONFIG=" + conf) + " timeout 30 " +
                                         Quote(root + "/server") + " -n " + std::to_string(n) + " 2>&1",
                                     &out),
                  1)
            << out;
        EXPECT_NE(out.find("default server settings were written to " + net + "quorvel.xml"), std::string::npos) << out;
        std::string own = qvtest::ReadFile(net + "quorvel.xml");
        for (const auto& [from, to] : {std::pair<std::string, int>{"<ManagerPort>3234</ManagerPort>", port},
                                       std::pair<std::string, int>{"<ServerPort>3233</ServerPort>", sport}}) {
            ASSERT_NE(own.find(from), std::string::npos) << own;
            own.replace(own.find(from), from.size(), from.substr(0, from.find('>') + 1) + std::to_string(to) +
                                                         from.substr(from.find("</")));
        }
        ASSERT_TRUE(qvtest::WriteFile(net + "quorvel.xml", own));
        tags.push_back(ElementText(net + "quorvel.xml", "ServerMAC"));
        const std::string log = dir.file("server" + std::to_string(n) + ".out");
        instances.push_back(std::make_unique<Child>(root, program({root + "/server", "-n", std::to_string(n)}), log));
        ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(log).find(listening + ": " + std::to_string(sport - n) + "\n") != std::string::npos; }, 30s))
            << qvtest::ReadFile(log);
        EXPECT_TRUE(fs::is_directory(net + "ServerJob"));
    }
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), 3u) << tags[1] << " " << tags[2];

    // The manager lists three servers, one registration per tag.
    std::vector<std::string> expected;
    for (const std::string& tag : tags)
        expected.push_back(tag + ".xml");
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(qvtest::WaitFor([&] { return XmlNames(root + "/Network/Servers") == expected; }, 30s))
        << ::testing::PrintToString(XmlNames(root + "/Network/Servers"));

    // Each log holds its own instance's start only.
    EXPECT_EQ(CountOf(qvtest::ReadFile(root + "/Network/quorvelServer.log"), "Server starting"), 1);
    for (int n : {1, 2})
        EXPECT_EQ(CountOf(qvtest::ReadFile(root + "/Network-" + std::to_string(n) + "/quorvelServer.log"), "Server starting"), 1)
            << n;

    for (auto& instance : instances)
        EXPECT_EQ(instance->Stop(), 0);
    EXPECT_EQ(server.Stop(), 0) << qvtest::ReadFile(dir.file("server.out"));
    EXPECT_EQ(manager.Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
    // The install configuration is as the install wrote it, byte for byte,
    // and nothing was made at the default root.
    EXPECT_EQ(qvtest::ReadFile(conf), installed);
    EXPECT_EQ(fs::exists(kDefaultRoot), realRoot);
}

// Runs a program with no installation at the default root: a private mount
// namespace whose /usr is an overlay kept in memory with an empty
// /usr/tollis, then FOLDER as the working directory and the program with
// no environment but PATH and the assignments that come before it.
constexpr const char* kNoDefaultRootScript = R"(set -e
overlay=$1; folder=$2; shift 2
mount --make-rprivate /
mount -t tmpfs -o mode=0755 qv-install-test "$overlay"
mkdir -p "$overlay/upper" "$overlay/work"
mount -t overlay -o "lowerdir=/usr,upperdir=$overlay/upper,workdir=$overlay/work" qv-install-test /usr
mkdir -p /usr/tollis
mount -t tmpfs -o mode=0755 qv-install-test /usr/tollis
cd "$folder"
exec env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} "$@"
)";

// The examples' message texts come from the installation wherever they are
// started, as the programs' do: from the default root's configuration, and,
// under another root without it, from the tree the example lies in. The
// texts the build carries are out of sight, as on a host that has only the
// installation.
constexpr const char* kTextsScript = R"(set -e
overlay=$1; tree=$2; hide=$3; shift 3
mount --make-rprivate /
mount -t tmpfs -o mode=0755 qv-install-test "$overlay"
mkdir -p "$overlay/upper/tollis/quorvel" "$overlay/work"
mount -t overlay -o "lowerdir=/usr,upperdir=$overlay/upper,workdir=$overlay/work" qv-install-test /usr
[ -z "$tree" ] || mount --bind "$tree" /usr/tollis/quorvel
mount -t tmpfs -o mode=0755 qv-install-test "$hide"
cd /
exec env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} "$@"
)";

TEST(InstalledTree, TheSubmitExampleFindsItsMessageTextsFromAnyFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding the tree over " << kDefaultRoot << " needs root";
    qvtest::ScratchDir dir("texts", "nobody");
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    const std::string other = dir.file("opt/qv");
    ASSERT_EQ(Install("", other, &out), 0) << out;
    // Run as root, the example becomes nobody, which must reach the trees.
    ASSERT_EQ(qvtest::RunCommand("chmod -R a+rX " + Quote(dir.path())), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("texts.sh"), kTextsScript));
    const std::string port = std::to_string(qvtest::TestPort(9));   // where no manager listens
    const struct {
        const char* name;
        std::string tree;   // bound over the default root; empty: none
        std::string example;
    } cases[] = {
        {"the default root", dir.file("dest") + kDefaultRoot, std::string(kDefaultRoot) + "/examples/submit_job"},
        {"another root", "", other + "/examples/submit_job"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string overlay = dir.file("overlay-" + std::to_string(round++));
        fs::create_directories(overlay);
        out.clear();
        const int rc = qvtest::RunCommand(
            "timeout 60 unshare -m --propagation private /bin/sh " + Quote(dir.file("texts.sh")) + " " +
                Quote(overlay) + " " + Quote(c.tree) + " " + Quote(std::string(QV_TEST_SOURCE_DIR) + "/res") + " " +
                Quote(c.example) + " 127.0.0.1 " + port + " texts /bin/true 1 2>&1",
            &out);
        EXPECT_EQ(rc, 1) << out;
        // The library's reason, whole, on a line of its own.
        const std::string said = "cannot connect to the manager at 127.0.0.1:" + port +
                                 ": No manager answers at 127.0.0.1 port " + port + ": Connection refused.\n";
        EXPECT_TRUE(out.rfind(said, 0) == 0 || out.find("\n" + said) != std::string::npos) << out;
        for (const char* unloaded : {"Unable to open", "Resources Not Loaded", "#21", "missing message"})
            EXPECT_EQ(out.find(unloaded), std::string::npos) << out;
    }
}

// An installation under another root, started as an operator would from its
// folder without NW_ROOT_CONFIG, fails once, says which setting finds it and
// makes no folders; a configuration that NW_ROOT_CONFIG names but that is not
// there is named with the variable.
TEST(InstalledTree, AStartWithoutItsConfigurationNamesTheVariableThatFindsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "hiding " << kDefaultRoot << " in a mount namespace needs root";
    qvtest::ScratchDir dir("no-config");
    const std::string root = dir.file("opt/qv");
    std::string out;
    ASSERT_EQ(Install("", root, &out), 0) << out;
    ASSERT_TRUE(qvtest::WriteFile(dir.file("no-root.sh"), kNoDefaultRootScript));
    const std::string conf = root + "/nrapi.conf";
    const std::string installed = qvtest::ReadFile(conf);

    struct Case {
        std::vector<std::string> command;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"./manager"}, "manager: This program's installation keeps its configuration in " + conf +
                            ": start it with NW_ROOT_CONFIG=" + conf + " set"},
        {{root + "/server"}, "server: This program's installation keeps its configuration in " + conf +
                                 ": start it with NW_ROOT_CONFIG=" + conf + " set"},
        {{"NW_ROOT_CONFIG=" + dir.file("gone/nrapi.conf"), "./manager"},
         "manager: " + dir.file("gone/nrapi.conf") + ", which NW_ROOT_CONFIG names, can be neither read nor written"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.back());
        const std::string overlay = dir.file("overlay-" + std::to_string(round++));
        fs::create_directories(overlay);
        std::string line = "unshare -m --propagation private /bin/sh " + Quote(dir.file("no-root.sh")) + " " +
                           Quote(overlay) + " " + Quote(root);
        for (const std::string& a : c.command)
            line += " " + Quote(a);
        out.clear();
        EXPECT_EQ(qvtest::RunCommand("timeout 60 " + line + " 2>&1", &out), 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(CountOf(out, "Failed to open"), 1) << out;
    }
    // The installation's own configuration is left as the install wrote it,
    // and no failed start made folders in it.
    EXPECT_EQ(qvtest::ReadFile(conf), installed);
    EXPECT_TRUE(fs::is_empty(root + "/Network"));
}

// Runs a program of the tree seen at /usr/tollis/quorvel: a private mount
// namespace, /usr covered by an overlay whose changes stay in a memory file
// system mounted on `overlay`, the tree bound over the root, and the program
// started with no environment but PATH (and VENNICD_CONFIG, so that its node
// server stays quiet on this host's network).
constexpr const char* kInRootScript = R"(set -e
overlay=$1; tree=$2; shift 2
mount -t tmpfs -o mode=0755 qv-install-test "$overlay"
mkdir -p "$overlay/upper/tollis/quorvel" "$overlay/work"
mount -t overlay -o "lowerdir=/usr,upperdir=$overlay/upper,workdir=$overlay/work" qv-install-test /usr
mount --bind "$tree" /usr/tollis/quorvel
exec env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} ${VENNICD_CONFIG:+"VENNICD_CONFIG=$VENNICD_CONFIG"} "$@"
)";

class InRoot {
public:
    InRoot(const qvtest::ScratchDir& dir, const std::string& tree) : dir_(dir), tree_(tree)
    {
        script_ = dir.file("in-root.sh");
        qvtest::WriteFile(script_, kInRootScript);
    }
    // The command line, one new overlay folder per call.
    std::vector<std::string> Argv(const std::vector<std::string>& program)
    {
        const std::string overlay = dir_.file("overlay-" + std::to_string(count_++));
        fs::create_directories(overlay);
        std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                         script_, overlay, tree_};
        argv.insert(argv.end(), program.begin(), program.end());
        return argv;
    }
    std::string CommandLine(const std::vector<std::string>& program)
    {
        std::string line;
        for (const std::string& a : Argv(program))
            line += Quote(a) + " ";
        return line;
    }

private:
    const qvtest::ScratchDir& dir_;
    std::string tree_;
    std::string script_;
    int count_ = 0;
};

// Two installations on one host: one at the default root, another under
// /opt. The other one's programs, started without NW_ROOT_CONFIG, refuse to
// start, naming both configurations and the setting that picks their own,
// and write nothing into either root (they used to read the default root's
// configuration and run its queue). The default root's own programs start.
TEST(InstalledTree, ASecondInstallationNeverRunsTheFirstOnesQueue)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding the tree over " << kDefaultRoot << " needs root";
    qvtest::ScratchDir dir("two-roots");
    {
        qvtest::ScratchDir probe("probe");
        InRoot in(probe, probe.path());
        if (qvtest::RunCommand(in.CommandLine({"/bin/ls", std::string(kDefaultRoot) + "/in-root.sh"}) + " 2>&1") != 0)
            GTEST_SKIP() << "no mount namespace with an overlay on /usr can be made here";
    }
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    const std::string first = dir.file("dest") + kDefaultRoot;
    const std::string second = dir.file("opt/quorvel");
    ASSERT_EQ(Install("", second, &out), 0) << out;
    const int mport = qvtest::TestPort(4), sport = qvtest::TestPort(5);
    for (const std::string& tree : {first, second})
        ASSERT_TRUE(qvtest::WriteFile(tree + "/Network/quorvel.xml", ExampleSettings(tree, mport, sport)));
    const std::string conf = second + "/nrapi.conf";
    const std::string says = "This program's installation keeps its configuration in " + conf +
                             ", but without NW_ROOT_CONFIG the programs read " + std::string(kDefaultRoot) +
                             "/nrapi.conf, another installation's, and this one would run that queue: start it with "
                             "NW_ROOT_CONFIG=" + conf + " set";

    InRoot in(dir, first);
    const std::vector<std::vector<std::string>> commands = {
        {second + "/manager"}, {second + "/server"}, {second + "/server", "-n", "1"}, {second + "/server", "-q", "x"}};
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.back());
        out.clear();
        EXPECT_EQ(qvtest::RunCommand("timeout 20 " + in.CommandLine(command) + " 2>&1", &out), 1) << out;
        EXPECT_NE(out.find(says), std::string::npos) << out;
    }
    // Neither root was written: no log, no queue folders, no instance.
    for (const std::string& tree : {first, second}) {
        SCOPED_TRACE(tree);
        for (const char* file : {"quorvel.log", "quorvelServer.log", "Jobs", "ServerJob"})
            EXPECT_FALSE(fs::exists(tree + "/Network/" + file)) << file;
        EXPECT_FALSE(fs::exists(tree + "/Network-1"));
    }
    // The default root's own server reads its own settings; so does the
    // other installation's once NW_ROOT_CONFIG names its file.
    out.clear();
    EXPECT_EQ(qvtest::RunCommand(in.CommandLine({std::string(kDefaultRoot) + "/server", "-q", "x"}) + " 2>&1", &out), 0)
        << out;
    out.clear();
    EXPECT_EQ(qvtest::RunCommand(in.CommandLine({"/usr/bin/env", "NW_ROOT_CONFIG=" + conf, second + "/server", "-q",
                                                 "x"}) + " 2>&1",
                                 &out),
              0)
        << out;
}

// The whole road from the default root alone: the manager and a server from
// the tree with the example settings, a job of the tree's submit example run
// as an unprivileged account through the installed adapter, and the example
// status page rendered with the job and the server.
TEST(InstalledTree, AJobRunsFromTheDefaultRootAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding the tree over " << kDefaultRoot << " needs root";
    const bool realRoot = fs::exists(kDefaultRoot);
    qvtest::ScratchDir dir("road");
    {
        // The namespace and the overlay, tried once with a program that only
        // looks at the bound root.
        qvtest::ScratchDir probe("probe");
        InRoot in(probe, probe.path());
        if (qvtest::RunCommand(in.CommandLine({"/bin/ls", std::string(kDefaultRoot) + "/in-root.sh"}) + " 2>&1") != 0)
            GTEST_SKIP() << "no mount namespace with an overlay on /usr can be made here";
    }
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    const std::string tree = dir.file("dest") + kDefaultRoot;
    const int mport = qvtest::TestPort(2), sport = qvtest::TestPort(3);
    ASSERT_TRUE(qvtest::WriteFile(tree + "/Network/quorvel.xml", ExampleSettings(tree, mport, sport)));
    ASSERT_EQ(qvtest::RunCommand("cp -r " + Quote(tree + "/examples/html") + " " + Quote(tree + "/Network/")), 0);
    ASSERT_TRUE(qve2e::OpenFolder(dir.file("results")));
    const std::string script = dir.file("task.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"$2\" > '" + dir.file("results") + "'/task-\"$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script)), 0);

    InRoot in(dir, tree);
    Child manager(tree, in.Argv({std::string(kDefaultRoot) + "/manager"}), dir.file("manager.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("manager.out")).find(ServingLine(mport)) != std::string::npos; }, 30s))
        << qvtest::ReadFile(dir.file("manager.out"));
    // The library it runs is the installed one.
    EXPECT_NE(qvtest::ReadFile("/proc/" + std::to_string(manager.Pid()) + "/maps")
                  .find(std::string(kDefaultRoot) + "/lib/libqueuecore.so.1"),
              std::string::npos);

    Child server(tree, in.Argv({std::string(kDefaultRoot) + "/server"}), dir.file("server.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("server.out")).find("server: TCP server started listening on port") != std::string::npos; }, 30s))
        << qvtest::ReadFile(dir.file("server.out"));

    const int tasks = 6;
    int rc = qvtest::RunCommand(in.CommandLine({std::string(kDefaultRoot) + "/examples/submit_job", "127.0.0.1",
                                                std::to_string(mport), "installed-road", script + " %tn %tp1",
                                                std::to_string(tasks), "180"}) + " 2>&1",
                                &out);
    EXPECT_EQ(rc, 0) << out << qvtest::ReadFile(tree + "/Network/quorvel.log");
    for (int n = 1; n <= tasks; ++n)
        EXPECT_EQ(qvtest::ReadFile(dir.file("results") + "/task-" + std::to_string(n)), "item-" + std::to_string(n) + "\n")
            << "task " << n;

    // The example page: one job row and one server row, every tag expanded.
    int code = 0;
    const std::string index = Page(mport, "index.html", &code);
    EXPECT_EQ(code, 200) << index;
    EXPECT_EQ(index.find("<QV"), std::string::npos) << index;
    std::smatch row;
    ASSERT_TRUE(std::regex_search(index, row, std::regex("<a href=\"job.html\\?hJob=(0x[0-9A-F]{8})\">0x[0-9A-F]{8}</a></td>"
                                                         "<td>installed-road</td><td>Complete</td><td>" +
                                                         std::to_string(tasks) + " of " + std::to_string(tasks) +
                                                         "</td><td>Command Line Tool</td><td>nobody</td>")))
        << index;
    EXPECT_TRUE(std::regex_search(index, std::regex("<tr><td>[^<]+</td><td>(Idle|Busy)</td><td>[0-9A-F]{16}</td></tr>")))
        << index;
    const std::string job = Page(mport, "job.html?hJob=" + row[1].str(), &code);
    EXPECT_EQ(code, 200) << job;
    EXPECT_NE(job.find("<h1>Job installed-road</h1>"), std::string::npos) << job;
    EXPECT_NE(job.find("<td>" + std::string(row[1]) + "</td>"), std::string::npos) << job;
    char taskStatus[32];
    std::snprintf(taskStatus, sizeof taskStatus, "<td>%04d - %04d</td>", tasks, tasks);
    EXPECT_NE(job.find(taskStatus), std::string::npos) << job;

    EXPECT_EQ(server.Stop(), 0) << qvtest::ReadFile(dir.file("server.out"));
    EXPECT_EQ(manager.Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
    // The programs wrote into the tree, never into a real root.
    EXPECT_TRUE(fs::is_regular_file(tree + "/Network/quorvel.log"));
    EXPECT_TRUE(fs::is_regular_file(tree + "/Network/quorvelServer.log"));
    EXPECT_EQ(fs::exists(kDefaultRoot), realRoot);
}

// The README's first job as an operator runs it: in a network namespace of
// its own (so the default ports are free), the tree seen at the default
// root, a /tmp of its own, the example settings with the machine tags a host
// without a hardware address needs, `./manager` and the server started from
// a root shell, then the README's submit command as it stands, run as root.
// NOBODY_UID, when not empty, gives the account "nobody" that uid in a
// private /etc/passwd; SUBMIT is a file that holds the submit command.
constexpr const char* kFirstJobScript = R"(set -e
overlay=$1; tree=$2; nobody_uid=$3
submit=$(cat "$4")
mount --make-rprivate /
mount -t tmpfs -o mode=0755 qv-install-test "$overlay"
if [ -n "$nobody_uid" ]; then
  sed "s/^nobody:x:[0-9]*:/nobody:x:$nobody_uid:/" /etc/passwd > "$overlay/passwd"
  mount --bind "$overlay/passwd" /etc/passwd
fi
mkdir -p "$overlay/upper/tollis/quorvel" "$overlay/work"
mount -t overlay -o "lowerdir=/usr,upperdir=$overlay/upper,workdir=$overlay/work" qv-install-test /usr
mount --bind "$tree" /usr/tollis/quorvel
mount -t tmpfs -o mode=1777 qv-first-job /tmp
ip link set lo up
cd /usr/tollis/quorvel
sed -e 's#<!-- <ManagerMAC>\(.*\)</ManagerMAC> -->#<ManagerMAC>\1</ManagerMAC>#' \
    -e 's#<!-- <ServerMAC>\(.*\)</ServerMAC> -->#<ServerMAC>\1</ServerMAC>#' \
    examples/quorvel.xml > Network/quorvel.xml
wait_for() {
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 300 ] || { echo "not seen in $1: $2"; cat "$1"; return 1; }
    sleep 0.1
  done
}
env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} ./manager > Network/manager.out 2>&1 &
manager=$!
env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} /usr/tollis/quorvel/server > Network/server.out 2>&1 &
server=$!
status=0
if wait_for Network/manager.out 'Serving on port 3234' && wait_for Network/server.out 'listening on port: 3233'; then
  set +e
  env -i PATH=/usr/bin:/bin ${QV_TEST_RUN:+"QV_TEST_RUN=$QV_TEST_RUN"} timeout 120 sh -c "$submit"
  status=$?
  set -e
fi
echo "submit status: $status"
echo "files:" /tmp/first-job-*
kill "$server"; wait "$server" || true
kill "$manager"; wait "$manager" || true
)";

// The README's first job, submitted from a root shell as the README says,
// completes: the example becomes "nobody" before it connects, so the job
// that the manager records carries that account and the server runs it. A
// server that refuses the job (here "nobody" is the superuser's second
// name, so the manager records root and the server takes no job of root's)
// stops the example at once with the server's reason, and the example
// removes the job.
TEST(InstalledTree, TheReadmeFirstJobCompletesFromARootShellAndARefusalStopsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "binding the tree over " << kDefaultRoot << " needs root";
    const std::string submit = std::string(kDefaultRoot) +
                               "/examples/submit_job 127.0.0.1 3234 first-job '/usr/bin/touch /tmp/first-job-%tn' 4";
    EXPECT_NE(qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/README.md").find("    " + submit + "\n"),
              std::string::npos)
        << "the README no longer shows the command this test runs: " << submit;

    qvtest::ScratchDir dir("first-job");
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    const std::string tree = dir.file("dest") + kDefaultRoot;
    ASSERT_TRUE(qvtest::WriteFile(dir.file("first-job.sh"), kFirstJobScript));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("submit.sh"), submit + "\n"));
    struct Case {
        const char* what;
        std::string nobodyUid;
        bool completes;
    };
    const std::vector<Case> cases = {
        {"a server that takes the job", "", true},
        {"a server that refuses the job", "0", false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string overlay = dir.file("overlay-" + std::to_string(round++));
        fs::create_directories(overlay);
        fs::remove_all(tree + "/Network/Jobs");
        out.clear();
        const int rc = qvtest::RunCommand("unshare -m -n --propagation private /bin/sh " +
                                              Quote(dir.file("first-job.sh")) + " " + Quote(overlay) + " " +
                                              Quote(tree) + " " + Quote(c.nobodyUid) + " " + Quote(dir.file("submit.sh")) +
                                              " 2>&1",
                                          &out);
        const std::string logs = qvtest::ReadFile(tree + "/Network/manager.out") +
                                 qvtest::ReadFile(tree + "/Network/server.out");
        ASSERT_EQ(rc, 0) << out << logs;
        if (c.completes) {
            EXPECT_NE(out.find("submit status: 0\n"), std::string::npos) << out << logs;
            EXPECT_NE(out.find("run as nobody"), std::string::npos) << out;
            EXPECT_NE(out.find("4 of 4 tasks complete"), std::string::npos) << out;
            EXPECT_NE(out.find("files: /tmp/first-job-1 /tmp/first-job-2 /tmp/first-job-3 /tmp/first-job-4\n"),
                      std::string::npos)
                << out;
            // The task logs where the README says they are.
            for (int n = 1; n <= 4; ++n)
                EXPECT_TRUE(fs::is_regular_file(tree + "/Network/Jobs-nobody/first-job/Task " + std::to_string(n) +
                                                ".log"))
                    << n;
        } else {
            EXPECT_NE(out.find("submit status: 1\n"), std::string::npos) << out << logs;
            EXPECT_TRUE(std::regex_search(out, std::regex("server [^ ]+ refused job [0-9]+: Job first-job names the "
                                                          "superuser as its user")))
                << out;
            EXPECT_NE(out.find("The job was removed from the queue."), std::string::npos) << out;
            EXPECT_NE(out.find("files: /tmp/first-job-*\n"), std::string::npos) << out;
        }
    }
}

}  // namespace

namespace {

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> items;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        items.push_back(text.substr(from, at - from));
    items.push_back(text.substr(from));
    return items;
}

// True when every command is on the search path; else *why names the first
// that is not.
bool HaveCommands(std::initializer_list<const char*> commands, std::string* why)
{
    for (const char* command : commands) {
        if (qvtest::RunCommand(std::string("command -v ") + command + " >/dev/null 2>&1") != 0) {
            *why = std::string(command) + " is not installed (scripts/install-deps.sh)";
            return false;
        }
    }
    return true;
}

// Nothing installed names the build folder or the source tree: no program
// looks for a library there, and no configuration, unit or example names
// them. (Debug information may record where a file was compiled; that is
// no dependency, so programs are checked by their dynamic section.)
TEST(InstalledTree, NothingInstalledNamesTheBuildOrTheSourceTree)
{
    qvtest::ScratchDir dir("clean");
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    const std::string tree = dir.file("dest") + kDefaultRoot;
    int elves = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        const std::string path = e.path().string();
        const std::string text = qvtest::ReadFile(path);
        if (text.rfind("\x7f" "ELF", 0) == 0) {
            ++elves;
            std::string dynamic;
            ASSERT_EQ(qvtest::RunCommand("readelf -d " + Quote(path) + " 2>&1", &dynamic), 0) << dynamic;
            std::smatch m;
            std::string rest = dynamic;
            while (std::regex_search(rest, m, std::regex("R(UN)?PATH\\)[^\\[]*\\[([^\\]]*)\\]"))) {
                for (const std::string& item : Split(m[2].str(), ':'))
                    EXPECT_EQ(item.rfind("$ORIGIN", 0), 0u) << path << ": " << item;
                rest = m.suffix();
            }
            continue;
        }
        EXPECT_EQ(text.find(QV_TEST_SOURCE_DIR), std::string::npos) << path;
        EXPECT_EQ(text.find(QV_TEST_BINARY_DIR), std::string::npos) << path;
    }
    // manager, server, jobsubmit, two adapters, three CGI programs, the
    // submit example and the library.
    EXPECT_GE(elves, 10);
}

// The road of a job as its users meet it, from the installed tree alone, at
// the default root: scripts/demo-road.sh (what `./run demo` runs) with the
// manager, a server, lighttpd set up from the tree's example (only its port
// and paths changed), a job of an unprivileged user followed by jobsubmit
// and watched in headless Chromium, nodebrowse, and the main page and a
// nodemeta request served again by apache2 from its example. The
// screenshots stay in the build folder ("test-output/installed-road").
constexpr const char* kRoadScript = R"(set -e
overlay=$1; tree=$2; road=$3; out=$4
mount --make-rprivate /
mount -t tmpfs -o mode=0755 qv-install-test "$overlay"
mkdir -p "$overlay/upper/tollis/quorvel" "$overlay/work"
mount -t overlay -o "lowerdir=/usr,upperdir=$overlay/upper,workdir=$overlay/work" qv-install-test /usr
mount --bind "$tree" /usr/tollis/quorvel
mount -t tmpfs -o mode=1777 qv-install-test /var/tmp
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo src 127.0.0.1
QV_DEMO_NAMESPACES=1 exec timeout 500 bash "$road" /usr/tollis/quorvel "$out" --apache
)";

TEST(InstalledTree, TheWebRoadRunsFromTheInstalledTreeUnderBothWebServers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the road runs programs as other accounts and binds the tree over " << kDefaultRoot;
    std::string why;
    if (!HaveCommands({"lighttpd", "apache2", "chromium", "curl", "openssl", "unshare", "ip", "setpriv"}, &why))
        GTEST_SKIP() << why;
    if (qvtest::RunCommand("unshare -n -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no network and mount namespace can be made here";
    // A default root this host has (the demo's install, say) is its own.
    const std::string defaultConfig = std::string(kDefaultRoot) + "/Network/quorvel.xml";
    const bool hadConfig = fs::exists(defaultConfig);
    qvtest::ScratchDir dir("web-road");
    std::string out;
    ASSERT_EQ(Install(dir.file("dest"), "", &out), 0) << out;
    // The accounts the programs run as reach the tree.
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(dir.path())), 0);
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/test-output/installed-road";
    fs::remove_all(shots);
    const std::string script = dir.file("road.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, kRoadScript));
    fs::create_directories(dir.file("overlay"));
    const int rc = qvtest::RunCommand("unshare -n -m sh " + Quote(script) + " " + Quote(dir.file("overlay")) + " " +
                                          Quote(dir.file("dest") + kDefaultRoot) + " " +
                                          Quote(std::string(QV_TEST_SOURCE_DIR) + "/scripts/demo-road.sh") + " " +
                                          Quote(shots) + " 2>&1",
                                      &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* line : {"the job's details showed demo-render with a task running",
                             "Task progress: 4 of 4\n", "the job's details show its 4 tasks complete",
                             "label=\"demo-render\"", "apache2 serves the web monitor's main page",
                             "apache2, nodemeta isAdmin for qvdemo: <response>false</response>",
                             // The address is said with where it works and how to see it.
                             "inside the demo's private network: a browser on this host cannot open it; the "
                             "screenshots listed at the end show its pages (while the demo runs, as root: nsenter "
                             "--net=/proc/",
                             "--- screenshots (the web monitor's pages as the demo user saw them) ---\n",
                             "demo: the job completed and the web pages showed it"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Each task ran as the demo user, with its row and the job parameters.
    for (const char* row : {"shot opening, frames 1-24", "shot chase, frames 25-48", "shot rooftop, frames 49-72",
                            "shot finale, frames 73-96"})
        EXPECT_NE(out.find(std::string(row) + ", draft quality: rendered by qvdemo on "), std::string::npos) << row;
    for (const char* png : {"job-list.png", "job-details.png", "job-finished.png"}) {
        const std::string image = qvtest::ReadFile(shots + "/" + png);
        EXPECT_EQ(image.rfind("\x89PNG", 0), 0u) << png;
        EXPECT_GT(image.size(), 4000u) << png;
    }
    // Nothing of the default root was left on this host.
    EXPECT_EQ(fs::exists(defaultConfig), hadConfig);
}

}  // namespace
