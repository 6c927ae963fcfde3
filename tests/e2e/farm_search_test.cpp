// Servers on separate hosts of a farm find the manager, by search and by
// its name, and share a job; the manager admits clients on its own networks
// and refuses one from a network beyond the farm's router.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "farm_fixture.h"

using namespace std::chrono_literals;

namespace {

class FarmSearch : public qvfarm::FarmCase {};

}  // namespace

// Two servers search (a register datagram to the all-hosts group, heard by
// the manager on the other host), one is told the manager's host name with
// `server -m`. All three register, none saying anything untrue as it
// starts, and a job of 300 tasks runs on all three;
// every task completes. A client on the farm submits; a client on the
// network behind the router reaches the manager and is refused.
TEST_F(FarmSearch, ThreeServerHostsFindTheManagerAndShareAJobAndOnlyFarmClientsAreAdmitted)
{
    constexpr int kTasks = 300;
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    qvfarm::Host& search1 = ServerHost("search1", timers, qvfarm::kSearch);
    qvfarm::Host& search2 = ServerHost("search2", timers, qvfarm::kSearch);
    qvfarm::Host& named = ServerHost("named", timers, qvfarm::kSearch);
    qvfarm::Host& client = ClientHost("client");
    qvfarm::Host& outside = ClientHost("outside", true);
    ASSERT_EQ(farm->Failure(), "");

    // The operator's step on the named server's host: store the manager's
    // host name (search off) and read it back.
    std::string out;
    const std::string env = "NW_ROOT_PATH=" + qve2e::Quote(named.root) + " ";
    ASSERT_EQ(farm->Run(named, env + qve2e::Quote(qve2e::kServer) + " -m mgr", &out), 0) << out;
    ASSERT_EQ(farm->Run(named, env + qve2e::Quote(qve2e::kServer) + " -q x", &out), 0) << out;
    EXPECT_NE(out.find("mgr"), std::string::npos) << out;
    const std::string namedConfig = qvtest::ReadFile(named.Network() + "quorvel.xml");
    EXPECT_NE(namedConfig.find("<AutoSearch>0</AutoSearch>"), std::string::npos) << namedConfig;

    StartManager(mgr);
    for (qvfarm::Host* host : {&search1, &search2, &named})
        StartServer(*host);
    ASSERT_TRUE(AllRegistered(mgr, 3));
    // Each server took the manager on the farm network for its manager; the
    // two that searched were found by their datagram to the group. The
    // manager writes a server's file before its acceptance reaches the
    // server, which logs it only then.
    for (qvfarm::Host* host : {&search1, &search2, &named}) {
        EXPECT_TRUE(qvtest::WaitFor(
            [&] { return LogHas(*host, "quorvelServer.log", qve2e::Message(1452, mgr.address)); }, 60s))
            << host->name << "\n" << Tail(qvtest::ReadFile(host->Network() + "quorvelServer.log"));
        EXPECT_NE(RegistrationOf(mgr, *host), "") << host->name << " has no registration file of its own";
    }
    EXPECT_TRUE(LogHas(search1, "quorvelServer.log", "224.0.0.1"));
    EXPECT_FALSE(LogHas(named, "quorvelServer.log", "224.0.0.1")) << "the named server searched";
    // Their first lines are true: the server configured with the manager's
    // name sends from the address that reaches it (it tried loopback first,
    // and said "Error sending on UDP to 10.77.0.1: Invalid argument").
    for (qvfarm::Host* host : {&search1, &search2, &named}) {
        const std::string said = qvtest::ReadFile(Output(*host, "server"));
        EXPECT_EQ(said, "\nMarnetic Quorvel Server v2016 (build 1727)\nserver: TCP server started listening on port: "
                        "3233\n")
            << host->name;
        EXPECT_FALSE(LogHas(*host, "quorvelServer.log", " ERR ")) << host->name << "\n"
                                                                   << qvtest::ReadFile(host->Network() +
                                                                                       "quorvelServer.log");
    }

    const std::string command = TaskCommand("0.05");
    const unsigned int handle = Submit(client, mgr.address, "farm job", command, kTasks, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    // A whole case took up to 400 s on a loaded machine (farm_limits.ctest):
    // the job's bound leaves it room and stays within the case's limit.
    ASSERT_TRUE(qvtest::WaitFor([&] { return qve2e::ParseJobLog(JobLog(mgr, handle, "farm job")).AllComplete(kTasks); },
                                600s))
        << Tail(JobLog(mgr, handle, "farm job"));

    std::map<std::string, int> tasksByHost;
    for (int t = 1; t <= kTasks; ++t) {
        const std::vector<std::string> runs = Runs(t);
        EXPECT_GE(qve2e::CountOf(runs, "done"), 1) << "task " << t << " never ran";
        for (const auto& [host, starts] : StartsByHost(t))
            tasksByHost[host] += starts;
    }
    std::set<std::string> hosts;
    for (const auto& [host, n] : tasksByHost)
        hosts.insert(host);
    EXPECT_EQ(hosts, (std::set<std::string>{"named", "search1", "search2"}));

    // The client outside the manager's networks: its connection arrives and
    // is refused, and no job of it exists.
    EXPECT_EQ(Submit(outside, mgr.address, "outside job", command, 3, &out), 0xFFFFFFFFu) << out;
    EXPECT_TRUE(qvtest::WaitFor([&] { return LogHas(mgr, "quorvel.log", qve2e::Message(1215, outside.address)); }, 10s))
        << out;
    EXPECT_FALSE(LogHas(mgr, "quorvel.log", qve2e::Message(1215, client.address)));
    for (const std::string& job : qve2e::Entries(mgr.Network() + "Jobs"))
        EXPECT_EQ(job.find("outside job"), std::string::npos);
    // A second job from the farm client is still taken.
    EXPECT_NE(Submit(client, mgr.address, "after", command, 1, &out), 0xFFFFFFFFu) << out;

    StopAll();
}

// A server host beyond the router, configured with the manager's name: the
// manager's default AllowedClients (its own networks) does not admit it, so
// it never registers. Once the operator lists the farm's networks and the
// server's (a list replaces the default, so loopback and the farm network
// are named too) and restarts the manager, the server registers on its next
// datagram and runs a job; farm clients are still admitted.
TEST_F(FarmSearch, ServerBeyondTheRouterRegistersOnlyOnceItsNetworkIsListed)
{
    constexpr int kTasks = 10;
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    qvfarm::Host& far = farm->AddHost("far", true);
    ASSERT_EQ(farm->Failure(), "");
    ASSERT_TRUE(qve2e::LayServer(far.root, 0, ""));
    ASSERT_TRUE(qvtest::WriteFile(far.Network() + "quorvel.xml", qvfarm::HostConfig(timers, qvfarm::Configured("mgr"))));
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");

    qve2e::Child& manager = StartManager(mgr);
    StartServer(far);
    // The server sends its register datagram every 3 s at first.
    ASSERT_TRUE(qvtest::WaitFor([&] { return LogCount(far, "quorvelServer.log", qve2e::Message(1450, mgr.address)) >= 3; }, 60s))
        << Tail(qvtest::ReadFile(far.Network() + "quorvelServer.log"));
    EXPECT_EQ(Registered(mgr).size(), 0u) << "a server beyond the manager's networks registered";

    EXPECT_EQ(manager.Stop(), 0);
    ASSERT_TRUE(qvtest::WriteFile(mgr.Network() + "quorvel.xml",
                                  qvfarm::HostConfig(timers, "",
                                                     "<AllowedClients>127.0.0.1, 10.77.0.0/24, 10.78.0.0/24"
                                                     "</AllowedClients>")));
    StartManager(mgr);
    ASSERT_TRUE(qvtest::WaitFor([&] { return RegistrationOf(mgr, far) != ""; }, 90s))
        << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));

    std::string out;
    const unsigned int handle = Submit(client, mgr.address, "far job", TaskCommand("0"), kTasks, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    ASSERT_TRUE(qvtest::WaitFor([&] { return qve2e::ParseJobLog(JobLog(mgr, handle, "far job")).AllComplete(kTasks); },
                                120s))
        << Tail(JobLog(mgr, handle, "far job"));
    EXPECT_EQ(StartedOn("far", kTasks).size(), static_cast<size_t>(kTasks));
    StopAll();
}
