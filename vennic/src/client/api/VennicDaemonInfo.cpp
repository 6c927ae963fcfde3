/*
 * Turns a daemon's description to and from an attribute stream and decides whether an address, a
 * server id or another record means the same daemon. The stream constructor and toStream() share
 * their keys, so a field added to one needs its counterpart in the other. The address walks
 * outside the constructor and operator== end at the first empty slot, so addresses must fill the
 * slots from 0 without gaps. The matching methods build on each other: the storage id decides
 * where it is known, then come database, port or host UUID, and last the addresses, with isLocal()
 * joining different names of this machine.
 */
#include "VennicDaemonInfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "VennicLocalHost.h"
#include "fileUtil/CoFilePath.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoUtil.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoTcpDescriptor.h"

using Vennic::rcAttrStream;

namespace {

// Numbers the address keys for both directions: prefix "IP" and index 0 give "IP0".
std::string slotKey(const char* prefix, int index)
{
    return prefix + std::to_string(index);
}

// A host text that begins with a letter is resolved to its address when it
// can be; otherwise (or when resolution fails) it is used as written.
std::string resolvedHost(const char* host)
{
    std::string text = host ? host : "";
    if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
        std::string ip;
        if (Vennic::CoIoTcpDescriptor::resolveHost(text.c_str(), ip)) return ip;
    }
    return text;
}

}  // namespace

// A new record counts as seen at the moment it is made.
VennicDaemonInfo::VennicDaemonInfo() : lastSeen_(Vennic::getTimeUs()) {}

// The version starts at 0 here instead of the header's 2015 and 5449, which describe this library:
// a sender that states no version must not pass for a current one.
VennicDaemonInfo::VennicDaemonInfo(const rcAttrStream& source)
    : versionMajor_(0), versionBuild_(0), lastSeen_(Vennic::getTimeUs())
{
    // The getters move the stream's cursor: read from a copy.
    rcAttrStream s(source);
    std::string v;

    bool anyIp = false;
    for (int i = 0; i < MAX_IPS; ++i) {
        // The first missing key ends the list: with "IP0" and "IP2" but no "IP1", just "IP0" is
        // taken. A key with an empty value does not end it but leaves an empty slot, at which the
        // later address walks stop.
        if (!s.getStringValue(slotKey("IP", i).c_str(), v)) break;
        ips_[i] = v.c_str();
        if (!v.empty()) anyIp = true;
    }
    std::string scratch;
    // "Hostname" and "HostName" are two keys: toStream() puts the first metadata address under the
    // former and the host's name under the latter. The former is used as an address when no "IP"
    // slot gave one.
    s.getStringValue("Hostname", scratch);
    if (!anyIp) ips_[0] = scratch.c_str();
    s.getStringValue("HostName", scratch);
    hostName_ = scratch.c_str();

    bool anyFrameIp = false;
    for (int i = 0; i < MAX_IPS; ++i) {
        if (!s.getStringValue(slotKey("FrameIP", i).c_str(), v)) break;
        frameIps_[i] = v.c_str();
        if (!v.empty()) anyFrameIp = true;
    }
    // Without data addresses of its own, the daemon is taken to serve data at its first metadata
    // address; the other metadata addresses are not copied.
    if (!anyFrameIp) frameIps_[0] = ips_[0];

    // The host name stands in just when the key is absent; a display name sent as empty text stays
    // empty.
    displayName_ = s.getStringValue("DisplayName", v) ? v.c_str() : hostName_.c_str();

    std::string os = "Unknown";
    s.getStringValue("OSType", os);
    osType_ = VennicOsType::getTypeFromStr(os.c_str());

    if (s.getStringValue("Database", v)) database_ = v.c_str();

    s.getIntValue("NodePort", nodePort_);
    s.getIntValue("FramePort", framePort_);
    s.getIntValue("VersionMajor", versionMajor_);
    s.getIntValue("VersionMinor", versionMinor_);
    s.getIntValue("VersionMaint", versionMaint_);
    s.getIntValue("VersionBuild", versionBuild_);

    product_ = s.getStringValue("Product", v) ? v.c_str() : "unknown";
    vendor_ = s.getStringValue("Vendor", v) ? v.c_str() : "unknown";

    s.getIntValue("ProductVersionMajor", productVersionMajor_);
    s.getIntValue("ProductVersionMinor", productVersionMinor_);
    s.getIntValue("ProductVersionMaint", productVersionMaint_);
    s.getIntValue("ProductBuild", productBuild_);

    // A sender without a version text gets one built from the three numbers read above: 7, 5 and 2
    // give "7.5.2".
    if (s.getStringValue("ProductVersionStr", v)) {
        productVersionStr_ = v.c_str();
    } else {
        char buf[128];
        std::snprintf(buf, sizeof(buf), "%d.%d.%d", productVersionMajor_, productVersionMinor_,
                      productVersionMaint_);
        productVersionStr_ = buf;
    }

    // versionMajor_ must have been read before this line. A sender with major version 2 or lower,
    // or with none, gets no storage id even if it sent one, and is then matched by database, port
    // and addresses.
    if (versionMajor_ > 2 && s.getStringValue("StorageId", v)) storageId_ = v.c_str();
    if (s.getStringValue("HostUUID", v)) hostUUID_ = v.c_str();
}

void VennicDaemonInfo::setIP(int index, const char* address)
{
    // MAX_IPS is 5, so index 5 is already out of range.
    if (index < 0 || index >= MAX_IPS) {
        CO_MSG_WARNING("Exceding maximum number of IPs allowed, ignoring %s", address ? address : "");
        return;
    }
    ips_[index] = address;
}

void VennicDaemonInfo::setFrameIP(int index, const char* address)
{
    if (index < 0 || index >= MAX_IPS) {
        CO_MSG_WARNING("Exceding maximum number of IPs allowed, ignoring %s", address ? address : "");
        return;
    }
    frameIps_[index] = address;
}

const char* VennicDaemonInfo::getIP(int index) const
{
    return index >= 0 && index < MAX_IPS ? ips_[index].c_str() : "";
}

const char* VennicDaemonInfo::getFrameIP(int index) const
{
    return index >= 0 && index < MAX_IPS ? frameIps_[index].c_str() : "";
}

void VennicDaemonInfo::clearIPs()
{
    for (int i = 0; i < MAX_IPS; ++i) {
        ips_[i] = nullptr;
        frameIps_[i] = nullptr;
    }
}

void VennicDaemonInfo::updateLastSeen()
{
    lastSeen_ = Vennic::getTimeUs();
}

// Both address lists are cut at the first empty slot: with slots 0 and 2 filled, just slot 0
// travels. The last-seen time and the last node and frame ports are not written, so a record
// rebuilt from the stream has 0 for those ports and differs under operator== if they were set
// here.
rcAttrStream* VennicDaemonInfo::toStream() const
{
    auto* s = new rcAttrStream;
    for (int i = 0; i < MAX_IPS && !ips_[i].isEmpty(); ++i)
        s->addStringValue(slotKey("IP", i).c_str(), ips_[i].c_str());
    for (int i = 0; i < MAX_IPS && !frameIps_[i].isEmpty(); ++i)
        s->addStringValue(slotKey("FrameIP", i).c_str(), frameIps_[i].c_str());
    s->addStringValue("Hostname", ips_[0].c_str());
    s->addStringValue("HostName", hostName_.c_str());
    s->addStringValue("DisplayName", displayName_.c_str());
    s->addStringValue("OSType", VennicOsType::getTypeStr(osType_));
    s->addStringValue("Database", database_.c_str());
    s->addIntValue("NodePort", nodePort_);
    s->addIntValue("FramePort", framePort_);
    s->addIntValue("VersionMajor", versionMajor_);
    s->addIntValue("VersionMinor", versionMinor_);
    s->addIntValue("VersionMaint", versionMaint_);
    s->addIntValue("VersionBuild", versionBuild_);
    s->addStringValue("Product", product_.c_str());
    s->addStringValue("Vendor", vendor_.c_str());
    s->addIntValue("ProductVersionMajor", productVersionMajor_);
    s->addIntValue("ProductVersionMinor", productVersionMinor_);
    s->addIntValue("ProductVersionMaint", productVersionMaint_);
    s->addStringValue("ProductVersionStr", productVersionStr_.c_str());
    s->addIntValue("ProductBuild", productBuild_);
    s->addStringValue("StorageId", storageId_.c_str());
    s->addStringValue("HostUUID", hostUUID_.c_str());
    return s;
}

// Uses the first metadata address and the node port. The storage id goes along because matches()
// lets it decide alone, so the id still fits after the daemon's address or port has changed.
VennicServerId VennicDaemonInfo::getServerId() const
{
    VennicServerId id(database_.c_str(), ips_[0].c_str(), nodePort_);
    id.setStorageId(storageId_.c_str());
    return id;
}

VennicStr VennicDaemonInfo::getMsgQName() const
{
    // Database "db1" with frame port 6000 gives the file name "msgq.vn.db1.6000" in the temporary
    // directory.
    if (std::strchr(database_.c_str(), '/') != nullptr || database_ == "..") return VennicStr();
    std::string name = "msgq.vn." + std::string(database_.c_str()) + "." + std::to_string(framePort_);
    Vennic::CoFilePath path(Vennic::getTempDir(), name.c_str());
    return VennicStr(path.c_str());
}

// The host UUID settles the question when both the record's and this machine's are known.
// Otherwise each metadata address must be local, and one foreign address makes the daemon remote.
// A record with neither UUID nor addresses counts as local.
bool VennicDaemonInfo::isLocal() const
{
    if (!hostUUID_.isEmpty()) {
        std::string uuid;
        if (VennicLocalHost::hostUUID(uuid)) return hostUUID_ == uuid.c_str();
    }
    for (int i = 0; i < MAX_IPS && !ips_[i].isEmpty(); ++i)
        if (!isLocalHost(ips_[i].c_str())) return false;
    return true;
}

bool VennicDaemonInfo::hasAddress(const char* host) const
{
    for (int i = 0; i < MAX_IPS && !ips_[i].isEmpty(); ++i)
        if (ips_[i] == host) return true;
    for (int i = 0; i < MAX_IPS && !frameIps_[i].isEmpty(); ++i)
        if (frameIps_[i] == host) return true;
    return false;
}

// The second test joins different names of one machine: a loopback address matches a daemon here
// that lists just its network address, as both sides are local.
bool VennicDaemonInfo::matches(const char* host) const
{
    std::string text = resolvedHost(host);
    if (hasAddress(text.c_str())) return true;
    return isLocalHost(text.c_str()) && isLocal();
}

// An id with a storage id is compared by that alone, so a record without one does not match it,
// even at the same address. Otherwise port 0 and an empty database in the id fit any daemon, and
// the host must then agree.
bool VennicDaemonInfo::matches(const VennicServerId& id) const
{
    if (*id.getStorageId() != '\0') return storageId_ == id.getStorageId();
    if (id.getPort() != 0 && id.getPort() != nodePort_) return false;
    if (*id.getDatabase() != '\0' && database_ != id.getDatabase()) return false;
    std::string text = resolvedHost(id.getHostName());
    if (hasAddress(text.c_str())) return true;
    return VennicServerId::isLocal(text.c_str()) && isLocal();
}

// One known storage id is enough to make storage ids decisive: a record that has one and a record
// that has none are different servers. The host UUID works the same way, but after the databases
// have agreed. Only when neither record has either id does one shared metadata or data address
// suffice. Ports are not compared.
bool VennicDaemonInfo::isSameServer(const VennicDaemonInfo& other) const
{
    if (!storageId_.isEmpty() || !other.storageId_.isEmpty()) return storageId_ == other.storageId_;
    if (database_ != other.database_) return false;
    if (!hostUUID_.isEmpty() || !other.hostUUID_.isEmpty()) return hostUUID_ == other.hostUUID_;
    for (int i = 0; i < MAX_IPS && !other.ips_[i].isEmpty(); ++i)
        if (matches(other.ips_[i].c_str())) return true;
    for (int i = 0; i < MAX_IPS && !other.frameIps_[i].isEmpty(); ++i)
        if (matches(other.frameIps_[i].c_str())) return true;
    return false;
}

// Addresses are compared slot by slot over all five slots, so the same addresses in another order
// make the records unequal.
bool VennicDaemonInfo::operator==(const VennicDaemonInfo& o) const
{
    for (int i = 0; i < MAX_IPS; ++i)
        if (ips_[i] != o.ips_[i] || frameIps_[i] != o.frameIps_[i]) return false;
    return hostName_ == o.hostName_ && displayName_ == o.displayName_ && osType_ == o.osType_ &&
           database_ == o.database_ && nodePort_ == o.nodePort_ && framePort_ == o.framePort_ &&
           versionMajor_ == o.versionMajor_ && versionMinor_ == o.versionMinor_ &&
           versionMaint_ == o.versionMaint_ && versionBuild_ == o.versionBuild_ &&
           product_ == o.product_ && vendor_ == o.vendor_ &&
           productVersionMajor_ == o.productVersionMajor_ &&
           productVersionMinor_ == o.productVersionMinor_ &&
           productVersionMaint_ == o.productVersionMaint_ &&
           productVersionStr_ == o.productVersionStr_ && productBuild_ == o.productBuild_ &&
           storageId_ == o.storageId_ && hostUUID_ == o.hostUUID_ &&
           lastNodePort_ == o.lastNodePort_ && lastFramePort_ == o.lastFramePort_;
}

// Records with equal display name and database are equivalent in this order even when operator==
// tells them apart, so a sorted container with unique keys would keep one of them.
bool VennicDaemonInfo::operator<(const VennicDaemonInfo& other) const
{
    if (displayName_ != other.displayName_) return displayName_ < other.displayName_;
    return database_ < other.database_;
}
