// What the outbound streams do beyond their golden texts: the filter as the
// job list applies it, refusals that leave the output alone, the state and
// completion values that have no code to name, and markup in names that
// clients chose.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nr_vennicException.h"
#include "nr_vennicJobFilter.h"
#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "stream_fake_api.h"

namespace {

using nrVennicTest::refusal;
using nrVennicTest::setText;
using nrVennicTest::stamp;
using nrVennicTest::StreamFakeApi;

// The limit handed to writeJobTasks, 16 * 1048576 = 16777216, far beyond the text of the
// single-task tables used here. The cast comes first, so the shift is done in std::size_t.
constexpr std::size_t kWhole = std::size_t(16) << 20;

// Builds one row of the queue's wide job list. setText copies into the row's own name and user
// fields, so the arguments need not outlive the call.
tag_QvlJobWList wideJob(unsigned int handle, uint16_t state, const char* name, const char* user)
{
    // The empty braces zero every field that is not set below. The host="", priority="0" and
    // numTasks="0" in the expected texts rest on this.
    tag_QvlJobWList row{};
    row.Handle = handle;
    row.State = state;
    setText(row.Name, name);
    setText(row.User, user);
    return row;
}

// A filter of `levels` nested, empty "not" elements.
std::string nestedNots(int levels)
{
    // The two outer elements count as nesting too: nestedNots(61) is 63 levels deep and
    // nestedNots(70) is 72.
    std::string text = "<F><Comparison>";
    for (int i = 0; i < levels; ++i)
        text += "<not>";
    for (int i = 0; i < levels; ++i)
        text += "</not>";
    return text + "</Comparison></F>";
}

// Counts the places where `what` starts in the text. The number comes back as a string, so the
// tests compare it with literals such as "1".
std::string count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches would count as
    // well. The patterns used here cannot overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return std::to_string(n);
}

// Each test gets its own fake manager and output. Tests fill the fake's tables, call a writer and
// compare the text, or the list of requests the fake recorded.
class StreamWriters : public ::testing::Test {
protected:
    // The administrator list is shared by the whole process, not held by the fixture. Without
    // this, the names one test appends would show up in the manager info of the next.
    void TearDown() override { nrVennic::qvAdminUsers.resize(0); }
    StreamFakeApi api;
    // A known text to start from: a writer that is refused must leave exactly this behind, neither
    // an empty string nor half a document.
    VennicStr out{"previous"};
};

TEST_F(StreamWriters, JobListFilterAndOrder)
{
    // Job 3 alone is both bob's and in state 2, which is written as "active". Job 1 fails the user
    // test and job 2, in state 3, the state test.
    api.wideJobs = {wideJob(1, 2, "a", "ann"), wideJob(2, 3, "b", "bob"), wideJob(3, 2, "c", "bob")};
    // Starts the record afresh, so that the comparison below sees the requests of this one call
    // alone.
    api.clearCalls();
    nrVennic::writeJobListInfo(
        api, "<F><Comparison><AND user=\"bob\" state=\"active\"/></Comparison></F>", out);
    // The filter reads the queue's wide rows, one request for all jobs:
    // never a job, its record or its details, whatever their size.
    EXPECT_EQ(api.calls(), std::vector<std::string>{"GetJobWList"});
    EXPECT_EQ(std::string(out.c_str()),
              "<info>\n<job id=\"3\" name=\"c\" user=\"bob\" host=\"\" description=\"\" pluginName=\"\" "
              "state=\"active\" priority=\"0\" numTasks=\"0\" numTasksCompleted=\"0\" order=\"3\" "
              "nbFailedServers=\"0\" nbAssignedServers=\"0\"></job>\n</info>\n")
        << "order counts every job of the queue";

    // With "or" one matching attribute is enough: job 1 passes by its user and job 2 by its state,
    // while job 3 has neither, which leaves two.
    nrVennic::writeJobListInfo(api, "<F><Comparison><or user=\"ann\" state=\"suspended\"/></Comparison></F>", out);
    EXPECT_EQ(count(out.c_str(), "<job "), "2");
    // An "or" without any terms passes no job. The document is still complete, with an info
    // element that holds nothing.
    nrVennic::writeJobListInfo(api, "<F><Comparison><or/></Comparison></F>", out);
    EXPECT_EQ(std::string(out.c_str()), "<info>\n</info>\n");
}

TEST_F(StreamWriters, JobListRefusesBadFiltersBeforeAskingTheManager)
{
    api.wideJobs = {wideJob(1, 2, "a", "ann")};
    const std::string deep = nestedNots(70);
    // Three ways to be malformed: nested too deeply, cut off before its end tags, and closed by
    // the wrong tag. All of them give the same message, so the depth limit is reported as a syntax
    // error too.
    const std::string cases[] = {deep, "<F><Comparison><and>", "<F></G>"};
    for (const std::string& filter : cases) {
        SCOPED_TRACE(filter.substr(0, 40));
        api.clearCalls();
        EXPECT_EQ(refusal([&] { nrVennic::writeJobListInfo(api, filter.c_str(), out); }), "XML syntax error");
        // The filter must be read before the job list is requested; with the order reversed,
        // GetJobWList would be in this list.
        EXPECT_TRUE(api.calls().empty());
        EXPECT_STREQ(out.c_str(), "previous");
    }
    // 61 levels of "not" (63 with the two around them) are a filter like
    // any other: the innermost, empty, passes, and an odd count keeps that.
    const std::string fine = nestedNots(61);
    // The empty innermost "not" passes the job, and the 60 around it invert that an even number of
    // times, so the one job is listed.
    nrVennic::writeJobListInfo(api, fine.c_str(), out);
    EXPECT_EQ(count(out.c_str(), "<job "), "1");
}

// A filter's cost is bounded before it is parsed: its length, and the
// nodes it makes (a text of many attributes costs its parse dearly, one of
// many terms costs every job each term).
TEST_F(StreamWriters, JobListRefusesFiltersBeyondTheirBoundsBeforeParsingThem)
{
    api.wideJobs = {wideJob(1, 2, "a", "ann"), wideJob(2, 2, "b", "bob")};
    // The attribute names are numbered because XML forbids the same name twice in one element. The
    // last attribute is the one that selects, so a filter within the bounds must still list bob's
    // job.
    auto attributes = [](int count) {
        std::string text = "<F><Comparison><and";
        for (int i = 0; i < count; ++i)
            text += " a" + std::to_string(i) + "=\"\"";
        return text + " user=\"bob\"/></Comparison></F>";
    };
    // Each term adds two nodes, an element and its attribute. No job is named x0, x1 and so on, so
    // only the closing term can match, and it picks ann's job.
    auto terms = [](int count) {
        std::string text = "<F><Comparison><or>";
        for (int i = 0; i < count; ++i)
            text += "<and name=\"x" + std::to_string(i) + "\"/>";
        return text + "<and user=\"ann\"/></or></Comparison></F>";
    };
    // Few nodes but many bytes: the value alone is as long as the whole filter may be, and the
    // markup around it takes the text over the limit.
    const std::string longValue =
        "<F><Comparison><or name=\"" + std::string(nrVennic::kMaxFilterBytes, 'n') + "\"/></Comparison></F>";
    const std::string refused = "The job filter is too large: at most 65536 bytes and 1024 elements, attributes and "
                                "texts";
    // The first two break the node bound only, at roughly ten thousand bytes each. 1100 attributes
    // with the user and three elements make 1104 nodes; 600 terms make 1200, plus two for the last
    // term and three outer elements, 1205.
    for (const std::string& filter : {attributes(1100), terms(600), longValue}) {
        SCOPED_TRACE(filter.substr(0, 40) + " of " + std::to_string(filter.size()) + " bytes");
        api.clearCalls();
        EXPECT_EQ(refusal([&] { nrVennic::writeJobListInfo(api, filter.c_str(), out); }), refused);
        EXPECT_TRUE(api.calls().empty());
        EXPECT_STREQ(out.c_str(), "previous");
    }
    // Within the bounds they are filters like any other.
    nrVennic::writeJobListInfo(api, attributes(1000).c_str(), out);
    // 1000 attributes make 1004 nodes by the same sum, just under 1024. The attributes with
    // unknown names do not keep bob's job from passing.
    EXPECT_EQ(count(out.c_str(), "<job "), "1");
    EXPECT_NE(std::string(out.c_str()).find("name=\"b\""), std::string::npos);
    nrVennic::writeJobListInfo(api, terms(500).c_str(), out);
    // 500 terms come to 1005 nodes, again within the bound.
    EXPECT_EQ(count(out.c_str(), "<job "), "1");
    EXPECT_NE(std::string(out.c_str()).find("name=\"a\""), std::string::npos);
}

TEST_F(StreamWriters, FailedFetchesLeaveTheOutput)
{
    nrVennic::SimpleServer server;
    nrVennic::CompleteJob job;
    job.SetHandle(5);
    // Indexing the map creates a default record, which is all it takes for job 5 to exist in the
    // fake.
    api.jobs[5];
    api.taskTables[5] = {{0, {}, 0, {}, ""}};
    nrVennic::TaskErrors errors;
    // Names the request that is to fail and the writer that makes it. A writer with several
    // requests has a row for each, so a failure in a later one, after others have succeeded, is
    // tried as well.
    struct Case {
        const char* op;
        // Held as a function so that the call, readJobState included, runs only after the failure
        // has been armed.
        std::function<void()> call;
    } const cases[] = {
        {"GetJobWList", [&] { nrVennic::writeJobListInfo(api, nullptr, out); }},
        {"GetJobArchiveList", [&] { nrVennic::writeJobArchiveInfo(api, out); }},
        {"GetSrvWList", [&] { nrVennic::writeServerListInfo(api, out); }},
        {"GetManagerConfig", [&] { nrVennic::writeManagerInfo(api, out); }},
        {"GetManagerLogConfig", [&] { nrVennic::writeManagerInfo(api, out); }},
        {"GetJobList", [&] { nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out); }},
        {"GetServerList", [&] { nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out); }},
        {"GetJobLog", [&] { nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out); }},
        {"GetNamedTaskSlice", [&] { nrVennic::writeJobTasks(api, 5, errors, kWhole, out); }},
        {"GetJobLog", [&] { nrVennic::writeJobTasks(api, 5, errors, kWhole, out); }},
        {"GetServerList", [&] { nrVennic::writeJobTasks(api, 5, errors, kWhole, out); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Armed for one call and used up by it, so nothing has to be cleared between rows or
        // before the successful call at the end.
        api.failNext(c.op);
        // The message names the request, which shows that the call broke at the intended place and
        // not at an earlier one.
        EXPECT_EQ(refusal(c.call), std::string(c.op) + " failed");
        EXPECT_STREQ(out.c_str(), "previous");
    }
    // Without those failures the same calls complete.
    nrVennic::writeJobTasks(api, 5, errors, kWhole, out);
    EXPECT_NE(std::string(out.c_str()).find("<number>1</number>"), std::string::npos);
}

// The counts are the record's, as the manager wrote them into it: the task
// table is never asked for, so a job without tasks has an info too, and
// counts out of range in a record read as none, or as all tasks done.
TEST_F(StreamWriters, JobInfoCountsAreTheRecordsWithoutAState)
{
    nrVennic::SimpleJob job;
    job.SetHandle(5);
    api.jobs[5];
    // The percentage is cut, not rounded: 1 of 3 gives 33, and 999999 of 1000000 gives 99, so 100
    // appears only when all tasks are done. 5 completed of 2 is held to 2, negative counts become
    // 0, and a job without tasks reads 0 percent.
    struct Case {
        int number, completed;
        const char *numTasks, *done, *percent;
    } const cases[] = {
        {3, 1, "3", "1", "33"},  {0, 0, "0", "0", "0"},       {1000000, 999999, "1000000", "999999", "99"},
        {2, 5, "2", "2", "100"}, {-4, -1, "0", "0", "0"},
    };
    // A failing state request does not refuse the document, unlike the requests in the test above:
    // the state is written as "unknown" and the rest stays complete.
    api.failAlways("GetJobState");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        job.Job()->NumberTasks = c.number;
        job.Job()->TasksCompleted = c.completed;
        nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
        const std::string text = out.c_str();
        EXPECT_NE(text.find("<state>unknown</state>\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<numTasks>") + c.numTasks + "</numTasks>"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<numTasksCompleted>") + c.done + "</"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<percentTasksCompleted>") + c.percent + "</"), std::string::npos) << text;
    }
    api.clearFailures();
    // rfind from position 0 can match only at the very start, so this is a prefix test. The record
    // was not cleared between the cases, so it covers all five.
    for (const std::string& call : api.calls())
        EXPECT_EQ(call.rfind("GetTask", 0), std::string::npos) << call;
}

// Asked for, the job's info ends with every error entry of its log in
// order, the job's own (no task) as task 0; the last error stays the last.
TEST_F(StreamWriters, JobInfoWithEveryErrorEntry)
{
    nrVennic::CompleteJob job;
    job.SetHandle(5);
    api.jobs[5];
    api.taskTables[5] = {{0, {}, 0, {}, ""}, {0, {}, 0, {}, ""}};
    // Each error is followed by its END entry, which is why the expected texts keep their line
    // feed. The first names task 2, the others no task; the last has an empty server name, so its
    // text starts with a blank.
    api.logs[5] = "2026/12/14 08:07:00 ERR TS:00000002 SR:s2 ER:disk <full>\n"
                  "2026/12/14 08:07:00 ERR END\n"
                  "2026/12/14 08:07:01 ERR TS:-------- SR:s3 ER:refused & why\n"
                  "2026/12/14 08:07:01 ERR END\n"
                  "2026/12/14 08:07:02 ERR TS:-------- SR: ER:No registered server offers plug-in P version 3\n"
                  "2026/12/14 08:07:02 ERR END\n";
    nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
    const std::string plain = out.c_str();
    EXPECT_EQ(plain.find("<errors>"), std::string::npos) << plain;
    // The final argument asks for the list of errors; the call above, which omits it, must not
    // write one.
    nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out, true);
    const std::string text = out.c_str();
    EXPECT_NE(text.find("<lastError> No registered server offers plug-in P version 3\n</lastError>"),
              std::string::npos)
        << text;
    // Each entry as the last error gives it, with the line end it ends with.
    const size_t errors = text.find("<errors>\n"
                                    "<error><task>2</task>\n<entry>s2 disk &lt;full&gt;\n</entry>\n</error>\n"
                                    "<error><task>0</task>\n<entry>s3 refused &amp; why\n</entry>\n</error>\n"
                                    "<error><task>0</task>\n<entry> No registered server offers plug-in P version 3"
                                    "\n</entry>\n</error>\n</errors>\n</info>\n");
    EXPECT_NE(errors, std::string::npos) << text;
    // The rest is the plain document.
    EXPECT_EQ(text.substr(0, errors) + "</info>\n", plain);
}

TEST_F(StreamWriters, JobCompletionAction)
{
    // One row for each way the flags combine. Leaving the job in the queue wins over deletion as
    // the action, yet the deletion delay is still written; with both delayed actions set,
    // archiving wins and its own delay of 3 is used.
    struct Case {
        unsigned int flags;
        const char* action;
        const char* delay;  // null: no delay element
    } const cases[] = {
        {0, "default", nullptr},
        {NRJOB_ARCHIVEWHENDONE, "archive", nullptr},
        {NRJOB_DELETEAFTERDAYS, "delete", "5"},
        {NRJOB_DELETEWHENDONE, "delete", nullptr},
        {NRJOB_ARCHIVEAFTERDAYS, "archive", "3"},
        {NRJOB_LEAVEINQUEUE | NRJOB_DELETEAFTERDAYS, "leave", "5"},
        {NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS, "archive", "3"},
    };
    api.jobs[5];
    api.taskTables[5] = {{0, {}, 0, {}, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        nrVennic::CompleteJob job;
        job.SetHandle(5);
        // Clears all 32 bits first, so that the outcome depends on the row's flags and not on what
        // a new job starts with.
        job.ResetFlag(0xFFFFFFFFu);
        job.SetFlag(c.flags);
        // The two numbers differ so that the delay in the text tells which field it was taken
        // from.
        job.ArchiveDays = 3;
        job.DeleteDays = 5;
        nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
        const std::string text = out.c_str();
        EXPECT_NE(text.find(std::string("<onJobCompletion>") + c.action + "</onJobCompletion>\n"), std::string::npos);
        // Without a delayed action the element must be missing altogether, not present with a
        // zero.
        if (c.delay)
            EXPECT_NE(text.find(std::string("<onJobCompletionDelay>") + c.delay + "</"), std::string::npos);
        else
            EXPECT_EQ(text.find("onJobCompletionDelay"), std::string::npos);
    }
}

TEST_F(StreamWriters, ManagerSettingsAsRead)
{
    // With retries off the count reads 0 even though 5 is stored. Handling 1 turns the deletion
    // days to 0 and handling 3 the archive days, while 2 and 4 keep them; 9, which has no name,
    // reads "default". The log level follows the last flag set, whatever the earlier ones say, and
    // is "error" when none is.
    struct Case {
        int32_t retryOn, retryCount;
        uint32_t handling, archiveDays, deleteDays;
        LogSettings log;
        const char* expected;  // retryCount, onJobCompletion, archiveDays, deleteDays, logLevel
    } const cases[] = {
        {0, 5, 0, 7, 9, {1, 0, 0, 0, 0, 0}, "0 leave 7 9 error"},
        {1, 5, 1, 7, 9, {0, 0, 0, 0, 0, 0}, "5 delete 7 0 error"},
        {1, 5, 2, 7, 9, {1, 1, 0, 0, 0, 0}, "5 delete 7 9 warning"},
        {1, 5, 3, 7, 9, {1, 1, 1, 1, 0, 0}, "5 archive 0 9 debug"},
        {1, 5, 4, 7, 9, {0, 0, 1, 0, 1, 0}, "5 archive 7 9 debugX"},
        {1, 5, 9, 7, 9, {0, 0, 1, 0, 0, 0}, "5 default 7 9 info"},
    };
    // Returns the text between an opening tag and the next "<". A missing element gives "?", so it
    // shows up as a mismatch and is not confused with an empty one.
    auto value = [](const std::string& text, const char* name) {
        std::string open = std::string("<") + name + ">";
        size_t at = text.find(open);
        if (at == std::string::npos)
            return std::string("?");
        at += open.size();
        return text.substr(at, text.find('<', at) - at);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        api.settings.RetryFailedServers = c.retryOn;
        api.settings.RetryCount = c.retryCount;
        api.settings.DefJobHandling = c.handling;
        api.settings.ArchiveDays = c.archiveDays;
        api.settings.DeleteDays = c.deleteDays;
        api.logSettings = c.log;
        nrVennic::writeManagerInfo(api, out);
        const std::string text = out.c_str();
        // The five values are joined into one string, so a failure prints the whole row at once.
        EXPECT_EQ(value(text, "retryCount") + " " + value(text, "onJobCompletion") + " " + value(text, "archiveDays") +
                      " " + value(text, "deleteDays") + " " + value(text, "logLevel"),
                  c.expected);
    }
}

TEST_F(StreamWriters, NamesThatClientsChoseCannotAddMarkup)
{
    // A claimed user name, a task name and a server name that try to close
    // their element or attribute and add one of their own.
    nrVennic::qvAdminUsers.append("root");
    // The list is joined by commas after escaping, so this entry stays a single name behind
    // "root,".
    nrVennic::qvAdminUsers.append("x</administrators><administrators>eve");
    setText(api.settings.DefaultMailServer, "mail<x/>");
    nrVennic::writeManagerInfo(api, out);
    std::string text = out.c_str();
    EXPECT_NE(text.find("<administrators>root,x&lt;/administrators&gt;&lt;administrators&gt;eve</administrators>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<mailServer>mail&lt;x/&gt;</mailServer>"), std::string::npos);

    api.wideJobs = {wideJob(1, 2, "a", "eve\" state=\"complete")};
    setText(api.wideJobs[0].Computer, "h<1>");
    nrVennic::writeJobListInfo(api, nullptr, out);
    text = out.c_str();
    EXPECT_NE(text.find("user=\"eve&quot; state=&quot;complete\" host=\"h&lt;1&gt;\""), std::string::npos) << text;
    // The attribute smuggled into the user name now reads state=&quot; and no longer matches,
    // which leaves the real one.
    EXPECT_EQ(count(text, "state=\""), "1");

    nrVennic::CompleteJob job;
    job.SetHandle(5);
    job.SetUser("a&b");
    api.jobs[5];
    api.addServer("<s>", 2, 1);
    nrVennic::TaskErrors errors;
    // The row refers to its server by handle, so the name "<s>" reaches the output through the
    // server list and must be escaped there too.
    api.taskTables[5] = {{1, api.servers[0].handle, 0, {}, "t</name><state>complete</state><name>"}};
    nrVennic::writeJobTasks(api, 5, errors, kWhole, out);
    text = out.c_str();
    EXPECT_NE(text.find("<name>t&lt;/name&gt;&lt;state&gt;complete&lt;/state&gt;&lt;name&gt;</name>"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<server>&lt;s&gt;</server>"), std::string::npos);
    // One task, one state element: the one inside the task's name has become plain text.
    EXPECT_EQ(count(text, "<state>"), "1");
    nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
    EXPECT_NE(std::string(out.c_str()).find("<user>a&amp;b</user>"), std::string::npos);
}

TEST_F(StreamWriters, GroupInfoOfAnUnknownGroup)
{
    api.fullGroups = {{"farm", {}}};
    nrVennic::ServerGroups groups(api);
    // Whatever was requested while the groups were being built is dropped here, so the check below
    // covers the refused call alone.
    api.clearCalls();
    // The group is looked up by the last part of the path among the groups already held, so an
    // unknown name is refused without a request.
    EXPECT_EQ(refusal([&] { nrVennic::writeServerGroupInfo(groups, api, "/servergroups/other", out); }),
              "Unknown server group");
    EXPECT_TRUE(api.calls().empty());
    nrVennic::writeServerGroupInfo(groups, api, "/servergroups/farm", out);
    EXPECT_EQ(std::string(out.c_str()), "<info>\n<name>farm</name>\n<servers></servers>\n</info>\n");
}

}  // namespace
