// The manager host's link is cut in the middle of a job and comes back.
#include <gtest/gtest.h>

#include "farm_outage.h"

using namespace std::chrono_literals;

namespace {

class FarmManagerLink : public qvfarm::FarmOutage {};

}  // namespace

// While the manager's host is cut off, the manager hears no server and
// declares all three lost (their blocks go back to waiting); the servers run
// on and keep their results. With the link back, each server takes the
// silent manager for down after its own time-out and registers again; the
// job completes without running a logged task twice.
TEST_F(FarmManagerLink, ManagerHostCutOffAndBackTheJobCompletes)
{
    JobSurvives("manager host link down and up", [&](qvfarm::Host& mgr, qve2e::Child*&) {
        ASSERT_TRUE(farm->SetLink(mgr, false));
        ASSERT_TRUE(qvtest::WaitFor([&] { return LostServers(mgr) == 3; }, 60s))
            << Tail(qvtest::ReadFile(mgr.Network() + "quorvel.log"));
        ASSERT_TRUE(farm->SetLink(mgr, true));
    });
}
