// The memory of a process the test started, as /proc tells it: a figure of
// its status (VmRSS, VmHWM, in KiB) and the start of a new peak.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qvnode {

// A figure of the process's status in KiB; -1 when unreadable.
inline long StatusKiB(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// The peak resident size starts again from the present one.
inline bool ResetPeak(pid_t pid)
{
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace qvnode
