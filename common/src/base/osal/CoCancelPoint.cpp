/*
 * Opens cancellation for a scope and restores the state found before, so nested points leave the
 * outer one's setting intact.
 */
#include "osal/CoCancelPoint.h"

#include <pthread.h>

namespace Vennic {

CoCancelPoint::CoCancelPoint() : previous_(PTHREAD_CANCEL_ENABLE) {
    ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous_);
}

CoCancelPoint::~CoCancelPoint() {
    int ignored;
    ::pthread_setcancelstate(previous_, &ignored);
}

void CoCancelPoint::test() {
    // pthread_testcancel does nothing while cancellation is disabled, so a point is opened around
    // it.
    CoCancelPoint point;
    ::pthread_testcancel();
}

void CoCancelPoint::disableForThread() {
    int ignored;
    ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &ignored);
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
}

}  // namespace Vennic
