/*
 * Fills a sigaction record and hands it to the system from the constructor, so the disposition is
 * in force once the object exists. Extended handlers share one dispatch routine, which finds the
 * callback in a table indexed by signal number. The guard keeps its saved dispositions in
 * file-level storage and puts them back when destroyed, so handlers installed during its lifetime
 * are undone.
 */
#include "osal/CoSignalHandler.h"

#include <atomic>
#include <cerrno>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoSystem.h"

namespace Vennic {

namespace {

std::atomic<CoSignalHandler::ExtendedCallback> s_callBacks[ExtendedCallBack::TABLE_SIZE];

constexpr int MAX_SIGNAL = 64;
struct SavedAction {
    bool saved = false;
    struct sigaction action;
};
SavedAction s_saved[MAX_SIGNAL + 1];
std::atomic<bool> s_guardInitialized{false};

}  // namespace

void ExtendedCallBack::set(int signal, CoSignalHandler::ExtendedCallback callback) {
    // A null callback or a number outside the table changes nothing, so an earlier entry stays in
    // place.
    if (signal >= 0 && signal < TABLE_SIZE && callback != nullptr)
        s_callBacks[signal].store(callback, std::memory_order_release);
}

void ExtendedCallBack::actionCallBack(int signal, siginfo_t* info, void*) {
    if (signal < 0 || signal >= TABLE_SIZE) return;
    CoSignalHandler::ExtendedCallback callback = s_callBacks[signal].load(std::memory_order_acquire);
    if (callback == nullptr || info == nullptr) return;
    callback(signal, info->si_pid, info->si_errno, info->si_code);
}

CoSignalHandler::CoSignalHandler(int signal, Handler handler) : callBack_(new CallBack) {
    callBack_->signal = signal;
    callBack_->action = {};
    callBack_->action.sa_handler = handler ? handler : SIG_IGN;
    sigemptyset(&callBack_->action.sa_mask);
    callBack_->action.sa_flags = 0;
    install();
}

CoSignalHandler::CoSignalHandler(int signal, ExtendedCallback callback) : callBack_(new CallBack) {
    // The table entry is stored before the routine is installed; in the other order a signal could
    // arrive first, find no callback and be dropped.
    ExtendedCallBack::set(signal, callback);
    callBack_->signal = signal;
    callBack_->action = {};
    callBack_->action.sa_sigaction = &ExtendedCallBack::actionCallBack;
    sigemptyset(&callBack_->action.sa_mask);
    callBack_->action.sa_flags = SA_SIGINFO;
    install();
}

CoSignalHandler::~CoSignalHandler() { delete callBack_; }

void CoSignalHandler::install() {
    // sigaction copies the record, so the destructor can delete it while the disposition stays
    // installed.
    if (::sigaction(callBack_->signal, &callBack_->action, nullptr) != 0) {
        CO_MSG_ERROR("Could not register signal handler: %s", sys::errorText(errno).c_str());
        coFatal(__FILE__, __LINE__, "sigaction");
    }
}

CoSignalHandlerSafeGuard::CoSignalHandlerSafeGuard() {
    for (int sig = 1; sig <= MAX_SIGNAL; ++sig) {
        s_saved[sig].saved = false;
        // EINVAL means the number cannot be queried, as with the signals the C library keeps for
        // its threads. The slot then stays unsaved and the destructor skips it.
        if (::sigaction(sig, nullptr, &s_saved[sig].action) == 0) {
            s_saved[sig].saved = true;
        } else if (errno != EINVAL) {
            CO_MSG_ERROR("Could not guard signal '%d': %s", sig, sys::errorText(errno).c_str());
        }
    }
    s_guardInitialized.store(true);
}

CoSignalHandlerSafeGuard::~CoSignalHandlerSafeGuard() {
    for (int sig = 1; sig <= MAX_SIGNAL; ++sig) {
        if (!s_saved[sig].saved) continue;
        // SIGKILL and SIGSTOP read back as default but cannot be set.
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (::sigaction(sig, &s_saved[sig].action, nullptr) != 0) coFatal(__FILE__, __LINE__, "sigaction");
        s_saved[sig].saved = false;
    }
    s_guardInitialized.store(false);
}

bool CoSignalHandlerSafeGuard::initialized() { return s_guardInitialized.load(); }

}  // namespace Vennic
