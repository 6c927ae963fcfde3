// Starts one managed thread and prints the stack size the thread finds in
// its own attributes, in pages: "pages N". Run with TS_PTHREAD_STACK_SIZE
// set by the test.
#include <pthread.h>

#include <cstdio>

#include "osal/CoSystem.h"
#include "threads/CoThreadMgr.h"

namespace {

void readOwnStack(void* arg) {
    pthread_attr_t attr;
    size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &size);
        ::pthread_attr_destroy(&attr);
    }
    *static_cast<size_t*>(arg) = size;
}

}  // namespace

int main() {
    Vennic::CoThreadMgr::getInstance();
    size_t size = 0;
    Vennic::CoThread& t = Vennic::CoThreadMgr::createThread("stack reader", &readOwnStack, &size, true);
    t.wait();
    delete &t;
    std::printf("pages %zu\n", size / static_cast<size_t>(Vennic::sys::pageSize()));
    return 0;
}
