// The node client's calls and the path translation base calls against the
// test daemon: every parameter text against the golden table, the refusals
// made before sending, and the readers of each reply form.
#include <clocale>
#include <functional>
#include <memory>

#include "VennicBaseClientAPI.h"
#include "VennicNodeClientAPI.h"
#include "rcApi/rcAttrStream.h"
#include "vennic_node_fixture.h"

using vtest::TestDaemon;

namespace {

// Fixture of the call tests. SetUp starts the daemon in slot 0 and opens one connection to it,
// which node_ and base_ share. A test sets the daemon's reply with setReply, makes a call through
// one of the two clients, then reads the calls the daemon recorded. Tests that need pieces start a
// second daemon beside it with pieceDaemon and make their own connection and client for slot 1.
class VennicNodeCallsNetns : public vnode::NodeTest {
protected:
    void SetUp() override
    {
        vnode::NodeTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns only from that function, so it has
        // to be asked for here; going on would start a daemon for a test that is not going to run.
        if (IsSkipped() || HasFatalFailure()) return;
        d_ = nodeDaemon();
        // Both clients are given the bare pointer to this connection and do not own it, so it has
        // to exist before them and outlast them.
        conn_ = std::make_unique<VennicClientConnection>(idOf(0));
        node_ = std::make_unique<VennicNodeClientAPI>(conn_.get());
        base_ = std::make_unique<VennicBaseClientAPI>(conn_.get());
    }
    // Takes things down in the reverse of the order in SetUp: the clients point at the connection,
    // so they go first, and the daemon goes once nothing is connected to it. The base TearDown
    // comes last, as the base SetUp came first. After a SetUp that returned early the pointers are
    // null and each reset does nothing.
    void TearDown() override
    {
        base_.reset();
        node_.reset();
        conn_.reset();
        d_.reset();
        vnode::NodeTest::TearDown();
    }

    // A second daemon (slot 1) that serves "GetMetaDataPiece" as well.
    std::unique_ptr<TestDaemon> pieceDaemon()
    {
        // Starts from the list the slot 0 daemon serves, so the two daemons differ in this one
        // method, and a different result between them comes from the piece call being there or
        // not.
        std::vector<std::string> methods = vnode::nodeMethods();
        methods.push_back("GetMetaDataPiece");
        return daemon(1, methods);
    }

    // The order of these members matters too: C++ destroys them from the last to the first, so
    // even without TearDown the clients would go before the connection and the connection before
    // the daemon.
    std::unique_ptr<TestDaemon> d_;
    std::unique_ptr<VennicClientConnection> conn_;
    std::unique_ptr<VennicNodeClientAPI> node_;
    std::unique_ptr<VennicBaseClientAPI> base_;
};

// A format with no field left to chance, used as the input of the create calls and as the filled
// target that a reply has to overwrite. The buffer size agrees with the rest: 720 * 486 pixels * 3
// bytes = 1049760. The two ratios have no short decimal form, so they show how floats are written,
// and the metadata holds a quote, a line break and a backslash to show how text is escaped.
VennicClipFormat sampleFormat()
{
    VennicClipFormat f;
    f.setWidth(720);
    f.setHeight(486);
    f.setBitsPerPixel(24);
    f.setNumChannels(3);
    f.setFrameBufferSize(1049760);
    f.setFrameAspectRatio(4.0f / 3.0f);
    f.setFrameRate(30000.0f / 1001.0f);
    f.setFormatTag("yuv");
    f.setScanFormat(1);
    f.setMetaDataTag("tag");
    f.setMetaData("say \"hi\"\n\\path");
    return f;
}

}  // namespace

TEST(VennicNodeCallsTest, InNamespace)
{
    // The pattern picks the tests by the name of the fixture class. If the class is renamed, the
    // pattern has to follow, or it selects none of them.
    vnetns::ExpectPassesInNamespace("VennicNodeCallsNetns.*", vnetns::loopbackSetup());
}

// Runs one client call per case and compares the method and the parameter text the daemon recorded
// with the row of the same name in the golden table. What the calls return in their outputs is not
// looked at here; the reply tests further down do that.
TEST_F(VennicNodeCallsNetns, EveryParameterTextMatchesTheGoldenTable)
{
    using Node = VennicNodeClientAPI;
    VennicClipFormat f = sampleFormat();
    VennicNodeId out;
    std::string s;
    int a = 0, b = 0;
    VennicStr vs;
    std::vector<std::string> names;
    VennicNodeInterface::NodeInfoList kids;
    VennicStrList paths, translated;
    paths.append("/a/b");
    paths.append("/c d");
    VennicNodeId renamed("n1");

    // The first member is the key of the row in node_call_params.txt, so a new case needs a new
    // row there. The lambdas write to the shared locals above by reference, which is fine as the
    // cases run one after the other. The translate cases ignore the node client they are handed
    // and go through base_.
    const std::vector<std::pair<std::string, std::function<bool(Node&)>>> cases = {
        {"token-plain", [&](Node& n) { return n.getChildren("n1", kids); }},
        {"token-blank", [&](Node& n) { return n.getChildren("my node", kids); }},
        {"token-quote", [&](Node& n) { return n.destroyNode("a\"b"); }},
        {"token-backslash", [&](Node& n) { return n.destroyNode("a\\b"); }},
        {"token-empty", [&](Node& n) { return n.destroyNode(""); }},
        {"token-comma-unchecked", [&](Node& n) { return n.getNodeTypeStr("a,b", s); }},
        {"raw-children-ex", [&](Node& n) { return n.getChildrenEx("my node", kids); }},
        {"raw-display-name-ex", [&](Node& n) { return n.getDisplayNameEx("my \"node\"", s); }},
        {"display-name", [&](Node& n) { return n.getDisplayName("my node", s); }},
        {"node-type", [&](Node& n) { return n.getNodeType("x y", a, b); }},
        {"read-aheads", [&](Node& n) { return n.getNbReadAheads("n1", a); }},
        {"stream-id", [&](Node& n) { return n.getStreamId("n1", vs); }},
        {"clip-format", [&](Node& n) { return n.getClipFormat("c\\d", f); }},
        {"metadata-support", [&](Node& n) { return n.queryMetaDataSupport("n1", names); }},
        {"root", [&](Node& n) { return n.getRootNode(out); }},
        {"storage-id", [&](Node& n) { return n.getStorageId(s); }},
        {"plugin-version", [&](Node& n) { return n.queryNodePlugInVersion(a, b); }},
        {"plugin-product", [&](Node& n) { return n.queryNodePlugInProduct(s); }},
        {"plugin-vendor", [&](Node& n) { return n.queryNodePlugInVendor(s); }},
        {"parent", [&](Node& n) { return n.getParentNode("a b", out); }},
        {"rename", [&](Node& n) { return n.renameNode(renamed, "new name"); }},
        {"create", [&](Node& n) { return n.createNode("p 1", "Job \"one\"", 1, "JOB", sampleFormat(), out); }},
        {"create-ex", [&](Node& n) { return n.createNodeEx("p 1", "Job \"one\"", 1, "JOB", sampleFormat(), out); }},
        {"create-ex-no-type",
         [&](Node& n) { return n.createNodeEx("p1", "Job", 0, "", VennicClipFormat(), out); }},
        {"metadata-null-filter", [&](Node& n) { return n.getMetaData("n1", "info", nullptr, 1, s); }},
        {"metadata-empty-filter", [&](Node& n) { return n.getMetaData("n1", "info", "", 1, s); }},
        {"metadata-filter-blank", [&](Node& n) { return n.getMetaData("n1", "info", "a b", -3, s); }},
        {"metadata-filter-quote", [&](Node& n) { return n.getMetaData("n 1", "xmlDetails", "a\"b", 0, s); }},
        {"metadata-filter-backslash", [&](Node& n) { return n.getMetaData("n1", "state", "a\\b", 2, s); }},
        {"set-metadata",
         [&](Node& n) { return n.setMetaData("n1", "xmlDetails", "<job name=\"a b\">C:\\tmp\n  x</job>"); }},
        {"set-metadata-empty", [&](Node& n) { return n.setMetaData("n1", "info", ""); }},
        {"set-metadata-null", [&](Node& n) { return n.setMetaData("n1", "info", nullptr); }},
        {"translate",
         [&](Node&) { return base_->TranslatePaths(paths, translated, "alpha", "beta", 2, 3); }},
        {"translate-empty",
         [&](Node&) { return base_->TranslatePaths(VennicStrList(), translated, "alpha", "beta", 2, 3); }},
    };

    auto golden = vnode::readGolden("node_call_params.txt");
    // This count and the lookup in the loop tie the two tables together: a row without a case
    // fails here, a case without a row fails at the find.
    ASSERT_EQ(golden.size(), cases.size()) << "one row per case, no row left over";
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        auto row = golden.find(name);
        // Has to be the fatal form, since the row is dereferenced below.
        ASSERT_NE(row, golden.end());
        // The daemon's record grows with each call, so it is emptied to leave the calls of this
        // case alone in it.
        d_->clearCalls();
        EXPECT_TRUE(run(*node_)) << node_->lastError() << base_->lastError();
        auto calls = d_->calls();
        // The connection may ask for GetDaemonInfo beside the call under test, so those are taken
        // off the count; exactly one other call must remain. It also ensures that back() has an
        // element to read, and that element must be the call under test, not a GetDaemonInfo after
        // it.
        ASSERT_EQ(calls.size() - d_->calls("GetDaemonInfo").size(), 1u);
        EXPECT_EQ(calls.back().method, row->second.method);
        EXPECT_EQ(calls.back().params, row->second.text);
    }
}

// Each case passes an argument the client has to turn down by itself. The outputs are filled with
// known values first, so that a refusal which cleared or overwrote them would show at the end.
TEST_F(VennicNodeCallsNetns, RefusalsSendNothingAndKeepTheOutputs)
{
    VennicNodeInterface::NodeInfoList kids = {{"keep", "k1"}};
    VennicNodeId out("unchanged");
    std::string s = "before";
    VennicStrList paths, translated;
    translated.append("kept");
    // One refused call with the exact error text it must leave. The flag base tells which client
    // made the call and so whose lastError is compared, as the two keep their errors apart.
    struct Case {
        const char* name;
        std::function<bool()> run;
        std::string error;
        bool base;
    };
    // Puts a good path in front of the bad one, so a check that looked at the first path alone
    // would let the list through.
    auto withPath = [&](const char* p) {
        VennicStrList l;
        l.append("/ok");
        l.append(p);
        return l;
    };
    // The host cases pass the empty list paths, so the host is the one thing that can be refused.
    // In the first of them both hosts are empty and the source is named, which fixes the order of
    // the two checks. An empty or null host gives the bare sentence, a host with a bad character
    // is quoted after it, and a null stream name is shown as an empty one.
    const std::vector<Case> cases = {
        {"children comma", [&] { return node_->getChildren("a,b", kids); }, "Invalid node id: 'a,b'.", false},
        {"create comma",
         [&] { return node_->createNode("p,1", "x", 1, "JOB", VennicClipFormat(), out); },
         "Invalid node id: 'p,1'.", false},
        {"display name comma", [&] { return node_->getDisplayName("a,b", s); }, "Invalid node id: 'a,b'.", false},
        {"get stream blank", [&] { return node_->getMetaData("n1", "in fo", "", 1, s); },
         "Invalid metadata stream name: 'in fo'.", false},
        {"set stream quote", [&] { return node_->setMetaData("n1", "a\"b", "x"); },
         "Invalid metadata stream name: 'a\"b'.", false},
        {"set stream backslash", [&] { return node_->setMetaData("n1", "a\\b", "x"); },
         "Invalid metadata stream name: 'a\\b'.", false},
        {"set stream line break", [&] { return node_->setMetaData("n1", "a\nb", "x"); },
         "Invalid metadata stream name: 'a\nb'.", false},
        {"get stream null", [&] { return node_->getMetaData("n1", nullptr, "", 1, s); },
         "Invalid metadata stream name: ''.", false},
        {"empty source host", [&] { return base_->TranslatePaths(paths, translated, "", "", 2, 3); },
         "Invalid source host name given", true},
        {"null destination host", [&] { return base_->TranslatePaths(paths, translated, "a", nullptr, 2, 3); },
         "Invalid destination host name given", true},
        {"source host quote", [&] { return base_->TranslatePaths(paths, translated, "a\"b", "c", 2, 3); },
         "Invalid source host name given: 'a\"b'", true},
        {"destination host quote", [&] { return base_->TranslatePaths(paths, translated, "a", "c\"", 2, 3); },
         "Invalid destination host name given: 'c\"'", true},
        {"path quote",
         [&] { return base_->TranslatePaths(withPath("/x\"y"), translated, "a", "b", 2, 3); },
         "Invalid path given: '/x\"y'", true},
        {"path comma",
         [&] { return base_->TranslatePaths(withPath("/x,y"), translated, "a", "b", 2, 3); },
         "Invalid path given: '/x,y'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.run());
        EXPECT_EQ(c.base ? base_->lastError() : node_->lastError(), c.error);
    }
    // Not even GetDaemonInfo may appear here: a refusal comes before the daemon is spoken to. The
    // front() in the message is evaluated when the check has failed, and then the list is not
    // empty.
    EXPECT_TRUE(d_->calls().empty()) << d_->calls().front().method;
    EXPECT_EQ(kids.size(), 1u);
    EXPECT_STREQ(out.id(), "unchanged");
    ASSERT_EQ(translated.size(), 1u);
    EXPECT_STREQ(translated[0], "kept");
}

// The extended type is the number 7 here, where the other create tests pass a text such as "JOB".
// Going through the interface reference reaches the form of createNode that takes a number. It
// fails without a call and without a text of its own, which is why the earlier error must still be
// there.
TEST_F(VennicNodeCallsNetns, NumericExtendedTypeThroughTheInterfaceSendsNothing)
{
    node_->setLastError("earlier");
    VennicNodeInterface& iface = *node_;
    VennicNodeId out;
    EXPECT_FALSE(iface.createNode("p", "x", 1, 7, VennicClipFormat(), out));
    EXPECT_EQ(node_->lastError(), "earlier");
    EXPECT_TRUE(d_->calls().empty());
}

// GetChildren answers with one flat comma list of id, name, id, name. The client's list has the
// pair the other way round, display name first, so "a,b,c,d" becomes {b, a}, {d, c}.
TEST_F(VennicNodeCallsNetns, ChildrenReplies)
{
    using L = VennicNodeInterface::NodeInfoList;
    struct Case {
        const char* reply;
        L expected;
    };
    // An id left without a name at the end is dropped: "a,b,c" gives the one pair {b, a}. An empty
    // name between two commas is kept, so "a,,c,d" still pairs c with d. An empty reply is a
    // success with no children.
    const std::vector<Case> cases = {
        {"a,b,c,d", {{"b", "a"}, {"d", "c"}}},
        {"a,b,c", {{"b", "a"}}},
        {"a,,c,d", {{"", "a"}, {"d", "c"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        d_->setReply("GetChildren", {true, c.reply, 0});
        // The stale entry shows that a success replaces the list instead of adding to it, also
        // when the reply is empty.
        L kids = {{"stale", "s"}};
        EXPECT_TRUE(node_->getChildren("n1", kids));
        EXPECT_EQ(kids, c.expected);
    }
    // With a failed reply the text is the daemon's reason, and it must arrive in lastError
    // unchanged.
    d_->setReply("GetChildren", {false, "No such node: n1", 0});
    L kids = {{"stale", "s"}};
    EXPECT_FALSE(node_->getChildren("n1", kids));
    EXPECT_EQ(node_->lastError(), "No such node: n1");
    EXPECT_EQ(kids.size(), 1u) << "a failed call leaves the list";
    // A success does not clear the last error.
    d_->setReply("GetChildren", {true, "", 0});
    EXPECT_TRUE(node_->getChildren("n1", kids));
    EXPECT_EQ(node_->lastError(), "No such node: n1");
}

// GetChildrenEx answers with an attribute stream whose records are named "0", "1" and so on, each
// holding a stream of its own with Id and Displ. The two ways it can go wrong end differently: a
// complete record that lacks its name makes the call fail, while a reply that ends inside a record
// gives a success marked as cut.
TEST_F(VennicNodeCallsNetns, ChildrenExStopsAtARecordWithoutDisplayNameOrRunningPastTheReply)
{
    // A null leaves the attribute out, an empty text writes it with no content. The reader must
    // tell these apart: a missing Displ is an error, an empty one is a child with an empty name.
    auto child = [](const char* id, const char* displ) {
        Vennic::rcAttrStream s;
        if (id) s.addStringValue("Id", id);
        if (displ) s.addStringValue("Displ", displ);
        return s.str();
    };
    // Record 1 has no Displ, so reading stops there: the child of record 0 is already in the list
    // and stays, and record 2 is not reached although it is well formed.
    Vennic::rcAttrStream reply;
    reply.addStringValue("0", child("id0", "zero"));
    reply.addStringValue("1", child("id1", nullptr));
    reply.addStringValue("2", child("id2", "two"));
    d_->setReply("GetChildrenEx", {true, reply.str(), 0});
    VennicNodeInterface::NodeInfoList kids;
    EXPECT_FALSE(node_->getChildrenEx("n1", kids));
    EXPECT_EQ(node_->lastError(), "Invalid children list");
    EXPECT_EQ(kids, (VennicNodeInterface::NodeInfoList{{"zero", "id0"}}));
    EXPECT_FALSE(node_->lastListCut());

    // A record stating more than the reply holds ends the list: the call
    // answers with the children before it and says the list is cut.
    Vennic::rcAttrStream first;
    first.addStringValue("0", child("id0", "zero"));
    // The second record is written by hand, because addStringValue would state the true length. It
    // announces 400 bytes, while the child text behind it is much shorter.
    d_->setReply("GetChildrenEx", {true, first.str() + "1 400 " + child("id1", "one"), 0});
    // The call above left the very same error text. Without clearing it the check below could pass
    // on the old one.
    node_->setLastError("");
    kids.clear();
    EXPECT_TRUE(node_->getChildrenEx("n1", kids));
    EXPECT_EQ(node_->lastError(), "Invalid children list");
    EXPECT_TRUE(node_->lastListCut());
    EXPECT_EQ(kids, (VennicNodeInterface::NodeInfoList{{"zero", "id0"}}));

    // The nested form carries what the flat list cannot: a comma in a name and a blank in an id.
    // The list still holds a child from the read before, which has to be replaced, and the cut
    // mark of that read has to be taken back.
    Vennic::rcAttrStream good;
    good.addStringValue("0", child("a b", "with, comma"));
    good.addStringValue("1", child("c", ""));
    d_->setReply("GetChildrenEx", {true, good.str(), 0});
    EXPECT_TRUE(node_->getChildrenEx("n1", kids));
    EXPECT_EQ(kids, (VennicNodeInterface::NodeInfoList{{"with, comma", "a b"}, {"", "c"}}));
    EXPECT_FALSE(node_->lastListCut());
}

// The reply is one line of fields parted by blanks: width, height, bits per pixel, channels,
// buffer size, aspect ratio, frame rate, format tag, scan format, metadata tag. What follows is
// the metadata, which may itself hold blanks and line breaks.
TEST_F(VennicNodeCallsNetns, ClipFormatRepliesAreReadWithinBounds)
{
    // Both texts are longer than what the format keeps, 255 bytes for a tag and 4095 for the
    // metadata, so the cases that use them show where each is cut.
    const std::string tag300(300, 't');
    const std::string meta5000 = "m" + std::string(4998, 'x') + "z";
    struct Case {
        const char* name;
        std::string reply;
        std::function<void(const VennicClipFormat&)> check;
    };
    // A fresh format gives the values to expect in fields a reply does not reach, so the checks
    // need not repeat the default numbers.
    const VennicClipFormat def;
    const std::vector<Case> cases = {
        {"full", "720 486 24 3 1049760 1.33333 29.97 yuv 1 tag  lead kept \n trail ",
         [](const VennicClipFormat& f) {
             EXPECT_EQ(f.width(), 720);
             EXPECT_EQ(f.height(), 486);
             EXPECT_EQ(f.frameBufferSize(), 1049760);
             EXPECT_FLOAT_EQ(f.frameAspectRatio(), 1.33333f);
             EXPECT_FLOAT_EQ(f.frameRate(), 29.97f);
             EXPECT_STREQ(f.formatTag(), "yuv");
             EXPECT_EQ(f.scanFormat(), 1);
             EXPECT_STREQ(f.metaDataTag(), "tag");
             EXPECT_STREQ(f.metaData(), "lead kept \n trail ") << "leading blanks go, the rest stays";
         }},
        {"empty metadata", "1 2 8 1 4 1 25 mono 0 none ",
         [](const VennicClipFormat& f) {
             EXPECT_STREQ(f.metaDataTag(), "none");
             EXPECT_STREQ(f.metaData(), "");
         }},
        {"short", "640 480 32",
         [&](const VennicClipFormat& f) {
             // Three numbers fill width, height and bits per pixel, and the reply ends there. The
             // number of channels is the first field to fall back to its default, not to the 3 of
             // the sample format.
             EXPECT_EQ(f.width(), 640);
             EXPECT_EQ(f.bitsPerPixel(), 32);
             EXPECT_EQ(f.numChannels(), def.numChannels()) << "fields not reached keep the defaults";
             EXPECT_FLOAT_EQ(f.frameRate(), def.frameRate());
             EXPECT_STREQ(f.formatTag(), "");
             EXPECT_STREQ(f.metaData(), "");
         }},
        {"empty", "",
         [&](const VennicClipFormat& f) {
             EXPECT_EQ(f.width(), def.width());
             EXPECT_EQ(f.height(), def.height());
             EXPECT_STREQ(f.metaData(), "");
         }},
        {"300-byte tag", "1 2 3 4 5 1 25 " + tag300 + " 2 " + tag300 + " data",
         [&](const VennicClipFormat& f) {
             // 255 of the 300 bytes are kept. The other 45 must be skipped up to the next blank,
             // or they would be taken where the scan format 2 is expected and shift the fields
             // after it.
             EXPECT_EQ(std::string(f.formatTag()), tag300.substr(0, 255));
             EXPECT_EQ(f.scanFormat(), 2) << "the rest of a long tag is passed, not read as the next field";
             EXPECT_EQ(std::string(f.metaDataTag()), tag300.substr(0, 255));
             EXPECT_STREQ(f.metaData(), "data");
         }},
        {"5000 bytes of metadata", "1 2 3 4 5 1 25 yuv 0 xml " + meta5000,
         [&](const VennicClipFormat& f) { EXPECT_EQ(std::string(f.metaData()), meta5000.substr(0, 4095)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d_->setReply("GetClipFormat", {true, c.reply, 0});
        VennicClipFormat f = sampleFormat();  // every field is replaced
        ASSERT_TRUE(node_->getClipFormat("n1", f));
        c.check(f);
    }
    d_->setReply("GetClipFormat", {false, "gone", 0});
    VennicClipFormat f = sampleFormat();
    EXPECT_FALSE(node_->getClipFormat("n1", f));
    EXPECT_EQ(f.width(), 720) << "a failed call leaves the format";
}

// A reply with n commas gives n + 1 names, empty ones included: ",info,state" has two commas and
// gives three names, the first empty. The empty reply is the exception and gives no name at all,
// not a single empty one.
TEST_F(VennicNodeCallsNetns, MetaDataSupportSplitsAtEveryComma)
{
    using V = std::vector<std::string>;
    const std::vector<std::pair<const char*, V>> cases = {
        {"info", {"info"}},
        {"", {}},
        {",info,state", {"", "info", "state"}},
        {"info,state,", {"info", "state", ""}},
        {"info,,state", {"info", "", "state"}},
    };
    for (const auto& [reply, expected] : cases) {
        SCOPED_TRACE(reply);
        d_->setReply("QueryMetaDataSupport", {true, reply, 0});
        V names = {"old"};
        EXPECT_TRUE(node_->queryMetaDataSupport("n1", names));
        EXPECT_EQ(names, expected);
    }
}

// A stream is read in pieces from a daemon that serves them: each reply
// names the next piece's cursor, 0 after the last, and the pieces are
// joined. A daemon of the time before pieces is read whole instead. A
// cursor that does not move on, or a reply of another form, fails the read
// at once rather than looping.
TEST_F(VennicNodeCallsNetns, MetaDataComesInPiecesOrWhole)
{
    // The daemon of the fixture serves no pieces: the call layer's answer
    // to an unknown method is remembered, and it is asked for whole
    // streams from then on.
    d_->setReply("GetMetaData", {true, "<info/>", 0});
    std::string text;
    // The second round shows that the client still reads whole streams after it has found the
    // piece method unknown, with one GetMetaData per read.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(node_->getMetaData("n1", "info", "", 1, text)) << node_->lastError();
        EXPECT_EQ(text, "<info/>");
    }
    ASSERT_EQ(d_->calls("GetMetaData").size(), 2u);
    // The two blanks in a row hold the place of the empty filter, so the number after them stays
    // the fourth parameter.
    EXPECT_EQ(d_->calls("GetMetaData")[0].params, "n1 info  1");
    EXPECT_EQ(d_->calls("GetMetaDataPiece").size(), 0u);

    // A new connection and client go with the second daemon, so nothing learned from the daemon in
    // slot 0 is carried into these reads.
    std::unique_ptr<TestDaemon> pieces = pieceDaemon();
    VennicClientConnection conn(idOf(1));
    VennicNodeClientAPI node(&conn);
    // The whole read is made to fail, so a client that fell back to it by mistake could not pass
    // the checks below.
    pieces->setReply("GetMetaData", {false, "No such stream", 0});

    // A daemon that names no version (of the time before versions), and
    // one that does.
    for (const char* reply : {"0 <tasks>\n</tasks>\n", "0:77 <tasks>\n</tasks>\n"}) {
        SCOPED_TRACE(reply);
        pieces->setReply("GetMetaDataPiece", {true, reply, 0});
        ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
        EXPECT_EQ(text, "<tasks>\n</tasks>\n");
        // The three numbers are the caller's 0, then the cursor and the version. A read begins
        // with both of these at 0, since no reply has named them yet. The cursor 0 in the reply
        // ends the read, so this first request is also its last.
        EXPECT_EQ(pieces->calls("GetMetaDataPiece").back().params, "7 tasks  0 0 0");
    }
    EXPECT_TRUE(pieces->calls("GetMetaData").empty());

    // The sink sees each piece; false from it ends the read.
    int seen = 0;
    // The sink counts to 1 and answers 1 > 5, which is false. The read fails although the reply
    // was the last piece already, so a false from the sink counts on the final piece as well.
    EXPECT_FALSE(node.readMetaData("7", "tasks", "", 0, [&](const std::string&) { return ++seen > 5; }));
    EXPECT_EQ(seen, 1);

    // A good reply is a cursor, optionally a colon and a version, one blank, then the text. The
    // list breaks each part in turn: no number, no blank, a sign, a blank in front, a number too
    // big for 64 bits, a version that is empty or not a number, a missing cursor, a second colon.
    // "3 abc" has the right form and fails for the cursor alone.
    const char* const bad[] = {"3 abc", "x abc", "abc",    "-1 a",  "",     " 0 a",
                               "99999999999999999999999 a", "1:x a", "1: a", ":1 a", "1:2:3 a"};
    for (const char* reply : bad) {
        SCOPED_TRACE(reply);
        pieces->setReply("GetMetaDataPiece", {true, reply, 0});
        // The record is not emptied between the replies, so the requests of one read are counted
        // as a difference.
        const size_t before = pieces->calls("GetMetaDataPiece").size();
        text = "kept";
        EXPECT_FALSE(node.getMetaData("7", "tasks", "", 0, text));
        EXPECT_EQ(node.lastError(), "Malformed reply to GetMetaDataPiece.");
        EXPECT_EQ(text, "kept");
        // "3 abc" is asked twice: the second answer does not move on.
        EXPECT_LE(pieces->calls("GetMetaDataPiece").size() - before, 2u);
    }
    // A refusal of the first piece, whatever its words (a daemon of the time
    // before pieces that words it otherwise, or a stream refused whole as
    // well): the whole stream is asked for, and its answer is the read's.
    pieces->setReply("GetMetaDataPiece", {false, "M\xC3\xA9thode inconnue : GetMetaDataPiece", 0});
    // GetMetaData still gives the failure set further up. Its text has to win over the refusal of
    // the piece, since the whole read was the last thing tried.
    EXPECT_FALSE(node.getMetaData("7", "tasks", "", 0, text));
    EXPECT_EQ(node.lastError(), "No such stream");
    pieces->setReply("GetMetaData", {true, "<whole/>", 0});
    ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
    EXPECT_EQ(text, "<whole/>");
    // Not remembered: the next read asks for pieces again.
    const size_t asked = pieces->calls("GetMetaDataPiece").size();
    pieces->setReply("GetMetaDataPiece", {true, "0:1 <p/>", 0});
    ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
    EXPECT_EQ(text, "<p/>");
    EXPECT_EQ(pieces->calls("GetMetaDataPiece").size(), asked + 1);
}

// Each piece after the first is asked with the cursor and the version the
// one before named (64-bit numbers). A later piece that the daemon refuses
// (the job changed) starts the read again, a bounded number of times; a
// reader that has handed its pieces on cannot start again and fails with
// the daemon's reason; no read joins pieces of two versions.
TEST_F(VennicNodeCallsNetns, AReadIsOneVersionOfTheStream)
{
    std::unique_ptr<TestDaemon> pieces = pieceDaemon();
    VennicClientConnection conn(idOf(1));
    VennicNodeClientAPI node(&conn);
    using Reply = TestDaemon::Reply;
    // What the daemon says when the version asked for is gone. It is kept in a variable because
    // its text is compared with lastError below.
    const Reply changed{false, "The job changed while its stream was read; read it again from its start", 0};

    // Queued replies are handed out one per request, in order. The first cursor is 2^32, which a
    // 32-bit reader would cut to 0 and take for the end of the stream after "abc". The second is
    // 2^64 - 1, the largest an unsigned 64-bit number holds, which a signed one could not.
    pieces->queueReplies("GetMetaDataPiece", {{true, "4294967296:7 abc", 0},
                                              {true, "18446744073709551615:7 def", 0},
                                              {true, "0:7 ghi", 0}});
    std::string text;
    ASSERT_TRUE(node.getMetaData("7", "xmlDetails", "", 0, text)) << node.lastError();
    EXPECT_EQ(text, "abcdefghi");
    std::vector<TestDaemon::Call> calls = pieces->calls("GetMetaDataPiece");
    ASSERT_EQ(calls.size(), 3u);
    // The cursor and the version 7 both come from the reply before; the first request could name
    // neither.
    EXPECT_EQ(calls[1].params, "7 xmlDetails  0 4294967296 7");
    EXPECT_EQ(calls[2].params, "7 xmlDetails  0 18446744073709551615 7");

    // Changed between two pieces: read again whole, of the new version.
    pieces->queueReplies("GetMetaDataPiece",
                         {{true, "3:7 abc", 0}, changed, {true, "3:8 ABC", 0}, {true, "0:8 DEF", 0}});
    ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
    // The "abc" of version 7 was dropped when the read began again. Had it been kept, the text
    // would be "abcABCDEF".
    EXPECT_EQ(text, "ABCDEF");

    // A daemon that names another version for a later piece without a
    // refusal is not believed either.
    pieces->queueReplies("GetMetaDataPiece",
                         {{true, "3:7 abc", 0}, {true, "0:9 xyz", 0}, {true, "3:9 ABC", 0}, {true, "0:9 DEF", 0}});
    ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
    // The second reply names version 9 after a piece of version 7. Its cursor 0 would have ended
    // the read with "abcxyz", but the change of version is noticed first, and the read begins
    // again and takes both pieces from version 9.
    EXPECT_EQ(text, "ABCDEF");

    // A reader of pieces as they come cannot take them back: it fails.
    pieces->queueReplies("GetMetaDataPiece", {{true, "3:7 abc", 0}, changed});
    std::string streamed;
    // The sink accepts each piece, so the failure can come only from the refusal of the second
    // one.
    EXPECT_FALSE(node.readMetaData("7", "tasks", "", 0, [&](const std::string& piece) {
        streamed += piece;
        return true;
    }));
    EXPECT_EQ(streamed, "abc");
    EXPECT_EQ(node.lastError(), changed.text);

    // A job that changes at every read: given up after the bounded restarts.
    std::vector<Reply> always;
    // The bound is inclusive because the first read is not a restart: with a limit of 3 there
    // would be 4 reads. Each uses two replies, a first piece with a version of its own and then
    // the refusal, which makes 8 in that example.
    for (int i = 0; i <= VennicNodeClientAPI::kReadRestarts; ++i) {
        always.push_back({true, "3:" + std::to_string(10 + i) + " abc", 0});
        always.push_back(changed);
    }
    pieces->queueReplies("GetMetaDataPiece", always);
    const size_t before = pieces->calls("GetMetaDataPiece").size();
    text = "kept";
    EXPECT_FALSE(node.getMetaData("7", "tasks", "", 0, text));
    EXPECT_EQ(text, "kept");
    // The number in the text counts the reads, so it is one above the number of restarts. A reader
    // with a sink gets the daemon's reason bare, as checked above; here it is put behind the
    // count.
    EXPECT_EQ(node.lastError(), "The stream changed " + std::to_string(VennicNodeClientAPI::kReadRestarts + 1) +
                                    " times while it was read: " + changed.text);
    // The requests equal the queued replies, so the client neither gave up early nor tried once
    // more after the last refusal.
    EXPECT_EQ(pieces->calls("GetMetaDataPiece").size() - before, always.size());
}

// The client joins no more of a stream than the limit it states, whether
// the daemon sends it in pieces or whole: a daemon cannot grow the client's
// memory without bound.
TEST_F(VennicNodeCallsNetns, AStreamBeyondTheClientsLimitIsRefused)
{
    std::unique_ptr<TestDaemon> pieces = pieceDaemon();
    VennicClientConnection conn(idOf(1));
    VennicNodeClientAPI node(&conn);
    EXPECT_EQ(node.maxStreamBytes(), VennicNodeClientAPI::kDefaultMaxStreamBytes);
    // A limit this small lets pieces of three bytes reach it exactly with the second and pass it
    // with the third.
    node.setMaxStreamBytes(6);
    std::string text;
    pieces->queueReplies("GetMetaDataPiece", {{true, "3:7 abc", 0}, {true, "0:7 def", 0}});
    // 3 + 3 bytes is the limit itself and is still accepted; only more than that is refused.
    ASSERT_TRUE(node.getMetaData("7", "tasks", "", 0, text)) << node.lastError();
    EXPECT_EQ(text, "abcdef");
    // An endless stream of pieces ends at the limit.
    pieces->queueReplies("GetMetaDataPiece", {{true, "3:7 abc", 0}, {true, "6:7 def", 0}, {true, "9:7 ghi", 0}});
    // This standing reply is for a request after the queue is used up. A client that went on past
    // the limit would get it and show up in the count below.
    pieces->setReply("GetMetaDataPiece", {true, "0:7 never", 0});
    text = "kept";
    EXPECT_FALSE(node.getMetaData("7", "tasks", "", 0, text));
    EXPECT_EQ(node.lastError(), "The stream is longer than this client takes (6 bytes).");
    EXPECT_EQ(text, "kept");
    // Two requests from the read that fitted and three from this one. The third piece brings the
    // sum to 9 bytes, and the read ends there without a fourth request and without beginning
    // again.
    EXPECT_EQ(pieces->calls("GetMetaDataPiece").size(), 5u);
    // Whole, from a daemon without pieces.
    d_->setReply("GetMetaData", {true, "1234567", 0});
    // The limit belongs to the client object, so this one needs its own. The reply has seven
    // bytes, one too many.
    node_->setMaxStreamBytes(6);
    EXPECT_FALSE(node_->getMetaData("7", "tasks", "", 0, text));
    EXPECT_EQ(node_->lastError(), "The stream is longer than this client takes (6 bytes).");
}

TEST_F(VennicNodeCallsNetns, PropertyReplies)
{
    d_->setReply("GetNodeType", {true, "0 5", 0});
    // Both start at a value the reply does not contain, so an output left alone would be seen.
    int flag = 9, type = 9;
    EXPECT_TRUE(node_->getNodeType("n", flag, type));
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(type, 5);
    d_->setReply("GetNodeType", {true, "1", 0});
    EXPECT_TRUE(node_->getNodeType("n", flag, type));
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(type, 5) << "a missing second number keeps the type";

    // The number is read from the front of the reply: leading blanks and a sign are accepted, text
    // after the digits is ignored, no digits at all give 0, and a value too big for an int stops
    // at 2147483647. None of these is an error.
    const std::vector<std::pair<const char*, int>> counts = {
        {"2", 2}, {"", 0}, {"12abc", 12}, {" -4", -4}, {"99999999999", 2147483647}};
    for (const auto& [reply, expected] : counts) {
        SCOPED_TRACE(reply);
        d_->setReply("GetNbReadAheads", {true, reply, 0});
        // Starts at -1 so that the 0 of the empty reply is known to have been written.
        int n = -1;
        EXPECT_TRUE(node_->getNbReadAheads("n", n));
        EXPECT_EQ(n, expected);
    }
    d_->setReply("QueryNodePlugInVersion", {true, "2015 0", 0});
    int major = 0, minor = 9;
    EXPECT_TRUE(node_->queryNodePlugInVersion(major, minor));
    EXPECT_EQ(major, 2015);
    EXPECT_EQ(minor, 0);
    // An empty id is a valid answer: the call succeeds and the old text is replaced, not kept.
    d_->setReply("GetStreamId", {true, "", 0});
    VennicStr id("old");
    EXPECT_TRUE(node_->getStreamId("n", id));
    EXPECT_STREQ(id.c_str(), "");
}

TEST_F(VennicNodeCallsNetns, UnreachableDaemonGivesTheConnectionsText)
{
    // No daemon is started in slot 5, so the call fails in the connection. The text is checked for
    // being there and not for its words, as those are the connection's.
    VennicClientConnection nowhere(idOf(5));
    VennicNodeClientAPI n(&nowhere);
    VennicNodeId root("kept");
    EXPECT_FALSE(n.getRootNode(root));
    EXPECT_FALSE(n.lastError().empty());
    EXPECT_STREQ(root.id(), "kept");
}

TEST_F(VennicNodeCallsNetns, TranslationRepliesAndHostileCounts)
{
    VennicStrList src, out;
    src.append("/a");
    // Three commas give four paths, the last one empty. One path was sent, so the number of
    // results is taken from the reply and not from the request.
    d_->setReply("TranslatePaths", {true, "x,,y,", 0});
    ASSERT_TRUE(base_->TranslatePaths(src, out, "h1", "h2", 2, 2));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_STREQ(out[0], "x");
    EXPECT_STREQ(out[1], "");
    EXPECT_STREQ(out[3], "");

    // Groups: a count above the records gives empty groups.
    Vennic::rcAttrStream g;
    // The reply states two groups but holds record "0" alone. A record is a comma list of name,
    // system number and then the hosts, as many as there are.
    g.addIntValue("numGroups", 2);
    g.addStringValue("0", "render,2,hostA,hostB");
    d_->setReply("GetTranslationGroups", {true, g.str(), 0});
    std::vector<VennicTranslationGroupInfo::Imp> groups;
    ASSERT_TRUE(base_->GetTranslationGroups(groups));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "render");
    EXPECT_EQ(groups[0].os, 2);
    EXPECT_EQ(groups[0].hosts, (std::vector<std::string>{"hostA", "hostB"}));
    EXPECT_EQ(groups[1].name, "");
    EXPECT_TRUE(groups[1].hosts.empty());

    // Here a record is a nested stream with named attributes instead of a comma list. dstPath is
    // left out on purpose, and again the count is one above the records.
    Vennic::rcAttrStream h, inner;
    inner.addStringValue("srcHost", "a");
    inner.addStringValue("srcPath", "/x");
    inner.addStringValue("dstHost", "b");
    h.addIntValue("numHostTranslations", 2);
    h.addStringValue("0", inner.str());
    d_->setReply("GetHostTranslations", {true, h.str(), 0});
    std::vector<VennicHostTranslation::Imp> hosts;
    ASSERT_TRUE(base_->GetHostTranslations(hosts));
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].srcPath, "/x");
    EXPECT_EQ(hosts[0].dstPath, "") << "an absent record is an empty text";
    EXPECT_EQ(hosts[1].srcHost, "");

    Vennic::rcAttrStream o, oi;
    oi.addStringValue("srcType", "Linux");
    oi.addStringValue("dstType", "WindowsNT");
    oi.addStringValue("dstPath", "C:/x");
    // In this reply the count and the records agree, so exactly one entry must come back.
    o.addIntValue("numOsTypeTranslations", 1);
    o.addStringValue("0", oi.str());
    d_->setReply("GetOsTypeTranslations", {true, o.str(), 0});
    std::vector<VennicOsTypeTranslation::Imp> types;
    ASSERT_TRUE(base_->GetOsTypeTranslations(types));
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].dstType, "WindowsNT");
    EXPECT_EQ(types[0].dstPath, "C:/x");

    // A hostile count is honoured only up to the reply's length.
    for (const char* name : {"numGroups", "numHostTranslations", "numOsTypeTranslations"}) {
        SCOPED_TRACE(name);
        Vennic::rcAttrStream huge;
        huge.addIntValue(name, 2000000000);
        // The lists still hold the entries of the calls above, which would otherwise be added into
        // the sum.
        groups.clear();
        hosts.clear();
        types.clear();
        // The parsers are static and take the reply text directly, so no daemon is needed. Each
        // text goes through all three, though it carries the count of one of them.
        VennicBaseClientAPI::parseTranslationGroups(huge.str(), groups);
        VennicBaseClientAPI::parseHostTranslations(huge.str(), hosts);
        VennicBaseClientAPI::parseOsTypeTranslations(huge.str(), types);
        // The text is a few dozen bytes long, so two billion stated entries may yield a few dozen
        // at most instead of filling the memory.
        EXPECT_LE(groups.size() + hosts.size() + types.size(), huge.str().size());
    }
    // A reply without numGroups means no groups; the call still succeeds.
    Vennic::rcAttrStream none;
    d_->setReply("GetTranslationGroups", {true, none.str(), 0});
    EXPECT_TRUE(base_->GetTranslationGroups(groups));
    EXPECT_TRUE(groups.empty());
}
