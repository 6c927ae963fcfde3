// Shared pieces of the network-identity tests: re-running tests of this
// program inside a network namespace (and a mount namespace) of their own,
// with a scratch folder standing in for /usr/tollis/cfg, so that neither the
// host's interfaces nor its configuration are touched.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace nettest {

// Runs a shell command inside the namespace; a failure fails the test.
inline void Sh(const std::string& cmd)
{
    std::string out;
    ASSERT_EQ(qvtest::RunCommand(cmd + " 2>&1", &out), 0) << cmd << ": " << out;
}

inline bool InNamespace() { return std::getenv("QV_IN_NETNS") != nullptr; }

inline bool NamespacesAvailable()
{
    return qvtest::NamespacesAvailable("-n -m");
}

// The shell commands that, inside a fresh mount namespace, put the folder
// cfgDir at /usr/tollis/cfg. When the host has no such folder, /usr is first
// covered by an overlay whose upper layer lives in work (a scratch folder),
// so the folder can be made without touching the host.
inline std::string BindConfigFolder(const std::string& cfgDir, const std::string& work)
{
    return "mount --make-rprivate / && mkdir -p " + work + "/upper " + work +
           "/work && { [ -d /usr/tollis/cfg ] || { mount -t overlay overlay -o lowerdir=/usr,upperdir=" + work +
           "/upper,workdir=" + work + "/work /usr && mkdir -p /usr/tollis/cfg; }; } && mount --bind " + cfgDir +
           " /usr/tollis/cfg && ";
}

// Runs the tests matching filter again inside new network and mount
// namespaces: loopback up, then the setup commands (each ending in "&& "),
// with cfgDir at /usr/tollis/cfg. Returns the exit status; *out gets the
// output.
inline int RunInNamespace(const std::string& filter, const std::string& setup, const std::string& cfgDir,
                          std::string* out)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    qvtest::ScratchDir work("overlay");
    std::string cmd = "unshare -n -m sh -c '" + BindConfigFolder(cfgDir, work.path()) + "ip link set lo up && " +
                      setup + "QV_IN_NETNS=1 exec \"" + self + "\" --gtest_filter=" + filter + "' 2>&1";
    return qvtest::RunCommand(cmd, out);
}

// The outer half of a namespace test: runs the filter inside the namespaces
// and expects every inner test to pass (none skipped, at least one run).
inline void ExpectPassesInNamespace(const std::string& filter, const std::string& setup,
                                    const std::string& cfgDir)
{
    if (InNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (!NamespacesAvailable()) GTEST_SKIP() << "needs root and network and mount namespaces";
    std::string out;
    int rc = RunInNamespace(filter, setup, cfgDir, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("] 0 tests"), std::string::npos) << out;
}

}  // namespace nettest

// Inner tests start with this: they run only inside the namespace.
#define NETTEST_NAMESPACE_ONLY()                                                   \
    do {                                                                           \
        if (!nettest::InNamespace()) GTEST_SKIP() << "runs in its own namespace"; \
    } while (0)
