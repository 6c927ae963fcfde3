// CoIoDescriptor: one socket of the process with the transfers every
// connection uses: single and complete reads and writes, reads and writes
// with a time limit, a line reader, a liveness probe, closing, and cancel(),
// which another thread calls to release a blocked read or write.
//
// Failures never throw: results are -1, 0 or false and the reason is kept
// in the error text (the system's text for the error; empty when none has
// been recorded; success does not clear it).
//
// Every wait is a poll(), so descriptor numbers of 1024 and more work.
// Writes never raise SIGPIPE. Every descriptor this layer opens is
// close-on-exec.
//
// A descriptor holds one system descriptor, its socket, until it first
// waits with a time limit or is cancelled: the cancel pipe (two more) is
// made then. A server's connections, served by a loop, never make it.
//
// A descriptor that a loop (rcAppContext) watches tells the loop before its
// socket is closed or replaced (close, setDescriptor, deletion): the socket
// leaves the loop's watch while its number still names it.
//
// Thread contract: one thread at a time, except cancel(), which any thread
// may call; while a loop watches it, that loop's thread. readAll and writeAll see a cancel within one second;
// readTimed and writeTimed at once (the cancel pipe). Apart from that, every
// wait and read here is a cancel point of a managed thread: cancelling the
// thread (CoThread::cancel) ends it there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace Vennic {

class rcAppContext;

class CoIoDescriptor {
public:
    static const int INVALID_ID;

    // Error codes: the errno whose text setError stores.
    enum ErrorCode {
        ERR_NONE = 0,
        ERR_SYSTEM = 1,  // the current errno
        ERR_NOENT = 2,
        ERR_BADF = 3,
        ERR_INTR = 4,
        ERR_AGAIN = 5,
        ERR_NOTCONN = 6,
        ERR_CONNABORTED = 7,
        ERR_CONNRESET = 8,
        ERR_TIMEDOUT = 9,
        ERR_CONNREFUSED = 10,
        ERR_NXIO = 11,
    };

    CoIoDescriptor();
    virtual ~CoIoDescriptor();

    CoIoDescriptor(const CoIoDescriptor&) = delete;
    CoIoDescriptor& operator=(const CoIoDescriptor&) = delete;

    // One write; 0 when nothing could be written now (EAGAIN), -1 on failure.
    virtual int write(const void* buffer, int length);
    // Exactly length bytes, or -1.
    virtual int writeAll(const void* buffer, int length);
    // At most ms milliseconds for input, then one read: the count, 0 when
    // nothing came (or only a cancel request), -1 on failure.
    virtual int readTimed(void* buffer, int length, int ms);
    // At most ms milliseconds for room, then one write; -1 on a cancel.
    virtual int writeTimed(const void* buffer, int length, int ms);
    // One read: the count, 0 at end of stream or without socket, -1 on failure.
    virtual int read(void* buffer, int length);
    // Exactly length bytes, or -1.
    virtual int readAll(void* buffer, int length);
    virtual bool close();
    virtual bool isAlive();
    virtual void getSocketIP(std::string& ip) = 0;
    virtual void getPeerIP(std::string& ip) = 0;

    bool isValid() const { return fd_ != INVALID_ID; }
    int getDescriptor() const { return fd_; }
    virtual void setDescriptor(int fd);
    void setSendBufferSize(int bytes);
    void setReceiveBufferSize(int bytes);

    // The line without its newline; its length, 0 on failure. A longer line
    // keeps its first size-1 bytes and is read up to its newline.
    int readLine(char* buffer, int size);
    bool writeStr(const char* text);

    // Releases a blocked transfer of another thread.
    void cancel();

    const std::string& getError() const { return error_; }
    const std::string& setError(int code);
    static void errorCodeText(int code, char* buffer, int size);
    static int mapErrno();

protected:
    // A text of our own where no errno says it well enough.
    void setErrorText(const std::string& text) { error_ = text; }
    // Takes the socket out of the object and closes it (no retry on EINTR).
    void dropSocket();
    void setBufferSize(int option, int bytes);
    // The cancel pipe's read (0) or write (1) end, made at the first call
    // from any thread; -1 when it cannot be made.
    int cancelPipeEnd(int end);

    // Tells the loop that watches the socket, if any, that the socket goes.
    void leaveWatch();

    int fd_;
    std::string error_;
    std::atomic<bool> cancel_;
    int cancelPipe_[2];
    std::once_flag cancelPipeMade_;

private:
    friend class rcAppContext;
    // The loop that watches fd_ (for its handler of serial watchSerial_).
    rcAppContext* watchedBy_ = nullptr;
    uint32_t watchSerial_ = 0;
};

}  // namespace Vennic
