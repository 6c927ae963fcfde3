// The optional real-time monitor. With TS_RTMON set (any value) init loads
// "libTSrtmon.so" and makes the monitor through its "createTsRtMon"; the
// thread manager then reports the start of every thread (id and name, on
// the new thread before its task runs). Without it, or when anything of the
// loading fails, a null monitor takes the reports and nothing is loaded.
//
// Thread contract: getInstance and init run on the main thread at start-up;
// the reports only forward and may come from any thread.
#pragma once

#include <cstdint>

class TsRtMonAbstract {
public:
    virtual ~TsRtMonAbstract() = default;
    virtual bool init() = 0;
    virtual void report(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h,
                        int32_t i) = 0;
    virtual void threadStarted(unsigned long id, const char* name) = 0;
    virtual void report() = 0;
};

class TsRtMonNull : public TsRtMonAbstract {
public:
    bool init() override { return false; }
    void report(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void threadStarted(unsigned long, const char*) override {}
    void report() override {}
};

namespace Vennic {

class TsRtMonAPI : public TsRtMonAbstract {
public:
    static TsRtMonAPI& getInstance();
    static void cleanup();
    ~TsRtMonAPI() override;

    bool init() override;
    void report(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h,
                int32_t i) override;
    void threadStarted(unsigned long id, const char* name) override;
    void report() override;
    bool isEnabled() const { return enabled_; }

private:
    TsRtMonAPI() = default;
    TsRtMonAbstract* monitor_ = nullptr;
    bool enabled_ = false;
};

}  // namespace Vennic
