// The programs' start as users meet it: every reason a start fails is on
// standard error and the exit status is not 0; settings that are not
// numbers or out of range are refused naming their element; a program that
// serves says on which port.
#include <gtest/gtest.h>

#include <string>

#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
    }
    // Runs a program that must fail within its limit; its standard error.
    int RunFailing(const std::string& program, std::string& err)
    {
        const std::string errFile = dir.file("err.txt");
        int rc = qvtest::RunCommand("NW_ROOT_PATH=" + Quote(root) + " VENNICD_CONFIG=" +
                                    Quote(qve2e::kQuietNodeConfig) + " timeout -s TERM 20 " + Quote(program) +
                                    " >/dev/null 2>" + Quote(errFile));
        err = qvtest::ReadFile(errFile);
        return rc;
    }
    static std::string Settings(const std::string& general, const std::string& manager, const std::string& server)
    {
        return "<?xml version=\"1.0\" ?>\n<SystemConfiguration><GeneralCfg>" + general +
               "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask></GeneralCfg>"
               "<AppDetails><ManagerSettings>" + manager + "</ManagerSettings><ServerSettings>" + server +
               "</ServerSettings></AppDetails></SystemConfiguration>\n";
    }

    qvtest::ScratchDir dir{"startup"};
    std::string root;
};

}  // namespace

TEST_F(Startup, ManagerRefusesBadSettingsWithTheirReason)
{
    const std::string ports = "<ManagerPort>" + std::to_string(qvtest::TestPort(0)) + "</ManagerPort><ServerPort>" +
                              std::to_string(qvtest::TestPort(1)) + "</ServerPort>";
    const std::string tag = "<ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC>";
    const std::string server = "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>";
    struct Case {
        const char* title;
        std::string settings;
        std::string reason;
    } cases[] = {
        {"port not a number", Settings("<ManagerPort>abc</ManagerPort><ServerPort>1</ServerPort>", tag, server),
         "the element ManagerPort holds \"abc\", which is not a whole number"},
        {"port out of range", Settings("<ManagerPort>99999</ManagerPort><ServerPort>1</ServerPort>", tag, server),
         "the element ManagerPort holds 99999, outside 1 to 65535"},
        {"port missing", Settings("<ServerPort>1</ServerPort>", tag, server), "the element ManagerPort is missing"},
        {"malformed machine tag", Settings(ports, "<ManagerMAC>0A0B0C0D0E0F01</ManagerMAC>", server),
         "the element ManagerMAC holds \"0A0B0C0D0E0F01\", which is not a machine tag"},
        {"zero machine tag", Settings(ports, "<ManagerMAC>0000000000000000</ManagerMAC>", server),
         "no machine tag"},
        {"bad allowed clients", Settings(ports, tag + "<AllowedClients>300.1.1.1</AllowedClients>", server),
         "AllowedClients"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", c.settings));
        std::string err;
        EXPECT_NE(RunFailing(qve2e::kManager, err), 0);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        // The file is left as it was: nothing was wrapped or replaced.
        EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.xml"), c.settings);
    }
}

TEST_F(Startup, ManagerSaysWhereItServesAndFailsWhenThePortIsTaken)
{
    const int port = qvtest::TestPort(2);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                  qve2e::Config(port, qvtest::TestPort(3), "127.0.0.1")));
    Child first(root, {qve2e::kManager}, dir.file("first.out"));
    const std::string serving = "manager: Serving on port " + std::to_string(port) + " (TCP and UDP).\n";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(dir.file("first.out")).find(serving) != std::string::npos; },
                                30s))
        << qvtest::ReadFile(dir.file("first.out"));
    // The banner comes first.
    EXPECT_EQ(qvtest::ReadFile(dir.file("first.out")).rfind("\nMarnetic Quorvel Manager v2016 (build 1727)\n", 0), 0u);

    std::string err;
    EXPECT_NE(RunFailing(qve2e::kManager, err), 0);
    EXPECT_NE(err.find("The manager port " + std::to_string(port) + " is already in use."), std::string::npos) << err;
    EXPECT_EQ(first.Stop(), 0);
}

TEST_F(Startup, ServerFirstStartAndBadSettingsSayWhy)
{
    // No settings yet: defaults are written, and the server says where.
    std::string err;
    EXPECT_NE(RunFailing(qve2e::kServer, err), 0);
    EXPECT_NE(err.find("default server settings were written to " + root + "Network/quorvel.xml"), std::string::npos)
        << err;

    struct Case {
        const char* title;
        std::string settings;
        std::string reason;
        bool kept;   // the file is left as it was
    } cases[] = {
        {"server port out of range",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>70000</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch>"),
         "the element ServerPort holds 70000, outside 1 to 65535", true},
        {"malformed machine tag",
         Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                  "<ManagerName>127.0.0.1</ManagerName><AutoSearch>0</AutoSearch><ServerMAC>xyz</ServerMAC>"),
         "the element ServerMAC holds \"xyz\"", true},
        {"no manager name", Settings("<ManagerPort>2000</ManagerPort><ServerPort>2001</ServerPort>", "",
                                     "<AutoSearch>0</AutoSearch>"),
         "the element ManagerName is missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", c.settings));
        EXPECT_NE(RunFailing(qve2e::kServer, err), 0);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        if (c.kept) {
            EXPECT_EQ(qvtest::ReadFile(root + "Network/quorvel.xml"), c.settings);
        } else {
            // A server section without its manager is written anew with
            // defaults, and the server says so.
            EXPECT_NE(err.find("defaults were written there"), std::string::npos) << err;
        }
    }

    // A server that serves says on which port.
    const int mport = qvtest::TestPort(4), sport = qvtest::TestPort(5);
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(mport, sport, "127.0.0.1")));
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(dir.file("server.out")).find("server: TCP server started listening on port: " +
                                                            std::to_string(sport)) != std::string::npos;
    }, 30s)) << qvtest::ReadFile(dir.file("server.out"));
    EXPECT_EQ(qvtest::ReadFile(dir.file("server.out")).rfind("\nMarnetic Quorvel Server v2016 (build 1727)\n", 0), 0u);
    EXPECT_EQ(server.Stop(), 0);
}
