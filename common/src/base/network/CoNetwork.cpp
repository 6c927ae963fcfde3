#include "network/CoNetwork.h"

#include <atomic>
#include <mutex>

#include "network/CoNetworkMonitor.h"
#include "osal/CoAssert.h"

namespace Vennic {

namespace {

// The count changes, and the monitor starts or stops, under this lock: an
// init that comes while the last uninit is still stopping the monitor waits
// for it, and starts a new one after. Made on first use and never destroyed
// (clients may still go away during static destruction).
std::mutex& switchLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// Written under switchLock; read without it by isInitialized, which the
// monitor's own callbacks may call while an uninit holds the lock.
std::atomic<int> s_initialized{0};

}  // namespace

bool CoNetwork::init() {
    std::lock_guard<std::mutex> guard(switchLock());
    const int before = s_initialized.load();
    CO_ASSERT(before >= 0);
    if (before == 0) CoNetworkMonitor::init();
    s_initialized.store(before + 1);
    return true;
}

bool CoNetwork::uninit() {
    std::lock_guard<std::mutex> guard(switchLock());
    const int after = s_initialized.load() - 1;
    CO_ASSERT(after >= 0);
    s_initialized.store(after);
    if (after == 0) CoNetworkMonitor::uninit();
    return true;
}

bool CoNetwork::isInitialized() {
    const int count = s_initialized.load();
    CO_ASSERT(count >= 0);
    return count > 0;
}

}  // namespace Vennic
