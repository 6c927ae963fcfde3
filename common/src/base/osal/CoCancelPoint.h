// CoCancelPoint: where a thread of the thread manager may be cancelled.
//
// Managed threads run with cancellation switched off. The library's own
// blocking waits (lock and signal waits, sleeps, and the socket and pipe
// waits of tcp/: the I/O loop, the timed and complete reads and writes,
// connecting) open a cancel point for the length of the wait only: a cancel requested earlier or during the wait
// stops the thread there, by unwinding its stack, so scoped guards further
// up give back what they hold. Anywhere else (inside a held lock, an
// allocation, a log write) a cancel request stays pending until the thread
// next waits in one of those calls.
//
// Thread contract: a CoCancelPoint belongs to the thread that made it; it
// puts back the cancel state it found when it ends.
#pragma once

namespace Vennic {

class CoCancelPoint {
public:
    CoCancelPoint();
    ~CoCancelPoint();
    CoCancelPoint(const CoCancelPoint&) = delete;
    CoCancelPoint& operator=(const CoCancelPoint&) = delete;

    // Acts on a pending cancel request of the calling thread, if any.
    static void test();
    // Switches cancellation off for the calling thread (deferred type), as
    // every managed thread starts.
    static void disableForThread();

private:
    int previous_;
};

}  // namespace Vennic
