// The manager is killed in the middle of a job and started again on its host.
#include <gtest/gtest.h>

#include "farm_outage.h"

using namespace std::chrono_literals;

namespace {

class FarmManagerRestart : public qvfarm::FarmOutage {};

}  // namespace

// SIGKILL leaves the manager no time to tell anyone; started again on the
// same host and folders it rebuilds the queue from the job's folder, the
// servers register again after their own time-out, and the job completes
// without running a logged task twice.
TEST_F(FarmManagerRestart, ManagerKilledAndStartedAgainOnItsHostTheJobCompletes)
{
    JobSurvives("manager killed and started again", [&](qvfarm::Host& mgr, qve2e::Child*& manager) {
        manager->Kill();
        manager = &StartManager(mgr);
        ASSERT_TRUE(manager->Running());
    });
}
