// The node client's frame calls: the counted list form, the parameter
// texts, and the replies as a test daemon sends them (inside a network
// namespace).
#include <memory>

#include "VennicClientConnection.h"
#include "VennicNodeClientAPI.h"
#include "VennicStrList.h"
#include "rcApi/rcAttrStream.h"
#include "vennic_node_fixture.h"

namespace {

// Checks three layers of the node client's frame calls: the counted list text (a count, a blank,
// then each item as length, blank and bytes), the parameter texts built before sending, and live
// calls through a connection to a test daemon. In the live test the daemon is given its replies
// first. The calls then share one API object and one frame vector, so sizes and error texts depend
// on the order of the calls. The daemon's call log shows what was really sent.
std::string host()
{
    return getLocalHostName().c_str();
}

}  // namespace

TEST(VennicNodeFramesTest, CountedListsAreReadStrictly)
{
    // In "2 3 abc2 de" the first 2 is the count, "3 " takes "abc" and the next "2 " takes "de", so
    // items need no separator and may hold blanks. A count that differs from the items read gives
    // false, but those items are still handed back.
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> items;
    } cases[] = {
        {"2 3 abc2 de", true, {"abc", "de"}},
        {"1 3 b c", true, {"b c"}},
        {"1 5 ab", true, {"ab"}},                    // a short last item
        {"2 3 abc5 de", true, {"abc", "de"}},        // a short last item, count matches
        {"0 ", false, {}},                           // count 0
        {"3 1 a1 b", false, {"a", "b"}},             // fewer items than counted
        {"1 1 a1 b", false, {"a", "b"}},             // more items than counted
        {"2 -1 a1 b", false, {}},                    // a negative length
        {"2 0 1 b", false, {}},                      // a length of 0
        {"2 x a1 b", false, {}},                     // not a number
        {"+2 1 a1 b", false, {}},                    // digits only
        {"2 1a", false, {}},                         // no blank after the length
        {"2", false, {}},                            // no blank at all
        {"-5 1 a", false, {}},                       // a negative count
        {"99999999999 1 a", false, {"a"}},           // a count far beyond the text
    };
    for (const Case& c : cases) {
        // Starting from a stale entry shows that the list is replaced even when the text is
        // refused.
        std::vector<std::string> items{"stale"};
        EXPECT_EQ(splitStrList(c.text, items), c.ok) << c.text;
        EXPECT_EQ(items, c.items) << c.text;
    }
    std::vector<std::string> back;
    // The blank inside an item and the three-digit length of the last one must survive the trip
    // there and back.
    std::vector<std::string> list{"a", "b c", std::string(300, 'z')};
    EXPECT_EQ(joinStrList({"a", "b c"}), "2 1 a3 b c");
    EXPECT_TRUE(splitStrList(joinStrList(list), back));
    EXPECT_EQ(back, list);
    // An empty list is written as "0 ", which the table above reads as a failure, so it does not
    // make the round trip.
    EXPECT_EQ(joinStrList({}), "0 ");
}

// The library (and so this host's name) is started by the fixture.
class VennicNodeFramesNetns : public vnode::NodeTest {};

TEST_F(VennicNodeFramesNetns, ParameterTexts)
{
    // The format's text comes from the function that appends it, so the checks below pin only what
    // stands before it.
    VennicClipFormat fmt;
    std::string fmtText;
    VennicNodeClientAPI::appendClipFormatText(fmt, fmtText);
    EXPECT_EQ(VennicNodeClientAPI::allocateFramesParams(VennicNodeId("n1"), 3, fmt), "n1 3 " + fmtText);
    EXPECT_EQ(VennicNodeClientAPI::getFramePathsParams(VennicNodeId("a b")),
              "\"a b\" " + host() + " 2 \"unknown\"");
    // No paths leave an empty place in the text, which shows as two blanks after the id.
    EXPECT_EQ(VennicNodeClientAPI::setFramePathsParams(VennicNodeId("n"), {}, fmt),
              "n  " + host() + " 2 unknown " + fmtText);
    EXPECT_EQ(VennicNodeClientAPI::setFramePathsParams(VennicNodeId("n"), {"/a", "/b"}, fmt),
              "n /a,/b " + host() + " 2 unknown " + fmtText);

    std::vector<std::string> two{"a", "b c"};
    // The Ex form packs named attributes instead: the comma in the id passes unchanged, and the
    // paths travel as one counted list.
    Vennic::rcAttrStream s(VennicNodeClientAPI::framesExParams("SetFramePathsEx", VennicNodeId("p,q"), 0, &two, &fmt));
    std::string v;
    ASSERT_TRUE(s.getStringValue("Paths", v));
    EXPECT_EQ(v, "2 1 a3 b c");
    ASSERT_TRUE(s.getStringValue("Parent", v));
    EXPECT_EQ(v, "p,q");
    int n = 0;
    // The id now stands under Node, not under Parent as for SetFramePathsEx, so the attribute's
    // name depends on the method.
    Vennic::rcAttrStream a(VennicNodeClientAPI::framesExParams("AllocateFramesEx", VennicNodeId("n"), 4, nullptr, &fmt));
    ASSERT_TRUE(a.getIntValue("NumFrames", n));
    EXPECT_EQ(n, 4);
    ASSERT_TRUE(a.getStringValue("Node", v));
    EXPECT_TRUE(a.getStringValue("Fmt", v));
}

TEST(VennicNodeFramesTest, InNamespace)
{
    // The pattern has to match the fixture's name: a renamed fixture would no longer be selected.
    vnetns::ExpectPassesInNamespace("VennicNodeFramesNetns.*", vnetns::loopbackSetup());
}

TEST_F(VennicNodeFramesNetns, RepliesFillTheListsAsEachCallSays)
{
    auto d = daemon(0, {"GetFrames", "GetFramesEx", "AllocateFrames", "AllocateFramesEx", "GetFramePaths",
                        "GetFramePathsEx", "SetFramePaths", "SetFramePathsEx"});
    d->setReply("GetFrames", {true, "f1,f2,f3", 0});
    d->setReply("AllocateFrames", {true, "n1,n2", 0});
    d->setReply("GetFramePathsEx", {true, "0 ", 0});
    d->setReply("GetFramesEx", {true, "2 2 x12 x2", 0});
    d->setReply("AllocateFramesEx", {true, "3 1 a", 0});
    VennicClientConnection c(idOf(0));
    VennicNodeClientAPI api(&c);
    std::vector<VennicFrameId> frames{VennicFrameId("old")};
    ASSERT_TRUE(api.getFrames(VennicNodeId("n"), frames)) << api.lastError();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_STREQ(frames[2].id(), "f3");
    // getFrames replaced the old entry with three ids, while allocateFrames adds to what is there:
    // 3 + 2 = 5.
    ASSERT_TRUE(api.allocateFrames(VennicNodeId("n"), 2, VennicClipFormat(), frames));
    ASSERT_EQ(frames.size(), 5u) << "appended";
    EXPECT_STREQ(frames[4].id(), "n2");
    ASSERT_TRUE(api.getFramesEx(VennicNodeId("n,1"), frames)) << "raw id, no comma check";
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_STREQ(frames[0].id(), "x1");

    // Cleared so that the message found below can only come from the next call.
    api.setLastError("");
    // Two frames plus the one item in "3 1 a" give three. The call returns true even for a cut
    // list, so a caller learns of missing ids only from lastListCut() or lastError().
    ASSERT_TRUE(api.allocateFramesEx(VennicNodeId("n"), 3, VennicClipFormat(), frames));
    EXPECT_EQ(frames.size(), 3u) << "the item read before the failure is kept";
    EXPECT_EQ(api.lastError(), "Invalid frame list");
    EXPECT_TRUE(api.lastListCut());

    // The list reader refuses a count of 0, yet the call succeeds here too; the stale entry is
    // gone and the error text is set.
    std::vector<std::string> paths{"stale"};
    EXPECT_TRUE(api.getFramePathsEx(VennicNodeId("n"), paths));
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(api.lastError(), "Invalid file list");
    EXPECT_TRUE(api.lastListCut());
    ASSERT_TRUE(api.getFramesEx(VennicNodeId("n"), frames));
    EXPECT_FALSE(api.lastListCut()) << "every call starts whole";

    // Refused before anything is sent.
    EXPECT_FALSE(api.setFramePaths(VennicNodeId("n"), {"/ok", "/with blank"}, VennicClipFormat()));
    // The plain form joins paths with commas, so this one path would read as two.
    EXPECT_FALSE(api.setFramePaths(VennicNodeId("n"), {"/a,b"}, VennicClipFormat()));
    EXPECT_FALSE(api.getFrames(VennicNodeId("a,b"), frames));
    EXPECT_EQ(api.lastError(), "Invalid node id: 'a,b'.");
    EXPECT_TRUE(d->calls("SetFramePaths").empty());
    // The one call is the first getFrames; the refused id never reached the daemon.
    EXPECT_EQ(d->calls("GetFrames").size(), 1u);
    ASSERT_TRUE(api.setFramePaths(VennicNodeId("n"), {"/a", "/b"}, VennicClipFormat()));
    ASSERT_EQ(d->calls("SetFramePaths").size(), 1u);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // host and format open.
    EXPECT_EQ(d->calls("SetFramePaths")[0].params.rfind("n /a,/b ", 0), 0u);
}
