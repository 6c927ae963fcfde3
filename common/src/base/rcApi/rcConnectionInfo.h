// rcConnectionInfo: the login record of a remote-call connection. The
// client describes its user, group, host and process in it and sends its
// text form (an attribute stream) as the argument of "_login"; the server
// checks the checksum, completes the record with what it sees of the
// connection (the peer address, its own serial, the time) and keeps it as
// the client's identity.
//
// The record is a claim: every field is self-asserted and the checksum
// (standard CRC-32 over the covered fields) holds no secret. It proves
// nothing about who the caller is; what the server can verify about a
// peer (its address and, on loopback, the uid owning its socket) is kept
// beside the record by the server context. "StrPassword" always travels
// empty.
//
// Thread contract: a record belongs to one thread at a time; the serial
// counter is process-wide and atomic.
#pragma once

#include <cstdint>
#include <string>

#include "rcApi/rcAttrStream.h"

namespace Vennic {

class CoIoDescriptor;

class rcConnectionInfo {
public:
    // The default record, with the next serial of this process.
    rcConnectionInfo();
    // Parses a received text form and tests its checksum; with a
    // descriptor the IP address becomes its peer address afterwards.
    rcConnectionInfo(const char* text, CoIoDescriptor* descriptor);
    virtual ~rcConnectionInfo() = default;

    rcConnectionInfo(const rcConnectionInfo&) = default;
    rcConnectionInfo& operator=(const rcConnectionInfo&) = default;

    // Describes this process; the user named is the effective user unless
    // userName is given (the name the caller claims). With a descriptor the
    // IP address is its local address.
    void fillProcessInfo(CoIoDescriptor* descriptor, const char* userName = nullptr);
    // Takes the other record's identity (not its serial, time or checksum);
    // with a descriptor the IP address is its peer address.
    void merge(const rcConnectionInfo& other, CoIoDescriptor* descriptor);
    void setSerial(uint32_t serial);
    void setTimestamp(uint32_t seconds);
    // Marks the record refused (a login the server's owner turned down).
    void invalidate() { valid_ = false; }

    // The text form; valid until the record changes.
    const char* write();
    bool verifyChecksum();
    void log() const;

    bool isValid() const { return valid_; }
    uint32_t getSerial() const { return serial_; }
    uint32_t getTimestamp() const { return timestamp_; }
    uint32_t getChecksum() const { return checksum_; }
    int getProcessId() const { return processId_; }
    const char* getProcessName() const { return processName_.c_str(); }
    const char* getHostUUID() const { return hostUuid_.c_str(); }
    bool isHostUUIDKnown() const { return hostUuidKnown_; }
    const char* getHostName() const { return hostName_.c_str(); }
    const char* getUserName() const { return userName_.c_str(); }
    const char* getIpAddr() const { return ipAddr_.c_str(); }
    // "undefined" whenever the group is not known.
    const char* getGroupName() const { return groupKnown_ ? groupName_.c_str() : "undefined"; }

    // The checksum rule on its own: CRC-32 (as zlib's crc32) running over
    // user, group (when known), host UUID (when known), host, password and
    // IP address, then the timestamp and the serial as four bytes each,
    // least significant first. An empty text restarts the running value.
    static uint32_t computeChecksum(const std::string& user, const std::string* group,
                                    const std::string* hostUuid, const std::string& host,
                                    const std::string& password, const std::string& ip,
                                    uint32_t timestamp, uint32_t serial);

private:
    uint32_t checksum() const;
    void refreshChecksum() { checksum_ = checksum(); }

    rcAttrStream text_;
    bool valid_;
    std::string userName_;
    std::string groupName_;
    bool groupKnown_;
    std::string password_;
    std::string processName_;
    int processId_;
    std::string hostName_;
    std::string hostUuid_;
    bool hostUuidKnown_;
    std::string ipAddr_;
    uint32_t serial_;
    uint32_t checksum_;
    uint32_t timestamp_;
};

}  // namespace Vennic
