// The bridge to the older edition of the queue library: a use count around a
// library that is kept loaded and never called into, and the loaded-library
// handle it uses.
#include <dlfcn.h>

#include "g_thread.h"
#include "nr_api.h"
#include "nr_api_bridge.h"
#include "nr_api_log.h"

// ---- _g_DynaLib: the one place this file talks to the loader ----------------

_g_DynaLib::~_g_DynaLib()
{
    if (m_Handle) dlclose(m_Handle);
}

bool _g_DynaLib::Open(const char* path)
{
    if (!path || !*path) return false;
    void* h = dlopen(path, RTLD_NOW);
    if (!h) return false;
    if (m_Handle) dlclose(m_Handle);
    m_Handle = h;
    return true;
}

void* _g_DynaLib::Symbol(const char* name)
{
    if (!m_Handle || !name) return nullptr;
    dlerror();
    void* sym = dlsym(m_Handle, name);
    if (dlerror() != nullptr) return nullptr;
    return sym;
}

// ---- the bridge ----------------------------------------------------------------

namespace {

// Lives until the process ends; the handle closes the library then.
struct Bridge {
    SimpleLock lock;
    int count = 0;
    _g_DynaLib lib;
};

Bridge& TheBridge()
{
    static Bridge bridge;
    return bridge;
}

}  // namespace

bool nrInit2xDLL(const char*)
{
    Bridge& b = TheBridge();
    SimpleLockGuard guard(b.lock);
    ++b.count;
    if (b.count == 1 && !b.lib.Open(kNr2xLibraryName)) {
        nrSysLog::GlobalLog(1, "Error opening the 2.x dynamic library.");
        --b.count;
        return false;
    }
    return true;
}

bool nrClose2xDLL()
{
    Bridge& b = TheBridge();
    SimpleLockGuard guard(b.lock);
    // Releases without a matching use (the plug-in manager releases
    // unconditionally) must not drive the count below zero, or the next use
    // would skip loading the library and still report success.
    if (b.count > 0) --b.count;
    return true;
}

int nr2xDLLUseCount()
{
    Bridge& b = TheBridge();
    SimpleLockGuard guard(b.lock);
    return b.count;
}

bool nr2xDLLLoaded()
{
    Bridge& b = TheBridge();
    SimpleLockGuard guard(b.lock);
    return b.lib.Handle() != nullptr;
}
