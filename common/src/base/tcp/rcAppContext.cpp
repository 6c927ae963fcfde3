/*
 * Serves socket handlers from one epoll instance. Registering a handler or changing its mask or
 * descriptor only puts its serial on dirty_; refresh turns that list into epoll_ctl calls just
 * before the wait. Each event carries a serial and a descriptor number, and both are checked
 * against the table before a callback runs, because an earlier callback may have removed the
 * handler. Wake-up times sit in a heap that shortens the wait. fdOwner_ and the fd and events of
 * each Entry mirror what the kernel holds, so a change to one must be carried through to the
 * others.
 */
#include "tcp/rcAppContext.h"

#include <execinfo.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoCancelPoint.h"
#include "osal/CoUtil.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoWait.h"

namespace Vennic {

namespace {

// Serial 0 marks the cancel pipe.
uint64_t eventData(uint32_t serial, int fd)
{
    // The inner cast stops a negative number from spreading its sign bits over the serial. Serial
    // 3 with descriptor 7 gives 0x0000000300000007.
    return (static_cast<uint64_t>(serial) << 32) | static_cast<uint32_t>(fd);
}

// EPOLLHUP and EPOLLERR are reported without being asked for, so a handler with mask 0 can still
// get an event.
uint32_t eventsOf(int mask)
{
    uint32_t events = 0;
    if (mask & CoIoHandler::MASK_INPUT) events |= EPOLLIN;
    if (mask & CoIoHandler::MASK_OUTPUT) events |= EPOLLOUT;
    if (mask & CoIoHandler::MASK_EXCEPT) events |= EPOLLPRI;
    return events;
}

using Wake = std::pair<int64_t, uint32_t>;
// The earliest time on top.
const auto laterWake = std::greater<Wake>();

}  // namespace

// ---------------------------------------------------------------- CoIoHandler

CoIoHandler::~CoIoHandler()
{
    // Without this the table would keep a pointer to a dead handler. forget calls no virtual
    // method of the handler, whose derived part is already gone here.
    if (loop_ != nullptr) loop_->forget(this);
}

void CoIoHandler::setMask(int mask)
{
    if (mask == mask_) return;
    mask_ = mask;
    if (loop_ != nullptr) loop_->markDirty(this, false);
}

void CoIoHandler::changed()
{
    // The number and the mask may both be the same as before, and refresh would then skip the
    // handler; the true makes it ask the kernel again.
    if (loop_ != nullptr) loop_->markDirty(this, true);
}

void CoIoHandler::wakeAt(int64_t us)
{
    // 0 stands for no wake-up. An earlier time stays in the heap and is recognised later because
    // it no longer equals wakeAtUs_.
    wakeAtUs_ = us > 0 ? us : 0;
    if (loop_ != nullptr && wakeAtUs_ != 0) loop_->scheduleWake(this);
}

// ---------------------------------------------------------------- the loop

rcAppContext::rcAppContext() : cancelPipe_{-1, -1}, pid_(getpid())
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) CO_MSG_ERROR("Cannot create the descriptor watch: %s", strerror(errno));
    if (!coMakeWakePipe(cancelPipe_)) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", strerror(errno));
        cancelPipe_[0] = cancelPipe_[1] = -1;
    } else if (epoll_ >= 0) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = eventData(0, cancelPipe_[0]);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, cancelPipe_[0], &e);
    }
}

rcAppContext::~rcAppContext()
{
    // Handlers may outlive the loop; with loop_ cleared, their destructors do not call into it.
    for (auto& entry : handlers_) {
        entry.first->loop_ = nullptr;
        CoIoDescriptor* d = entry.second.watched;
        if (d != nullptr && d->watchedBy_ == this) {
            d->watchedBy_ = nullptr;
            d->watchSerial_ = 0;
        }
    }
    coCloseFd(epoll_);
    coCloseFd(cancelPipe_[0]);
    coCloseFd(cancelPipe_[1]);
}

#ifndef NDEBUG
void rcAppContext::assertInLoopThread() const
{
    // A default id means that no thread has run the loop yet, so calls from the thread that sets
    // it up pass.
    const std::thread::id owner = loopThread_.load(std::memory_order_relaxed);
    if (owner != std::thread::id() && owner != std::this_thread::get_id()) {
        // Where it was called from, for the developer who sees it.
        void* frames[32];
        backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
        coAssertFail("a member of the loop called on another thread than the loop's", __FILE__, __LINE__);
    }
}
#endif

void rcAppContext::registerIOHandler(CoIoHandler* io)
{
    CO_ASSERT(io != nullptr);
    assertInLoopThread();
    if (handlers_.count(io) != 0) return;
    // A handler belongs to one loop at a time, so moving it here takes it out of the other table
    // first.
    if (io->loop_ != nullptr) io->loop_->forget(io);
    while (nextSerial_ == 0 || bySerial_.count(nextSerial_) != 0) ++nextSerial_;
    Entry entry;
    entry.handler = io;
    // The counter wraps after 0xFFFFFFFF; the search above passes over 0, the cancel pipe's
    // serial, and over serials still in use.
    entry.serial = nextSerial_++;
    entry.dirty = true;
    handlers_.emplace(io, entry);
    bySerial_.emplace(entry.serial, io);
    dirty_.push_back(entry.serial);
    io->loop_ = this;
    // A time set before registration was only stored in the handler; it enters the heap now.
    if (io->wakeAtUs_ != 0) scheduleWake(io);
}

void rcAppContext::unregisterIOHandler(CoIoHandler* io)
{
    assertInLoopThread();
    if (io != nullptr && io->loop_ == this) forget(io);
}

// Removes the registration only if fdOwner_ still gives the number to this entry. If serial 6 has
// taken descriptor 9 over from serial 4, unwatching 4 must leave the kernel's entry for 9 alone.
void rcAppContext::unwatch(Entry& e)
{
    if (e.watched != nullptr) {
        if (e.watched->watchedBy_ == this && e.watched->watchSerial_ == e.serial) {
            e.watched->watchedBy_ = nullptr;
            e.watched->watchSerial_ = 0;
        }
        e.watched = nullptr;
    }
    if (e.fd >= 0) {
        auto owner = fdOwner_.find(e.fd);
        if (owner != fdOwner_.end() && owner->second == e.serial) {
            // Not in a child of a fork: the watch is the parent's too.
            if (getpid() == pid_) epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
            fdOwner_.erase(owner);
        }
    }
    // With -1 here, refresh adds the descriptor afresh instead of modifying it.
    e.fd = -1;
    e.events = 0;
}

void rcAppContext::forget(CoIoHandler* io)
{
    assertInLoopThread();
    auto it = handlers_.find(io);
    if (it == handlers_.end()) return;
    Entry& e = it->second;
    // Runs while the entry exists, as it needs its fd and serial; e is gone after the erase below.
    unwatch(e);
    leftInPass_.insert(e.serial);
    bySerial_.erase(e.serial);
    handlers_.erase(it);
    io->loop_ = nullptr;
}

void rcAppContext::descriptorLeaving(CoIoDescriptor* d)
{
    assertInLoopThread();
    // Looked up before watchSerial_ is cleared, since the serial is the only way back to the
    // entry.
    Entry* e = find(d->watchSerial_);
    d->watchedBy_ = nullptr;
    d->watchSerial_ = 0;
    if (e == nullptr || e->watched != d) return;
    e->watched = nullptr;
    unwatch(*e);
    // Looked at again before the next wait: a new socket is watched, none
    // ends the handler.
    markDirty(e->handler, false);
}

void rcAppContext::rebuildWatch()
{
    // The new instance is made before the old one is closed, so a failure here leaves the present
    // watch working.
    const int fresh = epoll_create1(EPOLL_CLOEXEC);
    if (fresh < 0) {
        CO_MSG_ERROR("Cannot create the descriptor watch: %s", strerror(errno));
        return;
    }
    ++watchRebuilds_;
    CO_MSG_WARNING("A socket was closed while the loop watched it and stays open elsewhere; "
                   "the watch of %zu handlers is built anew",
                   handlers_.size());
    coCloseFd(epoll_);
    epoll_ = fresh;
    if (cancelPipe_[0] >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = eventData(0, cancelPipe_[0]);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, cancelPipe_[0], &ev);
    }
    fdOwner_.clear();
    for (auto& entry : handlers_) {
        // The fresh instance holds no handler yet. fd -1 makes refresh in the next pass add each
        // one again.
        entry.second.fd = -1;
        entry.second.events = 0;
        markDirty(entry.first, false);
    }
}

// Null when the handler has left. The pointer survives new registrations, as unordered_map does
// not move its elements, but not the removal of its own entry.
rcAppContext::Entry* rcAppContext::find(uint32_t serial)
{
    auto s = bySerial_.find(serial);
    if (s == bySerial_.end()) return nullptr;
    auto it = handlers_.find(s->second);
    return it == handlers_.end() ? nullptr : &it->second;
}

void rcAppContext::drop(uint32_t serial)
{
    Entry* e = find(serial);
    if (e == nullptr) return;
    CoIoHandler* io = e->handler;
    // The handler leaves the table before the owner hears of it, because the owner may delete it
    // in handlerDropped.
    forget(io);
    handlerDropped(io);
}

void rcAppContext::markDirty(CoIoHandler* io, bool replaced)
{
    assertInLoopThread();
    auto it = handlers_.find(io);
    if (it == handlers_.end()) return;
    // Noted before the early return, so that a handler already waiting on dirty_ for a mask change
    // is not taken as unchanged.
    if (replaced) it->second.replaced = true;
    if (it->second.dirty) return;
    it->second.dirty = true;
    dirty_.push_back(it->second.serial);
}

void rcAppContext::scheduleWake(CoIoHandler* io)
{
    assertInLoopThread();
    auto it = handlers_.find(io);
    if (it == handlers_.end() || io->wakeAtUs_ == 0) return;
    wakes_.emplace_back(io->wakeAtUs_, it->second.serial);
    std::push_heap(wakes_.begin(), wakes_.end(), laterWake);
}

void rcAppContext::cancelCallIOHandler()
{
    // The byte stays in the pipe until a pass drains it, so a cancel sent between two passes ends
    // the next wait at once.
    if (!coWakeOne(cancelPipe_[1]))
        CO_MSG_ERROR("Could not cancel callIOHandler: %s", strerror(errno));
}

void rcAppContext::refresh()
{
    while (!dirty_.empty()) {
        std::vector<uint32_t> batch;
        // Callbacks below may mark further handlers. They go into the emptied dirty_, and the
        // outer loop takes them before the wait.
        batch.swap(dirty_);
        for (uint32_t serial : batch) {
            Entry* e = find(serial);
            if (e == nullptr || !e->dirty) continue;
            // Cleared before the handler is called, so that a change it makes from here on queues
            // it again.
            e->dirty = false;
            CoIoHandler* io = e->handler;
            CoIoDescriptor* d = io->getSelectDescriptor();
            if (d == nullptr || !d->isValid()) {
                io->handleError();
                drop(serial);
                continue;
            }
            const int fd = d->getDescriptor();
            const uint32_t events = eventsOf(io->getMask());
            const bool replaced = e->replaced;
            e->replaced = false;
            if (e->watched != nullptr && e->watched != d) unwatch(*e);  // another descriptor object
            if (fd == e->fd && events == e->events && !replaced) continue;
            if (e->fd >= 0 && fd != e->fd) unwatch(*e);
            // A replaced descriptor with an unchanged number is tried as a modification first;
            // ENOENT then shows that the kernel does not know the new socket.
            int op = e->fd < 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
            epoll_event ev{};
            ev.events = events;
            ev.data.u64 = eventData(serial, fd);
            int r = epoll_ctl(epoll_, op, fd, &ev);
            if (r != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
                // The number names a socket the watch does not hold: the
                // one registered was closed and the number given again.
                fdOwner_.erase(fd);
                op = EPOLL_CTL_ADD;
                r = epoll_ctl(epoll_, op, fd, &ev);
            }
            if (r != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
                // The number is watched already (for a handler that let
                // go of it without closing it): this handler takes it over.
                r = epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
                auto owner = fdOwner_.find(fd);
                if (owner != fdOwner_.end())
                    if (Entry* previous = find(owner->second)) previous->fd = -1;
            }
            // Some descriptors cannot be watched at all: epoll refuses a regular file with EPERM.
            // Such a handler is dropped.
            if (r != 0) {
                io->handleError();
                drop(serial);
                continue;
            }
            e->fd = fd;
            e->events = events;
            fdOwner_[fd] = serial;
            if (e->watched != d) {
                // A descriptor is watched for one handler: another entry of
                // this loop that had it lets go of it.
                if (d->watchedBy_ == this && d->watchSerial_ != serial)
                    if (Entry* other = find(d->watchSerial_))
                        if (other->watched == d) other->watched = nullptr;
                d->watchedBy_ = this;
                d->watchSerial_ = serial;
                e->watched = d;
            }
        }
    }
}

void rcAppContext::fireTimers()
{
    if (wakes_.empty()) return;
    const int64_t now = getMonotonicTimeUs();
    // Due times are collected before any callback runs. A handler that asks again for a time
    // already past is served by the next call, and cannot keep this one going for ever.
    std::vector<Wake> due;
    while (!wakes_.empty() && wakes_.front().first <= now) {
        std::pop_heap(wakes_.begin(), wakes_.end(), laterWake);
        due.push_back(wakes_.back());
        wakes_.pop_back();
    }
    for (const Wake& w : due) {
        Entry* e = find(w.second);
        // After wakeAt(500) and wakeAt(800) the heap holds both times; the entry for 500 does not
        // match 800 and is skipped.
        if (e == nullptr || e->handler->wakeAtUs_ != w.first) continue;
        CoIoHandler* io = e->handler;
        // Cleared before the callback, so that handleTimer can set the next time itself.
        io->wakeAtUs_ = 0;
        if (!io->handleTimer())
            drop(w.second);
        else
            markDirty(io, false);
    }
}

int rcAppContext::msToFirstWake()
{
    while (!wakes_.empty()) {
        const Wake& top = wakes_.front();
        Entry* e = find(top.second);
        if (e != nullptr && e->handler->wakeAtUs_ == top.first) break;
        std::pop_heap(wakes_.begin(), wakes_.end(), laterWake);
        wakes_.pop_back();
    }
    if (wakes_.empty()) return -1;
    int64_t us = wakes_.front().first - getMonotonicTimeUs();
    if (us <= 0) return 0;
    // Rounded up: 1500 us become 2 ms. Rounded down, the last part of a millisecond would give
    // time-outs of 0 and a busy loop until the time came.
    int64_t ms = (us + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int rcAppContext::callIOHandler(bool wait, int seconds)
{
    std::thread::id unbound;
    // Binds the loop to this thread only if no thread is bound yet; otherwise the check below
    // compares with the bound one.
    loopThread_.compare_exchange_strong(unbound, std::this_thread::get_id(), std::memory_order_relaxed);
    assertInLoopThread();
    // Timers come before refresh because they mark handlers dirty, and the wait is worked out
    // after both because their callbacks may set new times.
    fireTimers();
    refresh();

    int timeout = wait ? -1 : (seconds > 0 ? seconds * 1000 : 0);
    const int wake = msToFirstWake();
    // With a limit of 5000 ms and a wake-up in 1200 ms the wait is 1200 ms; an unlimited wait (-1)
    // gives way to any wake-up.
    if (wake >= 0 && (timeout < 0 || wake < timeout)) timeout = wake;

    if (epoll_ < 0) {
        errno = EBADF;
        return -1;
    }
    // One place more than the handlers, for the cancel pipe, within 16 to 1024: 40 handlers give
    // 41. Events that do not fit are reported by a later wait, as the watch is level-triggered.
    size_t room = std::min<size_t>(std::max<size_t>(handlers_.size() + 1, 16), 1024);
    if (ready_.size() < room) ready_.resize(room);
    int r;
    // Emptied after refresh, so it holds just the handlers that leave once the events have been
    // fetched.
    leftInPass_.clear();
    {
        CoCancelPoint cancelPoint;
        r = epoll_wait(epoll_, ready_.data(), static_cast<int>(ready_.size()), timeout);
    }
    // A signal that interrupts the wait (EINTR) also returns here, without passEnded.
    if (r < 0) return -1;

    struct Ready {
        uint32_t serial;
        int fd;
        uint32_t events;
    };
    std::vector<Ready> served;
    served.reserve(static_cast<size_t>(r));
    for (int i = 0; i < r; ++i) {
        const uint32_t serial = static_cast<uint32_t>(ready_[i].data.u64 >> 32);
        const int fd = static_cast<int>(static_cast<uint32_t>(ready_[i].data.u64));
        if (serial == 0) {
            coDrainOne(cancelPipe_[0]);
            continue;
        }
        served.push_back({serial, fd, ready_[i].events});
    }
    // From the last registered to the first.
    std::sort(served.begin(), served.end(), [](const Ready& a, const Ready& b) { return a.serial > b.serial; });

    bool outlived = false;
    for (const Ready& ready : served) {
        Entry* e = find(ready.serial);
        // An event for a known serial but another number is stale too. If fdOwner_ holds the
        // number, deleting by it would hit a current registration, so only a rebuild helps.
        if (e == nullptr || ready.fd != e->fd) {
            if (e == nullptr && leftInPass_.count(ready.serial) != 0) continue;  // left in this pass
            // A registration that outlived its handler's hold of the socket.
            // Its number still names the socket when it was let go without
            // a close; else no number reaches it.
            if (fdOwner_.count(ready.fd) != 0 || epoll_ctl(epoll_, EPOLL_CTL_DEL, ready.fd, nullptr) != 0)
                outlived = true;
            continue;
        }
        CoIoHandler* io = e->handler;
        CoIoDescriptor* d = io->getSelectDescriptor();
        if (d == nullptr || !d->isValid()) {
            io->handleError();
            drop(ready.serial);
            continue;
        }
        if (d->getDescriptor() != e->fd) {
            markDirty(io, true);  // watched under its new number from the next pass
            continue;
        }
        // Read once: if handleInput switches output off, handleOutput can still be called in this
        // pass.
        const int mask = io->getMask();
        const uint32_t rev = ready.events;
        bool taken = false;
        // A hang-up or error counts as readable, so that the handler's own read meets it.
        if ((mask & CoIoHandler::MASK_INPUT) && (rev & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
            taken = true;
            if (!io->handleInput()) {
                drop(ready.serial);
                continue;
            }
            // handleInput may return true and still have unregistered the handler, which must then
            // get no further call.
            if (find(ready.serial) == nullptr) continue;
        }
        if ((mask & CoIoHandler::MASK_OUTPUT) && (rev & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
            taken = true;
            if (!io->handleOutput()) {
                drop(ready.serial);
                continue;
            }
            if (find(ready.serial) == nullptr) continue;
        }
        if (((mask & CoIoHandler::MASK_EXCEPT) && (rev & EPOLLPRI)) ||
            (!taken && (rev & (EPOLLHUP | EPOLLERR)))) {
            // Urgent data; or a hang-up nothing reads, which would be
            // reported again at every wait.
            io->handleError();
            drop(ready.serial);
            continue;
        }
        // The callback may have changed the descriptor without saying so. refresh compares, and
        // makes no system call when nothing differs.
        markDirty(io, false);
    }
    // Left until the events are served, because a rebuild sets every fd to -1 and the remaining
    // events would no longer match.
    if (outlived) rebuildWatch();
    // Times that came due during the callbacks are served now, not after another wait.
    fireTimers();
    passEnded();
    return r;
}

}  // namespace Vennic
