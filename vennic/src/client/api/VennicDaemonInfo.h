// VennicDaemonInfo: the description of one running media-access daemon:
// where to reach it (up to five metadata and five data addresses, node and
// frame ports), what it is (host, display name, OS type, database, storage
// id, host UUID), the protocol version of the library that filled it and
// the product it serves. It travels as an attribute stream (toStream and the
// stream constructor) in daemon-info replies, discovery datagrams and daemon
// lists.
//
// Thread contract: a record belongs to one thread at a time. The match and
// locality tests read the network layer and the resolver and may block for
// as long as those take.
#pragma once

#include <cstdint>

#include "VennicTypes.h"

namespace Vennic {
class rcAttrStream;
}

class VennicDaemonInfo {
public:
    static constexpr int MAX_IPS = 5;

    VennicDaemonInfo();
    explicit VennicDaemonInfo(const Vennic::rcAttrStream& stream);
    VennicDaemonInfo(const VennicDaemonInfo& other) = default;
    VennicDaemonInfo& operator=(const VennicDaemonInfo& other) = default;

    const char* getHostName() const { return hostName_.c_str(); }
    void setHostName(const char* v) { hostName_ = v; }
    const char* getDisplayName() const { return displayName_.c_str(); }
    void setDisplayName(const char* v) { displayName_ = v; }
    int getOsType() const { return osType_; }
    void setOsType(int v) { osType_ = v; }
    const char* getDatabase() const { return database_.c_str(); }
    void setDatabase(const char* v) { database_ = v; }

    int getNodePort() const { return nodePort_; }
    void setNodePort(int v) { nodePort_ = v; }
    int getFramePort() const { return framePort_; }
    void setFramePort(int v) { framePort_ = v; }
    int getLastNodePort() const { return lastNodePort_; }
    void setLastNodePort(int v) { lastNodePort_ = v; }
    int getLastFramePort() const { return lastFramePort_; }
    void setLastFramePort(int v) { lastFramePort_ = v; }

    const char* getProduct() const { return product_.c_str(); }
    void setProduct(const char* v) { product_ = v; }
    const char* getVendor() const { return vendor_.c_str(); }
    void setVendor(const char* v) { vendor_ = v; }
    int getProductVersionMajor() const { return productVersionMajor_; }
    void setProductVersionMajor(int v) { productVersionMajor_ = v; }
    int getProductVersionMinor() const { return productVersionMinor_; }
    void setProductVersionMinor(int v) { productVersionMinor_ = v; }
    int getProductVersionMaint() const { return productVersionMaint_; }
    void setProductVersionMaint(int v) { productVersionMaint_ = v; }
    int getProductBuild() const { return productBuild_; }
    void setProductBuild(int v) { productBuild_ = v; }
    const char* getProductVersionStr() const { return productVersionStr_.c_str(); }
    void setProductVersionStr(const char* v) { productVersionStr_ = v; }

    const char* getStorageId() const { return storageId_.c_str(); }
    void setStorageId(const char* v) { storageId_ = v; }
    const char* getHostUUID() const { return hostUUID_.c_str(); }
    void setHostUUID(const char* v) { hostUUID_ = v; }

    int getVersionMajor() const { return versionMajor_; }
    int getVersionMinor() const { return versionMinor_; }
    int getVersionMaint() const { return versionMaint_; }
    int getVersionBuild() const { return versionBuild_; }

    // Slots 0 to 4; beyond them a setter logs a warning and stores nothing,
    // a getter gives the empty text.
    void setIP(int index, const char* address);
    void setFrameIP(int index, const char* address);
    const char* getIP(int index) const;
    const char* getFrameIP(int index) const;
    void clearIPs();

    int64_t getLastSeen() const { return lastSeen_; }
    void setLastSeen(int64_t us) { lastSeen_ = us; }
    void updateLastSeen();

    // The caller owns the new stream.
    Vennic::rcAttrStream* toStream() const;
    VennicServerId getServerId() const;
    // "/var/tmp/msgq.vn.<database>.<frame port>"; the empty text when the
    // database (which arrives in datagrams) holds "/" or is "..", so that it
    // never names a file elsewhere: the client then uses TCP.
    VennicStr getMsgQName() const;
    bool isLocal() const;
    bool matches(const char* host) const;
    bool matches(const VennicServerId& id) const;
    bool isSameServer(const VennicDaemonInfo& other) const;

    // Every field but the last-seen time.
    bool operator==(const VennicDaemonInfo& other) const;
    bool operator!=(const VennicDaemonInfo& other) const { return !(*this == other); }
    // By display name, then database.
    bool operator<(const VennicDaemonInfo& other) const;

private:
    // True when the text equals an address, metadata slots first.
    bool hasAddress(const char* host) const;

    VennicStr ips_[MAX_IPS];
    VennicStr frameIps_[MAX_IPS];
    VennicStr hostName_;
    VennicStr displayName_;
    int osType_ = 0;
    VennicStr database_;
    int nodePort_ = 0;
    int framePort_ = 0;
    int versionMajor_ = 2015;
    int versionMinor_ = 0;
    int versionMaint_ = 0;
    int versionBuild_ = 5449;
    VennicStr product_;
    VennicStr vendor_;
    int productVersionMajor_ = 0;
    int productVersionMinor_ = 0;
    int productVersionMaint_ = 0;
    int productBuild_ = 0;
    VennicStr productVersionStr_;
    VennicStr storageId_;
    VennicStr hostUUID_;
    int64_t lastSeen_ = 0;
    int lastFramePort_ = 0;
    int lastNodePort_ = 0;
};
