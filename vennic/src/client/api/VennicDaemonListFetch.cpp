#include "VennicDaemonListFetch.h"

#include "osal/CoException.h"

std::string VennicDaemonListFetch::call(const VennicServerId& daemon, int timeoutMs)
{
    CO_RAISE("No client connection", "GetDaemonList on %s (%d ms): remote calls are not available yet",
             daemon.toString(), timeoutMs);
}
