// The memory of a process the test started, as /proc tells it: a figure of
// its status (VmRSS, VmHWM, in KiB) and the start of a new peak.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

// The processor time the process has used so far, in clock ticks (its
// user and system time); -1 when unreadable.
inline long long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long user = -1, system = -1;
    // After the name: state is field 3; utime and stime are fields 14, 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            user = std::atoll(field.c_str());
        if (n == 15)
            system = std::atoll(field.c_str());
    }
    return user < 0 || system < 0 ? -1 : user + system;
}

// Waits until the process has used no processor time for `quiet`, at most
// `limit`: what it does after an answer is done, however loaded the host.
// False when it was still busy at the limit.
inline bool WaitIdle(pid_t pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    long long last = CpuTicks(pid);
    auto still = clock::now();
    while (clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long now = CpuTicks(pid);
        if (now != last) {
            last = now;
            still = clock::now();
        } else if (clock::now() - still >= quiet) {
            return true;
        }
    }
    return false;
}

// Waits, at most `limit`, until the process's resident size has not fallen
// for `still`: the heap a finished call freed has gone back by then, when
// its trimming was put off to keep it under its share of the time.
inline void WaitResidentSettled(pid_t pid, std::chrono::milliseconds still, std::chrono::milliseconds limit)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    long lowest = StatusKiB(pid, "VmRSS");
    auto since = clock::now();
    while (clock::now() < end && clock::now() - since < still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = StatusKiB(pid, "VmRSS");
        if (now >= 0 && now < lowest) {
            lowest = now;
            since = clock::now();
        }
    }
}

}  // namespace qvnode
