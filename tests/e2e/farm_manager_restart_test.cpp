// The manager is killed in the middle of a job and started again on its host.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "farm_outage.h"

using namespace std::chrono_literals;

namespace {

class FarmManagerRestart : public qvfarm::FarmOutage {};

}  // namespace

// SIGKILL leaves the manager no time to tell anyone; started again on the
// same host and folders it rebuilds the queue from the job's folder, tells
// the servers it knows that it has started, they register again, and the
// job completes without running a logged task twice.
TEST_F(FarmManagerRestart, ManagerKilledAndStartedAgainOnItsHostTheJobCompletes)
{
    JobSurvives("manager killed and started again", [&](qvfarm::Host& mgr, qve2e::Child*& manager) {
        manager->Kill();
        manager = &StartManager(mgr);
        ASSERT_TRUE(manager->Running());
    });
}

// A manager started again after SIGKILL has every live server back within
// seconds, a busy one and an idle one alike; they used to wait for their
// own time-out of the silent manager (90 s), and a job submitted meanwhile
// was told that no registered server offers its plug-in. The task that ran
// through the restart runs once.
TEST_F(FarmManagerRestart, ServersAreBackWithinSecondsOfTheManagersStartAndNoJobIsToldNoneOffersItsPlugIn)
{
    const qve2e::LinkTimers timers{2000, 2, 1000};
    qvfarm::Host& mgr = ManagerHost("mgr", timers);
    qvfarm::Host& s1 = ServerHost("s1", timers, qvfarm::Configured("mgr"));
    qvfarm::Host& s2 = ServerHost("s2", timers, qvfarm::Configured("mgr"));
    qvfarm::Host& client = ClientHost("client");
    ASSERT_EQ(farm->Failure(), "");
    qve2e::Child* manager = &StartManager(mgr);
    StartServer(s1);
    StartServer(s2);
    ASSERT_TRUE(AllRegistered(mgr, 2));

    // One task runs through the restart (a block's report comes only at
    // its end, so its server says nothing meanwhile), the other server idles.
    std::string out;
    const unsigned int through = Submit(client, mgr.address, "through", TaskCommand("6", "through"), 1, &out);
    ASSERT_NE(through, 0xFFFFFFFFu) << out;
    ASSERT_TRUE(qvtest::WaitFor([&] { return StartsByHost(1, "through").size() == 1; }, 60s))
        << Tail(JobLog(mgr, through, "through"));

    const std::string accepted = qve2e::Message(1452, mgr.address);
    const int before1 = LogCount(s1, "quorvelServer.log", accepted);
    const int before2 = LogCount(s2, "quorvelServer.log", accepted);
    manager->Kill();
    manager = &StartManager(mgr);
    const auto started = std::chrono::steady_clock::now();
    // A job as soon as the manager takes one.
    unsigned int fresh = 0xFFFFFFFFu;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        fresh = Submit(client, mgr.address, "fresh", TaskCommand("0", "fresh"), 2, &out);
        return fresh != 0xFFFFFFFFu || out.find("no connection: ") == std::string::npos;
    }, 30s)) << out;
    ASSERT_NE(fresh, 0xFFFFFFFFu) << "[" << out << "]";

    // An upper bound with room for a loaded machine; the time is printed.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return LogCount(s1, "quorvelServer.log", accepted) > before1 &&
               LogCount(s2, "quorvelServer.log", accepted) > before2;
    }, 10s)) << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));
    const double back =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    std::cout << "both servers registered again " << back << " s after the manager started\n";
    RecordProperty("registered_seconds", std::to_string(back));

    ASSERT_TRUE(qvtest::WaitFor([&] {
        return qve2e::ParseJobLog(JobLog(mgr, through, "through")).AllComplete(1) &&
               qve2e::ParseJobLog(JobLog(mgr, fresh, "fresh")).AllComplete(2);
    }, 150s)) << Tail(JobLog(mgr, through, "through")) << "\n" << Tail(JobLog(mgr, fresh, "fresh"));
    // The manager looks for jobs no server offers once its servers had
    // their chance to come back (15 s after its start): past that, and with
    // both jobs done, neither job was told so.
    std::this_thread::sleep_until(started + 17s);
    const std::string none = "No registered server offers plug-in";
    EXPECT_EQ(JobLog(mgr, fresh, "fresh").find(none), std::string::npos) << JobLog(mgr, fresh, "fresh");
    EXPECT_EQ(JobLog(mgr, through, "through").find(none), std::string::npos) << JobLog(mgr, through, "through");
    EXPECT_EQ(qve2e::CountOf(Runs(1, "through"), "start"), 1) << "the task that ran through the restart ran again";
    for (int t = 1; t <= 2; ++t)
        EXPECT_EQ(qve2e::CountOf(Runs(t, "fresh"), "done"), 1) << "task " << t;
    StopAll();
}
