// g_dynalib.h: a loaded shared library and its symbols.
//
// Thread contract: one object per thread; the loader itself may be used
// from any thread.
#pragma once

class g_DynaLib {
public:
    g_DynaLib() = default;
    ~g_DynaLib();
    g_DynaLib(const g_DynaLib&) = delete;
    g_DynaLib& operator=(const g_DynaLib&) = delete;

    // Loads the library with all symbols bound at once. On failure logs
    // "Unable to open %s: %s." at level 1 and returns false. A library
    // opened before stays open (its handle is replaced, not closed).
    bool Open(const char* path);
    bool OpenAsRes(const char* path) { return Open(path); }
    // The symbol's address; null when the loader reports an error or no
    // library is loaded.
    void* Symbol(const char* name);
    void* Handle() const { return m_handle; }

private:
    void* m_handle = nullptr;
};
