// The remote call "GetDaemonList" through which discovery asks a daemon for
// the daemons it knows, over a client connection of its own.
//
// Thread contract: any thread; one call per connection at a time.
#pragma once

#include <string>

#include "VennicTypes.h"

class VennicDaemonListFetch {
public:
    // The daemon list stream of the daemon; throws CoException on failure.
    static std::string call(const VennicServerId& daemon, int timeoutMs);
};
