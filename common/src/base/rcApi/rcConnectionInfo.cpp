/*
 * Describes one end of a connection, that is its user, process, host and address, and carries that
 * description as an attribute stream with a checksum. The sending side calls fillProcessInfo() and
 * then write(); the receiving side builds an object from the text, which checks the checksum, and
 * merge() can take the result over into another record. The stored checksum is what write() sends,
 * so a method that changes a covered field has to refresh it afterwards.
 */
#include "rcApi/rcConnectionInfo.h"

#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "loggerBase/CoMsg.h"
#include "network/CoNetworkLocal.h"
#include "osal/CoProcess.h"
#include "osal/CoUser.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace Vennic {

namespace {

// Atomic, so records created on different threads at the same time still draw different serials.
std::atomic<uint32_t> s_nextSerial{0};

const char* const UNDEFINED = "undefined";

// This process's name and id, looked up once.
struct ProcessFacts {
    ProcessFacts()
    {
        CoProcess self;
        pid_t pid = 0;
        idKnown = self.getId(pid);
        id = static_cast<int>(pid);
        nameKnown = self.getName(name);
    }
    std::string name;
    int id = 0;
    bool nameKnown = false;
    bool idKnown = false;
};

const ProcessFacts& processFacts()
{
    // Initialised on the first call, thread-safely by the language; later changes of the process
    // name are not picked up.
    static const ProcessFacts facts;
    return facts;
}

// Continues the running value over the bytes alone, with no length or terminator, so "ab" then "c"
// gives the same as "a" then "bc".
uLong crcText(uLong crc, const std::string& text)
{
    // An empty field restarts the running value.
    if (text.empty()) return crc32(0L, Z_NULL, 0);
    return crc32(crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
}

uLong crcWord(uLong crc, uint32_t v)
{
    // Fixes the byte order to lowest first, so hosts of different endianness agree: 0x01020304 is
    // fed as 04 03 02 01.
    const Bytef b[4] = {static_cast<Bytef>(v), static_cast<Bytef>(v >> 8), static_cast<Bytef>(v >> 16),
                        static_cast<Bytef>(v >> 24)};
    return crc32(crc, b, 4);
}

}  // namespace

rcConnectionInfo::rcConnectionInfo()
    : valid_(false),
      userName_(UNDEFINED),
      groupName_(UNDEFINED),
      groupKnown_(false),
      processName_(UNDEFINED),
      processId_(0),
      hostName_(UNDEFINED),
      hostUuid_(UNDEFINED),
      hostUuidKnown_(false),
      ipAddr_("0.0.0.0"),
      serial_(s_nextSerial.fetch_add(1)),
      checksum_(0),
      timestamp_(0)
{
}

// Reads a record received from the other end. The checksum alone decides whether it is valid; a
// missing field is only logged and leaves its member at the initial value.
rcConnectionInfo::rcConnectionInfo(const char* text, CoIoDescriptor* descriptor)
    : valid_(true),
      groupKnown_(false),
      processId_(0),
      hostUuidKnown_(false),
      serial_(0),
      checksum_(0),
      timestamp_(0)
{
    rcAttrStream s(text ? text : "");
    // Group and host UUID are optional: whether each was present decides if the checksum covers
    // it, as it did for the sender.
    groupKnown_ = s.getStringValue("StrGroupName", groupName_);
    hostUuidKnown_ = s.getStringValue("StrHostUUID", hostUuid_);
    bool complete = s.getStringValue("StrUserName", userName_);
    s.getStringValue("StrPassword", password_);
    // The getter stands before the && so that the field is read even when an earlier one was
    // missing.
    complete = s.getStringValue("StrProcessName", processName_) && complete;
    complete = s.getIntValue("IntProcessId", processId_) && complete;
    complete = s.getStringValue("StrHostName", hostName_) && complete;
    complete = s.getStringValue("StrIpAddr", ipAddr_) && complete;
    int serial = 0, timestamp = 0, crc = 0;
    complete = s.getIntValue("IntSerial", serial) && complete;
    complete = s.getIntValue("IntTimestamp", timestamp) && complete;
    complete = s.getIntValue("IntCRC", crc) && complete;
    // The sender wrote these unsigned values as signed ints; the cast restores the bits, so "-1"
    // becomes 0xFFFFFFFF.
    serial_ = static_cast<uint32_t>(serial);
    timestamp_ = static_cast<uint32_t>(timestamp);
    checksum_ = static_cast<uint32_t>(crc);
    if (!complete)
        CO_MSG_DEBUG("Syntax error while parsing connection information, output values won't be accurate");
    verifyChecksum();
    // Must follow the check: the checksum was made over the address in the text, which the one
    // seen on the socket may then replace.
    if (descriptor != nullptr) descriptor->getPeerIP(ipAddr_);
}

// Describes this process as the sender. Facts that cannot be found get a placeholder, and the
// record still counts as valid.
void rcConnectionInfo::fillProcessInfo(CoIoDescriptor* descriptor, const char* userName)
{
    valid_ = true;
    if (userName != nullptr)
        userName_ = userName;
    else if (!CoUser::getEffectiveUserName(userName_))
        userName_ = UNDEFINED;
    bool complete = CoNetworkLocal::getHostName(hostName_);
    if (!complete) hostName_ = "localhost";
    groupKnown_ = CoUser::getRealGroupName(groupName_);
    complete = groupKnown_ && complete;
    // Without a host UUID in the network configuration the record says it
    // is not known and the checksum skips it.
    hostUuidKnown_ = CoNetworkLocal::getHostUUID(hostUuid_);
    if (!hostUuidKnown_) hostUuid_ = UNDEFINED;
    const ProcessFacts& p = processFacts();
    processName_ = p.nameKnown ? p.name : UNDEFINED;
    processId_ = p.id;
    complete = p.nameKnown && p.idKnown && complete;
    // The address is covered by the checksum, so it has to be set before the refresh below.
    if (descriptor != nullptr) descriptor->getSocketIP(ipAddr_);
    if (!complete) CO_MSG_DEBUG("User process information couldn't be adequately retrieved");
    refreshChecksum();
}

// Takes over the identity but keeps this object's own serial and timestamp, so the other record's
// checksum would not fit and is computed anew.
void rcConnectionInfo::merge(const rcConnectionInfo& other, CoIoDescriptor* descriptor)
{
    valid_ = other.valid_;
    userName_ = other.userName_;
    groupKnown_ = other.groupKnown_;
    groupName_ = other.groupName_;
    password_ = other.password_;
    processName_ = other.processName_;
    processId_ = other.processId_;
    hostName_ = other.hostName_;
    hostUuid_ = other.hostUuid_;
    hostUuidKnown_ = other.hostUuidKnown_;
    ipAddr_ = other.ipAddr_;
    if (descriptor != nullptr) descriptor->getPeerIP(ipAddr_);
    refreshChecksum();
}

void rcConnectionInfo::setSerial(uint32_t serial)
{
    serial_ = serial;
    refreshChecksum();
}

void rcConnectionInfo::setTimestamp(uint32_t seconds)
{
    timestamp_ = seconds;
    refreshChecksum();
}

// Both ends must feed the same fields in this order. A null group or host UUID is skipped, which
// differs from an empty one, as that restarts the value. The process name and id are not covered.
uint32_t rcConnectionInfo::computeChecksum(const std::string& user, const std::string* group,
                                           const std::string* hostUuid, const std::string& host,
                                           const std::string& password, const std::string& ip,
                                           uint32_t timestamp, uint32_t serial)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crcText(crc, user);
    if (group) crc = crcText(crc, *group);
    if (hostUuid) crc = crcText(crc, *hostUuid);
    crc = crcText(crc, host);
    // With an empty password the value restarts here, so the result then depends only on the
    // address, timestamp and serial.
    crc = crcText(crc, password);
    crc = crcText(crc, ip);
    crc = crcWord(crc, timestamp);
    crc = crcWord(crc, serial);
    return static_cast<uint32_t>(crc);
}

uint32_t rcConnectionInfo::checksum() const
{
    return computeChecksum(userName_, groupKnown_ ? &groupName_ : nullptr,
                           hostUuidKnown_ ? &hostUuid_ : nullptr, hostName_, password_, ipAddr_,
                           timestamp_, serial_);
}

const char* rcConnectionInfo::write()
{
    // Starts from an empty stream, so fields that have become unknown since the last call do not
    // linger.
    text_ = "";
    text_.addStringValue("StrUserName", userName_);
    if (groupKnown_) text_.addStringValue("StrGroupName", groupName_);
    if (hostUuidKnown_) text_.addStringValue("StrHostUUID", hostUuid_);
    text_.addStringValue("StrPassword", password_);
    text_.addStringValue("StrProcessName", processName_);
    text_.addIntValue("IntProcessId", processId_);
    text_.addStringValue("StrHostName", hostName_);
    text_.addStringValue("StrIpAddr", ipAddr_);
    text_.addIntValue("IntSerial", static_cast<int>(serial_));
    text_.addIntValue("IntTimestamp", static_cast<int>(timestamp_));
    text_.addIntValue("IntCRC", static_cast<int>(checksum_));
    // The pointer leads into text_ and holds only until the next write() or the end of this
    // object.
    return text_.c_str();
}

bool rcConnectionInfo::verifyChecksum()
{
    valid_ = checksum() == checksum_;
    if (!valid_) {
        CO_MSG_ERROR("Unable to establish connection [%d]: checksum failed.", static_cast<int>(serial_));
        // The age is an unsigned difference shown as signed, so a peer clock three seconds ahead
        // gives -3.
        CO_MSG_DEBUG("Connection [%d] Timestamp: %d Age: %d Checksum 0x%X", static_cast<int>(serial_),
                     static_cast<int>(timestamp_),
                     static_cast<int>(static_cast<uint32_t>(std::time(nullptr)) - timestamp_), checksum_);
    }
    return valid_;
}

void rcConnectionInfo::log() const
{
    // The password is left out of the log line.
    CO_MSG_NOTICE("Connection [%d] [%s/%s] [%s/%s] [%s/%d] ", static_cast<int>(serial_), userName_.c_str(),
                  getGroupName(), hostName_.c_str(), ipAddr_.c_str(), processName_.c_str(), processId_);
}

}  // namespace Vennic
