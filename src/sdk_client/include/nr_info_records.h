// nr_info_records.h: the plain records of the manager protocol's info
// documents: a server's weekly schedule, a job's alert settings, and the
// manager's and a client's description of themselves.
//
// Every record here is stored or transmitted in exactly this layout
// (little-endian, the offsets asserted below); text fields always hold a
// terminator within their width. The XML forms are in nr_info.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "g_packet_records.h"
#include "g_sysinfo.h"
#include "g_time.h"

// Days of the schedule, Sunday first.
constexpr int kScheduleDays = 7;

// A server's weekly schedule: bit h (0-23) of a day's mask allows work during
// hour h of that day; bits 24-31 carry no meaning and are kept as they are.
struct tag_QvlSrvSchedule {
    uint32_t Days[kScheduleDays];   // Sun, Mon, Tue, Wed, Thu, Fri, Sat
    int32_t AttPriority;            // priority while attended
    int32_t UnaPriority;            // priority while unattended
};
static_assert(sizeof(tag_QvlSrvSchedule) == 36, "tag_QvlSrvSchedule is 36 bytes");
static_assert(offsetof(tag_QvlSrvSchedule, AttPriority) == 28, "priorities follow the days");

// Bits of tag_NotifyData::Flags.
constexpr uint32_t NRALERT_FAILURE = 0x1;     // a server failed on the job
constexpr uint32_t NRALERT_PROGRESS = 0x2;    // every NthTask completed tasks
constexpr uint32_t NRALERT_COMPLETION = 0x4;  // the job has completed
constexpr uint32_t NRALERT_SENDEMAIL = 0x8;   // deliver alerts by e-mail
constexpr uint32_t NRALERT_INCLUDESUMMARY = 0x10;  // include a summary

// Size of the e-mail text fields (terminator included).
constexpr size_t kNotifyTextSize = 128;

// A job's alert settings.
struct tag_NotifyData {
    int32_t Enabled;                    // non-zero: alerts are on
    uint32_t Flags;                     // NRALERT_* bits
    int32_t NthTask;                    // completed tasks between progress alerts
    char EmailFrom[kNotifyTextSize];
    char EmailTo[kNotifyTextSize];
    char EmailServer[kNotifyTextSize];
};
static_assert(sizeof(tag_NotifyData) == 396, "tag_NotifyData is 396 bytes");
static_assert(offsetof(tag_NotifyData, EmailFrom) == 12, "texts follow the three words");
static_assert(offsetof(tag_NotifyData, EmailServer) == 268, "mail server at 268");

// The manager's description of itself ("get" "mgrinfo").
struct tag_QvlManagerInfo {
    uint32_t Version;              // 300
    uint32_t Reserved;             // not carried by the XML form (0 when read)
    int32_t Servers;               // servers the manager knows
    int32_t Jobs;                  // jobs in the queue
    tag_GSYSINFO SystemInfo;       // the manager's host
    tag_QvlNetStatus NetworkStatus;
};
static_assert(sizeof(tag_QvlManagerInfo) == 888, "tag_QvlManagerInfo is 888 bytes");
static_assert(offsetof(tag_QvlManagerInfo, SystemInfo) == 16, "system info at 16");
static_assert(offsetof(tag_QvlManagerInfo, NetworkStatus) == 840, "network status at 840");

// A client's description of itself ("set" "clientinfo", "get" "controller",
// rows of "clientlist").
struct tag_QvlClientInfo {
    uint32_t Version;              // 300
    uint32_t ClientId;             // the manager's number for the connection; not in XML
    int32_t UdpPort;               // update datagram port, 0 when not listening
    int32_t Controler;             // non-zero while the client controls the queue
    tag_GSYSINFO SystemInfo;       // the client's host
};
static_assert(sizeof(tag_QvlClientInfo) == 840, "tag_QvlClientInfo is 840 bytes");
static_assert(offsetof(tag_QvlClientInfo, UdpPort) == 8, "UdpPort at 8");
static_assert(offsetof(tag_QvlClientInfo, SystemInfo) == 16, "system info at 16");
