// "set" requests against a running manager core: the dispatch and the reply
// of every object, the shared upload (limits, a broken upload), the session
// switches, the client record, and focused cases of the job, manager and
// server objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "g_socket.h"
#include "g_zip.h"
#include "manager_fixture.h"
#include "mgr_arch_fixture.h"
#include "mgr_work_fixture.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_server.h"
#include "nr_mgr_srvcoll.h"
#include "nr_mgr_update.h"
#include "nr_mgrcfg.h"
#include "nr_module_info.h"
#include "nr_srvgroup.h"
#include "nr_task.h"
#include "test_support.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_protocol.h"
#include "qv_parse.h"

namespace {

using qvmgr::Reply;

// The message text of an id with one text argument.
std::string ReplyWith(int code, int id, const char* argument)
{
    // The message text itself is the format string, so the id must be one whose text takes exactly
    // one text argument. The code goes in front as three digits and a blank: ReplyWith(201, 1321,
    // "xml") yields "201 " and then the message with "xml" filled in, without a line end, as
    // ReadLine returns it.
    char text[1024];
    std::snprintf(text, sizeof text, qvmgr::MessageText(id).c_str(), argument);
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + std::string(text);
}

// An XML document's text with its NUL, as the client library uploads it.
std::string WithNul(const std::string& text)
{
    // The NUL is appended as a counted string, because appending the literal "\0" would add
    // nothing. It becomes part of size(), so the byte count announced for an upload includes it.
    return text + std::string(1, '\0');
}

// Builds the document through the record class itself, so Save must fill the document before
// WriteBuffer turns it into text. The arguments go in unchecked, which lets a test make a record
// with port 70000 or -1. The returned text has no NUL; callers add it with WithNul.
std::string ClientRecordXml(int udpPort, int controler, const char* computer)
{
    tag_QvlClientInfo info{};
    info.Version = 300;
    info.UdpPort = udpPort;
    info.Controler = controler;
    std::snprintf(info.SystemInfo.ComputerName, sizeof info.SystemInfo.ComputerName, "%s", computer);
    nrCClientInfo record(&info);
    CSimpleStream stream;
    stream.Init(4096);
    EXPECT_TRUE(record.Save());
    EXPECT_GT(record.WriteBuffer(stream), 0);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

// Sends "<request> <bytes.size()>" (or the request with "%u" replaced by
// the count), expects the 250 ready line, sends the bytes and returns the
// reply line.
std::string UploadTo(qvmgr::LineClient& client, const std::string& request, const std::string& bytes)
{
    // Two request shapes share this helper. "set job %u 0" with 1200 bytes is sent as "set job
    // 1200 0", while "set clientinfo" with 90 bytes is sent as "set clientinfo 90". Only the first
    // "%u" is replaced.
    std::string line = request;
    if (line.find("%u") != std::string::npos) {
        char count[16];
        std::snprintf(count, sizeof count, "%zu", bytes.size());
        line.replace(line.find("%u"), 2, count);
    } else {
        line += " " + std::to_string(bytes.size());
    }
    if (!client.Send(line + "\r\n"))
        return "(send failed)";
    std::string ready = client.ReadLine();
    // The bytes follow only after the ready line. A refusal that comes earlier is returned behind
    // a marker, so the caller's comparison with the expected reply fails and prints what the
    // manager said instead.
    if (ready != Reply(250, 1260))
        return "(no ready line) " + ready;
    if (!client.Send(bytes))
        return "(send failed)";
    return client.ReadLine();
}


// Two logged-in sessions on one manager: ctl holds queue control and other does not. The tests
// send the same kind of request through either one to tell a refusal for lack of control (401)
// from a refusal of the request itself.
class MgrSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(ctl.Connect(mgr.Port()));
        ASSERT_TRUE(ctl.Login());
        // Nobody holds control yet, so the request is granted at once with 201. When other asks
        // later, while ctl holds control and listens for datagrams, the answer is 200 and the
        // request stays pending. This line must therefore run before any other session asks.
        ctl.Send("new controller on\r\n");
        ASSERT_EQ(ctl.ReadCode(), 201);
        ASSERT_TRUE(other.Connect(mgr.Port()));
        ASSERT_TRUE(other.Login());
    }
    void TearDown() override
    {
        // Undoes the short limit the broken-upload test sets. The call names no manager object, so
        // the value is cleared here for whichever test runs next, even when a test stops early on
        // a failed ASSERT.
        MgrSetRequestTimeLimit(0);
        mgr.Stop();
    }

    std::string Upload(qvmgr::LineClient& client, const std::string& request, const std::string& bytes)
    {
        return UploadTo(client, request, bytes);
    }

    // The client-list entry whose computer name is `computer`.
    bool FindEntry(const char* computer, tag_QvlClientInfo& out)
    {
        // Works on a list filled for this call, so the result is the state at that moment and
        // later changes need a new call. The first entry with the name wins, and out is left
        // untouched when there is none, so it may be read only after a true result.
        nrCClientList list;
        MgrListClients(*mgr.Manager(), list);
        for (int i = 0; i < list.Count(); ++i) {
            if (std::strcmp(list[i].SystemInfo.ComputerName, computer) == 0) {
                out = list[i];
                return true;
            }
        }
        return false;
    }

    // Declared before the two clients, so it is destroyed after them: members go in reverse order
    // of declaration.
    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient ctl;
    qvmgr::LineClient other;
};

// ---- dispatch ----

TEST_F(MgrSet, ObjectsThatCannotBeSetAreRefusedAndTheSessionGoesOn)
{
    // These words are known objects that have no "set" form. They get message 1353, while a word
    // the manager does not know gets 1351, and the session stays open after either.
    const char* refused[] = {
        "status", "login", "mgrinfo", "clientcount", "clientlist", "joblog", "jobsummary",
        "archive", "jobcount", "joblist", "jobserver", "jobclone", "server", "jobsrverror",
        "srvcount", "srvstate", "srvlist", "pluglist", "srvmilist", "mgrmilist", "jobinfo",
        "jobhlist", "jobsrverrorlst", "jobwlist", "jobarchiveex", "srvwlist",
    };
    for (const char* object : refused) {
        SCOPED_TRACE(object);
        ASSERT_TRUE(ctl.Send(std::string("set ") + object + " 1 2\r\n"));
        EXPECT_EQ(ctl.ReadLine(), Reply(400, 1353));
    }
    // An empty object and an unknown one are treated alike. "clientinfos" shows that the whole
    // word must match: the valid "clientinfo" with one letter more is unknown, even though a count
    // follows it.
    for (const char* request : {"set ", "set frobnicate", "set clientinfos 5"}) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(ctl.Send(std::string(request) + "\r\n"));
        EXPECT_EQ(ctl.ReadLine(), Reply(400, 1351));
    }
    // Both refusals are logged at error level with the request's words,
    // not its values (of many in a row, the first few: the others are
    // counted).
    char line[256];
    // The request sent was "set status 1 2". Searching for the line with its newline directly
    // after "set status" proves that the values were left out of the log.
    std::snprintf(line, sizeof line, qvmgr::MessageText(1352).c_str(), "127.0.0.1", "set status");
    EXPECT_TRUE(mgr.LogContains(std::string(line) + "\n"));
    // "srvwlist" is the last of the 26 refused objects, well past the few that are logged in full.
    // A missing line can only be shown by waiting, hence the 200 milliseconds given for it to turn
    // up.
    std::snprintf(line, sizeof line, qvmgr::MessageText(1352).c_str(), "127.0.0.1", "set srvwlist");
    EXPECT_FALSE(mgr.LogContains(line, std::chrono::milliseconds(200))) << "26 refusals in a row, each logged in full";
    std::snprintf(line, sizeof line, qvmgr::MessageText(1350).c_str(), "127.0.0.1", "set frobnicate");
    EXPECT_TRUE(mgr.LogContains(line));
    ASSERT_TRUE(ctl.Send("help\r\n"));
    EXPECT_EQ(ctl.ReadCode(), 200);
}

// ---- session switches ----

TEST_F(MgrSet, SessionSwitchesAnswerWithTheirNewValue)
{
    const std::string on = qvmgr::MessageText(1258);
    const std::string off = qvmgr::MessageText(1259);
    const std::string list = qvmgr::MessageText(1257);
    struct Case {
        const char* request;
        std::string reply;
    };
    // Each reply is built from the value the switch has after the request, not from the word sent:
    // "YES" and "yes" both report on. A missing word reports off, or list for the data format, and
    // the unknown format "yaml" is answered with list rather than an error.
    const Case cases[] = {
        {"set compress yes", ReplyWith(201, 1317, on.c_str())},
        {"set compress YES", ReplyWith(201, 1317, on.c_str())},
        {"set compress no", ReplyWith(201, 1317, off.c_str())},
        {"set compress", ReplyWith(201, 1317, off.c_str())},
        {"set prompt on", ReplyWith(201, 1319, on.c_str())},
        {"set prompt 0", ReplyWith(201, 1319, off.c_str())},
        {"set data xml", ReplyWith(201, 1321, "xml")},
        {"set data XML", ReplyWith(201, 1321, "xml")},
        {"set data list", ReplyWith(201, 1321, list.c_str())},
        {"set data", ReplyWith(201, 1321, list.c_str())},
        {"set data yaml", ReplyWith(201, 1321, list.c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Session switches need no queue control.
        ASSERT_TRUE(other.Send(std::string(c.request) + "\r\n"));
        EXPECT_EQ(other.ReadLine(), c.reply);
    }
}

// Follows control from one session to the other. The same request, "set updates no", is sent at
// each stage, because its answer (201 or 401) shows which session the manager takes for the
// controller.
TEST_F(MgrSet, UpdatesNeedControlAndTheControllerAnswerIsTheControllers)
{
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    EXPECT_TRUE(mgr.Manager()->UpdatesEnabled.load());
    // The reply goes out before the switch changes.
    ASSERT_TRUE(ctl.Send("set updates no\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(201, 1254));
    EXPECT_TRUE(qvtest::WaitFor([&] { return !mgr.Manager()->UpdatesEnabled.load(); }));
    ASSERT_TRUE(ctl.Send("set updates yes\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(201, 1254));
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.Manager()->UpdatesEnabled.load(); }));

    // A client that asks for control cannot grant it to itself: its answer
    // is refused, in either sense. (The controller listens for datagrams, so
    // the request waits for its answer.)
    qvmgr::DatagramListener listener;
    // Registers the listener's port for ctl. With an address to ask at, the later control request
    // from other is left open for ctl to answer, and that open state is what the two refused
    // self-grants are checked against.
    EXPECT_EQ(Upload(ctl, "set clientinfo", WithNul(ClientRecordXml(listener.Port(), 0, "host-a"))),
              Reply(200, 1254));
    ASSERT_TRUE(other.Send("new controller on\r\n"));
    EXPECT_EQ(other.ReadCode(), 200);
    ASSERT_TRUE(other.Send("set controller yes\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    ASSERT_TRUE(other.Send("set controller no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    {
        // ControlRequestPending is read under the client list's lock. The block ends the guard
        // before the next request is sent, so no session has to wait for a lock this test holds.
        SimpleLockGuard guard(mgr.Manager()->Clients);
        EXPECT_TRUE(mgr.Manager()->ControlRequestPending) << "the refused answers left the request waiting";
    }
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    // The controller's grant hands it over.
    ASSERT_TRUE(ctl.Send("set controller yes\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(200, 1254));
    // The grant is checked from both sides: other may now switch updates, and ctl, the former
    // controller, is refused with 401. Control moves; it is not shared.
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(201, 1254));
    ASSERT_TRUE(ctl.Send("set updates no\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(401, 1391));
}

// ---- the upload ----

TEST_F(MgrSet, UploadCountsOutsideTheLimitAreRefusedBeforeAnyRead)
{
    struct Case {
        const char* request;
        int code;
    };
    // The upper limit is exclusive: 10485760 (10 x 1024 x 1024) is refused and 10485759 is
    // accepted below. A missing count, a word and zero get the same message, and 99999999999,
    // which does not fit in 32 bits, must not wrap round to an acceptable count. The message is
    // shared, but the code is the object's own: 450 for the client record, 500 for the manager
    // settings.
    const Case cases[] = {
        {"set clientinfo 0", 450},
        {"set clientinfo", 450},
        {"set clientinfo abc", 450},
        {"set clientinfo 10485760", 450},
        {"set clientinfo 99999999999", 450},
        {"set mgrcfginfo 0", 500},
        {"set mgrlogcfginfo 10485760", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(ctl.Send(std::string(c.request) + "\r\n"));
        // The refusal is the first line received, where an accepted count would bring the 250
        // ready line. No bytes were announced as welcome, so none are sent and the session can
        // take the next request.
        EXPECT_EQ(ctl.ReadLine(), Reply(c.code, 1326));
    }
    // The largest count is accepted: the manager waits for the bytes.
    ASSERT_TRUE(other.Send("set clientinfo 10485759\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(250, 1260));
}

TEST_F(MgrSet, AnUploadThatStopsEndsTheSessionWithoutAReply)
{
    // Must be set before the upload starts. Without a short limit the test would have to sit
    // through the normal wait before the manager gives up on the missing bytes.
    MgrSetRequestTimeLimit(400);
    const std::string xml = WithNul(ClientRecordXml(4000, 0, "broken-host"));
    ASSERT_TRUE(other.Send("set clientinfo " + std::to_string(xml.size()) + "\r\n"));
    ASSERT_EQ(other.ReadLine(), Reply(250, 1260));
    // Only ten bytes of the announced count are sent and the connection is kept open, so it is the
    // time limit, not a closed socket, that ends the upload.
    ASSERT_TRUE(other.Send(xml.substr(0, 10)));
    EXPECT_TRUE(other.WaitClosed());
    // Checked after the close, when nothing more can arrive: empty pending input means the manager
    // hung up without writing an error line that a client could mistake for the answer to a
    // complete upload.
    EXPECT_EQ(other.Pending(), "");
    char line[128];
    std::snprintf(line, sizeof line, qvmgr::MessageText(1354).c_str(), G_SOCKET_TIMEOUT);
    EXPECT_TRUE(mgr.LogContains(line));
    tag_QvlClientInfo entry;
    EXPECT_FALSE(FindEntry("broken-host", entry));
}

// ---- the client record ----

TEST_F(MgrSet, ClientRecordSetsTheUpdatePortAndKeepsTheManagersFields)
{
    qvmgr::DatagramListener listener;
    // The record claims the controller flag (1). The test then checks both that the listed entry
    // shows 0 and that the session is still refused a controller's request, so the claim has no
    // effect in the list or in practice.
    const std::string xml = WithNul(ClientRecordXml(listener.Port(), 1, "host-b"));
    EXPECT_EQ(Upload(other, "set clientinfo", xml), Reply(200, 1254));

    tag_QvlClientInfo entry;
    ASSERT_TRUE(FindEntry("host-b", entry));
    EXPECT_EQ(entry.UdpPort, listener.Port());
    EXPECT_NE(entry.ClientId, 0u);
    // The record's controller flag is not the client's to set.
    EXPECT_EQ(entry.Controler, 0);
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));

    // The listener now gets the manager's updates at that port.
    mgr.Manager()->UpdateClients(7, nullptr);
    // The update was sent with code 7 and no text. Receiving that code on the listener's socket
    // proves that the port from the record is really used for datagrams and is not merely shown in
    // the list.
    unsigned int code = 0;
    std::string text;
    ASSERT_TRUE(listener.ReceiveUpdate(code, text));
    EXPECT_EQ(code, 7u);

    char line[256];
    std::snprintf(line, sizeof line, qvmgr::MessageText(1323).c_str(), "host-b", listener.Port());
    EXPECT_TRUE(mgr.LogContains(line));

    // The controller re-sending its record (flag 0) keeps control.
    const std::string mine = WithNul(ClientRecordXml(0, 0, "host-a"));
    EXPECT_EQ(Upload(ctl, "set clientinfo", mine), Reply(200, 1254));
    // A 201 here, where a session without control gets 401, shows that ctl is still the controller
    // although the record it just sent carried flag 0 and port 0.
    ASSERT_TRUE(ctl.Send("set updates yes\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(201, 1254));
}

TEST_F(MgrSet, ClientRecordWithPortZeroChangesOnlyTheSession)
{
    qvmgr::DatagramListener listener;
    EXPECT_EQ(Upload(other, "set clientinfo", WithNul(ClientRecordXml(listener.Port(), 0, "host-c"))),
              Reply(200, 1254));
    // A later record without a port leaves the list entry as it was.
    EXPECT_EQ(Upload(other, "set clientinfo", WithNul(ClientRecordXml(0, 0, "host-d"))), Reply(200, 1254));
    // The second record named "host-d" but had port 0. The list must still hold "host-c" with the
    // first port and have no entry for "host-d"; only the name the session uses for itself has
    // changed.
    tag_QvlClientInfo entry;
    EXPECT_TRUE(FindEntry("host-c", entry));
    EXPECT_EQ(entry.UdpPort, listener.Port());
    EXPECT_FALSE(FindEntry("host-d", entry));
    // The session's own name is the new one: its log lines say so.
    ASSERT_TRUE(other.Send("set frobnicate\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(400, 1351));
    char line[256];
    std::snprintf(line, sizeof line, qvmgr::MessageText(1350).c_str(), "host-d", "set frobnicate");
    EXPECT_TRUE(mgr.LogContains(line));
}

TEST_F(MgrSet, ClientRecordThatCannotBeReadChangesNothing)
{
    struct Case {
        const char* what;
        std::string bytes;
        int code;
        int id;
    };
    // Text that does not parse is told apart (1325) from a document that parses but is not an
    // acceptable client record (1324). Port 70000 belongs to the second kind, being above 65535,
    // the highest UDP port.
    const Case cases[] = {
        {"not XML", WithNul("<ClientInfo><Version>300"), 450, 1325},
        {"another document", WithNul("<?xml version=\"1.0\"?><Job><Name>x</Name></Job>"), 450, 1324},
        {"a port out of range", WithNul(ClientRecordXml(70000, 0, "host-e")), 450, 1324},
        {"no NUL", ClientRecordXml(-1, 0, "host-f"), 450, 1324},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The upload helper insists on the 250 ready line first, so these refusals come after the
        // bytes were received. The manager has consumed the whole upload, and the next request on
        // the same session is read from a clean start.
        EXPECT_EQ(Upload(other, "set clientinfo", c.bytes), Reply(c.code, c.id));
    }
    tag_QvlClientInfo entry;
    EXPECT_FALSE(FindEntry("host-e", entry));
    EXPECT_FALSE(FindEntry("host-f", entry));
    // The session still works and its record is taken afterwards.
    EXPECT_EQ(Upload(other, "set clientinfo", WithNul(ClientRecordXml(5000, 0, "host-g"))), Reply(200, 1254));
    EXPECT_TRUE(FindEntry("host-g", entry));
}

// ---- every object of the job, server and manager rows ----

TEST_F(MgrSet, EveryObjectRefusesBadWordsWithItsCode)
{
    struct Case {
        const char* request;
        bool controller;
        int code;
        int id;
    };
    // The table also pins the order of the checks. "set jobpriority 5 1" from the session without
    // control gets 401 although job 5 does not exist, so control comes before the lookup. "set
    // jobarchive 5 3" gets 450, so the operation word is judged before the job too. The counts 839
    // and 25 at the end lie far below the shared upload limit, so it is not that limit that
    // refuses them.
    const Case cases[] = {
        {"set job 0", true, 450, 1326},
        {"set zjob 10485760", true, 450, 1326},
        {"set jobstate zz 1", false, 450, 1292},
        {"set jobdescr 5", false, 450, 1346},
        {"set jobdescr zz some text", false, 450, 1292},
        {"set jobflags", false, 450, 1292},
        {"set jobsrvcount 5 2", false, 401, 1391},
        {"set jobsrvcount zz 2", true, 450, 1292},
        {"set jobdepend 10 5", false, 401, 1391},
        {"set jobdepend 10 zz", true, 450, 1292},
        {"set jobdepend 0 5", true, 450, 1326},
        {"set jobpriority 5 1", false, 401, 1391},
        {"set jobpriority zz 1", true, 450, 1292},
        {"set jobpriority 77 1", true, 404, 1293},
        {"set jobalerts 10 5", false, 401, 1391},
        {"set jobalerts 10 zz", true, 450, 1292},
        {"set jobalerts 0 5", true, 450, 1326},
        {"set jobarchive 5 1", false, 401, 1391},
        {"set jobarchive zz 1", true, 450, 1292},
        {"set jobarchive 5 3", true, 450, 1006},
        {"set jobarchive 5 -1", true, 450, 1006},
        {"set jobarchive 77 1", true, 404, 1293},
        {"set resettask 5 1", false, 401, 1391},
        {"set resettask zz 1", true, 450, 1292},
        {"set resettask 77 1", true, 404, 1293},
        {"set taskmetadata 10 zz", false, 450, 1292},
        {"set taskmetadata 0 5", false, 500, 1326},
        {"set taskname 136 zz", false, 450, 1292},
        {"set taskname 100 5", false, 500, 1326},
        {"set taskname 0 5", false, 500, 1326},
        {"set srvschedule 10 00A1B2C3D4E5F607", false, 401, 1391},
        {"set srvschedule 10 00A1B2C3D4E5F607", true, 404, 1289},
        {"set srvgroups 10", false, 401, 1391},
        {"set srvgroups 0", true, 450, 1326},
        {"set serverdescr 00A1B2C3D4E5F607", false, 450, 1346},
        {"set serverdescr 00A1B2C3D4E5F607 a description", false, 404, 1290},
        {"set mgrcfginfo 839", false, 500, 1326},
        {"set mgrlogcfginfo 25", false, 500, 1326},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The controller flag picks the session, which is how the same request can appear twice
        // with different answers: "set srvschedule" for an unknown server is 401 without control
        // and 404 with it.
        qvmgr::LineClient& client = c.controller ? ctl : other;
        ASSERT_TRUE(client.Send(std::string(c.request) + "\r\n"));
        // For the upload objects this line is the first answer, so a refusal such as 404 for the
        // unknown server comes in place of the ready line and no bytes need to be sent.
        EXPECT_EQ(client.ReadLine(), Reply(c.code, c.id));
    }
    // Changes the main loop makes are answered once made: a job or a server
    // that does not exist is refused by name, and nothing is made.
    const Case missing[] = {
        {"set jobstate 77 1", false, 404, 1293},
        {"set jobstate 987654321 1", false, 404, 1293},
        {"set jobdescr 77 text", false, 404, 1293},
        {"set jobflags 77 abc", false, 404, 1293},
        {"set srvindex 00A1B2C3D4E5F607", false, 404, 1289},
        {"set jobsrvcount 77 2", true, 404, 1293},
        {"set jobpriority 77 2", true, 404, 1293},
        {"new jobstate 77", false, 404, 1293},
    };
    for (const Case& c : missing) {
        SCOPED_TRACE(c.request);
        qvmgr::LineClient& client = c.controller ? ctl : other;
        ASSERT_TRUE(client.Send(std::string(c.request) + "\r\n"));
        EXPECT_EQ(client.ReadLine(), Reply(c.code, c.id));
    }
    EXPECT_EQ(mgr.Manager()->GetJobCount(), 0);
    // The command is logged when it is received, before its job is looked up: no job exists in
    // this test, yet "set jobstate 77 1" leaves this line.
    EXPECT_TRUE(mgr.LogContains("Suspend Job command received from 127.0.0.1."));
}

// ---- manager settings ----

// The upload's values are taken as loading would take them, and the file
// gets the elements whose values changed, each where it stands or added at
// the section's end: every other byte of the file stays, and the same
// upload again writes nothing.
TEST_F(MgrSet, ManagerSettingsAreTakenNormalisedAndSaved)
{
    TheNetworkManager* manager = mgr.Manager();
    const std::string path = mgr.NetDir() + "quorvel.xml";
    const std::string before = qvtest::ReadFile(path);
    // Starts from the running settings and changes three fields, so anything else that differs in
    // the file afterwards would be an error. Sending comes from the session without control, which
    // these settings do not require.
    tagManagerSettings settings = manager->Settings();
    settings.RetryCount = 7;
    settings.MaxConcurrentAssignments = 0;   // loads as 1
    std::memset(settings.UnixPath, 'u', sizeof settings.UnixPath);   // no terminator
    unsigned char wire[kManagerSettingsSize];
    nrEncodeManagerSettings(settings, "mail.set-test.example", wire);
    // Fills the path again in the encoded bytes, so a field without a terminator reaches the
    // manager whatever the encoder did with it. This relies on the field having the same offset in
    // the encoded form as in the struct.
    std::memset(wire + offsetof(tagManagerSettings, UnixPath), 'u', sizeof settings.UnixPath);
    EXPECT_EQ(Upload(other, "set mgrcfginfo", std::string(reinterpret_cast<char*>(wire), sizeof wire)),
              Reply(201, 1254));
    EXPECT_EQ(manager->Settings().RetryCount, 7);
    EXPECT_EQ(manager->Settings().MaxConcurrentAssignments, 1);
    // The manager has to end the field itself: of the sizeof bytes received, the last gives way to
    // the NUL, which leaves sizeof - 1 letters.
    EXPECT_EQ(std::strlen(manager->Settings().UnixPath), sizeof settings.UnixPath - 1);
    EXPECT_EQ(nrXmlManagerCfg::GetDefaultMailServer(), "mail.set-test.example");
    // The expected file is the old text with the new elements inserted before the section's
    // closing tag, in the order shown. Comparing whole files, not single elements, catches any
    // other byte that was rewritten.
    std::string expected = before;
    expected.insert(expected.find("</ManagerSettings>"),
                    "\n    <RetryCount>7</RetryCount>\n    <MaxConcurrentAssignments>1</MaxConcurrentAssignments>\n"
                    "    <UnixPath>" + std::string(sizeof settings.UnixPath - 1, 'u') + "</UnixPath>\n"
                    "    <DefaultMailServer>mail.set-test.example</DefaultMailServer>\n");
    EXPECT_EQ(qvtest::ReadFile(path), expected);
    // The same raw bytes again, still with 0 assignments and an unterminated path. The comparison
    // with the stored values must be made after normalising, 0 to 1 and the path cut; otherwise
    // they would look changed each time.
    EXPECT_EQ(Upload(other, "set mgrcfginfo", std::string(reinterpret_cast<char*>(wire), sizeof wire)),
              Reply(201, 1254));
    EXPECT_EQ(qvtest::ReadFile(path), expected);

    LogSettings log{1, 1, 0, 1, 0, 5000000};
    EXPECT_EQ(Upload(other, "set mgrlogcfginfo", std::string(reinterpret_cast<char*>(&log), sizeof log)),
              Reply(201, 1254));
    EXPECT_EQ(manager->GetLogSettings().LogMaxFileSize, 5000000u);
    EXPECT_EQ(manager->GetLogSettings().LogInfo, 0u);
    // Each search text includes the old value and the bracket behind it, so it matches only an
    // element that still has that value. If one is not found, replace gets npos as its position
    // and throws, which fails the test. The first pair spells out its type so that the list's
    // element type can be deduced.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"<LogInfo>1<", "<LogInfo>0<"},
                                   {"<LogDebugex>1<", "<LogDebugex>0<"},
                                   {"<LogMaxFileSize>10485760<", "<LogMaxFileSize>5000000<"}})
        expected.replace(expected.find(from), from.size(), to);
    EXPECT_EQ(qvtest::ReadFile(path), expected);
}

// ---- jobs ----

class MgrSetJobs : public qvarch::RunningManager {
protected:
    std::string Send(const std::string& request)
    {
        // A failed send is recorded but does not stop the test, because a function that returns a
        // value cannot use ASSERT. The reply is then read all the same.
        EXPECT_TRUE(client.Send(request + "\r\n"));
        return client.ReadLine();
    }
    std::string Upload(const std::string& request, const std::string& bytes)
    {
        return UploadTo(client, request, bytes);
    }
    // The job document of a spec with the handle of a queued job, as text
    // with its NUL.
    static std::string JobText(const qvmgr::JobSpec& spec, uint32_t handle, int assignedTask = 0)
    {
        // Save comes before ResetPath because it builds the document into which the task rows are
        // then written. assignedTask counts from 1, with 0 for none: 4 marks the entry at index 3
        // as assigned. The rows are there on purpose, so tests can show that the manager ignores
        // them.
        auto record = qvmgr::MakeRecord(spec);
        record->SetHandle(handle);
        if (assignedTask > 0) {
            (*record->Tasks())[assignedTask - 1]->State = NR_TASK_ASSIGNED;
            (*record->Tasks())[assignedTask - 1]->Elapsed = 5;
        }
        EXPECT_TRUE(record->Save());
        TiXmlNode* node = record->ResetPath("/Job/JobTasks");
        EXPECT_TRUE(record->Tasks()->SaveTaskState(node, *record));
        CSimpleStream stream;
        stream.Init(65536);
        EXPECT_GT(record->WriteBuffer(stream), 0);
        return WithNul(std::string(stream.Data(), static_cast<size_t>(stream.Length())));
    }
    std::vector<uint32_t> States(TheJobManager* job)
    {
        // Copies the states under the job lock and returns plain numbers, so callers compare them
        // without holding it. The tests here call this before they take the lock themselves. In
        // the results 0 is waiting and 2 is complete.
        SimpleLockGuard guard(Manager().JobLock);
        std::vector<uint32_t> states;
        for (int i = 0; i < job->tasks->TaskCount(); ++i)
            states.push_back((*job->tasks)[i]->State);
        return states;
    }
    static std::string H(uint32_t handle) { return std::to_string(handle); }
};

TEST_F(MgrSetJobs, JobDescriptionReplacesTheQueuedJob)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("render").Tasks(4).CompleteTasks(2));
    ASSERT_NE(job, nullptr);
    const uint32_t h = job->Handle();
    {
        SimpleLockGuard guard(Manager().JobLock);
        (*job->tasks)[2]->State = NR_TASK_ASSIGNED;
    }
    // Collects the updates that queueing the job caused, so that the later calls see only those of
    // the request under test.
    Updates(10, std::chrono::milliseconds(300));

    // Same task count: the table is the manager's, whatever rows the
    // document carries; assigned tasks go back to waiting.
    EXPECT_EQ(Upload("set job %u 0", JobText(qvmgr::JobSpec("render").Tasks(4).CompleteTasks(3), h, 4)),
              Reply(201, 1254));
    // The document claimed three complete tasks and a fourth one assigned. The result keeps the
    // manager's own two complete tasks, and task 3, which was assigned in the manager's table, is
    // waiting again.
    EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 2, 0, 0}));
    const std::vector<qvarch::Update> updates = Updates(2);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back(), qvarch::Update(UPDATE_JOB_REREAD, H(h)));

    // Another count: a fresh table of waiting tasks numbered from 1.
    EXPECT_EQ(Upload("set job %u 0", JobText(qvmgr::JobSpec("render").Tasks(6).CompleteTasks(3), h)),
              Reply(201, 1254));
    // The document's three complete tasks are ignored here as well: with a new count of 6, nothing
    // of the old table or of the document's rows is carried over.
    EXPECT_EQ(States(job), std::vector<uint32_t>(6, 0));
    EXPECT_EQ(qvwork::TaskRow(job, 6).Task, 6u);

    // The restart switch restarts the job after the change.
    {
        // The table was all waiting after the last step, so a restart would change nothing
        // visible. One complete task gives it something to clear.
        SimpleLockGuard guard(Manager().JobLock);
        (*job->tasks)[0]->State = NR_TASK_COMPLETE;
    }
    EXPECT_EQ(Upload("set job %u 1", JobText(qvmgr::JobSpec("render").Tasks(6).CompleteTasks(6), h)),
              Reply(201, 1254));
    EXPECT_EQ(States(job), std::vector<uint32_t>(6, 0));

    // The compressed form.
    {
        SimpleLockGuard guard(Manager().JobLock);
        (*job->tasks)[1]->State = NR_TASK_COMPLETE;
    }
    // The count announced for "zjob" is the compressed length, while the compressed data itself
    // includes the text's NUL. The document says task 1 is complete and the queued job has task 2
    // complete, so the result {0, 2, 0, 0, 0, 0} shows which table was kept.
    std::string text = JobText(qvmgr::JobSpec("render").Priority(9).Tasks(6).CompleteTasks(1), h);
    g_Comp comp;
    ASSERT_TRUE(comp.Compress(text.data(), static_cast<unsigned int>(text.size())));
    EXPECT_EQ(Upload("set zjob %u 0", std::string(static_cast<char*>(comp.Data()), comp.Length())),
              Reply(201, 1254));
    EXPECT_EQ(States(job), (std::vector<uint32_t>{0, 2, 0, 0, 0, 0}));
    // What was read from the new description is on disk as well.
    EXPECT_NE(qvtest::ReadFile(job->xmlPath).find("<JobPriority>9</JobPriority>"), std::string::npos);
}

// A client's document never sets the task table: rows as submitted, no
// rows, or a record sent back without a table keep every task; a count of
// none is refused with its reason.
TEST_F(MgrSetJobs, JobDocumentNeverSetsTheTaskTable)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("kept").Tasks(3).CompleteTasks(2));
    ASSERT_NE(job, nullptr);
    const uint32_t h = job->Handle();
    const std::string submitted = JobText(qvmgr::JobSpec("kept").Priority(4).Tasks(3), h);
    // Returns the submitted text with one passage exchanged. If the passage is missing, the text
    // comes back unedited and the failure names it, so a case cannot quietly test the wrong
    // document.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = submitted;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    };
    const size_t rows = submitted.find("<JobTasks>");
    ASSERT_NE(rows, std::string::npos);
    // The 11 is the length of "</JobTasks>", added so that the cut runs to the end of the closing
    // tag and the whole element is replaced by an empty one.
    const std::string noRows =
        edited(submitted.substr(rows, submitted.find("</JobTasks>") + 11 - rows), "<JobTasks />");
    // A client's record without a task table, as it saves itself.
    nrCJob2010 bare;
    // Load must follow a successful Parse, and Save then rewrites the document from the record
    // alone, which holds no task table.
    ASSERT_TRUE(bare.Parse(submitted.c_str()) && bare.Load());
    ASSERT_TRUE(bare.Save());
    CSimpleStream stream;
    stream.Init(65536);
    ASSERT_GT(bare.WriteBuffer(stream), 0);
    const std::string bareText = WithNul(std::string(stream.Data(), static_cast<size_t>(stream.Length())));

    char none[512], negative[512];
    // Message 1760 takes the refused count, the job's name and the number of tasks it has, so the
    // expected text for the two cases differs only in 0 and -1.
    std::snprintf(none, sizeof none, qvmgr::MessageText(1760).c_str(), 0, "kept", 3);
    std::snprintf(negative, sizeof negative, qvmgr::MessageText(1760).c_str(), -1, "kept", 3);
    struct Case {
        const char* what;
        std::string bytes;
        std::string reply;
    };
    const Case cases[] = {
        {"rows as submitted", submitted, Reply(201, 1254)},
        {"no rows", noRows, Reply(201, 1254)},
        {"a record without a table", bareText, Reply(201, 1254)},
        {"no tasks", edited("<NumberTasks>3</NumberTasks>", "<NumberTasks>0</NumberTasks>"),
         std::string("500 ") + none},
        {"fewer than none", edited("<NumberTasks>3</NumberTasks>", "<NumberTasks>-1</NumberTasks>"),
         std::string("500 ") + negative},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Upload("set job %u 0", c.bytes), c.reply);
        EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 2, 0}));
        // The guard lasts to the end of this pass of the loop and is released before the next
        // upload, which has to change the same job. All cases run against one job, so damage done
        // by one would also show in those after it.
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_EQ(job->jobData->NumberTasks, 3);
        EXPECT_EQ(job->jobData->TasksCompleted, 2);
    }
    // The table on disk is the one a reload finds: the last state block.
    const auto lastBlock = [&] {
        // Searches from the end of the log, since each state block replaces the ones before it. A
        // block without its end mark counts as none: it may still be in the course of being
        // written, and the wait below then looks again.
        const std::string log = qvtest::ReadFile(job->logPath);
        const size_t block = log.rfind("STA BEGIN");
        return block == std::string::npos || log.find("STA END", block) == std::string::npos ? std::string()
                                                                                              : log.substr(block);
    };
    EXPECT_TRUE(qvtest::WaitFor([&] { return !lastBlock().empty(); }));
    // Each row gives the task number and its state, both padded to eight digits: task 2 is
    // complete (2) and task 3 is waiting (0).
    EXPECT_NE(lastBlock().find("STA TS:00000002 00000002"), std::string::npos) << lastBlock();
    EXPECT_NE(lastBlock().find("STA TS:00000003 00000000"), std::string::npos) << lastBlock();
}

TEST_F(MgrSetJobs, JobDescriptionThatCannotBeTakenChangesNothing)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("keep").Tasks(3).CompleteTasks(1));
    ASSERT_NE(job, nullptr);
    const uint32_t h = job->Handle();
    // Queued so that the "another job's name" case names a job that really exists. The document's
    // handle and name then point to two different jobs, and neither may be changed.
    Queue(qvmgr::JobSpec("other").Tasks(1));
    struct Case {
        const char* what;
        std::string request;
        std::string bytes;
        std::string reply;
    };
    const Case cases[] = {
        {"not XML", "set job %u 0", WithNul("<Job><JobInfo>"), Reply(500, 1331)},
        {"not a job", "set job %u 0", WithNul("<Alerts/>"), Reply(500, 1334)},
        {"not compressed", "set zjob %u 0", JobText(qvmgr::JobSpec("keep").Tasks(5), h), Reply(500, 1332)},
        {"no such job", "set job %u 0", JobText(qvmgr::JobSpec("keep").Tasks(5), 777), Reply(404, 1293)},
        {"another job's name", "set job %u 0", JobText(qvmgr::JobSpec("other").Tasks(5), h), Reply(500, 1334)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Upload(c.request, c.bytes), c.reply);
        // Three of the documents carry five tasks, and taking any of them would have replaced the
        // table with five waiting tasks. Three entries with the first still complete prove that
        // nothing was applied.
        EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 0, 0}));
        EXPECT_STREQ(job->Name(), "keep");
    }
}

TEST_F(MgrSetJobs, PriorityIsStoredAndAnnouncedInOrder)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("urgent").Priority(3).Tasks(1));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    Updates(10, std::chrono::milliseconds(300));
    EXPECT_EQ(Send("set jobpriority " + h + " 8"), Reply(200, 1254));
    // 6, 2, 15 and nothing more.
    EXPECT_EQ(Updates(4, std::chrono::seconds(2)), (std::vector<qvarch::Update>{{UPDATE_QUEUE_ORDER, ""},
                                                       {UPDATE_JOB, h},
                                                       {UPDATE_JOB_PRIORITY, h + " 8"}}));
    {
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_EQ(job->job->Priority(), 8);
    }

    // The client API writes a priority as an unsigned number: a negative one
    // arrives as its 32-bit form and must put the job in front.
    const struct {
        const char* word;
        int priority;
    } words[] = {
        {"4294967286", -10}, {"-10", -10}, {"2147483647", INT_MAX}, {"2147483648", INT_MIN},
        {"4294967295", -1},  {"4294967296", INT_MAX}, {"-2147483649", INT_MIN}, {"x", 0},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        EXPECT_EQ(Send("set jobpriority " + h + " " + w.word), Reply(200, 1254));
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_EQ(job->job->Priority(), w.priority);
    }
}

TEST_F(MgrSetJobs, QueuedChangesReachTheJobThroughTheMainLoop)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("later").Tasks(2));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    // The three blanks between the handle and the text are dropped, while the three inside the
    // description must survive. The line can therefore not be split into words and joined again.
    EXPECT_EQ(Send("set jobdescr " + h + "   a new   description"), Reply(200, 1254));
    EXPECT_EQ(Send("set jobstate " + h + " 1"), Reply(200, 1254));
    EXPECT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(Manager().JobLock);
        return std::string(job->job->Description()) == "a new   description" && job->GetState() == MGR_JOB_SUSPENDED;
    }));
    EXPECT_EQ(Send("set jobstate " + h + " 0"), Reply(200, 1254));
    // Only the end of the suspension is checked, since the state that follows it depends on the
    // rest of the job.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        SimpleLockGuard guard(Manager().JobLock);
        return job->GetState() != MGR_JOB_SUSPENDED;
    }));
    EXPECT_TRUE(mgr.LogContains("Resume Job command received from 127.0.0.1."));
}

// A stop ends the main loop before the sessions: a change sent in between,
// a removal as much as a state change, is refused as not made (the manager
// is stopping), and the next start finds the jobs as they were.
TEST_F(MgrSetJobs, ChangesTheStopOvertakesAreRefusedAndNotMadeAfterTheRestart)
{
    // The flag value 8 queues the job suspended, as the assertion below confirms. Setting it to 0
    // during the stop is then a change that would be visible after the restart if it had been
    // made.
    TheJobManager* held = Queue(qvmgr::JobSpec("held").Tasks(2).Flags(8));
    TheJobManager* gone = Queue(qvmgr::JobSpec("gone").Tasks(1));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(gone, nullptr);
    const uint32_t heldHandle = held->Handle();
    const uint32_t goneHandle = gone->Handle();
    {
        SimpleLockGuard guard(Manager().JobLock);
        ASSERT_TRUE(held->job->Suspended());
    }
    Manager().CloseManager(false);
    // Waits until the main loop has really ended. Before that, the two requests could still be
    // carried out; after it, the session still answers but nobody is left to make the change.
    ASSERT_TRUE(qvtest::WaitFor([&] { return !Manager().ThreadActive(); }));
    const std::string subject = "job " + H(heldHandle);
    EXPECT_EQ(Send("set jobstate " + H(heldHandle) + " 0"), ReplyWith(500, 1766, subject.c_str()));
    const std::string goneSubject = "job " + H(goneHandle);
    EXPECT_EQ(Send("del job " + H(goneHandle)), ReplyWith(500, 1766, goneSubject.c_str()));
    ASSERT_GE(mgr.Stop(), 0);

    qvmgr::ManagerOptions options = qvarch::KeepFinishedJobs();
    // The job files have to outlive the first manager, because the second one is to find the same
    // jobs in them.
    options.removeJobs = false;
    // Ports of its own: the first manager object (its datagram socket) lives
    // until the test ends.
    options.managerPort = qvtest::TestPort(42);
    options.serverPort = qvtest::TestPort(43);
    qvmgr::ManagerFixture again(options);
    ASSERT_TRUE(again.Start());
    // Declared after the second fixture, so the lock is released before that fixture is destroyed.
    // The jobs are found by the handles saved earlier, as the first manager's job pointers mean
    // nothing here.
    SimpleLockGuard guard(again.Manager()->JobLock);
    TheJobManager* back = again.Manager()->JobCollection.GetJob(heldHandle);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->job->Suspended());
    EXPECT_NE(again.Manager()->JobCollection.GetJob(goneHandle), nullptr);
}

// A job that has failed (its servers used their retries, its other tasks
// skipped) is tried again when a client sets it waiting or replaces its
// description: its skipped tasks wait again and its servers get their tries
// anew; the state block says so for a restart.
TEST_F(MgrSetJobs, AFailedJobIsTriedAgainWhenSetWaitingOrReplaced)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("failed").Tasks(3).CompleteTasks(1).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    const uint32_t h = job->Handle();
    const tag_GMAC server = qvwork::Tag(7);
    // Brings the job into the failed state by hand: task 1 is complete, tasks 2 and 3 are skipped,
    // and its server is out of retries. An ASSERT inside a lambda leaves only the lambda, so each
    // call is wrapped in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const auto fail = [&] {
        SimpleLockGuard guard(Manager().JobLock);
        job->job->AddServer(server);
        job->job->GetServer(server)->SrvRTFailed = true;
        job->ServerState(server).Retries = 3;
        job->tasks->SkipTask(2);
        job->tasks->SkipTask(3);
        ASSERT_EQ(job->GetState(), MGR_JOB_FAILED);
    };
    // (A replaced description brings its own server rows.)
    const auto triedAgain = [&] {
        // A missing server row or state counts as tried again, because a replaced description may
        // leave none. What must not remain is a row still marked failed, or a retry count other
        // than 0.
        SimpleLockGuard guard(Manager().JobLock);
        const tagQvlJobServer* row = job->job->GetServer(server);
        const MgrJobServerState* state = job->FindServerState(server);
        return job->GetState() != MGR_JOB_FAILED && job->tasks->SkippedCount() == 0 &&
               (row == nullptr || !row->SrvRTFailed) && (state == nullptr || state->Retries == 0);
    };
    ASSERT_NO_FATAL_FAILURE(fail());
    EXPECT_EQ(Send("set jobstate " + H(h) + " 0"), Reply(200, 1254));
    EXPECT_TRUE(qvtest::WaitFor(triedAgain));
    EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 0, 0}));
    // The state block after it holds the table a reload finds.
    std::string log;
    // Waits for an end mark that comes after the "tried again" entry. An end mark on its own could
    // belong to a block written before the job was retried.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        log = qvtest::ReadFile(job->logPath);
        const size_t again = log.find("tried again");
        return again != std::string::npos && log.find("STA END:", again) != std::string::npos;
    })) << log;

    ASSERT_NO_FATAL_FAILURE(fail());
    EXPECT_EQ(Upload("set job %u 0", JobText(qvmgr::JobSpec("failed").Tasks(3).Flags(NRJOB_ALLSERVERS), h)),
              Reply(201, 1254));
    // Checked at once, without waiting: the 201 reply follows the replacement. Task 1 stays
    // complete although the new document lists no complete task.
    EXPECT_TRUE(triedAgain());
    EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 0, 0}));
}

TEST_F(MgrSetJobs, ResetTaskMakesSkippedWaitingAndKeepsCompleteTasks)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("reset").Tasks(3).CompleteTasks(1));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    {
        SimpleLockGuard guard(Manager().JobLock);
        // SkipTask counts from 1 and the index from 0, so this line and the next concern the same
        // task 2. The elapsed time is set so that the reset has something to clear.
        ASSERT_TRUE(job->tasks->SkipTask(2));
        (*job->tasks)[1]->Elapsed = 400;
    }
    Updates(10, std::chrono::milliseconds(300));
    EXPECT_EQ(Send("set resettask " + h + " 2"), Reply(200, 1254));
    EXPECT_EQ(Updates(2), (std::vector<qvarch::Update>{{UPDATE_JOB, h}, {UPDATE_JOB_REREAD, h}}));
    // Resetting a complete task is answered with success but leaves it as it is; its state and its
    // 1000 of elapsed time are checked below. Numbers outside 1 to 3 get the same answer as an
    // unknown job, and 0 is refused because tasks count from 1.
    EXPECT_EQ(Send("set resettask " + h + " 1"), Reply(200, 1254));
    EXPECT_EQ(Send("set resettask " + h + " 4"), Reply(404, 1293));
    EXPECT_EQ(Send("set resettask " + h + " 0"), Reply(404, 1293));
    EXPECT_EQ(qvwork::TaskRow(job, 2).State, NR_TASK_WAITING);
    EXPECT_EQ(qvwork::TaskRow(job, 2).Elapsed, 0u);
    EXPECT_EQ(qvwork::TaskRow(job, 1).State, NR_TASK_COMPLETE);
    EXPECT_EQ(qvwork::TaskRow(job, 1).Elapsed, 1000u);
}

TEST_F(MgrSetJobs, DependenciesAndAlertsAreReplacedAndKept)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("waiter").Tasks(1).Depends({41}));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    Updates(10, std::chrono::milliseconds(300));
    EXPECT_EQ(Upload("set jobdepend %u " + h,
                     WithNul("<DependJobs><Handle>12</Handle><Handle>13</Handle><Handle>12</Handle></DependJobs>")),
              Reply(201, 1254));
    EXPECT_EQ(Updates(2), (std::vector<qvarch::Update>{{UPDATE_JOB, h}, {UPDATE_JOB_DEPENDENCIES, h}}));
    {
        SimpleLockGuard guard(Manager().JobLock);
        // The upload held 12, 13 and 12. The repeated handle is dropped, the order is kept, and
        // the earlier dependency on 41 is gone, since the list is replaced and not added to.
        nrJobDepend& depends = job->job->Dependencies();
        ASSERT_EQ(depends.Count(), 2);
        EXPECT_EQ(depends[0], 12u);
        EXPECT_EQ(depends[1], 13u);
    }
    EXPECT_EQ(Upload("set jobdepend %u " + h, WithNul("<DependJobs><Handle>")), Reply(500, 1487));
    // Unlike "set jobpriority", this object answers the ready line first and looks for the job
    // only once the bytes are in, so the 404 is the reply to the upload.
    EXPECT_EQ(Upload("set jobdepend %u 777", WithNul("<DependJobs/>")), Reply(404, 1293));

    tag_NotifyData alerts{};
    alerts.Enabled = 1;
    alerts.Flags = NRALERT_COMPLETION | NRALERT_SENDEMAIL;
    std::snprintf(alerts.EmailTo, sizeof alerts.EmailTo, "%s", "ops@example.org");
    nrCNotifyData document;
    ASSERT_TRUE(document.Save(alerts));
    CSimpleStream stream;
    stream.Init(4096);
    ASSERT_GT(document.WriteBuffer(stream), 0);
    EXPECT_EQ(Upload("set jobalerts %u " + h, WithNul(stream.Data())), Reply(201, 1254));
    // Text that does not parse (1343) and a document of another kind (1342) are told apart. Both
    // come after the good upload, so the address checked next also proves that neither of them
    // cleared the alerts.
    EXPECT_EQ(Upload("set jobalerts %u " + h, WithNul("<Alerts><Enabled>")), Reply(500, 1343));
    EXPECT_EQ(Upload("set jobalerts %u " + h, WithNul("<Other/>")), Reply(500, 1342));
    {
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_STREQ(job->job->Job()->Alerts.EmailTo, "ops@example.org");
    }
    // Both survive in the job's description file.
    const std::string file = qvtest::ReadFile(job->xmlPath);
    EXPECT_NE(file.find("ops@example.org"), std::string::npos);
    EXPECT_NE(file.find("13"), std::string::npos);
}

TEST_F(MgrSetJobs, TaskNamesAreCheckedAgainstTheTableAndStored)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("named").Tasks(3));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    // The upload is raw records one after another, here for two of the three tasks. Index counts
    // from 0, so the records with 1 and 2 name the second and third task.
    std::string entries(2 * kTaskNameRecordSize, '\0');
    tag_nrTaskName name{};
    name.Index = 1;
    std::memset(name.Name, 'a', sizeof name.Name);   // no terminator: cut inside the field
    std::memcpy(&entries[0], &name, sizeof name);
    name = tag_nrTaskName{};
    name.Index = 2;
    std::snprintf(name.Name, sizeof name.Name, "%s", "second");
    std::memcpy(&entries[kTaskNameRecordSize], &name, sizeof name);
    EXPECT_EQ(Upload("set taskname %u " + h, entries), Reply(201, 1254));
    {
        SimpleLockGuard guard(Manager().JobLock);
        // The job has a name entry for each of its three tasks although only two were sent.
        ASSERT_EQ(job->tasks->TaskNamesCount(), 3);
        tag_nrTaskName out{};
        ASSERT_TRUE(job->tasks->GetTaskName(1, out));
        EXPECT_STREQ(out.Name, "second");
        ASSERT_TRUE(job->tasks->GetTaskName(0, out));
        EXPECT_EQ(std::strlen(out.Name), sizeof out.Name - 1);
        ASSERT_TRUE(job->tasks->GetTaskName(2, out));
        EXPECT_STREQ(out.Name, "");
    }
    EXPECT_NE(qvtest::ReadFile(job->taskNamePath).find("second"), std::string::npos);
    // More entries than tasks are refused and the names stay.
    EXPECT_EQ(Upload("set taskname %u " + h, std::string(4 * kTaskNameRecordSize, 'x')), Reply(500, 1326));
    SimpleLockGuard guard(Manager().JobLock);
    tag_nrTaskName out{};
    ASSERT_TRUE(job->tasks->GetTaskName(1, out));
    EXPECT_STREQ(out.Name, "second");
}

TEST_F(MgrSetJobs, TaskStateTextReplacesTheTable)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("state").Tasks(3));
    ASSERT_NE(job, nullptr);
    const std::string h = H(job->Handle());
    nrTaskManager table;
    // Tasks 1 and 2 are complete and task 3 waits, whereas the queued job has only waiting tasks,
    // so the uploaded table can be told from the old one.
    for (uint32_t n = 1; n <= 3; ++n) {
        tagJOBTASKS row{};
        row.Task = n;
        row.State = n == 3 ? NR_TASK_WAITING : NR_TASK_COMPLETE;
        row.Elapsed = n == 3 ? 0 : 250;
        ASSERT_TRUE(table.AddTask(&row));
    }
    CSimpleStream stream;
    stream.Init(4096);
    ASSERT_TRUE(table.SaveTaskState(stream));
    std::string text = WithNul(std::string(stream.Data(), static_cast<size_t>(stream.Length())));
    // The plain text is refused with the same message as a bad "zjob": this object is accepted
    // only in compressed form. The same text, compressed, is then taken.
    EXPECT_EQ(Upload("set taskmetadata %u " + h, text), Reply(500, 1332));
    g_Comp comp;
    ASSERT_TRUE(comp.Compress(text.data(), static_cast<unsigned int>(text.size())));
    const std::string packed(static_cast<char*>(comp.Data()), comp.Length());
    EXPECT_EQ(Upload("set taskmetadata %u " + h, packed), Reply(201, 1254));
    EXPECT_EQ(States(job), (std::vector<uint32_t>{2, 2, 0}));
    EXPECT_EQ(Upload("set taskmetadata %u 777", packed), Reply(404, 1293));
}

TEST_F(MgrSetJobs, ArchiveOperationsMoveTheJob)
{
    TheJobManager* job = Queue(qvmgr::JobSpec("shelved").Tasks(1).CompleteTasks(1));
    ASSERT_NE(job, nullptr);
    const uint32_t handle = job->Handle();
    const std::string h = H(handle);
    // Operation 1 moves the job to the archive and 0 brings it back. A second 1 finds no such job
    // in the queue and gets 404, so repeating the request is harmless but not silent.
    EXPECT_EQ(Send("set jobarchive " + h + " 1"), Reply(200, 1254));
    {
        SimpleLockGuard guard(Manager().JobLock);
        EXPECT_FALSE(Manager().JobCollection.HasJob(handle));
    }
    EXPECT_TRUE(qvarch::Exists(ArchiveFolder(handle, "shelved")));
    EXPECT_EQ(Send("set jobarchive " + h + " 1"), Reply(404, 1293));
    EXPECT_EQ(Send("set jobarchive " + h + " 0"), Reply(200, 1254));
    SimpleLockGuard guard(Manager().JobLock);
    EXPECT_TRUE(Manager().JobCollection.HasJob(handle));
}

// ---- servers ----

TEST_F(MgrSetJobs, ServerGroupsAreReplacedOnlyByGroupsThatWereRead)
{
    nrCServerGroupCollection groups;
    nrCServerGroup night;
    ASSERT_TRUE(groups.AddServerGroup("night-shift", night));
    CSimpleStream stream;
    stream.Init(4096);
    ASSERT_TRUE(groups.Save(stream));
    Updates(10, std::chrono::milliseconds(300));
    EXPECT_EQ(Upload("set srvgroups", WithNul(stream.Data())), Reply(201, 1254));
    EXPECT_EQ(Updates(1), (std::vector<qvarch::Update>{{UPDATE_SERVER_GROUPS, ""}}));
    const std::string file = mgr.NetDir() + XmlServerGroupFile;
    EXPECT_NE(qvtest::ReadFile(file).find("night-shift"), std::string::npos);

    EXPECT_EQ(Upload("set srvgroups", WithNul("<GroupList><Group>")), Reply(500, 1339));
    // A refused upload must not announce new groups, or clients would fetch a list that has not
    // changed. Half a second is allowed for a wrong update to show up.
    EXPECT_TRUE(Updates(1, std::chrono::milliseconds(500)).empty());
    EXPECT_NE(qvtest::ReadFile(file).find("night-shift"), std::string::npos);
    SimpleLockGuard guard(Manager().ServerLock);
    EXPECT_TRUE(Manager().ServerGroups.HasServerGroup("night-shift"));
}

TEST_F(MgrSetJobs, ScheduleDescriptionAndIndexOfAServer)
{
    TheServerManager* server = qvwork::AddServer(Manager(), 0x31, "scheduled");
    std::string handle;
    std::string info;
    {
        // The handle and file name are copied under the lock because the requests below are
        // handled by the manager's own threads and need no lock held here.
        SimpleLockGuard guard(Manager().ServerLock);
        handle = server->HandleStr();
        info = server->InfoFile();
    }
    tag_QvlSrvSchedule schedule{};
    // Each day gets its own value, 0x00FF00 plus the day's index, so a shifted or repeated day
    // would be noticed: day 3 must read back as 0x00FF03.
    for (int d = 0; d < kScheduleDays; ++d)
        schedule.Days[d] = 0x00FF00u + static_cast<uint32_t>(d);
    schedule.AttPriority = 2;
    schedule.UnaPriority = 5;
    nrCServerSchedule document;
    ASSERT_TRUE(document.Save(schedule));
    CSimpleStream stream;
    stream.Init(4096);
    ASSERT_GT(document.WriteBuffer(stream), 0);
    EXPECT_EQ(Upload("set srvschedule %u " + handle, WithNul(stream.Data())), Reply(201, 1254));
    EXPECT_EQ(Upload("set srvschedule %u " + handle, WithNul("<ServerSchedule>")), Reply(500, 1338));
    EXPECT_EQ(Upload("set srvschedule %u " + handle, WithNul("<Other/>")), Reply(500, 1337));
    {
        SimpleLockGuard guard(Manager().ServerLock);
        TheServerManager* found = Manager().ServerCollection.FindServer(qvwork::Tag(0x31));
        ASSERT_NE(found, nullptr);
        tag_QvlSrvSchedule now{};
        ASSERT_TRUE(found->GetSchedule(now));
        EXPECT_EQ(now.Days[3], 0x00FF03u);
        EXPECT_EQ(now.UnaPriority, 5);
    }

    // The description goes into the server's own module entry.
    ::unlink(info.c_str());
    // With the module file gone there is no entry to hold the description, and the request is
    // refused, not answered by making a new file.
    EXPECT_EQ(Send("set serverdescr " + handle + " render node"), Reply(500, 1284));
    // Two entries of different types are written, so the test can show that only the one of type 2
    // is changed and that the library's description stays.
    nrCModuleInfoList modules;
    tag_nrModuleInfo entry{};
    entry.Type = 1;
    std::snprintf(entry.Description, sizeof entry.Description, "%s", "library");
    ASSERT_GE(modules.Add(&entry, 1), 0);
    entry.Type = 2;
    std::snprintf(entry.Description, sizeof entry.Description, "%s", "old");
    ASSERT_GE(modules.Add(&entry, 1), 0);
    ASSERT_TRUE(modules.Save());
    ASSERT_TRUE(modules.OpenWrite(info.c_str()));
    ASSERT_TRUE(modules.Write());
    modules.Close();
    EXPECT_EQ(Send("set serverdescr " + handle + " render node  two"), Reply(200, 1254));
    nrCModuleInfoList read;
    ASSERT_TRUE(read.OpenRead(info.c_str()));
    // The file is closed before Load, which works on what OpenRead has already taken in.
    read.Close();
    ASSERT_TRUE(read.Load());
    ASSERT_EQ(read.Count(), 2);
    EXPECT_STREQ(read[0].Description, "library");
    EXPECT_STREQ(read[1].Description, "render node  two");
    // A single blank after the handle sets an empty description.
    EXPECT_EQ(Send("set serverdescr " + handle + " "), Reply(200, 1254));

    EXPECT_EQ(Send("set srvindex " + handle), Reply(200, 1254));
}

}  // namespace

// A schedule that cannot be written into the server's file (its folder is
// gone) is refused with the cause; the server keeps the schedule it had.
TEST_F(MgrSetJobs, AScheduleThatCannotBeWrittenIsNotTaken)
{
    TheServerManager* server = qvwork::AddServer(Manager(), 0x32, "unwritten");
    std::string handle, regFile, name;
    tag_QvlSrvSchedule before{};
    {
        SimpleLockGuard guard(Manager().ServerLock);
        handle = server->HandleStr();
        regFile = server->RegFile();
        name = server->Name();
        ASSERT_TRUE(server->GetSchedule(before));
    }
    tag_QvlSrvSchedule schedule{};
    for (int d = 0; d < kScheduleDays; ++d)
        schedule.Days[d] = 0x0000F0u;
    schedule.UnaPriority = 7;
    nrCServerSchedule document;
    ASSERT_TRUE(document.Save(schedule));
    CSimpleStream stream;
    stream.Init(4096);
    ASSERT_GT(document.WriteBuffer(stream), 0);
    // Cuts the file name at the last slash. Removing the folder takes the schedule file with it
    // and makes any write to that path fail with ENOENT, the cause the reply must name.
    const std::string folder = regFile.substr(0, regFile.rfind('/'));
    ASSERT_EQ(qvtest::RunCommand("rm -rf '" + folder + "'"), 0);

    char refused[1024];
    std::snprintf(refused, sizeof refused, qvmgr::MessageText(1764).c_str(), name.c_str(), regFile.c_str(),
                  std::strerror(ENOENT));
    EXPECT_EQ(Upload("set srvschedule %u " + handle, WithNul(stream.Data())), std::string("500 ") + refused);
    {
        SimpleLockGuard guard(Manager().ServerLock);
        tag_QvlSrvSchedule now{};
        // The values are compared with those read before the upload, so a manager that changed its
        // memory first and only then failed to write would be caught.
        ASSERT_TRUE(server->GetSchedule(now));
        EXPECT_EQ(now.UnaPriority, before.UnaPriority);
        EXPECT_EQ(now.Days[0], before.Days[0]);
    }
    // The same document is accepted once the folder is back, so the missing folder was the only
    // reason for the refusal. The folder is empty at first, which means the content read below was
    // written by this upload.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + folder + "'"), 0);
    EXPECT_EQ(Upload("set srvschedule %u " + handle, WithNul(stream.Data())), Reply(201, 1254));
    EXPECT_NE(qvtest::ReadFile(regFile), "");
}
