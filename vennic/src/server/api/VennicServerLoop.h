// The daemon loop behind VennicServerAPI::serverLoop and mainLoop: the
// command line (with the shutdown client and the per-connection worker
// tail), the configuration, logging to the host's callback or to rotating
// log files, localized strings, the daemon's record (names, addresses,
// ports, host UUID, storage id, product version), the base and node calls,
// the path translation service, the frame server, the discovery server
// with the network monitor, serving until stopped, and the orderly
// shutdown.
//
// Thread contract: the loop runs on its caller's thread and serves every
// call there; stopDaemon may be called from any thread. The daemon's record
// is read and replaced through the base server under its lock.
#pragma once

#include <string>

#include "VennicServerAPI.h"
#include "VennicDaemonConfig.h"

using VennicInitCB = bool (*)(int& argc, char**& argv, bool worker);
using VennicUninitCB = void (*)();

int VennicServerLoop(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, VennicGetOpt* options,
                     const char* configPath, VennicServerAPI::LogCallback log);

// Asks the running loop to end; a stop asked before the base server exists
// (also before the loop was entered) is kept and ends the loop before it
// starts serving, and is spent when the loop returns. False when no base
// server exists yet.
bool stopDaemon(bool wake);
