/*
 * Keeps one process-wide list of opened shared objects and finds the folder an object was mapped
 * from. load searches the list first and opens a file only when no name matches, so later requests
 * share the same TsDso. The folder search is separate: getDsoLocation fetches the text of the
 * process's memory map and locationInMap parses it, without using the list.
 */
#include "dsoMgr/TsDsoMgr.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"

namespace Vennic {

namespace {

TsDsoMgr* s_instance = nullptr;

bool usePure() {
    static const bool pure = std::getenv("TS_USE_PURE_DSO") != nullptr;
    return pure;
}

}  // namespace

TsDsoMgr::TsDsoMgr() {
    CO_ASSERT(s_instance == nullptr);
    s_instance = this;
}

TsDsoMgr::~TsDsoMgr() { s_instance = nullptr; }

TsDsoMgr& TsDsoMgr::getInstance() {
    // Held by pointer and not deleted at exit, so the list stays usable while static destructors
    // run.
    static TsDsoMgr* instance = new TsDsoMgr;
    return *instance;
}

// A file name longer than the system takes is refused.
TsDso* TsDsoMgr::load(const char* name) {
    if (name == nullptr) return nullptr;
    for (TsDso* dso : dsos_)
        if (std::strstr(dso->getName(), name) != nullptr) return dso;
    std::string file = usePure() ? std::string(name) + ".pure" : std::string(name);
    if (file.size() > MAX_FILE_NAME) return nullptr;
    TsDso* dso = TsDso::open(file.c_str());
    if (dso) dsos_.push_back(dso);
    return dso;
}

bool TsDsoMgr::locationInMap(const std::string& maps, const char* name, std::string& location) {
    if (name == nullptr || *name == '\0') return false;
    bool found = false;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t first = line.find('/');
        if (first == std::string::npos) continue;
        size_t last = line.rfind('/');
        // The name counts only inside the path, not in the addresses before it.
        const size_t at = line.find(name, first);
        if (at == std::string::npos) continue;
        // The name matched a folder of the path instead of the file, so the result ends before
        // that folder. For /opt/app/lib/libx.so, "app" gives /opt, while "libx" gives
        // /opt/app/lib.
        if (at < last) {
            if (at == first) continue;
            last = at - 1;
        }
        // A later matching line overwrites this, so the last one in the map wins.
        location = line.substr(first, last - first);
        found = true;
    }
    return found;
}

// The process reads its own map: no switch of identity is needed.
bool TsDsoMgr::getDsoLocation(const char* name, std::string& location) {
    std::ifstream in("/proc/" + std::to_string(::getpid()) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    const bool found = locationInMap(text.str(), name, location);
    CO_MSG_DEBUG("getDsoLocation(%s): found=%d, location=%s\n", name ? name : "", found ? 1 : 0,
                 found ? location.c_str() : "");
    return found;
}

}  // namespace Vennic
