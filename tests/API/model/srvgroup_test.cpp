// Tests of server groups: the "GroupList" document through a file and a
// stream, the reading rules, loads that fail without touching the
// collection, identifiers, handles and lookups.
#include "nr_srvgroup.h"
#include "nr_api.h"
#include "nr_api_xml.h"
#include "nr_srvgroup_imp.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// The first seven bytes are fixed and only the last one varies, so Tag(1) has the condensed text
// 001A2B3C4D5EA101 that the document tests look for.
tag_GMAC Tag(unsigned char last)
{
    tag_GMAC m{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, last}};
    return m;
}

// Both fields own their text, so a Member stays usable after the array of groups it was read from
// has been released.
struct Member {
    std::string handle;   // condensed text
    std::string name;
};
// The tests fill this by position, as in {"a", false, false, 1.0f, {}}, so a change in the order
// of the fields changes what the expected values mean.
struct Group {
    std::string name;
    bool migrate, suspend;
    float weight;
    std::vector<Member> members;
};

// What a collection holds, in order, in a comparable form.
std::vector<Group> Contents(nrCServerGroupCollection& c)
{
    std::vector<Group> out;
    // Starts at a wrong value on purpose: GetServerGroups has to write the count itself, for an
    // empty collection too, or the loop below would run over entries that don't exist.
    unsigned int n = 99;
    nrCServerGroup* groups = c.GetServerGroups(n);
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and so can't be
    // used in a function that returns one.
    EXPECT_EQ(static_cast<int>(n), c.Count());
    for (unsigned int i = 0; i < n; ++i) {
        Group g{groups[i].GetGroupName(), groups[i].CanMigrate(), groups[i].CanSuspendExisting(),
                groups[i].GetWeight(), {}};
        for (int m = 0; m < groups[i].Count(); ++m) {
            tag_GMAC tag{};
            EXPECT_TRUE(groups[i].GetServer(m, tag));
            char text[kMacCondensedSize];
            g.members.push_back({gMac2StringCondensed(&tag, text), groups[i].GetServerName(m)});
        }
        out.push_back(g);
    }
    // Comes after the loop because the names are read through the array. The call takes the
    // pointer by reference and sets it to null.
    nrCServerGroupCollection::ReleaseServerGroups(groups);
    EXPECT_EQ(groups, nullptr);
    return out;
}

// The sizes are asserted before any indexing, so a shorter b is never read past its end. A failed
// ASSERT leaves only this function; the calling test goes on with its next statement.
void ExpectSame(const std::vector<Group>& a, const std::vector<Group>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].migrate, b[i].migrate);
        EXPECT_EQ(a[i].suspend, b[i].suspend);
        EXPECT_FLOAT_EQ(a[i].weight, b[i].weight);
        ASSERT_EQ(a[i].members.size(), b[i].members.size());
        for (size_t m = 0; m < a[i].members.size(); ++m) {
            EXPECT_EQ(a[i].members[m].handle, b[i].members[m].handle);
            EXPECT_EQ(a[i].members[m].name, b[i].members[m].name);
        }
    }
}

// Three groups covering weights, both settings, members and no members.
void FillSample(nrCServerGroupCollection& c)
{
    // One handle serves all three groups: each AddServerGroup points it at the group just added,
    // so the setters that follow act on that group. "Empty" gets no setters and therefore shows
    // the defaults, weight 1 and both settings off.
    nrCServerGroup g;
    ASSERT_TRUE(c.AddServerGroup("Lighting", g));
    g.SetWeight(0.5f);
    g.SetMigrate(true);
    g.AddServer(Tag(1), "render-01");
    // The characters <, > and & have to be escaped in the document, so this name shows whether
    // they survive writing and reading.
    g.AddServer(Tag(2), "render <02> & co");
    ASSERT_TRUE(c.AddServerGroup("Compositing", g));
    g.SetWeight(2.25f);
    g.SetSuspendExisting(true);
    g.AddServer(Tag(2), "render <02> & co");
    ASSERT_TRUE(c.AddServerGroup("Empty", g));
}

// Returns a copy of the text, since the stream and its buffer end with this function.
std::string Text(const nrCServerGroupCollection& c)
{
    CSimpleStream stream;
    EXPECT_TRUE(c.Save(stream));
    return stream.Data();
}

// Hands back the result of Load without checking it, so that tests can expect a failure as well as
// a success.
bool LoadText(nrCServerGroupCollection& c, const std::string& text)
{
    CSimpleStream stream;
    stream.Add(text.c_str());
    return c.Load(stream);
}

}  // namespace

TEST(ServerGroupDocument, FileRoundTrip)
{
    qvtest::ScratchDir dir("groups");
    std::string path = dir.file("glsrvgroups.xml");
    nrCServerGroupCollection out;
    FillSample(out);
    ASSERT_TRUE(out.Save(path.c_str()));
    // A parser other than the program's own judges whether the file is well formed. The test needs
    // xmllint to be installed.
    EXPECT_EQ(qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1"), 0);
    EXPECT_FALSE(qvtest::ReadFile(path + ".new").size()) << "no temporary file is left";

    std::string text = qvtest::ReadFile(path);
    // Weights are written with six decimals. The 0.500000 is the one set on "Lighting"; the
    // 1.000000 below comes from "Empty", whose weight was never set.
    EXPECT_NE(text.find("<Weight>0.500000</Weight>"), std::string::npos) << text;
    EXPECT_NE(text.find("<Weight>1.000000</Weight>"), std::string::npos) << text;
    EXPECT_NE(text.find("<SHandle>001A2B3C4D5EA101</SHandle>"), std::string::npos) << text;

    nrXml doc(path.c_str());
    std::string order;
    // Each child adds its name and a space, so a missing, extra or reordered element changes the
    // string. That is also why the expected text ends in a space.
    for (TiXmlNode* c = doc.FindPath("/GroupList/Group")->FirstChild(); c; c = c->NextSibling())
        order += std::string(c->Value()) + " ";
    EXPECT_EQ(order, "GroupName CanMigrate SuspendCurrent Weight GroupServers ");
    order.clear();
    for (TiXmlNode* c = doc.FindPath("/GroupList/Group/GroupServers/GServer")->FirstChild(); c;
         c = c->NextSibling())
        order += std::string(c->Value()) + " ";
    EXPECT_EQ(order, "SHandle SName ");

    nrCServerGroupCollection in;
    ASSERT_TRUE(in.Load(path.c_str()));
    ExpectSame(Contents(out), Contents(in));
    // Comparing the two collections alone would miss a value already lost when the sample was
    // filled, so the contents are also held against literals.
    ExpectSame(Contents(in), {{"Lighting", true, false, 0.5f, {{"001A2B3C4D5EA101", "render-01"},
                                                                {"001A2B3C4D5EA102", "render <02> & co"}}},
                              {"Compositing", false, true, 2.25f, {{"001A2B3C4D5EA102", "render <02> & co"}}},
                              {"Empty", false, false, 1.0f, {}}});

    // Saving again replaces the file whole.
    ASSERT_TRUE(in.DeleteGroup("Lighting"));
    // Two groups are written over a file that held three, so anything left of the longer text
    // would show in the load that follows.
    ASSERT_TRUE(in.Save(path.c_str()));
    nrCServerGroupCollection again;
    ASSERT_TRUE(again.Load(path.c_str()));
    EXPECT_EQ(again.Count(), 2);

    // Save to a path whose folder doesn't exist reports false, whereas Load from a path that can't
    // be read raises nrApiError.
    EXPECT_FALSE(out.Save(dir.file("missing/folder/glsrvgroups.xml").c_str()));
}

TEST(ServerGroupDocument, StreamRoundTripAndEmptyCollection)
{
    nrCServerGroupCollection out;
    FillSample(out);
    std::string text = Text(out);
    nrCServerGroupCollection in;
    ASSERT_TRUE(LoadText(in, text));
    ExpectSame(Contents(out), Contents(in));

    nrCServerGroupCollection none;
    std::string empty = Text(none);
    EXPECT_NE(empty.find("<GroupList"), std::string::npos) << empty;
    // The collection still holds the three groups of the first load, so a count of 0 shows that an
    // empty document clears it.
    ASSERT_TRUE(LoadText(in, empty));
    EXPECT_EQ(in.Count(), 0);
}

TEST(ServerGroupDocument, ReadingRules)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<Group> expect;
    };
    // Missing elements take the defaults, "yes" and "1" both read as true, and comments or unknown
    // elements between entries are skipped. A document without a GroupList still loads and gives
    // no groups.
    const Case cases[] = {
        {"GroupList without groups", "<GroupList/>", {}},
        {"no GroupList", "<Other><Group><GroupName>x</GroupName></Group></Other>", {}},
        {"defaults", "<GroupList><Group><GroupName>a</GroupName></Group></GroupList>",
         {{"a", false, false, 1.0f, {}}}},
        {"settings read as booleans",
         "<GroupList><Group><GroupName>b</GroupName><CanMigrate>yes</CanMigrate>"
         "<SuspendCurrent>1</SuspendCurrent><Weight>3</Weight><GroupServers/></Group></GroupList>",
         {{"b", true, true, 3.0f, {}}}},
        {"no GroupName",
         "<GroupList><Group><Weight>0.25</Weight><GroupServers><GServer><SHandle>001A2B3C4D5EA109</SHandle>"
         "<SName>s</SName></GServer></GroupServers></Group></GroupList>",
         {{"", false, false, 0.25f, {{"001A2B3C4D5EA109", "s"}}}}},
        {"comment and foreign element between groups",
         "<GroupList><Group><GroupName>a</GroupName></Group><!-- note --><Other/>"
         "<Group><GroupName>b</GroupName><GroupServers><GServer><SHandle>001A2B3C4D5EA109</SHandle>"
         "<SName>s</SName></GServer><!-- spare --><GServer><SHandle>001A2B3C4D5EA10A</SHandle>"
         "<SName>t</SName></GServer></GroupServers></Group></GroupList>",
         {{"a", false, false, 1.0f, {}},
          {"b", false, false, 1.0f, {{"001A2B3C4D5EA109", "s"}, {"001A2B3C4D5EA10A", "t"}}}}},
        {"long name cut to 255",
         "<GroupList><Group><GroupName>" + std::string(300, 'g') + "</GroupName></Group></GroupList>",
         {{std::string(255, 'g'), false, false, 1.0f, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrCServerGroupCollection groups;
        nrCServerGroup old;
        // Something has to be there beforehand: in the cases that expect no groups, only the
        // disappearance of "old" shows that the load replaced the contents.
        groups.AddServerGroup("old", old);
        ASSERT_TRUE(LoadText(groups, c.text));
        ExpectSame(Contents(groups), c.expect);
    }
}

TEST(ServerGroupDocument, FailedLoadsLeaveTheCollectionAsItWas)
{
    // In the first text group "a" is good and the fault, a server without SHandle, comes in the
    // second group, so a reader that added groups as it went would leave "a" behind. The others
    // lack an SName, give a weight that is no number, stop before the closing tags, or hold no
    // XML.
    const std::string bad[] = {
        "<GroupList><Group><GroupName>a</GroupName></Group><Group><GroupName>b</GroupName>"
        "<GroupServers><GServer><SName>no handle</SName></GServer></GroupServers></Group></GroupList>",
        "<GroupList><Group><GroupName>a</GroupName><GroupServers><GServer><SHandle>001A2B3C4D5EA101"
        "</SHandle></GServer></GroupServers></Group></GroupList>",
        "<GroupList><Group><GroupName>a</GroupName><Weight>nan</Weight></Group></GroupList>",
        "<GroupList><Group><GroupName>a</GroupName>",
        "not xml at all",
        "",
    };
    nrCServerGroupCollection groups;
    FillSample(groups);
    std::vector<Group> before = Contents(groups);
    nrCServerGroup handle;
    // Taken before the failing loads, so that it also shows the groups were kept in place and not
    // rebuilt with equal contents.
    ASSERT_TRUE(groups.GetServerGroup("Lighting", handle));
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(LoadText(groups, text));
        ExpectSame(Contents(groups), before);
        EXPECT_STREQ(handle.GetGroupName(), "Lighting");   // handles stay valid
    }

    qvtest::ScratchDir dir("groups");
    std::string broken = dir.file("glsrvgroups.xml");
    ASSERT_TRUE(qvtest::WriteFile(broken, "<GroupList><Group>"));
    for (const std::string& path : {broken, dir.file("absent.xml")}) {
        SCOPED_TRACE(path);
        // Loading by path reports failure by raising, not by returning false as the stream form
        // does. ADD_FAILURE is reached only when Load returns normally.
        try {
            groups.Load(path.c_str());
            ADD_FAILURE() << "no error raised";
        } catch (const nrApiError& e) {
            EXPECT_EQ(e.Code(), NRAPI_ERR_LOAD);
        }
        ExpectSame(Contents(groups), before);
    }

    // A successful load replaces the groups.
    ASSERT_TRUE(LoadText(groups, "<GroupList><Group><GroupName>new</GroupName></Group></GroupList>"));
    EXPECT_EQ(groups.Count(), 1);
    EXPECT_FALSE(groups.HasServerGroup("Lighting"));
}

TEST(ServerGroups, IdentifiersAreNewForEveryGroupAndEveryRead)
{
    nrCServerGroupCollection c;
    nrCServerGroup a, b;
    ASSERT_TRUE(c.AddServerGroup("a", a));
    ASSERT_TRUE(c.AddServerGroup("b", b));
    // 0 is what a handle without a group reports, so a real group is expected to have another
    // number.
    EXPECT_NE(a.GetUniqueIdentifier(), 0);
    // The addition is done in int, so the cast is needed at the wrap: 65535 + 1 would be 65536,
    // while the 16-bit identifier goes to 0.
    EXPECT_EQ(static_cast<unsigned short>(a.GetUniqueIdentifier() + 1), b.GetUniqueIdentifier());

    nrCServerGroup found;
    ASSERT_TRUE(c.GetServerGroup(b.GetUniqueIdentifier(), found));
    EXPECT_STREQ(found.GetGroupName(), "b");

    std::string text = Text(c);
    nrCServerGroupCollection first, second;
    ASSERT_TRUE(LoadText(first, text));
    ASSERT_TRUE(LoadText(second, text));
    nrCServerGroup x, y;
    ASSERT_TRUE(first.GetServerGroup("a", x));
    ASSERT_TRUE(second.GetServerGroup("a", y));
    EXPECT_NE(x.GetUniqueIdentifier(), y.GetUniqueIdentifier());
    EXPECT_NE(x.GetUniqueIdentifier(), a.GetUniqueIdentifier());

    // The counter is 16 bits wide: 65536 numbers later it is back where it was.
    unsigned short start = createUniqueNumber();
    // With the call that gave start, these 65535 calls make 65536 numbers drawn, so the next one
    // is start again.
    for (int i = 1; i < 65536; ++i) createUniqueNumber();
    EXPECT_EQ(createUniqueNumber(), start);

    // "b" has the number after "a", so the number before "a" belongs to no group in this
    // collection. The cast keeps the subtraction within 16 bits.
    EXPECT_FALSE(c.GetServerGroup(static_cast<unsigned short>(a.GetUniqueIdentifier() - 1), found));
    EXPECT_STREQ(found.GetGroupName(), "b") << "a failed lookup leaves the handle";
}

TEST(ServerGroups, NamesLookupsAndDeletion)
{
    nrCServerGroupCollection c;
    nrCServerGroup first, second;
    ASSERT_TRUE(c.AddServerGroup("Farm", first));
    // A name in use isn't refused: a second group is added and the count rises to 2, but the
    // handle is set to the first group of that name.
    ASSERT_TRUE(c.AddServerGroup("Farm", second));
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(first.Impl(), second.Impl()) << "both calls hand out the first group of the name";
    EXPECT_FALSE(c.AddServerGroup(nullptr, second));

    nrCServerGroup g;
    EXPECT_TRUE(c.GetServerGroup("Farm", g));
    EXPECT_FALSE(c.GetServerGroup("farm", g));
    EXPECT_FALSE(c.HasServerGroup("FARM"));
    // Comparing the implementation objects ignores case, unlike the lookups by name above, so
    // "FARM" equals "farm" here although HasServerGroup tells them apart.
    nrCServerGroupImpl upper("FARM"), lower("farm"), other("grid");
    EXPECT_TRUE(upper == lower);
    EXPECT_FALSE(upper == other);
    EXPECT_TRUE(lower < other);
    EXPECT_FALSE(other < upper);

    first.AddServer(Tag(1), "a");
    first.AddServer(Tag(2), "b");
    // The same server may be entered twice in one group, and both entries count.
    first.AddServer(Tag(1), "a");
    EXPECT_EQ(first.Count(), 3);
    EXPECT_TRUE(first.HasServer(Tag(2)));
    EXPECT_TRUE(first.HasServer("b"));
    EXPECT_FALSE(first.HasServer("B"));
    // The entries are 1, 2, 1 and deleting "a" takes the first, leaving 2, 1. Index 0 is then
    // Tag(2), and index 2, equal to the count, is refused.
    EXPECT_TRUE(first.DeleteServer("a"));
    EXPECT_EQ(first.Count(), 2);
    EXPECT_TRUE(first.HasServer("a")) << "only the first entry goes";
    tag_GMAC t{};
    ASSERT_TRUE(first.GetServer(0, t));
    EXPECT_EQ(t, Tag(2));
    EXPECT_FALSE(first.GetServer(2, t));

    nrCServerGroup third;
    ASSERT_TRUE(c.AddServerGroup("Grid", third));
    third.AddServer(Tag(1), "a");
    // Deleting through the collection reaches every group: one call removes the server from both
    // "Farm" and "Grid". The result tells whether an entry was found, so the repeated call gives
    // false.
    EXPECT_TRUE(c.DeleteServer(Tag(1)));
    EXPECT_FALSE(first.HasServer(Tag(1)));
    EXPECT_FALSE(third.HasServer(Tag(1)));
    EXPECT_FALSE(c.DeleteServer(Tag(1)));
    EXPECT_TRUE(c.DeleteServer("b"));
    EXPECT_FALSE(c.DeleteServer("b"));

    // The number is copied first because the group behind the handle goes with the deletion, and
    // the second call needs the same number again.
    unsigned short gridId = third.GetUniqueIdentifier();
    EXPECT_TRUE(c.DeleteGroup(gridId));
    EXPECT_FALSE(c.DeleteGroup(gridId));
    EXPECT_TRUE(c.DeleteGroup("Farm"));
    ASSERT_EQ(c.Count(), 1);
    ASSERT_TRUE(c.GetServerGroup("Farm", g));
    // Only the two addresses are compared; first still holds that of the deleted group and isn't
    // used to reach it.
    EXPECT_NE(g.Impl(), first.Impl()) << "the second group of the name is left";
    c.Reset();
    EXPECT_EQ(c.Count(), 0);
}

TEST(ServerGroups, EmptyHandlesAndEmptyArrays)
{
    // A handle that was never set to a group ignores the setters and answers with null, 0 or
    // false. Its weight is 0, not the 1 that a new group starts with.
    nrCServerGroup empty;
    empty.SetGroupName("x");
    empty.SetWeight(3.0f);
    empty.SetMigrate(true);
    empty.SetSuspendExisting(true);
    EXPECT_EQ(empty.GetGroupName(), nullptr);
    EXPECT_EQ(empty.GetUniqueIdentifier(), 0);
    EXPECT_EQ(empty.GetWeight(), 0.0f);
    EXPECT_FALSE(empty.CanMigrate());
    EXPECT_FALSE(empty.CanSuspendExisting());
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_FALSE(empty.AddServer(Tag(1), "a"));
    EXPECT_FALSE(empty.HasServer(Tag(1)));
    EXPECT_FALSE(empty.HasServer("a"));
    EXPECT_FALSE(empty.DeleteServer(Tag(1)));
    EXPECT_FALSE(empty.DeleteServer("a"));
    EXPECT_EQ(empty.GetServerName(0), nullptr);

    nrCServerGroupCollection c;
    // Starts at 5 so that the 0 expected below must have been written by the call. An empty
    // collection gives a null array, which ReleaseServerGroups accepts.
    unsigned int count = 5;
    nrCServerGroup* groups = c.GetServerGroups(count);
    EXPECT_EQ(groups, nullptr);
    EXPECT_EQ(count, 0u);
    nrCServerGroupCollection::ReleaseServerGroups(groups);
    EXPECT_EQ(groups, nullptr);
}
