// The server library walked over loopback: the toy plug-in served by a
// context whose loop runs on a test thread, driven with remote calls and
// raw lines.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "../../vennic_netns.h"
#include "VennicFrameServerAPI.h"
#include "VennicServerLoop.h"
#include "osal/CoException.h"
#include "vennic_toy_server.h"

using qvtest::TestPort;

using Vennic::rcAttrStream;

namespace {

// Checks the server library from the client's side and, through the toy plug-in's public state,
// from the inside. A request goes from Caller over loopback to the daemon's loop thread and on to
// the plug-in; the tests compare the reply text and then look at the plug-in's nodes, which is
// orderly because the call has returned by then. Events take the opposite way, from sendNodeEvent
// to an EventSink listening on a port of its own. Later cases need no fixture: access lists,
// defaults of the plug-in base, and the complete server loop run on a thread until stop ends it.
class VennicServer : public ::testing::Test {
protected:
    ToyPlugIn plugIn;
    // Declared after plugIn and before caller, so that destruction runs backwards: the client
    // leaves first, then the daemon stops, and the plug-in it serves goes last.
    std::unique_ptr<ToyDaemon> daemon{new ToyDaemon(TestPort(0))};

    std::string call(const char* method, const std::string& argument = "")
    {
        // Connects on first use and keeps that connection, so consecutive calls in a test share
        // it, and a test can change the plug-in before any login takes place.
        if (!caller) caller.reset(new Caller(daemon->port()));
        EXPECT_TRUE(caller->connected);
        return caller->call(method, argument);
    }
    std::unique_ptr<Caller> caller;
};

// Builds the argument line of the plain CreateNode form, with a fixed clip format around the scan
// value. Values go in raw, so a caller that wants an empty extended type passes the two quote
// characters itself.
std::string createNodeArgs(const char* parent, const char* name, int type, const char* exType, int scan)
{
    std::ostringstream s;
    s << parent << ' ' << name << ' ' << type << ' ' << exType << " 640 480 24 3 99 1.0 25.0 RGB " << scan
      << " tag meta";
    return s.str();
}

// ------------------------------------------------------------ node tree

TEST_F(VennicServer, ChildrenComeInDisplayNameOrderWithoutRegardToCaseInBothForms)
{
    // Leaves three children under the root, the ones listed in the expected replies.
    plugIn.nodes.erase("clip");
    EXPECT_EQ(call("GetChildren", "root"), "id-Alpha,Alpha,id-alpha2,alpha2,id-beta,beta");

    // The Ex reply is nested: the outer stream has the keys "0", "1" and "2", and each value is
    // itself an attribute stream with Id and Displ.
    rcAttrStream ex(call("GetChildrenEx", "root"));
    const char* expected[][2] = {{"id-Alpha", "Alpha"}, {"id-alpha2", "alpha2"}, {"id-beta", "beta"}};
    for (int i = 0; i < 3; ++i) {
        std::string record;
        ASSERT_TRUE(ex.getStringValue(std::to_string(i).c_str(), record)) << ex.c_str();
        rcAttrStream r(record);
        std::string id, name;
        ASSERT_TRUE(r.getStringValue("Id", id));
        ASSERT_TRUE(r.getStringValue("Displ", name));
        EXPECT_EQ(id, expected[i][0]);
        EXPECT_EQ(name, expected[i][1]);
    }
    std::string none;
    // The missing key "3" shows that the list ends after three records.
    EXPECT_FALSE(ex.getStringValue("3", none));

    EXPECT_EQ(call("GetChildren", "id-beta"), "");
    EXPECT_EQ(call("GetChildrenEx", "id-beta"), "");
}

TEST_F(VennicServer, CreateNodeResolvesTheExtendedTypeAndChecksTheScanFormat)
{
    // The extended type is read by its leading digits: "12abc" gives 12, while "abc" and the empty
    // text have none and are refused. A name the plug-in knows, such as JOB, resolves to its own
    // number. Scan 0 and 4 are accepted, -1 and 5 are not.
    struct Case {
        const char* exType;
        int scan;
        std::string reply;  // "" when a node of type `type` is created
        int type;
    } cases[] = {
        {"12abc", 0, "", 12},
        {"JOB", 4, "", 42},  // the plug-in's own name wins
        {"abc", 1, "error: Invalid node type", 0},
        {"\"\"", 1, "error: Invalid node type", 0},
        {"12", 5, "error: Invalid scan format", 0},
        {"12", -1, "error: Invalid scan format", 0},
        {"abc", 5, "error: Invalid scan format", 0},  // scan checked first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.exType) + " scan " + std::to_string(c.scan));
        size_t before = plugIn.nodes.size();
        std::string reply = call("CreateNode", createNodeArgs("root", "new", 0, c.exType, c.scan));
        // A refused creation must leave the node count as it was, not just return an error.
        if (!c.reply.empty()) {
            EXPECT_EQ(reply, c.reply);
            EXPECT_EQ(plugIn.nodes.size(), before);
            continue;
        }
        // The reply is the new node's id. It is looked up with count first, because operator[]
        // below would insert an absent node and hide the failure.
        ASSERT_EQ(plugIn.nodes.count(reply), 1u) << reply;
        EXPECT_EQ(plugIn.nodes[reply].extendedType, c.type);
        EXPECT_FALSE(plugIn.nodes[reply].clip);
        EXPECT_EQ(call("GetNodeType", reply), "0 " + std::to_string(c.type));
    }
}

TEST_F(VennicServer, CreateNodeExNeedsEveryKeyAndACompleteClipFormat)
{
    // Builds the request with one key left out; an empty skip matches no key and gives the
    // complete request.
    auto stream = [](const char* skip, const std::string& fmt) {
        return attrs([&](rcAttrStream& s) {
            if (std::string("Parent") != skip) s.addStringValue("Parent", "root");
            if (std::string("Displ") != skip) s.addStringValue("Displ", "clip2");
            if (std::string("Type") != skip) s.addIntValue("Type", 1);
            if (std::string("ExType") != skip) s.addStringValue("ExType", "9");
            if (std::string("Fmt") != skip) s.addStringValue("Fmt", fmt.c_str());
        });
    };
    const size_t before = plugIn.nodes.size();
    for (const char* key : {"Parent", "Displ", "Type", "ExType", "Fmt"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(call("CreateNodeEx", stream(key, clipStream())),
                  "error: Invalid or missing parameters in request");
    }
    // Here the Fmt key is present but its content is not acceptable; the reply is the same as for
    // a missing key.
    EXPECT_EQ(call("CreateNodeEx", stream("", clipStream("rate"))), "error: Invalid or missing parameters in request");
    EXPECT_EQ(call("CreateNodeEx", stream("", clipStream(nullptr, 7))),
              "error: Invalid or missing parameters in request");
    // Covers all seven refused calls above: five with a missing key and two with a bad format.
    EXPECT_EQ(plugIn.nodes.size(), before);

    std::string id = call("CreateNodeEx", stream("", clipStream()));
    ASSERT_EQ(plugIn.nodes.count(id), 1u) << id;
    const ToyPlugIn::Node& n = plugIn.nodes[id];
    EXPECT_TRUE(n.clip);  // node type 1 went to createNodeEx with the format
    EXPECT_EQ(n.extendedType, 9);
    EXPECT_EQ(n.format.width(), 640);
    // The size arrives as sent: 99 is kept although it has no relation to the width and height.
    EXPECT_EQ(n.format.frameBufferSize(), 99);
    EXPECT_STREQ(n.format.formatTag(), "RGB");
    EXPECT_EQ(call("GetNodeType", id), "1 9");
}

TEST_F(VennicServer, TreeCallsReadTheirArgumentsAsTheyShould)
{
    const std::string node = attrs([](rcAttrStream& s) { s.addStringValue("Node", "id-beta"); });
    EXPECT_EQ(call("GetRootNode"), "root");
    EXPECT_EQ(call("GetParentNode", node), "root");
    // Keys must match exactly: "Nod" is not taken for "Node".
    EXPECT_EQ(call("GetParentNode", attrs([](rcAttrStream& s) { s.addStringValue("Nod", "x"); })),
              "error: Invalid or missing parameters in request");
    EXPECT_EQ(call("GetNodeTypeStr", "clip"), "CLIP");
    EXPECT_EQ(call("GetNodeType", "clip"), "1 7");
    // The plain form unquotes, the Ex form takes the text as sent.
    EXPECT_EQ(call("GetDisplayName", "\"id-beta\""), "beta");
    EXPECT_EQ(call("GetDisplayNameEx", "\"id-beta\""), "error: Unknown node \"id-beta\"");
    EXPECT_EQ(call("GetDisplayNameEx", "id-beta"), "beta");
    // The rename that the plug-in leaves at its default yields an empty id.
    EXPECT_EQ(call("RenameNode", attrs([](rcAttrStream& s) {
                       s.addStringValue("Node", "id-beta");
                       s.addStringValue("Displ", "gamma");
                   })),
              "");
    // The node still answers to its old id after the rename above. An empty reply means success;
    // the second attempt shows that the node is really gone.
    EXPECT_EQ(call("DestroyNode", "id-beta"), "");
    EXPECT_EQ(plugIn.nodes.count("id-beta"), 0u);
    EXPECT_EQ(call("DestroyNode", "id-beta"), "error: Unknown node id-beta");
}

TEST_F(VennicServer, DisplayNamesCrossTheWireInUtf8WhenNamesAreNotUtf8)
{
    const std::string name = "caf\xc3\xa9";  // UTF-8 in the C.UTF-8 locale of this test
    // The locale belongs to the whole process, so the daemon's thread sees the change too. It is
    // set back to "C" below, which also starts the second half of the test.
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    plugIn.nodes["id-beta"].name = name;
    EXPECT_EQ(call("GetDisplayNameEx", "id-beta"), name);
    rcAttrStream ex(call("GetChildrenEx", "root"));
    EXPECT_NE(std::string(ex.c_str()).find(name), std::string::npos);
    setlocale(LC_CTYPE, "C");
    // A server started with no locale takes its names as UTF-8: they cross
    // as they are, and a stray byte is neither cut nor replaced.
    EXPECT_EQ(call("GetDisplayNameEx", "id-beta"), name);
    // In UTF-8 the byte e9 opens a three-byte sequence, and nothing follows it here, so a strict
    // conversion would fail on this name.
    plugIn.nodes["id-beta"].name = "caf\xe9";
    EXPECT_EQ(call("GetDisplayNameEx", "id-beta"), "caf\xe9");
    EXPECT_EQ(call("GetDisplayName", "id-beta"), "caf\xe9");  // the plain form converts nothing
}

// ------------------------------------------------------------ metadata

TEST_F(VennicServer, MetadataRoundTripsWithTheUnquoteRules)
{
    EXPECT_EQ(call("SetMetaData", "clip notes \"a \\\"quoted\\\" \\\\ text\""), "");
    EXPECT_EQ(plugIn.nodes["clip"].streams["notes"], "a \"quoted\" \\ text");
    EXPECT_EQ(call("GetMetaData", "clip notes \"\" 0"), "a \"quoted\" \\ text");
    // The stream name is handed over as sent.
    EXPECT_EQ(call("SetMetaData", "clip na\\me x"), "");
    EXPECT_EQ(plugIn.nodes["clip"].streams.count("na\\me"), 1u);
    EXPECT_EQ(call("GetMetaData", "clip missing \"\" 0"), "error: No such stream");

    // The names notes and na\me are listed because the SetMetaData calls above created them, so
    // this check depends on their order.
    EXPECT_EQ(call("QueryMetaDataSupport", "clip"), "info,na\\me,notes,state");
    EXPECT_EQ(call("QueryMetaDataSupport", "id-beta"), "");
    EXPECT_EQ(call("GetStreamId", "clip"), "");
}

TEST_F(VennicServer, PlugInQueriesAnswerFromTheServerInfo)
{
    EXPECT_EQ(call("QueryNodePlugInVendor"), "ToyVendor");
    EXPECT_EQ(call("QueryNodePlugInProduct"), "ToyProduct");
    EXPECT_EQ(call("QueryNodePlugInVersion"), "3 1");
    EXPECT_EQ(call("GetStorageId"), "toy-storage");
}

// ------------------------------------------------------------ frames

TEST_F(VennicServer, FrameCallsKeepTheirListForms)
{
    // getFrames kept at its default: one empty id per frame path.
    EXPECT_EQ(call("GetFrames", "clip"), "");
    // An Ex list is a count followed by the items, each written as its length, a blank and its
    // text with nothing in between. Two empty ids therefore give "2 0 0 ", and f0 with f1 below
    // give "2 2 f02 f1".
    EXPECT_EQ(call("GetFramesEx", attrs([](rcAttrStream& s) { s.addStringValue("Node", "clip"); })), "2 0 0 ");
    EXPECT_EQ(call("GetFramesEx", attrs([](rcAttrStream& s) { s.addStringValue("N", "clip"); })),
              "error: Invalid or missing parameters in request");

    EXPECT_EQ(call("AllocateFrames", "clip 2 640 480 24 3 99 1.0 25.0 RGB 0 tag meta"), "f0,f1");
    EXPECT_EQ(call("AllocateFrames", "clip 2 640 480 24 3 99 1.0 25.0 RGB 9 tag meta"),
              "error: Invalid scan format");
    const std::string ex = attrs([](rcAttrStream& s) {
        s.addStringValue("Node", "clip");
        s.addIntValue("NumFrames", 2);
        s.addStringValue("Fmt", clipStream().c_str());
    });
    EXPECT_EQ(call("AllocateFramesEx", ex), "2 2 f02 f1");
    // Now the ids contain a comma. The plain form joins ids with commas and has to refuse them;
    // the Ex form finds the end of an item by its length, so "f0,x" travels as "4 f0,x".
    plugIn.commaIds = true;
    EXPECT_EQ(call("AllocateFrames", "clip 1 640 480 24 3 99 1.0 25.0 RGB 0 tag meta"),
              "error: Illegal character in frame path");
    EXPECT_EQ(call("AllocateFramesEx", ex), "2 4 f0,x4 f1,x");

    // This format is the plug-in's own, not one sent by an earlier call; its buffer size is 640 *
    // 480 * 3 = 921600.
    EXPECT_EQ(call("GetClipFormat", "clip"), "640 480 24 3 921600 1 25 RGB 1 tag m");
    EXPECT_EQ(call("GetNbReadAheads", "clip"), "2");

    // No path translation service runs in this daemon.
    EXPECT_EQ(call("GetFramePaths", "clip host 2 v"), "error: Service unavailable");
    EXPECT_EQ(call("GetFramePathsEx", attrs([](rcAttrStream& s) {
                       s.addStringValue("Parent", "clip");
                       s.addStringValue("HostName", "h");
                       s.addIntValue("OSType", 2);
                   })),
              "error: Service unavailable");
    EXPECT_EQ(call("SetFramePaths", "clip a,,b h 2 v 640 480 24 3 99 1.0 25.0 RGB 0 tag meta"),
              "error: Service unavailable");
    // Only the path list varies, so the different replies below come from that list alone.
    auto setEx = [](const char* paths) {
        return attrs([&](rcAttrStream& s) {
            s.addStringValue("Parent", "clip");
            s.addStringValue("Paths", paths);
            s.addStringValue("HostName", "h");
            s.addIntValue("OSType", 2);
            s.addStringValue("Fmt", clipStream().c_str());
        });
    };
    // Paths are checked before the service is looked for. "0 " is an empty list and "2 1 a0 "
    // holds "a" and an empty path; both are refused. "1 1 a" holds one usable path and gets as far
    // as the missing service.
    EXPECT_EQ(call("SetFramePathsEx", setEx("0 ")), "error: Invalid or missing parameters in request");
    EXPECT_EQ(call("SetFramePathsEx", setEx("2 1 a0 ")), "error: Invalid or missing parameters in request");
    EXPECT_EQ(call("SetFramePathsEx", setEx("1 1 a")), "error: Service unavailable");
}

// ------------------------------------------------------------ failures

TEST_F(VennicServer, AnythingThrownEndsOnlyThatCall)
{
    // The toy plug-in throws for this id. Only the prefix of the reply is compared, so the wording
    // of the exception is left open.
    std::string reply = call("GetDisplayName", "throws");
    EXPECT_EQ(reply.rfind("error: ", 0), 0u) << reply;
    // Sent over the same connection, so neither the client's link nor the loop was lost to the
    // exception.
    EXPECT_EQ(call("GetDisplayName", "id-beta"), "beta");
    EXPECT_EQ(call("Ping"), "");
}

// ------------------------------------------------------------ base calls

TEST_F(VennicServer, BaseCallsAnswer)
{
    EXPECT_EQ(call("Ping"), "");
    EXPECT_EQ(call("QueryVersion"), "2015 0");
    rcAttrStream info(call("GetDaemonInfo", "any-database"));
    // The argument has no effect on the answer: two different names give identical text.
    EXPECT_EQ(std::string(info.c_str()), call("GetDaemonInfo", "other"));
    EXPECT_NE(std::string(info.c_str()).find("ToyProduct"), std::string::npos) << info.c_str();
    // The path translation calls: no service runs here.
    for (const char* m : {"GetTranslationGroups", "GetHostTranslations", "GetOsTypeTranslations"})
        EXPECT_EQ(call(m), "error: Service unavailable") << m;
    EXPECT_EQ(call("TranslatePaths", "h 2 h2 2 a,b"), "error: Service unavailable");
}

// Builds the request for both event calls. A null subject, a negative port or withConnection set
// to false leaves that key out altogether. That differs from an empty subject, which is sent and
// has a meaning of its own when unregistering.
std::string registration(const char* subject, int port, int connection, bool withConnection = true)
{
    return attrs([&](rcAttrStream& s) {
        if (subject) s.addStringValue("Subject", subject);
        if (port >= 0) s.addIntValue("Port", port);
        if (withConnection) s.addIntValue("Connection", connection);
    });
}

TEST_F(VennicServer, EventRegistrationsAreKeptPerListener)
{
    const int port = TestPort(1);
    EXPECT_EQ(call("RegisterEvents", registration("n1", port, 3)), "");
    EXPECT_EQ(call("RegisterEvents", registration("n1", port, 3)), "error: Event already registered");
    EXPECT_EQ(call("RegisterEvents", registration("n2", port, 3)), "");
    // Two subjects on the same port and connection count as one listener.
    EXPECT_EQ(daemon->context().listenerCount(), 1u);
    EXPECT_EQ(call("RegisterEvents", registration("n1", port, 0, false)), "error: Missing or invalid 'Connection'");
    // With all three keys missing, the subject is the one reported.
    EXPECT_EQ(call("RegisterEvents", registration(nullptr, -1, 0, false)), "error: Missing or invalid 'Subject'");
    EXPECT_EQ(call("UnregisterEvents", registration("n9", port, 3)), "error: Event not registered");
    // An empty subject removes every registration of the connection.
    EXPECT_EQ(call("UnregisterEvents", registration("", port, 3)), "");
    EXPECT_EQ(daemon->context().listenerCount(), 0u);
    EXPECT_EQ(call("UnregisterEvents", registration("", port, 3)), "");  // no listener: still fine
    EXPECT_EQ(call("UnregisterEvents", registration("n1", port, 3)), "error: Event not registered");
}

// A client's event endpoint: a remote-call server whose "NodeEvent" records
// the object id and the stream it got.
class EventSink {
public:
    // The method and the ten objects are registered and the ids filled in before the thread
    // starts, so the loop does not meet a half-built table.
    explicit EventSink(int port) : context_(port, port)
    {
        static const Vennic::rcParam::Decl params[] = {{&Vennic::rcParamString::TYPE, "event"}, {nullptr, nullptr}};
        context_.registerMethod(Vennic::rcMethod(&context_, "NodeEvent", &EventSink::handle,
                                                 &Vennic::rcParamString::TYPE, params, false));
        // The object number is the connection number a client registers with, so tests can use 0
        // to 9 here.
        for (int i = 0; i < 10; ++i) context_.registerObject(i, &ids_[i]);
        for (int i = 0; i < 10; ++i) ids_[i] = {this, i};
        thread_ = std::thread([this] {
            while (!done_) context_.callIOHandler(false, 1);
        });
    }
    // The flag is set before the cancel, so the woken loop sees it and ends. The join must be done
    // before the members are destroyed, because the thread uses the context and the handler writes
    // to events_.
    ~EventSink()
    {
        done_ = true;
        context_.cancelCallIOHandler();
        thread_.join();
    }
    // Returns a copy made under the lock, so callers can look through it while the loop thread
    // goes on adding events.
    std::vector<std::pair<int, std::string>> events()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    // Polls up to 1000 times with pauses of 10 ms, about 10 seconds. It returns as soon as n
    // events are there, so a test that wants an exact number has to check the size itself.
    bool waitFor(size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            if (events().size() >= n) return true;
            usleep(10000);
        }
        return false;
    }

private:
    // What a registered object pointer refers to; it lets the static handler find both its sink
    // and the connection number.
    struct Id {
        EventSink* sink;
        int id;
    };
    // Runs on the loop thread. The object is the address given to registerObject, so the cast is
    // valid only for pointers to Id.
    static bool handle(void* object, const Vennic::rcMethod&, const Vennic::rcParam::Array& p, Vennic::rcParam&)
    {
        Id* id = static_cast<Id*>(object);
        std::lock_guard<std::mutex> hold(id->sink->lock_);
        id->sink->events_.emplace_back(id->id, p[0].toStr());
        return true;
    }

    Vennic::rcServerContext context_;
    Id ids_[10];
    // Guards events_, which the loop thread fills and the test thread reads.
    std::mutex lock_;
    std::vector<std::pair<int, std::string>> events_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(VennicServer, NodeEventsReachEachConnectionInAscendingOrder)
{
    EventSink sink(TestPort(1));
    // Connection 7 is registered before 3, so the ascending order checked below cannot be mere
    // registration order. The subject "other" on connection 5 must get nothing.
    EXPECT_EQ(call("RegisterEvents", registration("clip", TestPort(1), 7)), "");
    EXPECT_EQ(call("RegisterEvents", registration("clip", TestPort(1), 3)), "");
    EXPECT_EQ(call("RegisterEvents", registration("other", TestPort(1), 5)), "");

    VennicDictionary details;
    details.setValue("state", "done");
    plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("clip"), "changed", details));
    ASSERT_TRUE(sink.waitFor(2));
    auto got = sink.events();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 3);
    EXPECT_EQ(got[1].first, 7);
    rcAttrStream s(got[0].second);
    std::string node, type, det;
    EXPECT_TRUE(s.getStringValue("NodeId", node));
    EXPECT_TRUE(s.getStringValue("Type", type));
    EXPECT_TRUE(s.getStringValue("Details", det));
    EXPECT_EQ(node, "clip");
    EXPECT_EQ(type, "changed");
    EXPECT_EQ(det, details.c_str());
    // Both connections get the same text, so checking the fields of the first one is enough.
    EXPECT_EQ(got[1].second, got[0].second);

    // A node nobody asked for goes nowhere.
    plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("id-beta"), "changed", details));
    // That nothing arrives can only be seen by waiting; 200 ms gives an unwanted event time to
    // show up.
    usleep(200000);
    EXPECT_EQ(sink.events().size(), 2u);
}

TEST_F(VennicServer, AStuckListenerDelaysNeitherRegistrationsNorOtherListeners)
{
    // Accepts connections (through the backlog) and never answers.
    int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the bind succeed while closed connections of an earlier run still linger on the port.
    setsockopt(stuck, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(TestPort(2)));
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(stuck, 8), 0);
    EventSink sink(TestPort(3));
    EXPECT_EQ(call("RegisterEvents", registration("clip", TestPort(2), 1)), "");
    EXPECT_EQ(call("RegisterEvents", registration("clip", TestPort(3), 1)), "");

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The send does not return before the stuck delivery has ended, so it gets a thread of its own
    // and the test can watch the others meanwhile.
    std::thread sender([this] {
        plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("clip"), "changed", VennicDictionary()));
    });
    ASSERT_TRUE(sink.waitFor(1));
    const auto delivered = Clock::now();
    // Uses the stuck listener's own port on purpose: even a registration for the endpoint being
    // waited on must go through.
    EXPECT_EQ(call("RegisterEvents", registration("n2", TestPort(2), 1)), "");
    const auto registered = Clock::now();
    sender.join();
    const auto finished = Clock::now();
    // The stuck listener holds its delivery for its 5 s; the other listener
    // and the registration were served meanwhile.
    EXPECT_LT(delivered - start, std::chrono::milliseconds(4000));
    EXPECT_LT(registered - start, std::chrono::milliseconds(4000));
    // The lower bound shows that the sender really waited; without it the two checks above could
    // pass with no listener stuck at all.
    EXPECT_GE(finished - start, std::chrono::milliseconds(4500));
    EXPECT_LT(finished - start, std::chrono::milliseconds(15000));
    close(stuck);
}

TEST_F(VennicServer, ShutdownEndsTheLoopAfterThePassThatServedIt)
{
    // The empty reply has to reach the client although the call ends the loop, so the loop
    // finishes the current pass first.
    EXPECT_EQ(call("Shutdown"), "");
    EXPECT_TRUE(daemon->waitFinished(5000));
}

TEST_F(VennicServer, ShutdownFromAnotherUserIsRefused)
{
    // Only a privileged process can switch to another user id.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    const int port = daemon->port();
    // The child has a copy of the calling thread alone, not of the daemon's loop, so it talks to
    // the parent's daemon through a client of its own. It leaves with _exit, which skips the
    // fixture's destructors and the test framework's exit work.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Exit codes tell the parent what failed: 2 for the switch of user, 3 for the
        // connection, 4 for a wrong answer.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        Vennic::rcAPI api;
        std::string result;
        if (!api.connect("127.0.0.1", port, 10000)) _exit(3);
        bool ok = api.call(0, "Shutdown", "", true, result, 10000);
        _exit(!ok && result == "Permission denied" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Waits 300 ms for an end that must not come; the ping then shows that the daemon still
    // serves.
    EXPECT_FALSE(daemon->waitFinished(300));
    EXPECT_EQ(call("Ping"), "");
}

TEST_F(VennicServer, StopFromAnotherThreadEndsTheLoop)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::thread([this] { plugIn.stop(true); }).join();
    EXPECT_TRUE(daemon->waitFinished(5000));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(VennicServer, ThePlugInSeesTheClaimBesideTheVerifiedFacts)
{
    Caller claimant(daemon->port());
    // Caller has already logged in under its default name, so that connection is dropped before
    // logging in with a claimed one.
    claimant.api.disconnect();
    ASSERT_TRUE(claimant.api.connect("127.0.0.1", daemon->port(), Caller::kTimeout, "somebody-else"));
    // For the id "whoami" the toy plug-in returns what it knows about the client as the display
    // name, with the parts separated by bars.
    const std::string facts = claimant.call("GetDisplayName", "whoami");
    const std::string me = std::to_string(geteuid());
    // The claimed name comes first and is passed on unchanged; the user id beside it is still that
    // of this process, whatever name was claimed.
    EXPECT_EQ(facts.rfind("somebody-else|local|" + me + "|", 0), 0u) << facts;
    // The address has 9 characters. The size is checked first, since size() - 9 would wrap around
    // on a shorter text and make substr throw.
    EXPECT_TRUE(facts.size() > 9 && (facts.substr(facts.size() - 9) == "127.0.0.1")) << facts;
}

// ------------------------------------------------------------ admission

TEST_F(VennicServer, LoginsAreCheckedAndRefusedClientsClosed)
{
    {
        RawPeer peer(daemon->port());
        ASSERT_TRUE(peer.connected());
        // Sent as a raw line to see the exact answer: one error line, then the end of the
        // connection.
        ASSERT_TRUE(peer.send("sync 0 _login StrUserName 3 bobIntCRC 1 7\n"));
        EXPECT_EQ(peer.line(), "error Authentication failed for client's login information");
        EXPECT_EQ(peer.line(), "<eof>");
    }
    // From here the plug-in turns clients away, which the client sees as a failed connect; setting
    // the flag back lets the next one in without a restart.
    plugIn.accept = false;
    Caller refused(daemon->port());
    EXPECT_FALSE(refused.connected);
    plugIn.accept = true;
    Caller accepted(daemon->port());
    EXPECT_TRUE(accepted.connected);
    EXPECT_FALSE(plugIn.lastClientUser.empty());
}

TEST(VennicServerAdmission, PeersOutsideAllowedClientsAreClosedBeforeTheirLogin)
{
    ToyPlugIn plugIn;
    // Neither range contains the loopback address these clients come from, and a list that is
    // given does not add it.
    ToyDaemon daemon(TestPort(0), "10.0.0.0/8, fd00::/8");
    RawPeer peer(daemon.port());
    ASSERT_TRUE(peer.connected());
    // The result is ignored, because the daemon may have closed the connection before the line is
    // sent.
    peer.send("sync 0 _ping \n");
    EXPECT_EQ(peer.line(), "<eof>");
    Caller caller(daemon.port());
    EXPECT_FALSE(caller.connected);
    // One refusal for the raw peer and at least one for the Caller.
    EXPECT_GE(daemon.context().refusedPeers(), 2u);
}

TEST(VennicServerAdmission, AccessListsParseAndMatch)
{
    struct Case {
        const char* list;
        const char* address;
        bool allowed;
    } cases[] = {
        {"", "127.0.0.1", true},
        {"", "::1", true},
        {"", "::ffff:127.0.0.1", true},
        {"", "198.51.100.7", false},
        {"198.51.100.0/24", "198.51.100.7", true},
        {"198.51.100.0/25", "198.51.100.200", false},
        {" 10.1.2.3 , 2001:db8::/32", "2001:db8::5", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "127.0.0.1", false},
        {"0.0.0.0/0", "203.0.113.1", true},
        {"", "not an address", false},
    };
    for (const Case& c : cases) {
        VennicAccessList list;
        ASSERT_TRUE(list.parse(c.list)) << c.list;
        EXPECT_EQ(list.allows(c.address), c.allowed) << c.list << " / " << c.address;
    }
    VennicAccessList list;
    ASSERT_TRUE(list.parse("10.0.0.0/8"));
    // Prefixes beyond 32 or 128 bits, empty or non-numeric prefixes and host names are errors. A
    // failed parse must keep the earlier list in force, which is why text() is compared after each
    // one.
    for (const char* bad : {"10.0.0.0/33", "host.example", "10.0.0.0/", "::/129", "1.2.3.4/x"}) {
        EXPECT_FALSE(list.parse(bad)) << bad;
        EXPECT_EQ(list.text(), "10.0.0.0/8");
    }
}

// ------------------------------------------------------------ plug-in base

TEST(VennicServerPlugIn, StaticServicesWithoutABaseServer)
{
    ToyPlugIn plugIn;
    EXPECT_STREQ(VennicServerAPI::getClientUserName(), "unknown");
    EXPECT_STREQ(VennicServerAPI::getClientPeerKind(), "unknown");
    // No daemon was created in this test, so there is no loop to stop and the call reports that
    // with false.
    EXPECT_FALSE(plugIn.stop(true));
    plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("clip"), "x", VennicDictionary()));  // nothing to do
}

TEST(VennicServerPlugIn, DefaultsOfTheBase)
{
    ToyPlugIn plugIn;
    VennicStrList ids;
    VennicClipFormat format;
    // The qualified name bypasses virtual dispatch and reaches the base's default instead of the
    // toy plug-in's override.
    EXPECT_THROW(plugIn.VennicServerAPI::allocateFrames("clip", 1, format, ids), Vennic::CoException);
    try {
        plugIn.VennicServerAPI::getFilePath("clip");
        FAIL();
    } catch (const Vennic::CoException& e) {
        EXPECT_STREQ(e.what(), "Not implemented");
    }
    // The adapter is the frame server: its file path comes from the plug-in.
    VennicFrameServerAPI* frames = VennicFrameServerAPI::getInstance();
    ASSERT_NE(frames, nullptr);
    EXPECT_THROW(frames->getFilePath("clip"), Vennic::CoException);
    EXPECT_THROW(frames->readFrame("f", nullptr, 0, nullptr, 0), Vennic::CoException);
    // A negative size still yields a buffer and not null, and it has to be given back through
    // freeBuffer.
    char* one = static_cast<char*>(frames->allocateBuffer(-5));
    ASSERT_NE(one, nullptr);
    frames->freeBuffer(one);
    VennicServerInfo redirect;
    EXPECT_FALSE(frames->readAhead("f", nullptr, 0, redirect));
    EXPECT_TRUE(frames->invalidateCache());
}

// Returns the whole file as text, or an empty string if it cannot be opened.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The loop announces the daemon by multicast: its cases run in a network
// namespace of their own.
TEST(VennicServerPlugIn, LoopCasesInNamespace)
{
    // The pattern selects the suite of the two loop cases below. A new case that runs the loop
    // must join that suite to be run inside the namespace.
    vnetns::ExpectPassesInNamespace("VennicServerPlugInNetns.*", vnetns::loopbackSetup());
}

TEST(VennicServerPlugInNetns, TheLoopServesReadsAndChangesTheConfigurationAndStopsFromAnotherThread)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir logs("logs");
    setenv("VENNICD_LOG", logs.path().c_str(), 1);
    const std::string config = std::string(QV_TEST_SCRATCH_DIR) + "/vennic_server_loop.cfg";
    {
        std::ofstream out(config);
        out << "[Toy]\nColour=blue\nCount=4\nOn=yes\n";
    }
    // Kept to compare byte for byte after a change that must not reach the file.
    const std::string original = fileText(config);
    // Set before the loop thread starts; this is how the loop learns its port, since serverLoop
    // takes none.
    setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(4)).c_str(), 1);

    // The flags are atomic because init and uninit run on the loop's thread while the test reads
    // them from its own. The inherited constructors let the configuration path be passed.
    struct LoopPlugIn : ToyPlugIn {
        using ToyPlugIn::ToyPlugIn;
        void init(int, char**) override { initialised = true; }
        void uninit() override { uninitialised = true; }
        std::atomic<bool> initialised{false}, uninitialised{false};
    } plugIn(config.c_str());
    std::atomic<int> rc{-1};
    std::thread loop([&] { rc = plugIn.serverLoop(nullptr); });
    std::unique_ptr<Caller> caller;
    // The loop comes up at its own pace, so this retries up to 500 times with 10 ms pauses. Each
    // try needs a new Caller, as the connection is made in the constructor.
    for (int i = 0; i < 500 && !(caller && caller->connected); ++i) {
        usleep(10000);
        caller.reset(new Caller(TestPort(4)));
    }
    ASSERT_TRUE(caller && caller->connected);
    // A client could connect, so init must have run already: the plug-in is prepared before it is
    // served.
    EXPECT_TRUE(plugIn.initialised);
    EXPECT_EQ(caller->call("QueryNodePlugInProduct"), "ToyProduct");

    VennicStr text;
    int count = 0;
    bool on = false;
    EXPECT_TRUE(VennicServerAPI::getConfigValue("Toy", "Colour", text, "none"));
    EXPECT_STREQ(text.c_str(), "blue");
    // The return value tells whether the key was found; when it was not, the default is still
    // stored in the output.
    EXPECT_FALSE(VennicServerAPI::getConfigValue("Toy", "Missing", text, "none"));
    EXPECT_STREQ(text.c_str(), "none");
    EXPECT_TRUE(VennicServerAPI::getConfigValue("Toy", "Count", count, 0));
    EXPECT_EQ(count, 4);
    EXPECT_TRUE(VennicServerAPI::getConfigValue("Toy", "On", on, false));
    EXPECT_TRUE(on);

    // With false as the fourth argument the new value holds for this process only, so the next
    // read gives red while the file keeps blue.
    EXPECT_TRUE(VennicServerAPI::setConfigValue("Toy", "Colour", "red", false, nullptr));
    EXPECT_TRUE(VennicServerAPI::getConfigValue("Toy", "Colour", text, "none"));
    EXPECT_STREQ(text.c_str(), "red");
    EXPECT_EQ(fileText(config), original);  // not persisted: the file is untouched
    EXPECT_TRUE(VennicServerAPI::setConfigValue("Toy", "Size", "9", true, "the size"));
    EXPECT_NE(fileText(config).find("Size=9"), std::string::npos) << fileText(config);
    // Saving Size must not carry the temporary red along: the file still has the old colour.
    EXPECT_NE(fileText(config).find("Colour=blue"), std::string::npos) << fileText(config);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    EXPECT_TRUE(plugIn.stop(true));
    loop.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Read after the join, so this is the value serverLoop returned and not the initial -1.
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(plugIn.uninitialised);
    unsetenv("VENNICD_TCP_NODE_PORT");
    unsetenv("VENNICD_LOG");
}

TEST(VennicServerPlugInNetns, MainLoopHandsItsArgumentsToInitAndStops)
{
    VENNIC_NAMESPACE_ONLY();
    qvtest::ScratchDir logs("logs");
    setenv("VENNICD_LOG", logs.path().c_str(), 1);
    setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(7)).c_str(), 1);
    // Records what init receives. The vector has no lock, so it may be read only after the loop
    // thread has been joined.
    struct ArgsPlugIn : ToyPlugIn {
        void init(int argc, char** argv) override
        {
            for (int i = 0; i < argc; ++i) seen.emplace_back(argv[i]);
        }
        std::vector<std::string> seen;
    } plugIn;
    // Writable arrays, because argv is a char** and string literals are constant. The closing null
    // follows the usual argv layout and is not part of the count of 3.
    char a0[] = "toyd", a1[] = "-x", a2[] = "value";
    char* argv[] = {a0, a1, a2, nullptr};
    std::atomic<int> rc{-1};
    std::thread loop([&] { rc = plugIn.mainLoop(3, argv); });
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        usleep(10000);
        up = Caller(TestPort(7)).connected;
    }
    // Not fatal, so that stop and join below still run when the loop did not come up.
    EXPECT_TRUE(up);
    EXPECT_TRUE(plugIn.stop(true));
    loop.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(plugIn.seen, (std::vector<std::string>{"toyd", "-x", "value"}));
    unsetenv("VENNICD_TCP_NODE_PORT");
    unsetenv("VENNICD_LOG");
}

TEST(VennicServerPlugIn, AFailingInitEndsTheLoopWithOne)
{
    setenv("VENNICD_TCP_NODE_PORT", std::to_string(TestPort(5)).c_str(), 1);
    struct Failing : ToyPlugIn {
        void init(int, char**) override { throw std::runtime_error("no database"); }
    } plugIn;
    std::vector<std::string> errors;
    // The lambda is handed over without captures, so it reaches the error list through a static
    // pointer, which must be set before the loop starts.
    static std::vector<std::string>* sink = nullptr;
    sink = &errors;
    int rc = plugIn.serverLoop([](VennicServerAPI::Level level, const char* text, const char*, int) {
        if (level == VennicServerAPI::LEVEL_ERROR) sink->emplace_back(text);
    });
    EXPECT_EQ(rc, 1);
    // The reported message contains the text of the exception, here "no database", followed by a
    // full stop.
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Unable to initialize server plug-in: no database."),
              errors.end());
    unsetenv("VENNICD_TCP_NODE_PORT");
}

}  // namespace
