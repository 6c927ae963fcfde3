// rcAppContext: the event loop for sockets. One callIOHandler() is one
// pass: it waits for any registered handler's descriptor to become ready,
// for a handler's wake-up time or for a cancel request, and calls the
// ready handlers.
//
// The descriptors stay registered with the kernel (epoll) between passes,
// so a pass costs what its ready handlers, its wake-ups and the handlers
// that changed since the last pass cost, however many idle handlers the
// loop holds. Ready handlers are served from the last registered to the
// first.
//
// A watched socket leaves epoll (EPOLL_CTL_DEL) before it is closed: its
// CoIoDescriptor tells the loop (descriptorLeaving) while the number still
// names the socket. A socket that was closed behind the loop's back while
// another reference to it stayed open (a dup, a child between fork and exec)
// keeps a registration no number reaches; the first event of such a
// registration makes the loop build its watch anew (logged), so it can
// never make every wait return at once.
//
// Thread contract: callIOHandler, registerIOHandler, unregisterIOHandler,
// handlerCount and everything a handler or a watched descriptor calls run
// on the loop's thread only (also from inside handler callbacks); the
// handler table has no lock. The loop's thread is the one that first runs
// callIOHandler (before that, the thread that sets the loop up; after it
// stopped, the thread that called adoptLoop, as destructors do); debug
// builds check it (assertInLoopThread). cancelCallIOHandler may be called
// from any thread: it writes one byte into the cancel pipe. A handler unregistered
// during a pass is not called again in that pass; one registered during a
// pass is first watched in the next. The loop never deletes a handler
// itself; it tells its owner through handlerDropped when it drops one on
// its own.
#pragma once

#include <sys/epoll.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tcp/CoIoHandler.h"

namespace Vennic {

class rcAppContext {
public:
    rcAppContext();
    virtual ~rcAppContext();

    rcAppContext(const rcAppContext&) = delete;
    rcAppContext& operator=(const rcAppContext&) = delete;

    // A handler already registered here stays registered once.
    void registerIOHandler(CoIoHandler* io);
    // The handler leaves the loop; it is neither told nor deleted.
    void unregisterIOHandler(CoIoHandler* io);

    // One pass: with wait true no time limit, else at most seconds (0 polls);
    // a handler's wake-up time shortens the wait. The number of ready
    // descriptors, 0 on time-out, -1 when the wait failed.
    int callIOHandler(bool wait, int seconds);
    void cancelCallIOHandler();

    size_t handlerCount() const
    {
        assertInLoopThread();
        return handlers_.size();
    }

    // Stops the process (debug builds) when called on another thread than
    // the loop's, once the loop has run.
#ifdef NDEBUG
    void assertInLoopThread() const {}
#else
    void assertInLoopThread() const;
#endif
    // The loop's thread has stopped running it: the calling thread becomes
    // the loop's (a teardown after the thread was joined; a loop handed on).
    void adoptLoop() { loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

    // How often the watch was built anew (a registration outlived its socket).
    unsigned watchRebuilds() const { return watchRebuilds_; }

protected:
    // Called once when the loop has dropped a handler on its own (an error,
    // or false from a callback); the handler is no longer in the loop and
    // the owner may delete it here.
    virtual void handlerDropped(CoIoHandler* /*io*/) {}
    // Called at the end of every pass that waited (also one ended by a
    // cancel request or its time), on the loop's thread.
    virtual void passEnded() {}

private:
    friend class CoIoHandler;
    friend class CoIoDescriptor;

    struct Entry {
        CoIoHandler* handler;
        uint32_t serial;
        int fd = -1;          // registered with epoll, -1 when not
        uint32_t events = 0;  // registered events
        bool dirty = false;   // to be looked at before the next wait
        // changed(): the number may name another socket than the one
        // registered.
        bool replaced = false;
        // The descriptor registered under fd; it tells the loop before its
        // socket goes.
        CoIoDescriptor* watched = nullptr;
    };

    // replaced: the handler said its descriptor may have been replaced.
    void markDirty(CoIoHandler* io, bool replaced);
    // The watched descriptor's socket is about to be closed or replaced.
    void descriptorLeaving(CoIoDescriptor* d);
    // The entry's socket leaves epoll (while its number still names it).
    void unwatch(Entry& e);
    // A new epoll instance with every handler registered again.
    void rebuildWatch();
    void scheduleWake(CoIoHandler* io);
    // Takes the handler out of the table and out of epoll.
    void forget(CoIoHandler* io);
    // Drops the handler of the serial and tells handlerDropped.
    void drop(uint32_t serial);
    Entry* find(uint32_t serial);
    // Brings the epoll registration of the dirty handlers up to date;
    // a handler without a valid descriptor gets handleError and is dropped.
    void refresh();
    // Calls handleTimer of the handlers whose wake-up time has come.
    void fireTimers();
    // Milliseconds until the first wake-up time (-1: none).
    int msToFirstWake();

    std::unordered_map<CoIoHandler*, Entry> handlers_;
    std::unordered_map<uint32_t, CoIoHandler*> bySerial_;
    std::unordered_map<int, uint32_t> fdOwner_;
    std::vector<uint32_t> dirty_;
    // Wake-up times (min-heap of time and serial); an entry whose handler
    // has left or asked for another time is skipped.
    std::vector<std::pair<int64_t, uint32_t>> wakes_;
    std::vector<epoll_event> ready_;
    // Handlers that left since the last wait: events of theirs that the
    // wait returned are stale, not a registration that outlived its socket.
    std::unordered_set<uint32_t> leftInPass_;
    uint32_t nextSerial_ = 1;
    int epoll_ = -1;
    int cancelPipe_[2];
    // The process the watch belongs to: a child of a fork shares the epoll
    // instance and must not change it.
    pid_t pid_;
    std::atomic<std::thread::id> loopThread_{};
    unsigned watchRebuilds_ = 0;
};

}  // namespace Vennic
