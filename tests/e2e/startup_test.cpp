// The programs' start as users meet it: every reason a start fails is on
// standard error and the exit status is not 0; settings that are not
// numbers or out of range are refused naming their element; a program that
// serves says on which port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <thread>

#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
    }
    // Runs a program that must fail within its limit; its standard error.
    int RunFailing(const std::string& program, std::string& err)
    {
        const std::string errFile = dir.file("err.txt");
        int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " VENNICD_CONFIG=" +
                                    Quote(qve2e::kQuietNodeConfig) + " timeout -s TERM 20 " + Quote(program) +
                                    " >/dev/null 2>" + Quote(errFile));
        err = qvtest::ReadFile(errFile);
        return rc;
    }
    // The settings with a log section whose LogDebug holds `debug`.
    static std::string WithLog(std::string settings, const std::string& debug)
    {
        const std::string end = "</GeneralCfg>";
        settings.insert(settings.find(end) + end.size(),
                        "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>" +
                            debug + "</LogDebug><LogDebugex>0</LogDebugex></LogCfg>");
        return settings;
    }
    static std::string Settings(const std::string& general, const std::string& manager, const std::string& server)
    {
        return "<?xml version=\"1.0\" ?>\n<SystemConfiguration><GeneralCfg>" + general +
               "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
               "<AppDetails><ManagerSettings>" + manager + "</ManagerSettings><ServerSettings>" + server +
               "</ServerSettings></AppDetails></SystemConfiguration>\n";
    }

    qvtest::ScratchDir dir{"startup"};
    std::string root;
};

// A TCP port held by a listening socket of the test's own.
struct PortHolder {
    explicit PortHolder(int port, int type = SOCK_STREAM)
    {
        fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             (type != SOCK_STREAM || ::listen(fd, 1) == 0);
    }
    ~PortHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool ok = false;
};

}  // namespace

TEST_F(Startup, ManagerRefusesBadSettingsWithTheirReason)
{
    const std::string ports = "<ManagerPort>" + std::to_string(qvtest::TestPort(0)) + "</ManagerPort><ServerPort>" +
                              std::to_string(qvtest::TestPort(1)) + "</ServerPort>";
    const std::string tag = "<ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC>";
    const std::string server = "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>";
    struct Case {
        const char* title;
        std::string settings;
        std::string reason;
    } cases[] = {
        {"port not a number", Settings("<ManagerPort>abc</ManagerPort><ServerPort>1</ServerPort>", tag, server),
         "the element ManagerPort holds \"abc\", which is not a whole number"},
        {"port out of range", Settings("<ManagerPort>99999</ManagerPort><ServerPort>1</ServerPort>", tag, server),
         "the element ManagerPort holds 99999, outside 1 to 65535"},
        {"port missing", Settings("<ServerPort>1</ServerPort>", tag, server), "the element ManagerPort is missing"},
        {"malformed machine tag", Settings(ports, "<ManagerMAC>0A0B0C0D0E0F01</ManagerMAC>", server),
         "the element ManagerMAC holds \"0A0B0C0D0E0F01\", which is not a machine tag"},
        // The fixed text, then a line with the file and what to write there.
        {"zero machine tag", Settings(ports, "<ManagerMAC>0000000000000000</ManagerMAC>", server),
         "The manager has no machine tag (ManagerMAC is zero).\nmanager: Write a machine tag of 12 or 16 "
         "hexadecimal digits, such as "},
        {"zero machine tag names the file", Settings(ports, "<ManagerMAC>0000000000000000</ManagerMAC>", server),
         "into the element ManagerMAC of ManagerSettings in " + root + "Network/quorvel.xml, and start the manager "
         "again."},
        {"bad allowed clients", Settings(ports, tag + "<AllowedClients>300.1.1.1</AllowedClients>", server),
         "AllowedClients"},
        // Every number and switch of the manager's own section is checked too.
        {"job handling out of range", Settings(ports, tag + "<DefJobHandling>9</DefJobHandling>", server),
         "the element DefJobHandling holds 9, outside 0 to 4."},
        {"assignments not a whole number",
         Settings(ports, tag + "<MaxConcurrentAssignments>1e3</MaxConcurrentAssignments>", server),
         "the element MaxConcurrentAssignments holds \"1e3\", which is not a whole number."},
        {"negative retry count", Settings(ports, tag + "<RetryCount>-5</RetryCount>", server),
         "the element RetryCount holds -5, outside 0 to 2147483647."},
        {"switch not a switch", Settings(ports, tag + "<DontBlockTasks>maybe</DontBlockTasks>", server),
         "the element DontBlockTasks holds \"maybe\", which is not a switch (Yes or No, 1 or 0)."},
        {"sessions share not a number",
         Settings(ports, tag + "<MaxSessionsPerAddress>lots</MaxSessionsPerAddress>", server),
         "the element MaxSessionsPerAddress holds \"lots\", which is not a whole number."},
        {"log switch not a switch", WithLog(Settings(ports, tag, server), "enabled"),
         "the element LogDebug holds \"enabled\", which is not a switch (Yes or No, 1 or 0)."},
        // A system section of a file without the manager's section yet.
        {"log switch before the manager's first start",
         WithLog("<?xml version=\"1.0\" ?>\n<SystemConfiguration><GeneralCfg>" + ports +
                     "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
                     "</SystemConfiguration>\n",
                 "2"),
         "the element LogDebug holds \"2\", which is not a switch (Yes or No, 1 or 0)."},
        // A misspelt element is refused with the name meant, and its line.
        {"misspelt port", Settings("<ManagerPortt>3234</ManagerPortt><ServerPort>1</ServerPort>", tag, server),
         "line 2: the element ManagerPortt in /SystemConfiguration/GeneralCfg is not known (did you mean "
         "ManagerPort?); correct it, the program does not start with it."},
        // A file that is no XML: where it breaks.
        {"broken file", "<?xml version=\"1.0\" ?>\n<SystemConfiguration>\n  <GeneralCfg></Generalcfg>\n",
         "cannot be read (line 3, column "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", c.settings));
        std::string err;
        EXPECT_NE(RunFailing(qve2e::kManager, err), 0);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The file is left as it was: nothing was wrapped or replaced.
        EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.xml"), c.settings);
    }
}

TEST_F(Startup, ManagerSaysWhereItServesAndASecondOneInItsRootStopsWithoutTouchingIt)
{
    const int port = qvtest::TestPort(2);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                  qve2e::Config(port, qvtest::TestPort(3), "127.0.0.1")));
    Child first(root, {qve2e::kManager}, dir.file("first.out"));
    const std::string serving = "manager: Serving on port " + std::to_string(port) + " (TCP and UDP).\n";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("first.out")).find(serving) != std::string::npos; },
                                30s))
        << qvtest::ReadFile(dir.file("first.out"));
    // The banner comes first.
    EXPECT_EQ(qvtest::ReadFile(dir.file("first.out")).rfind("\nMarnetic Quorvel Manager v2016 (build 1727)\n", 0), 0u);

    // A second manager in the busy root stops before it opens anything of
    // the running one's: it names that one's process, and the log and the
    // settings stay byte for byte (it used to write "Log Complete." into the
    // running manager's log).
    const std::string log = root + "Network/quorvel.log";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(log).find("Waiting for remote connections") !=
                                             std::string::npos; }, 30s));
    std::this_thread::sleep_for(1s);   // what the running one logs at its start
    const std::string logBefore = qvtest::ReadFile(log);
    const std::string settings = qvtest::ReadFile(root + "Network/quorvel.xml");
    std::string err;
    EXPECT_NE(RunFailing(qve2e::kManager, err), 0);
    const std::string pid = std::to_string(first.Pid());
    EXPECT_NE(err.find("Another manager runs with the network folder " + root + "Network/ (process " + pid +
                       ", named in " + root + "Network/quorvel.lock): stop it first (kill " + pid + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(qvtest::ReadFile(log), logBefore);
    EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.xml"), settings);
    EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.lock"), pid + "\n");

    // A manager of another root on the same port says the port is taken.
    const std::string other = dir.path() + "/other/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(other + "Network")), 0);
    ASSERT_TRUE(qvtest::WriteFile(other + "Network/quorvel.xml", qve2e::Config(port, qvtest::TestPort(3), "127.0.0.1")));
    const int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(other) + " VENNICD_CONFIG=" +
                                      Quote(qve2e::kQuietNodeConfig) + " timeout -s TERM 20 " +
                                      Quote(qve2e::kManager) + " >/dev/null 2>" + Quote(dir.file("other.err")));
    EXPECT_NE(rc, 0);
    err = qvtest::ReadFile(dir.file("other.err"));
    EXPECT_NE(err.find("The manager port " + std::to_string(port) + " is already in use."), std::string::npos) << err;
    EXPECT_EQ(first.Stop(), 0);
    // Stopped, it leaves no process id behind for the next one to name.
    EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.lock"), "");
}

// The manager port's datagram half held by another program: the manager
// stops with the reason and a failed status, and never says it serves.
TEST_F(Startup, ManagerFailsWhenOnlyItsDatagramPortIsTaken)
{
    const int port = qvtest::TestPort(16);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                  qve2e::Config(port, qvtest::TestPort(17), "127.0.0.1")));
    PortHolder holder(port, SOCK_DGRAM);
    ASSERT_TRUE(holder.ok);
    // On one core the receiver's thread binds after the main loop has come
    // up: the order in which the failure went unnoticed. Three starts, as
    // that order is likely, not certain.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        const std::string outFile = dir.file("out.txt");
        const int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " VENNICD_CONFIG=" +
                                          Quote(qve2e::kQuietNodeConfig) + " timeout -s KILL 30 taskset -c 0 " +
                                          Quote(qve2e::kManager) + " >" + Quote(outFile) + " 2>&1");
        const std::string out = qvtest::ReadFile(outFile);
        EXPECT_NE(rc, 0) << out;
        EXPECT_NE(rc, 137) << "still running after 30 s:\n" << out;
        EXPECT_NE(out.find("The manager port " + std::to_string(port) + " is already in use."), std::string::npos)
            << out;
        EXPECT_EQ(out.find("Serving on port"), std::string::npos) << out;
        EXPECT_NE(out.find("The Quorvel manager could not serve."), std::string::npos) << out;
    }
}

TEST_F(Startup, ServerFirstStartAndBadSettingsSayWhy)
{
    // No settings yet: defaults are written, and the server says where.
    std::string err;
    EXPECT_NE(RunFailing(qve2e::kServer, err), 0);
    EXPECT_NE(err.find("default server settings were written to " + root + "Network/quorvel.xml"), std::string::npos)
        << err;

    // Every refusal leaves the file as it was.
    struct Case {
        const char* title;
        std::string settings;
        std::string reason;
    } cases[] = {
        {"server port out of range",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>70000</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"),
         "the element ServerPort holds 70000, outside 1 to 65535"},
        {"malformed machine tag",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch><ServerMAC>xyz</ServerMAC>"),
         "the element ServerMAC holds \"xyz\""},
        {"no manager name", Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                                     "<AutoSearch>0</AutoSearch>"),
         "the element ManagerName is missing"},
        {"root jobs not a switch",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch><AllowRootJobs>maybe</AllowRootJobs>"),
         "the element AllowRootJobs holds \"maybe\", which is not a switch (Yes or No, 1 or 0)."},
        {"auto search out of range",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>2</AutoSearch>"),
         "the element AutoSearch holds 2, outside 0 to 1."},
        {"misspelt manager name",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                  "<ManagerNam>render01</ManagerNam><AutoSearch>0</AutoSearch>"),
         "line 2: the element ManagerNam in /SystemConfiguration/AppDetails/ServerSettings is not known (did you "
         "mean ManagerName?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", c.settings));
        EXPECT_NE(RunFailing(qve2e::kServer, err), 0);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(err.find("cannot be used; the server does not start."), std::string::npos) << err;
        EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.xml"), c.settings);
    }

    // A server that serves says on which port.
    const int mport = qvtest::TestPort(4), sport = qvtest::TestPort(5);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(mport, sport, "127.0.0.1")));
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(dir.file("server.out")).find("server: TCP server started listening on port: " +
                                                            std::to_string(sport)) != std::string::npos;
    }, 30s)) << qvtest::ReadFile(dir.file("server.out"));
    EXPECT_EQ(qvtest::ReadFile(dir.file("server.out")).rfind("\nMarnetic Quorvel Server v2016 (build 1727)\n", 0), 0u);
    EXPECT_EQ(server.Stop(), 0);
}

// The README's road with the example settings, where only the commands
// that say so write the file. A server refused for its zero machine tag (a
// host without a hardware address: a network namespace with loopback
// alone) leaves the file byte for byte as it was (it used to write the zero
// tag in, which uncommenting the example's ServerMAC then doubled). A
// second ServerMAC is refused with the lines of both, a misspelt element
// with the name meant, each leaving the file as it was; `server -m`
// changes its one element in place; a manager that starts and stops writes
// nothing (it used to write its sections back at the stop).
TEST_F(Startup, TheSettingsFileIsWrittenOnlyByTheCommandsThatSaySo)
{
    if (!qvtest::NamespacesAvailable("-n"))
        GTEST_SKIP() << "needs network namespaces (root)";
    const std::string file = root + "Network/quorvel.xml";
    const int mport = qvtest::TestPort(24), sport = qvtest::TestPort(25);
    std::string example = qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/examples/quorvel.xml");
    const auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    const auto lineOf = [](const std::string& text, size_t at) {
        return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    };
    example = replace(example, "<ManagerPort>3234</ManagerPort>", "<ManagerPort>" + std::to_string(mport) + "</ManagerPort>");
    example = replace(example, "<ServerPort>3233</ServerPort>", "<ServerPort>" + std::to_string(sport) + "</ServerPort>");
    const auto runServer = [&](const std::string& args, std::string& err) {
        const std::string errFile = dir.file("server.err");
        const int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " timeout -s TERM 20 unshare -n " +
                                          Quote(qve2e::kServer) + args + " >/dev/null 2>" + Quote(errFile));
        err = qvtest::ReadFile(errFile);
        return rc;
    };

    // Copied as the README says, on a host without a hardware address.
    ASSERT_TRUE(qvtest::WriteFile(file, example));
    std::string err;
    EXPECT_NE(runServer("", err), 0);
    EXPECT_NE(err.find("The server has no machine tag (ServerMAC is zero)."), std::string::npos) << err;
    EXPECT_EQ(qvtest::ReadFile(file), example);

    // Its ServerMAC uncommented, as the message and the README say, and
    // another one beside it.
    const std::string withTag = replace(example, "<!-- <ServerMAC>0A0B0C0D0E0F0002</ServerMAC> -->",
                                        "<ServerMAC>0A0B0C0D0E0F0002</ServerMAC>");
    const std::string twice = replace(withTag, "<Description>example server</Description>",
                                      "<Description>example server</Description>\n"
                                      "            <ServerMAC>0A0B0C0D0E0F0003</ServerMAC>");
    ASSERT_TRUE(qvtest::WriteFile(file, twice));
    EXPECT_NE(runServer("", err), 0);
    const std::string both = "Settings: " + file + " lines " + lineOf(twice, twice.find("<ServerMAC>0A0B0C0D0E0F0003")) +
                             " and " + lineOf(twice, twice.find("<ServerMAC>0A0B0C0D0E0F0002")) +
                             " both hold the element ServerMAC in /SystemConfiguration/AppDetails/ServerSettings: "
                             "remove one of them.";
    EXPECT_NE(err.find(both), std::string::npos) << both << "\n" << err;
    EXPECT_EQ(qvtest::ReadFile(file), twice);

    // A misspelt setting of the manager: refused before anything starts.
    const std::string misspelt = replace(withTag, "<ServerCoolOffTime>30000</ServerCoolOffTime>",
                                         "<ServerCoolOfTime>2000</ServerCoolOfTime>");
    ASSERT_TRUE(qvtest::WriteFile(file, misspelt));
    EXPECT_NE(RunFailing(qve2e::kManager, err), 0);
    const std::string meant = "Settings: " + file + " line " + lineOf(misspelt, misspelt.find("<ServerCoolOfTime>")) +
                              ": the element ServerCoolOfTime in /SystemConfiguration/AppDetails/ManagerSettings is "
                              "not known (did you mean ServerCoolOffTime?)";
    EXPECT_NE(err.find(meant), std::string::npos) << meant << "\n" << err;
    EXPECT_EQ(qvtest::ReadFile(file), misspelt);

    // `server -m`: its element, in place, and nothing else.
    ASSERT_TRUE(qvtest::WriteFile(file, withTag));
    EXPECT_EQ(runServer(" -m render01", err), 0) << err;
    EXPECT_EQ(qvtest::ReadFile(file),
              replace(withTag, "<ManagerName>localhost</ManagerName>", "<ManagerName>render01</ManagerName>"));

    // A manager with its tag set serves and stops; the file stays as it is.
    const std::string serving = replace(withTag, "<!-- <ManagerMAC>0A0B0C0D0E0F0001</ManagerMAC> -->",
                                        "<ManagerMAC>0A0B0C0D0E0F0001</ManagerMAC>");
    ASSERT_TRUE(qvtest::WriteFile(file, serving));
    {
        Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
        EXPECT_TRUE(qvtest::WaitFor([&] {
            return qvtest::ReadFile(dir.file("manager.out")).find("Serving on port " + std::to_string(mport)) !=
                   std::string::npos;
        }, 30s)) << qvtest::ReadFile(dir.file("manager.out"));
        EXPECT_EQ(manager.Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
    }
    EXPECT_EQ(qvtest::ReadFile(file), serving);
}

// A further instance without adapters of its own gets no job: it says so on
// its standard output, naming the folder the adapters belong in, not only
// in its log.
TEST_F(Startup, ServerInstanceWithoutAdaptersSaysSoOnItsOutput)
{
    const int mport = qvtest::TestPort(18), sport = qvtest::TestPort(20);
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network-1")), 0);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network-1/quorvel.xml", qve2e::Config(mport, sport, "127.0.0.1")));
    const std::string out = dir.file("instance.out");
    // Standard output alone: standard error is dropped.
    Child server(root, {"/bin/sh", "-c", "exec " + Quote(qve2e::kServer) + " -n 1 2>/dev/null"}, out);
    const std::string said = "server: This server offers no plug-in, so the manager gives it no job: put adapter "
                             "programs into " + root + "Adapters-1/ and start the server again.";
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(out).find(said) != std::string::npos; }, 30s))
        << qvtest::ReadFile(out);
    EXPECT_EQ(server.Stop(), 0) << qvtest::ReadFile(out);
}

// A server whose manager cannot be found, or does not answer, says so on
// standard error and in its log, naming the name, the file and the port, and
// goes on trying; before, it only logged a debug line every 10 s.
TEST_F(Startup, ServerSaysWhenItsManagerCannotBeFoundOrDoesNotAnswer)
{
    const std::string file = root + "Network/quorvel.xml";
    const std::string log = root + "Network/quorvelServer.log";
    struct Case {
        const char* title;
        std::string manager;
        std::string message;
    } cases[] = {
        {"a name no resolver knows", "mangaer.invalid",
         "The manager \"mangaer.invalid\" (ManagerName in " + file + ") cannot be found: "},
        {"nobody answers", "127.0.0.1",
         "The manager \"127.0.0.1\" (ManagerName in " + file + ") does not answer on port " +
             std::to_string(qvtest::TestPort(6)) + "; the server keeps registering."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(file, qve2e::Config(qvtest::TestPort(6), qvtest::TestPort(7), c.manager)));
        const std::string out = dir.file(std::string("server-") + c.manager + ".out");
        Child server(root, {qve2e::kServer}, out);
        EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(out).find("server: " + c.message) != std::string::npos; },
                                    90s))
            << qvtest::ReadFile(out);
        EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(log).find(" ERR " + c.message) != std::string::npos; },
                                    10s))
            << qvtest::ReadFile(log);
        // Still running, and still trying.
        EXPECT_EQ(::kill(server.Pid(), 0), 0);
        EXPECT_EQ(server.Stop(), 0);
    }

    // Storing a name that cannot be found warns and stores it all the same.
    std::string err;
    const std::string errFile = dir.file("m.err");
    EXPECT_EQ(qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " " + Quote(qve2e::kServer) +
                                 " -m mangaer.invalid 2>" + Quote(errFile)),
              0);
    EXPECT_NE(qvtest::ReadFile(errFile).find("warning: the manager name \"mangaer.invalid\" cannot be found"),
              std::string::npos)
        << qvtest::ReadFile(errFile);
    EXPECT_NE(qvtest::ReadFile(file).find("<ManagerName>mangaer.invalid</ManagerName>"), std::string::npos);
}

// "server -q" and "server -m" read or change the settings file only: a
// running server's log gets no "Server starting" or "Log Complete" from them.
TEST_F(Startup, QueryAndSetManagerLeaveARunningServersLogAlone)
{
    const std::string file = root + "Network/quorvel.xml";
    const std::string log = root + "Network/quorvelServer.log";
    ASSERT_TRUE(qvtest::WriteFile(file, qve2e::Config(qvtest::TestPort(8), qvtest::TestPort(9), "127.0.0.1")));
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(log).find("Server starting.") != std::string::npos; }, 30s));
    std::string out;
    EXPECT_EQ(qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " " + Quote(qve2e::kServer) + " -q x", &out), 0);
    EXPECT_EQ(out, "127.0.0.1\n");
    EXPECT_EQ(qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " " + Quote(qve2e::kServer) + " -m 127.0.0.1"), 0);
    std::this_thread::sleep_for(1s);   // what a wrong writer would have queued
    const std::string text = qvtest::ReadFile(log);
    size_t starts = 0;
    for (size_t at = text.find("Server starting."); at != std::string::npos; at = text.find("Server starting.", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << text;
    EXPECT_EQ(text.find("Log Complete."), std::string::npos) << text;

    // A second server in the busy root stops before it opens the running
    // one's log, naming its process.
    std::string err;
    const std::string logBefore = qvtest::ReadFile(log);
    EXPECT_NE(RunFailing(qve2e::kServer, err), 0);
    const std::string pid = std::to_string(server.Pid());
    EXPECT_NE(err.find("Another server runs with the network folder " + root + "Network/ (process " + pid), std::string::npos)
        << err;
    EXPECT_EQ(qvtest::ReadFile(log), logBefore);
    // A server of another root on the same port says which port is taken.
    const std::string other = dir.path() + "/other/";
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(other + "Network")), 0);
    ASSERT_TRUE(qvtest::WriteFile(other + "Network/quorvel.xml",
                                  qve2e::Config(qvtest::TestPort(8), qvtest::TestPort(9), "127.0.0.1")));
    const int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(other) + " timeout -s TERM 20 " + Quote(qve2e::kServer) +
                                      " >/dev/null 2>" + Quote(dir.file("other.err")));
    EXPECT_NE(rc, 0);
    err = qvtest::ReadFile(dir.file("other.err"));
    EXPECT_NE(err.find("Unable to bind port " + std::to_string(qvtest::TestPort(9)) + ": "), std::string::npos) << err;
    EXPECT_EQ(server.Stop(), 0);
}

// The manager's node tree that cannot start is reported on standard error
// with the reason: its port taken (with the port and what it means), or a
// discovery port of its "vennic.cfg" that is no port (with key, file and
// value; it gave only "Invalid argument."). The manager goes on serving its
// own port without the tree, as it does when the tree cannot reach it. No
// empty "#??#" entry reaches the log.
TEST_F(Startup, ManagerSaysWhenItsNodeTreeCannotStart)
{
    const int nport = qvtest::TestPort(11);
    const std::string cfg = dir.file("node.cfg");
    const struct {
        const char* title;
        int mport;
        std::string node;
        std::string reason;
    } cases[] = {
        {"node port taken", qvtest::TestPort(10), "NodePort = " + std::to_string(nport),
         "manager: Unable to find port in range " + std::to_string(nport) + " to " + std::to_string(nport)},
        {"discovery port no port", qvtest::TestPort(15), "NodePort = -1\nMulticastPort = 70000",
         "manager: [Server] MulticastPort in " + cfg + ": \"70000\" is not a port (1 to 65535)"},
    };
    PortHolder holder(nport);
    ASSERT_TRUE(holder.ok);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(c.mport, qvtest::TestPort(12), "127.0.0.1")));
        ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\n" + c.node + "\nFramePort = -1\nBroadcast = false\n"));
        const std::string out = dir.file("manager.out");
        std::remove(out.c_str());
        Child manager(root, {qve2e::kManager}, out, [&] { ::setenv("VENNICD_CONFIG", cfg.c_str(), 1); });
        EXPECT_TRUE(qvtest::WaitFor(
            [&] { return qvtest::ReadFile(out).find("the manager goes on without it") != std::string::npos; }, 60s))
            << qvtest::ReadFile(out);
        const std::string text = qvtest::ReadFile(out);
        EXPECT_NE(text.find("manager: Serving on port " + std::to_string(c.mport)), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find("manager: The node tree could not start"), std::string::npos) << text;
        EXPECT_NE(text.find("stop that program or set another NodePort under [Server] in " + cfg), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Invalid argument"), std::string::npos) << text;
        EXPECT_EQ(::kill(manager.Pid(), 0), 0);   // still serving its own port
        EXPECT_EQ(manager.Stop(), 0);
        EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.log").find("#??#"), std::string::npos)
            << qvtest::ReadFile(root + "Network/quorvel.log");
    }
}

// A host without a route for multicast (a container, a host with only a
// default route): the manager says once, in one line, what that means for
// discovery and what to do, and serves on; nothing about the group is said
// at its stop. Run in a network namespace of its own with only its
// loopback up, where the group cannot be joined.
TEST_F(Startup, ManagerWithoutAMulticastRouteSaysWhatItMeansForDiscoveryOnce)
{
    if (!qvtest::NamespacesAvailable("-n"))
        GTEST_SKIP() << "needs root and network namespaces";
    const int mport = qvtest::TestPort(16);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(mport, qvtest::TestPort(17), "127.0.0.1")));
    // The node tree with its discovery on (the tests' quiet settings turn
    // it off), on free ports.
    const std::string cfg = dir.file("node.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = -1\nFramePort = -1\n"));
    const std::string out = dir.file("manager.out");
    Child manager(root, {qve2e::kManager}, out, [&cfg] {
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(125);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
        if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0)
            ::_exit(125);
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
            ::_exit(125);
        ::close(fd);
        ::setenv("VENNICD_CONFIG", cfg.c_str(), 1);
    });
    const std::string said = "manager: Discovery by multicast is off on this host: the group 224.0.0.1 (UDP port "
                             "7555) cannot be joined (No such device), so programs on other hosts do not find this "
                             "one by automatic search; name its host and node port to them (jobsubmit -manager HOST "
                             "-port 7549, 7549 being the default NodePort), or add a multicast route, e.g. 'ip route add 224.0.0.0/4 dev IFACE'.\n";
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            const std::string text = qvtest::ReadFile(out);
            return text.find("Serving on port") != std::string::npos && text.find("multicast") != std::string::npos;
        },
        30s))
        << qvtest::ReadFile(out);
    EXPECT_EQ(::kill(manager.Pid(), 0), 0) << "the manager serves on";
    EXPECT_EQ(manager.Stop(), 0);
    const std::string text = qvtest::ReadFile(out);
    EXPECT_NE(text.find(said), std::string::npos) << text;
    // One line about the group, and none at the stop.
    size_t lines = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines += line.find("multicast") != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_EQ(text.find("Could not"), std::string::npos) << text;
}

// Settings the manager does not know are named once at start with the file,
// the line and the nearest known name: an element of its own section that
// is no misspelling (a note, a setting of a later version), which stays in
// the file as it is (the manager that starts and stops writes nothing
// there), and a misspelled key of its node tree's "vennic.cfg", whose value
// would otherwise be ignored without a word.
TEST_F(Startup, ManagerWarnsOnceOfUnknownSettingsAndKeepsThem)
{
    const int mport = qvtest::TestPort(13);
    const std::string settings = root + "Network/quorvel.xml";
    ASSERT_TRUE(qvtest::WriteFile(settings, qve2e::Config(mport, qvtest::TestPort(14), "127.0.0.1", "0A0B0C0D0E0F0102",
                                                          {}, "<RackOfThisHost>3</RackOfThisHost>")));
    const std::string written = qvtest::ReadFile(settings);
    const std::string cfg = dir.file("vennic.cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg, "[Server]\nNodePort = -1\nFramePort = -1\nBroadcast = false\nIP0 = 127.0.0.1\n"
                                       "[Security]\nTrustedProxyUser = www-data\n[Elsewhere]\nAnything = 1\n"));
    const std::string out = dir.file("manager.out");
    Child manager(root, {qve2e::kManager}, out, [&] { ::setenv("VENNICD_CONFIG", cfg.c_str(), 1); });
    const std::string log = root + "Network/quorvel.log";
    const bool serving = qvtest::WaitFor(
        [&] { return qvtest::ReadFile(log).find("Waiting for remote connections") != std::string::npos; }, 60s);
    EXPECT_EQ(manager.Stop(), 0);
    // The settings file is read before the log opens: that warning goes to
    // standard error; the node tree's to the log.
    const std::string text = qvtest::ReadFile(log);
    const std::string console = qvtest::ReadFile(out);
    ASSERT_TRUE(serving) << text << console;
    const std::string element = "Settings: " + settings + " line 2: the element RackOfThisHost in "
                                "/SystemConfiguration/AppDetails/ManagerSettings is not known (the nearest known "
                                "one is ";
    const std::string key = "Settings: " + cfg + " line 7: the key TrustedProxyUser in [Security] is not known (did "
                            "you mean TrustedProxyUsers?)";
    for (const auto& [warning, where] : {std::pair{element, console}, std::pair{key, text}}) {
        EXPECT_NE(where.find(warning), std::string::npos) << warning << "\n" << where;
        EXPECT_EQ(where.find(warning), where.rfind(warning)) << warning << "\n" << where;
    }
    // Sections of other programs and the announced addresses are no concern.
    EXPECT_EQ((text + console).find("Anything"), std::string::npos) << text;
    EXPECT_EQ((text + console).find("the key IP0"), std::string::npos) << text;
    EXPECT_EQ(qvtest::ReadFile(settings), written);
}
