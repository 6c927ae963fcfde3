// The client entry objects: what each one sets up, that every piece is
// released once, that a connected one says "exit" to its manager before its
// API goes, and that updates arriving while one is torn down never reach a
// deleted monitor (these cases also run under ThreadSanitizer, label "tsan").
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fake_server.h"
#include "g_udp.h"
#include "mgrapi_script.h"
#include "nr_api_listener.h"
#include "nr_api_mgr.h"
#include "nr_client.h"
#include "nr_manager_api.h"
#include "nr_monitor.h"
#include "nr_path.h"
#include "test_support.h"

namespace {

// A client callback that the listener thread calls.
class CountingCallBack : public nrApiCallBack {
public:
    // Runs on another thread than the one that polls the count, hence the atomic. The arguments
    // are ignored: the cases need to know that a call arrived, not what it said.
    void UpdateSpecific(unsigned int, char*) override { ++updates; }
    std::atomic<int> updates{0};
};

// The listener port of a connected API object; 0 without a listener.
unsigned short ListenerPort(nrManagerApi* api)
{
    // The listener is reached through the implementing class, so the interface pointer is cast
    // down first. A null pointer or an object of another class gives a null cast, and the answer
    // is 0.
    auto* imp = dynamic_cast<nrManagerApiImp*>(api);
    if (!imp || !imp->Listener() || !imp->Listener()->getServer())
        return 0;
    return imp->Listener()->getServer()->Port();
}

// Sends client update datagrams (code 2) to a loopback port until stopped.
class UpdateSender {
public:
    explicit UpdateSender(unsigned short port) : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Started last, when the socket exists and the other members are initialised, because Run
        // reads them from the new thread at once.
        m_thread = std::thread([this] { Run(); });
    }
    ~UpdateSender()
    {
        // The order matters: the flag ends the loop, the join waits until the last send is over,
        // and then the socket is closed. Closing first would let Run send on a descriptor that is
        // gone or reused.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int Sent() const { return m_sent.load(); }

private:
    void Run()
    {
        // The first four bytes are the code, most significant first, so 0 0 0 2 is 2. The text
        // "12" with its terminator follows, and the initialiser zeroes the rest of the 240 bytes.
        unsigned char data[240] = {0, 0, 0, 2, '1', '2', 0};
        const unsigned char tag[8] = {};
        std::string bytes = qvfake::EncodeDatagram(0x47757311u, tag, data, sizeof data);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!m_stop) {
            ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++m_sent;
            g_sleepimp(1);
        }
    }
    unsigned short m_port;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

bool Connect(nrManagerApi* api, mgrscript::ScriptedManager& script, bool listen)
{
    // Connect takes the host as a writable char pointer, which a string literal cannot supply, so
    // the address sits in a local array for the length of the call.
    char host[] = "127.0.0.1";
    return api->Connect(script.ShortPort(), nullptr, nullptr, host, listen);
}

TEST(ClientEntry, ConstructedObjectsHoldNothingAndReleaseNothing)
{
    // Initialize is not called in this case, so the checks see what the constructors leave. The
    // destructors at its end must cope with pieces that were not made.
    nrCClient23 client;
    EXPECT_EQ(client.SystemPath, nullptr);
    EXPECT_EQ(client.PluginManager, nullptr);
    EXPECT_EQ(client.ManagerApi, nullptr);
    EXPECT_EQ(client.ManagerApi22, nullptr);
    EXPECT_EQ(client.ManagerApi23, nullptr);
    EXPECT_EQ(client.Monitor, nullptr);
    EXPECT_EQ(client.Monitor22, nullptr);
    EXPECT_EQ(client.ConfigPath.Length(), 0);
    EXPECT_EQ(client.GetGeneralSettings().ManagerPort, 3234) << "the system settings' defaults";
    nrCClient plain;
    nrCClient22 twoTwo;
    EXPECT_EQ(twoTwo.Monitor22, nullptr);
}

TEST(ClientEntry, EachClassSetsUpItsPieces)
{
    // Lives outside the three blocks, so it outlasts each client that was given it.
    CountingCallBack callback;
    {
        nrCClient client;
        ASSERT_TRUE(client.Initialize(&callback));
        ASSERT_NE(client.SystemPath, nullptr);
        EXPECT_NE(client.PluginManager, nullptr);
        EXPECT_NE(client.ManagerApi, nullptr);
        EXPECT_EQ(std::string(client.ConfigPath.Data()),
                  std::string(client.SystemPath->NetDir()) + "quorvel.xml");
        EXPECT_FALSE(client.ManagerApi->IsConnected());
    }
    {
        nrCClient22 client;
        ASSERT_TRUE(client.Initialize(&callback));
        ASSERT_NE(client.ManagerApi22, nullptr);
        EXPECT_EQ(client.ManagerApi, static_cast<nrManagerApi*>(client.ManagerApi22));
        EXPECT_NE(client.Monitor22, nullptr);
    }
    {
        nrCClient23 client;
        ASSERT_TRUE(client.Initialize(&callback));
        ASSERT_NE(client.ManagerApi23, nullptr);
        // One API object, seen as three versions.
        EXPECT_EQ(client.ManagerApi22, static_cast<nrManagerApi22*>(client.ManagerApi23));
        EXPECT_EQ(client.ManagerApi, static_cast<nrManagerApi*>(client.ManagerApi23));
        EXPECT_NE(client.Monitor, nullptr);
        // The older monitor pointer is inherited and stays null here; this class puts its monitor
        // in the other member, the reverse of what the case above checks.
        EXPECT_EQ(client.Monitor22, nullptr);
    }
}

TEST(ClientEntry, TheMonitorStandsBetweenTheListenerAndTheCallerCallback)
{
    mgrscript::ScriptedManager script({});
    CountingCallBack callback;
    // Declared after the manager and the callback, so it is destroyed before them and both still
    // exist while it disconnects.
    nrCClient23 client;
    ASSERT_TRUE(client.Initialize(&callback));
    ASSERT_TRUE(Connect(client.ManagerApi, script, true));
    unsigned short port = ListenerPort(client.ManagerApi);
    ASSERT_NE(port, 0);
    {
        UpdateSender sender(port);
        // Three updates rather than one show that the forwarding goes on after the first datagram.
        ASSERT_TRUE(qvtest::WaitFor([&] { return callback.updates.load() >= 3; }));
    }
    EXPECT_EQ(client.Monitor->JobCount(), 0) << "before InitMonitor updates only pass through";
}

TEST(ClientEntry, AConnectedClientSaysExitBeforeItsApiGoes)
{
    // Declared before the scripted manager, whose handler writes to it by reference, so that it is
    // destroyed after the manager.
    std::atomic<bool> exitSeen{false};
    mgrscript::ScriptedManager script({[&](mgrscript::Conn& c) {
        exitSeen = c.Line() == "exit\r\n";
    }});
    {
        nrCClient23 client;
        ASSERT_TRUE(client.Initialize(nullptr));
        ASSERT_TRUE(Connect(client.ManagerApi, script, true));
    }
    ASSERT_TRUE(script.WaitFinished(1));
    EXPECT_TRUE(exitSeen.load());

    // One that never connected sends nothing at all.
    {
        nrCClient23 client;
        ASSERT_TRUE(client.Initialize(nullptr));
    }
    // Still the one connection of the first client: the second went through set-up and destruction
    // without opening any.
    EXPECT_EQ(script.Accepted(), 1);
}

TEST(ClientEntry, TearDownWhileUpdatesArriveNeverReachesADeletedMonitor)
{
    mgrscript::ScriptedManager script({});
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        CountingCallBack callback;
        // Declared outside the client's block so that it keeps sending while the client is
        // destroyed and afterwards. It stops at the end of the round, before the callback goes.
        std::unique_ptr<UpdateSender> sender;
        {
            // Every class, connected, torn down under a stream of updates.
            std::unique_ptr<nrCClient> client;
            // Rounds 0 and 2 take the 23 class, rounds 1 and 3 the 22 class, so each is torn down
            // twice.
            if (round % 2)
                client = std::make_unique<nrCClient22>();
            else
                client = std::make_unique<nrCClient23>();
            ASSERT_TRUE(client->Initialize(&callback));
            ASSERT_TRUE(Connect(client->ManagerApi, script, true));
            unsigned short port = ListenerPort(client->ManagerApi);
            ASSERT_NE(port, 0);
            sender = std::make_unique<UpdateSender>(port);
            // Tearing down before the first update has come through would prove nothing, so the
            // round waits until the stream is flowing.
            ASSERT_TRUE(qvtest::WaitFor([&] { return callback.updates.load() > 0; }));
        }
        // Read after the destructor has returned. The pause then gives a late callback time to
        // show up as a higher count.
        int seen = callback.updates.load();
        g_sleepimp(50);
        EXPECT_EQ(callback.updates.load(), seen) << "no callback after the entry object is gone";
    }
}

TEST(ClientEntry, ASystemPathThatCannotBeSetUpFailsInitialize)
{
    qvtest::ScratchDir nowhere("noconfig");
    std::string out;
    // The variables are set for the child process alone, so the other cases keep their
    // environment. The configuration path names a folder that was not created inside the scratch
    // folder.
    std::string cmd = "env -u NW_ROOT_PATH NW_ROOT_CONFIG='" + nowhere.file("missing/") + "' '" +
                      qvtest::ToolPath("client_entry_tool") + "' 2>&1";
    // The tool returns 0 whether or not Initialize succeeds, so this checks that it ran to its
    // end; the outcome is read from its output.
    ASSERT_EQ(qvtest::RunCommand(cmd, &out), 0) << out;
    EXPECT_NE(out.find("Unable to initialize Quorvel."), std::string::npos) << out;
    // The system path stays until the destructor; nothing further was made.
    EXPECT_NE(out.find("initialize=0 path=1 plugins=0 api=0 monitor=0"), std::string::npos) << out;
    // Printed after the delete, so its presence shows that the destructor got through a client
    // that was set up halfway.
    EXPECT_NE(out.find("released"), std::string::npos) << out;
}

}  // namespace
