// The daemon loop behind VennicServerAPI::serverLoop and mainLoop, and the
// daemon configuration the plug-in reads and changes.
//
// This is the loop's minimal form: it reads the configuration file into the
// live configuration and its stored copy, listens on the node port range
// ([Server] NodePort, VENNICD_TCP_NODE_PORT winning; default 7549) for the
// peers of [Security] AllowedClients, serves the base and node calls and
// returns when the daemon is stopped. It runs no frame server, discovery,
// path translation or process-per-connection hand-off.
#pragma once

#include <string>

#include "VennicServerAPI.h"
#include "VennicDaemonConfig.h"

using VennicInitCB = bool (*)(int& argc, char**& argv, bool worker);
using VennicUninitCB = void (*)();

int VennicServerLoop(VennicInitCB init, VennicUninitCB uninit, int argc, char** argv, VennicGetOpt* options,
                     const char* configPath, VennicServerAPI::LogCallback log);

// Asks the running loop to end; a stop asked before the base server exists
// is kept and ends the loop before it starts serving. False when no base
// server exists yet.
bool stopDaemon(bool wake);
