// The servers nodemeta and nodebrowse may name: the list of the CGI
// folder's settings file and how a request's server id is matched against
// it. Whether discovery knows a server is tested with the programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllowedHosts.h"
#include "test_support.h"

TEST(AllowedHostsTest, TheListOfTheSettingsFile)
{
    using List = std::vector<std::string>;
    const List thisHostsManager{"localhost:Quorvel"};
    struct Case {
        const char* name;
        const char* text;  // null: no file
        List listed;
    } cases[] = {
        {"no file", nullptr, thisHostsManager},
        {"no element", "<WebMonitor><Manager>m</Manager></WebMonitor>", thisHostsManager},
        {"an empty element lists nothing", "<WebMonitor><NodeServers></NodeServers></WebMonitor>", {}},
        {"commas and white space",
         "<?xml version=\"1.0\" ?>\n<WebMonitor>\n  <NodeServers> far:7549,\n\tnear:Quorvel  ,,[::1]:9\r\n"
         "</NodeServers>\n</WebMonitor>\n",
         {"far:7549", "near:Quorvel", "[::1]:9"}},
        {"another document", "<Other><NodeServers>evil:1</NodeServers></Other>", thisHostsManager},
        {"not XML", "NodeServers = evil:1\n", thisHostsManager},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::ScratchDir dir("cfg");
        const std::string path = dir.file("monitorCGI.cfg");
        if (c.text != nullptr)
            ASSERT_TRUE(qvtest::WriteFile(path, c.text));
        EXPECT_EQ(readListedNodeServers(path.c_str()), c.listed);
    }
}

TEST(AllowedHostsTest, ARequestedServerMatchesAListedOne)
{
    struct Case {
        const char* requested;
        const char* listed;
        bool same;
    } cases[] = {
        {"localhost:Quorvel", "localhost:Quorvel", true},
        {"127.0.0.1:Quorvel", "localhost:Quorvel", true},
        {"LOCALHOST:Quorvel", "localhost:Quorvel", true},
        {"localhost:quorvel", "localhost:Quorvel", false},  // databases keep their case
        {"localhost:7549", "localhost:Quorvel", false},
        {"far:7549", "far:7549", true},
        {"Far:7549", "far:7549", true},
        {"far:7550", "far:7549", false},
        {"far", "far:ZOLTA", true},  // no port and no database: the default database
        {"far", "far:7549", false},
        {"far.example:7549", "far:7549", false},
        {"127.0.0.2:7549", "127.0.0.1:7549", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " / " + c.listed);
        EXPECT_EQ(sameListedServer(c.requested, c.listed), c.same);
    }
    // Without a listed server and without discovery nothing is allowed, and
    // an empty id never is.
    EXPECT_FALSE(nodeServerAllowed("", {""}));
}
