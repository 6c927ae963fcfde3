/*
 * Holds one process-wide object that passes thread starts and reports on to an implementation
 * picked in init. getInstance creates the object and hooks it to thread starts, and cleanup undoes
 * both. Reports that come before init find no implementation and are dropped.
 */
#include "rtmon/TsRtMonAPI.h"

#include <atomic>
#include <cstdlib>

#include "dsoMgr/TsDsoMgr.h"
#include "loggerBase/CoMsg.h"
#include "threads/CoThreadPthread.h"

namespace Vennic {

namespace {

TsRtMonAPI* s_instance = nullptr;

// Every thread the manager starts reports here.
void threadStartHook(unsigned long id, const char* name) {
    if (s_instance) s_instance->threadStarted(id, name);
}

}  // namespace

TsRtMonAPI& TsRtMonAPI::getInstance() {
    if (s_instance == nullptr) {
        s_instance = new TsRtMonAPI;
        CoThreadPthread::setStartHook(&threadStartHook);
    }
    return *s_instance;
}

void TsRtMonAPI::cleanup() {
    // The hook goes first, so no thread start is directed at an object being deleted.
    CoThreadPthread::setStartHook(nullptr);
    delete s_instance;
    s_instance = nullptr;
}

TsRtMonAPI::~TsRtMonAPI() { delete monitor_; }

bool TsRtMonAPI::init() {
    delete monitor_;
    monitor_ = nullptr;
    // Records only that the variable is set; it stays true when loading falls back to the null
    // monitor.
    enabled_ = std::getenv("TS_RTMON") != nullptr;
    if (enabled_) {
        if (TsDso* dso = TsDsoMgr::getInstance().load("libTSrtmon.so")) {
            using Factory = TsRtMonAbstract* (*)();
            if (auto factory = reinterpret_cast<Factory>(dso->getSymbol("createTsRtMon"))) {
                monitor_ = factory();
                if (monitor_) CO_MSG_NOTICE("rtmon: loading...");
            }
        }
    }
    // Reached alike for an unset variable, a failed load, an absent symbol or a factory that gave
    // null; init then returns false.
    if (monitor_ == nullptr) monitor_ = new TsRtMonNull;
    return monitor_->init();
}

void TsRtMonAPI::report(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h,
                        int32_t i) {
    if (monitor_) monitor_->report(a, b, c, d, e, f, g, h, i);
}

void TsRtMonAPI::threadStarted(unsigned long id, const char* name) {
    if (monitor_) monitor_->threadStarted(id, name);
}

void TsRtMonAPI::report() {
    if (monitor_) monitor_->report();
}

}  // namespace Vennic
