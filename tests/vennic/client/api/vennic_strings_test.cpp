// Owned strings, node and frame ids, string lists and the user and group
// names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "VennicTypes.h"
#include "../../vennic_network_env.h"
#include "osal/CoUser.h"

// Checks the value types that own their text: strings, node and frame ids and string lists, and
// then the functions that name the user, group and host. Null given as text becomes an empty
// string in all of these types, so a reader gets a pointer it can use. Copies are independent, and
// comparison goes by bytes and, in lists, by position. The user name can be overridden for the
// whole process, so its test puts the override back.
TEST(VennicStrTest, EmptyStringsAreNeverNull)
{
    VennicStr fromNull(nullptr), fromEmpty(""), emptied("text");
    emptied = static_cast<const char*>(nullptr);
    for (const VennicStr* s : {&fromNull, &fromEmpty, &emptied}) {
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_TRUE(s->isEmpty());
        EXPECT_EQ(s->length(), 0u);
    }
}

TEST(VennicStrTest, ComparesBytewiseAndNullIsNeverEqual)
{
    VennicStr empty;
    // A null pointer differs from an empty string here, although a string made from null is empty.
    EXPECT_FALSE(empty == static_cast<const char*>(nullptr));
    EXPECT_TRUE(empty != static_cast<const char*>(nullptr));
    EXPECT_TRUE(empty == "");
    EXPECT_TRUE(VennicStr("Zebra") < VennicStr("apple"));  // upper case sorts first
    EXPECT_FALSE(VennicStr("apple") < VennicStr("Zebra"));
    EXPECT_TRUE(VennicStr("abc") == VennicStr("abc"));
    EXPECT_TRUE(VennicStr("abc") != VennicStr("abd"));
}

TEST(VennicStrTest, CopiesOwnTheirBuffers)
{
    VennicStr a("first");
    VennicStr b(a);
    VennicStr c;
    c = a;
    // Different addresses show that a copy does not share the buffer, so the change to "a" below
    // cannot reach it.
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_NE(a.c_str(), c.c_str());
    a = "changed";
    EXPECT_STREQ(b.c_str(), "first");
    EXPECT_STREQ(c.c_str(), "first");
}

// A text taken from the string's own buffer (whole or a tail) is copied
// before the old buffer goes; under AddressSanitizer a resize over the
// source shows as a use after free.
TEST(VennicStrTest, AssigningItsOwnTextOrTail)
{
    VennicStr s("a long text that fills the buffer well past any small size");
    // Skips the seven characters of "a long ".
    s = s.c_str() + 7;
    EXPECT_STREQ(s.c_str(), "text that fills the buffer well past any small size");
    s = s.c_str();
    EXPECT_STREQ(s.c_str(), "text that fills the buffer well past any small size");
    s = s;
    EXPECT_STREQ(s.c_str(), "text that fills the buffer well past any small size");
    s = s.c_str() + s.length();  // the empty tail
    EXPECT_TRUE(s.isEmpty());
}

TEST(VennicIdsTest, NodeIdsOrderAndCompareBytewise)
{
    std::map<VennicNodeId, int> byId;
    byId[VennicNodeId("b")] = 2;
    byId[VennicNodeId("B")] = 1;
    byId[VennicNodeId("a")] = 3;
    std::string order;
    for (const auto& [id, v] : byId) order += id.id();
    // "B" is 0x42, "a" 0x61 and "b" 0x62, hence this order.
    EXPECT_EQ(order, "Bab");
    EXPECT_TRUE(VennicNodeId(VennicStr("x")) == VennicNodeId("x"));
    EXPECT_STREQ(VennicNodeId(nullptr).id(), "");
    VennicFrameId f("frame1");
    VennicFrameId g(f);
    f = "frame2";
    EXPECT_STREQ(g.id(), "frame1");
    EXPECT_STREQ(f.id(), "frame2");
}

TEST(VennicStrListTest, AppendResizeCopyAndCompare)
{
    VennicStrList l;
    l.append("one");
    // A null entry is not dropped: it counts and reads as empty.
    l.append(nullptr);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_STREQ(l[1], "");

    VennicStrList one;
    one.append("x");
    // Growing keeps the first entry and fills the new ones with empty strings.
    one.resize(3);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_STREQ(one.getStr(0), "x");
    EXPECT_STREQ(one.getStr(1), "");
    EXPECT_STREQ(one.getStr(2), "");
    one.resize(0);
    EXPECT_EQ(one.size(), 0u);

    VennicStrList ab, ba;
    ab.append("a");
    ab.append("b");
    ba.append("b");
    ba.append("a");
    EXPECT_FALSE(ab == ba);
    VennicStrList copy(ab);
    EXPECT_TRUE(copy == ab);
    copy = ba;
    EXPECT_TRUE(copy == ba);
    // Reserving makes room only; the size stays 2.
    ab.reserve(100);
    EXPECT_EQ(ab.size(), 2u);
}

TEST(VennicStrListDeathTest, IndexBeyondSizeStops)
{
    VennicStrList l;
    l.append("only");
    // With one entry only index 0 is valid. The death test runs the call in a child process, so
    // the stop does not end the test run.
    EXPECT_DEATH(l.getStr(1), "");
}

TEST(VennicNamesTest, UserOverrideAndFallBack)
{
    std::string effective;
    // The effective name is read first, as the value to expect both before the override and after
    // null removes it.
    ASSERT_TRUE(Vennic::CoUser::getEffectiveUserName(effective));
    EXPECT_STREQ(getCurrentUserName().c_str(), effective.c_str());
    setCurrentUserName("claimed");
    EXPECT_STREQ(getCurrentUserName().c_str(), "claimed");
    setCurrentUserName(nullptr);
    EXPECT_STREQ(getCurrentUserName().c_str(), effective.c_str());

    std::string group;
    // The group is the real one, while the user name above is the effective one.
    ASSERT_TRUE(Vennic::CoUser::getRealGroupName(group));
    EXPECT_STREQ(getCurrentGroupName().c_str(), group.c_str());

    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    EXPECT_STREQ(getLocalHostName().c_str(), host);
}
