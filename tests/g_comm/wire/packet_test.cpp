// The 256-byte datagram: construction and checksum rules, every command's
// data area built and read back, and malformed datagrams.
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "g_inet.h"
#include "g_packet.h"
#include "g_packet_data.h"

namespace {

// All eight bytes differ, so a shifted, reversed or partly copied tag cannot compare equal.
const tag_GMAC kTag{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}};

// Adds the bytes as unsigned values. The largest sum over a whole record is 256 * 255 = 65280, so
// the result cannot overflow.
uint32_t ByteSum(const unsigned char* p, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i) s += p[i];
    return s;
}

// An empty range counts as zero, which lets callers pass the length of whatever remains after a
// block, even when nothing remains.
bool AllZero(const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// ---- the record -----------------------------------------------------------

TEST(PacketRecord, WireLayoutAndChecksum)
{
    // With a null tag and no data the remaining bytes are zero, which leaves the command word as
    // the only thing in the sum: 3 + 115 + 117 + 71 = 306.
    GPacket p(CMD_PING, nullptr, nullptr, 0);
    const unsigned char* b = p.Bytes();
    // command word little-endian at 0
    EXPECT_EQ(b[0], 0x03);
    EXPECT_EQ(b[1], 0x73);
    EXPECT_EQ(b[2], 0x75);
    EXPECT_EQ(b[3], 0x47);
    // no data, no tag: the checksum is the byte sum of the command word
    EXPECT_EQ(p.checksum, 0x03u + 0x73u + 0x75u + 0x47u);
    EXPECT_TRUE(p.Valid());

    GPacket q(CMD_ACKNOWLEDGE, &kTag, "5", 1);
    EXPECT_EQ(std::memcmp(q.Bytes() + 8, kTag.mac, 8), 0);
    EXPECT_EQ(q.Bytes()[16], '5');
    // The checksum field at 4 to 7 is not part of its own sum, so its four bytes are taken out of
    // the total again.
    uint32_t sum = ByteSum(q.Bytes(), 256) - ByteSum(q.Bytes() + 4, 4);
    EXPECT_EQ(q.checksum, sum);
    EXPECT_EQ(q.Bytes()[4], sum & 0xFF);  // checksum little-endian at 4
    // Two bytes are enough to compare: the 252 summed bytes give at most 252 * 255 = 64260, which
    // fits in 16 bits.
    EXPECT_EQ(q.Bytes()[5], (sum >> 8) & 0xFF);
}

TEST(PacketRecord, EveryChangedByteBreaksTheChecksum)
{
    GPacket p(CMD_TASK_ERROR, &kTag, "disk full", 9);
    ASSERT_TRUE(p.Valid());
    // The loop also runs over the stored checksum at 4 to 7. Elsewhere, flipping the lowest bit
    // moves the sum by exactly one, so it can never match the stored value by chance.
    for (size_t i = 0; i < 256; ++i) {
        // A fresh copy each round keeps it to a single changed byte.
        GPacket c = p;
        // The cast to the record type comes first, so index i counts from the first wire byte and
        // not from wherever the GPacket object begins.
        reinterpret_cast<unsigned char*>(static_cast<tagPACKET*>(&c))[i] ^= 0x01;
        EXPECT_FALSE(c.Valid()) << "byte " << i;
    }
}

// A block is copied whole or not at all: 240 bytes fit, while 241 are refused and not cut. The
// constructor then leaves a zero area, whereas SetData leaves the old contents. Neither reports
// the refusal, but the checksum matches in every case.
TEST(PacketRecord, DataLengthRules)
{
    // Longer than every length in the table, so the oversized cases still name memory that exists.
    std::vector<char> big(300, 'k');
    struct Case {
        const char* name;
        const char* data;
        int length;
        bool copied;
    };
    const Case cases[] = {
        {"null data", nullptr, 10, false}, {"length 0", big.data(), 0, false},
        {"negative", big.data(), -1, false}, {"241 bytes", big.data(), 241, false},
        {"244 bytes (a job block)", big.data(), 244, false},
        {"240 bytes", big.data(), 240, true}, {"1 byte", big.data(), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GPacket built(CMD_TASK_COMPLETE, &kTag, c.data, c.length);
        EXPECT_TRUE(built.Valid());
        if (c.copied) {
            EXPECT_EQ(std::memcmp(built.data, big.data(), static_cast<size_t>(c.length)), 0);
            // The rest of the area behind the block has to be zero, since it is sent and summed as
            // well. At 240 bytes there is no rest and the check passes trivially.
            EXPECT_TRUE(AllZero(built.data + c.length, 240 - static_cast<size_t>(c.length)));
        } else {
            EXPECT_TRUE(AllZero(built.data, 240));
        }
        // SetData keeps the area unless the block is copied
        GPacket changed(CMD_TASK_COMPLETE, &kTag, "previous", 8);
        changed.SetData(c.data, c.length);
        EXPECT_TRUE(changed.Valid());
        if (!c.copied) {
            EXPECT_EQ(std::memcmp(changed.data, "previous", 8), 0);
        }
    }
}

TEST(PacketRecord, FourArgumentSetDataKeepsTheOldTail)
{
    GPacket p(CMD_TASK_ERROR, &kTag, "a long error text", 17);
    // Only the five given bytes are replaced. "a lon" becomes "SHORT" and the rest, "g error
    // text", stays, with no terminator in between.
    p.SetData(CMD_REGISTER, nullptr, "SHORT", 5);
    EXPECT_EQ(p.command, static_cast<uint32_t>(CMD_REGISTER));
    EXPECT_EQ(std::memcmp(p.sender.mac, kTag.mac, 8), 0);  // null tag: unchanged
    EXPECT_EQ(std::memcmp(p.data, "SHORTg error text", 17), 0);
    EXPECT_TRUE(p.Valid());  // the checksum covers the kept tail
    tag_GMAC other{{9, 9, 9, 9, 9, 9, 9, 9}};
    // Null data with a non-null tag changes the command and the sender alone; the data area
    // survives a second time.
    p.SetData(CMD_PING, &other, nullptr, 0);
    EXPECT_EQ(p.sender.mac[0], 9);
    EXPECT_EQ(std::memcmp(p.data, "SHORT", 5), 0);
    EXPECT_TRUE(p.Valid());
}

TEST(PacketRecord, UnknownCommandWordsStillValidate)
{
    // Valid looks at the checksum and not at the meaning of the command, so a receiver has to ask
    // gIsKnownCommand separately. The words tried lie just outside the known range and at both
    // ends of the 32-bit range.
    for (unsigned int word : {0u, CMD_BASE - 1, CMD_LAST + 1, 0xFFFFFFFFu}) {
        GPacket p(word, nullptr, "x", 1);
        EXPECT_TRUE(p.Valid());
        EXPECT_FALSE(gIsKnownCommand(word));
    }
    EXPECT_TRUE(gIsKnownCommand(CMD_FIRST));
    EXPECT_TRUE(gIsKnownCommand(CMD_LAST));
}

TEST(PacketRecord, InboundPacketKeepsItsSenderAcrossAssignment)
{
    GInetAddress from("10.20.30.40", 3233);
    GPacket first(CMD_PING, &kTag, nullptr, 0);
    GInboundPacket in(first, from);
    EXPECT_EQ(in.Port(), 3233);
    EXPECT_STREQ(in.Address(), "10.20.30.40");
    EXPECT_TRUE(in.From() == from);
    EXPECT_EQ(in.Packet().command, static_cast<uint32_t>(CMD_PING));

    // Assigning a plain record replaces the packet's contents but not the address and port it came
    // from. Code that reuses an inbound packet this way keeps the first sender's address.
    GPacket second(CMD_END_JOB, &kTag, nullptr, 0);
    in = static_cast<const tagPACKET&>(second);
    EXPECT_EQ(in.command, static_cast<uint32_t>(CMD_END_JOB));
    EXPECT_TRUE(in.Valid());
    EXPECT_EQ(in.Port(), 3233);
    EXPECT_STREQ(in.Address(), "10.20.30.40");
}

// ---- every command --------------------------------------------------------

tagTASKBLOCK Block(uint32_t count, uint32_t first)
{
    // Count is stored as given, even above kTaskBlockMax, while only the slots that exist are
    // filled. That lets a test ask for more tasks than a block can hold without writing past the
    // array. Unused slots stay zero.
    tagTASKBLOCK b{};
    b.Count = count;
    for (uint32_t i = 0; i < kTaskBlockMax && i < count; ++i) b.Tasks[i] = first + i;
    return b;
}

// One row per command word. Building and checking are held as functions so that they run inside
// the test's loop, where a failure is labelled with the row's name, and so that the check gets the
// received packet and not the built one.
struct CommandCase {
    const char* name;
    unsigned int command;
    // Says whether the sender field should hold kTag or eight zero bytes on arrival.
    bool tagged;
    std::function<GPacket()> build;
    // Reads the packet back and checks what it carries (also raw bytes).
    std::function<void(const GPacket&)> check;
};

std::vector<CommandCase> CommandCases()
{
    std::vector<CommandCase> cases;
    // Makes the row for a command without data. The inner lambda copies cmd and tagged, because it
    // runs long after this call has returned.
    auto empty = [](const char* name, unsigned int cmd, bool tagged) {
        return CommandCase{name, cmd, tagged,
                           [=] { return GPacket(cmd, tagged ? &kTag : nullptr, nullptr, 0); },
                           [](const GPacket& p) { EXPECT_TRUE(AllZero(p.data, 240)); }};
    };
    cases.push_back({"acknowledge", CMD_ACKNOWLEDGE, true,
                     [] { return gMakeAck(&kTag, ACK_BLOCK_ACCEPTED); },
                     [](const GPacket& p) {
                         EXPECT_EQ(gReadAck(p), ACK_BLOCK_ACCEPTED);
                         // The acknowledgement is a single byte, so the other 239 must be zero.
                         EXPECT_TRUE(AllZero(p.data + 1, 239));
                     }});
    cases.push_back({"register", CMD_REGISTER, true,
                     [] { return gMakeRegister(&kTag, "render-07", 3233); },
                     [](const GPacket& p) {
                         char name[256];
                         unsigned short port = 0;
                         gReadRegister(p, name, sizeof(name), &port);
                         EXPECT_STREQ(name, "render-07");
                         EXPECT_EQ(port, 3233);
                         // 3233 is 0x0CA1, so the high byte 0x0C comes first at 236, unlike the
                         // little-endian task numbers. Byte 235 in front of it stays zero, which
                         // ends even the longest name before the port.
                         EXPECT_EQ(p.data[236], 0x0C);  // big-endian port
                         EXPECT_EQ(p.data[237], 0xA1);
                         EXPECT_EQ(p.data[235], 0);
                     }});
    cases.push_back(empty("unregister", CMD_UNREGISTER, true));
    cases.push_back(empty("ping", CMD_PING, true));
    // Both commands share one layout, a count followed by the numbers. The loop variable is
    // captured by value, as each stored function outlives its turn of the loop.
    for (unsigned int cmd : {static_cast<unsigned int>(CMD_TASK_COMPLETE),
                             static_cast<unsigned int>(CMD_ASSIGN_TASK)}) {
        cases.push_back({cmd == CMD_TASK_COMPLETE ? "task complete" : "assign task", cmd, true,
                         [cmd] { return gMakeTaskBlock(cmd, &kTag, Block(59, 1000)); },
                         [](const GPacket& p) {
                             tagTASKBLOCK b;
                             gReadTaskBlock(p, &b);
                             // ASSERT leaves only this lambda, so the loop over commands carries
                             // on with the next row.
                             ASSERT_EQ(b.Count, 59u);
                             for (uint32_t i = 0; i < 59; ++i) EXPECT_EQ(b.Tasks[i], 1000 + i);
                             EXPECT_EQ(gGetU32LE(p.data), 59u);
                             // A full block uses the area exactly: 4 bytes of count plus 59 * 4
                             // make 240. The last number, 1000 + 58, starts at 4 + 58 * 4 = 236.
                             EXPECT_EQ(gGetU32LE(p.data + 236), 1058u);  // last slot
                         }});
    }
    cases.push_back({"task error", CMD_TASK_ERROR, true,
                     [] { return gMakeTaskError(&kTag, "adapter exited with 3"); },
                     [](const GPacket& p) {
                         char text[240];
                         gReadTaskError(p, text, sizeof(text));
                         EXPECT_STREQ(text, "adapter exited with 3");
                     }});
    cases.push_back({"net status", CMD_NET_STATUS, true,
                     [] {
                         // Each counter gets its own value, so two swapped fields would show.
                         // UdpRequests has four different bytes to reveal the byte order.
                         tag_QvlNetStatus s{};
                         s.DroppedPackets = 1;
                         s.BadPackets = 2;
                         s.TcpRequests = 3;
                         s.UdpRequests = 0x01020304;
                         s.BootTime = {2016, 3, 6, 5, 14, 7, 9, 45};
                         return gMakeNetStatus(&kTag, s);
                     },
                     [](const GPacket& p) {
                         tag_QvlNetStatus s;
                         gReadNetStatus(p, &s);
                         EXPECT_EQ(s.DroppedPackets, 1u);
                         EXPECT_EQ(s.BadPackets, 2u);
                         EXPECT_EQ(s.TcpRequests, 3u);
                         EXPECT_EQ(s.UdpRequests, 0x01020304u);
                         EXPECT_EQ(s.BootTime.year, 2016u);
                         EXPECT_EQ(s.BootTime.millisecond, 45u);
                         // The counters begin after 16 zero bytes. UdpRequests is the fourth, at
                         // 16 + 12 = 28, the boot time follows at 32, and everything from 64 on is
                         // zero.
                         EXPECT_TRUE(AllZero(p.data, 16));
                         EXPECT_EQ(p.data[16 + 12], 0x04);  // UdpRequests little-endian
                         EXPECT_EQ(p.data[16 + 16], 2016 & 0xFF);  // boot year at 32
                         EXPECT_TRUE(AllZero(p.data + 64, 240 - 64));
                     }});
    cases.push_back(empty("end job", CMD_END_JOB, true));
    cases.push_back(empty("shutdown", CMD_SHUTDOWN, true));
    cases.push_back(empty("registration accepted", CMD_REG_ACCEPTED, true));
    cases.push_back({"simple message", CMD_SIMPLE_MESSAGE, true,
                     [] {
                         tag_SIMPLEMESSAGE m;
                         // The values run from 1 to 240, with no zero and no repeat. A copy that
                         // stopped at a zero byte, came up short or was shifted would be noticed.
                         for (int i = 0; i < 240; ++i) m.Data[i] = static_cast<unsigned char>(i + 1);
                         return gMakeSimpleMessage(&kTag, m);
                     },
                     [](const GPacket& p) {
                         tag_SIMPLEMESSAGE m;
                         gReadSimpleMessage(p, &m);
                         for (int i = 0; i < 240; ++i)
                             EXPECT_EQ(m.Data[i], static_cast<unsigned char>(i + 1));
                     }});
    cases.push_back(empty("new job (no tag)", CMD_NEW_JOB, false));
    cases.push_back(empty("send connection info", CMD_SEND_CONNECTION_INFO, true));
    cases.push_back(empty("registration rejected", CMD_REG_REJECTED, true));
    cases.push_back(empty("find manager", CMD_FIND_MANAGER, false));
    // Four commands carry just a host name from the start of the area. "workstation-12" has 14
    // characters, so its terminator is at byte 14.
    for (unsigned int cmd : {static_cast<unsigned int>(CMD_NEW_CONTROLLER),
                             static_cast<unsigned int>(CMD_REQUEST_CONTROL),
                             static_cast<unsigned int>(CMD_CONTROL_GRANTED),
                             static_cast<unsigned int>(CMD_CONTROL_DENIED)}) {
        cases.push_back({"host name message", cmd, false,
                         [cmd] { return gMakeHostNameMessage(cmd, "workstation-12"); },
                         [](const GPacket& p) {
                             char name[256];
                             gReadHostName(p, name, sizeof(name));
                             EXPECT_STREQ(name, "workstation-12");
                             EXPECT_EQ(p.data[14], 0);
                         }});
    }
    cases.push_back({"client update", CMD_CLIENT_UPDATE, false,
                     [] { return gMakeClientUpdate(21, "0000002A 3"); },
                     [](const GPacket& p) {
                         unsigned int code = 0;
                         char text[256];
                         gReadClientUpdate(p, &code, text, sizeof(text));
                         EXPECT_EQ(code, 21u);
                         // The code takes the first four bytes, high byte first, so a small value
                         // such as 21 ends up in byte 3. The text starts at byte 4.
                         EXPECT_EQ(p.data[3], 21);  // big-endian code
                         EXPECT_STREQ(text, "0000002A 3");
                     }});
    cases.push_back(empty("remote console", CMD_REMOTE_CONSOLE, true));
    cases.push_back(empty("send module info", CMD_SEND_MODULE_INFO, true));
    // The layout is the handle, the count, 40 task slots and then the text, which starts at 4 + 4
    // + 40 * 4 = 168. It stays there even if fewer tasks are sent.
    cases.push_back({"job error", CMD_JOB_ERROR, true,
                     [] {
                         bool fit = false;
                         GPacket p = gMakeJobReport(CMD_JOB_ERROR, &kTag, 0x2A, Block(40, 7),
                                                    "render failed", &fit);
                         EXPECT_TRUE(fit);
                         return p;
                     },
                     [](const GPacket& p) {
                         uint32_t handle = 0;
                         tagTASKBLOCK b;
                         char text[128];
                         gReadJobReport(p, &handle, &b, text, sizeof(text));
                         EXPECT_EQ(handle, 0x2Au);
                         ASSERT_EQ(b.Count, 40u);
                         // Slot 39 holds 7 + 39 = 46.
                         EXPECT_EQ(b.Tasks[39], 46u);
                         EXPECT_STREQ(text, "render failed");
                         EXPECT_EQ(std::memcmp(p.data + 168, "render failed", 13), 0);
                     }});
    // This report gives the text's space to more tasks: 8 + 58 * 4 = 240 leaves no room for one,
    // so the text passed in is dropped and does not count as a misfit.
    cases.push_back({"job complete", CMD_JOB_COMPLETE, true,
                     [] {
                         bool fit = false;
                         GPacket p = gMakeJobReport(CMD_JOB_COMPLETE, &kTag, 0x2B, Block(58, 100),
                                                    "ignored", &fit);
                         EXPECT_TRUE(fit);
                         return p;
                     },
                     [](const GPacket& p) {
                         uint32_t handle = 0;
                         tagTASKBLOCK b;
                         // Starts non-empty, so the empty string expected below can only come from
                         // the reader.
                         char text[16] = "x";
                         gReadJobReport(p, &handle, &b, text, sizeof(text));
                         EXPECT_EQ(handle, 0x2Bu);
                         ASSERT_EQ(b.Count, 58u);
                         EXPECT_EQ(b.Tasks[57], 157u);
                         EXPECT_EQ(gGetU32LE(p.data + 236), 157u);  // last number at 236
                         EXPECT_STREQ(text, "");
                     }});
    return cases;
}

TEST(PacketCommands, EveryCommandBuildsValidatesAndReadsBack)
{
    auto cases = CommandCases();
    // One flag per command word from CMD_FIRST to CMD_LAST. A command added inside that range
    // fails the last loop until CommandCases has a row for it.
    std::vector<bool> seen(CMD_LAST - CMD_FIRST + 1, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GPacket built = c.build();
        // through the wire: exactly the 256 bytes
        unsigned char wire[256];
        std::memcpy(wire, built.Bytes(), 256);
        // A separate packet filled only from the wire bytes, so nothing held by the built object
        // can help a check to pass.
        GPacket received;
        ASSERT_EQ(received.FromWire(wire, sizeof(wire)), GPacketReceipt::Ok);
        EXPECT_EQ(received.command, c.command);
        // CommandNumber counts from CMD_BASE, whereas the flags below count from CMD_FIRST.
        EXPECT_EQ(received.CommandNumber(), c.command - CMD_BASE);
        if (c.tagged)
            EXPECT_EQ(std::memcmp(received.sender.mac, kTag.mac, 8), 0);
        else
            EXPECT_TRUE(AllZero(received.sender.mac, 8));
        c.check(received);
        seen[c.command - CMD_FIRST] = true;
    }
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "command 0x" << std::hex << i;
}

TEST(PacketCommands, TextsAreCutToTheirFields)
{
    // 300 characters exceed the whole data area, so each field's own limit decides the length that
    // comes back.
    std::string longText(300, 'n');
    char out[512];

    GPacket reg = gMakeRegister(&kTag, longText.c_str(), 0);
    // Set to 1 so that the 0 expected below must have been written by the reader.
    unsigned short port = 1;
    gReadRegister(reg, out, sizeof(out), &port);
    EXPECT_EQ(std::strlen(out), kRegisterNameMax);
    EXPECT_EQ(reg.data[235], 0);
    EXPECT_EQ(port, 0);  // 0 = the manager's configured port

    GPacket err = gMakeTaskError(&kTag, longText.c_str());
    gReadTaskError(err, out, sizeof(out));
    // One of the 240 bytes is kept for the terminator.
    EXPECT_EQ(std::strlen(out), 239u);

    // a host name that does not fit leaves the area zero
    GPacket host = gMakeHostNameMessage(CMD_CONTROL_GRANTED, std::string(240, 'h').c_str());
    EXPECT_TRUE(AllZero(host.data, 240));
    // 239 characters and their terminator fill the 240 bytes exactly. One more does not fit, and
    // unlike the other texts the name is then left out and not shortened.
    GPacket host239 = gMakeHostNameMessage(CMD_CONTROL_GRANTED, std::string(239, 'h').c_str());
    EXPECT_EQ(host239.data[238], 'h');
    EXPECT_EQ(host239.data[239], 0);

    // client update: 67 characters travel with their 0, longer ones are cut
    // to 68 and end at the zero fill
    unsigned int code = 0;
    // The text field covers bytes 4 to 71, that is 68 bytes. With 67 characters the terminator is
    // the field's last byte. With 68 it has no room there, and the zero at byte 72 ends the text
    // instead.
    GPacket up67 = gMakeClientUpdate(5, std::string(67, 'u').c_str());
    EXPECT_EQ(up67.data[4 + 67], 0);
    GPacket upLong = gMakeClientUpdate(5, longText.c_str());
    gReadClientUpdate(upLong, &code, out, sizeof(out));
    EXPECT_EQ(std::strlen(out), kClientUpdateTextMax);
    EXPECT_TRUE(AllZero(upLong.data + 72, 240 - 72));

    // A report without tasks is allowed, and the flag for the fit may be null when the caller does
    // not need it.
    GPacket job = gMakeJobReport(CMD_JOB_ERROR, &kTag, 1, Block(0, 0), longText.c_str(), nullptr);
    uint32_t handle;
    tagTASKBLOCK b;
    gReadJobReport(job, &handle, &b, out, sizeof(out));
    EXPECT_EQ(std::strlen(out), kJobErrorTextMax);
    EXPECT_EQ(job.data[239], 0);
}

// The limits follow from the layouts: (240 - 8) / 4 = 58 tasks without a text and (168 - 8) / 4 =
// 40 in front of one. Beyond them the list is dropped entirely, not cut, so the receiver never
// takes a partial list for the full one. The handle still arrives.
TEST(PacketCommands, JobReportWithTooManyTasksCarriesNone)
{
    struct Case {
        unsigned int command;
        uint32_t count;
        bool fits;
    };
    const Case cases[] = {{CMD_JOB_COMPLETE, 58, true}, {CMD_JOB_COMPLETE, 59, false},
                          {CMD_JOB_ERROR, 40, true}, {CMD_JOB_ERROR, 41, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        // Starts as the opposite of the expected answer, so a call that left the flag alone would
        // fail.
        bool fit = !c.fits;
        GPacket p = gMakeJobReport(c.command, &kTag, 77, Block(c.count, 1), "e", &fit);
        EXPECT_EQ(fit, c.fits);
        uint32_t handle = 0;
        tagTASKBLOCK b;
        char text[80];
        gReadJobReport(p, &handle, &b, text, sizeof(text));
        EXPECT_EQ(handle, 77u);
        EXPECT_EQ(b.Count, c.fits ? c.count : 0u);
    }
}

// The outcome of a failed block travels after the task error's text (or in
// a job error's task area): a reader of the text alone sees the text; the
// outcome is read back position by position; and bytes that are text of a
// sender that knows no outcome are never taken for one.
TEST(PacketCommands, BlockOutcomeTravelsBesideTheErrorText)
{
    const tagTASKBLOCK block = Block(59, 500);   // tasks 500..558
    tagTASKBLOCK ended{}, failed{};
    // The first 20 tasks, 500 to 519, ended; 520 and 558 failed. Tasks 521 to 557 are in neither
    // list and must come out as not run.
    for (uint32_t i = 0; i < 20; ++i) ended.Tasks[ended.Count++] = 500 + i;
    failed.Tasks[failed.Count++] = 520;
    failed.Tasks[failed.Count++] = 558;
    // The results follow the order of the block, one for each of its 59 positions, and not the
    // order of the two lists.
    const tagBLOCKOUTCOME outcome = gMakeBlockOutcome(0x2C, block, ended, failed);
    ASSERT_EQ(outcome.Count, 59u);
    EXPECT_TRUE(gOutcomeMatches(outcome, 0x2C, block));
    EXPECT_FALSE(gOutcomeMatches(outcome, 0x2D, block)) << "another job";
    tagTASKBLOCK shorter = block;
    shorter.Count = 58;
    EXPECT_FALSE(gOutcomeMatches(outcome, 0x2C, shorter)) << "another block";
    tagTASKBLOCK moved = block;
    // A result belongs to a position, so the same numbers in another order would assign results to
    // the wrong tasks. The match therefore has to depend on order as well as on the handle and the
    // count.
    std::swap(moved.Tasks[0], moved.Tasks[1]);
    EXPECT_FALSE(gOutcomeMatches(outcome, 0x2C, moved)) << "the same tasks in another order";

    const std::string text(300, 'e');
    struct Case {
        const char* name;
        GPacket packet;
        // A task error has to share its area with the outcome, so its text gets a lower limit. In
        // a job error the outcome uses the task slots and the text keeps its usual limit.
        size_t textLength;
    } cases[] = {
        {"task error", gMakeTaskError(&kTag, text.c_str(), &outcome), kTaskErrorWithOutcomeMax},
        {"job error", gMakeJobReport(CMD_JOB_ERROR, &kTag, 0x2C, block, text.c_str(), nullptr, &outcome),
         kJobErrorTextMax},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        char read[512];
        if (c.packet.command == CMD_TASK_ERROR) {
            gReadTaskError(c.packet, read, sizeof read);
        } else {
            uint32_t handle = 0;
            tagTASKBLOCK numbers;
            gReadJobReport(c.packet, &handle, &numbers, read, sizeof read);
            EXPECT_EQ(handle, 0x2Cu);
            // The count reads as zero, so a reader that ignores outcomes does not mistake result
            // bytes for task numbers. To turn positions back into numbers, the receiver needs its
            // own copy of the block.
            EXPECT_EQ(numbers.Count, 0u) << "the outcome stands in for the task numbers";
        }
        EXPECT_EQ(std::strlen(read), c.textLength) << "a reader of the text alone sees the text";
        tagBLOCKOUTCOME back;
        ASSERT_TRUE(gReadBlockOutcome(c.packet, &back));
        EXPECT_EQ(back.JobHandle, 0x2Cu);
        EXPECT_TRUE(gOutcomeMatches(back, 0x2C, block));
        for (uint32_t i = 0; i < 59; ++i) {
            // Positions 20 and 58 are tested first, then those below 20 are the ended ones; what
            // is left, 21 to 57, was not run.
            const uint8_t want = (i == 20 || i == 58) ? kTaskFailed : i < 20 ? kTaskEnded : kTaskNotRun;
            EXPECT_EQ(back.Result[i], want) << "position " << i;
        }
    }

    // Without an outcome nothing is read as one: a short text, the longest
    // text of a sender that knows none (its bytes at the outcome's place),
    // a job error that carries task numbers.
    tagBLOCKOUTCOME none;
    EXPECT_FALSE(gReadBlockOutcome(gMakeTaskError(&kTag, "adapter exited with 3"), &none));
    std::string mimic(239, 'x');
    const GPacket carrier = gMakeTaskError(&kTag, "x", &outcome);
    // Puts bytes of a real outcome into a text at the place where an outcome would be. The copy is
    // one byte short because the string has 239 characters, one less than the area.
    std::memcpy(&mimic[kTaskErrorOutcomeOffset], carrier.data + kTaskErrorOutcomeOffset, kBlockOutcomeSize - 1);
    EXPECT_FALSE(gReadBlockOutcome(gMakeTaskError(&kTag, mimic.c_str()), &none)) << "a long text is only text";
    EXPECT_FALSE(gReadBlockOutcome(gMakeJobReport(CMD_JOB_ERROR, &kTag, 1, Block(3, 1), "e", nullptr), &none));
    EXPECT_FALSE(gReadBlockOutcome(gMakeTaskBlock(CMD_TASK_COMPLETE, &kTag, block), &none)) << "other commands";
    EXPECT_EQ(none.Count, 0u);
    // An outcome of no tasks is not sent.
    const tagBLOCKOUTCOME empty = gMakeBlockOutcome(1, Block(0, 0), ended, failed);
    EXPECT_FALSE(gReadBlockOutcome(gMakeTaskError(&kTag, "e", &empty), &none));
}

TEST(PacketCommands, FindManagerReplyIsTheBareAddress)
{
    // Sized for the longer of the two replies, the 16 bytes of an IPv6 address.
    unsigned char body[16];
    GInetAddress v4("192.0.2.7");
    // The return value is the number of bytes to send. The address goes out in network order, so
    // 192 is first and 7 is last.
    ASSERT_EQ(gMakeFindManagerReply(v4, body), 4);
    EXPECT_EQ(body[0], 192);
    EXPECT_EQ(body[3], 7);
    GInetAddress back;
    ASSERT_TRUE(gReadFindManagerReply(body, 4, &back));
    EXPECT_TRUE(back == v4);

    GInetAddress v6("2001:db8::9");
    ASSERT_EQ(gMakeFindManagerReply(v6, body), 16);
    ASSERT_TRUE(gReadFindManagerReply(body, 16, &back));
    EXPECT_TRUE(back == v6);

    // The length alone tells the reader which kind of address it has, 4 or 16 bytes, so 5 is
    // refused. An empty address gives a reply of length 0.
    EXPECT_FALSE(gReadFindManagerReply(body, 5, &back));
    EXPECT_EQ(gMakeFindManagerReply(GInetAddress(), body), 0);
}

// ---- malformed datagrams ----------------------------------------------------

// A valid record whose data area is the given bytes (re-checksummed).
GPacket Forged(unsigned int command, const std::vector<unsigned char>& area)
{
    // Writes straight into the data area, past the limits that the gMake functions apply. That is
    // the way to get counts and texts here which those functions would not produce. Input beyond
    // 240 bytes is ignored, and a shorter one leaves zeros behind it.
    GPacket p(command, &kTag, nullptr, 0);
    std::memcpy(p.data, area.data(), area.size() < 240 ? area.size() : 240);
    // Without this the packet would already fail on its checksum, and the test would not be about
    // the reader's own limits.
    p.checksum = p.ComputeChecksum();
    return p;
}

TEST(PacketMalformed, ShortAndCorruptDatagramsAreRefused)
{
    GPacket good = gMakeAck(&kTag, ACK_PING);
    std::vector<unsigned char> wire(good.Bytes(), good.Bytes() + 256);
    struct Case {
        const char* name;
        size_t length;
        // May be null, for a datagram that is left as it is. The rows that index into the bytes
        // all have the full length.
        std::function<void(std::vector<unsigned char>&)> spoil;
        GPacketReceipt expected;
    };
    const Case cases[] = {
        {"empty", 0, nullptr, GPacketReceipt::Short},
        {"100 bytes", 100, nullptr, GPacketReceipt::Short},
        {"255 bytes", 255, nullptr, GPacketReceipt::Short},
        {"flipped data byte", 256, [](auto& w) { w[16] ^= 0x40; }, GPacketReceipt::BadChecksum},
        {"checksum off by one", 256, [](auto& w) { w[4] += 1; }, GPacketReceipt::BadChecksum},
        {"changed sender", 256, [](auto& w) { w[9] = 0xEE; }, GPacketReceipt::BadChecksum},
        {"intact", 256, nullptr, GPacketReceipt::Ok},
        {"longer datagram: first 256 bytes", 300, nullptr, GPacketReceipt::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> w = wire;
        // Short cases get a vector of just that size. The others get 300 bytes with 0xAB from 256
        // on, which would upset the checksum if it were included in the sum.
        w.resize(c.length < 256 ? c.length : 300, 0xAB);
        if (c.spoil) c.spoil(w);
        GPacket p;
        EXPECT_EQ(p.FromWire(w.data(), c.length), c.expected);
        if (c.expected == GPacketReceipt::Short) {
            EXPECT_EQ(p.command, 0u);  // left untouched
        }
    }
    GPacket p;
    // A null pointer is reported as Short even though the stated length is sufficient.
    EXPECT_EQ(p.FromWire(nullptr, 256), GPacketReceipt::Short);
}

TEST(PacketMalformed, HugeCountsAreClamped)
{
    struct Case {
        const char* name;
        unsigned int command;
        uint32_t count;
        uint32_t expected;
    };
    // Each limit is tried just above it or with a very large count. 0x80000000 would be negative
    // in a signed comparison and slip under an upper bound.
    const Case cases[] = {
        {"task block 60", CMD_TASK_COMPLETE, 60, 59},
        {"task block huge", CMD_ASSIGN_TASK, 0xFFFFFFFFu, 59},
        {"job complete huge", CMD_JOB_COMPLETE, 1000000, 58},
        {"job error 41", CMD_JOB_ERROR, 41, 40},
        {"job error huge", CMD_JOB_ERROR, 0x80000000u, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every slot reads as 0x11111111, so the last accepted task can be told from one that was
        // zeroed.
        std::vector<unsigned char> area(240, 0x11);
        bool job = c.command == CMD_JOB_COMPLETE || c.command == CMD_JOB_ERROR;
        // In a job report the handle comes first, which puts the count at 4 and not at 0.
        gPutU32LE(area.data() + (job ? 4 : 0), c.count);
        GPacket p = Forged(c.command, area);
        ASSERT_TRUE(p.Valid());
        tagTASKBLOCK b;
        // The block starts full of 0xCC, so the zeros expected behind the last task must be
        // written by the reader and are not left over from initialization.
        std::memset(&b, 0xCC, sizeof(b));
        char text[80];
        if (job)
            gReadJobReport(p, nullptr, &b, text, sizeof(text));
        else
            gReadTaskBlock(p, &b);
        EXPECT_EQ(b.Count, c.expected);
        EXPECT_EQ(b.Tasks[c.expected - 1], 0x11111111u);
        for (uint32_t i = c.expected; i < kTaskBlockMax; ++i) EXPECT_EQ(b.Tasks[i], 0u);
    }
}

TEST(PacketMalformed, UnterminatedTextsStopAtTheirArea)
{
    // Every text field filled to the end of the data area without a 0.
    std::vector<unsigned char> area(240, 'Z');
    // Larger than the data area, so the field and not the caller's buffer sets the length.
    char out[512];
    struct Case {
        const char* name;
        unsigned int command;
        std::function<void(const GPacket&, char*, size_t)> read;
        size_t expected;
    };
    // The lengths are what each field has left: 240 - 4 = 236 after the client update's code, and
    // 240 - 168 = 72 after the job error's task slots. Outputs the caller does not want are passed
    // as null.
    const Case cases[] = {
        {"register name", CMD_REGISTER,
         [](const GPacket& p, char* o, size_t n) { gReadRegister(p, o, n, nullptr); }, 235},
        {"task error", CMD_TASK_ERROR,
         [](const GPacket& p, char* o, size_t n) { gReadTaskError(p, o, n); }, 240},
        {"host name", CMD_CONTROL_DENIED,
         [](const GPacket& p, char* o, size_t n) { gReadHostName(p, o, n); }, 240},
        {"client update", CMD_CLIENT_UPDATE,
         [](const GPacket& p, char* o, size_t n) { gReadClientUpdate(p, nullptr, o, n); }, 236},
        {"job error text", CMD_JOB_ERROR,
         [](const GPacket& p, char* o, size_t n) { gReadJobReport(p, nullptr, nullptr, o, n); }, 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GPacket p = Forged(c.command, area);
        // The filler is not zero, so a reader that forgot the terminator would produce a longer
        // string than expected.
        std::memset(out, 0x7F, sizeof(out));
        c.read(p, out, sizeof(out));
        EXPECT_EQ(std::strlen(out), c.expected);
        // a small caller buffer is never overrun and always terminated
        char small[8];
        c.read(p, small, sizeof(small));
        // Eight bytes hold seven characters and the terminator.
        EXPECT_EQ(std::strlen(small), 7u);
    }
}

}  // namespace
