// VennicServerImp: what a server handle holds: one counted reference on the
// shared connection of its daemon, the base client, the node client and the
// event registration made over it (created by the first attach and kept),
// the daemon record last read, the three cached translation lists and the
// handle's last error. VennicDaemonInfoMgr is the provider of a daemon's
// record that the server implementation (and the frame channel) implement.
//
// Thread contract: one thread at a time, as its handle; the connection
// pointer is published atomically, so that the handle's abort() may read it
// from another thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "VennicBaseClientAPI.h"
#include "VennicClientConnection.h"
#include "VennicDaemonInfo.h"
#include "VennicEventMonitor.h"
#include "VennicNodeClientAPI.h"
#include "VennicTranslation.h"

class VennicFrameClientAPI;
class VennicRawDataClientConnection;

class VennicDaemonInfoMgr {
public:
    virtual ~VennicDaemonInfoMgr() = default;
    // The provided record is to be taken as stale.
    virtual void invalidate() = 0;
    // The record to use, or null (lastError says why).
    virtual const VennicDaemonInfo* getDaemonInfo() = 0;
    virtual const char* lastError() = 0;
};

class VennicServerImp : public VennicDaemonInfoMgr {
public:
    explicit VennicServerImp(const VennicServerId& id);
    ~VennicServerImp() override;
    VennicServerImp(const VennicServerImp&) = delete;
    VennicServerImp& operator=(const VennicServerImp&) = delete;

    void invalidate() override {}
    // Attaches, then the connection's record (refreshed when it is stale).
    const VennicDaemonInfo* getDaemonInfo() override;
    const char* lastError() override { return lastError_.c_str(); }

    // Takes the shared connection and makes the clients once; false with
    // the reason in the last error.
    bool attach();
    // True when the record's version quadruple is at least the one given,
    // compared field by field.
    static bool serverNotOlderThan(const VennicDaemonInfo* info, int major, int minor, int maint, int build);

    void setLastError(const std::string& text) { lastError_ = text; }
    const std::string& lastErrorText() const { return lastError_; }
    const VennicServerId& serverId() const { return serverId_; }
    VennicClientConnection* connection() const { return connection_.load(std::memory_order_acquire); }
    bool hasSharedConnection() const { return shared_.get() != nullptr; }
    VennicBaseClientAPI* baseClient() const { return baseClient_.get(); }
    VennicNodeClientAPI* nodeClient() const { return nodeClient_.get(); }
    VennicEventMonitor::Connection* eventConnection() const { return eventConnection_.get(); }

    // The translation lists, fetched on first use; false with the reason.
    bool refreshTranslationGroups();
    bool refreshHostTranslations();
    bool refreshOsTypeTranslations();
    const std::vector<VennicTranslationGroupInfo::Imp>& translationGroups() const { return translationGroups_; }
    const std::vector<VennicHostTranslation::Imp>& hostTranslations() const { return hostTranslations_; }
    const std::vector<VennicOsTypeTranslation::Imp>& osTypeTranslations() const { return osTypeTranslations_; }

    // The frame client over this daemon's data connection, made on first
    // use from the daemon record; raises with the last error when there is
    // no record.
    VennicFrameClientAPI& frameClient();
    // Null until the first frame operation.
    VennicRawDataClientConnection* frameConnection() const { return frameConnection_.get(); }

private:
    VennicClientConnection::Shared shared_;
    std::atomic<VennicClientConnection*> connection_{nullptr};
    std::unique_ptr<VennicBaseClientAPI> baseClient_;
    std::unique_ptr<VennicNodeClientAPI> nodeClient_;
    std::unique_ptr<VennicEventMonitor::Connection> eventConnection_;
    std::vector<VennicTranslationGroupInfo::Imp> translationGroups_;
    std::vector<VennicHostTranslation::Imp> hostTranslations_;
    std::vector<VennicOsTypeTranslation::Imp> osTypeTranslations_;
    std::string lastError_;
    VennicServerId serverId_;
    VennicDaemonInfo daemonInfo_;
    bool translationGroupsStale_ = true;
    bool hostTranslationsStale_ = true;
    bool osTypeTranslationsStale_ = true;
    // Last, so that they go first: the client before its connection.
    std::unique_ptr<VennicRawDataClientConnection> frameConnection_;
    std::unique_ptr<VennicFrameClientAPI> frameClient_;
};
