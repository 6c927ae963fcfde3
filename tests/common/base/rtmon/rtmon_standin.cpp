// The stand-in monitor: active, and prints each thread start it is told of.
#include <cstdio>

#include "rtmon/TsRtMonAPI.h"

namespace {

class StandInMonitor : public TsRtMonAbstract {
public:
    bool init() override { return true; }
    void report(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void threadStarted(unsigned long id, const char* name) override {
        std::printf("threadStarted %lu %s\n", id, name);
        std::fflush(stdout);
    }
    void report() override {}
};

}  // namespace

extern "C" TsRtMonAbstract* createTsRtMon() { return new StandInMonitor; }
