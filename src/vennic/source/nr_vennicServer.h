// QVVennicServerImp: the queue's node server inside `manager`. A plug-in of
// the media-access server library that owns a thread: the thread connects
// to the manager's own port on 127.0.0.1 once it is open (ten attempts,
// 250 ms apart), then runs the daemon loop; the node operations below run
// one request at a time on the node port's call worker, the callers'
// accounts taking turns (VennicServerContext). The node operations go to QueueNodes over
// the manager API connection, on behalf of the requester the server context
// verified.
//
// Thread contract: nrVennicServer::start and stop run on the program's main
// thread; the node operations and periodicHook on the call worker; getFilePath on the frame
// server's thread; networkChangeHook on the topology monitor's. The stop
// request is an atomic flag, repeated to the loop until the thread has
// ended or the time limit ran out.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VennicAccessList.h"
#include "VennicServerAPI.h"
#include "g_thread.h"
#include "nr_vennicQueueNodes.h"
#include "nr_vennicRights.h"

class NetworkManager;
class nrManagerApi2010;
class nrSystemPath;

namespace nrVennic {
class ManagerApiAdapter;
}

class QVVennicServerImp : public VennicServerAPI, public SimpleThread {
public:
    // `portOpen`, when given, says whether the manager's port accepts
    // connections yet (see nrVennicServer::start).
    // `trust` is what readSecurity read (the manager port holds the same).
    QVVennicServerImp(const char* configPath, NetworkManager& manager, nrVennic::TrustSettings trust,
                      std::function<bool()> portOpen = {});
    ~QVVennicServerImp() override;

    // VennicServerAPI.
    void init(int argc, char** argv) override;
    void fillServerInfo(VennicServerInfo& info) override;
    bool acceptClient(const VennicClientDescription& client) override;
    // Removes node-tree jobs whose making never finished once their maker
    // has been gone for [Security] UnfinishedJobMinutes.
    void periodicHook() override;
    bool namesAreUtf8() override { return true; }
    // The calls whose cost grows with a job's size or the archive's run
    // beside the other accounts' calls, through a manager connection of
    // their own (runsLong).
    bool runsLongCallsBeside() override { return true; }
    bool callRunsLong(const std::string& method, std::string_view argument) override;
    // Long calls of kLongCallWorkers accounts run at once, each worker with
    // a manager connection of its own: one account's big write holds up no
    // other account's short write.
    static constexpr int kLongCallWorkers = 4;
    int longCallWorkers() override { return kLongCallWorkers; }
    // Calls of kLargeArgumentBytes or more (big writes, long filters: the
    // argument's parse alone costs); any write of a job's "info", "details"
    // or "xmlDetails" (the whole job is fetched and stored) and an archived
    // job's restore ("state" "restarting"); the whole reads of a job's
    // "details", "xmlDetails" and "tasks" (and the piece read of "details",
    // which is whole); every read of "/archive" (its listing may read
    // descriptions whole).
    static bool runsLong(const std::string& method, std::string_view argument);
    static constexpr size_t kLargeArgumentBytes = 64 * 1024;
    void getRootNode(VennicStr& rootId) override;
    void getParentNode(const char* node, VennicStr& parentId) override;
    void createNode(const char* parent, const char* displayName, int extendedType, VennicStr& newId) override;
    void createNodeEx(const char* parent, const char* displayName, int extendedType, VennicClipFormat& format,
                      VennicStr& newId) override;
    void destroyNode(const char* node) override;
    void getChildren(const char* node, VennicStrList& ids, VennicStrList& displayNames) override;
    void getNodeType(const char* node, int& extendedType) override;
    void getNodeTypeStr(const char* node, VennicStr& typeText) override;
    void getNodeTypeFromStr(const char* typeText, int& extendedType) override;
    bool isClipNode(const char*) override { return false; }
    void getDisplayName(const char* node, VennicStr& name) override;
    void getFramePaths(const char*, VennicStrList&) override {}
    void setFramePaths(const char*, VennicStrList&, VennicClipFormat&) override {}
    void getClipFormat(const char*, VennicClipFormat&) override {}
    void getMetaData(const char* node, const char* streamName, const char* filter, VennicStr& data) override;
    void getMetaDataPiece(const char* node, const char* streamName, const char* filter,
                          VennicStreamPiece& piece) override;
    void setMetaData(const char* node, const char* streamName, const char* data) override;
    void takeMetaData(const char* node, const char* streamName, std::string& data) override;
    void queryMetaDataSupport(const char* node, VennicStrList& streamNames) override;
    VennicStr getFilePath(const char* node) override;
    // A whole-file push or pull: the attachment path for this peer, whose
    // facts the frame server verified (the frame channel has no login).
    VennicStr getFilePath(const char* node, const VennicFramePeer& peer) override;

    // SimpleThread: connect, serve, disconnect.
    void Run() override;

    // Asks the thread to end (any thread; repeated until it has).
    void requestStop();
    // Waits for the thread, polling every 100 ms; false when it still runs
    // after `limitMs`.
    bool waitEnded(int limitMs);

    // The authentication test run before every change; it accepts every
    // user, as rights are decided by the verified identity.
    static bool authenticateUser(const char* user, const char* password);

private:
    // A connection to the manager port; with `updates` it also takes the
    // manager's update datagrams.
    nrManagerApi2010* connectToManager(short port, bool updates);
    void disconnectFromManager(nrManagerApi2010* api);
    nrVennic::Requester requester() const;
    VennicStr attachmentPath(const char* node, const nrVennic::Requester& who);
    nrVennic::QueueNodes& nodes();
    // setMetaData and takeMetaData: the caller's account checked, then the
    // write (`spent`: the string `data` lies in, or null).
    void putMetaData(const char* node, const char* streamName, const char* data, std::string* spent);
    bool waitUnlessStopped(int ms);

    short managerPort_;
    nrSystemPath* paths_;
    NetworkManager& manager_;
    nrManagerApi2010* api_ = nullptr;
    // The long calls' connections, one a worker of the second lane.
    std::vector<nrManagerApi2010*> longApis_;
    std::unique_ptr<nrVennic::ManagerApiAdapter> adapter_;
    std::unique_ptr<nrVennic::QueueNodes> nodes_;
    nrVennic::TrustSettings trust_;
    std::chrono::milliseconds unfinishedAfter_{10 * 60 * 1000};
    // [Server] MaxStreamReplyMiB.
    std::size_t wholeReplyBytes_ = nrVennic::QueueNodes::kDefaultWholeReplyBytes;
    // The manager's AllowedClients, applied when "vennic.cfg" has none.
    VennicAccessList admission_;
    bool ownAdmission_ = false;
    std::atomic<bool> stopRequested_{false};
    std::function<bool()> portOpen_;
};

namespace nrVennic {
// The log callback handed to the daemon loop: to the system log.
void logCB(VennicServerAPI::Level level, const char* text, const char* file, int line);
}  // namespace nrVennic

namespace nrVennicServer {
// Prepares "vennic.cfg" in the manager's network folder (a copy of the
// installed sample at first start) and reads who is believed from its
// [Security] section (TrustedProxyUsers, TrustedClientHosts, AnonymousUser,
// QuorvelAdministrators): read once, for the manager port and the node
// server alike.
nrVennic::TrustSettings readSecurity(NetworkManager& manager);
// Starts the node server's thread over "vennic.cfg" with the trust settings
// readSecurity read. With `portOpen`, the thread first waits (until a stop,
// at most kPortOpenWaitMs) for it to say that the manager's port accepts
// connections, so that a normal start logs no refused connection.
constexpr int kPortOpenWaitMs = 60000;
void start(NetworkManager& manager, const nrVennic::TrustSettings& trust, std::function<bool()> portOpen = {});
// Stops the node server and waits for its thread (at most `limitMs`); false
// when it did not end in time (it is then left running). Does nothing when
// none runs.
bool stop(int limitMs = 4000);
// The running node server, or null.
QVVennicServerImp* current();
}  // namespace nrVennicServer
