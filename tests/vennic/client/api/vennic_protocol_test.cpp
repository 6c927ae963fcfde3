// The discovery datagram and the daemon list stream.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "VennicMulticastProtocol.h"
#include "rcApi/rcAttrStream.h"
#include "../../../common/base/rcApi/msg_capture.h"

using Vennic::rcAttrStream;
namespace P = VennicMulticastProtocol;

// Checks how discovery requests and daemon lists are turned into text and read back. Both use the
// attribute stream, where each value follows its name and byte length, so one stream can travel
// inside another. A request carries Version, Type and Data; a list carries Count and then Node0,
// Node1 and so on, each holding one daemon's record. Decoding reports faults by return value and
// log, while reading a list appends what it can and only logs, so those tests capture the log
// before they read.
TEST(VennicProtocolTest, UnfilteredFindIsTwentySevenBytes)
{
    std::string text = P::encodeRequest(P::FIND_SERVERS, rcAttrStream());
    EXPECT_EQ(text, "Version 1 1Type 2 74Data 0 ");
    EXPECT_EQ(text.size(), 27u);
    int type = 0;
    // Filled beforehand to show that an empty Data value clears the caller's stream. The 27 bytes
    // are 11 for Version, 9 for Type and 7 for Data.
    rcAttrStream data("junk 1 x");
    ASSERT_TRUE(P::decodeRequest(text.c_str(), type, data));
    EXPECT_EQ(type, P::FIND_SERVERS);
    EXPECT_EQ(data.str(), "");
}

TEST(VennicProtocolTest, DecodeTable)
{
    // Tags may come in any order, and unknown ones are passed over. The type is stored once it has
    // been accepted, so a fault in Data leaves 74 behind while an earlier fault leaves 0. "Type 2
    // 7" states two bytes and has one, so it counts as a missing type and not as type 7.
    struct Case {
        const char* text;
        bool ok;
        int type;
        const char* error;
    } cases[] = {
        {"Version 1 2Type 2 71Data 0 ", true, 71, nullptr},
        {"Type 2 72Data 0 Version 1 1Extra 1 x", true, 72, nullptr},
        {"Version 1 1Type 2 70Data 0 ", true, 70, nullptr},
        {"Version 1 1Type 2 75Data 0 ", true, 75, nullptr},
        {"Type 2 74Data 0 ", false, 0, "Request is lacking a version tag: Type 2 74Data 0 ."},
        {"Version 1 0Type 2 74Data 0 ", false, 0, "Request's version is incompatible: 0"},
        {"Version 1 1Data 0 ", false, 0, "Request is lacking a type tag: Version 1 1Data 0 ."},
        {"Version 1 1Type 1 0Data 0 ", false, 0, "Unknown request type: 0."},
        {"Version 1 1Type 2 76Data 0 ", false, 0, "Unknown request type: 76."},
        {"Version 1 1Type 2 74", false, 74, "Request is lacking data: Version 1 1Type 2 74."},
        {"Version 1 1Type 2 74Data x1 short", false, 74, "Request is lacking data"},
        // Cut short: the stream would take the tail as a shorter value.
        {"Version 1 1Type 2 74Data 50 short", false, 74, "Request is lacking data: Version 1 1Type 2 74Data 50 short."},
        {"Version 1 1Type 2 7", false, 0, "Request is lacking a type tag"},
        {"", false, 0, "Request is lacking a version tag: ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vtest::MsgCapture log;
        int type = 0;
        rcAttrStream data;
        EXPECT_EQ(P::decodeRequest(c.text, type, data), c.ok);
        EXPECT_EQ(type, c.type);
        // Rows that decode have no text to look for.
        if (c.error) {
            EXPECT_EQ(log.count(c.error, 1), 1) << log.all();
        }
    }
}

TEST(VennicProtocolTest, DataStreamTravelsWhole)
{
    VennicDaemonInfo d;
    d.setIP(0, "10.0.0.5");
    d.setFrameIP(0, "10.0.1.5");
    d.setDatabase("media");
    d.setStorageId("S1");
    // The caller owns the stream that toStream() gives back.
    std::unique_ptr<rcAttrStream> s(d.toStream());
    std::string text = P::encodeRequest(P::DISCOVER_SERVERS, *s);
    int type = 0;
    rcAttrStream data;
    ASSERT_TRUE(P::decodeRequest(text.c_str(), type, data));
    EXPECT_EQ(type, P::DISCOVER_SERVERS);
    // The comparison is between whole records, so it covers the fields left at their defaults as
    // well as the four set above.
    EXPECT_TRUE(VennicDaemonInfo(data) == d);
    EXPECT_STREQ(P::getRequestTypeStr(73), "REMOVE_SERVER");
    EXPECT_STREQ(P::getRequestTypeStr(99), "UNKNOWN");
}

TEST(VennicProtocolTest, DaemonListRoundTripAndFilter)
{
    std::list<VennicDaemonInfo> in;
    for (const char* db : {"media", "", "film"}) {
        VennicDaemonInfo d;
        d.setDatabase(db);
        d.setDisplayName((std::string("d-") + db).c_str());
        // For the empty name, *db is the terminating zero, so only "film" gets 9000 and the other
        // two get 0.
        d.setNodePort(*db == 'f' ? 9000 : 0);
        in.push_back(d);
    }
    std::string text;
    P::writeDaemonList(in, text);
    // The count is one digit long, hence "1 3", and the records are numbered from 0.
    EXPECT_EQ(text.rfind("Count 1 3Node0 ", 0), 0u) << text;

    std::list<VennicDaemonInfo> all;
    P::readDaemonList(text, all, nullptr);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().getNodePort(), 7549);  // no node port: the default
    EXPECT_EQ(all.back().getNodePort(), 9000);
    EXPECT_STREQ(all.back().getDisplayName(), "d-film");

    std::list<VennicDaemonInfo> media;
    media.push_back(VennicDaemonInfo());  // appended to, not replaced
    // One entry was there and one of the three matches. The daemon with an empty database name
    // does not pass the filter either.
    P::readDaemonList(text, media, "media");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_STREQ(media.back().getDatabase(), "media");
}

TEST(VennicProtocolTest, MalformedListsGiveWhatTheyHold)
{
    VennicDaemonInfo d;
    std::unique_ptr<rcAttrStream> info(d.toStream());
    // Builds a record by hand as name, length and value, so that a test can leave out or misnumber
    // records, which writeDaemonList would not do.
    auto node = [&](int i) {
        return "Node" + std::to_string(i) + " " + std::to_string(info->str().size()) + " " + info->str();
    };
    // After a gap the reader goes on to later records: Node0 and Node2 both count, and only Node1
    // is reported. The error names the first index missing, even when 38 are missing in a row.
    struct Case {
        std::string text;
        size_t records;
        const char* error;  // the one error logged
    } cases[] = {
        {"Count 1 3" + node(0) + node(2), 2, "Stream is missing node 1 of 3."},
        // A count far beyond the records: read as far as they go, one error.
        {"Count 10 2000000000" + node(0) + node(1), 2, "Stream is missing node 2 of 2000000000."},
        // A gap of many indexes is one error too.
        {"Count 2 40" + node(0) + node(39), 2, "Stream is missing node 1 of 40."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        vtest::MsgCapture log;
        std::list<VennicDaemonInfo> out;
        P::readDaemonList(c.text, out, nullptr);
        EXPECT_EQ(out.size(), c.records);
        EXPECT_EQ(log.count(c.error, 1), 1) << log.all();
        // The check above looks for the exact message; this one makes sure that no other index was
        // reported besides it.
        EXPECT_EQ(log.count("Stream is missing node"), 1) << log.all();
    }
    {
        vtest::MsgCapture log;
        std::list<VennicDaemonInfo> out;
        // A count of zero and an empty text log the same message, hence two in all.
        P::readDaemonList("Count 1 0", out, nullptr);
        P::readDaemonList("", out, nullptr);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count("Stream does not have any nodes.", 4), 2) << log.all();
        // With a negative count nothing is read, though a good record follows it.
        P::readDaemonList("Count 2 -1" + node(0), out, nullptr);
        EXPECT_TRUE(out.empty());
        // A record cut short ends the stream: the records before it count.
        P::readDaemonList("Count 1 2" + node(0) + "Node1 x9 x", out, nullptr);
        // The reader appends, so this total of one relies on the list having stayed empty through
        // all the calls before.
        EXPECT_EQ(out.size(), 1u);
    }
}

TEST(VennicProtocolTest, LongAnnouncementIsTrimmedBySender)
{
    VennicDaemonInfo d;
    // Three names of 180 bytes, five addresses of 10 and five of 39 make 785 bytes before any tags
    // and lengths, which bring the text past the limit.
    std::string longName(180, 'n');
    d.setDisplayName(longName.c_str());
    d.setHostName(longName.c_str());
    d.setProductVersionStr(longName.c_str());
    d.setStorageId("S");
    for (int i = 0; i < 5; ++i) {
        d.setIP(i, ("10.0.0." + std::to_string(100 + i)).c_str());
        d.setFrameIP(i, ("fd00:1234:5678:9abc:def0:1234:5678:" + std::to_string(1000 + i)).c_str());
    }
    vtest::MsgCapture log;
    bool trimmed = false;
    std::string text = P::encodeDaemonInfo(P::DISCOVER_SERVERS, d, &trimmed);
    EXPECT_TRUE(trimmed);
    EXPECT_LE(text.size(), 1024u);
    EXPECT_GE(log.count("passes the 1024 a receiver reads", 2), 1) << log.all();
    int type = 0;
    rcAttrStream data;
    // A text simply cut at 1024 bytes would fail here for lack of data, as in DecodeTable, so
    // trimming has to leave out content and still write a well-formed request.
    ASSERT_TRUE(P::decodeRequest(text.c_str(), type, data));
    VennicDaemonInfo back(data);
    EXPECT_STREQ(back.getIP(0), "10.0.0.100");  // the preferred address stays
    EXPECT_STREQ(back.getStorageId(), "S");

    VennicDaemonInfo small;
    small.setIP(0, "10.0.0.1");
    // Set to true first, to show that the call writes false itself when nothing had to go.
    trimmed = true;
    P::encodeDaemonInfo(P::DISCOVER_SERVERS, small, &trimmed);
    EXPECT_FALSE(trimmed);
}
