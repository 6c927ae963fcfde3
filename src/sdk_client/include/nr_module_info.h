// nr_module_info.h: the description of one software module (the queue
// library, a server program, a plug-in) as the manager lists it and as a
// server reports itself. Stored and transmitted in this layout.
#pragma once

#include <cstdint>

#include "g_time.h"

struct tag_nrModuleInfo {
    uint32_t Type;            // 1 the queue library, 2 a server program
    uint32_t VersionMajor;
    uint32_t VersionMinor;
    uint32_t VersionPoint;
    uint32_t VersionBuild;
    tag_GMAC ServerHandle;    // the server the module runs on, zero for none
    char Name[256];
    char Description[256];
    char ModulePath[256];
    char Platform[256];
};
