// Starts one managed thread and prints the stack size the thread finds in
// its own attributes, in pages: "pages N". Run with TS_PTHREAD_STACK_SIZE
// set by the test.
#include <pthread.h>

#include <cstdio>

#include "osal/CoSystem.h"
#include "stack_probe.h"
#include "threads/CoThreadMgr.h"

int main() {
    Vennic::CoThreadMgr::getInstance();
    size_t size = 0;
    Vennic::CoThread& t = Vennic::CoThreadMgr::createThread("stack reader", &vtest::readOwnStack, &size, true);
    t.wait();
    delete &t;
    std::printf("pages %zu\n", size / static_cast<size_t>(Vennic::sys::pageSize()));
    return 0;
}
