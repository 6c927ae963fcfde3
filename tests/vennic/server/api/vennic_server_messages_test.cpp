// What a daemon answers once its objects are gone, and the localized texts
// of its messages after a language load. Both change process-wide state
// (the node server instance, the locale registry), so they live in a
// program of their own.
#include <fstream>

#include <gtest/gtest.h>

#include "fileUtil/CoLocale.h"
#include "vennic_toy_server.h"

using qvtest::TestPort;
using Vennic::rcAttrStream;

namespace {

// Compares a toy daemon's text replies with exact strings while the objects behind it come and go.
// Caller sends a method name and one argument line over a real connection; the daemon passes the
// call to whatever node server instance exists at that moment, and a refusal comes back as "error:
// " plus a text that the locale registry may have replaced. The connection outlives the servers,
// so the order of construction and destruction decides each expected reply. The last case stops
// its process, so it runs as a death test.
TEST(VennicServerMessages, LoadedLanguageTextsReplaceTheDefaultsInReplies)
{
    ToyPlugIn plugIn;
    ToyDaemon daemon(TestPort(0));
    Caller caller(daemon.port());
    ASSERT_TRUE(caller.connected);
    // The extended type "abc" is the fourth field. This call pins the default text; the same
    // arguments are sent again after the load, so a different reply can only come from the
    // language texts.
    EXPECT_EQ(caller.call("CreateNode", "root x 0 abc 1 1 8 1 1 1 1 F 0 t m"), "error: Invalid node type");

    const std::string file = std::string(QV_TEST_SCRATCH_DIR) + "/vennic_server_messages.res";
    {
        // The inner block closes the stream, which puts the text on disk before load reads the
        // file.
        std::ofstream out(file);
        out << "[FRA]\nVennicNodeServer:InvalidNodeType=Type de noeud invalide\n"
               "VennicServerAPI:Unimplemented=Pas fait\n";
    }
    Vennic::CoLocale::load(file.c_str(), "FRA");
    EXPECT_EQ(caller.call("CreateNode", "root x 0 abc 1 1 8 1 1 1 1 F 0 t m"), "error: Type de noeud invalide");
    // Built after the load, so the loaded text wins over the default passed here.
    VennicServerAPI::LocalizedString probe("VennicServerAPI:Unimplemented", "Not implemented");
    EXPECT_STREQ(probe.c_str(), "Pas fait");

    const std::string dump = std::string(QV_TEST_SCRATCH_DIR) + "/vennic_server_messages.dump";
    VennicServerAPI::dumpLocalizedStrings(dump.c_str());
    std::ifstream in(dump);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("VennicNodeServer:InvalidNodeType=Type de noeud invalide\n"), std::string::npos);
    // This key is not in the loaded file, yet the dump lists it with its default, so the dump
    // covers more than the replaced texts.
    EXPECT_NE(all.find("VennicBaseServer:ServiceUnavailable=Service unavailable\n"), std::string::npos);
}

// A node server of the test's own, to take the instance away from the
// adapter and then leave none.
class BareNodeServer : public VennicNodeServerAPI {
public:
    bool getRootNode(VennicNodeId&) override { return false; }
    bool getParentNode(const VennicNodeId&, VennicNodeId&) override { return false; }
    bool destroyNode(const VennicNodeId&) override { return false; }
    bool getChildren(const VennicNodeId&, NodeInfoList&) override { return false; }
    bool getNodeType(const VennicNodeId&, int&, int&) override { return false; }
    bool getNodeTypeStr(const VennicNodeId&, std::string&) override { return false; }
    bool getDisplayName(const VennicNodeId&, std::string&) override
    {
        // The text set here is what the client reads after "error: " when the method returns
        // false.
        setLastError("No name here");
        return false;
    }
    bool allocateFrames(const VennicNodeId&, int, VennicClipFormat&, std::list<VennicFrameId>&) override
    {
        return false;
    }
    bool getFrames(const VennicNodeId&, std::list<VennicFrameId>&) override { return false; }
    bool getFramePaths(const VennicNodeId&, std::list<std::string>&) override { return false; }
    bool setFramePaths(const VennicNodeId&, const std::list<std::string>&, VennicClipFormat&) override
    {
        return false;
    }
    bool getClipFormat(const VennicNodeId&, VennicClipFormat&) override { return false; }
    bool getMetaData(const VennicNodeId&, const char*, const char*, int, std::string&) override { return false; }
    bool setMetaData(const VennicNodeId&, const char*, const char*) override { return false; }
    bool queryMetaDataSupport(const VennicNodeId&, std::vector<std::string>&) override { return false; }
};

TEST(VennicServerMessages, ServiceUnavailableComesInItsOrder)
{
    ToyPlugIn plugIn;
    // Held by pointer because the daemon has to go in the middle of the test, while the plug-in
    // and the caller live on.
    std::unique_ptr<ToyDaemon> daemon(new ToyDaemon(TestPort(1)));
    Caller caller(daemon->port());
    ASSERT_TRUE(caller.connected);
    {
        // Leaving this block destroys the instance without bringing the plug-in's adapter back;
        // the table below depends on that.
        BareNodeServer bare;  // now the instance
        EXPECT_EQ(caller.call("GetDisplayName", "x"), "error: No name here");
        // BareNodeServer overrides nothing for this call or the next, so 2 and the empty id are
        // defaults.
        EXPECT_EQ(caller.call("GetNbReadAheads", "x"), "2");
        EXPECT_EQ(caller.call("GetStreamId", "x"), "");
        // The extended type 7 is numeric and passes the type check, so the refusal comes from the
        // creation itself.
        EXPECT_EQ(caller.call("CreateNode", "root x 0 7 1 1 8 1 1 1 1 F 0 t m"), "error: Not implemented");
    }
    // No node server now: the node calls are unavailable, except that the
    // frame id calls check their arguments first; the plug-in queries do
    // not need a node server.
    const std::string noNode = attrs([](rcAttrStream& s) { s.addStringValue("X", "y"); });
    // Rows with bad arguments show which check runs first. CreateNode with scan 9 still answers
    // that the service is unavailable, whereas AllocateFrames reports the scan format for 9 and
    // gets as far as the missing server with 0.
    struct Case {
        const char* method;
        std::string argument;
        const char* reply;
    } cases[] = {
        {"GetRootNode", "", "error: Service unavailable"},
        {"GetParentNode", noNode, "error: Service unavailable"},
        {"CreateNode", "root x 0 7 1 1 8 1 1 1 1 F 9 t m", "error: Service unavailable"},
        {"GetChildren", "root", "error: Service unavailable"},
        {"GetMetaData", "root info \"\" 0", "error: Service unavailable"},
        {"GetFramesEx", noNode, "error: Invalid or missing parameters in request"},
        {"GetFrames", "root", "error: Service unavailable"},
        {"AllocateFrames", "root 1 1 1 8 1 1 1 1 F 9 t m", "error: Invalid scan format"},
        {"AllocateFrames", "root 1 1 1 8 1 1 1 1 F 0 t m", "error: Service unavailable"},
        {"QueryNodePlugInProduct", "", "ToyProduct"},
        {"QueryVersion", "", "2015 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(caller.call(c.method, c.argument), c.reply) << c.method;

    // Without a base server the base calls are unavailable too (the calls
    // stay registered on the context).
    daemon.reset();
    VennicDaemonInfo info;
    VennicServerContext context(TestPort(2), TestPort(2));
    {
        VennicBaseServerAPI base(info, context);
    }
    std::atomic<bool> done{false};
    std::thread loop([&] {
        while (!done) context.callIOHandler(false, 1);
    });
    Caller late(TestPort(2));
    ASSERT_TRUE(late.connected);
    EXPECT_EQ(late.call("Ping"), "error: Service unavailable");
    // Set before the cancel: a loop woken while done is still false would go back into
    // callIOHandler. The join must come before context and done leave scope, as the thread uses
    // both by reference.
    done = true;
    context.cancelCallIOHandler();
    loop.join();
}

TEST(VennicServerMessagesDeathTest, ChildListsOfDifferentLengthsStopTheProcess)
{
    // In this style the child runs the test binary anew up to the death statement, instead of
    // going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Uneven : ToyPlugIn {
        void getChildren(const char*, VennicStrList& ids, VennicStrList& names) override
        {
            ids.append("a");
            ids.append("b");
            names.append("A");
        }
    };
    // The plug-in is created inside the statement, so only the child process gets it as its
    // instance. Two ids against one name break the length check, whose text is matched on stderr;
    // the parentheses are escaped because the pattern is a regular expression.
    EXPECT_DEATH(
        {
            Uneven plugIn;
            VennicNodeInterface::NodeInfoList children;
            VennicNodeServerAPI::getInstance()->getChildren(VennicNodeId("root"), children);
        },
        "n == names.size\\(\\)");
}

}  // namespace
