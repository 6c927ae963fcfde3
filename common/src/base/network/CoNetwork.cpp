#include "network/CoNetwork.h"

#include <atomic>

#include "network/CoNetworkMonitor.h"
#include "osal/CoAssert.h"

namespace Vennic {

namespace {
std::atomic<int> s_initialized{0};
}

bool CoNetwork::init() {
    const int before = s_initialized.fetch_add(1);
    CO_ASSERT(before >= 0);
    if (before == 0) CoNetworkMonitor::init();
    return true;
}

bool CoNetwork::uninit() {
    const int after = s_initialized.fetch_sub(1) - 1;
    CO_ASSERT(after >= 0);
    if (after == 0) CoNetworkMonitor::uninit();
    return true;
}

bool CoNetwork::isInitialized() {
    const int count = s_initialized.load();
    CO_ASSERT(count >= 0);
    return count > 0;
}

}  // namespace Vennic
