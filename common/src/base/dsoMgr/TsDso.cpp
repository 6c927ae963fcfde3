/*
 * Opens shared objects through the dynamic loader, looks up their symbols and passes on the
 * loader's error text. The constructor does not report a failed open, so its caller has to ask
 * isOpen; open does that and gives null instead.
 */
#include "dsoMgr/TsDso.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "osal/CoAssert.h"

namespace Vennic {

namespace {

bool dsoDebug() {
    static const bool debug = std::getenv("TS_DSO_DEBUG") != nullptr;
    return debug;
}

int bindingMode() {
    static const int mode = std::getenv("TS_DSO_RLD_NOW") != nullptr ? RTLD_NOW : RTLD_LAZY;
    return mode;
}

}  // namespace

TsDso::TsDso(const char* name) : handle_(nullptr), name_(name ? name : "") {
    handle_ = ::dlopen(name_.c_str(), bindingMode());
    if (handle_ == nullptr && dsoDebug()) std::fprintf(stderr, "DSO Error: %s\n", getError().c_str());
}

TsDso::~TsDso() = default;

void* TsDso::getSymbol(const char* symbol) {
    CO_ASSERT(handle_);
    ::dlerror();
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr && dsoDebug()) std::fprintf(stderr, "DSO Symbol Error: %s\n", getError().c_str());
    return address;
}

TsDso* TsDso::open(const char* name) {
    auto* dso = new TsDso(name);
    if (!dso->isOpen()) {
        delete dso;
        return nullptr;
    }
    return dso;
}

std::string TsDso::getError() {
    // dlerror hands its text over once and then forgets it. With TS_DSO_DEBUG set, the failure
    // print has already taken it, so a caller asking afterwards gets an empty string.
    const char* text = ::dlerror();
    return text ? text : "";
}

}  // namespace Vennic
