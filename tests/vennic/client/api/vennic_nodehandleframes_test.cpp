// The node handle's frames against the test daemon (frame lists, paths,
// allocation and linking) and a frame-server stand-in on the default frame
// port (frame reads with read-ahead), inside network and mount namespaces.
#include <functional>
#include <memory>

#include "../../vennic_frame_peer.h"
#include "VennicFrameChannel.h"
#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"
#include "rcApi/rcAttrStream.h"
#include "vennic_node_fixture.h"

namespace {

// Drives a node handle against a test daemon that answers the list calls and a frame peer that
// logs reads and writes. The handle turns a frame index into an id through the daemon's list, then
// asks the peer for that id. It keeps a whole list for later use, so the tests count daemon calls
// to tell a kept answer from a new request. The version set on the daemon decides which calls the
// handle uses, and it has to be set along with the replies before the handle is first used.
std::vector<std::string> frameMethods()
{
    std::vector<std::string> m = vnode::nodeMethods();
    m.insert(m.end(), {"GetFrames", "GetFramesEx", "AllocateFrames", "AllocateFramesEx", "GetFramePaths",
                       "GetFramePathsEx", "SetFramePaths", "SetFramePathsEx"});
    return m;
}

class VennicNodeHandleFramesNetns : public vnode::NodeTest {};

}  // namespace

TEST(VennicNodeHandleFramesTest, InNamespace)
{
    // The tmpfs covers /var/tmp, so what the tests write there does not land in the directory
    // below it.
    vnetns::ExpectPassesInNamespace("VennicNodeHandleFramesNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && mount -t tmpfs tmpfs /var/tmp");
}

TEST_F(VennicNodeHandleFramesNetns, ReadAheadCoversTheFramesFromTheOneRead)
{
    auto d = daemon(0, frameMethods());
    // With this version the handle asks for its list through GetFramesEx; the 2.5 daemon in the
    // last test gets GetFrames.
    d->setVersion(2013, 1, 0, 6115);
    // Ten items of two bytes each: "f02 f1" is the end of f0, then the length 2 and f1.
    d->setReply("GetFramesEx", {true, "10 2 f02 f12 f22 f32 f42 f52 f62 f72 f82 f9", 0});
    d->setReply("GetNbReadAheads", {true, "3", 0});
    vframe::FramePeer peer(VennicRawDataClientConnection::DEFAULT_FRAME_PORT);
    ASSERT_TRUE(peer.ok());
    peer.setFrame("f8", "eight");
    VennicServerHandle server(idOf(0));
    VennicNodeHandle node(server, "clip");
    int n = 0;
    ASSERT_TRUE(node.getNumFrames(n)) << server.lastError();
    EXPECT_EQ(n, 10);
    char buffer[64] = {};
    ASSERT_TRUE(node.readFrame(8, buffer, sizeof(buffer), false)) << server.lastError();
    EXPECT_STREQ(buffer, "eight");
    // Three frames from index 8 would be 8, 9 and 10, but the list ends at 9, so two redirects go
    // out. Both come before the read itself.
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"ReadAheadRedirect f8 64 0", "ReadAheadRedirect f9 64 0",
                                                         "ReadFrame f8 64"}));
    peer.clearLog();
    // This read passes false like the first one, yet the log below must show a plain ReadFrame
    // with no redirect before it.
    ASSERT_TRUE(node.readFrame(0, buffer, sizeof(buffer), false));
    ASSERT_TRUE(node.readFrame(9, buffer, sizeof(buffer), true)) << "no read-ahead asked for";
    EXPECT_EQ(peer.requests(), (std::vector<std::string>{"ReadFrame f0 64", "ReadFrame f9 64"}));
    // Ten frames have the indexes 0 to 9, so 10 is the first one refused.
    EXPECT_FALSE(node.readFrame(10, buffer, sizeof(buffer), true));
    EXPECT_STREQ(server.lastError(), "Frame index out of range");
    EXPECT_FALSE(node.readFrame(-1, buffer, sizeof(buffer), true));
    ASSERT_TRUE(node.writeFrame(3, "new", 3));
    EXPECT_EQ(peer.frame("f3"), "new");
    EXPECT_EQ(d->calls("GetFramesEx").size(), 1u) << "the list is cached";

    // A huge count (beyond an int it is taken as the largest one) still
    // covers every frame from the one read to the last.
    for (const char* count : {"2147483647", "99999999999"}) {
        SCOPED_TRACE(count);
        d->setReply("GetNbReadAheads", {true, count, 0});
        // A new handle for each count, so that nothing kept by an earlier one can stand in for the
        // new reply. Adding 8 to 2147483647 would not fit in an int, so the end of the range
        // cannot come from such a plain sum.
        VennicNodeHandle fresh(server, "clip");
        peer.clearLog();
        ASSERT_TRUE(fresh.readFrame(8, buffer, sizeof(buffer), false)) << server.lastError();
        EXPECT_EQ(peer.requests(), (std::vector<std::string>{"ReadAheadRedirect f8 64 0",
                                                             "ReadAheadRedirect f9 64 0", "ReadFrame f8 64"}));
    }
}

TEST_F(VennicNodeHandleFramesNetns, AListTheReplyHeldOnlyInPartIsAnsweredButNotKept)
{
    auto d = daemon(0, frameMethods());
    d->setVersion(2013, 1, 0, 6115);
    Vennic::rcAttrStream kid;
    kid.addStringValue("Id", "id0");
    kid.addStringValue("Displ", "zero");
    // The child's stream is itself a value here, stored under its index "0" with its length in
    // front. The cut case appends a record "1" whose stated length runs past the end.
    Vennic::rcAttrStream children;
    children.addStringValue("0", kid.str());
    // The cut and the whole reply give the same count, so the count alone cannot show which one
    // was used; the number of calls does.
    struct Case {
        const char* method;
        std::string cut;  // the items before the fault are `count` long
        std::string whole;
        int count;
        const char* error;
        std::function<bool(VennicNodeHandle&, int&)> size;
    } cases[] = {
        // The second record states 400 bytes; the reply ends before.
        {"GetChildrenEx", children.str() + "1 400 " + kid.str(), children.str(), 1, "Invalid children list",
         [](VennicNodeHandle& n, int& c) { return n.getNumChildren(c); }},
        // Three frames announced, two there.
        {"GetFramesEx", "3 2 f02 f1", "2 2 f02 f1", 2, "Invalid frame list",
         [](VennicNodeHandle& n, int& c) { return n.getNumFrames(c); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        // The daemon outlives each round, so its log is emptied to make the call count below start
        // at zero.
        d->clearCalls();
        d->setReply(c.method, {true, c.cut, 0});
        VennicServerHandle server(idOf(0));
        VennicNodeHandle node(server, "clip");
        // No valid count is -1, so a value left untouched would be noticed.
        int n = -1;
        ASSERT_TRUE(c.size(node, n)) << server.lastError();
        EXPECT_EQ(n, c.count);
        // The partial answer is a success with an error text beside it, not a failed call.
        EXPECT_STREQ(server.lastError(), c.error);
        // Not kept: the next use asks again, and keeps a whole answer.
        d->setReply(c.method, {true, c.whole, 0});
        ASSERT_TRUE(c.size(node, n)) << server.lastError();
        EXPECT_EQ(n, c.count);
        ASSERT_TRUE(c.size(node, n));
        // Three uses but two calls: the cut reply, the whole reply, then the kept list.
        EXPECT_EQ(d->calls(c.method).size(), 2u);
    }
}

TEST_F(VennicNodeHandleFramesNetns, ListsAllocationAndLinkingFollowTheDaemonsRelease)
{
    auto d = daemon(0, frameMethods());
    d->setVersion(2, 5, 0, 0);
    d->setReply("GetFrames", {true, "a,b", 0});
    d->setReply("GetFramePaths", {true, "/p/a,/p/b", 0});
    d->setReply("AllocateFrames", {true, "", 0});
    VennicServerHandle server(idOf(0));
    VennicNodeHandle node(server, "clip");
    VennicStr path;
    ASSERT_TRUE(node.getFramePath(1, path)) << server.lastError();
    EXPECT_STREQ(path.c_str(), "/p/b");
    // Past the end, a path lookup succeeds with an empty text and overwrites "/p/b", unlike
    // readFrame, which fails. A negative index is still refused.
    ASSERT_TRUE(node.getFramePath(7, path));
    EXPECT_STREQ(path.c_str(), "");
    EXPECT_FALSE(node.getFramePath(-1, path));
    VennicStr links[] = {VennicStr("/m/1"), VennicStr("/m/2")};
    // The handle turns this down from the daemon's version, so no SetFramePaths call may show up
    // in the log.
    EXPECT_FALSE(node.setFramePaths(links, 2));
    EXPECT_STREQ(server.lastError(), "Server does not support linking to existing media files.");
    EXPECT_TRUE(d->calls("SetFramePaths").empty());

    VennicStr id;
    // This lookup makes the first GetFrames call; the paths above came from GetFramePaths.
    ASSERT_TRUE(node.getFrameId(1, id));
    EXPECT_STREQ(id.c_str(), "b");
    // A failed allocation leaves the list to be asked for again.
    d->setReply("AllocateFrames", {false, "no room", 0});
    EXPECT_FALSE(node.allocateFrames(2));
    int n = 0;
    // The kept a,b is dropped by the failed allocation, so this makes the second call.
    ASSERT_TRUE(node.getNumFrames(n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(d->calls("GetFrames").size(), 2u);
    d->setReply("AllocateFrames", {true, "c,d,e", 0});
    ASSERT_TRUE(node.allocateFrames(3));
    ASSERT_TRUE(node.getNumFrames(n));
    // Three, not five: the handle now holds just the ids from the reply, whereas the API's
    // allocateFrames appends to the caller's list.
    EXPECT_EQ(n, 3) << "answered from the allocation";
    EXPECT_EQ(d->calls("GetFrames").size(), 2u);
}
