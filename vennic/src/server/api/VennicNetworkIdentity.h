// The daemon's network identity: the display name, host name and metadata
// and data addresses of its record, from the configuration or from the
// host's live interfaces, and the discovery port it announces on.
//
// Thread contract: the interface dispatcher serializes itself; the record
// passed in belongs to the caller (the daemon loop fills a fresh record and
// swaps it in, so readers never see one half written).
#pragma once

#include <vector>

#include "VennicDaemonInfo.h"
#include "fileUtil/CoConfigFileReader.h"
#include "network/CoNetworkDispatcher.h"
#include "network/CoNetworkInterface.h"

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
// MulticastPort.
unsigned daemonDiscoveryPort(const Vennic::CoConfigFileReader& cfg);
