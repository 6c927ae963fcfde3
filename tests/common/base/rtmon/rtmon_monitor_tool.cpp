// Child of the monitor tests: init, then two managed threads that print
// their ids ("thread <id> <name>"), then whether the monitor library is in
// the process ("loaded 0|1").
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rtmon/TsRtMonAPI.h"
#include "threads/CoThreadMgr.h"

namespace {
void printSelf(void* name) {
    std::printf("thread %lu %s\n", static_cast<unsigned long>(pthread_self()), static_cast<const char*>(name));
    std::fflush(stdout);
}
}  // namespace

int main() {
    Vennic::CoThreadMgr::getInstance();
    std::printf("init %d\n", Vennic::TsRtMonAPI::getInstance().init() ? 1 : 0);
    std::fflush(stdout);
    for (const char* name : {"alpha", "beta"}) {
        Vennic::CoThread& t = Vennic::CoThreadMgr::createThread(name, &printSelf, const_cast<char*>(name), true);
        t.wait();
        delete &t;
    }
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    std::printf("loaded %d\n", text.str().find("libTSrtmon") != std::string::npos ? 1 : 0);
    Vennic::TsRtMonAPI::cleanup();
    return 0;
}
