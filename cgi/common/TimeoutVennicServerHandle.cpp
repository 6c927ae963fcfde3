/*
 * Runs a watchdog thread beside a server handle: it counts steps up to the limit, then keeps
 * aborting calls until the destructor stops it.
 */
#include "TimeoutVennicServerHandle.h"

#include "cgi_decode.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

TimeoutVennicServerHandle::TimeoutVennicServerHandle(const char* serverId) : VennicServerHandle(serverId)
{
    // Set before the thread starts, because Run reads it without a lock.
    timeoutMs_ = readTimeout(std::getenv("TS_VNZ_BROWSE_TIMEOUT"));
    try {
        watchdog_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: the handle works without a watch.
    }
}

TimeoutVennicServerHandle::~TimeoutVennicServerHandle()
{
    {
        std::lock_guard<std::mutex> g(wakeLock_);
        // Set under the mutex so the watchdog cannot miss the wake-up between testing the flag and
        // starting to wait.
        stopRequested_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
}

void TimeoutVennicServerHandle::resetTimer()
{
    if (!timedOut_.load())
        elapsedMs_.store(0);
}

int32_t TimeoutVennicServerHandle::readTimeout(const char* text)
{
    return text == nullptr ? kDefaultTimeoutMs : readDecimalInt32(text);
}

bool TimeoutVennicServerHandle::waitStep()
{
    std::unique_lock<std::mutex> g(wakeLock_);
    return !wake_.wait_for(g, std::chrono::milliseconds(kStepMs), [this] { return stopRequested_.load(); });
}

void TimeoutVennicServerHandle::Run()
{
    elapsedMs_.store(0);
    while (elapsedMs_.load() < timeoutMs_) {
        if (stopRequested_.load())
            return;
        // Counted before the wait: a limit of 250 takes three steps, to 300. A limit of zero or
        // less skips the loop and aborts at once.
        elapsedMs_.fetch_add(kStepMs);
        if (!waitStep())
            return;
    }
    // Set before the first abort, so a caller whose call was aborted finds hasTimedOut true.
    timedOut_ = true;
    while (!stopRequested_.load()) {
        abort(nullptr);
        if (!waitStep())
            return;
    }
}
