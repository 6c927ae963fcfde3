// The toy plug-in walked by the real client library: node calls through the
// node client, base calls through the base client, node events through the
// client's event monitor. The library asks discovery first, so the cases
// run inside a network namespace of their own.
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>

#include "../../client/api/vennic_node_fixture.h"
#include "VennicBaseClientAPI.h"
#include "VennicEventMonitor.h"
#include "VennicNodeClientAPI.h"
#include "osal/CoUtil.h"
#include "vennic_toy_server.h"

using qvtest::TestPort;

namespace {

// Runs the real client library against a ToyDaemon in the same process: node and base share one
// VennicClientConnection to the daemon's port, and monitor, made only by the event case, sits on
// base. Since the plug-in is at hand, a case can prepare plugIn.nodes directly, make a client call
// and then check either the client's answer or what reached the node. Where the text of a reply
// matters, a Caller sends the call without the client library's decoding. The case about separate
// processes starts its own daemon on another port instead.
class VennicServerClientNetns : public vclient::LibraryTest {
protected:
    void SetUp() override
    {
        vclient::LibraryTest::SetUp();
        if (!started_) return;
        toy.reset(new ToyDaemon(TestPort(0)));
        connection.reset(new VennicClientConnection(VennicServerId(TestPort(0), "127.0.0.1")));
        node.reset(new VennicNodeClientAPI(connection.get()));
        base.reset(new VennicBaseClientAPI(connection.get()));
    }
    void TearDown() override
    {
        // Users go before what they use: the monitor was given base, both clients were given the
        // raw connection pointer, and the connection leads to the daemon.
        monitor.reset();
        base.reset();
        node.reset();
        connection.reset();
        toy.reset();
        vclient::LibraryTest::TearDown();
    }

    static VennicClipFormat format()
    {
        // The frame buffer size fits the other numbers, 720 * 486 * 3 = 1049760, and the last text
        // holds quotes and a backslash, which the requests must carry without breaking up their
        // arguments.
        return VennicClipFormat(720, 486, 24, 3, 1049760, 25.0f, 1.5f, 2, "yuv", "tag", "say \"hi\" \\here");
    }

    ToyPlugIn plugIn;
    std::unique_ptr<ToyDaemon> toy;
    std::unique_ptr<VennicClientConnection> connection;
    std::unique_ptr<VennicNodeClientAPI> node;
    std::unique_ptr<VennicBaseClientAPI> base;
    std::unique_ptr<VennicEventMonitor::Connection> monitor;
};

// Keeps each event as "id/type/state", for example "clip/changed/done". Events need not arrive on
// the test's thread, so the list is guarded by the mutex and got() hands out a copy made under it;
// read the events through got(), not directly.
class Recorder : public VennicNodeEvent::Handler {
public:
    void handleEvent(const VennicNodeEvent& event) override
    {
        std::lock_guard<std::mutex> g(lock);
        VennicStr state;
        event.getDetails().getValue("state", state);
        events.push_back(std::string(event.getNodeId().id()) + "/" + event.getType() + "/" + state.c_str());
    }
    std::vector<std::string> got()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    std::mutex lock;
    std::vector<std::string> events;
};

}  // namespace

TEST(VennicServerClientTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("VennicServerClientNetns.*", vnetns::loopbackSetup());
}

TEST_F(VennicServerClientNetns, TheNodeClientWalksTheTree)
{
    plugIn.nodes.erase("clip");
    VennicNodeId root;
    ASSERT_TRUE(node->getRootNode(root)) << node->lastError();
    EXPECT_STREQ(root.id(), "root");
    for (bool ex : {false, true}) {
        VennicNodeInterface::NodeInfoList children;
        ASSERT_TRUE(ex ? node->getChildrenEx(root, children) : node->getChildren(root, children)) << node->lastError();
        ASSERT_EQ(children.size(), 3u);
        EXPECT_STREQ(children[0].displayName(), "Alpha");
        EXPECT_STREQ(children[1].displayName(), "alpha2");
        EXPECT_STREQ(children[2].displayName(), "beta");
        EXPECT_STREQ(children[2].nodeId(), "id-beta");
    }
    VennicNodeId parent;
    ASSERT_TRUE(node->getParentNode(VennicNodeId("id-beta"), parent)) << node->lastError();
    EXPECT_STREQ(parent.id(), "root");

    // The type is sent as text: leading digits count and the rest is dropped ("12abc" gives 12),
    // the name "JOB" gives 42, and a text that is neither, or empty, is refused.
    struct Case {
        const char* exType;
        int type;  // -1: refused
    } cases[] = {{"12abc", 12}, {"JOB", 42}, {"abc", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exType);
        VennicNodeId made;
        bool ok = node->createNode(root, "made", 0, c.exType, format(), made);
        if (c.type < 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(node->lastError(), "Invalid node type");
            continue;
        }
        ASSERT_TRUE(ok) << node->lastError();
        int flag = -1, type = -1;
        ASSERT_TRUE(node->getNodeType(made, flag, type));
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(type, c.type);
    }
    VennicClipFormat bad = format();
    for (int scan : {5, -1}) {
        bad.setScanFormat(scan);
        VennicNodeId made;
        EXPECT_FALSE(node->createNode(root, "made", 0, "1", bad, made));
        EXPECT_EQ(node->lastError(), "Invalid scan format");
    }

    // A clip node: node type 1 carries its clip format to createNodeEx.
    VennicNodeId clip;
    ASSERT_TRUE(node->createNodeEx(root, "a clip", 1, "7", format(), clip)) << node->lastError();
    VennicClipFormat got;
    ASSERT_TRUE(node->getClipFormat(clip, got)) << node->lastError();
    EXPECT_EQ(got.width(), 720);
    EXPECT_EQ(got.frameBufferSize(), 1049760);
    EXPECT_STREQ(got.formatTag(), "yuv");
    EXPECT_EQ(got.scanFormat(), 2);
    std::string text;
    ASSERT_TRUE(node->getNodeTypeStr(clip, text));
    EXPECT_EQ(text, "CLIP");
    ASSERT_TRUE(node->getDisplayName(clip, text));
    EXPECT_EQ(text, "a clip");
    int readAheads = 0;
    ASSERT_TRUE(node->getNbReadAheads(clip, readAheads));
    EXPECT_EQ(readAheads, 2);

    // A rename the plug-in does not implement yields an empty id.
    VennicNodeId renamed = clip;
    // The call overwrites the id it is given, so it gets a copy; clip must stay usable for
    // destroyNode() below.
    ASSERT_TRUE(node->renameNode(renamed, "new name")) << node->lastError();
    EXPECT_STREQ(renamed.id(), "");

    ASSERT_TRUE(node->destroyNode(clip)) << node->lastError();
    EXPECT_FALSE(node->getDisplayName(clip, text));
    EXPECT_EQ(node->lastError(), std::string("Unknown node ") + clip.id());
}

TEST_F(VennicServerClientNetns, MetadataAndPlugInQueries)
{
    VennicNodeId clip("clip");
    const char* data = "a \"quoted\" text with \\ and blanks";
    ASSERT_TRUE(node->setMetaData(clip, "notes", data)) << node->lastError();
    EXPECT_EQ(plugIn.nodes["clip"].streams["notes"], data);
    std::string back;
    ASSERT_TRUE(node->getMetaData(clip, "notes", "any filter", 3, back)) << node->lastError();
    EXPECT_EQ(back, data);
    EXPECT_FALSE(node->getMetaData(clip, "nothing", "", 0, back));
    EXPECT_EQ(node->lastError(), "No such stream");
    std::vector<std::string> names;
    ASSERT_TRUE(node->queryMetaDataSupport(clip, names)) << node->lastError();
    EXPECT_EQ(names, (std::vector<std::string>{"info", "notes", "state"}));
    // Starts as "x" so that the empty answer is seen to have been written.
    VennicStr streamId("x");
    ASSERT_TRUE(node->getStreamId(clip, streamId));
    EXPECT_STREQ(streamId.c_str(), "");

    int major = 0, minor = 0;
    ASSERT_TRUE(node->queryNodePlugInVersion(major, minor)) << node->lastError();
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    std::string s;
    ASSERT_TRUE(node->queryNodePlugInProduct(s));
    EXPECT_EQ(s, "ToyProduct");
    ASSERT_TRUE(node->queryNodePlugInVendor(s));
    EXPECT_EQ(s, "ToyVendor");
    ASSERT_TRUE(node->getStorageId(s));
    EXPECT_EQ(s, "toy-storage");
}

TEST_F(VennicServerClientNetns, DisplayNamesTravelInUtf8FromALatin1PlugIn)
{
    if (!vnode::useLatin1()) GTEST_SKIP() << "no ISO-8859-1 locale could be made";
    plugIn.nodes["id-beta"].name = "caf\xe9";  // Latin-1
    Caller raw(TestPort(0));
    ASSERT_TRUE(raw.connected);
    // The raw reply shows the form on the wire: the single Latin-1 byte e9 becomes the two UTF-8
    // bytes c3 a9. The client call below turns them back, so by itself it could not show that any
    // conversion took place.
    EXPECT_EQ(raw.call("GetDisplayNameEx", "id-beta"), "caf\xc3\xa9");
    std::string name;
    ASSERT_TRUE(node->getDisplayNameEx(VennicNodeId("id-beta"), name)) << node->lastError();
    EXPECT_EQ(name, "caf\xe9");  // back in the client's locale
    // The locale belongs to the whole process, so it is put back for the cases that follow.
    std::setlocale(LC_CTYPE, "C");
}

TEST_F(VennicServerClientNetns, BaseCallsThroughTheBaseClient)
{
    ASSERT_TRUE(base->Ping(5000)) << base->lastError();
    int major = 0, minor = 0;
    ASSERT_TRUE(base->QueryVersion(major, minor));
    EXPECT_EQ(major, 2015);
    EXPECT_EQ(minor, 0);
    VennicDaemonInfo info;
    ASSERT_TRUE(base->GetDaemonInfo(info)) << base->lastError();
    EXPECT_STREQ(info.getProduct(), "ToyProduct");
    EXPECT_EQ(info.getNodePort(), TestPort(0));

    ASSERT_TRUE(base->RegisterEvents(TestPort(9), 4, VennicNodeId("clip"))) << base->lastError();
    EXPECT_FALSE(base->RegisterEvents(TestPort(9), 4, VennicNodeId("clip")));
    EXPECT_NE(base->lastError().find("Event already registered"), std::string::npos)
        << base->lastError();
    // An empty node id still removes the registration made for "clip" with the same port and
    // number; the listener count of 0 confirms it.
    EXPECT_TRUE(base->UnregisterEvents(TestPort(9), 4, VennicNodeId(""))) << base->lastError();
    EXPECT_EQ(toy->context().listenerCount(), 0u);

    // The daemons discovery knows, as a daemon list.
    Caller raw(TestPort(0));
    ASSERT_TRUE(raw.connected);
    const std::string list = raw.call("GetDaemonList");
    EXPECT_EQ(list.rfind("error", 0), std::string::npos) << list;

    // Comes last because it ends the daemon that the calls above need; waitFinished() then
    // confirms that the daemon really ended, not just that the request was answered.
    ASSERT_TRUE(base->Shutdown()) << base->lastError();
    EXPECT_TRUE(toy->waitFinished(5000));
}

TEST_F(VennicServerClientNetns, NodeEventsReachTheClientsHandler)
{
    monitor.reset(new VennicEventMonitor::Connection(base.get()));
    Recorder recorder;
    ASSERT_TRUE(monitor->registerEventHandler(VennicNodeId("clip"), &recorder)) << monitor->getLastError();
    EXPECT_EQ(toy->context().listenerCount(), 1u);

    VennicDictionary details;
    details.setValue("state", "done");
    plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("clip"), "changed", details));
    // The daemon's call returns once the handler ran.
    EXPECT_EQ(recorder.got(), (std::vector<std::string>{"clip/changed/done"}));
    // No handler is registered for this node, so the count stays at 1. The check needs no delay,
    // as a delivered event would already have been recorded when sendNodeEvent() returned.
    plugIn.sendNodeEvent(VennicNodeEvent(VennicNodeId("id-beta"), "changed", details));
    EXPECT_EQ(recorder.got().size(), 1u);

    // recorder is a local while monitor lives until TearDown(), so the handler has to be withdrawn
    // before the body ends.
    ASSERT_TRUE(monitor->unregisterEventHandler(VennicNodeId("clip"), &recorder));
    EXPECT_EQ(toy->context().listenerCount(), 0u);
}

TEST_F(VennicServerClientNetns, EachConnectionIsHandedToAFreshProcessOfTheDaemon)
{
    const std::string out = std::string(QV_TEST_SCRATCH_DIR) + "/vennic_handoff.out";
    ::unlink(out.c_str());
    const std::string tool = std::string(QV_TEST_TOOL_DIR) + "/vennic_handoff_tool";
    const std::string port = std::to_string(TestPort(6));
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    // The child turns into the daemon. If execl() returns, it failed, and _exit() ends the child
    // at once without running the exit handlers and stream flushes it inherited from the test
    // process.
    if (daemon == 0) {
        setenv("VENNIC_HANDOFF_OUT", out.c_str(), 1);
        execl(tool.c_str(), tool.c_str(), port.c_str(), "extra arg", nullptr);
        _exit(127);
    }
    std::string line;
    // The daemon needs time to start listening, so a failed connection is retried every 10 ms, up
    // to 500 times or about five seconds of waiting. The first connection that succeeds ends the
    // loop whatever it answers: each one starts a worker, and a second worker would overwrite the
    // report.
    for (int i = 0; i < 500 && line != "worker"; ++i) {
        RawPeer peer(TestPort(6));
        if (peer.connected()) {
            line = peer.line();
            break;
        }
        usleep(10000);
    }
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    EXPECT_EQ(line, "worker");

    // The worker closes its report before it answers, so once "worker" has arrived the file is
    // complete.
    std::ifstream in(out);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a);) args.push_back(a);
    // The daemon's own three arguments come first, unchanged and with "extra arg" still in one
    // piece; the worker tail adds three more: the switch, the number of the socket's descriptor
    // and the path of a daemon list file.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], tool);
    EXPECT_EQ(args[1], port);
    EXPECT_EQ(args[2], "extra arg");
    EXPECT_EQ(args[3], "-processSocketAsConnection");
    EXPECT_FALSE(args[4].empty());
    EXPECT_EQ(args[4].find_first_not_of("0123456789"), std::string::npos) << args[4];
    const std::string prefix = std::string(Vennic::getTempDir()) + "/vennicServers.";
    ASSERT_EQ(args[5].rfind(prefix, 0), 0u) << args[5];
    EXPECT_EQ(args[5].size(), prefix.size() + 6);
    // The toy worker writes this path down but never opens the file, so it is still there and the
    // case has to remove it.
    EXPECT_EQ(::access(args[5].c_str(), R_OK), 0);
    ::unlink(args[5].c_str());
}

namespace {

// A translation database that maps this host onto itself: "/frames" on the
// daemon's side is "/client/frames" on the client's side (the client runs on
// the same host).
std::string selfMappingDatabase(qvtest::ScratchDir& dir)
{
    const std::string host = getLocalHostName().c_str();
    std::string file = dir.file("vennic_path_translation_db.xml");
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(qvtest::WriteFile(
        file, "<db>\n  <group name=\"render farm\" os=\"Linux\"><host name=\"alpha\"/></group>\n"
              "  <group name=\"render\" os=\"Linux\"><host name=\"alpha\"/><host name=\"beta\"/></group>\n"
              "  <map src_host=\"" + host + "\" src_path=\"/frames\" dst_host=\"" + host +
              "\" dst_path=\"/client/frames\"/>\n"
              "  <map src_os=\"linux\" src_path=\"/mnt\" dst_os=\"WindowsNT\" dst_path=\"M:\"/>\n</db>\n"));
    return file;
}

}  // namespace

TEST_F(VennicServerClientNetns, PathTranslationThroughTheBaseClient)
{
    VennicStrList paths, translated;
    paths.append("/mnt/a/b");
    paths.append("/elsewhere");
    // No translation service in this daemon yet.
    EXPECT_FALSE(base->TranslatePaths(paths, translated, "x", "y", 2, 3));
    EXPECT_NE(base->lastError().find("Service unavailable"), std::string::npos) << base->lastError();
    std::vector<VennicTranslationGroupInfo::Imp> groups;
    EXPECT_FALSE(base->GetTranslationGroups(groups));

    qvtest::ScratchDir dir;
    toy->base().startPathTranslationService(selfMappingDatabase(dir));
    // The service loads on its own thread, so the call is repeated until the rule shows. Hosts x
    // and y fit no host rule; with the types 2 and 3 the linux to WindowsNT rule applies, and
    // /mnt/a/b becomes M:\a\b with its slashes turned. The size is tested before the first element
    // is read.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return base->TranslatePaths(paths, translated, "x", "y", 2, 3) && translated.size() == 2 &&
               std::string(translated[0]) == "M:\\a\\b";
    })) << base->lastError();
    EXPECT_STREQ(translated[1], "/elsewhere");

    ASSERT_TRUE(base->GetTranslationGroups(groups)) << base->lastError();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "render");  // "render farm" cut at its blank
    EXPECT_TRUE(groups[0].hosts.empty());
    EXPECT_EQ(groups[1].name, "render");
    EXPECT_EQ(groups[1].os, VennicOsType::LINUX);
    EXPECT_EQ(groups[1].hosts, (std::vector<std::string>{"alpha", "beta"}));

    std::vector<VennicHostTranslation::Imp> hosts;
    ASSERT_TRUE(base->GetHostTranslations(hosts)) << base->lastError();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].srcPath, "/frames");
    EXPECT_EQ(hosts[0].dstPath, "/client/frames");
    EXPECT_EQ(hosts[0].dstHost, getLocalHostName().c_str());

    std::vector<VennicOsTypeTranslation::Imp> os;
    ASSERT_TRUE(base->GetOsTypeTranslations(os)) << base->lastError();
    ASSERT_EQ(os.size(), 1u);
    // Written as "linux" in the database: the type name comes back in its standard spelling, not
    // as typed.
    EXPECT_EQ(os[0].srcType, "Linux");
    EXPECT_EQ(os[0].dstType, "WindowsNT");
    EXPECT_EQ(os[0].dstPath, "M:");

    // Empty pieces count; no path gives no path.
    Caller raw(TestPort(0));
    // The arguments are source host and type, destination host and type, and the paths in one
    // comma-separated text. Three pieces go in and three come out, the middle one empty.
    EXPECT_EQ(raw.call("TranslatePaths", "x 2 y 3 /mnt/a,,/mnt/b"), "M:\\a,,M:\\b");
    EXPECT_EQ(raw.call("TranslatePaths", "x 2 y 3 \"\""), "");
}

TEST_F(VennicServerClientNetns, NodeFrameCallsThroughTheNodeClient)
{
    const VennicNodeId clip("clip");
    plugIn.nodes["clip"].paths = {"/frames/a", "/other/b"};
    std::vector<std::string> paths;
    // Without a translation service the frame-path calls are refused.
    EXPECT_FALSE(node->getFramePaths(clip, paths));
    EXPECT_NE(node->lastError().find("Service unavailable"), std::string::npos) << node->lastError();

    qvtest::ScratchDir dir;
    toy->base().startPathTranslationService(selfMappingDatabase(dir));
    const std::vector<std::string> clientView{"/client/frames/a", "/other/b"};
    // Waits for the translated list, not just for success, since the database is loaded in the
    // background.
    ASSERT_TRUE(qvtest::WaitFor([&] { return node->getFramePaths(clip, paths) && paths == clientView; }))
        << node->lastError();
    ASSERT_TRUE(node->getFramePathsEx(clip, paths)) << node->lastError();
    EXPECT_EQ(paths, clientView);

    // Paths set in the client's terms reach the node in the daemon's.
    VennicClipFormat fmt = format();
    // The same rule is used backwards: /client/frames/x becomes /frames/x, while the empty path
    // and /y pass through in their places.
    ASSERT_TRUE(node->setFramePaths(clip, {"/client/frames/x", "", "/y"}, fmt)) << node->lastError();
    EXPECT_EQ(plugIn.nodes["clip"].paths, (std::vector<std::string>{"/frames/x", "", "/y"}));
    EXPECT_EQ(plugIn.nodes["clip"].format.width(), 720);
    ASSERT_TRUE(node->setFramePathsEx(clip, {"/client/frames/p q", "/z"}, fmt)) << node->lastError();
    EXPECT_EQ(plugIn.nodes["clip"].paths, (std::vector<std::string>{"/frames/p q", "/z"}));
    // Unlike setFramePaths() above, which kept an empty path in the middle of its list.
    EXPECT_FALSE(node->setFramePathsEx(clip, {""}, fmt));  // an empty item is refused
    EXPECT_NE(node->lastError().find("Invalid or missing parameters in request"), std::string::npos)
        << node->lastError();

    // Frame ids: the toy hands out f0, f1, ...
    std::vector<VennicFrameId> ids;
    ASSERT_TRUE(node->allocateFrames(clip, 2, fmt, ids)) << node->lastError();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[1].id(), "f1");
    ids.clear();
    // The numbering starts again at f0 with each call, so the last of three is f2 although two
    // were handed out before.
    ASSERT_TRUE(node->allocateFramesEx(clip, 3, fmt, ids)) << node->lastError();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_STREQ(ids[2].id(), "f2");
    // The plain calls pass ids as one comma-separated text, in which "f0,x" would read as two ids,
    // so they refuse it; the Ex call carries it whole.
    plugIn.commaIds = true;
    ids.clear();
    EXPECT_FALSE(node->allocateFrames(clip, 1, fmt, ids));
    EXPECT_NE(node->lastError().find("Illegal character in frame path"), std::string::npos) << node->lastError();
    ASSERT_TRUE(node->allocateFramesEx(clip, 1, fmt, ids)) << node->lastError();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_STREQ(ids[0].id(), "f0,x");
    plugIn.commaIds = false;

    // The empty id is left out, so three stored frames give two ids.
    plugIn.nodes["clip"].frames = {"", "f2", "f3"};
    ids.clear();
    ASSERT_TRUE(node->getFrames(clip, ids)) << node->lastError();  // "f2,f3": no leading comma
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[0].id(), "f2");
    plugIn.nodes["clip"].frames = {"f1", "f2"};
    ids.clear();
    ASSERT_TRUE(node->getFramesEx(clip, ids)) << node->lastError();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_STREQ(ids[1].id(), "f2");
    plugIn.nodes["clip"].frames = {"f,1"};
    EXPECT_FALSE(node->getFrames(clip, ids));
    EXPECT_NE(node->lastError().find("Illegal character in frame path"), std::string::npos) << node->lastError();

    VennicClipFormat got;
    ASSERT_TRUE(node->getClipFormat(clip, got)) << node->lastError();
    EXPECT_EQ(got.width(), 720);
    int readAheads = 0;
    ASSERT_TRUE(node->getNbReadAheads(clip, readAheads));
    EXPECT_EQ(readAheads, 2);
}
