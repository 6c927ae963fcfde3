// A program built only against the public headers (list_managers_client,
// tests/sdk/public_client.cmake) finds a running manager with ListManagers.
// The search goes to a multicast group, so the case runs inside a private
// network namespace that this program makes for it (root needed; skipped
// otherwise). Nothing leaves the machine.
#include <gtest/gtest.h>

#include <string>

#include "manager_fixture.h"
#include "test_support.h"
#include "udp_test_util.h"

namespace {

const std::string kClient = qvtest::ToolPath("list_managers_client");

TEST(PublicClient, FindsTheManagerWithListManagers)
{
    udptest::ExpectPassesInNamespace("PublicClientNetns.*", true);
}

TEST(PublicClientNetns, ListManagersNamesTheManagerThatAnswered)
{
    UDPTEST_NAMESPACE_ONLY();
    qvmgr::ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());
    const std::string receiverPort = std::to_string(qvtest::TestPort(20));
    std::string out;
    EXPECT_EQ(qvtest::RunCommand("'" + kClient + "' " + std::to_string(mgr.Port()) + " " + receiverPort + " 2>&1", &out), 0)
        << out;
    EXPECT_EQ(out, "127.0.0.1\n");
    EXPECT_GE(mgr.Stop(), 0);

    // Without a manager nobody answers: the client reports none.
    out.clear();
    EXPECT_EQ(qvtest::RunCommand("'" + kClient + "' " + std::to_string(mgr.Port()) + " " + receiverPort + " 2>&1", &out), 1)
        << out;
    EXPECT_EQ(out, "");
}

}  // namespace
