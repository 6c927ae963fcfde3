// Queue operations: rights, queue control and the job state table, over an
// in-memory queue.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "fake_manager_api.h"
#include "queue_test_helpers.h"
#include "nr_vennicMessages.h"
#include "nr_vennicQueueOps.h"
#include "test_support.h"

namespace {

using namespace nrVennic;
using nrVennicTest::FakeManagerApi;
using nrVennicTest::localUser;
using nrVennicTest::refusal;
using nrVennicTest::remoteClaim;

// Each test gets a fresh fake manager and an empty creator table, but the administrator list is a
// global that outlives the fixture, so it is set before and emptied after every test.
class QueueOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starting from a new list drops any name left in the global, so root and ops are the
        // whole list.
        qvAdminUsers = UserList();
        qvAdminUsers.append("root");
        qvAdminUsers.append("ops");
    }
    void TearDown() override { qvAdminUsers = UserList(); }

    FakeManagerApi api;
    JobCreations creations;
};

TEST_F(QueueOperations, RightsGoByTheVerifiedNameOrACountedClaim)
{
    // The verified name stays www-data; alice is only claimed, and it is claimCounts that lets the
    // claim stand in for the verified name.
    Requester trustedProxy = localUser("www-data");
    trustedProxy.claimedName = "alice";
    trustedProxy.claimCounts = true;

    struct Case {
        const char* what;
        Requester requester;
        bool owner;  // of alice's job
        bool admin;
    } cases[] = {
        {"the owner", localUser("alice"), true, false},
        {"an administrator", localUser("ops"), false, true},
        {"another user", localUser("bob"), false, false},
        {"an administrator's name in another case", localUser("Root"), false, false},
        {"a remote claim of root", remoteClaim("root", "10.0.0.9"), false, false},
        {"a remote claim of the owner", remoteClaim("alice", "10.0.0.9"), false, false},
        {"a trusted proxy claiming alice", trustedProxy, true, false},
    };
    // Job 7 is not remembered in creations here, so ownership has to come from the names alone.
    // The "Root" row shows that administrator names are compared with case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ownsJob(c.requester, "alice", 7, &creations), c.owner);
        EXPECT_EQ(isAdministrator(c.requester), c.admin);
    }
}

TEST_F(QueueOperations, AnUncountedClaimOwnsOnlyWhatItCreatedFromTheSameAddress)
{
    // A new job carries the counted name, else the verified one, else the
    // anonymous name, never the bare claim.
    Requester proxy = localUser("www-data");
    proxy.claimedName = "alice";
    proxy.claimCounts = true;
    EXPECT_EQ(proxy.newJobUser(), "alice");
    proxy.claimCounts = false;
    // Only the flag has changed since the check above: the same claim of alice now gives way to
    // the verified www-data.
    EXPECT_EQ(proxy.newJobUser(), "www-data");
    const Requester creator = remoteClaim("carol", "10.0.0.9");
    EXPECT_EQ(creator.newJobUser(), "nobody");
    Requester elsewhere = creator;
    elsewhere.anonymousUser = "guest";
    EXPECT_EQ(elsewhere.newJobUser(), "guest");

    // The anonymous job belongs to the peer that made it, by address and
    // claim, and to nobody else of that name.
    creations.remember(7, creator);
    EXPECT_TRUE(ownsJob(creator, "nobody", 7, &creations));
    EXPECT_FALSE(ownsJob(remoteClaim("carol", "10.0.0.10"), "nobody", 7, &creations));
    EXPECT_FALSE(ownsJob(remoteClaim("dave", "10.0.0.9"), "nobody", 7, &creations));
    EXPECT_FALSE(ownsJob(localUser("nobody", 65534), "nobody", 7, &creations));
    EXPECT_FALSE(ownsJob(creator, "nobody", 8, &creations));

    // An unverified maker on this host has no uid: no peer matches it.
    Requester unverifiedLocal = remoteClaim("carol", "127.0.0.1");
    unverifiedLocal.local = true;
    creations.remember(9, unverifiedLocal);
    EXPECT_FALSE(ownsJob(unverifiedLocal, "nobody", 9, &creations));

    // A claim of another name from the maker's own address gains nothing
    // over a verified maker's job.
    const Requester root = localUser("root", 0);
    creations.remember(10, root);
    // The job's user and the claim are both root, but the verified maker was root with uid 0 and
    // this peer is mallory with uid 1001.
    Requester claimingRoot = localUser("mallory", 1001);
    claimingRoot.claimedName = "root";
    EXPECT_FALSE(ownsJob(claimingRoot, "root", 10, &creations));
    EXPECT_TRUE(ownsJob(root, "root", 10, &creations));
}

// The creator facts go into the job folder's ".creator" file and come back
// from it; control characters in a claim cannot add lines of their own.
TEST_F(QueueOperations, CreatorFactsAreKeptInTheJobFolder)
{
    qvtest::ScratchDir jobs{"creators"};
    // The folder name starts with the job id as eight hex digits, which is how load() can tell
    // whose facts it reads: 0000002A is job 42.
    const std::string folder = jobs.path() + "/0000002A shot";
    // The second folder, for job 0x2B, gets no ".creator" file. The quotes keep the space in each
    // folder name from splitting the path.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + folder + "' '" + jobs.path() + "/0000002B bare'"), 0);
    // Written raw, this claim would add the lines "uid=0" and "counted=1" to the file, which would
    // turn an unverified maker into a counted one with root's uid.
    Requester creator = remoteClaim("carol\nuid=0\ncounted=1", "10.0.0.9");
    ASSERT_TRUE(creations.remember(42, creator, folder));
    // A folder that does not exist: the facts stay in memory only.
    EXPECT_FALSE(creations.remember(7, localUser("alice", 61001), jobs.path() + "/00000007 x"));
    EXPECT_TRUE(creations.facts(7).has_value());

    // A second, empty table plays the part of a restarted process: all it knows about job 42 has
    // to come from the disk.
    JobCreations restarted;
    // The count covers jobs with readable facts, so the bare folder does not add to it.
    EXPECT_EQ(restarted.load(jobs.path() + "/"), 1);
    const std::optional<CreatorFacts> facts = restarted.facts(42);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->user, "nobody");
    // The claim comes back with its line breaks, so they are encoded in the file and not dropped.
    // Ownership depends on that, as the claim is compared again below.
    EXPECT_EQ(facts->claim, creator.claimedName);
    EXPECT_FALSE(facts->hasUid);
    EXPECT_FALSE(facts->counted);
    EXPECT_EQ(facts->address, "10.0.0.9");
    EXPECT_TRUE(ownsJob(creator, "nobody", 42, &restarted));
    EXPECT_FALSE(restarted.facts(0x2B).has_value());

    // A malformed file is no facts at all.
    for (const char* text : {"user=a\n", "user=a\nclaim=b\nverified=\nuid=x\naddress=c\ncounted=0\n",
                             "user=a\nclaim=%G1\nverified=\nuid=\naddress=c\ncounted=0\n"}) {
        // The first text lacks most of the keys, the second has a uid that is no number, and the
        // third has an escape, %G1, whose G is no hex digit.
        CreatorFacts parsed;
        EXPECT_FALSE(CreatorFacts::parse(text, parsed)) << text;
    }
    CreatorFacts verified = CreatorFacts::of(localUser("alice", 61001));
    CreatorFacts back;
    // This round trip goes through the text form alone, without a folder, and shows that a
    // verified maker keeps both name and uid.
    ASSERT_TRUE(CreatorFacts::parse(verified.text(), back));
    EXPECT_TRUE(back.hasUid);
    EXPECT_EQ(back.uid, 61001u);
    EXPECT_EQ(back.verified, "alice");
    EXPECT_TRUE(back.named());
}

// An unfinished job is due once its maker has had no connection for the
// whole wait; a connection of the maker (as its owner) starts the wait
// again, one of anybody else does not.
TEST_F(QueueOperations, AnUnfinishedJobIsDueOnceItsMakerIsGoneLongEnough)
{
    using Clock = JobCreations::Clock;
    const Requester alice = localUser("alice", 61001);
    const Requester remote = remoteClaim("carol", "10.0.0.9");
    creations.remember(1, alice);
    creations.remember(2, remote);
    // The time is passed into each call as an offset from t0, so ten-minute waits are tested
    // without sleeping.
    const Clock::time_point t0 = Clock::now();
    const auto wait = std::chrono::minutes(10);
    Requester aliceElsewhere = localUser("alice", 61001);
    // Same name and uid at a different address: a verified maker is recognised by account, not by
    // where the connection comes from.
    aliceElsewhere.peerAddress = "10.77.0.1";
    EXPECT_TRUE(creations.makersGone({alice, remote}, wait, t0).empty());
    // Both gone from now on.
    EXPECT_TRUE(creations.makersGone({localUser("bob", 61002)}, wait, t0 + std::chrono::minutes(1)).empty());
    // The wait runs from the first call that misses the maker, at minute 1, not from the last one
    // that saw it at t0. At minute 10 only nine minutes have passed, so nothing is due yet.
    EXPECT_TRUE(creations.makersGone({}, wait, t0 + std::chrono::minutes(10)).empty());
    // alice comes back (at another address of the host) at 11:00, when
    // carol's job is due: alice's wait starts again.
    EXPECT_EQ(creations.makersGone({aliceElsewhere}, wait, t0 + std::chrono::minutes(11)),
              (std::vector<unsigned int>{2}));
    // A due job is reported again on every call until it is marked finished. This is also the
    // first call that misses alice again, so her wait now runs from minute 15.
    EXPECT_EQ(creations.makersGone({}, wait, t0 + std::chrono::minutes(15)), (std::vector<unsigned int>{2}));
    creations.markFinished(2);
    // Job 2 has dropped out as finished, and job 1 has waited five of its ten minutes.
    EXPECT_TRUE(creations.makersGone({}, wait, t0 + std::chrono::minutes(20)).empty());
    // From minute 15 to 25 is exactly the wait, which is already enough to be due.
    EXPECT_EQ(creations.makersGone({}, wait, t0 + std::chrono::minutes(25)), (std::vector<unsigned int>{1}));
}

TEST_F(QueueOperations, TrustSettingsNameAccountsAndAddresses)
{
    TrustSettings trust;
    // Blanks around a name are trimmed and empty items dropped. An empty item kept in the list
    // would equal the empty name of an unverified requester.
    trust.trustedProxyUsers = TrustSettings::splitList(" www-data ,cgi,,");
    trust.trustedClientHosts = TrustSettings::splitList("10.0.0.5");
    EXPECT_EQ(trust.trustedProxyUsers, (std::vector<std::string>{"www-data", "cgi"}));
    EXPECT_TRUE(TrustSettings::splitList("").empty());

    // A verified name is looked up among the proxy users, with case; a requester with no verified
    // name is judged by its address. With neither, the claim does not count.
    struct Case {
        const char* verified;
        const char* address;
        bool counts;
    } cases[] = {
        {"www-data", "127.0.0.1", true}, {"cgi", "::1", true},          {"", "10.0.0.5", true},
        {"alice", "127.0.0.1", false},   {"", "10.0.0.6", false},       {"", "", false},
        {"WWW-DATA", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verified) + "@" + c.address);
        EXPECT_EQ(trust.claimCounts(c.verified, c.address), c.counts);
    }
    EXPECT_FALSE(TrustSettings().claimCounts("root", "127.0.0.1")) << "nothing is trusted by default";

    // An IPv4 address mapped into IPv6 is cut down to its dotted form, whatever the case of the
    // prefix, so that it can match an entry such as 10.0.0.5.
    EXPECT_EQ(plainAddress("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(plainAddress("::FFFF:127.0.0.1"), "127.0.0.1");
    // What follows the prefix here is not a dotted IPv4 address, so the text stays whole.
    EXPECT_EQ(plainAddress("::ffff:1:2"), "::ffff:1:2");
    EXPECT_EQ(plainAddress("fe80::1"), "fe80::1");
}

TEST_F(QueueOperations, DeletingAJobNeedsOwnerOrAdministratorAndQueueControl)
{
    const unsigned int handle = api.addJob("j", "alice");
    SimpleJob job;
    ASSERT_TRUE(api.load(handle, job));

    // refusal() gives the text of the refusal, and an empty string when the call went through.
    EXPECT_EQ(refusal([&] { deleteJob(job, api, localUser("bob"), &creations); }), "Permission denied");
    EXPECT_EQ(api.controlRequests, 0) << "a refused user never asks for control";

    api.refuseControl = true;
    EXPECT_EQ(refusal([&] { deleteJob(job, api, localUser("alice"), &creations); }),
              "Control pending. Requesting control, please try again in a minute");
    // Control was never obtained, so there is nothing to give back, and the job is still in the
    // queue.
    EXPECT_EQ(api.controlGrants, 0);
    EXPECT_EQ(api.jobs.count(handle), 1u);

    // The insisting request granted: control goes back before the refusal.
    api.grantInsisting = true;
    EXPECT_EQ(refusal([&] { deleteJob(job, api, localUser("alice"), &creations); }),
              "Control pending. Requesting control, please try again in a minute");
    EXPECT_FALSE(api.controlHeld);
    // The caller is told to try again even though the insisting request got control. The count
    // going from 0 to 1 shows it was handed back and not kept for the retry.
    EXPECT_EQ(api.controlGrants, 1);

    api.refuseControl = false;
    // ops passes the rights check as an administrator, so this refusal comes from the manager call
    // itself. The failure applies to one call: the next delete succeeds.
    api.failNext("DeleteJob");
    EXPECT_EQ(refusal([&] { deleteJob(job, api, localUser("ops"), &creations); }), "DeleteJob failed");
    EXPECT_FALSE(api.controlHeld) << "control goes back after a failed change";

    EXPECT_EQ(refusal([&] { deleteJob(job, api, localUser("alice"), &creations); }), "");
    EXPECT_EQ(api.jobs.count(handle), 0u);
    EXPECT_FALSE(api.controlHeld);
}

TEST_F(QueueOperations, ServersAndGroupsNeedAnAdministrator)
{
    api.addServer("web1", 1, 1);
    api.groups = {"render"};
    SimpleServer server;
    fetchServer(api, "web1", server, false);
    EXPECT_EQ(refusal([&] { deleteServer(server, api, localUser("alice")); }), "Permission denied");
    EXPECT_EQ(refusal([&] { deleteServer(server, api, localUser("root")); }), "");
    EXPECT_TRUE(api.servers.empty());

    ServerGroups groups(api);
    EXPECT_EQ(refusal([&] { createServerGroup(groups, api, "gpu", localUser("alice")); }), "Permission denied");
    // Clearing the record first makes the zero check below speak for the duplicate request alone.
    api.clearCalls();
    // A duplicate name is found before control is asked for, so it does not disturb whoever holds
    // the queue.
    EXPECT_EQ(refusal([&] { createServerGroup(groups, api, "render", localUser("root")); }),
              "Server Group render already exists");
    EXPECT_EQ(api.controlRequests, 0);
    EXPECT_EQ(refusal([&] { createServerGroup(groups, api, "gpu", localUser("root")); }), "");
    EXPECT_EQ(api.groups, (std::vector<std::string>{"render", "gpu"}));

    // The table is built anew so that it starts from the groups as they stand now, render and gpu.
    ServerGroups again(api);
    EXPECT_EQ(refusal([&] { removeServerGroup(again, api, "/servergroups/render", localUser("bob")); }),
              "Permission denied");
    // The group is named by the last part of the path. An unknown one is refused, and control must
    // not stay held afterwards.
    EXPECT_EQ(refusal([&] { removeServerGroup(again, api, "/servergroups/none", localUser("root")); }),
              "Unknown server group");
    EXPECT_FALSE(api.controlHeld);
    EXPECT_EQ(refusal([&] { removeServerGroup(again, api, "/servergroups/render", localUser("root")); }), "");
    EXPECT_EQ(api.groups, (std::vector<std::string>{"gpu"}));
}

TEST_F(QueueOperations, ChangeJobStateFollowsTheStateTable)
{
    // The manager call each (current state, request) makes; "" for none.
    struct Case {
        // A raw state number, so that a row can also use 9, which has no name in the table.
        unsigned short current;
        const char* requested;
        const char* call;
    } cases[] = {
        {JOBSTATE_COMPLETE, "suspended", ""},
        {JOBSTATE_COMPLETE, "waiting", "RestartJob"},
        {JOBSTATE_COMPLETE, "restarting", "RestartJob"},
        {JOBSTATE_NOTSTARTED, "suspended", "SuspendJob 1"},
        {JOBSTATE_ACTIVE, "waiting", ""},
        {JOBSTATE_ACTIVE, "restarting", "RestartJob"},
        {JOBSTATE_IDLE, "suspended", "SuspendJob 1"},
        {JOBSTATE_SUSPENDED, "suspended", ""},
        {JOBSTATE_SUSPENDED, "waiting", "SuspendJob 0"},
        {JOBSTATE_SUSPENDED, "restarting", "RestartJob"},
        // Set waiting, a failed job is tried again.
        {JOBSTATE_FAILED, "waiting", "SuspendJob 0"},
        {JOBSTATE_FAILED, "suspended", "SuspendJob 1"},
        {JOBSTATE_FAILED, "restarting", "RestartJob"},
        {JOBSTATE_ACTIVE, "Waiting", ""},
        {9, "waiting", ""},
        {JOBSTATE_ACTIVE, "archived", "ArchiveJob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " -> " + c.requested);
        // A queue of its own for each row keeps one row's calls and state changes out of the next.
        FakeManagerApi queue;
        const unsigned int handle = queue.addJob("j", "alice", c.current);
        SimpleJob job;
        ASSERT_TRUE(queue.load(handle, job));
        // Loading the job may have left calls in the record; from here on it holds only what
        // changeJobState makes.
        queue.clearCalls();
        // Rows without a manager call must still end without a refusal: an unknown state or the
        // miscased "Waiting" is passed over silently. alice owns the job by name, so no creator
        // table is needed.
        EXPECT_EQ(refusal([&] { changeJobState(job, queue, c.requested, localUser("alice"), nullptr); }), "");
        std::string made;
        // State reads and control traffic are skipped, and the remaining call is cut to its first
        // word. SuspendJob also keeps its last argument, since 1 suspends and 0 resumes.
        for (const std::string& call : queue.calls())
            if (call.rfind("GetJobState", 0) != 0 && call.rfind("RequestControl", 0) != 0 &&
                call.rfind("GrantControl", 0) != 0)
                made = call.substr(0, call.find(' ')) +
                       (call.rfind("SuspendJob", 0) == 0 ? call.substr(call.rfind(' ')) : "");
        EXPECT_EQ(made, c.call);
    }
}

TEST_F(QueueOperations, ChangeJobStateRefusals)
{
    // From suspended, a request for waiting leads to SuspendJob, which the last check below needs
    // in order to fail there.
    const unsigned int handle = api.addJob("j", "alice", JOBSTATE_SUSPENDED);
    SimpleJob job;
    ASSERT_TRUE(api.load(handle, job));
    EXPECT_EQ(refusal([&] { changeJobState(job, api, "archived", localUser("bob"), nullptr); }),
              "Permission denied");
    api.failNext("GetJobState");
    api.clearCalls();
    EXPECT_EQ(refusal([&] { changeJobState(job, api, "waiting", localUser("alice"), nullptr); }),
              "GetJobState failed");
    // The single call is the failed state read, so control has not been requested at that point
    // either.
    EXPECT_EQ(api.calls().size(), 1u) << "no change without the current state";
    api.failNext("SuspendJob");
    EXPECT_EQ(refusal([&] { changeJobState(job, api, "waiting", localUser("alice"), nullptr); }),
              "SuspendJob failed");
}

TEST_F(QueueOperations, ArchivedJobsNeedTheirOwnerOrAnAdministrator)
{
    const unsigned int handle = api.addJob("old", "alice");
    // The flag is set straight in the fake's job table, which spares the test an archiving call.
    api.jobs[handle].archived = true;
    EXPECT_EQ(refusal([&] { unarchiveJobFor(api, handle, localUser("bob"), &creations); }), "Permission denied");
    EXPECT_EQ(refusal([&] { deleteArchivedJobFor(api, handle, localUser("bob"), &creations); }),
              "Permission denied");
    EXPECT_EQ(refusal([&] { unarchiveJobFor(api, handle, localUser("alice"), &creations); }), "");
    EXPECT_FALSE(api.jobs[handle].archived);
    // The successful restore above cleared the flag, so the job is archived again before the
    // delete is tried.
    api.jobs[handle].archived = true;
    EXPECT_EQ(refusal([&] { deleteArchivedJobFor(api, handle, localUser("ops"), &creations); }), "");
    EXPECT_EQ(api.jobs.count(handle), 0u);
}

}  // namespace
