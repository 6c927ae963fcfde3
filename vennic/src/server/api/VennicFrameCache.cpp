/*
 * Serves frames to clients from a ring of buffers, each with its own worker thread and queue. A
 * request is looked up by frame id, size and parameters; on a miss an idle entry is picked, its
 * bytes are reserved in the shared fill limit and a read is queued to its worker. The caller waits
 * only until the buffer is ready, then queues the client behind the read, so queue order alone
 * makes the reply follow the data. Read-ahead takes the same path without a client. The cache's
 * own methods take no lock on the ring or the entries' keys, so they need one calling thread.
 */
#include "VennicFrameCache.h"

#include <chrono>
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

}  // namespace

// Reserves bytes without a lock. A failed exchange reloads the current total, so the limit is
// checked again on each attempt: with a limit of 100 and 80 in use, a request for 30 is refused
// and changes nothing.
bool VennicFrameFillLimit::take(long long bytes)
{
    long long now = used_.load();
    do {
        if (now + bytes > limit_) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes));
    return true;
}

void VennicFrameFillLimit::give(long long bytes)
{
    used_ -= bytes;
    if (given_) given_();
}

// ---------------------------------------------------------------------------

VennicFrameBuffer::VennicFrameBuffer(VennicFrameServerAPI* instance, const std::atomic<bool>* stop,
                                     size_t capacity, VennicFrameFillLimit* fill)
    : instance_(instance), stop_(stop), capacity_(capacity), fill_(fill)
{
    thread_ = &CoThreadMgr::createThread("Frame I/O Worker Thread", &VennicFrameBuffer::workerThreadCB, this, true);
}

VennicFrameBuffer::~VennicFrameBuffer()
{
    // The shutdown item goes behind the work already queued, so waiting clients still get a reply
    // before the thread ends. The buffer is freed only after the thread has finished using it.
    queue({SHUTDOWN_REQ, nullptr, false, nullptr});
    thread_->wait();
    delete thread_;
    if (buffer_ != nullptr) instance_->freeBuffer(buffer_);
}

bool VennicFrameBuffer::idle()
{
    std::lock_guard<std::mutex> g(lock_);
    // An entry whose last reply is still being written counts as in use, although its worker has
    // nothing left to do.
    if (!queue_.empty() || busy_) return false;
    std::lock_guard<std::mutex> p(pins_->lock);
    return pins_->count == 0;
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
    // The worker and the thread in waitDone sleep on the same condition, so waking just one could
    // wake the wrong one.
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
        std::lock_guard<std::mutex> g(lock_);
        if (buffer_ != nullptr && VennicFrameCache::fits(bufferSize_, want)) return true;
        if (buffer_ != nullptr) {
            CACHE_WARNING("Reallocating buffer to %d (was %d)", want, bufferSize_);
            // The old buffer goes before the new one is allocated, so the two are not held
            // together. If the allocation fails, the entry is left with no buffer and size 0.
            instance_->freeBuffer(buffer_);
            buffer_ = nullptr;
            bufferSize_ = 0;
        }
        buffer_ = instance_->allocateBuffer(want);
        if (buffer_ == nullptr) throw std::bad_alloc();
        bufferSize_ = want;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    return false;
}

std::shared_ptr<void> VennicFrameBuffer::pin()
{
    {
        std::lock_guard<std::mutex> g(pins_->lock);
        ++pins_->count;
    }
    std::shared_ptr<Pins> pins = pins_;
    // The pointer serves only as a token: when its last copy is dropped, the deleter lowers the
    // count and wakes a worker waiting to refill the buffer. The deleter holds its own reference
    // to the counter, which may therefore outlive the entry.
    return std::shared_ptr<void>(pins.get(), [pins](void*) {
        {
            std::lock_guard<std::mutex> g(pins->lock);
            --pins->count;
        }
        pins->released.notify_all();
    });
}

void VennicFrameBuffer::run()
{
    // Kept across items on purpose: the outcome of a read is what each client queued behind it is
    // told.
    std::string error;
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> g(lock_);
            // Cleared and set under the same lock as the queue, so idle cannot see an empty queue
            // while an item is in the worker's hands.
            busy_ = false;
            changed_.wait(g, [this] { return !queue_.empty(); });
            item = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        CACHE_DEBUG("Worker thread unleashed!");
        if (item.kind == SHUTDOWN_REQ) return;
        if (item.kind == CLIENT) {
            serveClient(item, error);
            continue;
        }
        // FRAME_REQ: no reply may still be written from the buffer.
        {
            // Setting the stop flag does not signal this condition, so the wait wakes every 200 ms
            // to look at it. After a stop the buffer is left untouched, since ready is then false.
            std::unique_lock<std::mutex> g(pins_->lock);
            while (pins_->count > 0 && !*stop_) pins_->released.wait_for(g, std::chrono::milliseconds(200));
        }
        // The buffer is made ready while the frame server waits.
        error.clear();
        const VennicFrameBuffer::Request& req = *item.request;
        currentId_ = req.frameId;
        currentSize_ = req.size;
        bool ready = !*stop_ && prepare(req.size, error);
        if (error.empty() && !ready) error = "Frame server stopping";
        // Confirmed before the read starts, so the requesting thread is held up for the allocation
        // but not for the read itself.
        confirm(ready);
        if (ready) {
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
        }
        if (!error.empty()) CO_MSG_WARNING("%s", error.c_str());
        // Runs for failed and refused reads too, because the bytes were reserved before the
        // request was queued and each reservation needs one release.
        fill_->give(req.size);
    }
}

void VennicFrameBuffer::serveClient(const Item& item, const std::string& readError)
{
    VennicFrameReply reply;
    reply.noAck = item.noAck;
    reply.size = static_cast<size_t>(currentSize_ > 0 ? currentSize_ : 0);
    reply.error = readError;
    // Never send from a missing or short buffer.
    if (reply.error.empty() && (buffer_ == nullptr || bufferSize_ < currentSize_)) reply.error = ERR_NO_FRAME_READ;
    if (reply.error.empty() && *stop_) reply.error = "Frame server stopping";
    if (reply.error.empty()) {
        reply.data = static_cast<const char*>(buffer_);
        // The pin keeps the next read on this entry from overwriting the data while the reply
        // still points into the buffer.
        reply.pin = pin();
    }
    CACHE_DEBUG("writing to socket %d: %s", item.client->descriptorNumber(), currentId_.c_str());
    item.client->deliver(std::move(reply));
}

// ---------------------------------------------------------------------------

VennicFrameCache::VennicFrameCache(VennicFrameServerAPI* instance, int count, long long fillLimit)
    : fill_(fillLimit)
{
    if (count < 1) count = s_readAheadThreads.getValue();
    if (count < 1) count = 1;
    for (int i = 0; i < count; ++i) entries_.emplace_back(new VennicFrameBuffer(instance, &stop_, QUEUE_CAPACITY, &fill_));
}

VennicFrameCache::~VennicFrameCache()
{
    CACHE_DEBUG("delete VennicFrameCache");
    stop_ = true;
    entries_.clear();
}

bool VennicFrameCache::fits(int length, int size)
{
    // A buffer may be larger than needed by less than a tenth of its length: 1000 bytes serve a
    // frame of 901 (99 spare) but not one of 900 (100 spare).
    return length >= size && length - size < length / 10;
}

uint64_t VennicFrameCache::cacheTimeoutUs()
{
    int seconds = s_cacheTimeout.getValue();
    // With a setting of 0 or less the timeout is 0, every age reaches it and each lookup misses.
    // The default of 5 gives 5000000 microseconds, counted from the request and not from the end
    // of the read.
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

// Walks the ring from the oldest entry to the youngest and takes the first idle one that has no
// unread frame and a fitting buffer or none. Failing that, the oldest idle entry is used, even if
// its frame is unread; -1 means that none is idle.
int VennicFrameCache::findBuffer(int size)
{
    int count = numFrameCacheEntries();
    int chosen = -1, oldestIdle = -1;
    for (int i = next(youngest_);; i = next(i)) {
        VennicFrameBuffer& e = *entries_[i];
        if (e.idle()) {
            if (oldestIdle < 0) oldestIdle = i;
            bool fit = !e.hasBuffer() || fits(e.size, size);
            if (fit && !e.unread) {
                CACHE_DEBUG("Allocation cache hit size: %d", i);
                chosen = i;
                break;
            }
            // Keeps an unsuitable entry from being passed over forever: with 7 entries, one whose
            // count was reset is taken on its eighth pass.
            if (++e.skipCount > count) {
                CACHE_DEBUG("Allocation cache hit idle: %d", i);
                chosen = i;
                break;
            }
        }
        if (i == youngest_) {
            chosen = oldestIdle;
            if (chosen >= 0) CACHE_DEBUG("Allocation cache miss. Use oldest idle: %d", chosen);
            break;
        }
    }
    if (chosen < 0) return -1;
    VennicFrameBuffer& e = *entries_[chosen];
    if (e.unread) CACHE_WARNING("Overwriting unread frame in %d: %s", chosen, e.frameId.c_str());
    e.skipCount = 0;
    return chosen;
}

// Changes positions, so indexes found earlier may name other entries afterwards. The oldest entry
// becomes the youngest by advancing youngest_ alone; another one is moved there and those between
// shift back. With youngest_ 3 and index 1, entry 1 lands in slot 3, while 2 and 3 move to slots 1
// and 2.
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

// The entry must be idle and its bytes already reserved. The worker gets its own copy of the
// request, and the swap leaves the entry's former parameters in the caller's vector.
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

VennicFrameCache::Outcome VennicFrameCache::readFrame(const char* frameId, int size, std::vector<char>& params,
                                                     VennicFrameCacheClient* client, bool noAck)
{
    int i = lookup(frameId, size, params);
    const bool miss = i < 0;
    if (miss) {
        i = findBuffer(size);
        // Bytes are reserved only once an entry is found, so WAIT leaves no reservation behind.
        // The client is not suspended and params is untouched, so the same call can be repeated.
        if (i < 0 || !fill_.take(size)) return WAIT;
    } else if (!entries_[i]->hasRoom(1)) {
        return FULL;
    }
    if (requests_ + 1 > 99) {
        previousHits_ = windowHits_;
        windowHits_ = 0;
        requests_ = 0;
    } else {
        ++requests_;
    }
    // Covers the previous window of 100 calls and the current one, before this call's own result
    // is counted: 80 earlier hits and 20 new ones at requests_ 25 give 100 / 125 = 0.8.
    double rate = static_cast<double>(previousHits_ + windowHits_) / (requests_ + 100);
    if (miss) {
        CACHE_NOTICE("Cache miss. Hit rate: %g : %s", rate, frameId);
        ++misses_;
        request(i, frameId, size, params);
    } else {
        ++windowHits_;
        ++hits_;
        CACHE_DEBUG("Cache hit: %d. Hit rate: %g", i, rate);
    }
    CACHE_DEBUG("readInto %d", client->descriptorNumber());
    // Must come before the queueing, since the worker may deliver the reply at once. The worker
    // uses the client after this method returns, so it has to exist until then.
    client->suspend();
    entries_[i]->queue({VennicFrameBuffer::CLIENT, client, noAck, nullptr});
    entries_[i]->unread = false;
    return QUEUED;
}

void VennicFrameCache::startReadAhead(const char* frameId, int size, std::vector<char>& params)
{
    int i = lookup(frameId, size, params);
    if (i >= 0) {
        makeYoungest(i);
        return;
    }
    i = findBuffer(size);
    if (i < 0) {
        ++skipped_;
        CACHE_NOTICE("readAhead cancelled: no available buffer. %s", frameId);
        return;
    }
    // Looks for a second idle entry, so that read-ahead does not take the last one from direct
    // reads. A cache with a single entry therefore does no read-ahead.
    int j = next(i);
    while (j != i && !entries_[j]->idle()) j = next(j);
    if (j == i) {
        ++skipped_;
        CACHE_NOTICE("readAhead cancelled. Reached max read aheads (%d): %s", numFrameCacheEntries() - 1, frameId);
        return;
    }
    if (!fill_.take(size)) {
        ++skipped_;
        CACHE_NOTICE("readAhead cancelled: frame buffers full. %s", frameId);
        return;
    }
    ++readAheads_;
    CACHE_DEBUG("startReadAhead on %d", i);
    request(i, frameId, size, params);
    // Comes after the request because it may move the entry away from index i.
    makeYoungest(i);
}

void VennicFrameCache::invalidate()
{
    // A request time of 0 makes lookup pass the entry over; buffers and clients already queued are
    // not affected.
    for (auto& e : entries_) e->requestTime = 0;
}
