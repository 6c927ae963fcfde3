// Daemon records: the attribute-stream form both ways, the reader's
// defaults, the socket-file name, and the match tables against the
// interfaces of a namespace the test makes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VennicDaemonInfo.h"
#include "../../vennic_network_env.h"
#include "rcApi/rcAttrStream.h"
#include "../../../common/base/rcApi/msg_capture.h"
#include "../../vennic_netns.h"

using Vennic::rcAttrStream;

namespace {

// toStream() hands over ownership of the stream, so the unique_ptr frees it; the text is returned
// by value and outlives it.
std::string streamOf(const VennicDaemonInfo& d)
{
    std::unique_ptr<rcAttrStream> s(d.toStream());
    return s->str();
}

VennicDaemonInfo fromText(const std::string& text)
{
    return VennicDaemonInfo(rcAttrStream(text));
}

// A plain substring search that knows nothing of key boundaries: "IP0 " is also found inside
// "FrameIP0 ".
bool has(const std::string& stream, const std::string& record)
{
    return stream.find(record) != std::string::npos;
}

// The address slots are filled from 0 without a hole, and the version stays at its default of
// 2015, so the reader keeps the storage id. The round trip depends on both.
VennicDaemonInfo fullRecord()
{
    VennicDaemonInfo d;
    d.setIP(0, "10.0.0.5");
    d.setIP(1, "10.0.1.5");
    d.setFrameIP(0, "10.0.2.5");
    d.setHostName("render1");
    d.setDisplayName("Render One");
    d.setOsType(VennicOsType::LINUX);
    d.setDatabase("media");
    d.setNodePort(7549);
    d.setFramePort(7550);
    d.setProduct("queue");
    d.setVendor("maker");
    d.setProductVersionMajor(3);
    d.setProductVersionMinor(1);
    d.setProductVersionMaint(4);
    d.setProductBuild(77);
    d.setProductVersionStr("3.1.4 beta");
    d.setStorageId("S-1");
    d.setHostUUID("0f8fad5b-d9cb-469f-a165-70867728950e");
    return d;
}

}  // namespace

TEST(VennicDaemonInfoTest, DefaultRecordStream)
{
    VennicDaemonInfo d;
    std::string s = streamOf(d);
    EXPECT_FALSE(has(s, "IP0 ")) << s;
    EXPECT_FALSE(has(s, "FrameIP")) << s;
    // rfind with position 0 tests for a prefix, so this pins the order of the first records as
    // well as their values.
    EXPECT_TRUE(s.rfind("Hostname 0 HostName 0 DisplayName 0 OSType 7 Unknown", 0) == 0) << s;
    EXPECT_TRUE(has(s, "VersionMajor 4 2015")) << s;
    EXPECT_TRUE(has(s, "VersionBuild 4 5449")) << s;
    EXPECT_TRUE(has(s, "StorageId 0 HostUUID 0 ")) << s;
}

TEST(VennicDaemonInfoTest, RoundTripUnderItsConditions)
{
    VennicDaemonInfo d = fullRecord();
    VennicDaemonInfo back = fromText(streamOf(d));
    EXPECT_TRUE(back == d);
    EXPECT_STREQ(back.getStorageId(), "S-1");
    EXPECT_STREQ(back.getProductVersionStr(), "3.1.4 beta");

    // The last ports are not carried.
    VennicDaemonInfo withPort = d;
    withPort.setLastNodePort(7600);
    // The inequality also shows that operator== compares the last node port; otherwise the loss
    // would go unnoticed here.
    EXPECT_FALSE(fromText(streamOf(withPort)) == withPort);

    // An address after an empty slot is lost.
    VennicDaemonInfo gap = d;
    // Null empties slot 1, which fullRecord had filled, leaving a hole between slots 0 and 2.
    gap.setIP(1, nullptr);
    gap.setIP(2, "10.0.3.5");
    VennicDaemonInfo gapBack = fromText(streamOf(gap));
    EXPECT_STREQ(gapBack.getIP(2), "");
    EXPECT_FALSE(gapBack == gap);

    // The last-seen time is never compared.
    VennicDaemonInfo later = d;
    later.setLastSeen(d.getLastSeen() + 5000000);
    EXPECT_TRUE(later == d);
}

TEST(VennicDaemonInfoTest, MetadataAddressesOnly)
{
    VennicDaemonInfo d;
    d.setIP(0, "10.0.0.5");
    d.setIP(1, "10.0.1.5");
    std::string s = streamOf(d);
    // With no host name and no data address set, "Hostname" carries the first address, while
    // "HostName" stays empty.
    EXPECT_TRUE(s.rfind("IP0 8 10.0.0.5IP1 8 10.0.1.5Hostname 8 10.0.0.5HostName 0 ", 0) == 0) << s;
    VennicDaemonInfo back = fromText(s);
    EXPECT_STREQ(back.getFrameIP(0), "10.0.0.5");
    EXPECT_STREQ(back.getFrameIP(1), "");
}

TEST(VennicDaemonInfoTest, ReaderDefaults)
{
    // Only "Hostname": it is the address, the data address, the host name
    // and the display name; everything else takes the reader's defaults.
    VennicDaemonInfo h = fromText("Hostname 8 10.1.1.1");
    EXPECT_STREQ(h.getIP(0), "10.1.1.1");
    EXPECT_STREQ(h.getFrameIP(0), "10.1.1.1");
    EXPECT_STREQ(h.getHostName(), "10.1.1.1");
    EXPECT_STREQ(h.getDisplayName(), "10.1.1.1");
    EXPECT_STREQ(h.getProduct(), "unknown");
    EXPECT_STREQ(h.getVendor(), "unknown");
    EXPECT_STREQ(h.getProductVersionStr(), "0.0.0");
    // A missing version reads as 0, unlike a newly constructed record, which has 2015.
    EXPECT_EQ(h.getVersionMajor(), 0);
    EXPECT_EQ(h.getVersionBuild(), 0);
    EXPECT_EQ(h.getOsType(), 0);

    // "Hostname" and "HostName" are two keys.
    VennicDaemonInfo both = fromText("Hostname 8 10.1.1.1HostName 5 box-a");
    EXPECT_STREQ(both.getHostName(), "box-a");
    EXPECT_STREQ(both.getDisplayName(), "box-a");
    EXPECT_STREQ(both.getIP(0), "10.1.1.1");
    EXPECT_STREQ(fromText("HostName 5 box-a").getIP(0), "");

    // IP0 and IP2 without IP1: only slot 0.
    VennicDaemonInfo gap = fromText("IP0 1 aIP2 1 c");
    // The reader stops at the first missing key, so IP2 is never reached.
    EXPECT_STREQ(gap.getIP(0), "a");
    EXPECT_STREQ(gap.getIP(2), "");

    // An empty IP0 with a non-empty IP1 keeps both and ignores "Hostname".
    VennicDaemonInfo empty0 = fromText("IP0 0 IP1 1 bHostname 1 h");
    // A key with an empty value counts as present: it neither ends the search for further slots
    // nor brings in "Hostname", as a missing key would.
    EXPECT_STREQ(empty0.getIP(0), "");
    EXPECT_STREQ(empty0.getIP(1), "b");

    // The storage id only above version 2.
    EXPECT_STREQ(fromText("VersionMajor 1 2StorageId 1 S").getStorageId(), "");
    // Without VersionMajor the version is 0, so the storage id is dropped just as for version 2.
    EXPECT_STREQ(fromText("StorageId 1 S").getStorageId(), "");
    EXPECT_STREQ(fromText("VersionMajor 1 3StorageId 1 S").getStorageId(), "S");

    // With no version string in the stream, the reader builds one from the three numbers; that is
    // also where "0.0.0" above comes from when they are missing.
    VennicDaemonInfo product =
        fromText("ProductVersionMajor 1 1ProductVersionMinor 1 2ProductVersionMaint 1 3");
    EXPECT_STREQ(product.getProductVersionStr(), "1.2.3");
    EXPECT_STREQ(product.getProduct(), "unknown");

    EXPECT_EQ(fromText("OSType 5 LINUXNodePort 4 75x9").getOsType(), 2);
    // The length 4 takes in all of "75x9", but the number ends at the first character that is not
    // a digit, giving 75.
    EXPECT_EQ(fromText("OSType 5 LINUXNodePort 4 75x9").getNodePort(), 75);
    // An unrecognised system name gives 0, the same as a missing OSType.
    EXPECT_EQ(fromText("OSType 7 Solaris").getOsType(), 0);
}

TEST(VennicDaemonInfoTest, SlotsBeyondTheFifthAreRefused)
{
    // The capture has to exist before the setters run, because they report a refused slot only
    // through the log.
    vtest::MsgCapture log;
    VennicDaemonInfo d;
    d.setIP(5, "10.9.9.9");
    d.setFrameIP(7, "10.9.9.8");
    EXPECT_EQ(log.count("Exceding maximum number of IPs allowed, ignoring 10.9.9.9"), 1) << log.all();
    EXPECT_EQ(log.count("ignoring 10.9.9.8"), 1);
    // A refused address leaves the record equal to a new one, and reading a slot out of range
    // gives an empty string.
    EXPECT_TRUE(d == VennicDaemonInfo());
    EXPECT_STREQ(d.getIP(5), "");
    d.setIP(0, "a");
    d.setFrameIP(0, "b");
    d.clearIPs();
    EXPECT_STREQ(d.getIP(0), "");
    EXPECT_STREQ(d.getFrameIP(0), "");
}

TEST(VennicDaemonInfoTest, OrderServerIdAndSocketFile)
{
    VennicDaemonInfo a, b;
    a.setDisplayName("A");
    a.setDatabase("zeta");
    b.setDisplayName("B");
    b.setDatabase("alpha");
    // The display name is compared first: "A" sorts before "B" although "zeta" sorts after
    // "alpha". Once both names are "A", the database decides and the order turns round.
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    b.setDisplayName("A");
    EXPECT_TRUE(b < a);

    VennicDaemonInfo d;
    d.setDatabase("media");
    d.setFramePort(7550);
    // The name is made of the database and the frame port, not the node port.
    EXPECT_STREQ(d.getMsgQName().c_str(), "/var/tmp/msgq.vn.media.7550");
    // A database from a datagram never leads the path elsewhere.
    for (const char* bad : {"../../etc/x", "a/b", "..", "/abs"}) {
        SCOPED_TRACE(bad);
        d.setDatabase(bad);
        EXPECT_STREQ(d.getMsgQName().c_str(), "");
    }

    VennicDaemonInfo s;
    s.setIP(0, "10.0.0.5");
    s.setNodePort(7549);
    EXPECT_STREQ(s.getServerId().toString(), "10.0.0.5:7549");
    s.setDatabase("media");
    s.setStorageId("S9");
    VennicServerId id = s.getServerId();
    // A database takes the place of the port in the text form, even though node port 7549 is still
    // set. The storage id travels beside the text, not in it.
    EXPECT_STREQ(id.toString(), "10.0.0.5:media");
    EXPECT_STREQ(id.getStorageId(), "S9");
    VennicDaemonInfo bare;
    bare.setIP(0, "10.0.0.5");
    EXPECT_STREQ(bare.getServerId().toString(), "10.0.0.5");
}

TEST(VennicServerInfoTest, OwnsACopyAndForwards)
{
    VennicDaemonInfo d = fullRecord();
    VennicServerInfo info(d);
    // Changing the source after construction shows that info holds its own copy; the copy
    // constructor is tested the same way below.
    d.setDatabase("changed");
    EXPECT_STREQ(info.getDatabase(), "media");
    VennicServerInfo copy(info);
    copy.setProduct("other");
    EXPECT_STREQ(info.getProduct(), "queue");
    EXPECT_FALSE(copy == info);
    copy = info;
    EXPECT_TRUE(copy == info);
    EXPECT_TRUE(copy.isSameServer(info));
    EXPECT_EQ(info.getVersionMajor(), 2015);
    EXPECT_STREQ(info.getServerId().toString(), "10.0.0.5:media");
}

TEST(VennicDaemonInfoTest, MatchesInNamespace)
{
    // The pattern selects the whole Inner suite, so a test added there runs here too, with the
    // loopback and veth addresses its expectations rely on.
    vnetns::ExpectPassesInNamespace("VennicDaemonInfoInner.*",
                                    std::string(vnetns::loopbackSetup()) + " && " + vnetns::vethSetup());
}

// Records of the namespace's own addresses (10.77.0.1, 10.77.0.2) and of a
// remote host (10.88.0.9); no host UUID is configured in the test.
TEST(VennicDaemonInfoInner, HostAndIdMatchTables)
{
    VENNIC_NAMESPACE_ONLY();
    VennicDaemonInfo local;
    local.setIP(0, "10.77.0.1");
    local.setFrameIP(0, "10.77.0.2");
    local.setDatabase("media");
    local.setNodePort(7549);
    VennicDaemonInfo remote;
    remote.setIP(0, "10.88.0.9");
    remote.setDatabase("media");
    remote.setNodePort(7549);
    // The tables below depend on which record is local, so a wrong setup stops the test here
    // instead of failing row after row.
    ASSERT_TRUE(local.isLocal());
    ASSERT_FALSE(remote.isLocal());
    EXPECT_TRUE(VennicDaemonInfo().isLocal());  // no addresses: local

    // The rows point at the records above, and the trace tells them apart by address.
    struct HostCase {
        const VennicDaemonInfo* rec;
        const char* host;
        bool match;
    } hosts[] = {
        {&local, "10.77.0.1", true},  {&local, "10.77.0.2", true},  // a data address
        {&local, "127.0.0.1", true},  {&local, "localhost", true},  // local host, local record
        {&remote, "10.88.0.9", true}, {&remote, "127.0.0.1", false},
        {&remote, "10.77.0.1", false}, {&local, "10.88.0.9", false},
    };
    for (const HostCase& c : hosts) {
        SCOPED_TRACE(std::string(c.rec == &local ? "local " : "remote ") + c.host);
        EXPECT_EQ(c.rec->matches(c.host), c.match);
    }

    VennicDaemonInfo sid = remote;
    sid.setStorageId("S");
    struct IdCase {
        const VennicDaemonInfo* rec;
        VennicServerId id;
        bool match;
    } ids[] = {
        {&local, VennicServerId("10.77.0.1:7549"), true},
        {&local, VennicServerId("10.77.0.1:7550"), false},  // another port, same host
        {&local, VennicServerId("10.77.0.1:media"), true},
        {&local, VennicServerId("10.77.0.1:film"), false},
        {&local, VennicServerId("localhost:media"), true},
        {&local, VennicServerId("10.77.0.2"), true},
        // The id test knows only the loopback names as local.
        {&remote, VennicServerId("127.0.0.1:media"), false},
        {&remote, VennicServerId("10.88.0.9:media"), true},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.id.toString());
        EXPECT_EQ(c.rec->matches(c.id), c.match);
    }
    VennicServerId byStorage("10.1.1.1:9999");
    byStorage.setStorageId("S");
    EXPECT_TRUE(sid.matches(byStorage));  // the storage id alone decides
    byStorage.setStorageId("T");
    EXPECT_FALSE(sid.matches(byStorage));
}

TEST(VennicDaemonInfoInner, SameServerTable)
{
    VENNIC_NAMESPACE_ONLY();
    VennicDaemonInfo a, b;
    a.setIP(0, "10.88.0.9");
    a.setDatabase("media");
    b.setIP(0, "10.99.0.1");
    b.setFrameIP(0, "10.88.0.9");
    b.setDatabase("media");
    EXPECT_TRUE(a.isSameServer(b));  // b's data address is a's address
    b.setDatabase("film");
    // A shared address is not enough when the databases differ.
    EXPECT_FALSE(a.isSameServer(b));

    VennicDaemonInfo s1 = a, s2;
    s1.setStorageId("S");
    s2.setStorageId("S");
    s2.setIP(0, "10.1.2.3");
    s2.setDatabase("other");
    EXPECT_TRUE(s1.isSameServer(s2));  // equal storage ids, whatever else
    EXPECT_FALSE(s1.isSameServer(a));  // one storage id empty

    // Both are copies of a, alike in address and database, so the first digit of the UUID is the
    // only difference.
    VennicDaemonInfo u1 = a, u2 = a;
    u1.setHostUUID("0f8fad5b-d9cb-469f-a165-70867728950e");
    u2.setHostUUID("1f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_FALSE(u1.isSameServer(u2));  // same address, other host UUID

    // Two records of this host on loopback are the same server.
    VennicDaemonInfo l1, l2;
    l1.setIP(0, "127.0.0.1");
    l2.setIP(0, "10.77.0.1");
    EXPECT_TRUE(l1.isSameServer(l2));
}

// With a host UUID configured, a record that carries one is local exactly
// when the two are equal, whatever its addresses say.
TEST(VennicDaemonInfoTest, HostUuidDecidesLocality)
{
    // The directory must outlive the call below, which passes its path on as the configuration.
    qvtest::ScratchDir cfg("netcfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg.file("network.cfg"),
                                  "[Local]\nUUID = 3d5c0b1e-8f4a-4c2e-9b7d-2a6f1e0c9d43\n"));
    vnetns::ExpectPassesInNamespace("VennicDaemonInfoUuid.*", vnetns::loopbackSetup(), cfg.path());
}

TEST(VennicDaemonInfoUuid, LocalByUuid)
{
    VENNIC_NAMESPACE_ONLY();
    VennicDaemonInfo remoteAddress;
    remoteAddress.setIP(0, "10.88.0.9");
    remoteAddress.setHostUUID("3d5c0b1e-8f4a-4c2e-9b7d-2a6f1e0c9d43");
    EXPECT_TRUE(remoteAddress.isLocal());
    VennicDaemonInfo otherHost;
    otherHost.setIP(0, "127.0.0.1");
    otherHost.setHostUUID("00000000-8f4a-4c2e-9b7d-2a6f1e0c9d43");
    // The reverse case: the loopback address alone would make it local, but the UUID differs in
    // its first group and overrules it.
    EXPECT_FALSE(otherHost.isLocal());
    VennicDaemonInfo noUuid;
    noUuid.setIP(0, "127.0.0.1");
    // A record without a UUID is still judged by its addresses, even with one configured.
    EXPECT_TRUE(noUuid.isLocal());
}
