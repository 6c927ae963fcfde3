// VennicFrameCache: the frame server's ring of frame buffers, each with a
// worker thread ("Frame I/O Worker Thread") that reads frames into its
// buffer through the frame callbacks and hands each waiting client its
// reply: the error text, and the frame's bytes in the entry's buffer. The
// frame server's loop writes the reply; the buffer stays pinned (no frame
// is read into it) until every client given it has been written to or has
// gone. A read-ahead fills an idle entry in advance; a frame read with the
// same frame id, size and parameter bytes within the cache time-out
// (VENNIC_CACHE_TIMEOUT seconds, default 5) is served from that entry.
//
// The loop never waits for a busy worker: a frame read that needs a buffer
// when none is idle, or while the frame buffers being filled would pass
// the fill limit, is told to wait (WAIT) and asked again later. At most
// count - 1 read-aheads run at a time, so one worker always stays free for
// a frame nobody read ahead; a read-ahead beyond the fill limit is skipped.
// Each entry's request queue holds QUEUE_CAPACITY items; a frame read that
// finds it full is refused (FULL).
//
// After a failed read, no byte of the frame buffer leaves the process: an
// acknowledged read is answered with the error text and then zeros, a fast
// read with the error prefix, the text and zeros.
//
// Thread contract: every operation but the destructor runs on the frame
// server thread; the workers touch an entry's request fields only while
// the frame server thread waits for their confirmation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VennicFrameServerAPI;

namespace Vennic {
class CoThread;
}

// A frame read's reply as a worker hands it over: the error text (empty
// when the frame was read) and, without error, the frame's bytes, valid
// while pin is held.
struct VennicFrameReply {
    std::string error;
    const char* data = nullptr;
    size_t size = 0;
    bool noAck = false;
    std::shared_ptr<void> pin;
};

// What a worker needs of a frame server client it was handed.
class VennicFrameCacheClient {
public:
    virtual ~VennicFrameCacheClient() = default;
    virtual int descriptorNumber() const = 0;
    // The loop stops reading the client until its reply is handed over.
    virtual void suspend() = 0;
    // From a worker: the reply to write.
    virtual void deliver(VennicFrameReply reply) = 0;
};

// The bytes of frame buffers being filled at once, against a limit.
class VennicFrameFillLimit {
public:
    explicit VennicFrameFillLimit(long long limit) : limit_(limit) {}
    long long limit() const { return limit_; }
    long long used() const { return used_; }
    // Takes bytes when they fit under the limit.
    bool take(long long bytes);
    void give(long long bytes);
    // Called after bytes were given back (from any thread).
    void onGiven(std::function<void()> f) { given_ = std::move(f); }

private:
    const long long limit_;
    std::atomic<long long> used_{0};
    std::function<void()> given_;
};

class VennicFrameBuffer {
public:
    enum Kind { FRAME_REQ, SHUTDOWN_REQ, CLIENT };
    // What a FRAME_REQ asks the worker to read.
    struct Request {
        std::string frameId;
        int size = 0;
        std::vector<char> params;
    };
    struct Item {
        Kind kind;
        VennicFrameCacheClient* client;
        bool noAck;
        std::shared_ptr<Request> request;
    };

    VennicFrameBuffer(VennicFrameServerAPI* instance, const std::atomic<bool>* stop, size_t capacity,
                      VennicFrameFillLimit* fill);
    virtual ~VennicFrameBuffer();
    VennicFrameBuffer(const VennicFrameBuffer&) = delete;
    VennicFrameBuffer& operator=(const VennicFrameBuffer&) = delete;

    // Nothing queued, nothing being done and no reply pinning the buffer.
    bool idle();
    bool hasRoom(size_t items);
    bool hasBuffer();
    void queue(Item item);
    // Waits until the worker confirmed a FRAME_REQ; false when it could not
    // prepare a buffer.
    bool waitDone();

    // Owned by the frame server thread: what was last requested here.
    int skipCount = 0;
    bool unread = false;
    std::string frameId;
    int size = 0;
    std::vector<char> params;
    uint64_t requestTime = 0;

private:
    static void workerThreadCB(void* entry);
    void run();
    void confirm(bool ok);
    bool prepare(int want, std::string& error);
    void serveClient(const Item& item, const std::string& error);
    // Holds the buffer for a reply being written; the last holder's release
    // lets the worker fill it again.
    std::shared_ptr<void> pin();

    VennicFrameServerAPI* instance_;
    const std::atomic<bool>* stop_;
    size_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool busy_ = false;  // the worker holds an item taken from the queue
    // Replies being written from the buffer; shared with the pins, which
    // may outlive the entry when the frame server ends.
    struct Pins {
        std::mutex lock;
        std::condition_variable released;
        int count = 0;
    };
    std::shared_ptr<Pins> pins_ = std::make_shared<Pins>();
    VennicFrameFillLimit* fill_;
    std::deque<bool> done_;
    // The worker's: the frame buffer (changed under lock_), the last read.
    void* buffer_ = nullptr;
    int bufferSize_ = 0;
    std::string currentId_;
    int currentSize_ = 0;
    Vennic::CoThread* thread_ = nullptr;
};

class VennicFrameCache {
public:
    static constexpr size_t QUEUE_CAPACITY = 256;

    // count below 1 takes PX_VENNIC_NUM_READ_AHEAD_THREADS (default 7);
    // fillLimit bounds the bytes of frame buffers being filled at once.
    VennicFrameCache(VennicFrameServerAPI* instance, int count, long long fillLimit = 1LL << 30);
    ~VennicFrameCache();
    VennicFrameCache(const VennicFrameCache&) = delete;
    VennicFrameCache& operator=(const VennicFrameCache&) = delete;

    enum Outcome { QUEUED, WAIT, FULL };
    // Hands the client to the worker that holds or reads the frame
    // (QUEUED); WAIT when no buffer is idle or the fill limit leaves no room
    // for it now, FULL when that entry's queue is full (nothing queued, the
    // client untouched either way).
    Outcome readFrame(const char* frameId, int size, std::vector<char>& params, VennicFrameCacheClient* client,
                      bool noAck);
    void startReadAhead(const char* frameId, int size, std::vector<char>& params);
    void invalidate();
    // Ends blocked transfers of the workers (before destruction).
    void shutdown() { stop_ = true; }

    VennicFrameFillLimit& fillLimit() { return fill_; }
    int numFrameCacheEntries() const { return static_cast<int>(entries_.size()); }
    // Counters for the debug log and the tests.
    unsigned hits() const { return hits_; }
    unsigned misses() const { return misses_; }
    unsigned readAheadsStarted() const { return readAheads_; }
    unsigned readAheadsSkipped() const { return skipped_; }

    // Buffer length L fits a request of size S: L >= S and L - S < L / 10.
    static bool fits(int length, int size);
    static uint64_t cacheTimeoutUs();

private:
    int next(int i) const { return i + 1 >= numFrameCacheEntries() ? 0 : i + 1; }
    int lookup(const char* frameId, int size, const std::vector<char>& params);
    // An idle entry for a frame of size, preferring one whose buffer fits;
    // -1 when none is idle.
    int findBuffer(int size);
    void makeYoungest(int index);
    void request(int index, const char* frameId, int size, std::vector<char>& params);

    VennicFrameFillLimit fill_;
    std::vector<std::unique_ptr<VennicFrameBuffer>> entries_;
    int youngest_ = 0;
    std::atomic<bool> stop_{false};
    unsigned requests_ = 0, windowHits_ = 0, previousHits_ = 80;
    std::atomic<unsigned> hits_{0}, misses_{0}, readAheads_{0}, skipped_{0};
};
