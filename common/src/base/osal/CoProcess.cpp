/*
 * Holds a process id and derives the program's name from the first argument of its command line
 * under /proc.
 */
#include "osal/CoProcess.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoSystem.h"

namespace Vennic {

CoProcess::CoProcess() : pid_(::getpid()) {}
CoProcess::CoProcess(pid_t pid) : pid_(pid) {}

bool CoProcess::getId(pid_t& id) const {
    id = pid_;
    return true;
}

bool CoProcess::getName(std::string& name) const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid_));
    name.clear();
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        CO_MSG_ERROR("Could not open '%s': %s.", path, sys::errorText(errno).c_str());
        return false;
    }
    std::string field;
    bool readAny = false;
    // The arguments in cmdline are separated by zero bytes, so reading stops after the first one.
    for (int c; (c = std::fgetc(f)) != EOF && c != '\0';) {
        field += static_cast<char>(c);
        readAny = true;
    }
    if (!readAny) {
        // Plain end of file sets no errno, so 0 is reported unless the stream really failed.
        int err = std::ferror(f) ? errno : 0;
        CO_MSG_ERROR("Could not read '%s': %s.", path, sys::errorText(err).c_str());
    }
    if (std::fclose(f) != 0) CO_MSG_WARNING("Could not close '%s': %s.", path, sys::errorText(errno).c_str());
    if (!readAny) return false;
    size_t slash = field.rfind('/');
    // "/usr/bin/tool" gives "tool"; a text without a slash is kept whole.
    name = slash == std::string::npos ? field : field.substr(slash + 1);
    return true;
}

}  // namespace Vennic
