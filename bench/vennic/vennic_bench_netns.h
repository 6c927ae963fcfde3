// The media-access benchmarks run inside a network namespace of their own
// (loopback up, multicast routed over it), so that discovery's multicast
// never leaves it: a program started outside starts itself again inside.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vbench {

// This program's path.
inline std::string self()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

// Outside the namespace: runs the program again inside one with the same
// arguments and gives its exit status. Inside: -1 (go on).
inline int runInOwnNamespace(int argc, char** argv)
{
    if (std::getenv("VENNIC_BENCH_NETNS") != nullptr) return -1;
    std::string cmd = "unshare -n sh -c 'ip link set lo up && ip link set lo multicast on && "
                      "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && VENNIC_BENCH_NETNS=1 exec \"" +
                      self() + "\"";
    for (int i = 1; i < argc; ++i) cmd += std::string(" \"") + argv[i] + "\"";
    cmd += "'";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}

}  // namespace vbench
