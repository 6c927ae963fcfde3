// Network namespaces for the media-access tests: a test that needs known
// interfaces or multicast runs its cases again inside network and mount
// namespaces it creates (nettest's helpers), set up by a shell script of its
// own, with a scratch folder (or cfgDir) standing in for /usr/tollis/cfg;
// nothing it sends can leave them. Inner cases start with
// VENNIC_NAMESPACE_ONLY().
#pragma once

#include <string>

#include "../common/base/network/network_test_util.h"

namespace vnetns {

// Loopback up with multicast on and the IPv4 multicast range routed over it
// (sent from 127.0.0.1, as a real host would).
inline const char* loopbackSetup()
{
    return "ip link set lo up && ip link set lo multicast on && "
           "ip route add 224.0.0.0/4 dev lo src 127.0.0.1";
}

// A veth pair inside the namespace with two known addresses.
inline const char* vethSetup()
{
    return "ip link add vnA type veth peer name vnB && "
           "ip addr add 10.77.0.1/24 dev vnA && ip addr add 10.77.0.2/24 dev vnB && "
           "ip link set vnA up && ip link set vnB up";
}

// A second host: network and mount namespaces of its own (its own /var/tmp)
// at 10.77.0.2, held by a process that ends with the shell that runs this
// (its pid in QV_CLIENT_NETNS), linked by a veth pair to this namespace's
// 10.77.0.1.
inline const char* secondHostSetup()
{
    return "{ unshare -n -m sh -c \"mount -t tmpfs tmpfs /var/tmp && "
           "while kill -0 $$ 2>/dev/null; do sleep 1; done\" & } && "
           "export QV_CLIENT_NETNS=$! && sleep 0.2 && "
           "ip link add vnA type veth peer name vnB netns $QV_CLIENT_NETNS && "
           "ip addr add 10.77.0.1/24 dev vnA && ip link set vnA up && "
           "nsenter -t $QV_CLIENT_NETNS -n ip addr add 10.77.0.2/24 dev vnB && "
           "nsenter -t $QV_CLIENT_NETNS -n ip link set vnB up && "
           "nsenter -t $QV_CLIENT_NETNS -n ip link set lo up";
}

inline bool InNamespace()
{
    return nettest::InNamespace();
}

// Expects every case matching the filter to pass inside the namespaces;
// without cfgDir an empty folder stands for /usr/tollis/cfg (no network.cfg).
inline void ExpectPassesInNamespace(const std::string& filter, const std::string& setup,
                                    const std::string& cfgDir = "")
{
    qvtest::ScratchDir empty("cfg");
    nettest::ExpectPassesInNamespace(filter, setup + " && ", cfgDir.empty() ? empty.path() : cfgDir);
}

}  // namespace vnetns

#define VENNIC_NAMESPACE_ONLY() NETTEST_NAMESPACE_ONLY()
