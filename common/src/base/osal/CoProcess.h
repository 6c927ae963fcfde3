// CoProcess: a process id and the process's name as it was started.
#pragma once

#include <string>
#include <sys/types.h>

namespace Vennic {

class CoProcess {
public:
    CoProcess();               // the current process
    explicit CoProcess(pid_t pid);
    ~CoProcess() = default;

    bool getId(pid_t& id) const;
    // The program path it was started with, after its last '/'. False (and
    // an error record) when /proc/<pid>/cmdline cannot be opened or read.
    bool getName(std::string& name) const;

private:
    pid_t pid_;
};

}  // namespace Vennic
