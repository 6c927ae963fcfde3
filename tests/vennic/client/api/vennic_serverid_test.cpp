// Server ids, their text form and the OS type names; isLocalHost against
// the interfaces of a namespace the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "VennicTypes.h"
#include "../../vennic_network_env.h"
#include "../../vennic_netns.h"

// Checks how a server id is split into host, port and database, how its text is written again
// after a setter, and which ids are valid or equal. Parsed text is kept as the caller wrote it
// until a setter changes a part that shows in it. The OS type names are checked in both directions
// between number and text. The last test compares isLocalHost with the interfaces that exist at
// the moment of the call, so it runs in a namespace where it can take one down.
TEST(VennicServerIdTest, ParseTable)
{
    // The first colon ends the host. A rest that starts with a number above 0 gives the port, so
    // "12ab" is port 12; any other rest is the database, so "0" and "b:c" are databases. "::1"
    // therefore has an empty host and database ":1".
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* database;
    } cases[] = {
        {"myhost", "myhost", 0, ""},        {"myhost:7549", "myhost", 7549, ""},
        {"myhost:media", "myhost", 0, "media"}, {"myhost:0", "myhost", 0, "0"},
        {"myhost:12ab", "myhost", 12, ""},  {"myhost:", "myhost", 0, ""},
        {":7549", "", 7549, ""},            {"a:b:c", "a", 0, "b:c"},
        {"::1", "", 0, ":1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        VennicServerId id(c.text);
        EXPECT_STREQ(id.getHostName(), c.host);
        EXPECT_EQ(id.getPort(), c.port);
        EXPECT_STREQ(id.getDatabase(), c.database);
        EXPECT_STREQ(id.toString(), c.text);  // the text as the caller wrote it
        EXPECT_TRUE(id.isValid());
    }
}

// A port outside 1-65535 is kept as written, never cut to 16 bits: the
// connection refuses it by name (105636 used to reach port 40100).
TEST(VennicServerIdTest, PortsOutsideTheRangeAreKeptAsBadPorts)
{
    // The last text has twenty digits, more than 64 bits can hold, so an overflowing number must
    // end as a bad port too.
    for (const char* text : {"127.0.0.1:105636", "h:65536", "h:-5", "h:99999999999999999999"}) {
        SCOPED_TRACE(text);
        VennicServerId id(text);
        EXPECT_EQ(id.getPort(), 0);
        EXPECT_STREQ(id.getBadPort(), std::strchr(text, ':') + 1);
        EXPECT_STREQ(id.getDatabase(), "");
        EXPECT_STREQ(id.toString(), text);
    }
    EXPECT_STREQ(VennicServerId("h:65535").getBadPort(), "");
    EXPECT_EQ(VennicServerId("h:65535").getPort(), 65535);
}

TEST(VennicServerIdTest, TextFormAfterEachSetter)
{
    VennicServerId id("myhost:7549");
    id.setPort(7550);
    EXPECT_STREQ(id.toString(), "myhost:7550");
    // The text has one place after the colon, and a database takes it from the port.
    id.setDatabase("media");
    EXPECT_STREQ(id.toString(), "myhost:media");
    id.setHostName("other");
    EXPECT_STREQ(id.toString(), "other:media");
    id.setStorageId("S1");  // not part of the text
    EXPECT_STREQ(id.toString(), "other:media");

    VennicServerId bare("", "myhost", 0);
    EXPECT_STREQ(bare.toString(), "myhost");
    EXPECT_TRUE(bare.isValid());
    // Port 0 given to the constructor is left out of the text, but port 0 set explicitly is
    // written.
    bare.setPort(0);
    EXPECT_STREQ(bare.toString(), "myhost:0");

    EXPECT_STREQ(VennicServerId(0, "h").toString(), "h");
    EXPECT_STREQ(VennicServerId(7549, "h").toString(), "h:7549");
    EXPECT_STREQ(VennicServerId("db", "h", 0).toString(), "h:db");

    VennicServerId none(nullptr);
    EXPECT_FALSE(none.isValid());
    EXPECT_STREQ(none.toString(), ":0");

    VennicServerId onlyStorage;
    // A storage id is enough for a valid id, with no host, port or database.
    onlyStorage.setStorageId("S");
    EXPECT_TRUE(onlyStorage.isValid());

    std::string longHost(2000, 'h');
    VennicServerId cut(7549, longHost.c_str());
    // An overlong host is cut to a text of 1023 characters.
    EXPECT_EQ(std::string(cut.toString()).size(), 1023u);
}

TEST(VennicServerIdTest, EqualityIgnoresTheCachedText)
{
    VennicServerId parsed("myhost:7549"), built(7549, "myhost");
    EXPECT_TRUE(parsed == built);
    built.setStorageId("S");
    // The storage id counts in the comparison although the text never shows it.
    EXPECT_FALSE(parsed == built);
    EXPECT_FALSE(VennicServerId("h:db1") == VennicServerId("h:db2"));
}

TEST(VennicServerIdTest, LoopbackNamesOnly)
{
    EXPECT_TRUE(VennicServerId::isLocal("localhost"));
    EXPECT_TRUE(VennicServerId::isLocal("127.0.0.1"));
    EXPECT_TRUE(VennicServerId::isLocal("::1"));
    EXPECT_FALSE(VennicServerId::isLocal("LOCALHOST"));
    // Names are compared as text: another spelling of the same address does not match.
    EXPECT_FALSE(VennicServerId::isLocal("127.000.000.001"));
    EXPECT_FALSE(VennicServerId::isLocal("127.0.0.2"));
}

TEST(VennicOsTypeTest, NamesAreWireValues)
{
    const char* names[] = {"Unknown", "Irix", "Linux", "WindowsNT", "MacOSX"};
    // The index in the table is the type number, so the order of the names matters.
    for (int t = 0; t < 5; ++t) EXPECT_STREQ(VennicOsType::getTypeStr(t), names[t]);
    EXPECT_STREQ(VennicOsType::getTypeStr(7), "Unknown");
    EXPECT_STREQ(VennicOsType::getTypeStr(-1), "Unknown");
    EXPECT_EQ(VennicOsType::getTypeFromStr("linux"), 2);
    EXPECT_EQ(VennicOsType::getTypeFromStr("WINDOWSNT"), 3);
    EXPECT_EQ(VennicOsType::getTypeFromStr("Unknown"), 0);
    EXPECT_EQ(VennicOsType::getTypeFromStr("Solaris"), 0);
    // Type 2 is Linux, so this expectation holds on Linux only.
    EXPECT_EQ(VennicOsType::getLocalType(), 2);
    EXPECT_STREQ(VennicOsType::getLocalVersion().c_str(), "unknown");
}

TEST(VennicLocalHostTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("VennicLocalHostNetns.*",
                                    std::string(vnetns::loopbackSetup()) + " && " + vnetns::vethSetup());
}

TEST(VennicLocalHostNetns, InterfacesOfTheNamespace)
{
    VENNIC_NAMESPACE_ONLY();
    char host[256] = {0};
    // One byte less than the buffer, so the last zero stays even if the name is cut.
    ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
    struct Case {
        std::string text;
        bool local;
    } cases[] = {
        {"localhost", true}, {"127.0.0.1", true}, {"::1", true}, {host, true},
        {"10.77.0.1", true}, {"10.77.0.2", true}, {"10.77.0.3", false},
        {"010.77.0.1", false},  // written otherwise than the interface's own text
        {"LOCALHOST", false}, {"10.77.0.0", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isLocalHost(c.text.c_str()), c.local);
    }
    // An interface taken down no longer counts.
    ASSERT_EQ(qvtest::RunCommand("ip link set vnB down"), 0);
    EXPECT_FALSE(isLocalHost("10.77.0.2"));
}
