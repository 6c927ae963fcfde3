// The inbound streams: the manager's settings through "/" "info", a
// server's description and schedule, a server group's name and members.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nr_vennicException.h"
#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "stream_fake_api.h"

namespace {

using nrVennicTest::mac;
using nrVennicTest::refusal;
using nrVennicTest::setText;
using nrVennicTest::StreamFakeApi;

// Holds a manager with known settings and two requesters, one entitled to write and one not. Tests
// compare the settings afterwards and the recorded calls, which also show that a refused write
// sent nothing.
class StreamReaders : public ::testing::Test {
protected:
    void SetUp() override
    {
        nrVennic::qvAdminUsers.append("root");
        // Rights follow the verified name: it has to be in the list of administrators filled just
        // above.
        admin.verifiedName = "root";
        // A claim of "root" from a peer whose claims do not count.
        claimant.claimedName = "root";
        // The verified name "bob" is not in the list, so each write by this requester must end in
        // "Permission denied".
        claimant.verifiedName = "bob";
        // Comes before the single assignments below so that they have the last word on the values
        // the tables expect.
        api.useExampleSettings();
        api.settings.ServerLimit = 77;  // a field the stream never names
        setText(api.settings.DefaultMailServer, "mail.example.org");
        // The first five values are the log switches from error to the most detailed debug level,
        // the last is the maximum file size. They give the "1 1 1 0 0" in the rows that name no
        // log level.
        api.logSettings = {1, 1, 1, 0, 0, 4096};
    }
    void TearDown() override { nrVennic::qvAdminUsers.resize(0); }

    // Matches the start of a recorded call, because calls are recorded with their arguments behind
    // the name. It looks at everything since the last clearCalls, so a test clears the record
    // before the step it asks about.
    bool called(const std::string& op) const
    {
        const auto& calls = api.calls();
        return std::any_of(calls.begin(), calls.end(),
                           [&](const std::string& c) { return c.rfind(op, 0) == 0; });
    }

    StreamFakeApi api;
    nrVennic::Requester admin;
    nrVennic::Requester claimant;
};

// A retry count of 0 switches retrying off and keeps the stored count of 3; another number
// switches it on and is stored. Job handling depends on the days as well: "archive" gives 3 with 0
// days and 4 otherwise, "delete" gives 1 with 0 days and 2 otherwise, "leave" gives 0. Without
// days in the text the stored ones decide, so "archive" alone gives 4 from the stored 30.
TEST_F(StreamReaders, ManagerSettingsTable)
{
    struct Case {
        const char* text;
        // RetryFailedServers RetryCount TimeBetweenRetries MaxConcurrent
        // DontBlock DefJobHandling ArchiveDays DeleteDays mail | log switches
        const char* settings;
    } const cases[] = {
        {"<config/>", "1 3 30000 4 0 4 30 10 mail.example.org | 1 1 1 0 0"},
        {"<config><retryCount>0</retryCount></config>", "0 3 30000 4 0 4 30 10 mail.example.org | 1 1 1 0 0"},
        {"<config><retryCount>5</retryCount><timeBetweenRetriesMS>100</timeBetweenRetriesMS>"
         "<maxConcurrentJobs>-2</maxConcurrentJobs><forceSingleTaskProcessing>7</forceSingleTaskProcessing></config>",
         "1 5 100 -2 1 4 30 10 mail.example.org | 1 1 1 0 0"},
        {"<config><onJobCompletion>archive</onJobCompletion><archiveDays>0</archiveDays></config>",
         "1 3 30000 4 0 3 0 10 mail.example.org | 1 1 1 0 0"},
        {"<config><onJobCompletion>archive</onJobCompletion></config>",
         "1 3 30000 4 0 4 30 10 mail.example.org | 1 1 1 0 0"},
        {"<config><onJobCompletion>delete</onJobCompletion><deleteDays>0</deleteDays></config>",
         "1 3 30000 4 0 1 30 0 mail.example.org | 1 1 1 0 0"},
        {"<config><deleteDays>2</deleteDays><onJobCompletion>delete</onJobCompletion></config>",
         "1 3 30000 4 0 2 30 2 mail.example.org | 1 1 1 0 0"},
        {"<config><onJobCompletion>leave</onJobCompletion><mailServer></mailServer></config>",
         "1 3 30000 4 0 0 30 10  | 1 1 1 0 0"},
        {"<config><logLevel>debugX</logLevel></config>", "1 3 30000 4 0 4 30 10 mail.example.org | 1 1 1 1 1"},
        {"<config><logLevel>warning</logLevel></config>", "1 3 30000 4 0 4 30 10 mail.example.org | 1 1 0 0 0"},
        {"<config><logLevel>error</logLevel></config>", "1 3 30000 4 0 4 30 10 mail.example.org | 1 0 0 0 0"},
        {"<config><administrators>eve</administrators><mailServer>smtp.lan</mailServer></config>",
         "1 3 30000 4 0 4 30 10 smtp.lan | 1 1 1 0 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each row works on its own copy of the fixture's settings, so no row sees the changes of
        // the one before.
        StreamFakeApi fresh;
        fresh.settings = api.settings;
        fresh.logSettings = api.logSettings;
        nrVennic::readManagerConfig(fresh, c.text, admin);
        const tag_nrManagerConfigSetting& s = fresh.settings;
        const LogSettings& l = fresh.logSettings;
        char got[512];
        std::snprintf(got, sizeof got, "%d %d %u %d %d %u %u %u %s | %u %u %u %u %u", s.RetryFailedServers,
                      s.RetryCount, s.TimeBetweenRetries, s.MaxConcurrentAssignments, s.DontBlockTasks ? 1 : 0,
                      s.DefJobHandling, s.ArchiveDays, s.DeleteDays, s.DefaultMailServer, l.LogError, l.LogWarning,
                      l.LogInfo, l.LogDebug, l.LogDebugex);
        EXPECT_STREQ(got, c.settings);
        // These two fields are not in the text, so they survive only if the write starts from the
        // manager's current settings and changes just what is named.
        EXPECT_EQ(s.ServerLimit, 77);
        EXPECT_EQ(l.LogMaxFileSize, 4096u);
    }
}

TEST_F(StreamReaders, ManagerSettingsRefusals)
{
    struct Case {
        std::string text;
        // The requester is part of the row because the first refusal depends on who asks; that
        // text would be accepted from the administrator.
        const nrVennic::Requester* who;
        std::string refusal;
    } const cases[] = {
        {"<config><retryCount>1</retryCount></config>", &claimant, "Permission denied"},
        {"<info><config><retryCount>1</retryCount></config></info>", &admin, "XML syntax error"},
        {"<config><retryCount>1</retryCount>", &admin, "XML syntax error"},
        {"", &admin, "XML syntax error"},
        {"<config><onJobCompletion>Leave</onJobCompletion></config>", &admin,
         "Unknown job completion operation: Leave. Can't change"},
        {"<config><logLevel>verbose</logLevel></config>", &admin, "Unknown log level: verbose. Can't change log level"},
        {"<config><mailServer>" + std::string(256, 'm') + "</mailServer></config>", &admin,
         "Mail server name longer than 255 characters: " + std::string(256, 'm')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        api.clearCalls();
        // The words are matched with their case, so "Leave" is unknown though "leave" is valid,
        // and the root must be the config element itself, not info around it.
        EXPECT_EQ(refusal([&] { nrVennic::readManagerConfig(api, c.text.c_str(), *c.who); }), c.refusal);
        // Neither setter may run: the whole text is checked before anything is sent, so a bad
        // value can't leave a write half done.
        EXPECT_FALSE(called("SetManagerConfig"));
        EXPECT_FALSE(called("SetManagerLogConfig"));
    }
    // 255 characters fit the field with its terminator.
    const std::string longest = "<config><mailServer>" + std::string(255, 'm') + "</mailServer></config>";
    nrVennic::readManagerConfig(api, longest.c_str(), admin);
    EXPECT_EQ(std::string(api.settings.DefaultMailServer), std::string(255, 'm'));
}

TEST_F(StreamReaders, ManagerSettingsSendFailures)
{
    // Applies to one call only. The second write below therefore gets its manager settings through
    // and fails at the log settings.
    api.failNext("SetManagerConfig");
    EXPECT_EQ(refusal([&] { nrVennic::readManagerConfig(api, "<config><retryCount>9</retryCount></config>", admin); }),
              "SetManagerConfig failed");
    EXPECT_FALSE(called("SetManagerLogConfig"));
    api.failNext("SetManagerLogConfig");
    EXPECT_EQ(refusal([&] {
                  nrVennic::readManagerConfig(api, "<config><retryCount>9</retryCount><logLevel>debug</logLevel></config>",
                                              admin);
              }),
              "SetManagerLogConfig failed");
    EXPECT_EQ(api.settings.RetryCount, 9) << "the settings sent first stay in force";
    // The order is manager settings first, log settings second, with no undo: after this failure
    // the retry count is 9 while the debug switch keeps its old value.
    EXPECT_EQ(api.logSettings.LogDebug, 0u);
}

TEST_F(StreamReaders, ManagerSettingsRoundTrip)
{
    // The "config" element of a read, sent back alone, changes nothing.
    VennicStr info;
    nrVennic::writeManagerInfo(api, info);
    std::string text = info.c_str();
    // The element is cut out with both of its tags because the reader refuses the surrounding info
    // element as a root.
    const size_t from = text.find("<config>");
    const size_t to = text.find("</config>") + std::strlen("</config>");
    const tag_nrManagerConfigSetting before = api.settings;
    const LogSettings logBefore = api.logSettings;
    nrVennic::readManagerConfig(api, text.substr(from, to - from).c_str(), admin);
    // Comparing the whole structures also covers the fields that the text does not carry.
    EXPECT_EQ(std::memcmp(&before, &api.settings, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&logBefore, &api.logSettings, sizeof logBefore), 0);
}

TEST_F(StreamReaders, ServerDescription)
{
    api.addServer("render01", 1, 1);
    nrVennic::SimpleServer server;
    // The handle is what links this object to the fake's server, whose description is checked
    // below.
    server.SetHandle(api.servers[0].handle);

    EXPECT_EQ(refusal([&] { nrVennic::readServerDescription(server, api, "<info><description>x</description></info>", claimant); }),
              "Permission denied");
    api.clearCalls();
    // Other elements, such as the name, are passed over: a server can't be renamed this way.
    nrVennic::readServerDescription(server, api, "<info><name>other</name></info>", admin);
    EXPECT_TRUE(api.calls().empty()) << "no description, no manager call";

    // The entity is decoded on the way in, so the manager receives a plain ampersand. The
    // description may stand inside info, as here, or be the root itself, as in the next call.
    nrVennic::readServerDescription(server, api, "<info><description>Render &amp; co</description></info>", admin);
    EXPECT_EQ(api.servers[0].description, "Render & co");
    nrVennic::readServerDescription(server, api, "<description>bare</description>", admin);
    EXPECT_EQ(api.servers[0].description, "bare");

    api.failNext("SetServerDescription");
    EXPECT_EQ(refusal([&] { nrVennic::readServerDescription(server, api, "<description>z</description>", admin); }),
              "SetServerDescription failed");
}

TEST_F(StreamReaders, ServerSchedule)
{
    nrVennic::SimpleServer server;
    server.SetHandle(mac(1));
    tag_QvlSrvSchedule start{};
    for (int day = 0; day < kScheduleDays; ++day)
        start.Days[day] = 100u + static_cast<uint32_t>(day);
    start.AttPriority = 5;
    server.SetSchedule(start);

    // Values fill the days from the first on. An eighth value is dropped, days without a value
    // keep their mask, text that is no number gives 0, and -1 becomes 4294967295. Unlike a
    // description, a schedule inside an info element is not found.
    struct Case {
        const char* text;
        const char* masks;
    } const cases[] = {
        {"<schedule>1,2,3,4,5,6,7,8</schedule>", "1 2 3 4 5 6 7"},
        {"<schedule>1,2,3</schedule>", "1 2 3 103 104 105 106"},
        {"<schedule>x,16777215,-1</schedule>", "0 16777215 4294967295 103 104 105 106"},
        {"<schedule></schedule>", "100 101 102 103 104 105 106"},
        {"<other/>", "100 101 102 103 104 105 106"},
        {"<info><schedule>1,2</schedule></info>", "100 101 102 103 104 105 106"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        api.clearCalls();
        // Cleared so that a row can't pass on the schedule sent by the row before.
        api.lastSchedule = {};
        // All rows share one server object. The second row expects 103 to 106 after the first has
        // sent 1 to 7, so the reader must not write the new masks back into the server. A text
        // without a usable schedule still sends the old one.
        nrVennic::readServerSchedule(server, api, c.text, admin);
        char got[256];
        const uint32_t* d = api.lastSchedule.Days;
        std::snprintf(got, sizeof got, "%u %u %u %u %u %u %u", d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
        EXPECT_STREQ(got, c.masks);
        EXPECT_EQ(api.lastSchedule.AttPriority, 5);
        EXPECT_TRUE(called("RequestControl"));
        EXPECT_EQ(api.calls().back(), "GrantControl 1") << "control is given back";
    }

    api.clearCalls();
    EXPECT_EQ(refusal([&] { nrVennic::readServerSchedule(server, api, "<schedule>1</schedule>", claimant); }),
              "Permission denied");
    // The permission check comes before the request for control, so a refused requester causes no
    // manager call at all.
    EXPECT_TRUE(api.calls().empty());

    api.refuseControl = true;
    EXPECT_EQ(refusal([&] { nrVennic::readServerSchedule(server, api, "<schedule>1</schedule>", admin); }),
              "Control pending. Requesting control, please try again in a minute");
    // Without control the schedule must not be sent; the caller is told to try again instead of
    // being kept waiting.
    EXPECT_FALSE(called("SetServerSchedule"));
    api.refuseControl = false;

    api.clearCalls();
    api.failNext("SetServerSchedule");
    EXPECT_EQ(refusal([&] { nrVennic::readServerSchedule(server, api, "<schedule>1</schedule>", admin); }),
              "SetServerSchedule failed");
    // Control is given back on the failure path too; otherwise a failed write would leave the
    // manager under this program's control.
    EXPECT_EQ(api.calls().back(), "GrantControl 1");
}

class GroupWrites : public StreamReaders {
protected:
    void SetUp() override
    {
        // The base part comes first: it fills the list of administrators, without which each write
        // here would be denied.
        StreamReaders::SetUp();
        api.addServer("s1", 1, 1).handle = mac(1);
        api.addServer("s2", 1, 2).handle = mac(2);
        // Two servers share the name "twin" and differ only in their handles, 3 and 4, so the
        // tests can tell which of them a name picks.
        api.addServer("twin", 1, 3).handle = mac(3);
        api.addServer("twin", 1, 4).handle = mac(4);
        // "retired" is a member whose handle belongs to none of the servers above, so a list of
        // server names can neither add nor remove it.
        api.fullGroups = {{"farm", {{mac(1), "s1"}, {mac(9), "retired"}}}, {"lab", {}}};
    }
    // Loads the groups afresh for each write, then drops the calls made by the load so that
    // called() sees only those of the write. An empty result means the write was accepted.
    std::string write(const char* nodeId, const char* text)
    {
        nrVennic::ServerGroups groups(api);
        api.clearCalls();
        return refusal([&] { nrVennic::readServerGroupInfo(groups, api, nodeId, text, admin); });
    }
    // Gives each member as its name and the last byte of its handle, in stored order, such as
    // "s1/1,retired/9". A group that does not exist gives the same empty string as one without
    // members.
    std::string members(const char* group)
    {
        std::string out;
        for (const auto& g : api.fullGroups)
            if (g.name == group)
                for (const auto& [handle, name] : g.members)
                    out += (out.empty() ? "" : ",") + name + "/" + std::to_string(handle.mac[5]);
        return out;
    }
};

TEST_F(GroupWrites, RenameAndMembers)
{
    // A group may be given the name it already has; that is not a clash with itself. With no
    // servers element the members stay as they are.
    EXPECT_EQ(write("/servergroups/farm", "<info><name>farm</name></info>"), "");
    EXPECT_EQ(members("farm"), "s1/1,retired/9");

    EXPECT_EQ(write("/servergroups/farm", "<info><servers>twin,s2</servers></info>"), "");
    EXPECT_EQ(members("farm"), "retired/9,twin/3,s2/2")
        << "listed members go, unlisted stay, a shared name adds the first server";

    // An empty servers element is an instruction, unlike a missing one: it removes every member
    // that is a listed server and leaves only "retired".
    EXPECT_EQ(write("/servergroups/farm", "<info><servers></servers></info>"), "");
    EXPECT_EQ(members("farm"), "retired/9");

    // One text can change both name and members. The steps build on each other, so the next write
    // has to address the group as "lab two".
    EXPECT_EQ(write("/servergroups/lab", "<info><name>lab two</name><servers>s1</servers></info>"), "");
    EXPECT_EQ(members("lab two"), "s1/1");
    EXPECT_TRUE(called("SetServerGroups"));

    // The name element is accepted as the root, without info around it.
    EXPECT_EQ(write("/servergroups/lab two", "<name></name>"), "");
    EXPECT_EQ(members(""), "s1/1") << "an empty name is accepted";
}

TEST_F(GroupWrites, Refusals)
{
    // Names between commas are taken literally: "s1,,s2" contains an empty name and "s1, s2" a
    // name with a leading blank, and both are refused as unknown.
    struct Case {
        const char* nodeId;
        const char* text;
        const char* refusal;
    } const cases[] = {
        {"/servergroups/farm", "<info><name>lab</name></info>", "Server group lab already exists"},
        {"/servergroups/farm", "<info><servers>s1,,s2</servers></info>", "Unknown server: ''"},
        {"/servergroups/farm", "<info><servers>s1, s2</servers></info>", "Unknown server: ' s2'"},
        {"/servergroups/farm", "<info><name>x</name>", "XML syntax error"},
        {"/servergroups/none", "<info/>", "Unknown server group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(write(c.nodeId, c.text), c.refusal);
        EXPECT_FALSE(called("SetServerGroups"));
        // s1 and s2 are valid names in the refused lists, yet the members are unchanged, so all
        // names have to be resolved before the group is touched.
        EXPECT_EQ(members("farm"), "s1/1,retired/9");
    }

    // The group went away between the load of the tree and the write.
    nrVennic::ServerGroups groups(api);
    // Removes "farm", the first entry, from the manager only. The loaded tree still has it, so the
    // write passes the tree lookup and fails at the second one, with a different message from that
    // of a group the tree never had.
    api.fullGroups.erase(api.fullGroups.begin());
    EXPECT_EQ(refusal([&] { nrVennic::readServerGroupInfo(groups, api, "/servergroups/farm", "<info/>", admin); }),
              "Server Group not found");

    nrVennic::ServerGroups again(api);
    // Called directly because write() always passes the administrator. "lab" still exists, so the
    // requester is the only reason for the refusal.
    EXPECT_EQ(refusal([&] { nrVennic::readServerGroupInfo(again, api, "/servergroups/lab", "<info/>", claimant); }),
              "Permission denied");
}

}  // namespace
