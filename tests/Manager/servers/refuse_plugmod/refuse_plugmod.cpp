// A plug-in module in a shared object of our own for the manager tests: one
// object, "RefusingPlugin" version 400, whose job handler answers Init as
// the environment variable QV_TEST_REFUSE_INIT says when the job is started:
// "1" refuses, "throw" throws, anything else (or unset) accepts.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "nr_plugin.h"

namespace {

class RefusingHandler : public nrCJobManager {
public:
    using nrCJobManager::nrCJobManager;

    bool Init() override
    {
        const char* mode = std::getenv("QV_TEST_REFUSE_INIT");
        if (mode != nullptr && std::strcmp(mode, "throw") == 0) throw std::runtime_error("handler failed");
        return mode == nullptr || std::strcmp(mode, "1") != 0;
    }
};

class RefusingPlugin : public nrPlugin {
public:
    nrCJobManager* JobManager(nrXml& document, NetworkManager* manager) override
    {
        // The plain plug-in reads the job; the handler around it is ours.
        nrCJobManager* plain = nrPlugin::JobManager(document, manager);
        if (plain == nullptr) return nullptr;
        nrCJobManager* mine = new RefusingHandler(plain->Manager(), plain->Job());
        delete plain;   // the wrapper only: the job record now belongs to ours
        return mine;
    }
};

NRAPI_DESCRIPTOR* Descriptor()
{
    static NRAPI_DESCRIPTOR d;
    static bool made = false;
    if (!made) {
        nrSetDescriptor(d, "RefusingPlugin", 400, "refuses jobs on request");
        made = true;
    }
    return &d;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int nrapi_Objects()
{
    return 1;
}

__attribute__((visibility("default"))) NRAPI_DESCRIPTOR* nrapi_Descriptor(int i)
{
    return i == 0 ? Descriptor() : nullptr;
}

__attribute__((visibility("default"))) nrPlugin* nrapi_CreateInstance(int i)
{
    return i == 0 ? new RefusingPlugin() : nullptr;
}

__attribute__((visibility("default"))) void nrapi_DestroyInstance(nrPlugin* p)
{
    delete p;
}
}
