// The node tree's ids, types and record loaders over an in-memory queue.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>

#include "fake_manager_api.h"
#include "queue_test_helpers.h"
#include "nr_vennicMessages.h"
#include "nr_vennicNodeTree.h"
#include "nr_vennicRights.h"

namespace {

using namespace nrVennic;
using nrVennicTest::FakeManagerApi;
using nrVennicTest::refusal;

// Classification goes by the text of the id alone, with no manager to ask. The list paths match
// case exactly, a leading digit makes a job and a leading letter a server. "/servergroupsX" still
// counts as a server group, so a caller can get that type for an id that names no group.
TEST(QueueNodeTree, ClassifiesIdsByTheirForm)
{
    struct Case {
        const char* id;
        int type;  // -1: refused as invalid
    } cases[] = {
        {"/", NODE_MANAGER},
        {"/jobs", NODE_JOBLIST},
        {"/archive", NODE_JOBARCHIVE},
        {"/servers", NODE_SERVERLIST},
        {"/servergroups", NODE_SERVERGROUPLIST},
        {"/servergroups/render", NODE_SERVERGROUP},
        {"/servergroupsX", NODE_SERVERGROUP},
        {"12", NODE_JOB},
        {"12ab", NODE_JOB},
        {"web1", NODE_SERVER},
        {"Web1", NODE_SERVER},
        {"/Jobs", -1},
        {"", -1},
        {"-1", -1},
        {" 12", -1},
        {"_srv", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A negative type marks an id that must be refused; refusal() runs the call and hands back
        // the error text, which is empty when nothing was refused.
        if (c.type < 0)
            EXPECT_EQ(refusal([&] { classifyNodeId(c.id); }), "Invalid node ID");
        else
            EXPECT_EQ(classifyNodeId(c.id), c.type);
    }
    // The handle is read from the leading digits and stops at the first other character, so "12ab"
    // and "12" name the same job.
    EXPECT_EQ(jobHandleFromNodeId("12ab"), 12u);
}

TEST(QueueNodeTree, TypeNamesRoundTripAndAreCaseSensitive)
{
    // The loop relies on the node types being consecutive numbers from NODE_MANAGER to
    // NODE_JOBARCHIVE; a type added outside that range would not be covered here.
    for (int type = NODE_MANAGER; type <= NODE_JOBARCHIVE; ++type)
        EXPECT_EQ(nodeTypeFromName(nodeTypeName(type)), type);
    EXPECT_EQ(nodeTypeFromName("JOBARCHIVE"), NODE_JOBARCHIVE);
    EXPECT_EQ(refusal([] { nodeTypeFromName("job"); }), "Unknown node type");
}

TEST(QueueNodeTree, ServerGroupIdsAreNotCutAtAnyLength)
{
    // With the 14 characters of "/servergroups/" the id is 314 long, well past the 255 that job
    // text fields hold.
    std::string name(300, 'g');
    VennicStr id;
    serverGroupNodeId(name.c_str(), id);
    EXPECT_EQ(std::string(id.c_str()), "/servergroups/" + name);
}

TEST(QueueNodeTree, ServerGroupNameComesFromTheIdAndMustExist)
{
    FakeManagerApi api;
    api.groups = {"render", ""};
    ServerGroups groups(api);
    EXPECT_EQ(groups.nodeIdToServerGroupName("/servergroups/render"), "render");
    EXPECT_EQ(refusal([&] { groups.nodeIdToServerGroupName("/servergroups/none"); }), "Unknown server group");
    api.groups = {"render"};
    // The constructor is what asks for the groups, so the changed list needs a new object. It is
    // also why the failure below is armed before construction.
    ServerGroups without(api);
    EXPECT_EQ(refusal([&] { without.nodeIdToServerGroupName("/servergroupsX"); }), "Unknown server group");

    api.failNext("GetServerGroups");
    EXPECT_EQ(refusal([&] { ServerGroups failing(api); }), "GetServerGroups failed");
}

TEST(QueueNodeTree, FetchServerPrefersPresentOrAbsentRows)
{
    FakeManagerApi api;
    // The last argument becomes the first byte of the server's MAC, which is how rows sharing the
    // name "web1" are told apart below.
    api.addServer("web1", 0, 1);   // absent
    api.addServer("web1", 2, 2);   // present
    api.addServer("web1", 0, 3);   // absent again
    api.addServer("solo", 0, 4);

    struct Case {
        const char* name;
        bool preferAbsent;
        unsigned char expected;
    } cases[] = {
        {"web1", false, 2},  // the first present row
        {"web1", true, 1},   // the first absent row
        {"solo", false, 4},  // no present row: the last absent one
        {"solo", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.preferAbsent ? " absent" : " present"));
        SimpleServer server;
        fetchServer(api, c.name, server, c.preferAbsent);
        EXPECT_EQ(server.Handle().mac[0], c.expected);
    }

    SimpleServer server;
    // Names match by exact case: "Web1" is a valid server id but finds no row.
    EXPECT_EQ(refusal([&] { fetchServer(api, "Web1", server, false); }), "Server not found");
    api.failNext("GetServerList");
    EXPECT_EQ(refusal([&] { fetchServer(api, "web1", server, false); }), "GetServerList failed");
    // A failed GetServer reads like a missing server, whereas a failed list request keeps its own
    // message.
    api.failNext("GetServer");
    EXPECT_EQ(refusal([&] { fetchServer(api, "web1", server, false); }), "Server not found");
}

TEST(QueueNodeTree, FetchJobRetriesOnlyForAJobCreatedHereJustNow)
{
    FakeManagerApi api;
    const unsigned int fresh = api.addJob("fresh", "alice");
    const unsigned int other = api.addJob("other", "alice");
    JobCreations creations;
    creations.remember(fresh, nrVennicTest::localUser("alice"));

    // The job stays hidden for the first attempts, so this succeeds only because creations holds
    // its handle and fetchJob tries again.
    api.delayJob(fresh, 3);
    SimpleJob job;
    fetchJob(api, jobNodeId(fresh).c_str(), job, &creations);
    EXPECT_STREQ(job.Name(), "fresh");

    // A manager that has just started files new jobs only after a few
    // seconds: a fresh job that shows 3.5 s later is still found.
    api.delayJob(fresh, 35);
    // Each fetch gets a new SimpleJob, so a name left by an earlier one cannot satisfy the check.
    SimpleJob late;
    fetchJob(api, jobNodeId(fresh).c_str(), late, &creations);
    EXPECT_STREQ(late.Name(), "fresh");

    // A job this node server did not create fails at once.
    api.delayJob(other, 3);
    api.clearCalls();
    const auto start = std::chrono::steady_clock::now();
    SimpleJob second;
    EXPECT_EQ(refusal([&] { fetchJob(api, jobNodeId(other).c_str(), second, &creations); }), "Unknown job");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // A single call shows that there was no second attempt, which the time limit alone would not
    // prove.
    EXPECT_EQ(api.calls().size(), 1u);

    // A job that never shows is given up once its creation is 10 s old
    // (here it was created 9.5 s ago: about five more attempts).
    creations.remember(fresh, nrVennicTest::localUser("alice"), "",
                       JobCreations::Clock::now() - std::chrono::milliseconds(9500));
    // At about a tenth of a second per attempt, 1000 lies far beyond the half second left, so the
    // age of the creation ends the loop.
    api.delayJob(fresh, 1000);
    api.clearCalls();
    SimpleJob third;
    EXPECT_EQ(refusal([&] { fetchJob(api, jobNodeId(fresh).c_str(), third, &creations); }), "Unknown job");
    // Two calls prove at least one retry; seven leave room for the first attempt, about five more
    // and some timing slack.
    EXPECT_GE(api.calls().size(), 2u);
    EXPECT_LE(api.calls().size(), 7u);
}

TEST(QueueNodeTree, NewJobCutsClientTextsToTheirFields)
{
    // 255 just fits, 256 is one too long and 300 is well over; all three must end at 255.
    for (size_t length : {255u, 256u, 300u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'u');
        SimpleJob job("name", text.c_str(), text.c_str(), text.c_str());
        EXPECT_EQ(std::strlen(job.User()), 255u);
        EXPECT_EQ(std::strlen(job.Computer()), 255u);
        EXPECT_EQ(std::strlen(job.VennicClientHostUUID), 255u);
        EXPECT_TRUE(job.Suspended());
        // The mask leaves out other flags, so only these two are required of a new job.
        EXPECT_EQ(job.Flags() & (NRJOB_SUSPENDED | NRJOB_ALLSERVERS), NRJOB_SUSPENDED | NRJOB_ALLSERVERS);
        EXPECT_STREQ(job.PluginName(), "empty");
    }
}

}  // namespace
