// The manager API object and its request channel: the factory exports and
// interface versions, connect arguments, the exact bytes of login, client
// record, request lines and uploads, error reporting, data-reply sizes, the
// reply time limit with its reconnection, and texts that would break a
// request line; against a scripted manager and against the real manager core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "g_udp.h"
#include "g_zip.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_listener.h"
#include "nr_api_mgr.h"
#include "nr_info.h"
#include "nr_job.h"
#include "qv_parse.h"
#include "test_support.h"

using mgrscript::Conn;
using mgrscript::ConnectApi;
using mgrscript::DataReply;
using mgrscript::Line;
using mgrscript::Msg;
using mgrscript::ScriptedManager;
using namespace std::chrono_literals;

namespace {

// Registered during static initialization, as gtest needs its environments before the run starts.
// Gtest deletes the object itself, so the pointer must not be freed here.
auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// Replaces null with a visible text, so that "no message" can be compared like a string and is not
// passed to the std::string constructor.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// True when the uploaded bytes are in the compressed form (the manager tells
// them apart the same way: a NUL or a byte below TAB in the first 16).
bool LooksCompressed(const std::string& bytes)
{
    // A plain text shorter than 16 bytes would also count as compressed, because its closing NUL
    // falls into the window: "abc" with its NUL has one at index 3. Use this on longer plain texts
    // only.
    for (size_t i = 0; i < bytes.size() && i < 16; ++i)
        if (static_cast<unsigned char>(bytes[i]) < 9)
            return true;
    return false;
}

// Returns a marker text when unpacking fails, so the caller's comparison prints the reason. The
// explicit length keeps the NUL that was packed with the text.
std::string Unpacked(const std::string& bytes)
{
    g_Comp z;
    std::string copy = bytes;
    if (!z.Decompress(copy.data(), static_cast<unsigned int>(copy.size())))
        return "(not a compressed buffer)";
    return std::string(static_cast<const char*>(z.Data()), z.Length());
}

// A manager of one connection: it answers the login and the client record,
// reads one request, answers it with `reply` (unless null) and closes.
class ClosingPeer {
public:
    // Null and the empty string mean different things. m_reply is empty for both, so whether to
    // answer at all is passed to the thread separately as a flag.
    explicit ClosingPeer(const char* reply) : m_reply(reply ? reply : "")
    {
        // The port in the zeroed address is 0, so the system picks a free one at bind, and
        // getsockname then reports which. The number can be read just after the bind.
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listen, 1);
        // The thread starts last, when the socket, the port and the reply are in place. The socket
        // is already listening by then, so a client that connects early waits in the queue until
        // it is accepted.
        m_thread = std::thread([this, answer = reply != nullptr] { Serve(answer); });
    }
    ~ClosingPeer()
    {
        // The thread still polls and accepts on the listening socket, so it has to end before the
        // socket is closed.
        m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }

private:
    void Serve(bool answer)
    {
        pollfd p{m_listen, POLLIN, 0};
        // The limit of ten seconds lets the thread end when no client comes. Without it the join
        // in the destructor would wait forever.
        if (::poll(&p, 1, 10000) <= 0)
            return;
        int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        mgrscript::Conn c(fd, [](const std::string&) {});
        if (c.Login()) {
            // The request is read first, so the client is already waiting for its reply when the
            // connection closes.
            c.Line();
            if (answer)
                c.Send(m_reply);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    std::string m_reply;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------
// The object and its exports

TEST(ManagerApiObject, EveryFactoryMakesOneObjectServingAllVersions)
{
    // Holds the base interface, so the objects of the five factories can be checked in one loop
    // whatever version each factory declares.
    struct Made {
        const char* name;
        nrManagerApi* api;
    };
    Made made[] = {
        {"nrCreateManagerApi", nrCreateManagerApi()},
        {"nrCreateManagerApi22", nrCreateManagerApi22()},
        {"nrCreateManagerApi23", nrCreateManagerApi23()},
        {"nrCreateManagerApi2008", nrCreateManagerApi2008()},
        {"nrCreateManagerApi2010", nrCreateManagerApi2010()},
    };
    for (Made& m : made) {
        SCOPED_TRACE(m.name);
        ASSERT_NE(m.api, nullptr);
        auto* imp = dynamic_cast<nrManagerApiImp*>(m.api);
        ASSERT_NE(imp, nullptr);
        // The newest interface is reachable from the pointer of each factory, including the
        // oldest, as they make the same concrete class.
        EXPECT_NE(dynamic_cast<nrManagerApi2010*>(m.api), nullptr);
        EXPECT_FALSE(m.api->IsConnected());
        EXPECT_FALSE(m.api->IsQueueController());
        EXPECT_FALSE(imp->IsPaused());
        EXPECT_EQ(imp->StoredPort(), 0);
        EXPECT_STREQ(imp->StoredHost(), "");

        // Never connected: every request fails with "no connection", through
        // any interface version, and the message is the error's text.
        EXPECT_FALSE(m.api->EnableUpdate(true));
        EXPECT_EQ(m.api->GetError(), 5);
        nrCJob job;
        EXPECT_FALSE(imp->GetJob(1, job));
        EXPECT_EQ(imp->GetError(), 5);
        std::string text = Str(m.api->GetErrorText());
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(Str(m.api->GetLastErrorMsg()), text);
        // A failed submission is reported as the highest 32-bit value and not as 0, with the
        // reason again in GetError.
        EXPECT_EQ(m.api->SubmitJob(job, nullptr), 0xFFFFFFFFu);
        EXPECT_EQ(m.api->GetError(), 5);
    }
    // Each destroy export takes any object, and null.
    nrDestroyManagerApi(nullptr);
    nrDestroyManagerApi22(nullptr);
    nrDestroyManagerApi23(nullptr);
    nrDestroyManagerApi2008(nullptr);
    nrDestroyManagerApi2010(nullptr);
    // The objects are destroyed crosswise: the one from the first factory goes to the 2010 export,
    // the one from the 2010 factory to the plain export. The casts are needed because the table
    // holds base pointers.
    nrDestroyManagerApi2010(dynamic_cast<nrManagerApi2010*>(made[0].api));
    nrDestroyManagerApi2008(dynamic_cast<nrManagerApi2008*>(made[1].api));
    nrDestroyManagerApi23(dynamic_cast<nrManagerApi23*>(made[2].api));
    nrDestroyManagerApi22(dynamic_cast<nrManagerApi22*>(made[3].api));
    nrDestroyManagerApi(made[4].api);
}

TEST(ManagerApiObject, ConnectRefusesBadArgumentsAndKeepsWhatItHad)
{
    // No connection script is needed. This manager is there to offer a valid port and to count
    // connections, and that count must stay at 0.
    ScriptedManager mgr({});
    std::string longHost(300, 'h');
    char empty[] = "";
    char loop[] = "127.0.0.1";
    struct Case {
        const char* name;
        short port;
        char* host;
    };
    Case cases[] = {
        {"port 0", 0, loop},
        {"null host", mgr.ShortPort(), nullptr},
        {"empty host", mgr.ShortPort(), empty},
        {"host too long", mgr.ShortPort(), longHost.data()},
    };
    nrManagerApiImp api;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(api.Connect(c.port, nullptr, nullptr, c.host, true));
        EXPECT_EQ(api.GetError(), 4);
        // The arguments are checked before they are stored, so a refused connect leaves no host or
        // port behind. ResetConnection further down relies on this when it reports that it has
        // nowhere to go.
        EXPECT_EQ(api.StoredPort(), 0);
        EXPECT_STREQ(api.StoredHost(), "");
        EXPECT_FALSE(api.IsConnected());
    }
    EXPECT_EQ(api.Listener(), nullptr);
    EXPECT_FALSE(api.ResetConnection());   // nothing stored to reconnect to
    // A connection opened by mistake might be counted with a delay, so the test gives it 100 ms to
    // appear before it looks at the number.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(mgr.Accepted(), 0);
}

TEST(ManagerApiObject, ReplyParser)
{
    struct Case {
        const char* line;
        int result;
        const char* message;
    };
    // The first word is read as the number and the rest after the blank is the message. "abc def"
    // therefore gives code 0 and "def", and a line without any text gives 0 and "Error".
    const Case cases[] = {
        {"404 No such job.", 404, "No such job."},
        {"200", 200, ""},
        {"200 ", 200, ""},
        {"", 0, "Error"},
        {"abc def", 0, "def"},
        {"25", 25, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CommandParser p;
        // Assigning the line is what parses it, so the parser is created first and then assigned
        // to in a statement of its own.
        p = c.line;
        EXPECT_EQ(p.Result(), c.result);
        EXPECT_STREQ(p.Message(), c.message);
    }
}

// ---------------------------------------------------------------------------
// Login and the client record

TEST(ManagerApiChannel, LoginAndClientRecordWithAndWithoutListener)
{
    // Both passes use the same script; the listener decides just which update port the client
    // record carries.
    for (bool listen : {false, true}) {
        SCOPED_TRACE(listen ? "with listener" : "without listener");
        std::string clientXml;
        std::string login;
        // The trailing false tells the scripted manager to leave the login to this script, which
        // needs to see the raw login line and the client record.
        ScriptedManager mgr({[&](Conn& c) {
                                 login = c.Line();
                                 c.Send("200 Quorvel manager\r\n");
                                 std::string set = c.Line();
                                 size_t n = std::strtoul(set.c_str() + std::strlen("set clientinfo "), nullptr, 10);
                                 // Building the line again from the parsed number shows that
                                 // nothing but the size stands after the object name.
                                 EXPECT_EQ(set, "set clientinfo " + std::to_string(n) + "\r\n");
                                 c.Send("250 Send.\r\n");
                                 clientXml = c.Bytes(n);
                                 c.Send("200 Done.\r\n");
                                 // Keeps the connection open while the test examines the client,
                                 // so IsConnected is not disturbed by a close from this side.
                                 c.Quiet(300ms);
                             }},
                             false);
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port(), listen)) << Str(api.GetLastErrorMsg());
        EXPECT_TRUE(api.IsConnected());
        EXPECT_EQ(login, "new login  \r\n");
        // The record goes as XML with its NUL.
        ASSERT_FALSE(clientXml.empty());
        EXPECT_EQ(clientXml.back(), '\0');
        EXPECT_FALSE(LooksCompressed(clientXml));
        nrCClientInfo info;
        ASSERT_TRUE(info.Parse(clientXml.c_str()));
        ASSERT_TRUE(info.Load());
        EXPECT_EQ(info.m_Info.Version, 300u);
        EXPECT_EQ(info.m_Info.Controler, 0);
        if (listen) {
            ASSERT_NE(api.Listener(), nullptr);
            UDPServer* socket = api.Listener()->getServer();
            ASSERT_NE(socket, nullptr);
            // The record must name the port the listener really has, since the manager sends its
            // updates there. Without a listener the field is 0.
            EXPECT_EQ(info.m_Info.UdpPort, static_cast<int>(socket->Port()));
            EXPECT_NE(info.m_Info.UdpPort, 0);
        } else {
            EXPECT_EQ(api.Listener(), nullptr);
            EXPECT_EQ(info.m_Info.UdpPort, 0);
        }
        EXPECT_TRUE(mgr.WaitFinished(1));
    }
}

// Progress of a client: the connect text, the reset of every operation
// (0, 0), and the client record's transfer when the listener is asked for.
class ProgressRecorder : public nrApiCallBack {
public:
    // Returning false does not stop the transfer: the connects in the test below still succeed
    // with this recorder attached.
    bool Progress(int total, int done) override
    {
        std::lock_guard<std::mutex> g(lock);
        calls.emplace_back(total, done);
        return false;
    }
    void ProgressMsg(char const* text) override
    {
        std::lock_guard<std::mutex> g(lock);
        texts.push_back(text ? text : "(null)");
    }
    std::mutex lock;
    std::vector<std::pair<int, int>> calls;
    std::vector<std::string> texts;
};

TEST(ManagerApiChannel, ProgressReachesTheCallback)
{
    for (bool listen : {false, true}) {
        SCOPED_TRACE(listen ? "with listener" : "without listener");
        ScriptedManager mgr({[](Conn& c) {
            c.Line();
            c.Send("201 Done\r\n");
            c.Quiet(300ms);
        }});
        ProgressRecorder rec;
        nrManagerApiImp api;
        api.SetCallBack(&rec);
        ASSERT_TRUE(ConnectApi(api, mgr.Port(), listen));
        {
            // The lock lives in its own block and is released before the next request. Progress
            // takes this non-recursive mutex too, so a call made while holding it would hang.
            std::lock_guard<std::mutex> g(rec.lock);
            EXPECT_EQ(rec.texts, std::vector<std::string>{Msg(1023)});
            ASSERT_FALSE(rec.calls.empty());
            EXPECT_EQ(rec.calls.front(), std::make_pair(0, 0));
            // A total above zero marks real transfer progress, as opposed to the (0, 0) that opens
            // an operation.
            bool moved = false;
            for (auto& c : rec.calls)
                moved = moved || c.first > 0;
            // Only a connect with the listener relays the record's transfer.
            EXPECT_EQ(moved, listen);
            // Drops what the connect reported, so the final comparison sees the calls of
            // EnableUpdate alone.
            rec.calls.clear();
        }
        // Each operation starts with (0, 0) and relays nothing further.
        EXPECT_TRUE(api.EnableUpdate(true));
        std::lock_guard<std::mutex> g(rec.lock);
        EXPECT_EQ(rec.calls, (std::vector<std::pair<int, int>>{{0, 0}}));
    }
}

TEST(ManagerApiChannel, LoginAnswers)
{
    struct Case {
        const char* name;
        const char* loginReply;
        // Null when the login itself is refused, in which case the script ends before any client
        // record is expected.
        const char* recordReply;
        bool connects;
    };
    const Case cases[] = {
        {"200", "200 Welcome\r\n", "200 Done\r\n", true},
        {"250 taken as 200", "250 Go on\r\n", "200 Done\r\n", true},
        {"login refused", "403 Not you\r\n", nullptr, false},
        {"record refused", "200 Welcome\r\n", "500 Bad record\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedManager mgr({[&](Conn& conn) {
                                 conn.Line();
                                 conn.Send(c.loginReply);
                                 if (!c.recordReply)
                                     return;
                                 std::string set = conn.Line();
                                 // Skips the 15 characters of "set clientinfo " to reach the size.
                                 size_t n = std::strtoul(set.c_str() + 15, nullptr, 10);
                                 conn.Send("250 Send.\r\n");
                                 conn.Bytes(n);
                                 conn.Send(c.recordReply);
                                 conn.Quiet(200ms);
                             }},
                             false);
        nrManagerApiImp api;
        EXPECT_EQ(ConnectApi(api, mgr.Port(), true), c.connects);
        EXPECT_EQ(api.IsConnected(), c.connects);
        if (!c.connects) {
            // Refused: no listener stays behind, API error 0 and the reason.
            EXPECT_EQ(api.GetError(), 0);
            EXPECT_EQ(api.Listener(), nullptr);
            EXPECT_EQ(api.Connection(), nullptr);
            std::string reason = Str(api.GetLastErrorMsg());
            EXPECT_TRUE(reason == "Not you" || reason == "Bad record") << reason;
        }
    }
}

TEST(ManagerApiChannel, ConnectionRefusedIsASocketError)
{
    // A port nobody listens on.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 reserves a free port and closing the socket gives it up again, which
    // leaves a number that very likely has no listener when the client tries it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int port = ntohs(a.sin_port);
    ::close(fd);

    nrManagerApiImp api;
    EXPECT_FALSE(ConnectApi(api, port, true));
    // Error 21 stands for the failed socket call, and GetGError adds the system's own code for it.
    EXPECT_EQ(api.GetError(), 21);
    EXPECT_EQ(api.GetGError(), ECONNREFUSED);
    EXPECT_EQ(api.Listener(), nullptr);
    EXPECT_EQ(api.StoredPort(), static_cast<short>(port));   // kept for ResetConnection
}

// ---------------------------------------------------------------------------
// Request lines and uploads

TEST(ManagerApiChannel, RequestLineForms)
{
    // Answers four requests with the same reply. The upload needs one step more, as its data is
    // sent after a 250.
    ScriptedManager mgr({[](Conn& c) {
        for (int i = 0; i < 4; ++i) {
            std::string line = c.Line();
            if (line.empty())
                return;
            if (line.compare(0, 8, "set zjob") == 0) {
                c.Send("250 Send.\r\n");
                // The size starts after the nine characters of "set zjob ". These bytes must be
                // consumed, or they would be read as the start of the next line.
                c.Bytes(std::strtoul(line.c_str() + 9, nullptr, 10));
            }
            c.Send("201 Done\r\n");
        }
        c.Line();   // "exit"
        c.ClosedWithin(3s);
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    {
        // Preamb, Command and WaitResponse together make one request and share the channel and its
        // reply. The lock spans them so that no request from another thread can come in between.
        std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
        ASSERT_TRUE(api.Preamb());
        // The object name is followed by a separating blank and then by the argument, itself a
        // blank. That is why the expected line has two.
        ASSERT_TRUE(api.Command(MGR_VERB_GET, MGR_OBJ_JOBCOUNT, " "));
        EXPECT_EQ(api.WaitResponse(), 201);
        // The second number is above 2147483647 and would print as negative if it were formatted
        // as a signed value.
        ASSERT_TRUE(api.Command(MGR_VERB_NEW, MGR_OBJ_JOBDEPEND, "%u %u", 12u, 4000000000u));
        EXPECT_EQ(api.WaitResponse(), 201);
        CSimpleStream s;
        s.Add("abc");
        // The size is put in front of the formatted argument. "abc" with its NUL is 4 bytes, so
        // the line reads "set zjob 4 1".
        ASSERT_TRUE(api.SendStream(s, kMgrNeverCompress, MGR_VERB_SET, MGR_OBJ_ZJOB, "%u", 1u));
        EXPECT_EQ(api.WaitResponse(), 201);
    }
    EXPECT_TRUE(api.EnableUpdate(false));
    api.Disconnect(false);
    EXPECT_TRUE(mgr.WaitFinished(1));
    std::vector<std::string> got = mgr.Received();
    std::vector<std::string> want = {
        "get jobcount  \r\n",
        "new jobdepend 12 4000000000\r\n",
        "set zjob 4 1\r\n",
        "set updates No\r\n",
    };
    // Checked before the loop, which indexes the received lines by the length of the expected
    // ones.
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << i;
    // "exit" alone closes the dialogue.
    ASSERT_EQ(got.size(), want.size() + 1);
    EXPECT_EQ(got.back(), "exit\r\n");
}

TEST(ManagerApiChannel, DisconnectQuietSendsNothing)
{
    std::atomic<bool> closed{false};
    std::string rest;
    ScriptedManager mgr({[&](Conn& c) {
        // Waits for the close first and collects unread bytes afterwards. An "exit" sent before
        // the close would be found there.
        closed = c.ClosedWithin(5s);
        rest = c.Pending();
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port(), true));
    api.Disconnect(true);
    EXPECT_FALSE(api.IsConnected());
    EXPECT_EQ(api.Listener(), nullptr);
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest, "");
    // Idle again: a second disconnect only clears the flags.
    api.Disconnect(false);
    EXPECT_FALSE(api.IsConnected());
}

TEST(ManagerApiChannel, TextsThatWouldBreakTheLineAreRefusedUnsent)
{
    ScriptedManager mgr({[](Conn& c) {
        // Reads a single request. The refused texts come first, so if one of them got through, it
        // would take the place of the accepted line and the final comparison would fail.
        std::string line = c.Line();
        c.Send("200 Done\r\n");
        c.Quiet(300ms);
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    std::string tooLong(MGR_ARGUMENT_MAX + 1, 'd');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"CR LF with a second request", "x\r\nkill"},
        {"LF alone", "first\nsecond"},
        {"CR alone", "first\rsecond"},
        {"longer than a request may carry", tooLong},
    };
    {
        std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
        // Each text is tried as a plain command and as the argument of an upload, since both build
        // a request line. Every attempt starts with its own Preamb, as a real request does.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(api.Preamb());
            EXPECT_FALSE(api.Command(MGR_VERB_SET, MGR_OBJ_JOBDESCR, "%u %s", 5u, c.text.c_str()));
            EXPECT_EQ(api.GetError(), 4);
            ASSERT_TRUE(api.Preamb());
            CSimpleStream s;
            s.Add("<x/>");
            EXPECT_FALSE(api.SendStream(s, kMgrNeverCompress, MGR_VERB_SET, MGR_OBJ_JOBALERTS, "%s", c.text.c_str()));
            EXPECT_EQ(api.GetError(), 4);
        }
        // The longest argument that fits still goes whole.
        std::string fits(MGR_ARGUMENT_MAX - 2, 'e');
        ASSERT_TRUE(api.Preamb());
        EXPECT_TRUE(api.Command(MGR_VERB_SET, MGR_OBJ_JOBDESCR, "5 %s", fits.c_str()));
        EXPECT_EQ(api.WaitResponse(), 200);
    }
    ASSERT_TRUE(mgr.WaitFinished(1));
    std::vector<std::string> got = mgr.Received();
    // One line for nine attempts: the eight refused ones, four texts tried two ways, left nothing
    // on the wire.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "set jobdescr 5 " + std::string(MGR_ARGUMENT_MAX - 2, 'e') + "\r\n");
}

TEST(ManagerApiChannel, UploadCompressionThresholds)
{
    struct Case {
        const char* name;
        unsigned int threshold;
        // For the job threshold a text of 102399 characters makes a payload of 102400 bytes, which
        // still goes plain. One character more and it is compressed, so the limit has to be
        // exceeded and not just reached.
        size_t textLength;   // the payload is one byte longer (its NUL)
        bool compressed;
    };
    const Case cases[] = {
        {"never compress, large", kMgrNeverCompress, 300000, false},
        {"always compress, small", kMgrAlwaysCompress, 10, true},
        {"job threshold, payload 102400", kMgrJobCompress, 102399, false},
        {"job threshold, payload 102401", kMgrJobCompress, 102400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload;
        std::string line;
        ScriptedManager mgr({[&](Conn& conn) {
            line = conn.Line();
            conn.Send("250 Send.\r\n");
            size_t n = std::strtoul(line.c_str() + std::strlen("set zjob "), nullptr, 10);
            payload = conn.Bytes(n);
            conn.Send("201 Done.\r\n");
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        std::string text;
        // Produces lower-case letters only, beginning a, h, o, v, c. A plain payload thus has no
        // byte that LooksCompressed could mistake for a packed one.
        for (size_t i = 0; i < c.textLength; ++i)
            text.push_back(static_cast<char>('a' + (i * 7) % 26));
        CSimpleStream s;
        // Reserves room for the text and its NUL before the single large Add.
        s.Init(static_cast<int>(c.textLength) + 16);
        ASSERT_GE(s.Add(text.c_str()), 0);
        {
            std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
            ASSERT_TRUE(api.Preamb());
            ASSERT_TRUE(api.SendStream(s, c.threshold, MGR_VERB_SET, MGR_OBJ_ZJOB, "%u", 0u));
            EXPECT_EQ(api.WaitResponse(), 201);
        }
        ASSERT_TRUE(mgr.WaitFinished(1));
        // The announced size is that of the bytes really sent, so for a compressed upload it is
        // the packed size and not the length of the text.
        EXPECT_EQ(line, "set zjob " + std::to_string(payload.size()) + " 0\r\n");
        // The NUL belongs to the payload in both forms and must still be there after unpacking.
        std::string whole = text + std::string(1, '\0');
        EXPECT_EQ(LooksCompressed(payload), c.compressed);
        if (c.compressed)
            EXPECT_EQ(Unpacked(payload), whole);
        else
            EXPECT_EQ(payload, whole);
    }
}

// ---------------------------------------------------------------------------
// Replies and failures

TEST(ManagerApiChannel, RefusalsAndLostConnectionsAreReported)
{
    struct Case {
        const char* name;
        const char* reply;     // null: close instead of answering
        // Null stands for "no text at all", which Str turns into "(null)" on both sides of the
        // comparison. A reply with a bare code or an empty line ends that way.
        const char* message;   // expected GetLastErrorMsg
    };
    // Kept in a variable of its own because the table stores a pointer into it.
    std::string noReply = Msg(1021);
    const Case cases[] = {
        {"refused", "404 No such job.\r\n", "No such job."},
        {"code only", "450\r\n", nullptr},
        {"empty line", "\r\n", nullptr},
        {"closed while awaited", nullptr, noReply.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosingPeer peer(c.reply);
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, peer.Port()));
        EXPECT_FALSE(api.EnableUpdate(true));
        // Even a connection lost during the wait leaves error 0 here. Callers recognise it by
        // message 1021, unlike a wait that runs out, which gives error 15.
        EXPECT_EQ(api.GetError(), 0);
        EXPECT_EQ(Str(api.GetLastErrorMsg()), Str(c.message));
        // The text is handed out once.
        EXPECT_EQ(api.GetLastErrorMsg(), nullptr);
    }
}

TEST(ManagerApiChannel, DataReplySizes)
{
    // A document written by the job class itself, so the two successful cases differ in the
    // closing NUL and in nothing else.
    std::string job;
    {
        nrCJob j;
        std::snprintf(j.Job()->Name, sizeof j.Job()->Name, "%s", "sized");
        std::snprintf(j.Job()->PlugName, sizeof j.Job()->PlugName, "%s", "TestPlugin");
        ASSERT_TRUE(j.Save());
        CSimpleStream s;
        j.WriteBuffer(s);
        job = s.Data();
    }
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        int message;        // reply text after a failure, 0: none checked
        // Set for the oversized announcement alone. The other failures have no announced bytes
        // left over, so the connection remains usable and the count of accepts stays at 1.
        bool reconnects;    // the unread rest was abandoned with the connection
    };
    const Case cases[] = {
        {"plain without NUL", DataReply(job), true, 0, false},
        {"plain with NUL", DataReply(job + std::string(1, '\0')), true, 0, false},
        {"zero bytes", "251 0\r\n", false, 1029, false},
        {"no number", "251 many\r\n", false, 1029, false},
        {"above the limit", "251 10485760\r\n", false, 1029, true},
        {"not XML", DataReply("this is no job"), false, 1031, false},
        {"compressed but damaged", DataReply(std::string(40, 'z'), 252), false, 1032, false},
        {"wrong code", "250 Send it\r\n", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedManager mgr({[&](Conn& conn) {
                                 conn.Line();
                                 conn.Send(c.reply);
                                 // For the case that reconnects, the old connection is kept open
                                 // much longer, so the second accept is the client's decision and
                                 // not a reaction to a close.
                                 conn.Quiet(c.reconnects ? 1500ms : 200ms);
                             },
                             [](Conn& conn) { conn.Quiet(300ms); }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob got;
        EXPECT_EQ(api.GetJob(3, got), c.ok);
        EXPECT_EQ(api.GetError(), 0);
        if (c.ok) {
            EXPECT_STREQ(got.Name(), "sized");
            EXPECT_EQ(got.GetApi(), nullptr);   // plain replies do not attach
        } else if (c.message) {
            EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(c.message));
        }
        EXPECT_EQ(mgr.Accepted(), c.reconnects ? 2 : 1);
        EXPECT_TRUE(api.IsConnected());
    }
}

TEST(ManagerApiChannel, DataThatStopsHalfWayResetsTheConnection)
{
    ScriptedManager mgr({[](Conn& conn) {
                             conn.Line();
                             // Announces 5000 bytes and delivers 100, so the client has a valid
                             // reply line but waits for 4900 bytes that do not come.
                             conn.Send("251 5000\r\n" + std::string(100, 'x'));
                             conn.Quiet(2s);
                         },
                         [](Conn& conn) {
                             conn.Line();
                             conn.Send("201 Done\r\n");
                             conn.Quiet(300ms);
                         }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    api.SetReplyLimit(300);
    nrCJob got;
    // The missing bytes are awaited for the write limit of the later bytes;
    // the connection is replaced afterwards.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(api.GetJob(3, got));
    EXPECT_EQ(api.GetError(), 15);
    // A wide upper bound, as the wait for missing data does not follow the short reply limit set
    // above. It proves that the call ends, not how fast.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100s);
    EXPECT_EQ(mgr.Accepted(), 2);
    // The next request is answered on the new connection.
    EXPECT_TRUE(api.EnableUpdate(true));
}

// The manager accepts a request and never answers it: the wait ends at the
// reply limit, the connection is replaced, and the late answer on the old
// connection never answers the next request.
TEST(ManagerApiChannel, SilentManagerEndsTheWaitAndALateReplyIsNotTaken)
{
    // Set by the script and polled by the test, hence atomic.
    std::atomic<bool> lateSent{false};
    ScriptedManager mgr({[&](Conn& conn) {
                             conn.Line();
                             conn.Quiet(1500ms);   // well past the limit
                             conn.Send("201 Late answer\r\n");
                             lateSent = true;
                         },
                         [](Conn& conn) {
                             conn.Line();
                             // The text is unlike the late answer and its code means failure. If
                             // the old reply were taken by mistake, the call would succeed with
                             // 201 and the mistake would show.
                             conn.Send("450 Answer of the second request\r\n");
                             conn.Quiet(300ms);
                         }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    api.SetReplyLimit(400);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(api.EnableUpdate(true));
    EXPECT_EQ(api.GetError(), 15);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(mgr.Accepted(), 2);
    EXPECT_TRUE(api.IsConnected());
    // The second request goes out after the late answer has been sent. Sent earlier, it could get
    // the right reply simply because the wrong one did not exist yet.
    ASSERT_TRUE(qvtest::WaitFor([&] { return lateSent.load(); }));

    EXPECT_FALSE(api.EnableUpdate(true));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), "Answer of the second request");
}

TEST(ManagerApiChannel, ManagerThatNeverAnswersTheLogin)
{
    // The trailing false turns off the automatic login, so the client's first line is left without
    // a reply.
    ScriptedManager mgr({[](Conn& conn) { conn.Quiet(2s); }}, false);
    nrManagerApiImp api;
    // The limit is set before connecting because the wait under test is the one for the login
    // reply.
    api.SetReplyLimit(300);
    EXPECT_FALSE(ConnectApi(api, mgr.Port(), true));
    EXPECT_EQ(api.GetError(), 15);
    EXPECT_FALSE(api.IsConnected());
    EXPECT_EQ(api.Listener(), nullptr);
    EXPECT_EQ(api.Connection(), nullptr);
}

// ---------------------------------------------------------------------------
// The real manager core

class ManagerApiWithCore : public ::testing::Test {
protected:
    // A failed assertion here keeps gtest from running the test body, so no test goes on with a
    // manager that did not start.
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
    }
    // Gtest creates a new fixture object for each test, so each gets its own manager and the
    // client counts below start from zero.
    qvmgr::ManagerFixture mgr;
};

TEST_F(ManagerApiWithCore, ConnectExitAndUpdatesSwitch)
{
    nrManagerApiImp a;
    nrManagerApiImp b;
    ASSERT_TRUE(ConnectApi(a, mgr.Port(), true)) << Str(a.GetLastErrorMsg());
    ASSERT_TRUE(ConnectApi(b, mgr.Port())) << Str(b.GetLastErrorMsg());
    // The manager may register a session slightly after the client's connect has returned, so the
    // counts in this test are awaited.
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 2; }));

    // The updates switch is the controller's: refused with the manager's 401
    // line, allowed once this client holds control.
    EXPECT_FALSE(a.EnableUpdate(false));
    EXPECT_EQ(a.GetError(), 0);
    std::string refusal = Str(a.GetLastErrorMsg());
    EXPECT_NE(refusal, "(null)");
    {
        // Requests control step by step through the channel. The lock is released before
        // EnableUpdate is called.
        std::lock_guard<std::recursive_mutex> hold(a.RequestLock());
        ASSERT_TRUE(a.Preamb());
        ASSERT_TRUE(a.Command(MGR_VERB_NEW, MGR_OBJ_CONTROLLER, "%s", "Yes"));
        // A 201 means that control was given at once, while a 200 would mean that another client
        // had been asked. Nobody holds it here, so just 201 is right.
        ASSERT_EQ(a.WaitResponse(), 201) << a.Reply().Data();
    }
    EXPECT_TRUE(a.EnableUpdate(false));
    EXPECT_TRUE(a.EnableUpdate(true));

    // "exit" ends a's session; a quiet disconnect ends b's by closing.
    a.Disconnect(false);
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 1; }));
    b.Disconnect(true);
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 0; }));

    // And the object connects again.
    ASSERT_TRUE(ConnectApi(a, mgr.Port(), true));
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 1; }));
}

TEST_F(ManagerApiWithCore, ResetConnectionKeepsTheListenerAndItsPort)
{
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port(), true));
    UDPServerClass* listener = api.Listener();
    ASSERT_NE(listener, nullptr);
    // The connection to the manager is replaced, while the listener object stays. The pointer
    // taken before must therefore still be the current one afterwards.
    EXPECT_TRUE(api.ResetConnection());
    EXPECT_TRUE(api.IsConnected());
    EXPECT_EQ(api.Listener(), listener);
    // One client and not two: the old session has to be gone when the new one is counted.
    EXPECT_TRUE(qvtest::WaitFor([&] { return mgr.ClientCount() == 1; }));
    // The manager knows the new session by the same update port.
    std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
    ASSERT_TRUE(api.Preamb());
    ASSERT_TRUE(api.Command(MGR_VERB_GET, MGR_OBJ_CLIENTCOUNT, " "));
    EXPECT_EQ(api.WaitResponse(), 200);
    // The count comes as the text after the code, so the reply "200 1" gives the message "1".
    EXPECT_STREQ(api.Reply().Message(), "1");
}

}  // namespace
