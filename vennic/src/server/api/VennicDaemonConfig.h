// The daemon configuration: the live configuration every key lookup goes to,
// the stored copy persistent changes are written back through, where the
// file is found, the port ranges and the log level taken from it.
//
// Thread contract: reading the file and setting the path belong to the
// daemon loop's thread before the servers start. A plug-in reads and changes
// keys from the thread that serves it; changes are made under a lock, and
// other threads read through daemonConfigCopy, which takes it.
#pragma once

#include <string>

#include "fileUtil/CoConfigFileReader.h"

// The live configuration (empty before a loop has read one).
Vennic::CoConfigFileReader& daemonConfig();
// A copy of the live configuration for another thread (the network
// monitor's), taken under the lock that changes hold.
Vennic::CoConfigFileReader daemonConfigCopy();
// Sets the key in the live configuration; persisting also sets it (with the
// comment) in the stored copy and rewrites the configuration file.
bool setDaemonConfigValue(const char* section, const char* key, const char* value, bool persist,
                          const char* comment);

// The file persistent changes are written to and the start notice names.
const std::string& daemonConfigPath();
void setDaemonConfigPath(const std::string& path);
// "<programDir>/cfg/vennicd.cfg".
std::string defaultDaemonConfigPath(const std::string& programDir);
// Empties both readers.
void resetDaemonConfig();
// Reads the file into the live configuration (merged, keys already there
// kept) and into the stored copy (replaced). False when it cannot be read:
// the readers are then left as they were.
bool readDaemonConfig(const std::string& path);

struct VennicPortRange {
    int first = 0;
    int last = 0;
};

// "first[:last]": the first two pieces split at ':' as ports (an empty piece
// gives 0; -32768 to -2 are read as the value plus 65536); no last port gives
// the first. hasLast tells whether the text named one. A piece that is no
// port gives {0, 0} and, in error, a text naming it.
VennicPortRange parsePortRange(const std::string& text, bool* hasLast = nullptr, std::string* error = nullptr);
// Node range from VENNICD_TCP_NODE_PORT or [Server] NodePort (default 7549;
// a value that is no port throws std::runtime_error naming key, file and value);
// a worker listens on first port 0. A first port of -1 is 49152 to 65535.
VennicPortRange daemonNodePorts(const Vennic::CoConfigFileReader& cfg, bool worker);
// Frame range from VENNICD_TCP_FRAME_PORT or [Server] FramePort (default
// 7550); first port 0 means no frame server. -1, and a worker's first port
// without a configured last, give 49152 to 65535.
VennicPortRange daemonFramePorts(const Vennic::CoConfigFileReader& cfg, bool worker);

// [Logger] Level: a valid name becomes the level, another text is reported
// and changes nothing; empty makes notice the default level (the
// environment's level setting still wins). False for an invalid name.
bool applyDaemonLogLevel(const Vennic::CoConfigFileReader& cfg);
