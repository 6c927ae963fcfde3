// The media-access server handle of the CGI programs: a VennicServerHandle
// with a watchdog thread that counts in steps of 100 ms and, once the count
// reaches TS_VNZ_BROWSE_TIMEOUT milliseconds (25000 by default) without a
// resetTimer, aborts the server's calls every 100 ms until the handle goes.
//
// Thread contract: the creating thread calls everything; the watchdog thread
// only counts and aborts (VennicServerHandle::abort is safe from another
// thread). The count and the flags are atomics; the destructor wakes the
// watchdog at once and joins it before the server handle goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "VennicServerHandle.h"

class TimeoutVennicServerHandle : public VennicServerHandle {
public:
    static constexpr int32_t kDefaultTimeoutMs = 25000;
    static constexpr int32_t kStepMs = 100;

    explicit TimeoutVennicServerHandle(const char* serverId);
    ~TimeoutVennicServerHandle() override;
    TimeoutVennicServerHandle(const TimeoutVennicServerHandle&) = delete;
    TimeoutVennicServerHandle& operator=(const TimeoutVennicServerHandle&) = delete;

    // The full limit is available again, counted from now (no effect once
    // the watch has ended).
    void resetTimer();
    bool hasTimedOut() const { return timedOut_.load(); }

    int32_t timeoutMs() const { return timeoutMs_; }
    // Milliseconds counted since the start or the last reset, in steps.
    int32_t elapsedMs() const { return elapsedMs_.load(); }

    // TS_VNZ_BROWSE_TIMEOUT read as a decimal from its start (white space, a
    // sign, digits up to the first other character; no digits give 0;
    // clamped to the 32-bit range); unset gives the default.
    static int32_t readTimeout(const char* text);

private:
    void Run();
    // Waits one step; false when the handle is going.
    bool waitStep();

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> timedOut_{false};
    std::atomic<int32_t> elapsedMs_{0};
    int32_t timeoutMs_ = kDefaultTimeoutMs;
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::thread watchdog_;
};
