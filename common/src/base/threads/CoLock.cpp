/*
 * Builds a counting lock from a POSIX semaphore: get waits for a count, tryGet only tries, release
 * gives one back, and a failed init, wait, post or value query ends in coFatal.
 */
#include "threads/CoLock.h"

#include <cerrno>
#include <cstdlib>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoCancelPoint.h"
#include "osal/CoSystem.h"

namespace Vennic {

CoLock::CoLock(unsigned initialCount) {
    if (::sem_init(&sem_, 0, initialCount) != 0) {
        CoMsg::postShell("", "Can't create semaphore: %s", sys::errorText(errno).c_str());
        coFatal(__FILE__, __LINE__, "sem_init");
    }
}

CoLock::~CoLock() { ::sem_destroy(&sem_); }

void CoLock::get() {
    CoCancelPoint cancelPoint;
    // A signal can end sem_wait with EINTR before a count is taken; returning then would let the
    // caller in without one, so the wait starts again.
    while (::sem_wait(&sem_) != 0) {
        if (errno == EINTR) continue;
        CoMsg::postShell("", "Can't lock semaphore: %s", sys::errorText(errno).c_str());
        coFatal(__FILE__, __LINE__, "sem_wait");
    }
}

// Any failure reads as false, a count of 0 included, and nothing is logged.
bool CoLock::tryGet() { return ::sem_trywait(&sem_) == 0; }

void CoLock::release() {
    if (::sem_post(&sem_) != 0) coFatal(__FILE__, __LINE__, "sem_post");
}

int CoLock::valueSnapshot() {
    int value = 0;
    if (::sem_getvalue(&sem_, &value) != 0) coFatal(__FILE__, __LINE__, "sem_getvalue");
    return value;
}

}  // namespace Vennic
