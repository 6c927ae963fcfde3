// A plug-in module in a shared object of our own, for the module collection
// tests: two objects, the first named MOD_NAME with version MOD_VERSION, the
// second "ModB" with version MOD_VERSION + 10, and the optional module
// information entry point (it sets VersionBuild to 77).
#include <cstring>

#include "nr_module_info.h"
#include "nr_plugin.h"

#ifndef MOD_VERSION
#define MOD_VERSION 310
#endif
#ifndef MOD_NAME
#define MOD_NAME "ModA"
#endif

namespace {

class ModPlugin : public nrPlugin {
public:
    void* PrivateIface() override { return this; }
};

NRAPI_DESCRIPTOR* Descriptors()
{
    static NRAPI_DESCRIPTOR d[2];
    static bool made = false;
    if (!made) {
        nrSetDescriptor(d[0], MOD_NAME, MOD_VERSION, "first object");
        nrSetDescriptor(d[1], "ModB", MOD_VERSION + 10, "second object");
        made = true;
    }
    return d;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nrapi_Objects()
{
    return 2;
}

__attribute__((visibility("default"))) NRAPI_DESCRIPTOR* nrapi_Descriptor(int i)
{
    return i >= 0 && i < 2 ? &Descriptors()[i] : nullptr;
}

__attribute__((visibility("default"))) nrPlugin* nrapi_CreateInstance(int i)
{
    return i >= 0 && i < 2 ? new ModPlugin() : nullptr;
}

__attribute__((visibility("default"))) void nrapi_DestroyInstance(nrPlugin* p)
{
    delete p;
}

__attribute__((visibility("default"))) void nrapi_GetModuleInfo(tag_nrModuleInfo* info)
{
    info->VersionBuild = 77;
}
}
