// A loaded shared library: the loader calls of the dynamic-library class.
#include "g_dynalib.h"

#include <dlfcn.h>

#include "nr_api_log.h"

g_DynaLib::~g_DynaLib()
{
    if (m_handle) dlclose(m_handle);
}

bool g_DynaLib::Open(const char* path)
{
    // dlopen would answer a null path with the main program, so null fails here instead. RTLD_NOW
    // makes unresolved functions fail now, not at their first call.
    void* h = path ? dlopen(path, RTLD_NOW) : nullptr;
    if (!h) {
        const char* why = dlerror();
        nrSysLog::GlobalLog(1, "Unable to open %s: %s.", path ? path : "", why ? why : "");
        return false;
    }
    m_handle = h;
    return true;
}

void* g_DynaLib::Symbol(const char* name)
{
    if (!m_handle || !name) return nullptr;
    // Clears any older error, since a symbol's value may itself be null.
    dlerror();
    void* p = dlsym(m_handle, name);
    if (dlerror() != nullptr) return nullptr;
    return p;
}
