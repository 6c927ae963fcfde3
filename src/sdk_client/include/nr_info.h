// nr_info.h: the XML forms of the manager protocol's info records.
//
// A sender fills the record, calls Save() and prints the document with
// WriteBuffer; a receiver parses the text into a fresh object (Parse) and
// calls Load(). nrCSystemInfo and nrCNetworkStatus are the plain records
// themselves with two operations that write them under, and read them from,
// an element of some other document.
//
// Texts read into fixed fields are cut to the field and terminated; texts
// written from fixed fields never read past the field, terminated or not.
//
// Thread contract: no locking; one object per thread at a time.
#pragma once

#include "nr_api_xml.h"
#include "nr_info_records.h"

class TiXmlNode;

// The system information record with its XML branch: "TotalMemory",
// "TotalMemoryF", "NumCpus", "Platform", "User", "ComputerName", "Mac",
// "WorkDiskSPace", "IPAddress".
class nrCSystemInfo : public tag_GSYSINFO {
public:
    nrCSystemInfo();                                  // all zero bytes
    explicit nrCSystemInfo(const tag_GSYSINFO* info); // a copy (null: zero)

    // Adds the nine value elements under the node; false at the first that
    // cannot be added.
    bool Save(TiXmlNode* node, nrXml& xml) const;
    // Zeroes the record, then reads each element present under the node.
    // Always true.
    bool Load(TiXmlNode* node, nrXml& xml);
};
static_assert(sizeof(nrCSystemInfo) == sizeof(tag_GSYSINFO), "nrCSystemInfo is the record");

// The network status record with its XML branch: "DroppedPackets",
// "BadPackets", "TcpRequests", "UdpRequests", "BootTime".
class nrCNetworkStatus : public tag_QvlNetStatus {
public:
    nrCNetworkStatus();
    explicit nrCNetworkStatus(const tag_QvlNetStatus* status);

    bool Save(TiXmlNode* node, nrXml& xml) const;
    bool Load(TiXmlNode* node, nrXml& xml);  // always true
};
static_assert(sizeof(nrCNetworkStatus) == sizeof(tag_QvlNetStatus), "nrCNetworkStatus is the record");

// "/QvlManagerInfo": Version, Servers, Jobs, SystemInfo, NetworkStatus.
class nrCManagerInfo : public nrXml {
public:
    nrCManagerInfo();                                     // zero record
    explicit nrCManagerInfo(const tag_QvlManagerInfo* info);
    ~nrCManagerInfo() override;

    // Builds the document from the record (the declaration first when the
    // document is empty). False at the first element that cannot be added.
    bool Save() override;
    // Reads the document into the record; every element is required. Fields
    // read before a failure keep their new values. Reserved becomes 0.
    bool Load() override;

    tag_QvlManagerInfo m_Info;
};

// "/ClientInfo": Version, UdpPort, Controler, SystemInfo. ClientId is not
// carried and Load leaves it alone.
class nrCClientInfo : public nrXml {
public:
    nrCClientInfo();                                      // zero record, Version 300
    explicit nrCClientInfo(const tag_QvlClientInfo* info);
    ~nrCClientInfo() override;

    bool Save() override;
    bool Load() override;

    tag_QvlClientInfo m_Info;
};

// "/ServerSchedule": Schedule{Sun..Sat}, Priority{AttPriority, UnaPriority}.
// Works on a record the caller passes.
class nrCServerSchedule : public nrXml {
public:
    bool Save(const tag_QvlSrvSchedule& schedule);
    // Needs "Schedule" with all seven days (days before a missing one keep
    // their new values). Without "Priority" the caller's priorities stay;
    // with it, a missing priority becomes 0. The record is not cleared.
    bool Load(tag_QvlSrvSchedule& schedule);
    using nrXml::Load;
    using nrXml::Save;
};

// "/Alerts": Enabled, Failure, Progress, Completion, NthTask, SendEmail,
// IncludeSummary, EmailFrom, EmailTo, EmailServer.
class nrCNotifyData : public nrXml {
public:
    bool Save(const tag_NotifyData& data);
    // Without "/Alerts": false, record untouched. Otherwise the record is
    // cleared; without "Enabled" the result is true with alerts off.
    // "IncludeSummary" is optional, every other element required.
    bool Load(tag_NotifyData& data);
    using nrXml::Load;
    using nrXml::Save;
};
