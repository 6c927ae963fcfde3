// Discovery between real processes, each case inside a network namespace of
// its own (loopback up, multicast routed over it); a remote daemon lives in
// a second namespace joined by a veth pair. Nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "VennicMulticastProtocol.h"
#include "rcApi/rcAttrStream.h"
#include "vennic_discovery_fixture.h"
#include "../../node_port_holder.h"
#include "../../vennic_netns.h"

using vdisc::Party;
using vdisc::Udp;
using namespace std::chrono_literals;
namespace P = VennicMulticastProtocol;

namespace {

const char* const kEnv = "TS_MSG_LEVEL=debug";

std::string daemonCmd(const std::string& db, const std::string& sid, const std::string& ip,
                      const std::string& env = "", bool broadcast = true)
{
    return std::string(kEnv) + " " + env + " exec " + Party::tool() + " daemon " + db + " " + sid + " " + ip +
           (broadcast ? "" : " 0");
}

std::string clientCmd(const std::string& env = "", const std::string& args = "")
{
    return std::string(kEnv) + " " + env + " exec " + Party::tool() + " client " + args;
}

// A request of the type whose data is a blank record with only these
// fields set (none: empty data).
std::string request(int type, const char* database, const char* storageId = nullptr)
{
    if (database == nullptr && storageId == nullptr) return P::encodeRequest(type, Vennic::rcAttrStream());
    VennicDaemonInfo blank;
    if (database) blank.setDatabase(database);
    if (storageId) blank.setStorageId(storageId);
    std::unique_ptr<Vennic::rcAttrStream> s(blank.toStream());
    return P::encodeRequest(type, *s);
}

std::string findRequest(const char* database)
{
    return request(P::FIND_SERVERS, database);
}

// Polls the client's list until it holds (or, with present false, no longer
// holds) the storage id; up to 10 s.
bool listed(Party& client, const std::string& sid, bool present = true)
{
    return qvtest::WaitFor(
        [&] {
            std::string l = client.ask("find", "LIST");
            return (l.find(" " + sid + ",") != std::string::npos || l.find(";" + sid + ",") != std::string::npos) ==
                   present;
        },
        10s);
}

// Stops the child (when still running) and gives its exit status.
int reap(pid_t child)
{
    int status = 0;
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int exitStatus(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An answer naming a daemon of the database "media" at 127.0.0.1 whose
// display name sorts before any other.
std::string fakeAnswer(const char* storageId, int nodePort)
{
    VennicDaemonInfo d;
    d.setStorageId(storageId);
    d.setDatabase("media");
    d.setDisplayName("!first");
    d.setIP(0, "127.0.0.1");
    d.setFrameIP(0, "127.0.0.1");
    d.setNodePort(nodePort);
    std::unique_ptr<Vennic::rcAttrStream> s(d.toStream());
    return P::encodeRequest(P::DISCOVER_SERVERS_REPLY, *s);
}

void inNamespace(const std::string& inner, const std::string& extraSetup = "")
{
    std::string setup = vnetns::loopbackSetup();
    if (!extraSetup.empty()) setup += " && " + extraSetup;
    vnetns::ExpectPassesInNamespace("VennicDiscoveryNetns." + inner, setup);
}

}  // namespace

TEST(VennicDiscoveryTest, FindAndResolve) { inNamespace("FindAndResolve"); }
TEST(VennicDiscoveryTest, AnswersOnlyItsDatabase) { inNamespace("AnswersOnlyItsDatabase"); }
TEST(VennicDiscoveryTest, PrivateSocketRequestIsAnswered) { inNamespace("PrivateSocketRequestIsAnswered"); }
TEST(VennicDiscoveryTest, ShutdownIsAnnounced) { inNamespace("ShutdownIsAnnounced"); }
TEST(VennicDiscoveryTest, SilentDaemonIsAgedOut) { inNamespace("SilentDaemonIsAgedOut"); }
TEST(VennicDiscoveryTest, BadDatagramsAreRefused) { inNamespace("BadDatagramsAreRefused"); }
TEST(VennicDiscoveryTest, InterfaceDownAndUp) { inNamespace("InterfaceDownAndUp", vnetns::vethSetup()); }
TEST(VennicDiscoveryTest, RemoteDaemon) { inNamespace("RemoteDaemon"); }
TEST(VennicDiscoveryTest, ServerAnswers) { inNamespace("ServerAnswers"); }
TEST(VennicDiscoveryTest, LocalModeAnswersOnlyThisHost) { inNamespace("LocalModeAnswersOnlyThisHost"); }
TEST(VennicDiscoveryTest, SocketsAbove1023) { inNamespace("SocketsAbove1023"); }
TEST(VennicDiscoveryTest, LongResyncPeriodKeepsDaemons) { inNamespace("LongResyncPeriodKeepsDaemons"); }
TEST(VennicDiscoveryTest, AnotherAccountCannotTakeItOver) { inNamespace("AnotherAccountCannotTakeItOver"); }

TEST(VennicDiscoveryNetns, FindAndResolve)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-A", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Party client(clientCmd());
    ASSERT_FALSE(client.expect("READY").empty()) << client.output();
    ASSERT_TRUE(listed(client, "SID-A")) << client.output();
    EXPECT_EQ(client.ask("find film", "LIST"), "LIST 0 ");
    EXPECT_EQ(client.ask("resolve 127.0.0.1:media", "RESOLVED"), "RESOLVED SID-A 127.0.0.1");
    EXPECT_EQ(client.ask("resolve anyhost:9999 SID-A", "RESOLVED"), "RESOLVED SID-A 127.0.0.1");
    EXPECT_EQ(client.ask("resolve 127.0.0.1:film", "UNRESOLVED"), "UNRESOLVED");
    EXPECT_EQ(client.quit(), 0) << client.output();
    EXPECT_EQ(daemon.quit(), 0) << daemon.output();
}

// A plain socket asks the group: a request for another database gets no
// answer, one for the daemon's database and one without a filter do.
TEST(VennicDiscoveryNetns, AnswersOnlyItsDatabase)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-A", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Udp asker("127.0.0.1", 0);
    ASSERT_TRUE(asker.bound());
    Udp::Received r;
    ASSERT_TRUE(asker.sendTo(findRequest("film"), "224.0.0.1", 7555));
    EXPECT_FALSE(asker.receive(r, 1500ms)) << r.data;
    ASSERT_TRUE(asker.sendTo(findRequest("media"), "224.0.0.1", 7555));
    ASSERT_TRUE(asker.receive(r, 5s)) << daemon.output();
    EXPECT_EQ(r.data.rfind("Version 1 1Type 2 72Data ", 0), 0u) << r.data;
    EXPECT_NE(r.data.find("SID-A"), std::string::npos);
    ASSERT_TRUE(asker.sendTo(findRequest(nullptr), "224.0.0.1", 7555));
    EXPECT_TRUE(asker.receive(r, 5s, "SID-A"));
    EXPECT_EQ(daemon.quit(), 0) << daemon.output();
}

// A request that arrives on the daemon's private socket (the first private
// port, the daemon being alone in the namespace) is answered: the thread
// that read it under the socket list's lock must not wait on that lock to
// send the answer.
TEST(VennicDiscoveryNetns, PrivateSocketRequestIsAnswered)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-P", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Udp asker("127.0.0.1", 0);
    Udp::Received r;
    ASSERT_TRUE(asker.sendTo(findRequest(nullptr), "127.0.0.1", 49152));
    ASSERT_TRUE(asker.receive(r, 5s, "SID-P")) << daemon.output();
    EXPECT_EQ(r.port, 49152);
    // And the thread goes on: a second request is answered as well.
    ASSERT_TRUE(asker.sendTo(findRequest("media"), "127.0.0.1", 49152));
    EXPECT_TRUE(asker.receive(r, 5s, "SID-P")) << daemon.output();
    EXPECT_EQ(daemon.quit(), 0) << daemon.output();
}

TEST(VennicDiscoveryNetns, ShutdownIsAnnounced)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::Capture capture(7555);
    ASSERT_TRUE(capture.bound());
    Party daemon(daemonCmd("media", "SID-R", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    EXPECT_EQ(daemon.quit(), 0) << daemon.output();
    Udp::Received r;
    ASSERT_TRUE(capture.receive(r, 5s, "Type 2 73")) << daemon.output();
    EXPECT_NE(r.data.find("SID-R"), std::string::npos);

    // A client that holds the discovery port (no daemon runs here) drops a
    // daemon on its announcement, long before any ageing. The daemon is
    // announced by hand; root holds its node port.
    Party client(clientCmd());
    ASSERT_FALSE(client.expect("READY").empty());
    ASSERT_TRUE(vholder::HoldNodePort(7549));
    Udp announcer("127.0.0.1", 0);
    ASSERT_TRUE(announcer.sendTo(request(P::DISCOVER_SERVERS, "media", "SID-R"), "224.0.0.1", 7555));
    ASSERT_TRUE(listed(client, "SID-R")) << client.output();
    ASSERT_TRUE(announcer.sendTo(request(P::REMOVE_SERVER, "media", "SID-R"), "224.0.0.1", 7555));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(listed(client, "SID-R", false)) << client.output();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(client.quit(), 0);

    // A daemon that does not broadcast says nothing at its end.
    Party quiet(daemonCmd("media", "SID-Q", "127.0.0.1", "", false));
    ASSERT_FALSE(quiet.expect("READY").empty());
    EXPECT_EQ(quiet.quit(), 0);
    EXPECT_FALSE(capture.receive(r, 1s, "SID-Q")) << r.data << " from " << r.from << ":" << r.port;
}

// With a two-second period a live daemon's announcements keep it listed; once
// it is killed (no shutdown announcement) the client forgets it after two
// periods.
TEST(VennicDiscoveryNetns, SilentDaemonIsAgedOut)
{
    VENNIC_NAMESPACE_ONLY();
    const std::string fast = "VENNIC_MULTICAST_RESYNC_TIME=2";
    Party daemon(daemonCmd("media", "SID-S", "127.0.0.1", fast));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Party client(clientCmd(fast));
    ASSERT_FALSE(client.expect("READY").empty());
    ASSERT_TRUE(listed(client, "SID-S")) << client.output();
    std::this_thread::sleep_for(5s);
    EXPECT_NE(client.ask("find", "LIST").find("SID-S"), std::string::npos) << client.output();
    daemon.kill(SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(listed(client, "SID-S", false)) << client.output();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(client.quit(), 0);
}

// Corrupt, truncated and over-long datagrams on the discovery port and on a
// client's private socket are logged and dropped; both threads go on.
TEST(VennicDiscoveryNetns, BadDatagramsAreRefused)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-B", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Party client(clientCmd());
    ASSERT_FALSE(client.expect("READY").empty());
    Udp asker("127.0.0.1", 0);
    std::string longRequest = "Version 1 1Type 2 74Data 1473 " + std::string(1473, 'x');
    ASSERT_EQ(longRequest.size(), 1503u);
    // To the group (the daemon holds the discovery port) and to the
    // client's private socket (the second one made here).
    for (const std::string& bad : {std::string("garbage"), std::string("Version 1 1Type 2 74Data 50 short"),
                                   longRequest, std::string("Version 1 1Type 2 99Data 0 ")}) {
        ASSERT_TRUE(asker.sendTo(bad, "224.0.0.1", 7555));
        ASSERT_TRUE(asker.sendTo(bad, "127.0.0.1", 49153));
    }
    EXPECT_TRUE(qvtest::WaitFor([&] { return daemon.logCount("Invalid/Corrupted packet received from '127.0.0.1:") >= 4; }))
        << daemon.output();
    EXPECT_TRUE(qvtest::WaitFor([&] { return client.logCount("Invalid/Corrupted packet received from '127.0.0.1:") >= 4; }))
        << client.output();
    EXPECT_GE(daemon.logCount("Unknown request type: 99."), 1);
    // The 1500-byte datagram was read as its first 1024 bytes only.
    EXPECT_GE(daemon.logCount("Request is lacking data: Version 1 1Type 2 74Data 1473 "), 1);
    Udp::Received r;
    ASSERT_TRUE(asker.sendTo(findRequest("media"), "224.0.0.1", 7555));
    EXPECT_TRUE(asker.receive(r, 5s, "SID-B")) << daemon.output();
    EXPECT_TRUE(listed(client, "SID-B")) << client.output();
    EXPECT_EQ(client.quit(), 0);
    EXPECT_EQ(daemon.quit(), 0);
}

// vnA (10.77.0.1) and vnB (10.77.0.2) are a veth pair of this namespace. The
// client's private socket on vnA goes with the interface and comes back with
// it, and coming back sends an unfiltered FIND_SERVERS from that address:
// exactly the 27 bytes of the request.
TEST(VennicDiscoveryNetns, InterfaceDownAndUp)
{
    VENNIC_NAMESPACE_ONLY();
    Udp capture("0.0.0.0", 7555, true);
    ASSERT_TRUE(capture.bound());
    ASSERT_TRUE(capture.join("127.0.0.1"));
    ASSERT_TRUE(capture.join("10.77.0.2"));
    Party client(clientCmd("VENNIC_MULTICAST_DEBUG=1"));
    ASSERT_FALSE(client.expect("READY").empty()) << client.output();
    EXPECT_GE(client.logCount("Vennic Multicast: start multicasting on 'vnA'"), 1) << client.output();

    ASSERT_EQ(qvtest::RunCommand("ip link set vnA down"), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return client.logCount("Vennic Multicast: drop multicasting on 'vnA'") >= 1; }))
        << client.output();
    Udp::Received r;
    while (capture.receive(r, 200ms)) {
    }
    ASSERT_EQ(qvtest::RunCommand("ip link set vnA up"), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return client.logCount("Vennic Multicast: start multicasting on 'vnA'") >= 2; }))
        << client.output();
    bool fromVnA = false;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!fromVnA && std::chrono::steady_clock::now() < end) {
        if (!capture.receive(r, 1s, "Type 2 74")) continue;
        if (r.from == "10.77.0.1") {
            fromVnA = true;
            EXPECT_EQ(r.data, "Version 1 1Type 2 74Data 0 ");
            EXPECT_EQ(r.data.size(), 27u);
        }
    }
    EXPECT_TRUE(fromVnA) << client.output();
    EXPECT_EQ(client.quit(), 0) << client.output();
}

// The daemon in a second namespace, reached over a veth pair: the client
// finds it through its private socket on the pair and records the daemon's
// address (and no loopback address, since the daemon is not on this host).
TEST(VennicDiscoveryNetns, RemoteDaemon)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::SecondHost host2(daemonCmd("media", "SID-X", "10.77.0.2"));
    ASSERT_TRUE(host2.join()) << host2.party().output();
    Party& daemon = host2.party();
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();

    Party client(clientCmd("", "resolve-sid SID-X"));
    ASSERT_FALSE(client.expect("READY").empty()) << client.output();
    ASSERT_TRUE(listed(client, "SID-X")) << client.output();
    EXPECT_EQ(client.ask("find", "LIST"), "LIST 1 SID-X,10.77.0.2;");
    EXPECT_EQ(client.ask("resolve 10.77.0.2:media", "RESOLVED"), "RESOLVED SID-X 10.77.0.2");
    EXPECT_EQ(client.ask("resolve 127.0.0.1:media", "UNRESOLVED"), "UNRESOLVED");
    EXPECT_EQ(client.quit(), 0) << client.output();
    EXPECT_EQ(daemon.quit(), 0) << daemon.output();
}

// A process that holds many descriptors (the manager with its sessions)
// still serves discovery sockets numbered above 1023.
TEST(VennicDiscoveryNetns, SocketsAbove1023)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-F", "127.0.0.1", "VDISC_FILL_FDS=1100"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Udp asker("127.0.0.1", 0);
    Udp::Received r;
    ASSERT_TRUE(asker.sendTo(findRequest("media"), "224.0.0.1", 7555));
    EXPECT_TRUE(asker.receive(r, 5s, "SID-F")) << daemon.output();
    Party client(clientCmd("VDISC_FILL_FDS=1100"));
    ASSERT_FALSE(client.expect("READY").empty()) << client.output();
    EXPECT_TRUE(listed(client, "SID-F")) << client.output();
    EXPECT_EQ(client.quit(), 0);
    EXPECT_EQ(daemon.quit(), 0);
}

// A period above 1073 s overflows 32-bit microseconds; the first resync step
// (at once) must neither drop every daemon nor keep them for ever.
TEST(VennicDiscoveryNetns, LongResyncPeriodKeepsDaemons)
{
    VENNIC_NAMESPACE_ONLY();
    Party daemon(daemonCmd("media", "SID-L", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Party client(clientCmd("VENNIC_MULTICAST_RESYNC_TIME=3000 VENNIC_MULTICAST_DEBUG=2"));
    ASSERT_FALSE(client.expect("READY").empty()) << client.output();
    ASSERT_TRUE(listed(client, "SID-L")) << client.output();
    std::this_thread::sleep_for(1500ms);
    EXPECT_NE(client.ask("find", "LIST").find("SID-L"), std::string::npos) << client.output();
    // The limit of the first step lies 6000 s back, not in the future.
    EXPECT_EQ(client.logCount("discarding 'SID-L'"), 0) << client.output();
    EXPECT_GE(client.logCount("discarding servers inactive since"), 1) << client.output();
    EXPECT_EQ(client.quit(), 0);
    EXPECT_EQ(daemon.quit(), 0);
}

// The daemon's answers by request: FIND_SERVERS by storage id, a
// REMOVE_SERVER that names the daemon (answered to its sender); setting the
// same record again announces nothing, a changed record is announced at once.
TEST(VennicDiscoveryNetns, ServerAnswers)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::Capture capture(7555);
    ASSERT_TRUE(capture.bound());
    Party daemon(daemonCmd("media", "SID-V", "127.0.0.1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
    Udp::Received r;
    ASSERT_TRUE(capture.receive(r, 5s, "Type 2 71")) << daemon.output();  // its first announcement

    Udp asker("127.0.0.1", 0);
    ASSERT_TRUE(asker.sendTo(request(P::FIND_SERVERS, nullptr, "SID-other"), "224.0.0.1", 7555));
    EXPECT_FALSE(asker.receive(r, 1s)) << r.data;
    ASSERT_TRUE(asker.sendTo(request(P::FIND_SERVERS, nullptr, "SID-V"), "224.0.0.1", 7555));
    EXPECT_TRUE(asker.receive(r, 5s, "Type 2 72")) << daemon.output();
    ASSERT_TRUE(asker.sendTo(request(P::REMOVE_SERVER, "media", "SID-V"), "224.0.0.1", 7555));
    ASSERT_TRUE(asker.receive(r, 5s, "Type 2 72")) << daemon.output();
    EXPECT_NE(r.data.find("SID-V"), std::string::npos);
    ASSERT_TRUE(asker.sendTo(request(P::REMOVE_SERVER, "media", "SID-W"), "224.0.0.1", 7555));
    EXPECT_FALSE(asker.receive(r, 1s)) << r.data;

    while (capture.receive(r, 200ms)) {
    }
    EXPECT_EQ(daemon.ask("set 127.0.0.1", "SET"), "SET");
    EXPECT_FALSE(capture.receive(r, 1s, "Type 2 71")) << "the same record announced again: " << r.data;
    EXPECT_EQ(daemon.ask("set localhost", "SET"), "SET");
    ASSERT_TRUE(capture.receive(r, 5s, "Type 2 71")) << daemon.output();
    EXPECT_NE(r.data.find("IP0 9 localhost"), std::string::npos) << r.data;
    EXPECT_EQ(daemon.quit(), 0);
}

// A daemon whose addresses are all loopback (local mode) records another
// daemon's announcement from a remote host (a second namespace behind a veth
// pair) without answering it, and answers one from this host.
TEST(VennicDiscoveryNetns, LocalModeAnswersOnlyThisHost)
{
    VENNIC_NAMESPACE_ONLY();
    vdisc::SecondHost host2("exec sleep 120");
    ASSERT_TRUE(host2.join()) << host2.party().output();
    // Once joined, the second host reaches this one without further waiting.
    ASSERT_EQ(host2.run("ip -4 route get 10.77.0.1 >/dev/null"), 0) << host2.party().output();

    Party daemon(daemonCmd("media", "SID-LOCAL", "127.0.0.1", "VENNIC_MULTICAST_DEBUG=1"));
    ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();

    auto announcement = [](const char* sid, const char* ip) {
        VennicDaemonInfo d;
        d.setStorageId(sid);
        d.setDatabase("media");
        d.setIP(0, ip);
        std::unique_ptr<Vennic::rcAttrStream> s(d.toStream());
        return P::encodeRequest(P::DISCOVER_SERVERS, *s);
    };
    ASSERT_TRUE(qvtest::WriteFile(host2.file("far"), announcement("SID-FAR", "10.77.0.2")));
    ASSERT_EQ(host2.run("exec bash -c \"cat " + host2.file("far") + " > /dev/udp/10.77.0.1/7555\""), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return daemon.logCount("Vennic Multicast: adding 'SID-FAR'") == 1; }))
        << daemon.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(daemon.logCount("Replying to 'DISCOVER_SERVERS' from '10.77.0.2"), 0) << daemon.output();

    Udp near("127.0.0.1", 0);
    ASSERT_TRUE(near.sendTo(announcement("SID-NEAR", "127.0.0.1"), "127.0.0.1", 7555));
    Udp::Received r;
    EXPECT_TRUE(near.receive(r, 5s, "SID-LOCAL")) << daemon.output();
    EXPECT_EQ(daemon.quit(), 0);
}

// Another account of this host (nobody) tries to take discovery over:
// binding the discovery port beside the daemon fails however it asks;
// answers it floods at the clients' private sockets, unasked and from its
// own port, are refused; and with no daemon here, an account that holds the
// discovery port and answers the client's requests in time is still not
// believed, since the node port it names is its own, and a daemon started
// then names it as the port's holder.
TEST(VennicDiscoveryNetns, AnotherAccountCannotTakeItOver)
{
    VENNIC_NAMESPACE_ONLY();
    {
        Party daemon(daemonCmd("media", "SID-REAL", "127.0.0.1"));
        ASSERT_FALSE(daemon.expect("READY").empty()) << daemon.output();
        for (const char* address : {"0.0.0.0", "127.0.0.1", "224.0.0.1"}) {
            SCOPED_TRACE(address);
            EXPECT_EQ(exitStatus(vdisc::AsNobody([address] { return vdisc::BoundBeside(address, 7555) < 0 ? 0 : 1; })), 0)
                << "nobody bound the discovery port beside the daemon";
        }

        const std::string fake = fakeAnswer("SID-FAKE", 7549);
        const pid_t flood = vdisc::AsNobody([&fake] {
            const int fd = vdisc::BoundBeside("127.0.0.1", 0);
            for (;;) {
                for (int port = 49152; port < 49184; ++port) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(static_cast<uint16_t>(port));
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    ::sendto(fd, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
                ::usleep(2000);
            }
            return 0;
        });
        Party client(clientCmd());
        ASSERT_FALSE(client.expect("READY").empty()) << client.output();
        ASSERT_TRUE(listed(client, "SID-REAL")) << client.output();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(client.ask("find", "LIST"), "LIST 1 SID-REAL,127.0.0.1;") << client.output();
        EXPECT_EQ(client.ask("resolve 127.0.0.1:media", "RESOLVED"), "RESOLVED SID-REAL 127.0.0.1");
        EXPECT_GE(client.logCount("Discovery refused an answer from 127.0.0.1 that"), 1) << client.output();
        EXPECT_EQ(reap(flood), -1);
        EXPECT_EQ(client.quit(), 0);
        EXPECT_EQ(daemon.quit(), 0) << daemon.output();
    }

    // No daemon: nobody holds the discovery port and answers each request
    // with a record whose node port (7600) it holds itself.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const std::string fake = fakeAnswer("SID-FAKE", 7600);
    const pid_t holder = vdisc::AsNobody([&fake, &ready] {
        const int udp = vdisc::BoundBeside("0.0.0.0", 7555);
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(7600);
        if (udp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp, 4) != 0)
            return 4;
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            if (::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                ::sendto(udp, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the fake could not take its ports";
    ::close(ready[0]);
    {
        Party client(clientCmd());
        ASSERT_FALSE(client.expect("READY").empty()) << client.output();
        EXPECT_EQ(client.ask("find", "LIST"), "LIST 0 ") << client.output();
        EXPECT_GE(client.logCount("Discovery refused a record from 127.0.0.1 of this host for '!first' at port 7600: "
                                  "that port is held by the account nobody (uid 65534)"),
                  1)
            << client.output();
        EXPECT_EQ(client.quit(), 0);
        Party daemon(daemonCmd("media", "SID-LATE", "127.0.0.1"));
        EXPECT_FALSE(daemon.expect("DISCOVERY PORT HELD BY the account nobody (uid 65534)").empty())
            << daemon.output();
    }
    EXPECT_EQ(reap(holder), -1);
}
