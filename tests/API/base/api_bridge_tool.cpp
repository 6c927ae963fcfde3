// Drives the older-library bridge in a process of its own (the library search
// path is fixed when a process starts). Each argument is one step:
//   init | close   nrInit2xDLL / nrClose2xDLL
//   sym            opens the older library with _g_DynaLib and looks up symbols
// After each step it prints "<step>=<result> count=<use count> loaded=<0|1>",
// "loaded" as the dynamic loader sees it. Log lines print as "log=<text>".
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "nr_api.h"
#include "nr_api_bridge.h"
#include "nr_api_log.h"

namespace {

class PrintLog : public nrSysLogCB {
public:
    int Message(unsigned int, char* text) override
    {
        printf("log=%s\n", text);
        return 0;
    }
    void ShutDown() override {}
};

int LoadedNow()
{
    void* h = dlopen(kNr2xLibraryName, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;
    dlclose(h);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    PrintLog log;
    QV_SetDefaultLoggerCB(&log);
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        int result;
        if (step == "init") {
            result = nrInit2xDLL(nullptr) ? 1 : 0;
        } else if (step == "close") {
            result = nrClose2xDLL() ? 1 : 0;
        } else if (step == "sym") {
            _g_DynaLib lib;
            result = 0;
            if (lib.Open(kNr2xLibraryName) && lib.Handle()) {
                auto fn = reinterpret_cast<int (*)()>(lib.Symbol("qv_standin_edition"));
                if (fn && lib.Symbol("no_such_symbol") == nullptr) result = fn();
            }
        } else {
            fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        printf("%s=%d count=%d loaded=%d\n", step.c_str(), result, nr2xDLLUseCount(), LoadedNow());
    }
    QV_SetDefaultLoggerCB(nullptr);
    return 0;
}
