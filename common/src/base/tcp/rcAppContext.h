// rcAppContext: the event loop for sockets. One callIOHandler() is one
// pass: it waits in one poll() for any registered handler's descriptor to
// become ready (or for a cancel request) and calls the ready handlers.
//
// Thread contract: callIOHandler, registerIOHandler and unregisterIOHandler
// run on the loop's thread only (also from inside handler callbacks); the
// list has no lock. cancelCallIOHandler may be called from any thread: it
// writes one byte into the cancel pipe. A handler unregistered during a
// pass is not called again in that pass; one registered during a pass is
// first watched in the next. The loop never deletes a handler itself; it
// tells its owner through handlerDropped when it drops one on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "tcp/CoIoHandler.h"

namespace Vennic {

class rcAppContext {
public:
    rcAppContext();
    virtual ~rcAppContext();

    rcAppContext(const rcAppContext&) = delete;
    rcAppContext& operator=(const rcAppContext&) = delete;

    void registerIOHandler(CoIoHandler* io);
    // Removes the first entry of the handler; it is neither told nor deleted.
    void unregisterIOHandler(CoIoHandler* io);

    // One pass: with wait true no time limit, else at most seconds (0 polls).
    // The number of ready descriptors, 0 on time-out, -1 when poll failed.
    int callIOHandler(bool wait, int seconds);
    void cancelCallIOHandler();

    size_t handlerCount() const { return list_.size(); }

protected:
    // Called once when the loop has dropped a handler on its own (an error,
    // or false from a callback); the handler is no longer in the list and
    // the owner may delete it here.
    virtual void handlerDropped(CoIoHandler* /*io*/) {}

private:
    struct Entry {
        CoIoHandler* handler;
        uint64_t serial;
    };

    bool isLive(uint64_t serial) const { return live_.count(serial) != 0; }
    // Drops the handler of the serial and tells handlerDropped.
    void dropSerial(uint64_t serial, CoIoHandler* handler);

    std::vector<Entry> list_;
    std::unordered_set<uint64_t> live_;
    uint64_t nextSerial_ = 1;
    int cancelPipe_[2];
};

}  // namespace Vennic
