// The frame channel's client end: the method table of the NUL-token byte
// protocol, the data connection to a daemon's frame server, and the cache
// that remembers which other daemon serves a frame's read-ahead.
//
// VennicRawDataClientConnection is a blocking byte stream to the daemon that
// its provider names: over the daemon's local socket file when the daemon
// runs on this host and the file is a real socket owned by root or by this
// user (the connected peer's credentials must name that owner), else over
// TCP to one of the daemon's data addresses (frame port 0 stands for 7550).
// It opens on first use and closes after any read or write failure, telling
// its provider to take its record as stale.
//
// VennicRedirectionsCache keeps, per frame id, the daemon that serves the
// frame's read-ahead (a fixed number of entries, the least recently used
// refilled first) and one data connection per target daemon (its storage
// id, else its first data address and frame port).
//
// Thread contract: a connection and a cache serve one caller at a time;
// only VennicRawDataClientConnection::abort may come from another thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VennicDaemonInfo.h"
#include "VennicServerImp.h"

namespace Vennic {
class CoIoDescriptor;
}

class VennicFrameInterface {
public:
    enum Method {
        ReadFrame = 0,
        WriteFrame,
        ReadAhead,
        NoOp,
        PullFile,
        PushFile,
        ReadStream,
        ReadFrameNoAck,
        ReadFrameParams,
        ReadAheadParams,
        ReadFrameParamsNoAck,
        ReadAheadRedirect,
        InvalidateCache,
        Unknown
    };
    // What a failed fast-acknowledgement read starts with, the error text
    // following it.
    static const char* const FAST_ACK_ERROR_PREFIX;

    virtual ~VennicFrameInterface() = default;
    // Case-sensitive; Unknown when no name matches.
    static Method getMethod(const char* name);
    static const char* getMethodName(Method method);
    static size_t fastAckPrefixLength();
};

class VennicRawDataClientConnection {
public:
    static constexpr int DEFAULT_FRAME_PORT = 7550;

    explicit VennicRawDataClientConnection(VennicDaemonInfoMgr* provider);
    ~VennicRawDataClientConnection();
    VennicRawDataClientConnection(const VennicRawDataClientConnection&) = delete;
    VennicRawDataClientConnection& operator=(const VennicRawDataClientConnection&) = delete;

    // Exactly n bytes, opening first when closed; raise on failure (the
    // connection is then closed).
    void read(void* buffer, int n);
    void write(const void* buffer, int n);
    void connect();
    void disconnect();
    bool isConnected() const { return descriptor_ != nullptr; }
    void abort();
    // True when the last opening went over the local socket file.
    bool isLocalSocket() const { return local_; }

    // The local socket file may be used: a socket (not a link) owned by
    // root or by this process's user.
    static bool isTrustedSocketFile(const char* path, uid_t& owner);

private:
    VennicDaemonInfoMgr* provider_;
    Vennic::CoIoDescriptor* descriptor_ = nullptr;
    int sendBufSize_;
    int rcvBufSize_;
    bool local_ = false;
};

class VennicRedirectionsCache {
public:
    class Entry : public VennicDaemonInfoMgr {
    public:
        void invalidate() override {}
        const VennicDaemonInfo* getDaemonInfo() override { return &info; }
        const char* lastError() override { return ""; }

        bool inUse = false;
        std::string key;
        VennicDaemonInfo info;
        uint64_t lastUse = 0;
    };

    // The entry count of TS_VENNIC_REDIRECTION_CACHE_SIZE (at least 1).
    VennicRedirectionsCache();
    explicit VennicRedirectionsCache(int count);
    ~VennicRedirectionsCache();
    VennicRedirectionsCache(const VennicRedirectionsCache&) = delete;
    VennicRedirectionsCache& operator=(const VennicRedirectionsCache&) = delete;

    void add(const char* frameId, const VennicDaemonInfo& info);
    VennicRawDataClientConnection& getConnection(const char* frameId, VennicRawDataClientConnection& fallback);
    VennicRawDataClientConnection& connectionFor(const Entry& entry);

    unsigned count() const { return static_cast<unsigned>(entries_.size()); }
    const Entry& entry(unsigned i) const { return entries_[i]; }
    size_t connectionCount() const { return connections_.size(); }
    // What tells two target daemons apart.
    static std::string targetKey(const VennicDaemonInfo& info);
    static int configuredSize();

private:
    // A connection with its own copy of the target's record.
    struct Target {
        Entry record;
        std::unique_ptr<VennicRawDataClientConnection> connection;
    };
    std::vector<Entry> entries_;
    std::map<std::string, std::unique_ptr<Target>> connections_;
};
