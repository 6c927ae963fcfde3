// The 256-byte datagram of the queue: manager, servers and listening clients
// talk in these records, and the manager also sends one as the opening
// message of every TCP dialogue it starts with a server.
//
// Wire form of tagPACKET (256 bytes, no padding, every integer
// little-endian):
//   offset   0  u32       command   CMD_BASE + command number (0x00..0x18)
//   offset   4  u32       checksum  sum of all 256 bytes, each taken as
//                                   0..255, computed with this field zero
//                                   (at most 65280, so it never wraps)
//   offset   8  8 bytes   sender    the sender's machine tag, or all zero
//   offset  16  240 bytes data      command-specific; unused bytes are zero
// The record is kept in memory in its wire form; the library builds only on
// little-endian hosts (checked below), so EndianHeader and EndianData have
// nothing to do. The layout of each command's data area is in
// g_packet_data.h.
//
// Thread contract: plain values; a packet belongs to one thread at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "g_inet.h"
#include "g_time.h"

static_assert(std::endian::native == std::endian::little,
              "datagram records are kept in wire (little-endian) order");

constexpr size_t kPacketSize = 256;
constexpr size_t kPacketDataSize = 240;

// Command words: CMD_BASE plus the command number.
constexpr unsigned int CMD_BASE = 0x47757300u;
enum GPacketCommand : unsigned int {
    CMD_ACKNOWLEDGE = CMD_BASE + 0x00,
    CMD_REGISTER = CMD_BASE + 0x01,
    CMD_UNREGISTER = CMD_BASE + 0x02,
    CMD_PING = CMD_BASE + 0x03,
    CMD_TASK_COMPLETE = CMD_BASE + 0x04,
    CMD_TASK_ERROR = CMD_BASE + 0x05,
    CMD_NET_STATUS = CMD_BASE + 0x06,
    CMD_ASSIGN_TASK = CMD_BASE + 0x07,
    CMD_END_JOB = CMD_BASE + 0x08,
    CMD_SHUTDOWN = CMD_BASE + 0x09,
    CMD_REG_ACCEPTED = CMD_BASE + 0x0a,
    CMD_SIMPLE_MESSAGE = CMD_BASE + 0x0b,
    CMD_NEW_JOB = CMD_BASE + 0x0c,
    CMD_SEND_CONNECTION_INFO = CMD_BASE + 0x0d,
    CMD_REG_REJECTED = CMD_BASE + 0x0e,
    CMD_FIND_MANAGER = CMD_BASE + 0x0f,
    CMD_NEW_CONTROLLER = CMD_BASE + 0x10,
    CMD_CLIENT_UPDATE = CMD_BASE + 0x11,
    CMD_REQUEST_CONTROL = CMD_BASE + 0x12,
    CMD_CONTROL_GRANTED = CMD_BASE + 0x13,
    CMD_CONTROL_DENIED = CMD_BASE + 0x14,
    CMD_REMOTE_CONSOLE = CMD_BASE + 0x15,
    CMD_SEND_MODULE_INFO = CMD_BASE + 0x16,
    CMD_JOB_ERROR = CMD_BASE + 0x17,
    CMD_JOB_COMPLETE = CMD_BASE + 0x18,
};
constexpr unsigned int CMD_FIRST = CMD_ACKNOWLEDGE;
constexpr unsigned int CMD_LAST = CMD_JOB_COMPLETE;

// True for the command words of the table above.
inline bool gIsKnownCommand(unsigned int command)
{
    return command >= CMD_FIRST && command <= CMD_LAST;
}

// Sub-codes of CMD_ACKNOWLEDGE (the first data byte, an ASCII digit).
enum GAckCode : char {
    ACK_PING = '0',             // either side: answer to CMD_PING
    ACK_BLOCK_ACCEPTED = '1',   // server: the assigned block was accepted
    ACK_BLOCK_REFUSED = '2',    // server: the assigned block was refused
    ACK_APP_UP = '3',           // server: the application is up
    ACK_APP_DOWN = '4',         // server: the application is down
    ACK_COMPLETE_TAKEN = '5',   // manager: a finished block (or job) was recorded
    ACK_ERROR_TAKEN = '6',      // manager: a task error was recorded
    ACK_JOB_CLEARED = '7',      // server: the server cleared its job
};

struct tagPACKET {
    uint32_t command;
    uint32_t checksum;
    tag_GMAC sender;
    unsigned char data[kPacketDataSize];
};
static_assert(sizeof(tagPACKET) == kPacketSize, "tagPACKET is 256 bytes");
static_assert(offsetof(tagPACKET, command) == 0);
static_assert(offsetof(tagPACKET, checksum) == 4);
static_assert(offsetof(tagPACKET, sender) == 8);
static_assert(offsetof(tagPACKET, data) == 16);

// What a receiver found in a received buffer.
enum class GPacketReceipt {
    Ok,           // 256 bytes with a correct checksum
    Short,        // fewer than 256 bytes: dropped
    BadChecksum,  // the checksum does not match: dropped
};

// The datagram record itself: no virtual functions and no members beyond
// tagPACKET, copied by value.
class GPacket : public tagPACKET {
public:
    // All 256 bytes zero.
    GPacket();
    // A zeroed record with the command, the sender tag (when not null) and
    // 1..240 data bytes (when not null; any other length leaves the data
    // area zero, a longer block is dropped whole, not cut); checksummed.
    GPacket(unsigned int command, const tag_GMAC* sender, const char* data, int length);

    // All 256 bytes zero.
    void Reset();
    // Copies 1..240 data bytes into the data area (otherwise the area is left
    // as it was; bytes past `length` keep their contents) and re-checksums.
    void SetData(const char* data, int length);
    // The data (same rule), then the sender tag when not null, then the
    // command; the record is not cleared first. Re-checksums.
    void SetData(unsigned int command, const tag_GMAC* sender, const char* data, int length);

    // True when the stored checksum matches the record.
    bool Valid() const;
    // The checksum the record should carry.
    uint32_t ComputeChecksum() const;

    GPacket& operator=(const tagPACKET& other);

    // Byte-order hooks; the record is already in wire order.
    void EndianHeader() {}
    void EndianData() {}

    // Takes a received buffer: fewer than 256 bytes is Short and leaves the
    // record as it was; otherwise the first 256 bytes are copied and checked.
    GPacketReceipt FromWire(const void* buffer, size_t length);
    // The 256 wire bytes.
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(this); }

    // The command number (command word minus CMD_BASE; meaningful for known
    // commands only).
    unsigned int CommandNumber() const { return command - CMD_BASE; }
};
static_assert(sizeof(GPacket) == kPacketSize, "GPacket adds nothing to the record");

// A received datagram with the address it came from. The address part is
// the reply address and identifies the sender. Receive sessions allocate
// these on the heap; the consumer that takes one from a queue deletes it.
class GInboundPacket : public GInetAddress, public GPacket {
public:
    GInboundPacket(const tagPACKET& packet, const GInetAddress& from);
    ~GInboundPacket() override = default;

    // Replaces the packet part and keeps the address.
    GInboundPacket& operator=(const tagPACKET& packet);

    GInetAddress& From() { return *this; }
    const GInetAddress& From() const { return *this; }
    GPacket& Packet() { return *this; }
    const GPacket& Packet() const { return *this; }
};
