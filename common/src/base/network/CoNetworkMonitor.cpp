/*
 * Turns kernel link and address messages into observer callbacks. The watch thread waits in run,
 * isChange judges each datagram, and triggerCallbacks then walks the observer list. One lock
 * guards that list and the pointer to the watcher; init and uninit set and clear the pointer under
 * it, but the join happens outside it.
 */
#include "network/CoNetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "network/CoNetlink.h"
#include "network/CoNetworkMonitorImpl.h"
#include "osal/CoAssert.h"
#include "threads/CoLockGuard.h"
#include "threads/CoMutex.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

#include "g_sockops.h"

namespace Vennic {

namespace {

// The observers are borrowed pointers that each observer adds and removes itself; impl is owned
// from init until uninit takes it out.
struct MonitorState {
    CoMutex lock;
    CoNetworkMonitorImpl* impl = nullptr;
    std::vector<CoNetworkMonitor::Observer*> observers;
};

// Made on first use and never destroyed, so that observers that outlive
// static destruction (process-wide dispatchers) still find it.
MonitorState& state() {
    static MonitorState* s = new MonitorState;
    return *s;
}

void triggerCallbacks() {
    CO_MSG_DEBUG("Network topology changed");
    MonitorState& s = state();
    CoLockGuard guard(s.lock);
    // This walks the live vector, not a copy. The held lock keeps other threads from changing it
    // mid-walk and makes a destructor's unregister wait until the pass is over.
    for (CoNetworkMonitor::Observer* observer : s.observers) observer->callback();
}

}  // namespace

// ---- observers

CoNetworkMonitor::Observer::Observer(bool registerNow) {
    if (registerNow) registerSelf();
}

void CoNetworkMonitor::Observer::registerSelf() {
    MonitorState& s = state();
    CoLockGuard guard(s.lock);
    // One entry per observer means one call per change, and lets unregister stop at the first
    // match.
    if (std::find(s.observers.begin(), s.observers.end(), this) == s.observers.end()) s.observers.push_back(this);
}

CoNetworkMonitor::Observer::~Observer() { unregister(); }

void CoNetworkMonitor::Observer::unregister() {
    MonitorState& s = state();
    CoLockGuard guard(s.lock);
    auto it = std::find(s.observers.begin(), s.observers.end(), this);
    if (it != s.observers.end()) s.observers.erase(it);
}

// ---- the monitor

void CoNetworkMonitor::init() {
    MonitorState& s = state();
    CoLockGuard guard(s.lock);
    // A second init without an uninit between them aborts here instead of losing the first
    // watcher.
    CO_ASSERT(s.impl == 0);
    s.impl = CoNetworkMonitorImpl::create(&triggerCallbacks);
    // A watcher that cannot watch is kept all the same: its thread_ stays null, isWatching answers
    // false, and uninit still deletes it.
    s.impl->start();
}

void CoNetworkMonitor::uninit() {
    MonitorState& s = state();
    CoNetworkMonitorImpl* impl;
    {
        CoLockGuard guard(s.lock);
        impl = s.impl;
        s.impl = nullptr;
    }
    // Stopped outside the lock: the watch thread may be waiting for it to
    // call the observers, and must get it to finish and be joined.
    if (impl) {
        impl->stop();
        // The Linux destructor calls stop once more, which returns at once because thread_ is
        // already null.
        delete impl;
    }
}

bool CoNetworkMonitor::isWatching() {
    MonitorState& s = state();
    CoLockGuard guard(s.lock);
    return s.impl != nullptr && s.impl->isRunning();
}

// ---- watchers

CoNetworkMonitorImpl::~CoNetworkMonitorImpl() { delete thread_; }

CoNetworkMonitorImpl* CoNetworkMonitorImpl::create(Callback callback) {
    return new CoNetworkMonitorLinux(std::move(callback));
}

void CoNetworkMonitorImpl::execute(void* argument) {
    auto* impl = static_cast<CoNetworkMonitorImpl*>(argument);
    CO_ASSERT(impl);
    impl->run();
}

bool CoNetworkMonitorImpl::start() {
    // Without a bound socket no change can ever come: no thread then, so
    // nothing spins on a read that fails at once.
    if (!canWatch()) return false;
    thread_ = &CoThreadMgr::createThread("CoNetworkMonitor Thread", &CoNetworkMonitorImpl::execute, this, false);
    return true;
}

CoNetworkMonitorLinux::CoNetworkMonitorLinux(Callback callback) : CoNetworkMonitorImpl(std::move(callback)) {
    socket_ = netlink::openRoute(SOCK_RAW);
    if (socket_ < 0) {
        CO_MSG_ERROR("Could not create netlink socket: %s", std::strerror(errno));
        return;
    }
    if (netlink::bindGroups(socket_, GROUPS) != 0) {
        CO_MSG_ERROR("Could not bind netlink socket: %s", std::strerror(errno));
        // The socket stays open but bound_ stays false, so start refuses to run; the destructor
        // closes it.
        return;
    }
    bound_ = true;
    if (!wake_.Open()) CO_MSG_ERROR("Could not create the monitor's wake pipe: %s", std::strerror(errno));
}

CoNetworkMonitorLinux::~CoNetworkMonitorLinux() {
    // The thread must be joined before the close, or run could still be waiting on a closed
    // descriptor.
    stop();
    if (socket_ != -1) {
        if (gsock::Close(socket_) != 0) CO_MSG_ERROR("Could not close netlink socket: %s", std::strerror(errno));
        socket_ = -1;
    }
}

void CoNetworkMonitorLinux::stop() {
    if (thread_ == nullptr) return;
    // run waits without a time limit, so the join below relies on this wake to end it.
    wake_.Wake();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

bool CoNetworkMonitorLinux::isChange(const void* datagram, size_t length) {
    bool change = false;
    netlink::forEachMessage(datagram, length, [&](const netlink::Message& m) {
        switch (m.type) {
        case NLMSG_DONE:
            return false;
        case RTM_NEWLINK:
            change = true;
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            const size_t start = NLMSG_LENGTH(sizeof(ifaddrmsg));
            // The lengths are unsigned: with a start of 24, a 20-byte message would make the
            // subtraction below wrap to a huge size.
            if (m.length < start) break;
            netlink::forEachAttribute(m.data + start, m.length - start,
                                      [&](uint16_t type, const unsigned char*, size_t) {
                                          // An address message counts only if it carries a local
                                          // address attribute.
                                          if (type == IFA_LOCAL) change = true;
                                      });
            break;
        }
        default:
            break;
        }
        // One change is enough, since observers are called once per datagram however many messages
        // it holds.
        return !change;
    });
    return change;
}

void CoNetworkMonitorLinux::run() {
    alignas(nlmsghdr) unsigned char buffer[BUFFER_SIZE];
    for (;;) {
        const gWakePipe::WaitResult w = wake_.Wait(socket_, -1);
        if (w == gWakePipe::Woken) return;
        ssize_t n = 0;
        // The read must not block even if the data is gone again, because a blocked read would not
        // notice the wake pipe.
        if (w == gWakePipe::Ready) n = netlink::receiveFromKernel(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
        // A failed wait leaves n at 0, so it needs its own test.
        if (w == gWakePipe::Failed || n < 0) {
            CO_MSG_ERROR("Could not receive from netlink: %s", std::strerror(errno));
            // Waits on the wake pipe alone: a socket that keeps failing cannot make the loop spin,
            // yet stop still gets through during the pause.
            if (wake_.Wait(-1, RETRY_MS) == gWakePipe::Woken) return;
            continue;
        }
        if (n > 0 && isChange(buffer, static_cast<size_t>(n))) callback_();
    }
}

}  // namespace Vennic
