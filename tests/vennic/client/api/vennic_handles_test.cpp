// Server handles and node handles against the test daemon: the version
// gates, the node handle's caches (proven by counting the calls the daemon
// receives), path lookups, an unreachable daemon, display names under two
// locales and the cached translation lists.
#include <atomic>
#include <clocale>
#include <memory>
#include <thread>

#include "VennicNodeHandle.h"
#include "VennicServerHandle.h"
#include "VennicServerImp.h"
#include "rcApi/rcAttrStream.h"
#include "../../vennic_names.h"
#include "vennic_node_fixture.h"

using vtest::TestDaemon;

namespace {

// Builds a GetChildrenEx reply: an outer stream with the keys "0", "1" and so on, each holding a
// whole inner stream with Id and Displ as its string value. The order of the list becomes the
// child index, so the second pair is child 1.
std::string childrenEx(const std::vector<std::pair<std::string, std::string>>& idAndName)
{
    Vennic::rcAttrStream outer;
    int i = 0;
    for (const auto& [id, name] : idAndName) {
        Vennic::rcAttrStream inner;
        inner.addStringValue("Id", id);
        inner.addStringValue("Displ", name);
        outer.addStringValue(std::to_string(i++).c_str(), inner.str());
    }
    return outer.str();
}

// One daemon with fixed replies and one server handle on it. A reply belongs to the method and not
// to the node asked about, so each node appears to have the same three children, alpha, jobs and
// zeta.
class VennicHandlesNetns : public vnode::NodeTest {
protected:
    void SetUp() override
    {
        vnode::NodeTest::SetUp();
        // The base SetUp() may have skipped or failed, and it returns here all the same.
        if (IsSkipped() || HasFatalFailure()) return;
        d_ = nodeDaemon();
        d_->setReply("GetRootNode", {true, "root", 0});
        d_->setReply("GetChildrenEx", {true, childrenEx({{"id-a", "alpha"}, {"id-j", "jobs"}, {"id-z", "zeta"}}), 0});
        d_->setReply("CreateNodeEx", {true, "id-new", 0});
        // Differs from the names in the children list, so a test can tell from the text whether a
        // name was cached or fetched.
        d_->setReply("GetDisplayNameEx", {true, "from daemon", 0});
        server_ = std::make_unique<VennicServerHandle>(idOf(0));
    }
    void TearDown() override
    {
        // The locale belongs to the whole process and some tests change it. Setting it back here
        // also covers a test that an assertion ended early.
        std::setlocale(LC_CTYPE, "C");
        // The handle is released while its daemon is still running.
        server_.reset();
        d_.reset();
        vnode::NodeTest::TearDown();
    }
    // Counts the calls of one method since the log was last cleared; this is how the tests prove
    // that an answer came from a cache.
    size_t count(const std::string& method) { return d_->calls(method).size(); }

    std::unique_ptr<TestDaemon> d_;
    std::unique_ptr<VennicServerHandle> server_;
};

}  // namespace

TEST(VennicHandlesTest, InNamespace)
{
    // The pattern has to match the fixture's name, otherwise its tests would not be selected.
    vnetns::ExpectPassesInNamespace("VennicHandlesNetns.*", vnetns::loopbackSetup());
}

// The first field that differs decides. 2015.0.0 build 5449 fails against 2015.0.1 build 0 despite
// its larger build, 2012.0.1 build 0 passes against 2012.0.0 build 5120, and an equal version
// passes.
TEST(VennicHandlesTest, VersionComparisonIsFieldByField)
{
    struct Case {
        int v[4];
        int gate[4];
        bool passes;
    };
    const std::vector<Case> cases = {
        {{2015, 0, 0, 5449}, {2012, 0, 0, 5120}, true}, {{2015, 0, 0, 5449}, {2015, 0, 1, 0}, false},
        {{2012, 0, 0, 5119}, {2012, 0, 0, 5120}, false}, {{2012, 0, 1, 0}, {2012, 0, 0, 5120}, true},
        {{2012, 0, 0, 5120}, {2012, 0, 0, 5120}, true},  {{2011, 9, 9, 9999}, {2012, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        VennicDaemonInfo info;
        Vennic::rcAttrStream s;
        s.addIntValue("VersionMajor", c.v[0]);
        s.addIntValue("VersionMinor", c.v[1]);
        s.addIntValue("VersionMaint", c.v[2]);
        s.addIntValue("VersionBuild", c.v[3]);
        info = VennicDaemonInfo(s);
        // Makes sure the fields arrived from the stream; otherwise the comparison would be working
        // on defaults.
        ASSERT_EQ(info.getVersionBuild(), c.v[3]);
        EXPECT_EQ(VennicServerImp::serverNotOlderThan(&info, c.gate[0], c.gate[1], c.gate[2], c.gate[3]), c.passes)
            << c.v[0] << "." << c.v[1] << "." << c.v[2] << " build " << c.v[3];
    }
}

// Eight threads ask for the default handle at about the same moment and must all get the same
// address.
TEST(VennicHandlesTest, DefaultHandleIsMadeOnceFromAnyThread)
{
    std::vector<std::thread> threads;
    std::vector<VennicServerHandle*> seen(8, nullptr);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes an element of its own, and the elements are read only after the
            // joins, so no lock is needed.
            seen[i] = &VennicServerHandle::getDefault();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (VennicServerHandle* h : seen) EXPECT_EQ(h, seen[0]);
    // A node handle made without a server takes the default one.
    VennicNodeHandle n;
    EXPECT_EQ(n.getServerHandle(), seen[0]);
}

TEST(VennicHandlesTest, StoppedLibraryRefusesWithAText)
{
    // The test makes sense only while nothing in this process has started the library, so that is
    // checked first.
    ASSERT_EQ(VennicClientStartCount(), 0);
    VennicServerHandle server(VennicServerId(qvtest::TestPort(0), "127.0.0.1"));
    EXPECT_FALSE(server.ping(1000));
    EXPECT_STREQ(server.lastError(), "The client library is not started");
    VennicNodeHandle node(server, "n1");
    VennicStr name;
    EXPECT_FALSE(node.getDisplayName(name));
    EXPECT_FALSE(server.isConnected());
}

// Four gates are read off the table: the Ex calls from 2012.0.0 build 5134, GetNbReadAheads from
// 2010.1.1, GetStreamId somewhere above 2007.0.9 and no later than 2010.1.0, and SetMetaData from
// 2.5. Both the plain and the Ex replies are set, with different texts, so the result itself shows
// which call was made.
TEST_F(VennicHandlesNetns, EachOperationPicksItsCallByTheDaemonsVersion)
{
    d_->setReply("GetDisplayName", {true, "plain", 0});
    d_->setReply("GetChildren", {true, "c1,one", 0});
    d_->setReply("CreateNode", {true, "id-plain", 0});
    d_->setReply("GetNbReadAheads", {true, "7", 0});
    d_->setReply("GetStreamId", {true, "sid", 0});
    struct Case {
        int v[4];
        bool ex, readAhead, stream, setMeta;
    };
    const std::vector<Case> cases = {
        {{2012, 0, 0, 5119}, false, true, true, true},   {{2012, 0, 0, 5120}, false, true, true, true},
        {{2012, 0, 0, 5133}, false, true, true, true},   {{2012, 0, 0, 5134}, true, true, true, true},
        {{2012, 0, 1, 0}, true, true, true, true},       {{2010, 1, 0, 0}, false, false, true, true},
        {{2010, 1, 1, 0}, false, true, true, true},      {{2, 4, 0, 0}, false, false, false, false},
        {{2, 5, 0, 0}, false, false, false, true},       {{2007, 0, 9, 0}, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.v[0]) + "." + std::to_string(c.v[1]) + "." + std::to_string(c.v[2]) +
                     " build " + std::to_string(c.v[3]));
        // The version must be in place before the row's handle makes its first call, since the
        // record is read just once.
        d_->setVersion(c.v[0], c.v[1], c.v[2], c.v[3]);
        {
            // The block ends the row's handles before the connections are purged below.
            VennicServerHandle server(idOf(0));
            d_->clearCalls();
            VennicNodeHandle node(server, "n1");
            VennicStr name;
            ASSERT_TRUE(node.getDisplayName(name)) << server.lastError();
            EXPECT_STREQ(name.c_str(), c.ex ? "from daemon" : "plain");
            int n = 0;
            ASSERT_TRUE(node.getNumChildren(n));
            EXPECT_EQ(count("GetChildrenEx"), c.ex ? 1u : 0u);
            EXPECT_EQ(count("GetChildren"), c.ex ? 0u : 1u);
            VennicNodeHandle child;
            ASSERT_TRUE(node.createNode("job", "JOB", child));
            EXPECT_STREQ(child.getNodeId().id(), c.ex ? "id-new" : "id-plain");

            ASSERT_TRUE(node.refreshNbReadAheads());
            int ahead = 0;
            node.getNbReadAheads(ahead);
            // An older daemon is not asked at all: the refresh still succeeds and the handle
            // answers 2.
            EXPECT_EQ(ahead, c.readAhead ? 7 : 2);
            EXPECT_EQ(count("GetNbReadAheads"), c.readAhead ? 1u : 0u);

            // Starts with a text so the test can see it emptied: without GetStreamId the call
            // succeeds and gives an empty id.
            VennicStr sid("old");
            EXPECT_TRUE(node.getStreamId(sid));
            EXPECT_STREQ(sid.c_str(), c.stream ? "sid" : "");
            EXPECT_EQ(count("GetStreamId"), c.stream ? 1u : 0u);

            EXPECT_EQ(node.setMetaData("info", "x"), c.setMeta);
            EXPECT_EQ(count("SetMetaData"), c.setMeta ? 1u : 0u);
            if (!c.setMeta) EXPECT_STREQ(server.lastError(), "Functionality not supported on remote Vennic server.");
            EXPECT_EQ(count("GetDaemonInfo"), 1u) << "the gates read the record once";
        }
        VennicClientPurgeConnections(true);  // the next row's record is read anew
    }
}

// Follows what a handle remembers: the names of children it hands out, its list of children, and
// the name of a node it created. Call counts on the daemon show where a request was saved.
TEST_F(VennicHandlesNetns, CachesSaveRemoteCalls)
{
    VennicNodeHandle root;
    ASSERT_TRUE(server_->getRootNode(root)) << server_->lastError();
    EXPECT_STREQ(root.getNodeId().id(), "root");
    EXPECT_EQ(root.getServerHandle(), server_.get());

    // A child handed out knows its name.
    VennicNodeHandle child(*server_, "");
    ASSERT_TRUE(root.getChild(1, child));
    VennicStr name;
    ASSERT_TRUE(child.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "jobs");
    EXPECT_EQ(count("GetDisplayNameEx") + count("GetDisplayName"), 0u);

    // findChild: one children request for every comparison.
    d_->clearCalls();
    // A new handle on the same node has no list yet, so the single GetChildrenEx counted below is
    // its own.
    VennicNodeHandle other(*server_, "root");
    VennicNodeHandle found;
    ASSERT_TRUE(other.findChild("zeta", found));
    EXPECT_STREQ(found.getNodeId().id(), "id-z");
    EXPECT_EQ(count("GetChildrenEx"), 1u);
    EXPECT_EQ(count("GetDisplayNameEx"), 0u);
    EXPECT_FALSE(other.findChild("Zeta", found)) << "names compare byte for byte";
    // A null name is refused and does not match a child.
    EXPECT_FALSE(other.findChild(nullptr, found));

    // A child created under a fresh list is counted at once, last.
    int n = 0;
    ASSERT_TRUE(root.getNumChildren(n));
    ASSERT_EQ(n, 3);
    d_->clearCalls();
    VennicNodeHandle job;
    ASSERT_TRUE(root.createNode("aaa-job", "JOB", job));
    ASSERT_TRUE(root.getNumChildren(n));
    EXPECT_EQ(n, 4);
    VennicNodeHandle last;
    ASSERT_TRUE(root.getChild(3, last));
    EXPECT_STREQ(last.getNodeId().id(), "id-new");
    ASSERT_TRUE(job.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "aaa-job");
    // The count, child 3 and the new name were all answered without the daemon. The new child
    // stands after the three known ones although its name would sort first.
    EXPECT_EQ(d_->methodsCalled(), (std::vector<std::string>{"CreateNodeEx"}));
    auto created = d_->calls("CreateNodeEx")[0].params;
    // A field on the wire is its name, the length of the value and the value, so the type appears
    // as "ExType 3 JOB".
    EXPECT_NE(created.find("ExType 3 JOB"), std::string::npos) << created;
    // Under a stale list the count comes from the daemon.
    VennicNodeHandle stale(*server_, "root");
    ASSERT_TRUE(stale.createNode("x", "JOB", job));
    // The fixed reply still lists three children, so 3 proves that the list was fetched and not
    // counted up locally.
    ASSERT_TRUE(stale.getNumChildren(n));
    EXPECT_EQ(n, 3);

    // destroyNode drops the caches.
    d_->clearCalls();
    // createNode() gave the handle this name, so nothing is asked yet.
    ASSERT_TRUE(job.getDisplayName(name));
    EXPECT_EQ(count("GetDisplayNameEx"), 0u);
    ASSERT_TRUE(job.destroyNode());
    ASSERT_TRUE(job.getDisplayName(name));
    EXPECT_EQ(count("GetDisplayNameEx"), 1u);
    EXPECT_STREQ(name.c_str(), "from daemon");
}

TEST_F(VennicHandlesNetns, HandleAsksAboutItselfAndCopiesKeepTheirCaches)
{
    VennicNodeHandle h(*server_, "root");
    // getChild and createNode into the very handle asked.
    ASSERT_TRUE(h.getChild(2, h));
    EXPECT_STREQ(h.getNodeId().id(), "id-z");
    VennicStr name;
    ASSERT_TRUE(h.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "zeta");
    ASSERT_TRUE(h.createNode("mine", "JOB", h));
    EXPECT_STREQ(h.getNodeId().id(), "id-new");
    ASSERT_TRUE(h.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "mine");
    EXPECT_EQ(count("GetDisplayNameEx"), 0u);

    // The three children of the reply have the indexes 0 to 2, so 3 is the first one refused.
    EXPECT_FALSE(h.getChild(3, h));
    EXPECT_STREQ(server_->lastError(), "Child node index out of range");
    EXPECT_FALSE(h.getChild(-1, h));
    EXPECT_STREQ(h.getNodeId().id(), "id-new") << "a refused index leaves the target";

    // A copy answers its parent from the cache.
    d_->setReply("GetParentNode", {true, "root", 0});
    VennicNodeHandle p1, p2;
    ASSERT_TRUE(h.getParentNode(p1));
    // Copied after the parent was fetched, so the copy brings the answer along and the count stays
    // at 1.
    VennicNodeHandle copy(h);
    ASSERT_TRUE(copy.getParentNode(p2));
    EXPECT_STREQ(p2.getNodeId().id(), "root");
    EXPECT_EQ(count("GetParentNode"), 1u);

    // Metadata streams: cached; the found flag is never cleared.
    d_->setReply("QueryMetaDataSupport", {true, "info,state", 0});
    // Starts out true and stays true although xmlDetails is not in the list. A caller has to set
    // the flag to false first, as the next lookup does, for the result to mean anything.
    bool found = true;
    ASSERT_TRUE(h.hasMetaDataStream("xmlDetails", found));
    EXPECT_TRUE(found);
    found = false;
    ASSERT_TRUE(h.hasMetaDataStream("state", found));
    EXPECT_TRUE(found);
    // Streams are numbered in the order of the reply: in "info,state" index 1 is state and 2 is
    // past the end.
    ASSERT_TRUE(h.getMetaDataStreamName(1, name));
    EXPECT_STREQ(name.c_str(), "state");
    EXPECT_FALSE(h.getMetaDataStreamName(2, name));
    EXPECT_STREQ(h.lastError(), "Metadata stream index out of range");
    EXPECT_EQ(count("QueryMetaDataSupport"), 1u);

    // The same id keeps the caches; another id drops them.
    h.setNodeId("id-new");
    ASSERT_TRUE(h.getDisplayName(name));
    EXPECT_EQ(count("GetDisplayNameEx"), 0u);
    h.setNodeId("elsewhere");
    ASSERT_TRUE(h.getDisplayName(name));
    EXPECT_EQ(count("GetDisplayNameEx"), 1u);

    // Metadata read and written through the handle.
    d_->setReply("GetMetaData", {true, "<info/>", 0});
    VennicStr data("old");
    ASSERT_TRUE(h.getMetaData("info", "", 1, data));
    EXPECT_STREQ(data.c_str(), "<info/>");
    d_->setReply("GetMetaData", {false, "No stream", 0});
    // A failed read leaves the caller's text as it was, so data still holds the earlier answer.
    EXPECT_FALSE(h.getMetaData("info", "", 1, data));
    EXPECT_STREQ(data.c_str(), "<info/>");
    EXPECT_STREQ(h.lastError(), "No stream");
}

// A path is walked from the root by display name. Leading, trailing and doubled slashes, a "."
// step and a missing first slash make no difference.
TEST_F(VennicHandlesNetns, PathLookups)
{
    for (const char* path : {"/jobs/", "jobs", "//jobs", "/./jobs"}) {
        SCOPED_TRACE(path);
        VennicNodeHandle node;
        ASSERT_TRUE(server_->getNodeByPath(path, node)) << server_->lastError();
        EXPECT_STREQ(node.getNodeId().id(), "id-j");
        EXPECT_EQ(node.getServerHandle(), server_.get());
    }
    // A path without any step is the root itself.
    for (const char* path : {"/", ""}) {
        VennicNodeHandle node;
        ASSERT_TRUE(server_->getNodeByPath(path, node));
        EXPECT_STREQ(node.getNodeId().id(), "root");
    }
    VennicNodeHandle node;
    // The jobs node lists the same three children as the root, and none of them is called missing.
    EXPECT_FALSE(server_->getNodeByPath("/jobs/missing", node));
}

// No daemon runs in slot 7, so the very first call fails and the connection's text has to reach
// each handle.
TEST_F(VennicHandlesNetns, UnreachableDaemonFailsWithTheConnectionsText)
{
    VennicServerHandle nowhere(idOf(7));
    VennicNodeHandle a(nowhere, "n1"), b(nowhere, "n2");
    // The failure is told by a null pointer, not by an empty name.
    EXPECT_EQ(nowhere.getHostName(), nullptr);
    std::string first = nowhere.lastError();
    EXPECT_FALSE(first.empty());
    VennicNodeHandle found;
    EXPECT_FALSE(nowhere.getNodeByPath("/jobs", found));
    VennicStr name;
    EXPECT_FALSE(a.getDisplayName(name));
    EXPECT_FALSE(std::string(a.lastError()).empty());
    // Only a was used, yet b shows the same text: node handles report the last error of the server
    // handle they share.
    EXPECT_STREQ(a.lastError(), b.lastError()) << "one text per server handle";
    EXPECT_STREQ(a.lastError(), nowhere.lastError());
    EXPECT_FALSE(nowhere.isConnected());
}

TEST_F(VennicHandlesNetns, DisplayNamesFollowTheLocale)
{
    // The rest depends on a locale in which one byte is one Latin-1 character, so without it the
    // test stops here.
    ASSERT_TRUE(vnode::useLatin1()) << "localedef could not make the ISO-8859-1 locale";
    d_->setReply("GetChildrenEx", {true, childrenEx({{"id-c", "caf\xC3\xA9"}}), 0});
    VennicNodeHandle root(*server_, "root"), child;
    // The name has 4 bytes in this locale and is converted to UTF-8 on its way out, which makes it
    // 5, as the length below shows.
    ASSERT_TRUE(root.createNode("caf\xE9", "JOB", child));
    auto sent = d_->calls("CreateNodeEx")[0].params;
    EXPECT_NE(sent.find("Displ 5 caf\xC3\xA9"), std::string::npos) << sent;
    // A new handle has to fetch the list, so the name it gives was converted from the daemon's
    // UTF-8.
    VennicNodeHandle fresh(*server_, "root"), got;
    ASSERT_TRUE(fresh.getChild(0, got));
    VennicStr name;
    ASSERT_TRUE(got.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "caf\xE9");

    // A program started with no locale takes names as UTF-8.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    // Again a new handle, because a name already held by the others was converted under the
    // earlier locale.
    VennicNodeHandle plain(*server_, "root"), got2;
    ASSERT_TRUE(plain.getChild(0, got2));
    ASSERT_TRUE(got2.getDisplayName(name));
    EXPECT_STREQ(name.c_str(), "caf\xC3\xA9");
}

// Names in every language, made and listed by a program started with no
// locale and by one in a UTF-8 locale: the wire and the handles carry the
// same bytes.
TEST_F(VennicHandlesNetns, NamesInEveryLanguageTravelByteForByte)
{
    // Both locales should leave UTF-8 names untouched, so the same checks run for each.
    for (const char* locale : {"C", "C.UTF-8"}) {
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr);
        for (const std::string& name : vtest::kNamesInEveryLanguage) {
            SCOPED_TRACE(std::string(locale) + " " + name);
            // The log keeps growing through the loop, so the call made for this name is the one at
            // the old size.
            const size_t made = d_->calls("CreateNodeEx").size();
            VennicNodeHandle root(*server_, "root"), child;
            ASSERT_TRUE(root.createNode(name.c_str(), "JOB", child));
            ASSERT_EQ(d_->calls("CreateNodeEx").size(), made + 1);
            const std::string sent = d_->calls("CreateNodeEx")[made].params;
            // The length on the wire counts bytes, not characters, which matters for names outside
            // ASCII.
            EXPECT_NE(sent.find("Displ " + std::to_string(name.size()) + " " + name), std::string::npos) << sent;

            // The daemon's list is replaced for each name, and a handle without a cached list
            // reads it back.
            d_->setReply("GetChildrenEx", {true, childrenEx({{"id-n", name}}), 0});
            VennicNodeHandle fresh(*server_, "root"), got;
            ASSERT_TRUE(fresh.getChild(0, got));
            VennicStr shown;
            ASSERT_TRUE(got.getDisplayName(shown));
            EXPECT_EQ(std::string(shown.c_str()), name);
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

// Walks through the calls on the server handle itself, then checks what a copy shares with it and
// what it does not.
TEST_F(VennicHandlesNetns, ServerHandleCallsAndCopies)
{
    EXPECT_TRUE(server_->unregisterEventHandler("n1", nullptr)) << "nothing to unregister before an attach";
    VennicServerInfo info;
    ASSERT_TRUE(server_->getServerInfo(info));
    EXPECT_STREQ(info.getDisplayName(), "Test Daemon");
    EXPECT_STREQ(server_->getHostName(), "testhost");
    int major = 0, minor = 0;
    ASSERT_TRUE(server_->getVersion(major, minor));
    EXPECT_EQ(major, 2015);
    VennicStr sid;
    ASSERT_TRUE(server_->getStorageId(sid));
    EXPECT_STREQ(sid.c_str(), "TEST-SID");

    d_->setReply("QueryNodePlugInProduct", {false, "no plug-in", 0});
    VennicStr product;
    // A daemon's refusal gives false, and its text becomes the handle's last error.
    EXPECT_FALSE(server_->queryNodePlugInProduct(product));
    EXPECT_STREQ(server_->lastError(), "no plug-in");
    EXPECT_TRUE(server_->ping(3000));
    EXPECT_STREQ(server_->lastError(), "no plug-in") << "a success leaves the last error";
    d_->setReply("QueryNodePlugInVendor", {true, "Vendor Inc", 0});
    VennicStr vendor;
    ASSERT_TRUE(server_->queryNodePlugInVendor(vendor));
    EXPECT_STREQ(vendor.c_str(), "Vendor Inc");

    // Events are of no interest here; the handler exists to be registered, and it stays alive
    // until it is unregistered below.
    struct Handler : VennicNodeEvent::Handler {
        void handleEvent(const VennicNodeEvent&) override {}
    } handler;
    // Registering needs a handler, unlike the unregister call at the top, which accepts null while
    // nothing is attached.
    EXPECT_FALSE(server_->registerEventHandler("n1", nullptr));
    EXPECT_STREQ(server_->lastError(), "No event handler given");
    ASSERT_TRUE(server_->registerEventHandler("n1", &handler)) << server_->lastError();
    ASSERT_EQ(d_->registrations().size(), 1u);
    EXPECT_EQ(d_->registrations().begin()->subject, "n1");
    EXPECT_TRUE(server_->unregisterEventHandler("n1", &handler)) << server_->lastError();
    EXPECT_TRUE(d_->registrations().empty());

    // Successes do not clear an error, so the original still holds one at this point; the copy
    // nevertheless starts with an empty text while using the same connection.
    VennicServerHandle copy(*server_);
    EXPECT_TRUE(copy.ping(3000));
    EXPECT_EQ(copy.imp()->connection(), server_->imp()->connection()) << "one shared connection";
    EXPECT_STREQ(copy.lastError(), "") << "a last error of its own";
    EXPECT_TRUE(copy.isConnected());
}

// Covers the three translation lists. A fetched list is kept, a failed fetch is not, and indexes
// are checked against the number of entries.
TEST_F(VennicHandlesNetns, TranslationListsAreFetchedOnce)
{
    d_->setReply("GetHostTranslations", {false, "database locked", 0});
    int n = -1;
    EXPECT_FALSE(server_->getNumHostTranslations(n));
    EXPECT_STREQ(server_->lastError(), "database locked");

    // The reply gives the number of entries first and then each entry as a nested stream under its
    // index.
    Vennic::rcAttrStream h, inner;
    inner.addStringValue("srcHost", "a");
    inner.addStringValue("dstPath", "/b");
    h.addIntValue("numHostTranslations", 1);
    h.addStringValue("0", inner.str());
    d_->setReply("GetHostTranslations", {true, h.str(), 0});
    ASSERT_TRUE(server_->getNumHostTranslations(n));
    EXPECT_EQ(n, 1);
    VennicHostTranslation t;
    ASSERT_TRUE(server_->getHostTranslation(0, t));
    EXPECT_STREQ(t.getSrcHost(), "a");
    EXPECT_STREQ(t.getDstPath(), "/b");
    // With one entry, 0 is the only valid index; these are its two neighbours.
    for (int bad : {-1, 1}) {
        EXPECT_FALSE(server_->getHostTranslation(bad, t));
        EXPECT_STREQ(server_->lastError(), "Host Translation index out of range");
    }
    EXPECT_EQ(count("GetHostTranslations"), 2u) << "once after the failure, never after the success";

    Vennic::rcAttrStream g;
    g.addIntValue("numGroups", 1);
    // A group is a comma-separated text: the name, the OS type number, which shows here as Linux
    // for 2, and the hosts.
    g.addStringValue("0", "render,2,hostA");
    d_->setReply("GetTranslationGroups", {true, g.str(), 0});
    VennicTranslationGroupInfo group;
    ASSERT_TRUE(server_->getTranslationGroup(0, group));
    EXPECT_STREQ(group.getName(), "render");
    EXPECT_STREQ(group.getOsTypeStr(), "Linux");
    EXPECT_EQ(group.getNumHosts(), 1);
    EXPECT_FALSE(server_->getTranslationGroup(1, group));
    EXPECT_STREQ(server_->lastError(), "Translation group index out of range");
    // An empty reply means a list without entries and is not an error.
    d_->setReply("GetOsTypeTranslations", {true, "", 0});
    ASSERT_TRUE(server_->getNumOsTypeTranslations(n));
    EXPECT_EQ(n, 0);
    VennicOsTypeTranslation o;
    EXPECT_FALSE(server_->getOsTypeTranslation(0, o));
    EXPECT_STREQ(server_->lastError(), "OS Type Translation index out of range");

    // Null hosts stand for the daemon's display name and host name.
    d_->setReply("TranslatePaths", {true, "", 0});
    // Starts with a text so that an empty answer can be seen to replace it.
    VennicStr out("old");
    ASSERT_TRUE(server_->translatePath("/x", out, nullptr, nullptr, 2, 3));
    EXPECT_STREQ(out.c_str(), "");
    // The parameters come as host and OS type twice, then the path. The first null host became the
    // display name and the second the host name.
    EXPECT_EQ(d_->calls("TranslatePaths")[0].params, "\"Test Daemon\" 2 \"testhost\" 3 \"/x\"");
}

// Creates a job below the jobs node, writes its three metadata streams and compares the parameters
// the daemon received as exact text.
TEST_F(VennicHandlesNetns, JobNodeUnderJobsWithItsThreeStreams)
{
    VennicNodeHandle jobs;
    ASSERT_TRUE(server_->getNodeByPath("/jobs", jobs)) << server_->lastError();
    VennicNodeHandle job;
    ASSERT_TRUE(jobs.createNode("J1", "JOB", job)) << server_->lastError();
    const std::vector<std::pair<const char*, const char*>> streams = {
        {"info", "name=J1\nowner=ann"}, {"xmlDetails", "<job name=\"J1\"/>"}, {"state", "queued"}};
    for (const auto& [name, text] : streams) EXPECT_TRUE(job.setMetaData(name, text)) << name;
    d_->setReply("GetMetaData", {true, "name=J1\nowner=ann", 0});
    VennicStr back;
    // The null argument is sent as an empty one, which leaves two spaces between info and 1 in the
    // last check.
    ASSERT_TRUE(job.getMetaData("info", nullptr, 1, back));
    EXPECT_STREQ(back.c_str(), "name=J1\nowner=ann");

    auto created = d_->calls("CreateNodeEx");
    ASSERT_EQ(created.size(), 1u);
    // rfind() from position 0 is a test for a prefix. Fields follow each other with no separator
    // because each value's length is given: "Parent 4 id-j" runs straight into "Displ 2 J1". What
    // comes after Fmt is not compared.
    EXPECT_EQ(created[0].params.rfind("Parent 4 id-jDispl 2 J1Type 1 0ExType 3 JOBFmt ", 0), 0u) << created[0].params;
    auto written = d_->calls("SetMetaData");
    ASSERT_EQ(written.size(), 3u);
    // Values are sent in quotes. A newline goes out as it is, while quotes inside the value get a
    // backslash, as the XML text in the next check shows.
    EXPECT_EQ(written[0].params, "id-new info \"name=J1\nowner=ann\"");
    EXPECT_EQ(written[1].params, "id-new xmlDetails \"<job name=\\\"J1\\\"/>\"");
    EXPECT_EQ(written[2].params, "id-new state \"queued\"");
    EXPECT_EQ(d_->calls("GetMetaData")[0].params, "id-new info  1");
}
