// Connecting the client API as users meet it: a host name that does not
// resolve fails with that reason (and never reaches some other manager); a
// port where no manager answers fails promptly with a reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nr_manager_api.h"
#include "test_support.h"

namespace {

struct Api {
    nrManagerApi* api = nrCreateManagerApi();
    ~Api() { nrDestroyManagerApi(api); }
};

std::string Reason(nrManagerApi* api)
{
    const char* text = api->GetLastErrorMsg();
    return text ? text : "";
}

}  // namespace

TEST(ClientConnect, FailuresSayWhy)
{
    struct Case {
        const char* title;
        std::string host;
        int port;
        std::string reason;
    } cases[] = {
        {"name that does not resolve", "no-such-manager.invalid", 3234,
         "The manager host no-such-manager.invalid does not resolve: "},
        {"no manager on the port", "127.0.0.1", qvtest::TestPort(0),
         "No manager answers at 127.0.0.1 port " + std::to_string(qvtest::TestPort(0)) + ": Connection refused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Api client;
        ASSERT_NE(client.api, nullptr);
        std::string host = c.host;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.api->Connect(static_cast<short>(c.port), nullptr, nullptr, host.data(), false));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(31)) << "within the connect time";
        EXPECT_FALSE(client.api->IsConnected());
        const std::string reason = Reason(client.api);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.find("Resources Not Loaded"), std::string::npos) << reason;
        // The reason alone: no code that has no text of its own ("#21
        // Unknown error.") before it.
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
    }
}
