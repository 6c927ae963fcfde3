// Job operations of the manager API: the request bytes each operation
// writes, how it reads each kind of reply (plain, number, text, list,
// wide-list token, uploads), its limits and failures, against a scripted
// manager; and the operations the manager core serves, against the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_handover.h"
#include "nr_api_mgr.h"
#include "nr_api_res.h"
#include "nr_info.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "test_support.h"

using mgrscript::Conn;
using mgrscript::DataReply;
using mgrscript::Line;
using mgrscript::ScriptedManager;

namespace {

using mgrscript::Msg;

// Nothing reads this pointer. It exists so that the registration runs during static
// initialization, before the tests start. GoogleTest takes ownership of the environment and
// deletes it, so it must not be freed here.
auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// Building a std::string from a null pointer is undefined, so a missing message becomes the text
// "(null)". A comparison then fails with a readable value instead of crashing the test program.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// The fixed server address used by the tests. In request lines it appears as 001A2B3C4D5EA107: two
// uppercase hex digits for each byte in memory order, with the leading zeros kept.
tag_GMAC Mac()
{
    tag_GMAC m;
    const unsigned char bytes[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07};
    // The copy takes sizeof m bytes out of an 8-byte array, so the structure must not grow beyond
    // 8 bytes without the array growing with it.
    std::memcpy(&m, bytes, sizeof m);
    return m;
}

// The printed document of a job list with the given handles.
std::string JobListXml(const std::vector<unsigned int>& handles)
{
    nrCJobList list;
    for (unsigned int h : handles) {
        tag_QvlJobList row{};
        row.Handle = h;
        row.State = JOBSTATE_NOTSTARTED;
        std::snprintf(row.Name, sizeof row.Name, "job-%u", h);
        list.Add(&row, 1);
    }
    // Rows added to the list reach its XML through Save, and WriteBuffer prints that XML. Without
    // the Save the printed document would not hold the rows.
    EXPECT_TRUE(list.Save());
    CSimpleStream s;
    list.WriteBuffer(s);
    // Converting from the C string stops at the terminator, so the NUL is put back by hand. It is
    // then counted in the reply's length, and the client has to accept a document that carries it.
    return std::string(s.Data()) + '\0';
}

// Builds the document that a scripted "get job" reply carries. The handle is set in the record, so
// a test can tell from the loaded job which reply it came from.
std::string JobXml(unsigned int handle)
{
    nrCJob job;
    tag_XmlJob* j = job.Job();
    j->JobHandle = handle;
    std::snprintf(j->Name, sizeof j->Name, "job-%u", handle);
    std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
    j->NumberTasks = 2;
    EXPECT_TRUE(job.Save());
    CSimpleStream s;
    job.WriteBuffer(s);
    return s.Data();   // replies go without the NUL
}

}  // namespace

// ---- one request, one plain reply -------------------------------------------------

struct PlainCase {
    const char* name;
    std::function<std::string(nrManagerApiImp&)> call;   // the outcome as text
    std::string request;                                 // exact request line
    std::string reply;                                   // reply line without CR LF
    // What the call must give as text. For a call with an output parameter it is the result
    // followed by that parameter, so "false 3" also proves that a refusal left the earlier 3 in
    // place.
    std::string outcome;
    std::string message;   // GetLastErrorMsg after a refusal ("" = none expected)
};

std::string B(bool v)
{
    return v ? "true" : "false";
}

// All cases run on one connection in table order, and the script answers in that same order. A
// call that sent no line, or two, would shift every later reply, so the requests are compared one
// by one at the end.
TEST(JobOperations, EachRequestLineAndItsReply)
{
    const tag_GMAC mac = Mac();
    // The output variables are shared by the cases. The state starts at 77, the first state case
    // turns it into 3, and the refused case after it expects that 3 still there. Reordering those
    // two rows would break the expectation.
    unsigned short state = 77;
    int count = 77;
    bool archived = false;
    // Numbers travel as unsigned decimals: priority -1 goes out as 4294967295, and flags
    // 0x80000012 as 2147483648 + 18 = 2147483666. Success codes are specific to the operation: a
    // restart takes 200 and treats 201 as a failure, while a clone reads its new handle from a
    // 201. A refused clone gives 4294967295, which is 0xFFFFFFFF, and a refused count gives 0.
    const std::vector<PlainCase> cases = {
        {"job count", [](auto& a) { return std::to_string(a.GetJobCount()); },
         "get jobcount  \r\n", "200 12", "12", ""},
        {"job count refused reads as 0", [](auto& a) { return std::to_string(a.GetJobCount()); },
         "get jobcount  \r\n", "500 The manager is busy.", "0", "The manager is busy."},
        {"job state", [&](auto& a) { std::string r = B(a.GetJobState(5, &state)); return r + " " + std::to_string(state); },
         "get jobstate 5\r\n", "200 3", "true 3", ""},
        {"job state of an unknown job", [&](auto& a) { std::string r = B(a.GetJobState(6, &state)); return r + " " + std::to_string(state); },
         "get jobstate 6\r\n", "404 No such job.", "false 3", "No such job."},
        {"server count of a job", [&](auto& a) { std::string r = B(a.GetJobSrvCount(5, count)); return r + " " + std::to_string(count); },
         "get jobsrvcount 5\r\n", "200 4", "true 4", ""},
        {"archived job", [&](auto& a) { std::string r = B(a.GetArchiveJob(5, archived)); return r + " " + B(archived); },
         "get jobarchiveex 5\r\n", "251 1", "true true", ""},
        {"job not archived; no bytes follow", [&](auto& a) { std::string r = B(a.GetArchiveJob(9, archived)); return r + " " + B(archived); },
         "get jobarchiveex 9\r\n", "251 0", "true false", ""},
        {"negative priority goes out unsigned", [](auto& a) { return B(a.SetJobPriority(7, -1)); },
         "set jobpriority 7 4294967295\r\n", "200 Done.", "true", ""},
        {"priority without control", [](auto& a) { return B(a.SetJobPriority(7, 5)); },
         "set jobpriority 7 5\r\n", "401 Queue control needed.", "false", "Queue control needed."},
        {"flags word", [](auto& a) { return B(a.SetJobFlags(7, 0x80000012u)); },
         "set jobflags 7 2147483666\r\n", "200 Done.", "true", ""},
        {"description with blanks", [](auto& a) { char d[] = "two  words"; return B(a.SetJobDescription(7, d)); },
         "set jobdescr 7 two  words\r\n", "200 Done.", "true", ""},
        {"suspend", [](auto& a) { return B(a.SuspendJob(7, true)); },
         "set jobstate 7 1\r\n", "200 Done.", "true", ""},
        {"resume", [](auto& a) { return B(a.SuspendJob(7, false)); },
         "set jobstate 7 0\r\n", "200 Done.", "true", ""},
        {"restart", [](auto& a) { return B(a.RestartJob(7)); },
         "new jobstate 7\r\n", "200 Done.", "true", ""},
        {"restart answered with another success code", [](auto& a) { return B(a.RestartJob(7)); },
         "new jobstate 7\r\n", "201 Done.", "false", "Done."},
        {"clone", [](auto& a) { return std::to_string(a.CloneJob(7)); },
         "new jobclone 7\r\n", "201 42", "42", ""},
        {"clone refused", [](auto& a) { return std::to_string(a.CloneJob(7)); },
         "new jobclone 7\r\n", "500 The job cannot be cloned.", "4294967295", "The job cannot be cloned."},
        {"delete", [](auto& a) { return B(a.DeleteJob(7)); },
         "del job 7\r\n", "200 Done.", "true", ""},
        {"server added to a job", [&](auto& a) { return B(a.AddJobServer(7, mac)); },
         "new jobserver 7 001A2B3C4D5EA107\r\n", "200 Done.", "true", ""},
        {"server taken off a job", [&](auto& a) { return B(a.DelJobServer(7, mac)); },
         "del jobserver 7 001A2B3C4D5EA107\r\n", "200 Done.", "true", ""},
        {"dependency added", [](auto& a) { return B(a.AddDependency(7u, 8u)); },
         "new jobdepend 7 8\r\n", "200 Done.", "true", ""},
        {"dependency removed", [](auto& a) { return B(a.DelDependency(7, 8)); },
         "del jobdepend 7 8\r\n", "200 Done.", "true", ""},
        {"archive", [](auto& a) { return B(a.ArchiveJob(7)); },
         "set jobarchive 7 1\r\n", "200 Done.", "true", ""},
        {"restore from the archive", [](auto& a) { return B(a.DesarchiveJob(7)); },
         "set jobarchive 7 0\r\n", "200 Done.", "true", ""},
        {"delete from the archive", [](auto& a) { return B(a.DeleteArchJob(7)); },
         "set jobarchive 7 2\r\n", "404 No such job.", "false", "No such job."},
        {"task reset", [](auto& a) { return B(a.ResetTask(7, 12)); },
         "set resettask 7 12\r\n", "200 Done.", "true", ""},
        {"server count set", [](auto& a) { return B(a.SetJobSrvCount(7, 3)); },
         "set jobsrvcount 7 3\r\n", "200 Done.", "true", ""},
    };

    ScriptedManager mgr({[&](Conn& c) {
        for (const PlainCase& k : cases) {
            // An empty line ends the script early, so the remaining replies are not sent without a
            // request to match them.
            if (c.Line().empty())
                return;
            c.Send(Line(k.reply));
        }
    }});
    // Declared after the scripted manager and therefore destroyed before it, so the client side is
    // gone by the time the manager is torn down. The other tests keep the same order.
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    std::vector<std::string> outcomes;
    for (const PlainCase& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(api), k.outcome);
        // A refusal by the manager is not an error of the client: the error number stays 0 and the
        // reason is found in the last message alone.
        EXPECT_EQ(api.GetError(), 0);
        if (!k.message.empty()) {
            EXPECT_EQ(Str(api.GetLastErrorMsg()), k.message);
        }
    }
    // The script must have ended before its record is read; otherwise the last request might not
    // be in it yet.
    ASSERT_TRUE(mgr.WaitFinished(1));
    std::vector<std::string> got = mgr.Received();
    // Must hold before the loop below, which indexes both vectors with the same counter.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].request) << cases[i].name;
    // One accepted connection for the whole table shows that refusals and unexpected success codes
    // do not make the client reconnect.
    EXPECT_EQ(mgr.Accepted(), 1);
}

// A line feed or carriage return inside a description would end the request line early, and the
// rest would be read as a second command, here "del job 1". The proof that nothing was sent is
// indirect: the first line the script sees must be the later count request.
TEST(JobOperations, TextsThatCannotTravelInOneLineAreRefusedUnsent)
{
    ScriptedManager mgr({[](Conn& c) {
        // The first line after the refused ones must be the count request.
        if (c.Line() == "get jobcount  \r\n")
            c.Send("200 3\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    // This text has no line break in it, so it is refused for its length alone.
    std::string longText(1100, 'x');
    std::vector<std::string> texts = {"first\r\ndel job 1", "first\ndel job 1", "carriage\rreturn",
                                      longText};
    for (std::string& t : texts) {
        SCOPED_TRACE(t.substr(0, 20));
        // The operation takes a mutable char pointer, which is why the texts are looped over by
        // non-const reference and passed with data().
        EXPECT_FALSE(api.SetJobDescription(7, t.data()));
        EXPECT_EQ(api.GetError(), 4);
    }
    EXPECT_FALSE(api.SetJobDescription(7, nullptr));
    EXPECT_EQ(api.GetError(), 4);

    // The script answers 3 for this exact line and nothing otherwise, so the 3 also shows that no
    // part of the refused texts was left in the stream.
    EXPECT_EQ(api.GetJobCount(), 3);
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_EQ(mgr.Received(), std::vector<std::string>{"get jobcount  \r\n"});
}

// Covers operations that report failure in different ways. Each must fail with error 5, and the
// last message must be the standard text of that error.
TEST(JobOperations, WithoutAConnectionNothingIsSentAndErrorFiveIsKept)
{
    nrManagerApiImp api;
    QVString::CStr text("kept");
    nrCJobList list;
    tag_QvlJobList row{};
    list.Add(&row, 1);
    // Each entry reduces its operation to one question: did it claim success? A count does so by
    // being other than 0 and a clone by being other than 0xFFFFFFFF; the rest return a bool.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"count", [&] { return api.GetJobCount() != 0; }},
        {"summary", [&] { return api.GetJobSummary(text, 1); }},
        {"log", [&] { return api.UpdateJobLog(text, 1); }},
        {"list", [&] { return api.GetJobList(list); }},
        {"clone", [&] { return api.CloneJob(1) != 0xFFFFFFFFu; }},
        {"delete", [&] { return api.DeleteJob(1); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.first);
        EXPECT_FALSE(c.second());
        EXPECT_EQ(api.GetError(), 5);
        EXPECT_EQ(Str(api.GetLastErrorMsg()), Str(api.GetErrorText()));
    }
    // The summary and log calls both had this text as their output, so a failed request must
    // neither clear it nor append to it.
    EXPECT_STREQ(text.Data(), "kept");
}

// ---- text replies ------------------------------------------------------------------------

TEST(JobOperations, SummaryServerErrorAndLogTexts)
{
    // One function for each connection, in the order they are accepted. The first ends with an
    // announcement the client refuses, which makes it reconnect, and the log requests then arrive
    // on the second.
    ScriptedManager mgr({
        [](Conn& c) {
            c.Line();
            c.Send(DataReply(std::string("line one\nline two") + '\0'));
            c.Line();
            c.Send("251 0\r\n");   // nothing: the text stays
            c.Line();
            // 1023 bytes is the longest server error text that gets through, since the
            // announcement of 1024 that follows is refused.
            c.Send(DataReply(std::string(1023, 'e')));
            c.Line();
            c.Send("251 1024\r\n");   // above the limit: never read
        },
        [](Conn& c) {
            c.Line();
            c.Send(DataReply("a\nb\nc\n"));
            c.Line();
            c.Send(DataReply("d\n"));
            c.Line();
            c.Send(DataReply("fresh\n"));
            c.Line();
            // The bytes are FF FE 61 00 62 00, a UTF-16 little-endian mark followed by "ab". The
            // length 6 is given because of the embedded NULs, and the literal is split so that the
            // letter a is not read as another digit of the hex escape.
            c.Send(DataReply(std::string("\xFF\xFE" "a\0b\0", 6)));
        },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    QVString::CStr text;
    ASSERT_TRUE(api.GetJobSummary(text, 5));
    EXPECT_STREQ(text.Data(), "line one\nline two");
    ASSERT_TRUE(api.GetJobSummary(text, 5));
    EXPECT_STREQ(text.Data(), "line one\nline two");

    ASSERT_TRUE(api.GetJobServerError(text, 5, Mac()));
    EXPECT_EQ(std::string(text.Data()), std::string(1023, 'e'));
    // The text fetched by the call before must survive this failure. The error number stays 0 here
    // too, and the message is the client's own, because the manager did not refuse anything.
    EXPECT_FALSE(api.GetJobServerError(text, 5, Mac()));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(std::string(text.Data()), std::string(1023, 'e'));
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_EQ(mgr.Accepted(), 2) << "an announcement above the limit re-establishes the connection";

    QVString::CStr log;
    ASSERT_TRUE(api.GetJobLog(log, 5));
    EXPECT_STREQ(log.Data(), "a\nb\nc\n");
    ASSERT_TRUE(api.UpdateJobLog(log, 5));   // three line feeds: from line 3, appended
    EXPECT_STREQ(log.Data(), "a\nb\nc\nd\n");
    QVString::CStr empty;
    ASSERT_TRUE(api.UpdateJobLog(empty, 5));   // nothing yet: from line 0
    EXPECT_STREQ(empty.Data(), "fresh\n");
    ASSERT_TRUE(api.GetJobLog(log, 5));
    // A log that begins with the UTF-16 mark is not converted: the caller gets this fixed text in
    // place of "ab", and the call still succeeds.
    EXPECT_STREQ(log.Data(), "g_WideCharToMultibyte unimplemented");

    ASSERT_TRUE(mgr.WaitFinished(2));
    std::vector<std::string> got = mgr.Received();
    const std::vector<std::string> expected = {
        "get jobsummary 5\r\n",
        "get jobsummary 5\r\n",
        "get jobsrverror 5 001A2B3C4D5EA107\r\n",
        "get jobsrverror 5 001A2B3C4D5EA107\r\n",
        // second connection
        "get joblog 5 0\r\n",
        "get joblog 5 3\r\n",
        "get joblog 5 0\r\n",
        "get joblog 5 0\r\n",
    };
    EXPECT_EQ(got, expected);
}

// The limit is 10 * 1024 * 1024 = 10485760 bytes. A reply one byte shorter is delivered whole, and
// one of exactly that size is refused from its announced count, so the script never has to send
// the data.
TEST(JobOperations, TextLimitIsExclusive)
{
    const std::string big(10485759, 's');
    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send(DataReply(big));
            c.Line();
            c.Send("251 10485760\r\n");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    QVString::CStr text;
    ASSERT_TRUE(api.GetJobSummary(text, 1));
    EXPECT_EQ(text.Length(), 10485759);
    EXPECT_FALSE(api.GetJobSummary(text, 1));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(text.Length(), 10485759);
    EXPECT_TRUE(mgr.WaitFinished(2));
    // The refusal costs the old connection, but the client has already opened a new one by the
    // time the call returns.
    EXPECT_TRUE(api.IsConnected());
}

// ---- lists ---------------------------------------------------------------------------------------

TEST(JobOperations, JobListsEmptyFilledMalformed)
{
    // The replies are consumed strictly in the order of the calls below: an empty queue, two jobs,
    // broken XML, well-formed XML with incomplete rows, five empty lists of other kinds, and last
    // a count at the limit.
    const std::string twoJobs = JobListXml({11, 12});
    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            // A 251 whose text does not start with a number counts as no data, so it gives an
            // empty list and a success, just as "251 0" does.
            c.Send("251 There are no jobs in the queue.\r\n");
            c.Line();
            c.Send(DataReply(twoJobs));
            c.Line();
            c.Send(DataReply("<JobList><Job>"));
            c.Line();
            c.Send(DataReply(std::string("<JobList><Job><Handle>3</Handle></Job></JobList>") + '\0'));
            for (int i = 0; i < 5; ++i) {
                c.Line();
                c.Send("251 0\r\n");
            }
            c.Line();
            c.Send("251 10485760\r\n");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCJobList list;
    // A leftover row with a handle the replies never use, so a list that was not emptied would
    // show.
    tag_QvlJobList stale{};
    stale.Handle = 99;
    list.Add(&stale, 1);
    ASSERT_TRUE(api.GetJobList(list));
    EXPECT_EQ(list.Count(), 0) << "the list is emptied before the request";

    ASSERT_TRUE(api.GetJobList(list));
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list[0].Handle, 11u);
    EXPECT_STREQ(list[1].Name, "job-12");

    // The two failures below have different messages: 1028 for a document that does not parse, and
    // 1027 for one that parses but whose rows do not load.
    EXPECT_FALSE(api.GetJobList(list));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1028));
    EXPECT_FALSE(api.GetJobList(list));   // no State, no Name: rows do not load
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1027));

    nrCJobhList hlist;
    nrCArchJobList archive;
    nrCMgrPlugList plugins;
    nrCClientList clients;
    nrCServerList servers;
    EXPECT_TRUE(api.GetJobhList(hlist));
    EXPECT_TRUE(api.GetJobArchiveList(archive));
    EXPECT_TRUE(api.GetPluginList(plugins));
    EXPECT_TRUE(api.GetClientList(clients));
    EXPECT_TRUE(api.GetServerList(servers));

    EXPECT_FALSE(api.GetJobList(list));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(list.Count(), 0);

    ASSERT_TRUE(mgr.WaitFinished(2));
    const std::vector<std::string> expected = {
        "get joblist\r\n", "get joblist\r\n", "get joblist\r\n", "get joblist\r\n",
        "get jobhlist\r\n", "get jobarchive\r\n", "get pluglist\r\n", "get clientlist\r\n",
        "get srvlist\r\n", "get joblist\r\n",
    };
    EXPECT_EQ(mgr.Received(), expected);
    // The second connection comes from the count at the limit alone. After the two bad documents
    // the first one stays in use, because their bytes had been read completely.
    EXPECT_EQ(mgr.Accepted(), 2);
}

// The job list in the manager's own layout is read without a tree, in any
// other layout through the tree: the rows are the same, and the list's
// document reads as the text that came.
TEST(JobOperations, JobListRowsAndDocumentAreTheTreesInEitherLayout)
{
    nrCJobList sent;
    for (unsigned int h : {21u, 22u, 23u}) {
        tag_QvlJobList row{};
        row.Handle = h;
        // Gives the three rows different states: 21, 22 and 23 become 1, 2 and 3. A mix-up between
        // rows would therefore show in the comparison.
        row.State = static_cast<uint16_t>(h % 5);
        std::snprintf(row.Name, sizeof row.Name, "job %u & <%u>", h, h);
        // Job 22 has no plugin name. The other layout leaves the element out completely for it, so
        // an absent element must load as the same empty field.
        std::snprintf(row.PlugName, sizeof row.PlugName, "%s", h == 22 ? "" : "CmdLine");
        row.PlugVersion = h * 10;
        sent.Add(&row, 1);
    }
    ASSERT_TRUE(sent.Save());
    CSimpleStream printed;
    sent.WriteBuffer(printed);
    const std::string managerText = printed.Data();
    // The same rows as one line, values in another order and a comment.
    std::string otherText = "<JobList><!-- other -->";
    for (int i = 0; i < sent.Count(); ++i) {
        const tag_QvlJobList& r = sent[i];
        // The name is escaped by hand: "job 21 &amp; &lt;21&gt;" must load as "job 21 & <21>", the
        // name that was put into the sent row.
        otherText += "<Job><Name>job " + std::to_string(r.Handle) + " &amp; &lt;" + std::to_string(r.Handle) +
                     "&gt;</Name><State>" + std::to_string(r.State) + "</State><Handle>" + std::to_string(r.Handle) +
                     "</Handle>" + (r.PlugName[0] ? "<PlugName>CmdLine</PlugName>" : "") + "<PlugVersion>" +
                     std::to_string(r.PlugVersion) + "</PlugVersion></Job>";
    }
    otherText += "</JobList>";
    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send(DataReply(managerText + '\0'));
            c.Line();
            c.Send(DataReply(otherText + '\0'));
        },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    // The order of the two texts must match the order in which the script sends them, since both
    // requests are the same line.
    for (const std::string* text : std::vector<const std::string*>{&managerText, &otherText}) {
        SCOPED_TRACE(text == &managerText ? "the manager's layout" : "another layout");
        nrCJobList list;
        ASSERT_TRUE(api.GetJobList(list)) << Str(api.GetLastErrorMsg());
        ASSERT_EQ(list.Count(), sent.Count());
        // Whole records are compared, including the bytes behind the end of each name. That works
        // because the sent rows start out zeroed, so a loader that left old bytes there would
        // fail.
        for (int i = 0; i < list.Count(); ++i)
            EXPECT_EQ(std::memcmp(&list[i], &sent[i], sizeof list[i]), 0) << "row " << i;
        // The received text is parsed separately and printed by the same writer as the list's own
        // document. Comparing the two prints checks the content without depending on the white
        // space of the original.
        nrXml expected;
        ASSERT_TRUE(expected.Parse(text->c_str()));
        CSimpleStream mine;
        CSimpleStream theirs;
        list.WriteBuffer(mine);
        expected.WriteBuffer(theirs);
        EXPECT_STREQ(mine.Data(), theirs.Data());
    }
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_EQ(mgr.Received(), std::vector<std::string>(2, "get joblist\r\n"));
}

// Unlike the job list, this list treats a document that cannot be parsed as a success with no
// rows. Its limit is also much lower: a count of 10240 is already refused, where the job list goes
// up to 10485759.
TEST(JobOperations, ServerErrorListKeepsWhateverLoadsAndHasItsOwnLimit)
{
    nrCServerErrorList rows;
    tag_nrSrvMsgList row{};
    row.Handle = Mac();
    std::snprintf(row.Msg, sizeof row.Msg, "%s", "disk full");
    rows.Add(&row, 1);
    ASSERT_TRUE(rows.Save());
    CSimpleStream s;
    rows.WriteBuffer(s);
    const std::string good = std::string(s.Data()) + '\0';

    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send(DataReply(good));
            c.Line();
            c.Send(DataReply("<ServerErrorList><Serv"));   // not XML: still a success
            c.Line();
            c.Send("251 10240\r\n");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    nrCServerErrorList list;
    ASSERT_TRUE(api.GetJobServerErrorList(list, 4));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list[0].Msg, "disk full");
    EXPECT_TRUE(api.GetJobServerErrorList(list, 4));
    // The row from the first reply is gone, so the count of 0 shows that the list is emptied even
    // when the new document yields nothing.
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(api.GetJobServerErrorList(list, 4));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    ASSERT_TRUE(mgr.WaitFinished(2));
    EXPECT_EQ(mgr.Received()[0], "get jobsrverrorlst 4\r\n");
}

// ---- the wide job list: a token of this process, never an address --------------------------------

std::string TokenBytes(uint32_t token)
{
    // The token's four bytes in the machine's own order. Both ends are in one process, so no byte
    // order has to be agreed on.
    return std::string(reinterpret_cast<const char*>(&token), 4);
}

// The reply carries a token for a list parked in this process. The steps cover a good token, the
// same token again, a refusal and a wrong byte count. Every failure must leave the caller's
// pointer as it was.
TEST(JobOperations, WideJobListIsTakenByTokenOnly)
{
    // Allocated with new because ownership moves: to the hand-over table when it is parked, then
    // to whoever takes it by token.
    auto* parked = new nrCJobWList;
    tag_QvlJobWList row{};
    row.Handle = 31;
    parked->Add(&row, 1);
    const uint32_t token = nrHandOverJobWList(parked);
    ASSERT_NE(token, 0u);

    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send("251 4\r\n" + TokenBytes(token));
            c.Line();
            c.Send("251 4\r\n" + TokenBytes(token));   // already taken
            c.Line();
            c.Send("403 Served only inside the manager.\r\n");
            c.Line();
            c.Send("251 8\r\n12345678");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCJobWList* list = nullptr;
    ASSERT_TRUE(api.GetJobWList(list));
    // The same object comes back, not a copy, so from here on the caller has to delete it. The
    // unique_ptr below does that.
    ASSERT_EQ(list, parked);
    EXPECT_EQ(list->Count(), 1);
    std::unique_ptr<nrCJobWList> owned(list);

    nrCJobWList sentinel;
    // Points at a local list, so an output parameter that a failing call overwrote would show in
    // the address comparison.
    nrCJobWList* out = &sentinel;
    EXPECT_FALSE(api.GetJobWList(out));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));

    EXPECT_FALSE(api.GetJobWList(out));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "Served only inside the manager.");
    // A used token also keeps the connection, because its four announced bytes were read in full
    // before it was looked up.
    EXPECT_EQ(mgr.Accepted(), 1) << "a refusal keeps the connection";

    EXPECT_FALSE(api.GetJobWList(out));
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    ASSERT_TRUE(mgr.WaitFinished(2));
    EXPECT_EQ(mgr.Accepted(), 2) << "a count other than 4 re-establishes the connection";
    EXPECT_EQ(mgr.Received()[0], "get jobwlist\r\n");
}

TEST(WideListHandOver, TokensAreOneShotKindBoundAndBounded)
{
    size_t before = nrHandOverWaiting();
    uint32_t jobs = nrHandOverJobWList(new nrCJobWList);
    uint32_t servers = nrHandOverSrvWList(new nrCSrvWList);
    EXPECT_NE(jobs, servers);
    // Asking with the wrong kind gives null and must not use the token up: the takes of the right
    // kind further down still succeed.
    EXPECT_EQ(nrTakeSrvWList(jobs), nullptr) << "a job list is no server list";
    EXPECT_EQ(nrTakeJobWList(servers), nullptr);
    std::unique_ptr<nrCJobWList> j(nrTakeJobWList(jobs));
    std::unique_ptr<nrCSrvWList> s(nrTakeSrvWList(servers));
    EXPECT_TRUE(j && s);
    // The first take removed the entry, so a second one finds nothing. Token 0 is never valid, and
    // it is also what parking a null pointer returns.
    EXPECT_EQ(nrTakeJobWList(jobs), nullptr);
    EXPECT_EQ(nrTakeJobWList(0), nullptr);
    EXPECT_EQ(nrHandOverJobWList(nullptr), 0u);

    // Lists nobody takes never pile up beyond the limit (ASan sees the
    // evicted ones freed).
    std::vector<uint32_t> tokens;
    // Parks ten more lists than the table holds, so at least the ten oldest of them are evicted.
    // The first token is then dead while the last still works.
    for (size_t i = 0; i < kHandOverLimit + 10; ++i)
        tokens.push_back(nrHandOverJobWList(new nrCJobWList));
    EXPECT_EQ(nrHandOverWaiting(), kHandOverLimit);
    EXPECT_EQ(nrTakeJobWList(tokens.front()), nullptr) << "the oldest went first";
    std::unique_ptr<nrCJobWList> last(nrTakeJobWList(tokens.back()));
    EXPECT_TRUE(last);
    (void)before;
}

// ---- uploads of XML documents ----------------------------------------------------------------------

TEST(JobOperations, DependencyAndAlertDocumentsAreUploadedWithTheirNul)
{
    // Filled on the script's side and compared in the test body, so they must not be read before
    // WaitFinished has returned.
    std::string dependPayload, alertPayload;
    ScriptedManager mgr({[&](Conn& c) {
        std::string l = c.Line();
        // The byte count is the first number behind the command words, and strtoul stops at the
        // blank before the job handle. The script then reads exactly that many bytes, so a wrong
        // count would leave the upload and the next request line out of step.
        size_t n = std::strtoul(l.c_str() + std::strlen("set jobdepend "), nullptr, 10);
        c.Send("250 Send the data.\r\n");
        dependPayload = c.Bytes(n);
        c.Send("201 Done.\r\n");
        l = c.Line();
        n = std::strtoul(l.c_str() + std::strlen("set jobalerts "), nullptr, 10);
        c.Send("250 Send the data.\r\n");
        alertPayload = c.Bytes(n);
        c.Send("500 The alert settings cannot be used.\r\n");
        // The third upload is refused in place of the 250 that invites the data, so no payload may
        // follow it.
        c.Line();
        c.Send("401 Queue control needed.\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCJobDependency depends;
    unsigned int handles[2] = {21, 22};
    depends.Add(handles, 2);
    ASSERT_TRUE(depends.Save());
    ASSERT_TRUE(api.AddDependency(9, depends));

    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.Flags = NRALERT_COMPLETION | NRALERT_SENDEMAIL;
    alerts.NthTask = 5;
    std::snprintf(alerts.EmailTo, sizeof alerts.EmailTo, "%s", "ops@example.org");
    // Here the data was accepted and then judged, so the manager's own text is the message. In the
    // call after it the refusal comes before the data, and the client reports its own message 1009
    // instead.
    EXPECT_FALSE(api.SetJobNotifications(9, alerts));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "The alert settings cannot be used.");
    EXPECT_FALSE(api.SetJobNotifications(9, alerts));   // the upload is refused at once
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1009));

    ASSERT_TRUE(mgr.WaitFinished(1));
    std::vector<std::string> got = mgr.Received();
    ASSERT_EQ(got.size(), 3u);   // request lines; payloads are checked below
    EXPECT_EQ(got[0], "set jobdepend " + std::to_string(dependPayload.size()) + " 9\r\n");
    EXPECT_EQ(got[1], "set jobalerts " + std::to_string(alertPayload.size()) + " 9\r\n");
    EXPECT_EQ(got[2], got[1]);

    ASSERT_FALSE(dependPayload.empty());
    EXPECT_EQ(dependPayload.back(), '\0');
    // The payload is read back through the same classes, which checks that the uploaded bytes are
    // a complete document and not merely of the right length.
    nrCJobDependency back;
    ASSERT_TRUE(back.Parse(dependPayload.c_str()));
    ASSERT_TRUE(back.Load());
    ASSERT_EQ(back.ListCount(), 2);

    ASSERT_FALSE(alertPayload.empty());
    EXPECT_EQ(alertPayload.back(), '\0');
    nrCNotifyData doc;
    tag_NotifyData read{};
    ASSERT_TRUE(doc.Parse(alertPayload.c_str()));
    ASSERT_TRUE(doc.Load(read));
    EXPECT_EQ(read.Flags, alerts.Flags);
    EXPECT_EQ(read.NthTask, 5);
    EXPECT_STREQ(read.EmailTo, "ops@example.org");
}

// ---- all jobs --------------------------------------------------------------------------------------------

TEST(JobOperations, JobDataBaseKeepsWhatItFetchedBeforeAFailure)
{
    // Three jobs are listed but the third is gone by the time it is asked for. The call fails as a
    // whole, yet the two jobs already fetched stay in the collection.
    const std::string listXml = JobListXml({11, 12, 13});
    ScriptedManager mgr({[&](Conn& c) {
        c.Line();
        c.Send(DataReply(listXml));
        for (unsigned int h : {11u, 12u}) {
            c.Line();
            c.Send(DataReply(JobXml(h)));
        }
        c.Line();
        c.Send("404 No such job.\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCJobCollection jobs;
    // With no list from the caller, the operation first fetches the job list itself, which is why
    // "get joblist" comes before the requests for each job.
    EXPECT_FALSE(api.GetJobDataBase(jobs, nullptr));
    ASSERT_EQ(jobs.Count(), 2);
    EXPECT_EQ(jobs[0]->Job()->JobHandle, 11u);
    EXPECT_EQ(jobs[1]->Job()->JobHandle, 12u);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "No such job.");

    // With an empty list of the caller's, nothing is asked and nothing
    // changes.
    nrCJobList none;
    EXPECT_TRUE(api.GetJobDataBase(jobs, &none));
    EXPECT_EQ(jobs.Count(), 2);

    ASSERT_TRUE(mgr.WaitFinished(1));
    const std::vector<std::string> expected = {"get joblist\r\n", "get job 11\r\n", "get job 12\r\n",
                                               "get job 13\r\n"};
    EXPECT_EQ(mgr.Received(), expected);
}

// ---- the real manager core ----------------------------------------------------------------------------

class JobOpsOnManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port())) << Str(api.GetLastErrorMsg());
    }
    void TearDown() override
    {
        // The client leaves before the manager stops, so the shutdown does not run against a
        // connection that is still open.
        api.Disconnect(false);
        EXPECT_GE(mgr.Stop(), 0);
    }

    // Submits a job of the first record form, or of the 2010 form, and
    // waits until the main loop has put it into the queue: the manager
    // gives the handle before it queues the job.
    unsigned int Submit(const char* name, bool newest = false)
    {
        nrCJob plain;
        nrCJob2010 latest;
        // A reference, so that the 2010 object is used whole and not sliced down to its base part.
        nrCJob& job = newest ? static_cast<nrCJob&>(latest) : plain;
        tag_XmlJob* j = job.Job();
        std::snprintf(j->Name, sizeof j->Name, "%s", name);
        std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
        j->NumberTasks = 3;
        EXPECT_TRUE(job.Save());
        unsigned int handle = api.SubmitJob(job, nullptr);
        if (handle != 0xFFFFFFFFu) {
            unsigned short state = 0;
            // The state request fails for as long as the queue does not know the handle, so its
            // first success marks the moment the job has arrived.
            EXPECT_TRUE(qvtest::WaitFor([&] { return api.GetJobState(handle, &state); }))
                << "job " << handle << " never reached the queue";
        }
        return handle;
    }

    qvmgr::ManagerFixture mgr;
    nrManagerApiImp api;
};

// The order matters: the dependency is first tried without queue control to see the refusal, and
// control is kept afterwards. Handles such as first + 1000 stand for jobs the queue does not have.
TEST_F(JobOpsOnManager, ChangesTheCoreServesReachItAndItsRefusalsComeBack)
{
    unsigned int first = Submit("first job");
    unsigned int second = Submit("second job");
    ASSERT_NE(first, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
    ASSERT_NE(second, 0xFFFFFFFFu);

    EXPECT_TRUE(api.RestartJob(first));
    EXPECT_FALSE(api.RestartJob(first + 1000));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1293));

    // Dependencies need control of the queue.
    EXPECT_FALSE(api.AddDependency(second, first));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1391));
    ASSERT_TRUE(api.RequestControl(true));
    EXPECT_TRUE(api.IsQueueController());
    EXPECT_TRUE(api.AddDependency(second, first));
    EXPECT_FALSE(api.AddDependency(second, first + 1000));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1384));

    tag_GMAC unknown = Mac();
    EXPECT_FALSE(api.AddJobServer(first, unknown));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1289));

    // The clone is a further job of the queue: a handle of its own, the
    // source's name and tasks, waiting to start.
    nrCJob tasked;
    std::snprintf(tasked.Job()->Name, sizeof tasked.Job()->Name, "%s", "tasked job");
    std::snprintf(tasked.Job()->PlugName, sizeof tasked.Job()->PlugName, "%s", "TestPlugin");
    // Sets up the job's task table, which the loop below fills through Tasks().
    tasked.InitPluginData();
    for (uint32_t t = 1; t <= 3; ++t) {
        tagJOBTASKS row{};
        row.Task = t;
        tasked.Tasks()->AddTask(&row);
    }
    const unsigned int source = api.SubmitJob(tasked, nullptr);
    ASSERT_NE(source, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
    unsigned short state = 99;
    ASSERT_TRUE(qvtest::WaitFor([&] { return api.GetJobState(source, &state); })) << "the job never reached the queue";
    ASSERT_TRUE(tasked.Tasks()->AllocTaskNames(3));
    for (int i = 0; i < 3; ++i) {
        tag_nrTaskName& n = tasked.Tasks()->GetTaskNames()[i];
        // Task numbers start at 1 while the array starts at 0, so entry 0 describes task 1 and is
        // named "part 1".
        n.Index = static_cast<uint32_t>(i + 1);
        std::snprintf(n.Name, sizeof n.Name, "part %d", i + 1);
    }
    // The names are sent in a request of their own after the submission, and this handle tells the
    // manager which job they belong to.
    tasked.SetHandle(source);
    ASSERT_TRUE(api.SetTaskNames(tasked)) << Str(api.GetLastErrorMsg());
    const unsigned int clone = api.CloneJob(source);
    ASSERT_NE(clone, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
    EXPECT_NE(clone, source);
    EXPECT_NE(clone, first);
    EXPECT_NE(clone, second);
    state = 99;
    EXPECT_TRUE(qvtest::WaitFor([&] { return api.GetJobState(clone, &state); })) << "the clone never reached the queue";
    EXPECT_EQ(state, JOBSTATE_NOTSTARTED);
    // The first job, the second, the source and its clone. The same 4 at the end shows that a
    // refused clone adds nothing.
    EXPECT_EQ(api.GetJobCount(), 4);
    nrCJob copy;
    ASSERT_TRUE(api.GetJob(clone, copy)) << Str(api.GetLastErrorMsg());
    EXPECT_EQ(copy.Handle(), clone);
    EXPECT_STREQ(copy.Name(), "tasked job");
    EXPECT_STREQ(copy.PluginName(), "TestPlugin");
    EXPECT_EQ(copy.Job()->NumberTasks, 3);
    // Its task table: three tasks, none started.
    nrCJob table;
    // An empty job object serves as the container for the answers. It needs a task table and the
    // clone's handle before the task data can be requested, and room for three names before the
    // names can.
    table.InitPluginData();
    table.SetHandle(clone);
    ASSERT_TRUE(api.GetTaskMetaData(table)) << Str(api.GetLastErrorMsg());
    ASSERT_EQ(table.Tasks()->TaskCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ((*table.Tasks())[i]->State, static_cast<uint32_t>(NR_TASK_WAITING)) << i;
    // And the source's task names.
    ASSERT_TRUE(table.Tasks()->AllocTaskNames(3));
    ASSERT_TRUE(api.GetTaskNames(table)) << Str(api.GetLastErrorMsg());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::string(table.Tasks()->GetTaskNames()[i].Name), "part " + std::to_string(i + 1));
    EXPECT_TRUE(api.RestartJob(clone));
    // The source is unchanged beside it.
    nrCJob original;
    ASSERT_TRUE(api.GetJob(source, original));
    EXPECT_EQ(original.Handle(), source);
    EXPECT_STREQ(original.Name(), "tasked job");

    // A job the queue does not have cannot be cloned.
    EXPECT_EQ(api.CloneJob(first + 1000), 0xFFFFFFFFu);
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1293));
    EXPECT_EQ(api.GetJobCount(), 4);
}

TEST_F(JobOpsOnManager, ReadsAndQueuedChanges)
{
    // The server count is a field of the 2010 record form.
    unsigned int job = Submit("counted job", true);
    ASSERT_NE(job, 0xFFFFFFFFu);
    EXPECT_EQ(api.GetJobCount(), 1);
    unsigned short state = 99;
    ASSERT_TRUE(api.GetJobState(job, &state));
    EXPECT_LE(state, 4);
    nrCJobList list;
    ASSERT_TRUE(api.GetJobList(list));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0].Handle, job);
    // Starts as true so that the false can only have come from the reply.
    bool archived = true;
    ASSERT_TRUE(api.GetArchiveJob(job, archived));
    EXPECT_FALSE(archived);
    QVString::CStr log;
    EXPECT_TRUE(api.GetJobLog(log, job));
    QVString::CStr summary;
    EXPECT_TRUE(api.GetJobSummary(summary, job));

    ASSERT_TRUE(api.SuspendJob(job, true));
    // The manager's success answer comes before the main loop has applied the change, so the new
    // state is polled for. The server count below is handled the same way.
    EXPECT_TRUE(qvtest::WaitFor([&] { return api.GetJobState(job, &state) && state == JOBSTATE_SUSPENDED; }));
    char text[] = "a new description";
    EXPECT_TRUE(api.SetJobDescription(job, text));
    ASSERT_TRUE(api.RequestControl(true));
    EXPECT_TRUE(api.SetJobPriority(job, 7));
    // Before any is set, the count is the job's own count of servers.
    int count = -1;
    EXPECT_TRUE(api.GetJobSrvCount(job, count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(api.SetJobSrvCount(job, 2));
    EXPECT_TRUE(qvtest::WaitFor([&] { return api.GetJobSrvCount(job, count) && count == 2; })) << count;
    // It is not the server limit: the job's document keeps its limit.
    nrCJob2010 stored;
    ASSERT_TRUE(api.GetJob(job, stored));
    EXPECT_EQ(stored.Job()->Version, 2010u);
    // The server count was just set to 2, so a limit still at 0 shows that the two values are
    // stored separately.
    EXPECT_EQ(stored.SrvLimitCount, 0);

    // The wide list is served only inside the manager's own process, which
    // this test program is: the list comes through the hand-over table.
    nrCJobWList* wide = nullptr;
    if (api.GetJobWList(wide)) {
        // A successful call hands the list over to the caller, so it must be freed here even when
        // a check below leaves the test early.
        std::unique_ptr<nrCJobWList> owned(wide);
        ASSERT_EQ(wide->Count(), 1);
        EXPECT_EQ((*wide)[0].Handle, job);
    } else {
        ADD_FAILURE() << "wide job list refused: " << Str(api.GetLastErrorMsg());
    }

    // A job of an older record form has no server count: the change is
    // ignored and the read is refused with an answer.
    unsigned int old = Submit("old form job");
    ASSERT_NE(old, 0xFFFFFFFFu);
    // The change reports success although it has no effect on this job; the refused read that
    // follows is what reveals it.
    EXPECT_TRUE(api.SetJobSrvCount(old, 4));
    EXPECT_FALSE(api.GetJobSrvCount(old, count));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1660));
    EXPECT_TRUE(api.IsConnected());
}
