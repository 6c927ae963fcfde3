// VennicFrameCache: the frame server's ring of frame buffers, each with a
// worker thread ("Frame I/O Worker Thread") that reads frames into its
// buffer through the frame callbacks and writes them to the clients that
// wait for them. A read-ahead fills an idle entry in advance; a frame read
// with the same frame id, size and parameter bytes within the cache time-out
// (VENNIC_CACHE_TIMEOUT seconds, default 5) is served from that entry. The
// frame server also borrows entries' buffers as scratch memory (getBuffer).
//
// At most count - 1 read-aheads run at a time, so one worker always stays
// free for a frame nobody read ahead. Each entry's request queue holds
// QUEUE_CAPACITY items; a frame read that finds it full is refused (false
// from readFrame) rather than waiting, so the frame server never stalls.
//
// After a failed read, no byte of the frame buffer leaves the process: an
// acknowledged read sends the error text and then zeros, a fast read the
// error prefix, the text and zeros.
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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class VennicFrameServerAPI;

namespace Vennic {
class CoThread;
}

// What a worker needs of a frame server client it was handed.
class VennicFrameCacheClient {
public:
    virtual ~VennicFrameCacheClient() = default;
    virtual int descriptorNumber() const = 0;
    // All bytes or false (the reason in sendError); runs on a worker.
    virtual bool sendAll(const void* data, size_t size) = 0;
    virtual std::string sendError() const = 0;
    // The loop stops watching the client until handBack.
    virtual void suspend() = 0;
    // From the worker: the reply is written (ok) or the connection failed.
    virtual void handBack(bool ok) = 0;
};

// Blocking transfers on a socket that give up when stop is set or when no
// byte moves for idleMs milliseconds; error gets the reason.
namespace VennicFrameIo {
constexpr int RECV_SLICE_MS = 200;
bool sendAll(int fd, const void* data, size_t size, const std::atomic<bool>& stop, int idleMs, std::string& error);
// Gives the socket the receive time-out recvAll counts on (one slice).
void prepareSocket(int fd);
// Exactly size bytes, one blocking read per arrival; false at end of stream
// too (error then ""). The socket must have been prepared.
bool recvAll(int fd, void* data, size_t size, const std::atomic<bool>& stop, int idleMs, std::string& error);
}  // namespace VennicFrameIo

class VennicFrameBuffer {
public:
    enum Kind { FRAME_REQ, GET_IDLE_REQ, SHUTDOWN_REQ, CLIENT };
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

    VennicFrameBuffer(VennicFrameServerAPI* instance, const std::atomic<bool>* stop, size_t capacity);
    virtual ~VennicFrameBuffer();
    VennicFrameBuffer(const VennicFrameBuffer&) = delete;
    VennicFrameBuffer& operator=(const VennicFrameBuffer&) = delete;

    // Nothing queued and nothing being done.
    bool idle();
    bool hasRoom(size_t items);
    bool hasBuffer();
    void queue(Item item);
    // Waits until the worker confirmed a FRAME_REQ or GET_IDLE_REQ; false
    // when it could not prepare a buffer.
    bool waitDone();
    // A buffer of at least size bytes (reallocated unless the one held
    // fits); raises when it cannot be had, leaving none. The frame server
    // calls it only after a confirmed GET_IDLE_REQ, with the worker idle.
    void* borrow(int size);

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

    VennicFrameServerAPI* instance_;
    const std::atomic<bool>* stop_;
    size_t capacity_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    bool busy_ = false;  // the worker holds an item taken from the queue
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

    // count below 1 takes PX_VENNIC_NUM_READ_AHEAD_THREADS (default 7).
    VennicFrameCache(VennicFrameServerAPI* instance, int count);
    ~VennicFrameCache();
    VennicFrameCache(const VennicFrameCache&) = delete;
    VennicFrameCache& operator=(const VennicFrameCache&) = delete;

    // Hands the client to the worker that holds or reads the frame; false
    // (nothing queued, the client untouched) when that entry's queue is full.
    bool readFrame(const char* frameId, int size, std::vector<char>& params, VennicFrameCacheClient* client,
                   bool noAck);
    void startReadAhead(const char* frameId, int size, std::vector<char>& params);
    // A scratch buffer of at least size bytes, valid until the cache uses
    // its entry again; raises std::bad_alloc when it cannot be had.
    void* getBuffer(int size);
    void invalidate();
    // Ends blocked transfers of the workers (before destruction).
    void shutdown() { stop_ = true; }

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
    int findBuffer(int size, bool failIfNone);
    void makeYoungest(int index);
    void request(int index, const char* frameId, int size, std::vector<char>& params);

    std::vector<std::unique_ptr<VennicFrameBuffer>> entries_;
    int youngest_ = 0;
    std::atomic<bool> stop_{false};
    unsigned requests_ = 0, windowHits_ = 0, previousHits_ = 80;
    std::atomic<unsigned> hits_{0}, misses_{0}, readAheads_{0}, skipped_{0};
};
