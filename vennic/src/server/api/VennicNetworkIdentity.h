// The daemon's network identity: the display name, host name and metadata
// and data addresses of its record, from the configuration or from the
// host's live interfaces, and the discovery port it announces on.
//
// Thread contract: the interface dispatcher serializes itself; the record
// passed in belongs to the caller (the daemon loop fills a fresh record and
// swaps it in, so readers never see one half written).
#pragma once

#include <atomic>
#include <list>
#include <string>
#include <vector>

#include "VennicDaemonInfo.h"
#include "fileUtil/CoConfigFileReader.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"
#include "network/CoNetworkMonitor.h"

// The host's interfaces of the dispatcher type (METADATA or DATA) that carry
// IPv4, loopback left out; when none and retryWithLoopback, asked once more
// with loopback accepted. Throws CoException when the interfaces cannot be
// listed.
void getLocalInterfaces(std::vector<Vennic::CoNetworkInterface>& out, int type, bool retryWithLoopback);

// [Server] Name when the key exists (also empty), else the network display
// name.
void setupDisplayName(VennicDaemonInfo& info, const Vennic::CoConfigFileReader& cfg);
// The host's name, "localhost" when the system gives none.
void setupHostName(VennicDaemonInfo& info);
// [Server] NodeIP, else every IPv4 metadata interface (the loopback when
// there is no other).
void setupMetadataInterfaces(VennicDaemonInfo& info, const Vennic::CoConfigFileReader& cfg);
// [Server] IP0, IP1, ... up to the first missing or empty key, else every
// IPv4 data interface (never the loopback).
void setupFrameInterfaces(VennicDaemonInfo& info, const Vennic::CoConfigFileReader& cfg);
// All four above on a cleared record.
void setupNetworkIdentity(VennicDaemonInfo& info, const Vennic::CoConfigFileReader& cfg);

// 7555, the network configuration's discovery port, then [Server]
// MulticastPort (0 keeps its meaning: no discovery port of its own). A
// value of either that is no port throws std::runtime_error naming key,
// file and value.
unsigned daemonDiscoveryPort(const Vennic::CoConfigFileReader& cfg);

// Reads a daemon list file handed over by the parent process and deletes
// it. The file is opened without following a link; a file that cannot be
// read is reported and gives the records read so far (none when it could
// not be opened).
void readDaemonListFile(const std::string& path, std::list<VennicDaemonInfo>& daemons);

// Starts the discovery server on the discovery port, scope and TTL of the
// configuration, announcing info. A worker (fd not 0) with a daemon list
// file takes the list over as the daemons discovery knows, and takes its
// own node port from the list's entry with its storage id.
// Answers the server, which stays the process's discovery singleton until
// VennicMulticastServer::destroyInstance.
class VennicMulticastServer;
VennicMulticastServer* startMulticastServer(int workerFd, const std::string& daemonListFile, VennicDaemonInfo& info,
                                            const Vennic::CoConfigFileReader& cfg);

// Refreshes the daemon's names and addresses whenever the host's network
// topology changes, announces the new record and calls the node server's
// networkChangeHook. Registered for its lifetime; the record is rebuilt
// from a copy and swapped in under the base server's lock.
class VennicNetworkMonitor : public Vennic::CoNetworkMonitor::Observer {
public:
    // discovery: the server that announces the record (null: none).
    explicit VennicNetworkMonitor(VennicMulticastServer* discovery);
    ~VennicNetworkMonitor() override;
    void callback() override;
    // Topology changes handled so far.
    unsigned refreshes() const { return refreshes_.load(); }

private:
    VennicMulticastServer* discovery_;
    std::atomic<unsigned> refreshes_{0};
};
