// CoIoHandler: what an I/O handler loop (rcAppContext) watches: a
// descriptor, the readiness wanted (interest mask: 1 input, 2 output,
// 4 exceptional condition), an optional wake-up time and the callbacks the
// loop calls.
//
// The loop looks at a handler's descriptor and mask when the handler is
// registered, after each of its callbacks, and when it says it changed
// (setMask does; changed() after closing or replacing the descriptor
// outside a callback). A socket the loop watches leaves the watch before it
// is closed (CoIoDescriptor tells the loop itself), so a new socket is
// watched whatever number it gets; changed() makes the loop check that the
// number it watches still names the socket it registered. A handler is
// registered with one loop at a time; deleting it takes it out of its loop.
//
// Thread contract: the callbacks, setMask, changed and wakeAt run on the
// loop's thread, and so does deleting a registered handler (checked in
// debug builds).
#pragma once

#include <cstdint>

namespace Vennic {

class CoIoDescriptor;
class rcAppContext;

class CoIoHandler {
public:
    enum { MASK_INPUT = 1, MASK_OUTPUT = 2, MASK_EXCEPT = 4 };

    explicit CoIoHandler(int mask = MASK_INPUT | MASK_EXCEPT) : mask_(mask) {}
    virtual ~CoIoHandler();

    CoIoHandler(const CoIoHandler&) = delete;
    CoIoHandler& operator=(const CoIoHandler&) = delete;

    virtual CoIoDescriptor* getDescriptor() = 0;
    // The descriptor the loop watches (the same as getDescriptor here).
    virtual CoIoDescriptor* getSelectDescriptor() = 0;
    // false asks the loop to drop the handler.
    virtual bool handleInput() { return true; }
    virtual bool handleOutput() { return true; }
    // The loop drops the handler whatever this returns.
    virtual bool handleError() { return true; }
    // The wake-up time asked for with wakeAt has come; false drops the
    // handler (without handleError).
    virtual bool handleTimer() { return true; }

    int getMask() const { return mask_; }
    void setMask(int mask);
    // The loop looks at the descriptor again before its next wait.
    void changed();
    // handleTimer is called once the monotonic clock (getMonotonicTimeUs)
    // reaches `us`; one time per handler, a later call replaces it, 0
    // clears it.
    void wakeAt(int64_t us);
    int64_t wakeTime() const { return wakeAtUs_; }

protected:
    int mask_;

private:
    friend class rcAppContext;
    rcAppContext* loop_ = nullptr;
    int64_t wakeAtUs_ = 0;
};

}  // namespace Vennic
