// The client library's start and stop, its version and its process-wide
// settings. Starts and stops are counted: the first start starts the
// network layer, the node event monitor's thread and the shared connection
// cache; the stop that brings the count back to 0 undoes it (and destroys
// the discovery client). A failed start takes its count back; a stop with
// no start outstanding only logs a warning.
//
// Thread contract: starts and stops are made by one thread at a time (the
// program's main thread); the other calls may come from any thread while
// the library is started.
#pragma once

#include "VennicTypes.h"

bool VennicClientInit();
void VennicClientUninit();
void VennicClientGetVersion(int& major, int& minor, int& maintenance);
// null removes the callback; it applies to every connection from then on.
void VennicClientSetDisconnectCallback(void (*callback)(const VennicServerId&));
// true: closes every shared connection nobody references; false: only
// those idle for the cache's time-out or longer.
void VennicClientPurgeConnections(bool all);
// The starts not yet matched by a stop.
int VennicClientStartCount();

// Pairs one start with one stop.
class VennicClientInitializer {
public:
    VennicClientInitializer() = default;
    ~VennicClientInitializer();
    VennicClientInitializer(const VennicClientInitializer&) = delete;
    VennicClientInitializer& operator=(const VennicClientInitializer&) = delete;

    bool init();

private:
    bool started_ = false;
};
