// CoNetworkLocal: this host's name, the name it shows to users and its UUID,
// from the system and the network configuration file.
//
// Thread contract: stateless; safe from any thread once the network layer
// is initialized (CoNetwork::init), which the host-name look-up requires.
#pragma once

#include <string>

namespace Vennic {

class CoNetworkLocal {
public:
    // The system host name (127 characters at most); "localhost", with an
    // error record, when the system gives none. Always true.
    static bool getHostName(std::string& name);
    // The configured display name when set and not empty, else the host
    // name. Always true.
    static bool getDisplayName(std::string& name);
    // The configured host UUID; false when there is none or it is invalid.
    static bool getHostUUID(std::string& uuid);
};

}  // namespace Vennic
