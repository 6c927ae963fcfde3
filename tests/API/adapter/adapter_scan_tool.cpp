// Adapter discovery in a process of its own, so that a test chooses what the
// library reads once per process (NW_ROOT_PATH, QV_ADP_GETINFO_TIMEOUT).
//
//   adapter_scan_tool scan INSTANCE [FOLDER]
//                                     system path of a server instance (type
//                                     1) with FOLDER added as a plug-in
//                                     folder, plug-in manager with
//                                     SetServerType (INSTANCE above 0), Init
//   adapter_scan_tool add PATH        one discovery step for PATH
//
// The library's log lines go to standard output ("TAG: text", no process log
// exists). Then "count=N" and one "object=index|name|version|description|
// private" line per registered adapter; "add" prints "added=1" or "added=0".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nr_api_adp.h"
#include "nr_path.h"
#include "nr_plugmgr.h"

namespace {

void Print(int index, const NRAPI_DESCRIPTOR& d)
{
    std::printf("object=%d|%s|%d|%s|%s\n", index, d.Name, static_cast<int>(d.Version), d.Description,
                d.Private.Data());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "add") == 0) {
        nrAdapterModule module;
        const char* slash = std::strrchr(argv[2], '/');
        const ADAPTER* a = module.Add(argv[2], slash ? slash + 1 : argv[2]);
        std::printf("added=%d\n", a ? 1 : 0);
        std::printf("count=%d\n", module.Objects());
        if (a) Print(0, *a);
        return 0;
    }
    if (std::strcmp(argv[1], "scan") == 0) {
        int instance = std::atoi(argv[2]);
        nrSystemPath* path = nrCreateSystemPath();
        if (!path || !path->Init(NRPATH_SERVER, instance)) return 3;
        if (argc > 3 && !path->AddPlugPath(argv[3])) return 5;
        nrPluginManager* manager = nrCreatePluginManager();
        if (instance > 0) manager->SetServerType(instance);
        if (!manager->Init(path)) return 4;
        std::fflush(stdout);
        std::printf("count=%d\n", manager->Count());
        NRAPI_DESCRIPTOR d;
        for (int i = 0; manager->Enum(i, &d) > 0; ++i) Print(i, d);
        nrDestroyPluginManager(manager);
        nrDestroySystemPath(path);
        return 0;
    }
    return 2;
}
