// CoIoHandler: what an I/O handler loop (rcAppContext) watches: a
// descriptor, the readiness wanted (interest mask: 1 input, 2 output,
// 4 exceptional condition) and the callbacks the loop calls.
//
// Thread contract: the callbacks run on the loop's thread.
#pragma once

namespace Vennic {

class CoIoDescriptor;

class CoIoHandler {
public:
    enum { MASK_INPUT = 1, MASK_OUTPUT = 2, MASK_EXCEPT = 4 };

    explicit CoIoHandler(int mask = MASK_INPUT | MASK_EXCEPT) : mask_(mask) {}
    virtual ~CoIoHandler() = default;

    virtual CoIoDescriptor* getDescriptor() = 0;
    // The descriptor the loop watches (the same as getDescriptor here).
    virtual CoIoDescriptor* getSelectDescriptor() = 0;
    // false asks the loop to drop the handler.
    virtual bool handleInput() { return true; }
    virtual bool handleOutput() { return true; }
    // The loop drops the handler whatever this returns.
    virtual bool handleError() { return true; }

    int getMask() const { return mask_; }
    void setMask(int mask) { mask_ = mask; }

protected:
    int mask_;
};

}  // namespace Vennic
