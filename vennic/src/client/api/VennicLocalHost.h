// What the client library asks of this machine's network identity: its host
// name, the address texts of its live interfaces and its configured host
// UUID. One place, so that the value types and discovery share one reading
// of the network layer.
//
// Thread contract: every call may come from any thread; nothing is cached.
#pragma once

#include <string>
#include <vector>

class VennicLocalHost {
public:
    // The host name (at most 127 bytes; "localhost" when the system has
    // none). False only when the name cannot be asked for at all.
    static bool hostName(std::string& name);
    // The address text of every live interface, as the network layer writes
    // it; false when the list cannot be read.
    static bool interfaceAddresses(std::vector<std::string>& addresses);
    // The configured host UUID; false when there is none.
    static bool hostUUID(std::string& uuid);
};
