// Which configured host names the server core takes for its own host (the
// server's name when it picks its address, the manager's name when it
// registers and checks its peer).
#include "nr_srv.h"

#include <gtest/gtest.h>

TEST(SrvLocalName, NoneEmptyAndLocalhostMeanThisHost)
{
    const struct {
        const char* name;
        bool local;
    } cases[] = {
        {nullptr, true},       {"", true},           {"localhost", true},
        {"LOCALHOST", false},  {"localhost.", false}, {"127.0.0.1", false},
        {"::1", false},        {" localhost", false}, {"render-07", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(IsLocalName(c.name), c.local);
    }
}
