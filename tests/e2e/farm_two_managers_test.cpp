// Two managers on two hosts of one farm: a server configured for one of
// them never registers with the other; a server that searches hears both
// answer and ends up working for exactly one, the manager whose accepting
// dialogue it took last, and for no other.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "farm_fixture.h"

using namespace std::chrono_literals;

namespace {

class FarmTwoManagers : public qvfarm::FarmCase {};

}  // namespace

TEST_F(FarmTwoManagers, ConfiguredServerStaysWithItsManagerAndSearchingServerWorksForTheOneItAccepted)
{
    constexpr int kTasks = 20;
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgrA = ManagerHost("mgra", timers);
    qvfarm::Host& mgrB = ManagerHost("mgrb", timers);
    qvfarm::Host& toA = ServerHost("toa", timers, qvfarm::Configured("mgra"));
    qvfarm::Host& finder = ServerHost("finder", timers, qvfarm::kSearch);
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");

    StartManager(mgrA);
    StartManager(mgrB);
    StartServer(toA);
    StartServer(finder);

    // The configured server registers with its manager only.
    ASSERT_TRUE(qvtest::WaitFor([&] { return RegistrationOf(mgrA, toA) != ""; }, 90s))
        << Tail(qvtest::ReadFile(mgrA.Network() + "quorvel.log"));
    // The searching server is taken by one of them.
    const std::string byA = qve2e::Message(1452, mgrA.address), byB = qve2e::Message(1452, mgrB.address);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return LogHas(finder, "quorvelServer.log", byA) || LogHas(finder, "quorvelServer.log", byB);
    }, 90s)) << Tail(qvtest::ReadFile(finder.Network() + "quorvelServer.log"));
    // Both heard its datagram to the group; give a second dialogue the time
    // to end, and the manager that lost the server the time to find out.
    std::this_thread::sleep_for(12s);

    // Which one it took: the manager of the last acceptance in its log.
    const std::string finderLog = qvtest::ReadFile(finder.Network() + "quorvelServer.log");
    const size_t lastA = finderLog.rfind(byA), lastB = finderLog.rfind(byB);
    const bool tookA = lastB == std::string::npos || (lastA != std::string::npos && lastA > lastB);
    qvfarm::Host& chosen = tookA ? mgrA : mgrB;
    std::cout << "the searching server works for " << chosen.name
              << (finderLog.find(tookA ? byB : byA) != std::string::npos ? " (the other accepted it first)" : "")
              << "\n";

    EXPECT_EQ(RegistrationOf(mgrB, toA), "") << "the configured server registered with the other manager";
    EXPECT_FALSE(LogHas(mgrB, "quorvel.log", qve2e::Message(1149, "toa")));
    EXPECT_NE(RegistrationOf(chosen, finder), "");

    // A job on each manager: the searching server runs tasks of its
    // manager's job only; the configured one of manager A's job only.
    std::string out;
    const unsigned int onA = Submit(client, mgrA.address, "job a", TaskCommand("0.1", "a"), kTasks, &out);
    ASSERT_NE(onA, 0xFFFFFFFFu) << out;
    const unsigned int onB = Submit(client, mgrB.address, "job b", TaskCommand("0.1", "b"), kTasks, &out);
    ASSERT_NE(onB, 0xFFFFFFFFu) << out;
    const std::string chosenJob = tookA ? "a" : "b", otherJob = tookA ? "b" : "a";
    const unsigned int chosenHandle = tookA ? onA : onB;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return qve2e::ParseJobLog(JobLog(chosen, chosenHandle, "job " + chosenJob)).AllComplete(kTasks);
    }, 120s)) << Tail(JobLog(chosen, chosenHandle, "job " + chosenJob)) << "\n--- the searching server's log\n"
                 << Tail(qvtest::ReadFile(finder.Network() + "quorvelServer.log")) << "\n--- its manager's log\n"
                 << Tail(qvtest::ReadFile(chosen.Network() + "quorvel.log"));
    if (!tookA) {
        // Manager A's job has its configured server.
        ASSERT_TRUE(qvtest::WaitFor([&] { return qve2e::ParseJobLog(JobLog(mgrA, onA, "job a")).AllComplete(kTasks); },
                                    120s))
            << Tail(JobLog(mgrA, onA, "job a"));
    }
    EXPECT_FALSE(StartedOn("finder", kTasks, chosenJob).empty()) << "the searching server did no work for its manager";
    EXPECT_EQ(StartedOn("finder", kTasks, otherJob), std::set<int>{}) << "the searching server worked for the other manager";
    EXPECT_EQ(StartedOn("toa", kTasks, "b"), std::set<int>{}) << "the configured server worked for the other manager";
    if (tookA) {
        // Manager B has no server at all: its job waits.
        EXPECT_FALSE(qve2e::ParseJobLog(JobLog(mgrB, onB, "job b")).AllComplete(kTasks));
        for (int t = 1; t <= kTasks; ++t)
            EXPECT_TRUE(Runs(t, "b").empty()) << "task " << t << " of manager B's job ran";
    }
    StopAll();
}
