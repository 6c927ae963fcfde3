// TsDsoMgr: the process-wide registry of shared objects; each is opened
// once. load finds an object already loaded whose name contains the asked
// name; with TS_USE_PURE_DSO (present) it opens "<name>.pure" instead.
//
// Thread contract: no lock; objects are loaded from the main thread at
// start-up.
#pragma once

#include <string>
#include <vector>

#include "dsoMgr/TsDso.h"

namespace Vennic {

class TsDsoMgr {
public:
    static TsDsoMgr& getInstance();
    ~TsDsoMgr();

    // The object or null (a failure is not remembered).
    TsDso* load(const char* name);
    // The folder of a loaded object, from the process's own memory map.
    bool getDsoLocation(const char* name, std::string& location);
    // The same over the lines of a map given as text.
    static bool locationInMap(const std::string& maps, const char* name, std::string& location);

    static constexpr size_t MAX_FILE_NAME = 4095;

private:
    TsDsoMgr();
    std::vector<TsDso*> dsos_;
};

}  // namespace Vennic
