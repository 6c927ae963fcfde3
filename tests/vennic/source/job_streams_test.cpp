// A job node's "info", "xmlDetails" and "details" streams and the job
// commit, over an in-memory queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_manager_api.h"
#include "queue_test_helpers.h"
#include "nr_task.h"
#include "nr_vennicJobStreams.h"
#include "nr_vennicMessages.h"

namespace {

using namespace nrVennic;
using nrVennicTest::FakeManagerApi;
using nrVennicTest::refusal;

// Drives the job stream functions directly against the in-memory queue. The fixture fills a queue
// with two jobs and three servers and loads a working record; tests read client texts into that
// record or a fresh one, and commitJob is the step that sends it to the queue. Refusals are
// compared as texts, where an empty one means that the call went through. Reads of the details go
// to the queue and not to the record, so a change to the record shows in them only after a commit.
// The last test puts a made-up details source in place of the queue to reach lengths no test could
// store.
Requester user(const char* name)
{
    return nrVennicTest::localUser(name);
}


class JobStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The administrator list is global, so it is emptied before "root" is added and again in
        // TearDown; otherwise one test's rights would reach into the next.
        qvAdminUsers = UserList();
        qvAdminUsers.append("root");
        handle = api.addJob("j", "alice");
        other = api.addJob("k", "bob");
        api.addServer("web1", 1, 1);
        api.addServer("web2", 1, 2);
        // A second "web2" with another address, so that tests can see one name standing for two
        // servers.
        api.addServer("web2", 0, 3);
        api.groups = {"render"};
        // The record is a copy parsed from the queue. Tests that read into it leave the stored job
        // unchanged until commitJob.
        ASSERT_TRUE(api.load(handle, job));
    }
    void TearDown() override { qvAdminUsers = UserList(); }

    // Runs as alice, the owner of the job, unless a test names someone else. An empty result means
    // the text was accepted.
    std::string apply(const char* text, const char* who = "alice")
    {
        return refusal([&] { readJobInfo(job, api, text, user(who)); });
    }

    FakeManagerApi api;
    unsigned int handle = 0;
    unsigned int other = 0;
    CompleteJob job;
};

TEST_F(JobStreams, InfoElementsChangeTheRecord)
{
    // Each element tests a reading rule along with its value: runs of blanks and line breaks in
    // the description become one blank, and " 7x" is read as 7. The second priority stands after
    // the closing info tag and must not count, so the priority stays 7 and does not become 10.
    const std::string text = "<info><description>render  the\n shot</description><priority> 7x</priority>"
                             "<encoding>latin1</encoding><pluginName>cmd</pluginName>"
                             "<serverGroup>render</serverGroup><servers>web2</servers>"
                             "<dependencies>" + std::to_string(other) + "," + std::to_string(other) +
                             "</dependencies><numTasks>3</numTasks><nonStop>1</nonStop>"
                             "<taskBlocks>0</taskBlocks><serverCount>4</serverCount>"
                             "<tasknameList>a,b,c</tasknameList><archived>0</archived></info>"
                             "<priority>10</priority>";
    ASSERT_EQ(apply(text.c_str()), "");
    EXPECT_STREQ(job.Description(), "render the shot");
    EXPECT_EQ(job.Priority(), 7);
    EXPECT_STREQ(job.Job()->Encoding, "latin1");
    EXPECT_STREQ(job.PluginName(), "cmd");
    // addJob stored the job with plug-in version 1, so this shows that naming the plug-in sets its
    // version again.
    EXPECT_EQ(job.PluginVersion(), 300u);
    EXPECT_STREQ(job.AssignedSrvGrp, "render");
    EXPECT_EQ(job.Servers().Count(), 2) << "every server of that name";
    EXPECT_EQ(job.Flags() & NRJOB_ALLSERVERS, 0u);
    ASSERT_EQ(job.Dependencies().Count(), 1) << "a job named twice is added once";
    EXPECT_EQ(job.Dependencies()[0], other);
    EXPECT_NE(job.Flags() & NRJOB_HASDEPENDENCIES, 0u);
    EXPECT_EQ(job.taskTable().TaskCount(), 3);
    EXPECT_EQ(job.taskTable().TaskNamesCount(), 3);
    EXPECT_NE(job.Flags() & NRJOB_NONSTOPPABLE, 0u);
    // A taskBlocks of 0 is a choice of its own: the override flag is set and the enabling flag is
    // clear.
    EXPECT_EQ(job.Flags() & (NRJOB_OVERRIDEBLOCKING | NRJOB_ENABLEBLOCKING), NRJOB_OVERRIDEBLOCKING);
    EXPECT_EQ(job.SrvLimitCount, 4);
    EXPECT_EQ(job.Job()->ArchiveSize, 0u);
}

TEST_F(JobStreams, InfoRefusalsStopAtTheFailingElement)
{
    // Several cases sit just beside a valid text: "0x1" is not taken as a job number, the blank in
    // " web2" is kept as part of the name, and 1000001 is one task over the limit.
    struct Case {
        std::string text;
        const char* who;
        std::string expected;
    } cases[] = {
        {"<info><priority>3</priority></info>", "bob", "Permission denied"},
        {"<info><priority>3</priority>", "alice", "XML syntax error"},
        {"<info><dependencies>0x1</dependencies></info>", "alice", "Unknown job: '0x1'"},
        {"<info><servers>web1,nosuch</servers></info>", "alice", "Unknown server: 'nosuch'"},
        {"<info><servers>web1, web2</servers></info>", "alice", "Unknown server: ' web2'"},
        {"<info><serverGroup>gpu</serverGroup></info>", "alice", "Unknown server group 'gpu'"},
        {"<info><numTasks>1000001</numTasks></info>", "alice", "Invalid number of tasks"},
        {"<info><numTasks>-1</numTasks></info>", "alice", "Invalid number of tasks"},
        {"<info><a></b></info>", "alice", "XML syntax error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets its own record, since a refused text may have changed the elements before
        // the failing one.
        CompleteJob fresh;
        ASSERT_TRUE(api.load(handle, fresh));
        EXPECT_EQ(refusal([&] { readJobInfo(fresh, api, c.text.c_str(), user(c.who)); }), c.expected);
    }
}

TEST_F(JobStreams, DeepTextsAreRefusedBeforeParsing)
{
    // 65 levels are one too many and 64 still pass. The accepted text also has a ">" inside an
    // attribute value on each level, which must not be taken as the end of the tag.
    std::string deep;
    for (int i = 0; i < 65; ++i)
        deep += "<a>";
    for (int i = 0; i < 65; ++i)
        deep += "</a>";
    EXPECT_EQ(apply(deep.c_str()), "XML syntax error");
    std::string fits;
    for (int i = 0; i < 64; ++i)
        fits += "<a x='>'>";
    for (int i = 0; i < 64; ++i)
        fits += "</a>";
    EXPECT_EQ(apply(fits.c_str()), "");
    // The tags inside comments and CDATA sections must not count as levels. 200 of each stand side
    // by side, so counting them as open elements would go far past the limit of 64.
    std::string flat;
    for (int i = 0; i < 200; ++i)
        flat += "<a/><!-- <b> --><![CDATA[<c>]]>";
    EXPECT_EQ(apply(("<info>" + flat + "</info>").c_str()), "");
}

TEST_F(JobStreams, TaskCountLimitsAndEmptyLists)
{
    EXPECT_EQ(apply("<info><numTasks>1000000</numTasks></info>"), "");
    EXPECT_EQ(job.taskTable().TaskCount(), 1000000);
    EXPECT_EQ(apply("<info><numTasks>0</numTasks></info>"), "");
    EXPECT_EQ(job.taskTable().TaskCount(), 0);

    // One server is assigned first, so that the empty list has something to remove. A job left
    // without servers is open to all of them, which the flag below shows.
    job.AddServer(tag_GMAC{{1}});
    EXPECT_EQ(apply("<info><servers/><dependencies/></info>"), "");
    EXPECT_EQ(job.Servers().Count(), 0);
    EXPECT_NE(job.Flags() & NRJOB_ALLSERVERS, 0u);
    EXPECT_NE(job.Flags() & NRJOB_HASDEPENDENCIES, 0u);

    // Even an empty dependencies element asks for the job list, so a failure of that call refuses
    // the text. The same holds for servers and the server list.
    api.failNext("GetJobWList");
    EXPECT_EQ(apply("<info><dependencies/></info>"), "GetJobWList failed");
    api.failNext("GetServerList");
    EXPECT_EQ(apply("<info><servers></servers></info>"), "GetServerList failed");
    api.clearCalls();
    EXPECT_EQ(apply("<info><serverGroup></serverGroup></info>"), "");
    EXPECT_TRUE(api.calls().empty()) << "an empty group asks the manager nothing";
}

TEST_F(JobStreams, CompletionHandling)
{
    // The cases fix how the elements combine: a delay of 3 gives deletion after days, while a
    // delay of 0 gives deletion at once. "Delete" with a capital is not recognised, yet it still
    // clears the flag that was set before.
    struct Case {
        const char* text;
        uint32_t flags;  // of the completion mask
        uint32_t deleteDays;
    } cases[] = {
        {"<onJobCompletion>delete</onJobCompletion><onJobCompletionDelay>3</onJobCompletionDelay>",
         NRJOB_DELETEAFTERDAYS, 3},
        {"<onJobCompletion>delete</onJobCompletion><onJobCompletionDelay>0</onJobCompletionDelay>",
         NRJOB_DELETEWHENDONE, 0},
        {"<onJobCompletion>archive</onJobCompletion>", NRJOB_ARCHIVEWHENDONE, 0},
        {"<onJobCompletion>leave</onJobCompletion><deleteJobWhenDone>1</deleteJobWhenDone>", NRJOB_LEAVEINQUEUE, 0},
        {"<onJobCompletion>Delete</onJobCompletion>", 0, 0},
        {"<onJobCompletion>default</onJobCompletion>", 0, 0},
        {"<deleteJobWhenDone>1</deleteJobWhenDone>", NRJOB_LEAVEINQUEUE | NRJOB_DELETEWHENDONE, 0},
    };
    const uint32_t mask = NRJOB_LEAVEINQUEUE | NRJOB_ARCHIVEWHENDONE | NRJOB_DELETEWHENDONE |
                          NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CompleteJob fresh;
        ASSERT_TRUE(api.load(handle, fresh));
        // The flag is set beforehand to show what clears it. onJobCompletion replaces the earlier
        // choice, while deleteJobWhenDone alone adds its flag and leaves this one standing.
        fresh.SetFlag(NRJOB_LEAVEINQUEUE);
        fresh.DeleteDays = 0;
        ASSERT_EQ(refusal([&] { readJobInfo(fresh, api, (std::string("<info>") + c.text + "</info>").c_str(),
                                            user("alice")); }),
                  "");
        EXPECT_EQ(fresh.Flags() & mask, c.flags);
        EXPECT_EQ(fresh.DeleteDays, c.deleteDays);
    }
}

TEST_F(JobStreams, Alerts)
{
    job.SetComputer("alpha");
    // The lambda returns a pointer to its data, so the data is static; a plain local would be gone
    // before SetNotifications could read it.
    job.SetNotifications(*[] {
        static tag_NotifyData alerts{};
        alerts.Flags = NRALERT_FAILURE | NRALERT_INCLUDESUMMARY;
        alerts.Enabled = 1;
        return &alerts;
    }());
    ASSERT_EQ(apply("<info><emailDest></emailDest><emailFrom/><emailProgress>5</emailProgress>"
                    "<emailFailure>0</emailFailure><emailCompletion>2</emailCompletion></info>",
                    "root"),
              "");
    const tag_NotifyData& alerts = job.Job()->Alerts;
    EXPECT_EQ(alerts.Enabled, 0);
    // The starting flags were failure and summary. Failure is removed by its 0, completion is set
    // by a 2 as by any other nonzero value, progress comes with its step of 5, and the summary
    // flag, which no element names, is kept.
    EXPECT_EQ(alerts.Flags, NRALERT_COMPLETION | NRALERT_INCLUDESUMMARY | NRALERT_PROGRESS);
    EXPECT_EQ(alerts.NthTask, 5);
    EXPECT_STREQ(alerts.EmailFrom, "root@alpha.com");

    std::string longMail(300, 'm');
    ASSERT_EQ(apply(("<info><emailDest>" + longMail + "</emailDest></info>").c_str()), "");
    // 300 characters are cut to the 127 the field holds, and the text is accepted all the same.
    EXPECT_EQ(std::strlen(job.Job()->Alerts.EmailTo), 127u);
    EXPECT_EQ(job.Job()->Alerts.Flags & NRALERT_SENDEMAIL, NRALERT_SENDEMAIL);
}

TEST_F(JobStreams, LongClientTextsAreCutToTheirFields)
{
    // 255 characters just fit, 256 is the first length to be cut, and 300 is well past it; all
    // three must end up as 255.
    for (size_t length : {255u, 256u, 300u}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'e');
        ASSERT_EQ(apply(("<info><encoding>" + text + "</encoding><pluginName>" + text +
                         "</pluginName><description>" + text + "</description></info>").c_str()),
                  "");
        EXPECT_EQ(std::strlen(job.Job()->Encoding), 255u);
        EXPECT_EQ(std::strlen(job.PluginName()), 255u);
        EXPECT_EQ(std::strlen(job.Description()), 255u);
    }
}

// A whole read's limit, as the node server's default.
constexpr std::size_t kWhole = std::size_t(16) << 20;

TEST_F(JobStreams, DetailsForms)
{
    // Starts with a text so that the check proves the function emptied the output, not that it
    // left it alone.
    VennicStr out("untouched");
    writeJobDetailsText(api, handle, kWhole, out);
    EXPECT_STREQ(out.c_str(), "") << "a job without details text reads empty";

    ASSERT_EQ(refusal([&] { readJobDetails(job, "<cmdData><exe>/bin/true</exe></cmdData>", DetailsForm::Xml,
                                           user("alice")); }),
              "");
    commitJob(job, api);
    VennicStr xml;
    writeJobDetailsXml(api, handle, kWhole, xml);
    EXPECT_STREQ(xml.c_str(), "    <JobDetails>\n        <cmdData>\n            <exe>/bin/true</exe>\n        </cmdData>\n"
                              "    </JobDetails>\n")
        << "the element as the job's file holds it";
    VennicStr text("untouched");
    writeJobDetailsText(api, handle, kWhole, text);
    EXPECT_STREQ(text.c_str(), "") << "details of elements have no text";

    EXPECT_EQ(refusal([&] { readJobDetails(job, "<open>", DetailsForm::Xml, user("alice")); }), "XML syntax error");
    commitJob(job, api);
    // The commit after the refused text sends the record again, so finding the old element here
    // shows that the refusal left the record's details whole.
    writeJobDetailsXml(api, handle, kWhole, xml);
    EXPECT_NE(std::string(xml.c_str()).find("<exe>"), std::string::npos) << "a bad text changes nothing";
    EXPECT_EQ(refusal([&] { readJobDetails(job, "x", DetailsForm::Text, user("bob")); }), "Permission denied");

    ASSERT_EQ(refusal([&] { readJobDetails(job, "plain   words\n", DetailsForm::Text, user("alice")); }), "");
    commitJob(job, api);
    writeJobDetailsText(api, handle, kWhole, text);
    // The text form joins runs of blanks and drops the line break at the end, while the XML form
    // checked below still has all three blanks and the line break as a character reference. The
    // joining therefore happens on reading the text out, not on storing it.
    EXPECT_STREQ(text.c_str(), "plain words");
    VennicStr none("untouched");
    EXPECT_EQ(refusal([&] { writeJobDetailsXml(api, handle, kWhole, none); }), "");
    EXPECT_STREQ(none.c_str(), "    <JobDetails>plain   words&#x0A;</JobDetails>\n");
}

// The details go into the job as its file holds them: a CDATA section is
// a text, written escaped; a section that a control character keeps open
// around task rows leaves texts beside elements, which the file cannot
// give back as sent: refused, and the job keeps its details.
TEST_F(JobStreams, DetailsSectionsBecomeTextsOrAreRefused)
{
    ASSERT_EQ(refusal([&] {
                  readJobDetails(job, "<cmdData><exe><![CDATA[</exe><evil/>]]></exe></cmdData>", DetailsForm::Xml,
                                 user("alice"));
              }),
              "");
    commitJob(job, api);
    VennicStr xml;
    writeJobDetailsXml(api, handle, kWhole, xml);
    EXPECT_STREQ(xml.c_str(), "    <JobDetails>\n        <cmdData>\n            <exe>&lt;/exe&gt;&lt;evil/&gt;</exe>\n"
                              "        </cmdData>\n    </JobDetails>\n");

    const std::string hidden = "<cmdData><TaskList><![CDATA[]]\x01>\n\n            <Task>{HIDDEN}</Task>\n"
                               "            <![CDATA[]]><Task>{A}</Task></TaskList></cmdData>";
    EXPECT_EQ(refusal([&] { readJobDetails(job, hidden.c_str(), DetailsForm::Xml, user("alice")); }),
              "XML syntax error");
    commitJob(job, api);
    writeJobDetailsXml(api, handle, kWhole, xml);
    // The details of the first half of the test are the mark here: they must still be in the queue
    // after the refused text and a further commit.
    EXPECT_NE(std::string(xml.c_str()).find("&lt;evil/&gt;"), std::string::npos) << xml.c_str();
    EXPECT_EQ(std::string(xml.c_str()).find("HIDDEN"), std::string::npos) << xml.c_str();
}

TEST_F(JobStreams, CommitResumesWhatItSuspendedOnEveryPath)
{
    // Priority travels with SetJob and the names with SetTaskNames, so the commit makes both calls
    // and each of them can be made to fail.
    ASSERT_EQ(apply("<info><priority>5</priority><tasknameList>a,b</tasknameList><numTasks>2</numTasks></info>"), "");
    struct Case {
        const char* failing;
        std::string expected;
    } cases[] = {{"", ""}, {"SetJob", "SetJob failed"}, {"SetTaskNames", "SetTaskNames failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        api.clearCalls();
        if (*c.failing)
            api.failNext(c.failing);
        EXPECT_EQ(refusal([&] { commitJob(job, api); }), c.expected);
        // Stops the test if nothing was called, because front and back of an empty vector are
        // undefined.
        ASSERT_FALSE(api.calls().empty());
        EXPECT_EQ(api.calls().front(), "SuspendJob " + std::to_string(handle) + " 1");
        // The resume has to be the last call in the failing cases too; otherwise a failed commit
        // would leave the job suspended for good.
        EXPECT_EQ(api.calls().back(), "SuspendJob " + std::to_string(handle) + " 0");
    }
    // A suspension the manager refuses refuses the commit with its reason,
    // before anything is sent.
    api.clearCalls();
    api.failNext("SuspendJob");
    EXPECT_EQ(refusal([&] { commitJob(job, api); }), "SuspendJob failed");
    EXPECT_EQ(api.calls(), std::vector<std::string>{"SuspendJob " + std::to_string(handle) + " 1"});
    // The refused commit sent nothing, so these names and the priority below come from the rounds
    // before it.
    EXPECT_EQ(api.jobs[handle].taskNamesSent, 2);
    CompleteJob stored;
    ASSERT_TRUE(api.load(handle, stored));
    EXPECT_EQ(stored.Priority(), 5);

    // A suspended job stays suspended and is not resumed.
    CompleteJob held;
    const unsigned int suspended = api.addJob("held", "alice", JOBSTATE_SUSPENDED);
    ASSERT_TRUE(api.load(suspended, held));
    api.clearCalls();
    EXPECT_EQ(refusal([&] { commitJob(held, api); }), "");
    // rfind with position 0 matches only at the start of the text, so this asks whether the call's
    // name begins with SuspendJob.
    for (const std::string& call : api.calls())
        EXPECT_EQ(call.rfind("SuspendJob", 0), std::string::npos) << call;
}

}  // namespace

namespace {

// Details of a length that needs 64 bits to count (the manager's own
// stream may hold that much): each slice is the offset's low byte repeated,
// and a replacement between two slices shows as another version.
class HugeDetailsApi : public FakeManagerApi {
public:
    unsigned long long length = 0x100000010ull;   // 4 GiB and 16 bytes
    unsigned long long version = 5;
    bool GetJobDetailsSlice(unsigned int, unsigned long long offset, unsigned int count, std::vector<char>& bytes,
                            unsigned long long& total, unsigned long long& stamp) override
    {
        total = length;
        stamp = version;
        // Cuts the slice at the end of the details. From an offset of length - 7, any count above
        // 7 gives 7 bytes, and an offset at or past the end gives none.
        const unsigned long long end = std::min(length, offset + count);
        bytes.assign(offset < end ? static_cast<size_t>(end - offset) : 0, static_cast<char>('a' + offset % 26));
        return true;
    }
};

}  // namespace

// A cursor past 2^31 - 1 (and past 2^32) reads its piece, the last piece
// ends the read; a piece of another version than the read's is refused
// with the reason; a whole read of such details is refused at once.
TEST(JobDetailsPieces, CursorsReachTheEndOfAnyLengthAndKeepToOneVersion)
{
    HugeDetailsApi api;
    VennicStreamPiece piece;
    // 2^31 is the first value that a signed 32-bit cursor cannot hold. The cursors used below lie
    // past 2^32 or on it, where an unsigned one would wrap.
    piece.cursor = 0x80000000ull;
    writeJobDetailsPiece(api, 1, piece);
    EXPECT_EQ(piece.data.size(), kDetailsPieceBytes);
    EXPECT_EQ(piece.next, 0x80000000ull + kDetailsPieceBytes);
    EXPECT_EQ(piece.version, 5u);
    // The piece still carries version 5 from the read before, which matches the source, so this
    // continues the same read.
    piece.cursor = api.length - 7;
    writeJobDetailsPiece(api, 1, piece);
    EXPECT_EQ(piece.data, std::string(7, static_cast<char>('a' + (api.length - 7) % 26)));
    EXPECT_EQ(piece.next, 0u) << "the last piece";

    piece.cursor = 0x100000000ull;
    api.version = 6;
    // A mark to show that a refused piece leaves the caller's data as it was.
    piece.data = "kept";
    EXPECT_EQ(refusal([&] { writeJobDetailsPiece(api, 1, piece); }),
              "The job changed while its stream was read; read it again from its start");
    EXPECT_EQ(piece.data, "kept");
    // A read that names no version (a client of the time before versions)
    // is served what there is.
    piece.version = 0;
    writeJobDetailsPiece(api, 1, piece);
    EXPECT_EQ(piece.version, 6u);

    VennicStr whole("kept");
    // The limit is 16 MiB and the details are over 4 GiB, so the read is refused, and the output
    // keeps its old text instead of part of the stream.
    EXPECT_EQ(refusal([&] { writeJobDetailsXml(api, 1, std::size_t(16) << 20, whole); }),
              "The stream is too large for one reply; read it in pieces");
    EXPECT_STREQ(whole.c_str(), "kept");
}
