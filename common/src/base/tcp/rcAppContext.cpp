#include "tcp/rcAppContext.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "tcp/CoIoDescriptor.h"
#include "tcp/CoIoWait.h"

namespace Vennic {

rcAppContext::rcAppContext() : cancelPipe_{-1, -1}
{
    if (!coMakeWakePipe(cancelPipe_)) {
        CO_MSG_ERROR("Cannot create cancel pipe: %s", strerror(errno));
        cancelPipe_[0] = cancelPipe_[1] = -1;
    }
}

rcAppContext::~rcAppContext()
{
    coCloseFd(cancelPipe_[0]);
    coCloseFd(cancelPipe_[1]);
}

void rcAppContext::registerIOHandler(CoIoHandler* io)
{
    CO_ASSERT(io != nullptr);
    list_.push_back({io, nextSerial_});
    live_.insert(nextSerial_);
    ++nextSerial_;
}

void rcAppContext::unregisterIOHandler(CoIoHandler* io)
{
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->handler == io) {
            live_.erase(it->serial);
            list_.erase(it);
            return;
        }
    }
}

void rcAppContext::dropSerial(uint64_t serial, CoIoHandler* handler)
{
    if (!live_.erase(serial)) return;
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->serial == serial) {
            list_.erase(it);
            break;
        }
    }
    handlerDropped(handler);
}

void rcAppContext::cancelCallIOHandler()
{
    if (!coWakeOne(cancelPipe_[1]))
        CO_MSG_ERROR("Could not cancel callIOHandler: %s", strerror(errno));
}

int rcAppContext::callIOHandler(bool wait, int seconds)
{
    // The handlers of this pass, with the poll entry of each.
    struct Watched {
        CoIoHandler* handler;
        uint64_t serial;
        int fd;
    };
    std::vector<Watched> watched;
    std::vector<pollfd> fds;
    watched.reserve(list_.size());
    fds.reserve(list_.size() + 1);
    if (cancelPipe_[0] >= 0) fds.push_back({cancelPipe_[0], POLLIN, 0});
    const size_t first = fds.size();

    // Handlers without a descriptor get handleError and leave before the wait.
    std::vector<Entry> snapshot(list_);
    for (const Entry& e : snapshot) {
        if (!isLive(e.serial)) continue;
        CoIoDescriptor* d = e.handler->getSelectDescriptor();
        if (d == nullptr || !d->isValid()) {
            e.handler->handleError();
            dropSerial(e.serial, e.handler);
            continue;
        }
        int mask = e.handler->getMask();
        short events = 0;
        if (mask & CoIoHandler::MASK_INPUT) events |= POLLIN;
        if (mask & CoIoHandler::MASK_OUTPUT) events |= POLLOUT;
        if (mask & CoIoHandler::MASK_EXCEPT) events |= POLLPRI;
        watched.push_back({e.handler, e.serial, d->getDescriptor()});
        fds.push_back({d->getDescriptor(), events, 0});
    }

    int timeout = wait ? -1 : (seconds > 0 ? seconds * 1000 : 0);
    int r = coWaitFds(fds.data(), fds.size(), timeout);
    if (r <= 0) return r;

    if (first == 1 && (fds[0].revents & POLLIN)) coDrainOne(cancelPipe_[0]);

    // Serve from the last handler to the first; a handler that left the
    // list meanwhile (perhaps deleted) is skipped.
    for (size_t i = watched.size(); i-- > 0;) {
        const Watched& w = watched[i];
        short rev = fds[first + i].revents;
        if (rev == 0 || !isLive(w.serial)) continue;
        CoIoDescriptor* d = w.handler->getSelectDescriptor();
        if (d == nullptr || !d->isValid() || (rev & POLLNVAL)) {
            w.handler->handleError();
            dropSerial(w.serial, w.handler);
            continue;
        }
        int mask = w.handler->getMask();
        if ((mask & CoIoHandler::MASK_INPUT) && (rev & (POLLIN | POLLHUP | POLLERR))) {
            if (!w.handler->handleInput()) {
                dropSerial(w.serial, w.handler);
                continue;
            }
            if (!isLive(w.serial)) continue;
        }
        if ((mask & CoIoHandler::MASK_OUTPUT) && (rev & (POLLOUT | POLLHUP | POLLERR))) {
            if (!w.handler->handleOutput()) {
                dropSerial(w.serial, w.handler);
                continue;
            }
            if (!isLive(w.serial)) continue;
        }
        if ((mask & CoIoHandler::MASK_EXCEPT) && (rev & POLLPRI)) {
            w.handler->handleError();
            dropSerial(w.serial, w.handler);
        }
    }
    return r;
}

}  // namespace Vennic
