// Server, group and manager operations of the manager API against a
// scripted manager: request bytes, the raw settings records, the server and
// module documents (plain and compressed), schedules and groups as uploads,
// the server data base, the wide server list token and queue control; and
// queue control between two clients of the real manager core.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "g_zip.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_handover.h"
#include "nr_api_log.h"
#include "nr_api_mgr.h"
#include "nr_info.h"
#include "nr_lists.h"
#include "nr_mgrcfg.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "qv_parse.h"
#include "test_support.h"

using mgrscript::Conn;
using mgrscript::DataReply;
using mgrscript::Line;
using mgrscript::Msg;
using mgrscript::ScriptedManager;

namespace {

// The dynamic initializer registers the environment before main can reach RUN_ALL_TESTS, which
// gtest requires. Gtest takes ownership of the object, so nothing here deletes it; the pointer
// exists just to give the call a place at namespace scope.
auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// Turns a null message into the text "(null)", because constructing a std::string from a null
// pointer is undefined. A missing message then shows up as an ordinary failed comparison.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// Makes handles that differ in their last byte alone. Request lines print the bytes in memory
// order, so Mac(0x07) travels as 001A2B3C4D5EA107, and the expected lines below are written from
// that.
tag_GMAC Mac(unsigned char last)
{
    tag_GMAC m;
    const unsigned char bytes[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, last};
    // The copy takes its length from the type, so tag_GMAC must not grow beyond the eight bytes of
    // the source array.
    std::memcpy(&m, bytes, sizeof m);
    return m;
}

// Gives results as words so that a case can join the returned value and the controller flag into
// one comparable text such as "true false".
std::string B(bool v)
{
    return v ? "true" : "false";
}

// Builds the document with the server class's own Save and WriteBuffer, so the tests parse what
// the library writes and not a hand-made text. Save comes before WriteBuffer, since the fields set
// above have to be in the document when it is written out.
std::string ServerXml(tag_GMAC handle, const char* name, bool withNul = false)
{
    nrCServer server(nullptr);
    server.SetHandle(handle);
    server.SetName(name);
    tag_QvlSrvSchedule s{};
    // Each day carries its index in the low byte, so day 3 is 0x00FF03. A schedule read back with
    // shifted or swapped days would not match.
    for (int d = 0; d < kScheduleDays; ++d)
        s.Days[d] = 0x00FF00u + static_cast<uint32_t>(d);
    s.AttPriority = 3;
    s.UnaPriority = 9;
    server.SetSchedule(s);
    EXPECT_TRUE(server.Save());
    CSimpleStream out;
    server.WriteBuffer(out);
    std::string text = out.Data();
    if (withNul)
        text.push_back('\0');
    return text;
}

// Packs a text the way a compressed reply body carries it. The copy is there because Compress is
// handed a writable pointer, and the result is built with an explicit length because packed bytes
// may contain NULs that would cut a C string.
std::string Compressed(const std::string& text)
{
    g_Comp packed;
    std::string copy = text;
    EXPECT_TRUE(packed.Compress(copy.data(), static_cast<unsigned int>(copy.size())));
    return std::string(static_cast<const char*>(packed.Data()), packed.Length());
}

// Writes the list document that the server data base reads first. The handles matter most: the
// client asks for one server document per row, in row order.
std::string SrvListXml(const std::vector<tag_GMAC>& handles)
{
    nrCServerList list;
    for (const tag_GMAC& h : handles) {
        tag_QvlSrvList row{};
        row.Handle = h;
        row.State = 1;
        // The name comes from the eighth handle byte, so Mac(2) becomes "srv-02".
        std::snprintf(row.Name, sizeof row.Name, "srv-%02X", reinterpret_cast<const unsigned char*>(&h)[7]);
        list.Add(&row, 1);
    }
    EXPECT_TRUE(list.Save());
    CSimpleStream out;
    list.WriteBuffer(out);
    return out.Data();
}

}  // namespace

// ---- plain requests and queue control -------------------------------------------------

struct PlainCase {
    const char* name;
    // Runs one API call and renders what it returned as text, which lets calls of different result
    // types share one table.
    std::function<std::string(nrManagerApiImp&)> call;
    // The exact bytes expected on the wire, line end included, while the reply below is stored
    // without its line end and passed through Line before it is sent.
    std::string request;
    std::string reply;
    std::string outcome;
};

// Runs the table over a single connection, with the script and the test walking the same vector in
// step. The controller flag carries over from case to case, so the order of the rows is part of
// the test.
TEST(ServerOperations, EachRequestLineAndItsReply)
{
    const tag_GMAC mac = Mac(0x07);
    // The flag's path through the rows: a 200 to "new controller" leaves it false, a 201 sets it,
    // the granted and locked answers leave it true, and the 403 clears it. Moving the 403 row
    // before the 201 row would leave nothing for it to clear.
    const std::vector<PlainCase> cases = {
        {"server count", [](auto& a) { return std::to_string(a.GetServerCount()); },
         "get srvcount  \r\n", "200 2", "2"},
        {"client count refused reads as 0", [](auto& a) { return std::to_string(a.GetClientCount()); },
         "get clientcount  \r\n", "500 Failed.", "0"},
        {"description with blanks", [&](auto& a) { return B(a.SetServerDescription(mac, "render box 2")); },
         "set serverdescr 001A2B3C4D5EA107 render box 2\r\n", "200 Done.", "true"},
        {"performance index reset", [&](auto& a) { return B(a.ResetServerIndex(mac)); },
         "set srvindex 001A2B3C4D5EA107\r\n", "200 Done.", "true"},
        {"server deleted", [&](auto& a) { return B(a.DeleteServer(mac)); },
         "del server 001A2B3C4D5EA107\r\n", "404 No such server.", "false"},
        {"control asked, passed on", [](auto& a) {
             // The call's result is stored before the flag is read. In one expression the operands
             // of + have no fixed order, so the flag could be read before the reply had changed
             // it.
             std::string r = B(a.RequestControl(true));
             return r + " " + B(a.IsQueueController());
         },
         "new controller Yes\r\n", "200 Asked.", "false false"},
        {"control taken", [](auto& a) {
             std::string r = B(a.RequestControl(false));
             return r + " " + B(a.IsQueueController());
         },
         "new controller No\r\n", "201 Done.", "true true"},
        {"control granted to the asker", [](auto& a) {
             std::string r = B(a.GrantControl(true));
             return r + " " + B(a.IsQueueController());
         },
         "set controller Yes\r\n", "200 Done.", "true true"},
        {"control locked", [](auto& a) {
             std::string r = B(a.LockControl(true));
             return r + " " + B(a.IsQueueController());
         },
         "del controller Yes\r\n", "200 Done.", "true true"},
        {"lock refused clears the flag", [](auto& a) {
             std::string r = B(a.LockControl(true));
             return r + " " + B(a.IsQueueController());
         },
         "del controller Yes\r\n", "403 Refused.", "false false"},
        {"controller asks again and is refused", [](auto& a) {
             std::string r = B(a.RequestControl(true));
             return r + " " + B(a.IsQueueController());
         },
         "new controller Yes\r\n", "500 Failed.", "false false"},
    };

    // The script reads the table by reference, so the table is declared before the manager and is
    // destroyed after it.
    ScriptedManager mgr({[&](Conn& c) {
        for (const PlainCase& k : cases) {
            // Received lines keep their CR LF, so an empty string means that no line came. The
            // script stops then, since answering would put replies out of step with requests.
            if (c.Line().empty())
                return;
            c.Send(Line(k.reply));
        }
        // "kill": answered, then nothing more arrives (no "exit").
        if (c.Line() == "kill\r\n")
            c.Send("201 Closing.\r\n");
        // The script holds its end open while it waits, so the close that follows the kill answer
        // is the client's own doing.
        c.ClosedWithin(std::chrono::seconds(5));
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    for (const PlainCase& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(api), k.outcome);
        // A refusal such as 404 or 500 also leaves the API error at 0. That code reports failures
        // of the call or the connection, while the manager's answer is kept as text.
        EXPECT_EQ(api.GetError(), 0);
    }
    EXPECT_TRUE(api.KillManager());
    EXPECT_FALSE(api.IsConnected());
    // A count of 0 is ambiguous by itself: the refused client count above also gave 0. The error
    // tells them apart, 0 for the refusal and 5 for the missing connection.
    EXPECT_EQ(api.GetServerCount(), 0);
    EXPECT_EQ(api.GetError(), 5);

    // The received lines are read after the script has ended, so the list is complete and no
    // longer growing.
    ASSERT_TRUE(mgr.WaitFinished(1));
    std::vector<std::string> got = mgr.Received();
    // One line more than the table holds, for "kill". The count asked for after the kill failed
    // without reaching the manager.
    ASSERT_EQ(got.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(got[i], cases[i].request) << cases[i].name;
    EXPECT_EQ(got.back(), "kill\r\n");
}

// The refusal has to happen before any byte is sent. The count request that follows proves it,
// because the script answers just when that request is the first line it reads.
TEST(ServerOperations, DescriptionsThatCannotTravelInOneLineAreRefusedUnsent)
{
    ScriptedManager mgr({[](Conn& c) {
        if (c.Line() == "get srvcount  \r\n")
            c.Send("200 1\r\n");
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));
    // A CR or LF inside the text would end the request early. With "box\r\nkill" the manager would
    // take the rest as a second request and shut down.
    for (const char* text : {"box\r\nkill", "box\nkill", "box\r"}) {
        EXPECT_FALSE(api.SetServerDescription(Mac(1), text));
        EXPECT_EQ(api.GetError(), 4);
    }
    EXPECT_FALSE(api.SetServerDescription(Mac(1), nullptr));
    EXPECT_EQ(api.GetError(), 4);
    EXPECT_EQ(api.GetServerCount(), 1);
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_EQ(mgr.Received(), std::vector<std::string>{"get srvcount  \r\n"});
}

// ---- the raw settings records --------------------------------------------------------------

TEST(ServerOperations, SettingsRecordsTravelAsTheirExactBytes)
{
    // Follows two fixed-size records in both directions as raw memory, without XML. The sizes
    // written into the script, 840 and 24 bytes, are the sizes of the two structures, so a changed
    // field layout makes this test fail.
    tag_nrManagerConfigSetting sent;
    std::memset(&sent, 0, sizeof sent);
    // Byte i holds i * 7 + 1 modulo 256: 1, 8, 15, and 4 at i = 37 because 260 wraps. Since 7 is
    // odd the pattern repeats after 256 bytes and not sooner, so lost or shifted bytes are
    // noticed.
    for (size_t i = 0; i < sizeof sent; ++i)
        reinterpret_cast<unsigned char*>(&sent)[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::string settingsBytes(reinterpret_cast<const char*>(&sent), sizeof sent);
    LogSettings log{1, 1, 0, 0, 0, 4096};
    const std::string logBytes(reinterpret_cast<const char*>(&log), sizeof log);
    std::string uploadedSettings, uploadedLog;

    // One script per connection, in the order they are accepted. The second one serves the
    // connection the client opens after it gives up the first.
    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send(DataReply(settingsBytes));
            c.Line();
            c.Send(DataReply(logBytes));
            c.Line();
            c.Send(DataReply(logBytes.substr(0, 20)));   // shorter than the record
            // The payload is read just when the announced size is the expected one. An upload
            // takes four steps: the line with the size, the 250 that invites the data, the raw
            // bytes, and the final answer.
            if (c.Line() == "set mgrcfginfo 840\r\n") {
                c.Send("250 Send the data.\r\n");
                uploadedSettings = c.Bytes(840);
                c.Send("201 Done.\r\n");
            }
            if (c.Line() == "set mgrlogcfginfo 24\r\n") {
                c.Send("250 Send the data.\r\n");
                uploadedLog = c.Bytes(24);
                c.Send("500 Not taken.\r\n");
            }
            c.Line();
            // One byte more than the 840 the structure can hold. Any announced bytes left unread
            // would be taken for the next reply, so the client replaces the connection, which is
            // where the second accept comes from.
            c.Send("251 841\r\n");   // longer than the record: never read
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    tag_nrManagerConfigSetting got;
    // The filler differs from the sent pattern at almost every position, so a record that was
    // filled only in part would fail the comparison.
    std::memset(&got, 0xEE, sizeof got);
    ASSERT_TRUE(api.GetManagerConfig(got));
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);

    LogSettings gotLog{};
    ASSERT_TRUE(api.GetManagerLogConfig(gotLog));
    EXPECT_EQ(gotLog.LogMaxFileSize, 4096u);
    // The nines mark a record that a failed read must leave alone. The 20 bytes the script sends
    // would otherwise overwrite the leading fields.
    LogSettings untouched{9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(api.GetManagerLogConfig(untouched));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(untouched.LogMaxFileSize, 9u);

    EXPECT_TRUE(api.SetManagerConfig(sent));
    // The 500 arrives after the data has been taken, so an upload can still fail at its last step,
    // and the caller then sees the manager's own text.
    EXPECT_FALSE(api.SetManagerLogConfig(log));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "Not taken.");

    tag_nrManagerConfigSetting before = got;
    EXPECT_FALSE(api.GetManagerConfig(got));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);

    // Waiting for both scripts also makes the uploaded strings ready to read, since the script
    // side fills them.
    ASSERT_TRUE(mgr.WaitFinished(2));
    EXPECT_EQ(uploadedSettings, settingsBytes);
    EXPECT_EQ(uploadedLog, logBytes);
    const std::vector<std::string> expected = {
        "get mgrcfginfo  \r\n", "get mgrlogcfginfo  \r\n", "get mgrlogcfginfo  \r\n",
        "set mgrcfginfo 840\r\n", "set mgrlogcfginfo 24\r\n", "get mgrcfginfo  \r\n",
    };
    EXPECT_EQ(mgr.Received(), expected);
    EXPECT_EQ(mgr.Accepted(), 2);
}

// ---- server, module, controller and manager documents ---------------------------------------

TEST(ServerOperations, ServerDocumentPlainCompressedAndBroken)
{
    // The same request is answered five ways: plain, compressed, compressed but damaged, cut-off
    // XML, and plain again. The client must pick its way of reading from the reply, as the request
    // line does not change.
    const tag_GMAC mac = Mac(0x21);
    const std::string plain = ServerXml(mac, "render-21");
    ScriptedManager mgr({[&](Conn& c) {
        c.Line();
        c.Send(DataReply(plain));
        c.Line();
        // Code 252 announces a compressed body. The NUL is packed together with the text, so it is
        // there again after unpacking.
        c.Send(DataReply(Compressed(plain + '\0'), 252));
        c.Line();
        // A body that fails to unpack ends in message 1036, while the cut-off XML in the next
        // reply gets as far as the parser and ends in 1035.
        c.Send(DataReply(std::string("not a compressed buffer"), 252));
        c.Line();
        c.Send(DataReply("<Server><Hand"));
        c.Line();
        c.Send(DataReply(ServerXml(mac, "render-21")));   // the schedule's read
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCServer record(nullptr);
    ASSERT_TRUE(api.GetServer(mac, record));
    EXPECT_STREQ(record.Name(), "render-21");
    nrCServer second(nullptr);
    ASSERT_TRUE(api.GetServer(mac, second));
    EXPECT_STREQ(second.Name(), "render-21");
    EXPECT_TRUE(second.Handle() == mac);

    nrCServer third(nullptr);
    EXPECT_FALSE(api.GetServer(mac, third));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1036));
    EXPECT_FALSE(api.GetServer(mac, third));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1035));

    tag_QvlSrvSchedule schedule{};
    // The schedule has no request of its own. It is taken out of the full server document, which
    // is why the fifth line received is another "get server".
    ASSERT_TRUE(api.GetServerSchedule(mac, schedule));
    EXPECT_EQ(schedule.Days[3], 0x00FF03u);
    EXPECT_EQ(schedule.UnaPriority, 9);

    ASSERT_TRUE(mgr.WaitFinished(1));
    for (const std::string& l : mgr.Received())
        EXPECT_EQ(l, "get server 001A2B3C4D5EA121\r\n");
}

// Each document is produced by the class that later reads it. The replies are consumed strictly in
// turn, so a call added to the test needs its own pair of steps at the same place in the script.
TEST(ServerOperations, ModuleListsControllerAndManagerRecords)
{
    nrCModuleInfoList modules;
    tag_nrModuleInfo m{};
    std::snprintf(m.Name, sizeof m.Name, "%s", "jobadapter");
    std::snprintf(m.Description, sizeof m.Description, "%s", "runs command lines");
    m.Type = 2;
    modules.Add(&m, 1);
    ASSERT_TRUE(modules.Save());
    CSimpleStream ms;
    modules.WriteBuffer(ms);
    const std::string moduleXml = ms.Data();

    nrCClientInfo controller;
    controller.m_Info.UdpPort = 29999;
    std::snprintf(controller.m_Info.SystemInfo.ComputerName, sizeof controller.m_Info.SystemInfo.ComputerName,
                  "%s", "desk-7");
    ASSERT_TRUE(controller.Save());
    CSimpleStream cs;
    controller.WriteBuffer(cs);
    const std::string controllerXml = cs.Data();

    nrCManagerInfo manager;
    manager.m_Info.Version = 300;
    manager.m_Info.Jobs = 17;
    ASSERT_TRUE(manager.Save());
    CSimpleStream mi;
    manager.WriteBuffer(mi);
    const std::string managerXml = mi.Data();

    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send(DataReply(moduleXml));
            c.Line();
            c.Send(DataReply(moduleXml));
            c.Line();
            c.Send("251 0\r\n");   // a module list announced empty is refused
            c.Line();
            c.Send(DataReply(controllerXml));
            c.Line();
            c.Send("404 Nobody controls the queue.\r\n");
            c.Line();
            c.Send(DataReply(managerXml));
            c.Line();
            // No body follows this announcement. The client refuses the size at once and moves to
            // a new connection, where the second script just stays quiet.
            c.Send("251 102400\r\n");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCModuleInfoList list;
    ASSERT_TRUE(api.GetServerModInfo(Mac(3), list));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list[0].Description, "runs command lines");
    nrCModuleInfoList mine;
    ASSERT_TRUE(api.GetManagerModInfo(mine));
    EXPECT_EQ(mine.Count(), 1);
    EXPECT_FALSE(api.GetManagerModInfo(mine));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));

    // A null record is refused before anything is sent.
    EXPECT_FALSE(api.GetController(nullptr));
    EXPECT_EQ(api.GetError(), 4);
    EXPECT_FALSE(api.GetManagerInfo(static_cast<tag_QvlManagerInfo*>(nullptr)));
    EXPECT_EQ(api.GetError(), 4);

    tag_QvlClientInfo who{};
    ASSERT_TRUE(api.GetController(&who));
    EXPECT_EQ(who.UdpPort, 29999);
    EXPECT_STREQ(who.SystemInfo.ComputerName, "desk-7");
    // A copy for checking that the 404 answer leaves the caller's record as the successful call
    // filled it.
    tag_QvlClientInfo kept = who;
    EXPECT_FALSE(api.GetController(&who));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "Nobody controls the queue.");
    EXPECT_EQ(std::memcmp(&who, &kept, sizeof who), 0);

    tag_QvlManagerInfo info{};
    ASSERT_TRUE(api.GetManagerInfo(&info));
    EXPECT_EQ(info.Jobs, 17);

    EXPECT_FALSE(api.GetController(&who));   // the controller's record stays below 102400
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));

    ASSERT_TRUE(mgr.WaitFinished(2));
    // Seven lines for seven replies. The two calls with a null record have no entry, which shows
    // that they sent nothing.
    const std::vector<std::string> expected = {
        "get srvmilist 001A2B3C4D5EA103\r\n", "get mgrmilist  \r\n", "get mgrmilist  \r\n",
        "get controller  \r\n", "get controller  \r\n", "get mgrinfo  \r\n", "get controller  \r\n",
    };
    EXPECT_EQ(mgr.Received(), expected);
}

// ---- schedules and groups as uploads --------------------------------------------------------------

TEST(ServerOperations, ScheduleAndGroupsGoUpAsDocumentsAndComeBack)
{
    // The script stores the lines and payloads here and the test checks them afterwards, once the
    // script has finished.
    std::string schedulePayload, groupsPayload, scheduleLine, groupsLine;
    ScriptedManager mgr({[&](Conn& c) {
        scheduleLine = c.Line();
        // The number ends at the blank before the handle. For a line such as "set srvschedule 900
        // 001A..." the conversion yields 900, the count of bytes to read next.
        size_t n = std::strtoul(scheduleLine.c_str() + std::strlen("set srvschedule "), nullptr, 10);
        c.Send("250 Send the data.\r\n");
        schedulePayload = c.Bytes(n);
        c.Send("201 Done.\r\n");
        groupsLine = c.Line();
        n = std::strtoul(groupsLine.c_str() + std::strlen("set srvgroups "), nullptr, 10);
        c.Send("250 Send the data.\r\n");
        groupsPayload = c.Bytes(n);
        c.Send("201 Done.\r\n");
        c.Line();
        // Sends back the bytes the client uploaded, so the reading side is tested on exactly what
        // the writing side made.
        c.Send(DataReply(groupsPayload));   // the groups as the manager keeps them
        c.Line();
        c.Send("251 There are no server groups.\r\n");
        c.Line();
        c.Send(DataReply(std::string("<GroupList><Group>") + '\0'));
        c.Line();
        // The refusal comes in place of the 250, so no payload is sent. The caller is given
        // message 1009 and not the manager's text.
        c.Send("401 Queue control needed.\r\n");   // the upload is refused at once
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    tag_QvlSrvSchedule schedule{};
    for (int d = 0; d < kScheduleDays; ++d)
        schedule.Days[d] = 0x0FF000u | static_cast<uint32_t>(d);
    schedule.AttPriority = 2;
    schedule.UnaPriority = 5;
    ASSERT_TRUE(api.SetServerSchedule(Mac(0x44), schedule));

    nrCServerGroupCollection groups;
    nrCServerGroup g;
    ASSERT_TRUE(groups.AddServerGroup("night shift", g));
    ASSERT_TRUE(groups.AddServerGroup("day shift", g));
    ASSERT_TRUE(api.SetServerGroups(groups));

    nrCServerGroupCollection back;
    ASSERT_TRUE(api.GetServerGroups(back));
    EXPECT_EQ(back.Count(), 2);
    EXPECT_TRUE(back.HasServerGroup("night shift"));
    // "No groups" comes as a text, not a count: the collection stays.
    ASSERT_TRUE(api.GetServerGroups(back));
    EXPECT_EQ(back.Count(), 2);
    EXPECT_FALSE(api.GetServerGroups(back));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1027));

    EXPECT_FALSE(api.SetServerGroups(groups));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1009));

    ASSERT_TRUE(mgr.WaitFinished(1));
    // The announced size has to equal the bytes that followed, with the closing NUL counted. A
    // size without the NUL would leave one stray byte in front of the next request.
    EXPECT_EQ(scheduleLine, "set srvschedule " + std::to_string(schedulePayload.size()) + " 001A2B3C4D5EA144\r\n");
    EXPECT_EQ(groupsLine, "set srvgroups " + std::to_string(groupsPayload.size()) + "\r\n");
    ASSERT_FALSE(schedulePayload.empty());
    EXPECT_EQ(schedulePayload.back(), '\0');
    nrCServerSchedule doc;
    tag_QvlSrvSchedule read{};
    ASSERT_TRUE(doc.Parse(schedulePayload.c_str()));
    ASSERT_TRUE(doc.Load(read));
    EXPECT_EQ(std::memcmp(&read, &schedule, sizeof read), 0);
    ASSERT_FALSE(groupsPayload.empty());
    EXPECT_EQ(groupsPayload.back(), '\0');
    // The third line received. This request ends right after the object name, unlike "get
    // srvcount", which is followed by two blanks.
    EXPECT_EQ(mgr.Received()[2], "get srvgroups\r\n");
}

// ---- every server, and the wide server list -------------------------------------------------------------

TEST(ServerOperations, ServerDataBaseFetchesEveryServerAndKeepsThemOnFailure)
{
    // The call first fetches the list and then one document for each row. With three rows and a
    // 404 for the third it returns false, yet the two servers already read stay in the collection.
    const std::vector<tag_GMAC> macs = {Mac(1), Mac(2), Mac(3)};
    ScriptedManager mgr({[&](Conn& c) {
        c.Line();
        c.Send(DataReply(SrvListXml(macs)));
        c.Line();
        c.Send(DataReply(ServerXml(macs[0], "srv-01")));
        c.Line();
        c.Send(DataReply(ServerXml(macs[1], "srv-02")));
        c.Line();
        c.Send("404 No such server.\r\n");
        c.Line();
        // An announced size of zero is a valid answer here and gives an empty collection, whereas
        // the module list above treats the same reply as a failure.
        c.Send("251 0\r\n");   // no servers at all
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCServerCollection servers;
    EXPECT_FALSE(api.GetServerDataBase(servers));
    ASSERT_EQ(servers.Count(), 2);
    EXPECT_STREQ(servers[0]->Name(), "srv-01");
    EXPECT_STREQ(servers[1]->Name(), "srv-02");
    EXPECT_TRUE(api.GetServerDataBase(servers));
    EXPECT_EQ(servers.Count(), 0) << "the collection is emptied first";

    ASSERT_TRUE(mgr.WaitFinished(1));
    const std::vector<std::string> expected = {
        "get srvlist\r\n", "get server 001A2B3C4D5EA101\r\n", "get server 001A2B3C4D5EA102\r\n",
        "get server 001A2B3C4D5EA103\r\n", "get srvlist\r\n",
    };
    EXPECT_EQ(mgr.Received(), expected);
}

// The reply carries no list but a four-byte token for an object parked in this process. The call
// hands out the parked object itself, so this works because client and script share one address
// space.
TEST(ServerOperations, WideServerListIsTakenByTokenOnly)
{
    // Ownership moves with the token: the list is given up at the hand-over and has an owner again
    // when the returned pointer goes into the unique_ptr below.
    auto* parked = new nrCSrvWList;
    tag_QvlSrvWList row{};
    row.Handle = Mac(9);
    ASSERT_TRUE(nrCSrvWList::SetPlugins(row, "jobadapter"));
    parked->Add(&row, 1);
    const uint32_t token = nrHandOverSrvWList(parked);
    const uint32_t jobToken = nrHandOverJobWList(new nrCJobWList);
    // Copies the token in the machine's own byte order. The explicit length of 4 matters, as a
    // zero byte in the token would otherwise end the string.
    auto bytes = [](uint32_t t) { return std::string(reinterpret_cast<const char*>(&t), 4); };

    ScriptedManager mgr({
        [&](Conn& c) {
            c.Line();
            c.Send("251 4\r\n" + bytes(jobToken));   // a job list is no server list
            c.Line();
            c.Send("251 4\r\n" + bytes(token));
            c.Line();
            c.Send("500 Not served here.\r\n");
            c.Line();
            // Three bytes cannot hold a token, so the size is refused and the connection replaced.
            // This accounts for the second script.
            c.Send("251 3\r\nabc");
        },
        [](Conn& c) { c.Quiet(std::chrono::milliseconds(200)); },
    });
    nrManagerApiImp api;
    ASSERT_TRUE(mgrscript::ConnectApi(api, mgr.Port()));

    nrCSrvWList sentinel;
    // The pointer starts at a local object, so a failed call that changed it, even to null, would
    // be noticed.
    nrCSrvWList* out = &sentinel;
    EXPECT_FALSE(api.GetSrvWList(out));
    EXPECT_EQ(out, &sentinel);
    ASSERT_TRUE(api.GetSrvWList(out));
    // The very same address comes back, which shows that the list was not copied on the way.
    ASSERT_EQ(out, parked);
    std::unique_ptr<nrCSrvWList> owned(out);
    EXPECT_STREQ(nrCSrvWList::Plugins((*out)[0]), "jobadapter");

    out = &sentinel;
    EXPECT_FALSE(api.GetSrvWList(out));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "Not served here.");
    EXPECT_FALSE(api.GetSrvWList(out));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
    EXPECT_EQ(out, &sentinel);
    ASSERT_TRUE(mgr.WaitFinished(2));
    EXPECT_EQ(mgr.Received()[0], "get srvwlist\r\n");
    // The refused attempt with the wrong kind of token did not use it up. Taking the job list here
    // proves that and also gives it an owner that frees it.
    std::unique_ptr<nrCJobWList> leftover(nrTakeJobWList(jobToken));
    EXPECT_TRUE(leftover) << "the job list stays for its own taker";
}

// ---- queue control between two clients of the real manager core -------------------------------------------

namespace {

// Notes the callbacks that arrive through a client's listener while the test goes on polling. The
// list of queries is therefore guarded by a mutex and the two counters are atomic.
class Recorder : public nrApiCallBack {
public:
    void QueryControl(char* host) override
    {
        std::lock_guard<std::mutex> g(lock);
        queries.push_back(host ? host : "");
    }
    void GrantControl(char*) override { ++granted; }
    void DenyControl(char*) override { ++denied; }
    size_t Queries()
    {
        std::lock_guard<std::mutex> g(lock);
        return queries.size();
    }

    std::mutex lock;
    std::vector<std::string> queries;
    std::atomic<int> granted{0};
    std::atomic<int> denied{0};
};

}  // namespace

TEST(ServerOpsOnManager, ControlPassesBetweenTwoClientsOnlyThroughTheHolder)
{
    qvmgr::ManagerFixture mgr;
    ASSERT_TRUE(mgr.Start());

    // The recorders are declared before the API objects, so they are destroyed after them and no
    // callback can reach a recorder that is gone.
    Recorder holderCalls, askerCalls;
    nrManagerApiImp holder, asker;
    holder.SetCallBack(&holderCalls);
    asker.SetCallBack(&askerCalls);
    // The listener is needed on both sides. The holder is asked for control through it, and the
    // asker learns of the grant through it.
    ASSERT_TRUE(mgrscript::ConnectApi(holder, mgr.Port(), true)) << Str(holder.GetLastErrorMsg());
    ASSERT_TRUE(mgrscript::ConnectApi(asker, mgr.Port(), true)) << Str(asker.GetLastErrorMsg());

    // Nobody holds control yet, so the manager gives it at once and no other client has to agree.
    ASSERT_TRUE(holder.RequestControl(true));
    EXPECT_TRUE(holder.IsQueueController());
    EXPECT_TRUE(holder.LockControl(true));
    EXPECT_FALSE(holder.LockControl(true)) << "locking twice is refused";
    EXPECT_FALSE(holder.IsQueueController());   // the refusal clears the flag
    EXPECT_EQ(holder.GetError(), 0);
    // While control is locked the manager grants it to nobody, its holder
    // included: the answer is 200 and the holder's flag stays cleared.
    EXPECT_FALSE(holder.RequestControl(true));
    EXPECT_FALSE(holder.IsQueueController());
    EXPECT_TRUE(holder.LockControl(false)) << "the holder still unlocks";
    EXPECT_TRUE(holder.RequestControl(true)) << Str(holder.GetLastErrorMsg());   // still the holder
    EXPECT_TRUE(holder.IsQueueController());

    // The asker is answered 200: the request went to the holder.
    EXPECT_FALSE(asker.RequestControl(true));
    EXPECT_FALSE(asker.IsQueueController());
    // The asker's reply can arrive before the holder has been notified, so the test waits for the
    // query and does not check it straight away.
    ASSERT_TRUE(qvtest::WaitFor([&] { return holderCalls.Queries() == 1; }));
    // Only the holder's answer counts: the asker cannot grant itself, and
    // is told that it does not hold control.
    EXPECT_FALSE(asker.GrantControl(true));
    EXPECT_EQ(Str(asker.GetLastErrorMsg()), qvmgr::MessageText(1391));
    EXPECT_FALSE(asker.IsQueueController());
    EXPECT_TRUE(holder.GrantControl(true));
    // The asker makes no call between the refusal and this point. Its flag changes because the
    // notice of the grant comes in, hence the wait.
    EXPECT_TRUE(qvtest::WaitFor([&] { return asker.IsQueueController(); }));
    // The listener sets the flag before it calls the callback.
    EXPECT_TRUE(qvtest::WaitFor([&] { return askerCalls.granted.load() == 1; }));
    EXPECT_EQ(askerCalls.denied.load(), 0);

    tag_QvlClientInfo who{};
    // The port is checked just when the manager delivers the record. A client that connected with
    // a listener has registered a port other than 0.
    if (asker.GetController(&who)) {
        EXPECT_NE(who.UdpPort, 0);
    }

    holder.Disconnect(false);
    asker.Disconnect(false);
    EXPECT_GE(mgr.Stop(), 0);
}
