// A server host of a farm loses its link in the middle of a block: the
// manager declares it lost on its link timers and the other servers finish
// the job; when the link is back the server registers again and takes work.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "farm_fixture.h"

using namespace std::chrono_literals;

namespace {

class FarmLink : public qvfarm::FarmCase {};

}  // namespace

TEST_F(FarmLink, ServerHostCutMidBlockIsLostOthersFinishAndItComesBackForWork)
{
    constexpr int kTasks = 60;
    const qve2e::LinkTimers timers{2000, 2, 1000};
    const auto pinging = std::chrono::milliseconds((timers.ackRetries + 1) * timers.fastTimeout);
    const auto lostAfter = std::chrono::milliseconds(timers.ackTimeout) + pinging;
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    qvfarm::Host* servers[] = {&ServerHost("cut", timers, qvfarm::Configured("mgr")),
                               &ServerHost("s2", timers, qvfarm::Configured("mgr")),
                               &ServerHost("s3", timers, qvfarm::Configured("mgr"))};
    qvfarm::Host& cut = *servers[0];
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");

    StartManager(mgr);
    for (qvfarm::Host* host : servers)
        StartServer(*host);
    ASSERT_TRUE(AllRegistered(mgr, 3));

    std::string out;
    const unsigned int handle = Submit(client, mgr.address, "cut job", TaskCommand("0.5"), kTasks, &out);
    ASSERT_NE(handle, 0xFFFFFFFFu) << out;
    auto log = [&] { return qve2e::ParseJobLog(JobLog(mgr, handle, "cut job")); };

    // Past its first single tasks the server works on blocks: cut its link
    // while it runs a task of one.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return StartedOn("cut", kTasks).size() >= 3 && !RunningOn("cut", kTasks).empty();
    }, 120s)) << Tail(JobLog(mgr, handle, "cut job"));
    ASSERT_TRUE(farm->SetLink(cut, false));
    const auto cutAt = std::chrono::steady_clock::now();
    // Tasks still running there now can only be reported after the cut.
    const std::set<int> held = RunningOn("cut", kTasks);

    // Lost within the link timers: the ping phase at least, and not much
    // more than the whole time-out.
    const std::string lost = qve2e::Message(1198, "cut");
    ASSERT_TRUE(qvtest::WaitFor([&] { return LogHas(mgr, "quorvel.log", lost); }, lostAfter + 30s))
        << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));
    const auto lostIn = std::chrono::steady_clock::now() - cutAt;
    EXPECT_GE(lostIn, pinging - 500ms);
    EXPECT_LE(lostIn, lostAfter + 15s);
    std::cout << "server declared lost "
              << std::chrono::duration_cast<std::chrono::milliseconds>(lostIn).count() << " ms after its link went down"
              << " (timers: " << lostAfter.count() << " ms)\n";

    // From here on nothing of the cut server can be credited.
    const std::set<uint32_t> completeAtLoss = log().Complete();
    ASSERT_LT(completeAtLoss.size(), static_cast<size_t>(kTasks)) << "the job ended before the server was lost";
    std::map<int, size_t> linesAtLoss;
    for (int t = 1; t <= kTasks; ++t)
        linesAtLoss[t] = Runs(t).size();

    // The other two finish the job, the cut server's tasks included; no task
    // complete by then runs again.
    ASSERT_TRUE(qvtest::WaitFor([&] { return log().AllComplete(kTasks); }, 180s))
        << Tail(JobLog(mgr, handle, "cut job"));
    auto ranElsewhere = [&](int t) { return StartsByHost(t).count("s2") || StartsByHost(t).count("s3"); };
    for (int t = 1; t <= kTasks; ++t) {
        if (completeAtLoss.count(t))
            EXPECT_EQ(Runs(t).size(), linesAtLoss[t]) << "task " << t << " was complete and ran again";
        else
            EXPECT_TRUE(ranElsewhere(t)) << "task " << t << " did not run on a server still linked";
    }
    for (int t : held)
        EXPECT_TRUE(ranElsewhere(t)) << "task " << t << " of the cut server's block was not run again";

    // The link comes back. The server hears nothing from the manager (it is
    // lost there), takes the manager for down after its own time-out and
    // registers again.
    ASSERT_TRUE(farm->SetLink(cut, true));
    const auto upAt = std::chrono::steady_clock::now();
    const std::string accepted = qve2e::Message(1452, mgr.address);
    const int acceptedBefore = LogCount(cut, "quorvelServer.log", accepted);
    ASSERT_GE(acceptedBefore, 1);
    ASSERT_TRUE(qvtest::WaitFor([&] { return LogCount(cut, "quorvelServer.log", accepted) > acceptedBefore; }, 240s))
        << Tail(qvtest::ReadFile(cut.Network() + "quorvelServer.log"));
    std::cout << "registered again "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - upAt).count()
              << " s after the link came back\n";
    EXPECT_TRUE(LogHas(cut, "quorvelServer.log", qve2e::Message(1396, "")));
    // What it kept changed nothing: the job stays complete.
    EXPECT_TRUE(log().AllComplete(kTasks));

    // And it takes work again.
    constexpr int kMore = 30;
    const unsigned int more = Submit(client, mgr.address, "after the cut", TaskCommand("0.3", "more"), kMore, &out);
    ASSERT_NE(more, 0xFFFFFFFFu) << out;
    ASSERT_TRUE(qvtest::WaitFor([&] { return qve2e::ParseJobLog(JobLog(mgr, more, "after the cut")).AllComplete(kMore); },
                                180s))
        << Tail(JobLog(mgr, more, "after the cut"));
    EXPECT_FALSE(StartedOn("cut", kMore, "more").empty()) << "the server that came back took no task";

    StopAll();
}
