#include "VennicFrameCache.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "VennicFrameChannel.h"
#include "VennicFrameServerAPI.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoUtil.h"
#include "osal/EnvVar.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

EnvVar<bool> s_cacheDebug{"VENNIC_DEBUG_FRAME_CACHE", false};
RegEnvVar<bool> s_regCacheDebug(__FILE__, &s_cacheDebug);
EnvVar<int> s_readAheadThreads{"PX_VENNIC_NUM_READ_AHEAD_THREADS", 7};
RegEnvVar<int> s_regReadAheadThreads(__FILE__, &s_readAheadThreads);
EnvVar<int> s_cacheTimeout{"VENNIC_CACHE_TIMEOUT", 5};
RegEnvVar<int> s_regCacheTimeout(__FILE__, &s_cacheTimeout);

const char* const ERR_NO_FRAME_READ = "Software error: No frame read.";
// How long a worker waits for a client to take a byte of its frame.
const int CLIENT_IDLE_MS = 30000;
const size_t ZERO_CHUNK = 65536;

bool cacheDebug()
{
    return s_cacheDebug.getValue();
}

#define CACHE_DEBUG(...)                                \
    do {                                                \
        if (cacheDebug()) CO_MSG_DEBUG(__VA_ARGS__);    \
    } while (0)
#define CACHE_NOTICE(...)                               \
    do {                                                \
        if (cacheDebug()) CO_MSG_NOTICE(__VA_ARGS__);   \
    } while (0)
#define CACHE_WARNING(...)                              \
    do {                                                \
        if (cacheDebug()) CO_MSG_WARNING(__VA_ARGS__);  \
    } while (0)

uint64_t nowUs()
{
    return static_cast<uint64_t>(getTimeUs());
}

// Waits for the descriptor in short slices so that stop is seen; 1 ready,
// 0 idle limit reached or stopped, -1 failure.
int waitFor(int fd, short events, const std::atomic<bool>& stop, int idleMs, std::string& error)
{
    int waited = 0;
    while (!stop) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
        waited += 200;
        if (waited >= idleMs) {
            error = std::strerror(ETIMEDOUT);
            return 0;
        }
    }
    error = "Frame server stopping";
    return 0;
}

}  // namespace

bool VennicFrameIo::sendAll(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int idleMs,
                            std::string& error)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            size -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::strerror(errno);
            return false;
        }
        if (waitFor(fd, POLLOUT, stop, idleMs, error) <= 0) return false;
    }
    return true;
}

void VennicFrameIo::prepareSocket(int fd)
{
    timeval slice{0, RECV_SLICE_MS * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
}

bool VennicFrameIo::recvAll(int fd, void* data, size_t size, const std::atomic<bool>& stop, int idleMs,
                            std::string& error)
{
    // Blocking reads of what has come (waiting for the whole buffer in one
    // call stalls loopback TCP); the socket's receive time-out brings each
    // back after a slice at most, so that a stop or a silent peer is seen.
    char* p = static_cast<char*>(data);
    int waited = 0;
    while (size > 0) {
        if (stop) {
            error = "Frame server stopping";
            return false;
        }
        ssize_t r = ::recv(fd, p, size, 0);
        if (r > 0) {
            p += r;
            size -= static_cast<size_t>(r);
            waited = 0;
            continue;
        }
        if (r == 0) {
            error.clear();
            return false;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = std::strerror(errno);
            return false;
        }
        waited += RECV_SLICE_MS;
        if (waited >= idleMs) {
            error = std::strerror(ETIMEDOUT);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------

VennicFrameBuffer::VennicFrameBuffer(VennicFrameServerAPI* instance, const std::atomic<bool>* stop,
                                     size_t capacity)
    : instance_(instance), stop_(stop), capacity_(capacity)
{
    thread_ = &CoThreadMgr::createThread("Frame I/O Worker Thread", &VennicFrameBuffer::workerThreadCB, this, true);
}

VennicFrameBuffer::~VennicFrameBuffer()
{
    queue({SHUTDOWN_REQ, nullptr, false, nullptr});
    thread_->wait();
    delete thread_;
    if (buffer_ != nullptr) instance_->freeBuffer(buffer_);
}

bool VennicFrameBuffer::idle()
{
    std::lock_guard<std::mutex> g(lock_);
    return queue_.empty() && !busy_;
}

bool VennicFrameBuffer::hasRoom(size_t items)
{
    std::lock_guard<std::mutex> g(lock_);
    return queue_.size() + items <= capacity_;
}

bool VennicFrameBuffer::hasBuffer()
{
    std::lock_guard<std::mutex> g(lock_);
    return buffer_ != nullptr;
}

void VennicFrameBuffer::queue(Item item)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        queue_.push_back(std::move(item));
    }
    changed_.notify_all();
}

bool VennicFrameBuffer::waitDone()
{
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [this] { return !done_.empty(); });
    bool ok = done_.front();
    done_.pop_front();
    return ok;
}

void VennicFrameBuffer::confirm(bool ok)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        done_.push_back(ok);
    }
    changed_.notify_all();
}

void VennicFrameBuffer::workerThreadCB(void* entry)
{
    CO_ASSERT(entry != nullptr && "ptr != 0");
    static_cast<VennicFrameBuffer*>(entry)->run();
}

bool VennicFrameBuffer::prepare(int want, std::string& error)
{
    try {
        borrow(want);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    return false;
}

void* VennicFrameBuffer::borrow(int want)
{
    std::lock_guard<std::mutex> g(lock_);
    if (buffer_ != nullptr && VennicFrameCache::fits(bufferSize_, want)) return buffer_;
    if (buffer_ != nullptr) {
        CACHE_WARNING("Reallocating buffer to %d (was %d)", want, bufferSize_);
        instance_->freeBuffer(buffer_);
        buffer_ = nullptr;
        bufferSize_ = 0;
    }
    buffer_ = instance_->allocateBuffer(want);
    if (buffer_ == nullptr) throw std::bad_alloc();
    bufferSize_ = want;
    return buffer_;
}

void VennicFrameBuffer::run()
{
    std::string error;
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> g(lock_);
            busy_ = false;
            changed_.wait(g, [this] { return !queue_.empty(); });
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        CACHE_DEBUG("Worker thread unleashed!");
        if (item.kind == SHUTDOWN_REQ) return;
        if (item.kind == GET_IDLE_REQ) {
            error = ERR_NO_FRAME_READ;
            currentId_.clear();
            confirm(true);
            continue;
        }
        if (item.kind == CLIENT) {
            serveClient(item, error);
            continue;
        }
        // FRAME_REQ: the buffer is made ready while the frame server waits.
        error.clear();
        const VennicFrameBuffer::Request& req = *item.request;
        currentId_ = req.frameId;
        currentSize_ = req.size;
        bool ready = prepare(req.size, error);
        confirm(ready);
        if (!ready) {
            CO_MSG_WARNING("%s", error.c_str());
            continue;
        }
        CACHE_DEBUG("Calling VennicFrameServerAPI::readFrame(%s)", req.frameId.c_str());
        try {
            instance_->readFrame(req.frameId.c_str(), req.params.empty() ? nullptr : req.params.data(),
                                 static_cast<int>(req.params.size()), buffer_, req.size);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown error";
        }
        if (error.empty() && *stop_) error = "Frame server stopping";
        CACHE_DEBUG("Done with VennicFrameServerAPI::readFrame(%s)", req.frameId.c_str());
        if (!error.empty()) CO_MSG_WARNING("%s", error.c_str());
    }
}

void VennicFrameBuffer::serveClient(const Item& item, const std::string& readError)
{
    VennicFrameCacheClient* client = item.client;
    size_t want = static_cast<size_t>(currentSize_ > 0 ? currentSize_ : 0);
    std::string error = readError;
    // Never send from a missing or short buffer.
    if (error.empty() && (buffer_ == nullptr || bufferSize_ < currentSize_)) error = ERR_NO_FRAME_READ;
    bool ok = true;
    if (!error.empty()) {
        // After a failed read no stale frame byte leaves: the text, then zeros.
        std::string head;
        if (item.noAck) {
            head = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + error;
            if (head.size() + 1 > want) head.resize(want > 0 ? want - 1 : 0);
        } else {
            head = error;
        }
        head.push_back('\0');
        ok = client->sendAll(head.data(), head.size());
        if (!ok) {
            CO_MSG_ERROR("Unable to send back error (%s): %s", error.c_str(), client->sendError().c_str());
        } else {
            size_t rest = item.noAck ? (want > head.size() ? want - head.size() : 0) : want;
            static const std::vector<char> zeros(ZERO_CHUNK, '\0');
            while (ok && rest > 0) {
                size_t n = rest < ZERO_CHUNK ? rest : ZERO_CHUNK;
                ok = client->sendAll(zeros.data(), n);
                rest -= n;
            }
            if (!ok)
                CO_MSG_ERROR("Unable to write frame (%d bytes): %s", currentSize_, client->sendError().c_str());
        }
    } else {
        if (!item.noAck) ok = client->sendAll("", 1);
        CACHE_DEBUG("writing to socket %d: %s", client->descriptorNumber(), currentId_.c_str());
        if (ok) ok = client->sendAll(buffer_, want);
        if (!ok) CO_MSG_ERROR("Unable to write frame (%d bytes): %s", currentSize_, client->sendError().c_str());
    }
    CACHE_DEBUG("done writing to socket: %s", currentId_.c_str());
    client->handBack(ok);
}

// ---------------------------------------------------------------------------

VennicFrameCache::VennicFrameCache(VennicFrameServerAPI* instance, int count)
{
    if (count < 1) count = s_readAheadThreads.getValue();
    if (count < 1) count = 1;
    for (int i = 0; i < count; ++i) entries_.emplace_back(new VennicFrameBuffer(instance, &stop_, QUEUE_CAPACITY));
}

VennicFrameCache::~VennicFrameCache()
{
    CACHE_DEBUG("delete VennicFrameCache");
    stop_ = true;
    entries_.clear();
}

bool VennicFrameCache::fits(int length, int size)
{
    return length >= size && length - size < length / 10;
}

uint64_t VennicFrameCache::cacheTimeoutUs()
{
    int seconds = s_cacheTimeout.getValue();
    return seconds > 0 ? static_cast<uint64_t>(seconds) * 1000000u : 0;
}

int VennicFrameCache::lookup(const char* frameId, int size, const std::vector<char>& params)
{
    uint64_t now = nowUs();
    uint64_t timeout = cacheTimeoutUs();
    for (int i = 0; i < numFrameCacheEntries(); ++i) {
        VennicFrameBuffer& e = *entries_[i];
        if (e.frameId.empty() || !e.hasBuffer()) continue;
        if (e.frameId != frameId || e.size != size || e.params != params) continue;
        if (e.requestTime == 0 || now - e.requestTime >= timeout) continue;
        return i;
    }
    return -1;
}

int VennicFrameCache::findBuffer(int size, bool failIfNone)
{
    int count = numFrameCacheEntries();
    int chosen = -1;
    for (int i = next(youngest_);; i = next(i)) {
        VennicFrameBuffer& e = *entries_[i];
        if (e.idle()) {
            bool fit = !e.hasBuffer() || fits(e.size, size);
            if (fit && !e.unread) {
                CACHE_DEBUG("Allocation cache hit size: %d", i);
                chosen = i;
                break;
            }
            if (++e.skipCount > count) {
                CACHE_DEBUG("Allocation cache hit idle: %d", i);
                chosen = i;
                break;
            }
        }
        if (i == youngest_) {
            if (failIfNone) return -1;
            chosen = next(youngest_);
            CACHE_DEBUG("Allocation cache miss. Use oldest: %d", chosen);
            break;
        }
    }
    VennicFrameBuffer& e = *entries_[chosen];
    if (e.unread) CACHE_WARNING("Overwriting unread frame in %d: %s", chosen, e.frameId.c_str());
    e.skipCount = 0;
    return chosen;
}

void VennicFrameCache::makeYoungest(int index)
{
    CO_ASSERT(index < numFrameCacheEntries() && "cacheIndex < numFrameCacheEntries()");
    entries_[index]->unread = true;
    if (index == youngest_) return;
    if (index == next(youngest_)) {
        CACHE_DEBUG("%d is new youngest", index);
        youngest_ = index;
        return;
    }
    CACHE_DEBUG("Bringing entry %d as new youngest (in %d)", index, youngest_);
    std::unique_ptr<VennicFrameBuffer> moving = std::move(entries_[index]);
    int i = index;
    while (i != youngest_) {
        int n = next(i);
        entries_[i] = std::move(entries_[n]);
        i = n;
    }
    entries_[youngest_] = std::move(moving);
}

void VennicFrameCache::request(int index, const char* frameId, int size, std::vector<char>& params)
{
    VennicFrameBuffer& e = *entries_[index];
    CACHE_DEBUG("startReadAhead( %s, %d )", frameId, size);
    auto req = std::make_shared<VennicFrameBuffer::Request>();
    req->frameId = frameId;
    req->size = size;
    req->params = params;
    e.frameId = frameId;
    e.size = size;
    e.params.swap(params);
    e.requestTime = nowUs();
    e.queue({VennicFrameBuffer::FRAME_REQ, nullptr, false, std::move(req)});
    // Without a buffer the entry holds no frame a later lookup could find.
    if (!e.waitDone()) e.frameId.clear();
    CACHE_DEBUG("startReadAhead done.");
}

bool VennicFrameCache::readFrame(const char* frameId, int size, std::vector<char>& params,
                                 VennicFrameCacheClient* client, bool noAck)
{
    if (requests_ + 1 > 99) {
        previousHits_ = windowHits_;
        windowHits_ = 0;
        requests_ = 0;
    } else {
        ++requests_;
    }
    double rate = static_cast<double>(previousHits_ + windowHits_) / (requests_ + 100);
    int i = lookup(frameId, size, params);
    if (i < 0) {
        CACHE_NOTICE("Cache miss. Hit rate: %g : %s", rate, frameId);
        i = findBuffer(size, false);
        if (!entries_[i]->hasRoom(2)) return false;
        ++misses_;
        request(i, frameId, size, params);
    } else {
        if (!entries_[i]->hasRoom(1)) return false;
        ++windowHits_;
        ++hits_;
        CACHE_DEBUG("Cache hit: %d. Hit rate: %g", i, rate);
    }
    CACHE_DEBUG("readInto %d", client->descriptorNumber());
    client->suspend();
    entries_[i]->queue({VennicFrameBuffer::CLIENT, client, noAck, nullptr});
    entries_[i]->unread = false;
    return true;
}

void VennicFrameCache::startReadAhead(const char* frameId, int size, std::vector<char>& params)
{
    int i = lookup(frameId, size, params);
    if (i >= 0) {
        makeYoungest(i);
        return;
    }
    i = findBuffer(size, true);
    if (i < 0) {
        ++skipped_;
        CACHE_NOTICE("readAhead cancelled: no available buffer. %s", frameId);
        return;
    }
    int j = next(i);
    while (j != i && !entries_[j]->idle()) j = next(j);
    if (j == i) {
        ++skipped_;
        CACHE_NOTICE("readAhead cancelled. Reached max read aheads (%d): %s", numFrameCacheEntries() - 1, frameId);
        return;
    }
    ++readAheads_;
    CACHE_DEBUG("startReadAhead on %d", i);
    request(i, frameId, size, params);
    makeYoungest(i);
}

void* VennicFrameCache::getBuffer(int size)
{
    int i = findBuffer(size, false);
    VennicFrameBuffer& e = *entries_[i];
    e.unread = false;
    e.queue({VennicFrameBuffer::GET_IDLE_REQ, nullptr, false, nullptr});
    e.waitDone();
    e.frameId.clear();
    return e.borrow(size);
}

void VennicFrameCache::invalidate()
{
    for (auto& e : entries_) e->requestTime = 0;
}
