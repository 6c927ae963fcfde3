#include "VennicDaemonListFetch.h"

#include "VennicClientConnection.h"

// A connection of its own, by the daemon's address and node port: the
// discovery client asks while it starts, so this connection must not ask it.
std::string VennicDaemonListFetch::call(const VennicServerId& daemon, int timeoutMs)
{
    VennicClientConnection connection(daemon, false);
    std::string reply;
    connection.callMethod("GetDaemonList", "", true, reply, static_cast<unsigned>(timeoutMs));
    return reply;
}
