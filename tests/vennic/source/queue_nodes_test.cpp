// The queue's node tree as served: children, metadata dispatch, node
// creation and deletion, and the attachment path, over an in-memory queue.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <functional>

#include "command_job.h"
#include "fake_manager_api.h"
#include "queue_test_helpers.h"
#include "nr_vennicJobStreams.h"
#include "nr_vennicMessages.h"
#include "nr_vennicQueueNodes.h"
#include "test_support.h"
#include "../vennic_names.h"

namespace {

using namespace nrVennic;
using nrVennicTest::FakeManagerApi;
using nrVennicTest::refusal;

Requester local(const char* name, uid_t uid = 1000)
{
    return nrVennicTest::localUser(name, uid);
}


std::vector<std::string> items(const VennicStrList& list)
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < list.size(); ++i)
        out.push_back(list.getStr(i));
    return out;
}

int filesIn(const std::string& dir)
{
    int count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

class QueueNodesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvAdminUsers = UserList();
        qvAdminUsers.append("root");
    }
    void TearDown() override { qvAdminUsers = UserList(); }

    std::string create(const char* name, const Requester& who, VennicStr& id, int type = NODE_JOB)
    {
        return refusal([&] { nodes.createNode("/jobs", name, type, id, who); });
    }

    qvtest::ScratchDir temp{"nodes"};
    FakeManagerApi api;
    QueueNodes nodes{api, {"/jobs/", temp.path()}};
};

TEST_F(QueueNodesTest, ChildrenOfEachList)
{
    const unsigned int queued = api.addJob("queued", "alice");
    const unsigned int old = api.addJob("old", "alice");
    api.jobs[old].archived = true;
    api.addServer("web1", 1, 1);
    api.groups = {"render"};

    struct Case {
        const char* node;
        std::vector<std::string> ids;
        std::vector<std::string> names;
    } cases[] = {
        {"/", {"/servers", "/jobs", "/archive", "/servergroups"}, {"Servers", "Jobs", "Archive", "Server Groups"}},
        {"/jobs", {std::to_string(queued)}, {"queued"}},
        {"/archive", {std::to_string(old)}, {"old"}},
        {"/servers", {"web1"}, {"web1"}},
        {"/servergroups", {"/servergroups/render"}, {"render"}},
        {"web1", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        VennicStrList ids, names;
        nodes.getChildren(c.node, ids, names);
        EXPECT_EQ(items(ids), c.ids);
        EXPECT_EQ(items(names), c.names);
    }

    api.failNext("GetJobWList");
    VennicStrList ids, names;
    EXPECT_EQ(refusal([&] { nodes.getChildren("/jobs", ids, names); }), "GetJobWList failed");
    EXPECT_EQ(ids.size(), 0u);

    VennicStr name;
    nodes.getDisplayName(std::to_string(queued).c_str(), name);
    EXPECT_STREQ(name.c_str(), "queued");
    nodes.getDisplayName("nosuch", name);
    EXPECT_STREQ(name.c_str(), "nosuch");
    EXPECT_EQ(refusal([&] { nodes.getDisplayName("/servergroupsX", name); }), "Unknown server group");
}

TEST_F(QueueNodesTest, MetadataDispatchRefusals)
{
    const std::string job = std::to_string(api.addJob("j", "alice", JOBSTATE_ACTIVE));
    struct Case {
        const char* node;
        const char* stream;
        bool write;
        const char* expected;
    } cases[] = {
        {"/servergroups", "info", false, "Node does not have metadata"},
        {"/servergroups", "info", true, "Node does not accept metadata"},
        {"/jobs", "info", true, "Node does not accept metadata"},
        {"/archive", "x", true, "Node does not accept metadata"},
        {"/", "config", false, "Unknown metadata stream"},
        {"/servers", "list", false, "Unknown metadata stream"},
        {job.c_str(), "tasks", true, "Unknown metadata stream"},
        {job.c_str(), "bogus", false, "Unknown metadata stream"},
        {"999", "bogus", false, "Unknown job"},
        {"nosuch", "schedule", false, "Server not found"},
        {"nosuch", "bogus", true, "Server not found"},
        {"/servergroups/g", "name", false, "Unknown metadata stream"},
        {"/Jobs", "info", false, "Invalid node ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.stream + (c.write ? " write" : " read"));
        VennicStr data("kept");
        if (c.write)
            EXPECT_EQ(refusal([&] { nodes.setMetaData(c.node, c.stream, "", local("alice")); }), c.expected);
        else
            EXPECT_EQ(refusal([&] { nodes.getMetaData(c.node, c.stream, "", data); }), c.expected);
        EXPECT_STREQ(data.c_str(), "kept");
    }

    VennicStr state;
    nodes.getMetaData(job.c_str(), "state", "", state);
    EXPECT_STREQ(state.c_str(), "active");

    VennicStrList names;
    nodes.queryMetaDataSupport(job.c_str(), names);
    nodes.queryMetaDataSupport("web1", names);
    nodes.queryMetaDataSupport("/jobs", names);
    EXPECT_EQ(items(names), (std::vector<std::string>{"info", "state", "details", "xmlDetails", "tasks", "info"}));
}

// Reading a job's streams asks the manager for the job's record only (and
// a slice of its details for the details streams): never the whole job,
// whose task rows a job of a million tasks counts by the million, nor its
// task table, nor its details whole.
TEST_F(QueueNodesTest, JobReadsAskForTheRecordOnly)
{
    const unsigned int handle = api.addJob("j", "alice", JOBSTATE_ACTIVE);
    const std::string job = std::to_string(handle);
    // "details" looks at the first piece; "xmlDetails" reads the whole in
    // slices of the manager's largest.
    const std::string piece = "GetJobDetailsSlice " + job + " 0," + std::to_string(kDetailsPieceBytes);
    const std::string slice = "GetJobDetailsSlice " + job + " 0," + std::to_string(kDetailsSliceBytes);
    struct Case {
        const char* stream;
        const std::string* slice;
    } const cases[] = {{"info", nullptr}, {"state", nullptr}, {"details", &piece}, {"xmlDetails", &slice}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        api.clearCalls();
        VennicStr data;
        nodes.getMetaData(job.c_str(), c.stream, "", data);
        const std::vector<std::string> calls = api.calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "GetJobRecord " + job), calls.end());
        if (c.slice != nullptr)
            EXPECT_NE(std::find(calls.begin(), calls.end(), *c.slice), calls.end());
        for (const std::string& call : calls) {
            EXPECT_NE(call.rfind("GetJob ", 0), 0u) << call;
            EXPECT_NE(call.rfind("GetJobRecord " + job + " details", 0), 0u) << call;
            EXPECT_NE(call.rfind("GetTask", 0), 0u) << call;
        }
    }
    api.clearCalls();
    VennicStr name;
    nodes.getDisplayName(job.c_str(), name);
    EXPECT_STREQ(name.c_str(), "j");
    EXPECT_EQ(api.calls(), (std::vector<std::string>{"GetJobRecord " + job}));
}

// The last task of a job ends between the manager's answers to one read of
// the job's "info" (as soon as the record has been handed out). The info
// then holds the state and counts of before, or those of after, and never
// "complete" with a task short, which a watching client takes for a job
// that ended before its tasks did. When the first state request finds no
// job (one just made), both are read again once the record is there.
TEST_F(QueueNodesTest, AnInfoNeverSaysCompleteWithATaskShort)
{
    struct Case {
        bool stateFailsFirst;
        const char* first;  // state and tasks completed of the first info
    } const cases[] = {{false, "active 3 of 4"}, {true, "complete 4 of 4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const unsigned int handle = api.addJob("j", "alice", JOBSTATE_ACTIVE);
        const std::string job = std::to_string(handle);
        // The record as the manager hands it out: no task table, and the
        // counts it keeps.
        auto setCompleted = [&](int completed) {
            nrCJobInfo record;
            ASSERT_TRUE(api.load(handle, record));
            record.Job()->NumberTasks = 4;
            record.Job()->TasksCompleted = completed;
            ASSERT_TRUE(record.Save());
            api.jobs[handle].xml = FakeManagerApi::textOf(record);
        };
        setCompleted(3);
        int records = 0;
        api.afterRecord = [&](unsigned int which) {
            if (which != handle || ++records != 1)
                return;
            setCompleted(4);
            api.jobs[handle].state = JOBSTATE_COMPLETE;
        };
        if (c.stateFailsFirst)
            api.failNext("GetJobState");
        auto info = [&] {
            VennicStr data;
            nodes.getMetaData(job.c_str(), "info", "", data);
            const std::string text = data.c_str();
            return qvtest::ElementText(text, "state") + " " +
                   qvtest::ElementText(text, "numTasksCompleted") + " of " +
                   qvtest::ElementText(text, "numTasks");
        };
        EXPECT_EQ(info(), c.first);
        EXPECT_EQ(records, c.stateFailsFirst ? 2 : 1);
        EXPECT_EQ(info(), "complete 4 of 4");
        api.afterRecord = nullptr;
        api.clearFailures();
    }
}

// Details that keep a row per task come in pieces of a bounded size that
// join to the whole element; a read of them in one reply gives the same
// text, or beyond the limit of one reply is refused with the reason, a
// cursor past the end is refused, and the "details" text of
// such details reads one slice, not all of them.
TEST_F(QueueNodesTest, BigDetailsComeInPieces)
{
    const unsigned int handle = api.addJob("rows", "alice", JOBSTATE_SUSPENDED);
    const std::string job = std::to_string(handle);
    {
        nrCJob2010 record;
        ASSERT_TRUE(api.load(handle, record));
        TiXmlNode* details = record.ResetPath("/Job/JobDetails");
        ASSERT_NE(details, nullptr);
        qvexample::AppendTaskRows(details->InsertEndChild(TiXmlElement("TaskList")), 40000,
                                   [](int n) { return "\xE2\x82\xAC " + std::to_string(n); });
        api.jobs[handle].xml = FakeManagerApi::textOf(record);
    }

    std::string joined;
    unsigned long long cursor = 0;
    int pieces = 0;
    do {
        VennicStreamPiece piece;
        piece.cursor = cursor;
        ASSERT_EQ(refusal([&] { nodes.getMetaDataPiece(job.c_str(), "xmlDetails", "", piece); }), "");
        ASSERT_LE(piece.data.size(), kDetailsPieceBytes);
        joined += piece.data;
        cursor = piece.next;
        EXPECT_TRUE(cursor == 0 || cursor == joined.size());
        ++pieces;
    } while (cursor != 0 && pieces < 100);
    EXPECT_GE(pieces, 3);
    EXPECT_EQ(joined.rfind("    <JobDetails>\n        <TaskList>\n", 0), 0u) << joined.substr(0, 200);
    EXPECT_EQ(joined.substr(joined.size() - 38), "        </TaskList>\n    </JobDetails>\n");
    nrXml read;
    ASSERT_TRUE(read.Parse(joined.c_str())) << "the pieces make one element";
    int rows = 0;
    for (TiXmlElement* row = read.Root()->FirstChildElement("JobDetails")->FirstChildElement("TaskList")
                                 ->FirstChildElement("Task");
         row != nullptr; row = row->NextSiblingElement("Task"))
        EXPECT_EQ(std::string(row->FirstChildElement("Params")->GetText()), "{\xE2\x82\xAC " + std::to_string(++rows) + "}");
    EXPECT_EQ(rows, 40000);

    // In one reply: the same text, up to the limit of one reply; beyond
    // it refused with the reason.
    VennicStr data("kept");
    ASSERT_EQ(refusal([&] { nodes.getMetaData(job.c_str(), "xmlDetails", "", data); }), "");
    EXPECT_EQ(std::string(data.c_str()), joined);
    QueueNodes small{api, {"/jobs/", temp.path(), joined.size() - 1}};
    data = "kept";
    EXPECT_EQ(refusal([&] { small.getMetaData(job.c_str(), "xmlDetails", "", data); }),
              "The stream is too large for one reply; read it in pieces");
    EXPECT_STREQ(data.c_str(), "kept");
    VennicStreamPiece past;
    past.cursor = joined.size();
    EXPECT_EQ(refusal([&] { nodes.getMetaDataPiece(job.c_str(), "xmlDetails", "", past); }),
              "No such piece of the stream");
    api.clearCalls();
    ASSERT_EQ(refusal([&] { nodes.getMetaData(job.c_str(), "details", "", data); }), "");
    EXPECT_STREQ(data.c_str(), "");
    const std::vector<std::string> calls = api.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("GetJobDetailsSlice", 0) == 0; }),
              1);
}

TEST_F(QueueNodesTest, JobWritesCommitAndStateWrites)
{
    const unsigned int handle = api.addJob("j", "alice", JOBSTATE_ACTIVE);
    const std::string id = std::to_string(handle);
    EXPECT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "info", "<info><priority>9</priority></info>",
                                              local("bob")); }),
              "Permission denied");
    api.clearCalls();
    ASSERT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "info", "<priority>9</priority>", local("alice")); }), "");
    EXPECT_EQ(api.jobs[handle].state, JOBSTATE_NOTSTARTED) << "the running job was resumed";
    CompleteJob stored;
    ASSERT_TRUE(api.load(handle, stored));
    EXPECT_EQ(stored.Priority(), 9);

    ASSERT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "state", "suspended", local("alice")); }), "");
    EXPECT_EQ(api.jobs[handle].state, JOBSTATE_SUSPENDED);

    // An archived job: "restarting" restores it for its owner; other texts
    // change nothing.
    api.jobs[handle].archived = true;
    api.clearCalls();
    ASSERT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "state", "suspended", local("bob")); }), "");
    EXPECT_EQ(api.calls(), (std::vector<std::string>{"GetArchiveJob " + id}));
    EXPECT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "state", "restarting", local("bob")); }),
              "Permission denied");
    ASSERT_EQ(refusal([&] { nodes.setMetaData(id.c_str(), "state", "restarting", local("alice")); }), "");
    EXPECT_FALSE(api.jobs[handle].archived);
}

TEST_F(QueueNodesTest, CreatingAJobSubmitsItSuspendedWithThePlaceholder)
{
    VennicStr id("untouched");
    ASSERT_EQ(create("shot", local("alice"), id), "");
    const unsigned int handle = jobHandleFromNodeId(id.c_str());
    ASSERT_EQ(api.jobs.count(handle), 1u);
    const FakeManagerApi::Job& job = api.jobs[handle];
    EXPECT_EQ(job.state, JOBSTATE_SUSPENDED);
    EXPECT_EQ(job.user, "alice");
    EXPECT_EQ(job.attachment, std::string(reinterpret_cast<const char*>(kPlaceholderZip), 100));
    EXPECT_EQ(filesIn(temp.path()), 0) << "the placeholder file is removed after the submission";
    SimpleJob record;
    ASSERT_TRUE(api.load(handle, record));
    EXPECT_EQ(record.Flags() & (NRJOB_ZIPARCHIVE | NRJOB_ALLSERVERS | NRJOB_SUSPENDED),
              NRJOB_ZIPARCHIVE | NRJOB_ALLSERVERS | NRJOB_SUSPENDED);
    EXPECT_STREQ(record.Computer(), "alpha");

    // The same name in another case gives the first free "_n".
    api.addJob("SHOT_1", "bob");
    VennicStr second;
    ASSERT_EQ(create("Shot", local("alice"), second), "");
    EXPECT_EQ(api.jobs[jobHandleFromNodeId(second.c_str())].name, "Shot_2");

    // A taken name of 255 characters: the base gives way to the suffix.
    const std::string longName(255, 'n');
    VennicStr first, clash;
    ASSERT_EQ(create(longName.c_str(), local("alice"), first), "");
    ASSERT_EQ(create(longName.c_str(), local("alice"), clash), "");
    EXPECT_EQ(api.jobs[jobHandleFromNodeId(clash.c_str())].name, std::string(253, 'n') + "_1");

    // A name whose first 2 000 candidates are all taken, in either case:
    // the first free one is found by looking each candidate up once.
    api.addJob("take", "bob");
    for (int n = 1; n <= 2000; ++n)
        api.addJob(((n % 2 ? "TAKE_" : "take_") + std::to_string(n)).c_str(), "bob");
    VennicStr crowded;
    ASSERT_EQ(create("Take", local("alice"), crowded), "");
    EXPECT_EQ(api.jobs[jobHandleFromNodeId(crowded.c_str())].name, "Take_2001");
}

// Names in every language are made, listed and named back with the same
// bytes; a clash of a long name gives way to "_n" before a whole character.
TEST_F(QueueNodesTest, NamesInEveryLanguageKeepTheirBytes)
{
    std::vector<std::string> made;
    for (const std::string& name : vtest::kNamesInEveryLanguage) {
        SCOPED_TRACE(name);
        VennicStr id;
        ASSERT_EQ(create(name.c_str(), local("alice"), id), "");
        EXPECT_EQ(api.jobs[jobHandleFromNodeId(id.c_str())].name, name);
        VennicStr shown;
        nodes.getDisplayName(id.c_str(), shown);
        EXPECT_EQ(std::string(shown.c_str()), name);
        made.push_back(name);
    }
    VennicStrList ids, listed;
    nodes.getChildren("/jobs", ids, listed);
    std::vector<std::string> got = items(listed);
    std::sort(got.begin(), got.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(got, made);

    // 85 three-byte characters fill the field; the clash keeps 84 of them.
    std::string wide;
    for (int i = 0; i < 85; ++i)
        wide += "\xE6\x97\xA5";
    VennicStr first, clash;
    ASSERT_EQ(create(wide.c_str(), local("alice"), first), "");
    ASSERT_EQ(create(wide.c_str(), local("alice"), clash), "");
    EXPECT_EQ(api.jobs[jobHandleFromNodeId(clash.c_str())].name, wide.substr(0, 252) + "_1");
}

TEST_F(QueueNodesTest, CreationRefusals)
{
    api.groups = {"render"};
    VennicStr id("untouched");
    EXPECT_EQ(create("x", local("alice"), id, NODE_JOBLIST), "Only 'JOB' nodes can be created");
    EXPECT_EQ(create("", local("alice"), id), "Jobs must have a name");
    for (const char* parent : {"/servers", "/archive", "/", "12"}) {
        SCOPED_TRACE(parent);
        EXPECT_EQ(refusal([&] { nodes.createNode(parent, "x", NODE_JOB, id, local("alice")); }),
                  "Parent does not accept new child nodes");
    }
    EXPECT_EQ(refusal([&] { nodes.createNode("/servergroups", "g", NODE_JOB, id, local("root")); }),
              "Only 'JOB' nodes can be created");
    EXPECT_EQ(refusal([&] { nodes.createNode("/servergroups", "render", NODE_SERVERGROUP, id, local("root")); }),
              "Server Group render already exists");
    ASSERT_EQ(refusal([&] { nodes.createNode("/servergroups", "gpu", NODE_SERVERGROUP, id, local("root")); }), "");
    EXPECT_STREQ(id.c_str(), "untouched");
    EXPECT_EQ(api.groups.back(), "gpu");

    // A submission the manager refuses for another reason than the name.
    api.failNext("SubmitJob");
    EXPECT_EQ(create("fresh", local("alice"), id), "Unable to create job: SubmitJob failed");
    EXPECT_EQ(filesIn(temp.path()), 0);
}

TEST_F(QueueNodesTest, DestroyingNodes)
{
    const unsigned int queued = api.addJob("q", "alice");
    const unsigned int old = api.addJob("old", "alice");
    api.jobs[old].archived = true;
    for (const char* node : {"/", "/jobs"}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(refusal([&] { nodes.destroyNode(node, local("root")); }), "This node cannot be destroyed");
    }
    EXPECT_EQ(refusal([&] { nodes.destroyNode(std::to_string(queued).c_str(), local("bob")); }), "Permission denied");
    EXPECT_EQ(refusal([&] { nodes.destroyNode(std::to_string(old).c_str(), local("bob")); }), "Permission denied");
    EXPECT_EQ(refusal([&] { nodes.destroyNode(std::to_string(old).c_str(), local("alice")); }), "");
    EXPECT_EQ(refusal([&] { nodes.destroyNode(std::to_string(queued).c_str(), local("root")); }), "");
    EXPECT_TRUE(api.jobs.empty());
}

TEST_F(QueueNodesTest, AttachmentPathAndWhoMayPush)
{
    Requester creator = local("alice", 1000);
    creator.claimedName = "carol";
    creator.verifiedName = "";  // a peer without a verified name
    creator.hasUid = true;
    VennicStr id;
    ASSERT_EQ(create("shot", creator, id), "");
    const unsigned int handle = jobHandleFromNodeId(id.c_str());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", handle);
    const std::string expected = std::string("/jobs/") + hex + " shot/shot.zip";

    // The path is computed; the placeholder check reads the real file, so
    // point the jobs folder at a scratch copy.
    qvtest::ScratchDir jobs{"jobs"};
    QueueNodes scratchNodes{api, {jobs.path() + "/", temp.path()}};
    SimpleJob record;
    ASSERT_TRUE(api.load(handle, record));
    EXPECT_EQ(nodes.jobZipPath(record), expected);
    const std::string path = scratchNodes.jobZipPath(record);
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + path.substr(0, path.rfind('/')) + "'"), 0);
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(reinterpret_cast<const char*>(kPlaceholderZip), 100)));
    scratchNodes.creations().remember(handle, creator);

    Requester samePeer = creator;
    samePeer.claimedName = "someone";
    Requester otherUid = samePeer;
    otherUid.uid = 1001;
    EXPECT_EQ(scratchNodes.filePath(id.c_str(), samePeer), path);
    EXPECT_EQ(refusal([&] { scratchNodes.filePath(id.c_str(), otherUid); }), "Permission denied");
    EXPECT_EQ(refusal([&] { scratchNodes.filePath(id.c_str(), local("bob", 1002)); }), "Permission denied");

    // Once filled, only the owner (or an administrator) may push again.
    ASSERT_TRUE(qvtest::WriteFile(path, "PK real archive"));
    EXPECT_EQ(refusal([&] { scratchNodes.filePath(id.c_str(), samePeer); }), "Permission denied");
    EXPECT_EQ(scratchNodes.filePath(id.c_str(), creator), path);
    EXPECT_EQ(scratchNodes.filePath(id.c_str(), local("root")), path);

    const unsigned int bare = api.addJob("bare", "alice");
    EXPECT_EQ(refusal([&] { nodes.filePath(std::to_string(bare).c_str(), local("alice")); }),
              "Job node does not have a zip attachment");
}

}  // namespace
