// "del" and "help" requests against a running manager core: reply codes and
// texts of every del object with and without queue control, the control lock,
// and the exact help text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "manager_fixture.h"
#include "nr_mgr.h"

namespace {

using qvmgr::Reply;

struct DelCase {
    const char* request;
    bool controller;     // sent by the client holding queue control
    int code;
    int messageId;
};

class MgrDel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(ctl.Connect(mgr.Port()));
        ASSERT_TRUE(ctl.Login());
        ctl.Send("new controller on\r\n");
        ASSERT_EQ(ctl.ReadCode(), 201);
        ASSERT_TRUE(other.Connect(mgr.Port()));
        ASSERT_TRUE(other.Login());
    }
    void TearDown() override { mgr.Stop(); }

    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient ctl;
    qvmgr::LineClient other;
};

TEST_F(MgrDel, EveryObjectAnswersWithItsCode)
{
    const DelCase cases[] = {
        // A job is deleted by the main loop and answered once it is gone; a
        // job that does not exist is refused by name.
        {"del job 5", true, 404, 1293},
        {"del job 987654321", true, 404, 1293},
        {"del job 5", false, 401, 1391},
        {"del job", true, 450, 1292},
        {"del job zz", true, 450, 1292},
        {"del jobdepend 5 7", true, 404, 1293},
        {"del jobdepend 5", true, 450, 1292},
        {"del jobdepend 5 7", false, 401, 1391},
        {"del jobserver 5 00A1B2C3D4E5F607", true, 404, 1289},
        {"del jobserver 5", true, 450, 1288},
        {"del jobserver zz 00A1B2C3D4E5F607", true, 450, 1292},
        {"del jobserver 5 00A1B2C3D4E5F607", false, 401, 1391},
        // Deleting a server needs no control; one that does not exist is
        // refused.
        {"del server 00A1B2C3D4E5F607", false, 404, 1289},
        {"del server", false, 450, 1288},
        {"del frobnicate", true, 400, 1363},
        {"del mgrinfo", true, 400, 1365},
    };
    for (const DelCase& c : cases) {
        SCOPED_TRACE(c.request);
        qvmgr::LineClient& client = c.controller ? ctl : other;
        ASSERT_TRUE(client.Send(std::string(c.request) + "\r\n"));
        EXPECT_EQ(client.ReadLine(), Reply(c.code, c.messageId));
    }
    // The session stays usable after every refusal.
    ASSERT_TRUE(other.Send("help\r\n"));
    EXPECT_EQ(other.ReadCode(), 200);
}

TEST_F(MgrDel, ControlIsLockedAndUnlockedByTheControllerOnly)
{
    const DelCase steps[] = {
        {"del controller on", false, 403, 1361},
        {"del controller on", true, 200, 1254},
        {"del controller on", true, 403, 1361},    // already locked
        {"del controller off", false, 403, 1361},
        {"del controller off", true, 200, 1254},
    };
    const bool lockedAfter[] = {false, true, true, true, false};
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const DelCase& c = steps[i];
        SCOPED_TRACE(std::string(c.request) + (c.controller ? " (controller)" : " (other)"));
        qvmgr::LineClient& client = c.controller ? ctl : other;
        ASSERT_TRUE(client.Send(std::string(c.request) + "\r\n"));
        EXPECT_EQ(client.ReadLine(), Reply(c.code, c.messageId));
        SimpleLockGuard guard(mgr.Manager()->Clients);
        EXPECT_EQ(mgr.Manager()->ControlLocked, lockedAfter[i]);
    }
}

TEST_F(MgrDel, HelpIsTheFixedTextWithNothingAfterIt)
{
    const std::string pad29(29, ' ');
    std::string expected = "Available Commands:       Arguments:\r\n";
    const char* pairs[][2] = {
        {"get {argument}", "compress {on|off}"}, {"set {argument}", "data {xml|list}"},
        {"new {argument}", "status"},           {"del {argument}", "prompt {on|off}"},
        {"kill", "updates {on|off}"},           {"help", "mgrinfo"},
        {"exit", "cliinfo"},
    };
    for (auto& p : pairs) {
        std::string left = std::string("   ") + p[0];
        expected += left + std::string(29 - left.size(), ' ') + p[1] + "\r\n";
    }
    for (const char* r : {"controller", "job", "joblog", "jobcount", "jobstate", "jobpriority", "joblist"})
        expected += pad29 + r + "\r\n";
    expected += "\t\t\t\t\t\t\t jobhlist\r\n";
    for (const char* r : {"server", "srvschedule", "srvcount", "srvstate", "srvlist"})
        expected += pad29 + r + "\r\n";
    ASSERT_EQ(expected.size(), 821u);

    ASSERT_TRUE(other.Send("help anything\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(200, 1261));
    EXPECT_EQ(other.ReadBytes(expected.size()), expected);
    EXPECT_EQ(other.ReadAvailable(), "");
}

}  // namespace
