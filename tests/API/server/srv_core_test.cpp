// The server core object: the message cache, Initialize's refusals and
// the configuration callback, the work-folder cleaner, a server that was
// never started, two instances side by side on one host, and the start-up
// lines that say which plug-ins a server offers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "adapter_scripts.h"
#include "g_packet_data.h"
#include "nr_api_res.h"
#include "nr_path.h"
#include "srv_harness.h"
#include "test_support.h"

using namespace qvsrv;
using namespace std::chrono_literals;

TEST(SrvCore, MessageCacheKeepsTheNewest257LinesCutTo255Characters)
{
    // An empty cache refuses index 0. Once lines exist, index 0 is the oldest one still held and
    // the highest index the newest.
    TheNetworkServer server;
    tag_LogCache entry;
    EXPECT_FALSE(server.GetMessage(0, entry));
    for (int i = 0; i < 300; ++i)
        server.NewMessage(NRLOG_INFO, ("line " + std::to_string(i)).c_str());
    ASSERT_TRUE(server.GetMessage(0, entry));
    EXPECT_STREQ(entry.Text, "line 43");
    EXPECT_EQ(entry.Level, static_cast<uint32_t>(NRLOG_INFO));
    ASSERT_TRUE(server.GetMessage(256, entry));
    EXPECT_STREQ(entry.Text, "line 299");
    EXPECT_FALSE(server.GetMessage(257, entry));
    EXPECT_FALSE(server.GetMessage(-1, entry));

    // The cache is full by now, so each further line drops the oldest one and lands at index 256
    // again.
    std::string longLine(300, 'q');
    server.NewMessage(NRLOG_ERROR, longLine.c_str());
    ASSERT_TRUE(server.GetMessage(256, entry));
    EXPECT_EQ(std::string(entry.Text), longLine.substr(0, 255));
    // A null text still takes a slot, as an empty line; were it skipped, index 256 would go on
    // showing the row of q's.
    server.NewMessage(NRLOG_ERROR, nullptr);
    ASSERT_TRUE(server.GetMessage(256, entry));
    EXPECT_STREQ(entry.Text, "");
}

TEST(SrvCore, ServerThatWasNeverStartedIgnoresStartAndClose)
{
    ServerOptions o;
    o.mac = "0000000000000000";
    ServerHarness h(o);
    // A failed Init leaves the server object in the harness, which is why the log, the
    // configuration file name and the calls below can still be used on it.
    ASSERT_FALSE(h.Init());
    EXPECT_TRUE(h.LogContains("The server has no machine tag"));
    // The file and what to write there.
    EXPECT_TRUE(h.LogContains("into the element ServerMAC of ServerSettings in " +
                              std::string(h.Server()->GetConfigFileName()) + ", and start the server again."));
    // Start also returns false when StartServer has already come back, and then the server no
    // longer runs. The check fails only if Start gave up waiting while the thread was still inside
    // StartServer.
    ASSERT_TRUE(h.Start() || !h.Running());
    EXPECT_TRUE(qvtest::WaitFor([&] { return !h.Running(); }, 2s));
    EXPECT_EQ(h.Server()->m_pListener, nullptr);
    h.Server()->CloseServer(false);
    h.Server()->CloseServer(true);
    EXPECT_NE(h.Server()->SysLog(), nullptr);   // nothing was closed
}

namespace {
// Counts the calls and remembers which server made them. The answer of AfterLoad is fixed at
// construction so that a test can let a load pass or refuse it; AfterSave agrees to every save.
class RecordingCallback : public nrXmlSrvCfgCB {
public:
    explicit RecordingCallback(bool loadResult) : m_loadResult(loadResult) {}
    bool AfterLoad(NetworkServer* server) override
    {
        ++loads;
        seen = server;
        return m_loadResult;
    }
    bool AfterSave(NetworkServer* server) override
    {
        ++saves;
        seen = server;
        return true;
    }
    int loads = 0;
    int saves = 0;
    NetworkServer* seen = nullptr;

private:
    bool m_loadResult;
};
}  // namespace

TEST(SrvCore, ConfigurationCallbackDecidesLoadAndSeesSaves)
{
    for (bool loadResult : {true, false}) {
        SCOPED_TRACE(loadResult);
        ServerHarness h;   // writes the settings file on Init
        // The harness creates its server in Init, so there is none to see before that.
        ASSERT_FALSE(h.Server());
        ASSERT_TRUE(h.Init()) << "first a plain start-up";
        TheNetworkServer* server = h.Server();
        RecordingCallback callback(loadResult);
        // Init ran without a callback, so the counts below come from the explicit Load and
        // SaveConfiguration alone.
        server->m_pCfgCallback = &callback;
        EXPECT_EQ(server->Load(), loadResult);
        EXPECT_EQ(callback.loads, 1);
        EXPECT_EQ(callback.seen, server);
        EXPECT_TRUE(server->SaveConfiguration());
        EXPECT_EQ(callback.saves, 1);
        // The callback is declared after the harness and is destroyed before it. Without this
        // reset the server would hold a dangling pointer while the harness closes it.
        server->m_pCfgCallback = nullptr;
    }
}

TEST(SrvCore, InitializeFailsWhenTheCallbackRefusesTheLoadedFile)
{
    int instance = 0;
    {
        // Writes a complete file; gone before the next server of its
        // folder starts (one server per network folder).
        ServerHarness h;
        ASSERT_TRUE(h.Init());
        instance = h.Options().instance;
    }
    // Created by hand because the harness passes no callback to Initialize. It takes the same
    // instance number and so finds the settings file the first server's harness left in that
    // folder.
    TheNetworkServer* second = static_cast<TheNetworkServer*>(nrCreateNetworkServer());
    ASSERT_NE(second, nullptr);
    second->SetServerType(instance);
    RecordingCallback callback(false);
    std::string program = std::string(std::getenv("NW_ROOT_PATH")) + "/server";
    EXPECT_FALSE(second->Initialize(program.c_str(), &callback, nullptr));
    // At least one call shows that the refusal went through the callback and that Initialize did
    // not fail before it loaded the file.
    EXPECT_GE(callback.loads, 1);
    nrDestroyNetworkServer(second);
}

TEST(SrvCore, WorkFolderCleanerRemovesFilesAndKeepsFolders)
{
    ServerHarness h;
    ASSERT_TRUE(h.Init());
    // The path is expected to end in a slash, since the file names below are appended to it
    // directly.
    std::string work = h.Server()->SystemPath()->ServerWork();
    ASSERT_FALSE(work.empty());
    ASSERT_TRUE(qvtest::WriteFile(work + "job.xml", "<Job/>"));
    ASSERT_TRUE(qvtest::WriteFile(work + ".hidden", "x"));
    ASSERT_EQ(::mkdir((work + "unpacked").c_str(), 0755), 0);
    // A file inside the subfolder shows that the cleaner neither removes folders nor descends into
    // them.
    ASSERT_TRUE(qvtest::WriteFile(work + "unpacked/inner.txt", "kept"));
    h.Server()->ClearSrvWorkDir();
    struct stat st;
    EXPECT_NE(::stat((work + "job.xml").c_str(), &st), 0);
    EXPECT_NE(::stat((work + ".hidden").c_str(), &st), 0);
    EXPECT_EQ(::stat((work + "unpacked/inner.txt").c_str(), &st), 0);
    // The cleaner leaves this folder behind, so the test removes it itself.
    qvtest::RunCommand("rm -rf '" + work + "unpacked'");
}

TEST(SrvCore, TwoInstancesKeepPortsFoldersAndNamesApart)
{
    int first = ProcessInstance(0);
    int second = ProcessInstance(1);
    // Each server listens on the configured port minus its instance number. With a test port of
    // 20000 and instances 11 and 12, both files hold 20011 and the servers listen on 20000 and
    // 19999.
    int configured = qvtest::TestPort(14) + first;   // the port both files hold
    ServerOptions a;
    a.instance = first;
    a.listenPort = configured - first;
    a.mac = "02AB0000000000B1";
    ServerOptions b = a;
    b.instance = second;
    b.listenPort = configured - second;
    b.mac = "02AB0000000000B2";
    ServerHarness ha(a), hb(b);
    ASSERT_EQ(ha.ConfiguredPort(), hb.ConfiguredPort());
    // The manager's socket is bound before either server starts, so the first registrations find a
    // receiver. The port is read from the harness because its constructor fills in an unset port
    // in its own copy, not in the options declared above.
    DatagramPeer mgr("127.0.0.1", ha.Options().managerPort);
    ASSERT_TRUE(mgr.Ok());
    ASSERT_TRUE(ha.Init());
    ASSERT_TRUE(hb.Init());
    EXPECT_NE(ha.NetDir(), hb.NetDir());
    EXPECT_EQ(std::string(ha.Server()->SystemPath()->NetDir()), ha.NetDir());
    EXPECT_EQ(std::string(hb.Server()->SystemPath()->NetDir()), hb.NetDir());
    EXPECT_EQ(static_cast<uint16_t>(ha.Server()->GetGeneralSettings().ServerPort), configured - first);
    EXPECT_EQ(static_cast<uint16_t>(hb.Server()->GetGeneralSettings().ServerPort), configured - second);
    ASSERT_TRUE(ha.Start());
    ASSERT_TRUE(hb.Start());

    // Both register with the one manager, each under its own name and port.
    std::map<std::string, int> seen;
    // Each round takes at most one registration. Servers may repeat theirs while they wait for an
    // answer; the map is keyed by name, so repeats do not count towards the two.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        GPacket reg;
        if (mgr.Next(reg, nullptr, CMD_REGISTER, 200ms)) {
            char name[236];
            unsigned short port = 0;
            gReadRegister(reg, name, sizeof name, &port);
            seen[name] = port;
        }
        return seen.size() >= 2;
    }));
    // A name that never registered is inserted here with port 0 and fails the comparison.
    EXPECT_EQ(seen[ha.ExpectedName()], configured - first);
    EXPECT_EQ(seen[hb.ExpectedName()], configured - second);
    ASSERT_TRUE(RegistrationDialogue(a.listenPort, nullptr, nullptr));
    ASSERT_TRUE(RegistrationDialogue(b.listenPort, nullptr, nullptr));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return ha.Handler()->RegState() == REG_ACCEPTED && hb.Handler()->RegState() == REG_ACCEPTED;
    }));
    // Each keeps its own log in its own folder; the files keep the
    // configured port.
    EXPECT_TRUE(ha.LogContains("Registration accepted"));
    EXPECT_TRUE(hb.LogContains("Registration accepted"));
    // The server writes nothing there: the file holds the configured port
    // as it was written, never the instance's lowered one.
    std::string file = qvtest::ReadFile(hb.NetDir() + "quorvel.xml");
    EXPECT_NE(file.find("<ServerPort>" + std::to_string(configured) + "</ServerPort>"), std::string::npos) << file;
    EXPECT_GE(ha.Stop(), 0);
    EXPECT_GE(hb.Stop(), 0);
}

TEST(SrvCore, StartUpSaysWhichPluginsTheServerOffers)
{
    ServerOptions options;
    options.instance = ProcessInstance(2);
    options.mac = "02AB0000000000C1";
    // This temporary harness only works out the folder name; it is never initialised, so it writes
    // no files.
    const std::string net = ServerHarness(options).NetDir();
    // The adapters folder lies beside the network folder and carries the same instance suffix:
    // ".../Network-7/" becomes ".../Adapters-7/". Searching from the end keeps a root path that
    // itself contains the word "Network" intact.
    const std::string adapters =
        net.substr(0, net.rfind("Network")) + "Adapters" + (options.instance > 0 ? "-" + std::to_string(options.instance) : "") + "/";
    qvtest::RunCommand("rm -rf '" + adapters + "'");
    {
        // Nothing to offer: a warning that names where adapters belong.
        ServerHarness h(options);
        ASSERT_TRUE(h.Init());
        char text[1024];
        const char* format = nrResManager() ? nrResManager()->GetString(1721) : nullptr;
        ASSERT_NE(format, nullptr);
        std::snprintf(text, sizeof text, format, adapters.c_str());
        EXPECT_TRUE(h.LogContains(text)) << qvtest::ReadFile(h.LogFile());
        EXPECT_EQ(h.Server()->ServerRecord()->PluginCount(), 0);
    }
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + adapters + "'"), 0);
    ASSERT_TRUE(adptest::WriteAdapter(adapters + "render", {adptest::Info("Render Tool", 310, "renders frames")}));
    ASSERT_TRUE(adptest::WriteAdapter(adapters + "shell", {adptest::Info("Shell Tool", 400, "runs commands")}));
    {
        // Init deletes the old log before the server starts, so the warning of the first run
        // cannot reach the check for "offers no plug-in" below.
        ServerHarness h(options);
        ASSERT_TRUE(h.Init());
        // The log is written behind the server's back: wait for the lines.
        EXPECT_TRUE(h.LogContains("This server offers plug-in Render Tool version 310 (renders frames, from "))
            << qvtest::ReadFile(h.LogFile());
        EXPECT_TRUE(h.LogContains("This server offers plug-in Shell Tool version 400 (runs commands, from "))
            << qvtest::ReadFile(h.LogFile());
        // Read only after both plug-in lines were waited for, because a check that a text is
        // absent cannot wait for it.
        const std::string log = qvtest::ReadFile(h.LogFile());
        EXPECT_EQ(log.find("offers no plug-in"), std::string::npos) << log;
        EXPECT_EQ(h.Server()->ServerRecord()->PluginCount(), 2);
    }
    qvtest::RunCommand("rm -rf '" + adapters + "'");
}
