// Records that travel inside the 240-byte data area of a datagram and that
// the public classes of the data model carry as well: the task block, the
// network status of a host and the plug-in message.
//
// These are plain values (no thread contract of their own). In memory they
// use the host's integers; on the wire every integer is little-endian and the
// fields follow each other without padding. The datagram module encodes and
// decodes them field by field (see g_packet.h); nobody copies a received
// buffer onto them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_time.h"

// Most task numbers that one datagram carries: what fits behind the count in
// 240 bytes.
constexpr unsigned int kTaskBlockMax = 59;

// A block of task numbers: the unit in which tasks are assigned, accepted and
// reported. Wire form (240 bytes): u32 count at 0, then 59 u32 slots from 4.
// Slots beyond the count carry no meaning.
struct tagTASKBLOCK {
    uint32_t Count;                  // 0 .. kTaskBlockMax
    uint32_t Tasks[kTaskBlockMax];
};
static_assert(sizeof(tagTASKBLOCK) == 240, "tagTASKBLOCK fills the data area");
static_assert(offsetof(tagTASKBLOCK, Tasks) == 4, "task slots follow the count");

// The network status a server reports and the manager keeps. Wire form
// (48 bytes): four u32 counts, then the boot time as eight u32 fields.
struct tag_QvlNetStatus {
    uint32_t DroppedPackets;
    uint32_t BadPackets;
    uint32_t TcpRequests;
    uint32_t UdpRequests;
    tag_GTIME BootTime;
};
static_assert(sizeof(tag_QvlNetStatus) == 48, "tag_QvlNetStatus is 48 bytes");
static_assert(offsetof(tag_QvlNetStatus, BootTime) == 16, "boot time follows the counts");

// A message between a job's plug-in on a server and the same plug-in in the
// manager; its content belongs to the plug-ins and is passed on unchanged.
struct tag_SIMPLEMESSAGE {
    unsigned char Data[240];
};
static_assert(sizeof(tag_SIMPLEMESSAGE) == 240, "tag_SIMPLEMESSAGE fills the data area");
