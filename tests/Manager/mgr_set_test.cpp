// "set" requests against a running manager core: the dispatch and the reply
// of every object, the shared upload (limits, a broken upload), the session
// switches, the client record, and focused cases of the job, manager and
// server objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "g_socket.h"
#include "manager_fixture.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_protocol.h"
#include "qv_parse.h"

namespace {

// Builds the whole line a test expects: the code padded to three digits, a space, then the
// manager's own text for the id. Tests compare it with ReadLine's result, so wording and code are
// checked together.
std::string Reply(int code, int id)
{
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + qvmgr::MessageText(id);
}

// The message text of an id with one text argument.
std::string ReplyWith(int code, int id, const char* argument)
{
    // The message text itself is the format string, so the id must name a message with exactly one
    // text placeholder. A result beyond 1023 characters would be cut.
    char text[1024];
    std::snprintf(text, sizeof text, qvmgr::MessageText(id).c_str(), argument);
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + std::string(text);
}

// An XML document's text with its NUL, as the client library uploads it.
std::string WithNul(const std::string& text)
{
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing. It counts in size(), so the byte count announced for an upload includes it.
    return text + std::string(1, '\0');
}

// Fills a client record and lets nrCClientInfo write it as XML. The port is not checked here, so
// tests can build records with ports such as 70000 or -1.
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
    // The length is passed explicitly and no NUL is added; callers that want one wrap the result
    // in WithNul.
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

// Each test gets a running manager and two logged-in sessions: ctl, which holds queue control, and
// other, which does not. Tests send the same request on both to tell what control permits.
class MgrSet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(ctl.Connect(mgr.Port()));
        ASSERT_TRUE(ctl.Login());
        // Code 201 means control was given at once, as nobody held it. The same request from other
        // later gets 200, because ctl is then the controller.
        ctl.Send("new controller on\r\n");
        ASSERT_EQ(ctl.ReadCode(), 201);
        ASSERT_TRUE(other.Connect(mgr.Port()));
        ASSERT_TRUE(other.Login());
    }
    void TearDown() override
    {
        // The limit is set through a free function that takes no manager, so a test's short limit
        // is not tied to this fixture and is put back here.
        MgrSetRequestTimeLimit(0);
        mgr.Stop();
    }

    // Sends "<request> <bytes.size()>", expects the 250 ready line, sends the
    // bytes and returns the reply line.
    std::string Upload(qvmgr::LineClient& client, const std::string& request, const std::string& bytes)
    {
        // A "%u" in the request marks where the byte count goes, for requests with arguments after
        // it. Without one the count is appended: "set clientinfo" with 300 bytes becomes "set
        // clientinfo 300".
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
        // A refused request ends here, before the bytes go into a session that does not wait for
        // them. The bracketed text can never equal a Reply, so the comparison fails and shows what
        // the manager answered.
        if (ready != Reply(250, 1260))
            return "(no ready line) " + ready;
        if (!client.Send(bytes))
            return "(send failed)";
        return client.ReadLine();
    }

    // The client-list entry whose computer name is `computer`.
    bool FindEntry(const char* computer, tag_QvlClientInfo& out)
    {
        // The list is fetched anew on each call, so it shows the manager's present state. The
        // first match is copied; without a match, out stays untouched.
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

    // Declared before the clients so that it is destroyed after them.
    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient ctl;
    qvmgr::LineClient other;
};

// ---- dispatch ----

TEST_F(MgrSet, ObjectsThatCannotBeSetAreRefusedAndTheSessionGoesOn)
{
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
    // These names are unknown and get 1351, while the known but unsettable objects above get 1353.
    // "clientinfos" shows that a longer name is not taken for "clientinfo".
    for (const char* request : {"set ", "set frobnicate", "set clientinfos 5"}) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(ctl.Send(std::string(request) + "\r\n"));
        EXPECT_EQ(ctl.ReadLine(), Reply(400, 1351));
    }
    // Both refusals are logged at error level with the request text.
    char line[256];
    // The log names the session by its address here, since ctl has sent no client record. After
    // one, the computer name stands in its place.
    std::snprintf(line, sizeof line, qvmgr::MessageText(1352).c_str(), "127.0.0.1", "set srvwlist 1 2");
    EXPECT_TRUE(mgr.LogContains(line));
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
    // All cases run on one session, so each starts from the value the one before left. Reordering
    // them changes what the requests without a value start from.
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

TEST_F(MgrSet, UpdatesNeedControlAndTheControllerAnswerIsTheControllers)
{
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    // The flag is read straight from the manager because the reply for "yes" and "no" is the same
    // 201 line.
    EXPECT_TRUE(mgr.Manager()->UpdatesEnabled.load());
    ASSERT_TRUE(ctl.Send("set updates no\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(201, 1254));
    EXPECT_FALSE(mgr.Manager()->UpdatesEnabled.load());
    ASSERT_TRUE(ctl.Send("set updates yes\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(201, 1254));
    EXPECT_TRUE(mgr.Manager()->UpdatesEnabled.load());

    // A client that asks for control cannot grant it to itself. (The
    // controller listens for datagrams, so the request waits for its answer.)
    qvmgr::DatagramListener listener;
    EXPECT_EQ(Upload(ctl, "set clientinfo", WithNul(ClientRecordXml(listener.Port(), 0, "host-a"))),
              Reply(200, 1254));
    ASSERT_TRUE(other.Send("new controller on\r\n"));
    EXPECT_EQ(other.ReadCode(), 200);
    // The reply is the same 200 the real controller gets, so it does not tell whether control
    // moved. The refused "set updates" that follows does.
    ASSERT_TRUE(other.Send("set controller yes\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(200, 1254));
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));
    // The controller's grant hands it over.
    ASSERT_TRUE(ctl.Send("set controller yes\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(200, 1254));
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    // Control moves rather than being shared: other may now change updates, and ctl gets the 401
    // that other got before.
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
    // The upper bound is exclusive: 10485760 (10 * 1024 * 1024) is refused, and 10485759 is
    // accepted below. A missing or non-numeric count is treated like 0. The text is the same for
    // all, but the code is 450 for the client record and 500 for the manager objects.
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
        // If the manager waited for bytes after a refusal, it would swallow the next case's
        // request and this read would get no matching line.
        EXPECT_EQ(ctl.ReadLine(), Reply(c.code, 1326));
    }
    // The largest count is accepted: the manager waits for the bytes.
    ASSERT_TRUE(other.Send("set clientinfo 10485759\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(250, 1260));
}

TEST_F(MgrSet, AnUploadThatStopsEndsTheSessionWithoutAReply)
{
    // A short limit, so that the stalled upload ends soon. The full size is announced but ten
    // bytes are sent, which leaves the manager waiting for the rest.
    MgrSetRequestTimeLimit(400);
    const std::string xml = WithNul(ClientRecordXml(4000, 0, "broken-host"));
    ASSERT_TRUE(other.Send("set clientinfo " + std::to_string(xml.size()) + "\r\n"));
    ASSERT_EQ(other.ReadLine(), Reply(250, 1260));
    ASSERT_TRUE(other.Send(xml.substr(0, 10)));
    EXPECT_TRUE(other.WaitClosed());
    // Nothing may arrive between the ready line and the close, not even an error reply.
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
    const std::string xml = WithNul(ClientRecordXml(listener.Port(), 1, "host-b"));
    EXPECT_EQ(Upload(other, "set clientinfo", xml), Reply(200, 1254));

    tag_QvlClientInfo entry;
    ASSERT_TRUE(FindEntry("host-b", entry));
    EXPECT_EQ(entry.UdpPort, listener.Port());
    // The uploaded record leaves ClientId at zero, so a nonzero value here comes from the manager
    // and survived the upload.
    EXPECT_NE(entry.ClientId, 0u);
    // The record's controller flag is not the client's to set.
    EXPECT_EQ(entry.Controler, 0);
    ASSERT_TRUE(other.Send("set updates no\r\n"));
    EXPECT_EQ(other.ReadLine(), Reply(401, 1391));

    // The listener now gets the manager's updates at that port.
    mgr.Manager()->UpdateClients(7, nullptr);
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
    tag_QvlClientInfo entry;
    // Searching by the old name proves the entry was neither renamed nor replaced, and its port
    // still leads to the listener.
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
    // Text that does not parse gets 1325; a document that parses but is no acceptable client
    // record gets 1324. Port 70000 lies above the largest UDP port, 65535.
    const Case cases[] = {
        {"not XML", WithNul("<ClientInfo><Version>300"), 450, 1325},
        {"another document", WithNul("<?xml version=\"1.0\"?><Job><Name>x</Name></Job>"), 450, 1324},
        {"a port out of range", WithNul(ClientRecordXml(70000, 0, "host-e")), 450, 1324},
        {"no NUL", ClientRecordXml(-1, 0, "host-f"), 450, 1324},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Upload needs a fresh ready line for each case, so this also checks that a rejected
        // record was read to its end and left the session in step.
        EXPECT_EQ(Upload(other, "set clientinfo", c.bytes), Reply(c.code, c.id));
    }
    tag_QvlClientInfo entry;
    EXPECT_FALSE(FindEntry("host-e", entry));
    EXPECT_FALSE(FindEntry("host-f", entry));
    // The session still works and its record is taken afterwards.
    EXPECT_EQ(Upload(other, "set clientinfo", WithNul(ClientRecordXml(5000, 0, "host-g"))), Reply(200, 1254));
    EXPECT_TRUE(FindEntry("host-g", entry));
}

}  // namespace
