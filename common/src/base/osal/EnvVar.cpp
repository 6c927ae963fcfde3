/*
 * Reads and parses the environment for the tunables, turns their values into text and passes a
 * change to the registrations of a name. One process-wide mutex, reached through lockEnv and
 * unlockEnv, serialises first loads and text access. A change goes from setAll over the registry's
 * list to dynSetValue of the entries, and must start with that mutex released because text
 * variables take it again.
 */
#include "osal/EnvVar.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include "osal/CoAssert.h"
#include "osal/EnvVarRegistry.h"

namespace Vennic {

namespace envvar_detail {

static std::mutex& envMutex() {
    static std::mutex m;  // constant-initialised: usable from any static initialiser
    return m;
}

void lockEnv() { envMutex().lock(); }
void unlockEnv() { envMutex().unlock(); }

bool lookup(const char* name, std::string* text) {
    const char* v = std::getenv(name);
    // An unset variable leaves text untouched; one set to the empty string still returns true, so
    // it overrides the default.
    if (v == nullptr) return false;
    *text = v;
    return true;
}

// Only "false", "FALSE" and "0" are false; every other text, the empty one
// included, is true.
bool parseBool(const std::string& text) {
    return !(text == "false" || text == "FALSE" || text == "0");
}

// Base 10, leading blanks and a sign accepted, stops at the first non-digit,
// saturates at the 32-bit limits, no error report.
int parseInt(const std::string& text) {
    errno = 0;
    // strtoll saturates at the 64-bit limits, so the range tests below still see which side
    // overflowed: "3000000000" gives 2147483647, "16k" gives 16, and text without digits gives 0.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// value points to a bool or an int, but for text it is the character pointer itself. With no
// registration of the name, nothing changes.
void setAll(const char* name, int type, const void* value) {
    for (BaseRegEnvVar* ev : EnvVarRegistryImp::getInstance()->named(name)) {
        CO_ASSERT(ev->getType() == type);
        switch (type) {
            case ENV_TYPE_BOOL: ev->dynSetValue(*static_cast<const bool*>(value)); break;
            case ENV_TYPE_OTHER: ev->dynSetValue(*static_cast<const int*>(value)); break;
            default: ev->dynSetValue(static_cast<const char*>(value)); break;
        }
    }
}

void writeValue(char* buffer, int size, bool v) {
    if (size > 0) std::snprintf(buffer, size, "%s", v ? "true" : "false");
}
void writeValue(char* buffer, int size, int v) {
    if (size > 0) std::snprintf(buffer, size, "%d", v);
}
void writeValue(char* buffer, int size, const std::string& v) {
    if (size > 0) std::snprintf(buffer, size, "%s", v.c_str());
}

template <typename V>
static void dumpAny(std::ostream& out, const std::string& file, const char* name, const V& v) {
    out << "file : " << file << std::endl;
    out << "name : " << name << std::endl;
    // A bool prints as 1 or 0 unless the stream has boolalpha set, whereas writeValue spells it
    // out.
    out << "value : " << v << std::endl;
}
void dumpLines(std::ostream& out, const std::string& file, const char* name, bool v) {
    dumpAny(out, file, name, v);
}
void dumpLines(std::ostream& out, const std::string& file, const char* name, int v) {
    dumpAny(out, file, name, v);
}
void dumpLines(std::ostream& out, const std::string& file, const char* name, const std::string& v) {
    dumpAny(out, file, name, v);
}

}  // namespace envvar_detail

void BaseRegEnvVar::dynSetValue(bool) { CO_ASSERT(0); }
void BaseRegEnvVar::dynSetValue(int) { CO_ASSERT(0); }
void BaseRegEnvVar::dynSetValue(float) { CO_ASSERT(0); }
void BaseRegEnvVar::dynSetValue(const char*) { CO_ASSERT(0); }

// Called by the derived class, since the registry uses virtual functions that are pure in this
// base.
void BaseRegEnvVar::registerSelf() { EnvVarRegistryImp::getInstance()->registerEnvVar(this); }
void BaseRegEnvVar::unregisterSelf() { EnvVarRegistryImp::getInstance()->unregisterEnvVar(this); }

}  // namespace Vennic
