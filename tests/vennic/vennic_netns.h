// Network namespaces for the media-access tests: a test that needs known
// interfaces, or multicast, runs its cases again inside a namespace it
// creates (`unshare -n`), set up by a shell script of its own; nothing it
// sends can leave that namespace. Inner cases start with
// VENNIC_NAMESPACE_ONLY().
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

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

inline bool InNamespace()
{
    return std::getenv("VENNIC_IN_NETNS") != nullptr;
}

inline bool NamespacesAvailable()
{
    return ::geteuid() == 0 && qvtest::RunCommand("unshare -n true >/dev/null 2>&1") == 0 &&
           qvtest::RunCommand("ip -V >/dev/null 2>&1") == 0;
}

// Runs the cases of this program that match the filter again inside a new
// network namespace set up by the script; the exit status, *out the output.
inline int RunInNamespace(const std::string& filter, const std::string& setup, std::string* out,
                          const std::string& env = "")
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    std::string cmd = "unshare -n sh -c '" + setup + " && VENNIC_IN_NETNS=1 " + env + " exec \"" +
                      self + "\" --gtest_filter=" + filter + "' 2>&1";
    return qvtest::RunCommand(cmd, out);
}

// The outer half of a namespace test: skips without namespaces, otherwise
// expects every inner case to pass (at least one run, none skipped).
inline void ExpectPassesInNamespace(const std::string& filter, const std::string& setup,
                                    const std::string& env = "")
{
    if (InNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (!NamespacesAvailable()) GTEST_SKIP() << "needs root, unshare and ip";
    std::string out;
    int rc = RunInNamespace(filter, setup, &out, env);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("] 0 tests"), std::string::npos) << out;
}

}  // namespace vnetns

#define VENNIC_NAMESPACE_ONLY()                                                    \
    do {                                                                           \
        if (!vnetns::InNamespace()) GTEST_SKIP() << "runs in its own namespace";   \
    } while (0)
