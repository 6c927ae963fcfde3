/*
 * Serves frame and file commands to clients over TCP and, where it can be opened, a local socket
 * file, with one loop thread that owns the connections. Bytes received by a client collect in in_,
 * serve() parses and executes one command at a time, and replies pass through out_ to the socket
 * without blocking. Frame reads go to the frame cache's workers, whose replies come back through
 * handBack() into a locked list that servePass() empties. That pass also retries waiting reads,
 * checks time limits and frees closed clients. Writes and stream reads share the cache's fill
 * limit. VennicFrameServer runs the context on its own thread, and start() returns once that
 * thread has reported whether setup worked.
 */
#include "VennicFrameServer.h"
#include "VennicSessionLimits.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <new>

#include "VennicDaemonConfig.h"
#include "VennicDaemonInfo.h"
#include "VennicFrameChannel.h"
#include "VennicFrameClientAPI.h"
#include "VennicServerMessages.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/EnvVar.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoPeerIdentity.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

// Given to the TCP listener as both of its buffer size arguments when the context is built.
EnvVar<int> s_tcpBufSize{"PX_VENNIC_TCP_BUF_SIZE", 0};
RegEnvVar<int> s_regTcpBufSize(__FILE__, &s_tcpBufSize);
// Seconds; commandLimit() puts 10 in place of zero or a negative value, so a bad setting cannot
// make every command late at once.
EnvVar<int> s_requestTimeout{"PX_VENNIC_FRAME_IO_REQUEST_TIMEOUT", 10};
RegEnvVar<int> s_regRequestTimeout(__FILE__, &s_requestTimeout);

VennicLocalizedEntry invalidStreamId("VennicFrameServer:InvalidStreamId", "Invalid stream identifier");

using Clock = std::chrono::steady_clock;

// How long a whole command may take from its first byte, and how long a
// pushed file's data may pause.
Clock::duration commandLimit()
{
    int seconds = s_requestTimeout.getValue();
    return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// How long a reply may wait for its reader to take a byte.
const Clock::duration REPLY_IDLE = std::chrono::seconds(30);
// The smallest read asked of a socket, and also the size below which endTransfer() lets in_
// shrink.
const size_t RECV_CHUNK = 65536;
// The piece size of a pulled file. Four of them, 1 MiB, cap a single read of pushed or frame data.
const size_t PULL_CHUNK = 262144;
// The size of the one shared block of zeros that flush() sends repeatedly: a segment of 1000000
// zeros needs at least 16 sends and no memory of its own.
const size_t ZERO_CHUNK = 65536;

const char* const BUSY_QUEUE = "Frame server busy: too many requests for one frame";
// Answers a frame read that waited too long as well as a frame write or stream read that got no
// buffer.
const char* const BUSY_BUFFERS = "Frame server busy: frame buffers are full";

// The process's file-creation mask, read without changing it.
mode_t currentUmask()
{
    // umask() tells the old mask only by setting a new one, and the mask belongs to the whole
    // process, so a file created by another thread in between would get the wrong mode.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    // Used when the status file cannot be read or has no such line.
    return 022;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connected client. The loop reads what has come into the client's
// buffer and executes a command once all of it is there; replies go out as
// the connection takes them. While a reply is being written, or a frame
// read is with a worker or waits for a buffer, the next command is not
// executed, so replies keep the order of the commands.

class VennicFrameServerContext::Client : public CoIoHandler, public VennicFrameCacheClient {
public:
    // Takes ownership of the descriptor. The context is only borrowed; it deletes its clients
    // before it goes.
    Client(CoIoDescriptor* descriptor, const VennicFramePeer& peer, VennicFrameServerContext* context)
        : CoIoHandler(MASK_INPUT | MASK_EXCEPT), descriptor_(descriptor), peer_(peer), context_(context)
    {
    }
    ~Client() override { endTransfer(); }

    CoIoDescriptor* getDescriptor() override { return descriptor_.get(); }
    CoIoDescriptor* getSelectDescriptor() override { return descriptor_.get(); }
    bool handleInput() override;
    bool handleOutput() override;
    // Urgent data, a hang-up or an error ends the connection; the pass's
    // reap frees it.
    bool handleError() override
    {
        // reap() looks only at clients in the busy set, so a client that closes here has to be in
        // it to be freed.
        context_->busy(this);
        CO_MSG_WARNING("[fd:%d] Exceptional condition on a frame connection; connection closed.",
                       descriptor_->getDescriptor());
        close();
        return false;
    }

    // Executes what can be executed now; false when the connection ended.
    bool serve();
    // The loop's clocks: a command past its limit, a reply nobody takes, a
    // frame read that waited too long for a buffer. True while a clock runs.
    bool checkClocks(Clock::time_point now);
    // A frame read waiting for a buffer is tried again.
    void retryRead();
    // The reply a worker handed over is queued for writing.
    void takeReply(VennicFrameReply reply);

    // The descriptor's validity is the only record of a closed connection; there is no separate
    // flag to keep in step.
    bool closed() const { return !descriptor_->isValid(); }
    void close()
    {
        // Removes an unfinished push and gives back the fill share, but leaves out_ alone: a
        // pinned frame buffer is released when the client is deleted or by dropOutput().
        endTransfer();
        descriptor_->close();
    }
    // While this is true a worker still has the client's pointer, so even a closed client must not
    // be deleted.
    bool held() const { return held_; }
    bool watched = false;  // registered with the loop
    uint64_t order = 0;    // of arrival among the context's clients
    // Drops every reply not yet written (the pinned frame buffers with them).
    void dropOutput() { out_.clear(); }

    // VennicFrameCacheClient
    int descriptorNumber() const override { return descriptor_->getDescriptor(); }
    void suspend() override
    {
        // Cleared only by takeReply(), so serve() executes nothing for this client in the
        // meantime.
        held_ = true;
        context_->unwatch(this);
    }
    // Runs on the worker's thread and therefore changes no field of the client; the reply crosses
    // over through the context's locked list.
    void deliver(VennicFrameReply reply) override { context_->handBack(this, std::move(reply)); }

private:
    // INCOMPLETE leaves in_ untouched so that parsing can start over when more has come; BAD ends
    // the connection.
    enum class Parse { INCOMPLETE, COMPLETE, BAD };
    // Says what the front of in_ holds: a command, a written frame's bytes or a pushed file's
    // bytes. During PULL nothing is taken from in_ until the file is out.
    enum class State { COMMAND, PAYLOAD, PUSH, PULL };
    // Bytes to write: owned text, borrowed bytes kept alive by keep, or zeros.
    struct Segment {
        std::string owned;
        // When set, it is sent in place of owned. The memory must outlive the segment, either
        // through keep or, for a pulled file, because the client holds pullBuffer_.
        const char* data = nullptr;
        size_t size = 0;
        bool zeros = false;
        std::shared_ptr<void> keep;
    };

    bool fail();
    long tokenEnd(size_t from, size_t capacity) const;
    Parse parse(size_t& used);
    Parse refuse(const char* what, long long value);
    bool execute();
    bool flush();
    void queueBytes(const void* data, size_t count);
    void queueZeros(size_t count);
    void writeInt(long long value);
    void writeString(const char* text);
    void busyReply(const char* text, bool noAck);
    // A string reply; the command is done.
    bool reply(const std::string& text)
    {
        // An empty text still sends its NUL, which the client reads as success. The true result
        // means that the connection goes on, not that the command worked.
        writeString(text.c_str());
        return true;
    }
    void endTransfer();

    bool readFrame(bool noAck);
    void tryRead();
    bool writeFrame();
    bool payloadArrived();
    bool readAhead(bool withParams, bool redirect);
    bool pullFile();
    bool pullMore();
    bool pushFile();
    bool pushArrived();
    bool finishPush();
    bool readStream();
    bool invalidateCache();
    bool filePath(bool push, std::string& path, std::string& error);

    std::unique_ptr<CoIoDescriptor> descriptor_;
    VennicFramePeer peer_;
    VennicFrameServerContext* context_;

    // May hold the start of later commands too, when a client sends several without waiting for
    // replies.
    std::string in_;          // bytes read and not yet taken by a command
    bool open_ = false;       // a command has begun in in_
    Clock::time_point since_;  // its first byte
    State state_ = State::COMMAND;
    bool held_ = false;       // a worker has the frame read
    bool waiting_ = false;    // the frame read waits for a buffer
    bool noAck_ = false;
    Clock::time_point waitSince_;
    // In the order of the commands; serve() takes up the next step only when this is empty.
    std::deque<Segment> out_;
    size_t sent_ = 0;  // of out_.front()
    Clock::time_point lastSent_;

    // A frame being written: its bytes so far, or discarded when it could
    // not be taken.
    std::unique_ptr<char[]> payload_;
    // Counts discarded bytes as well, so the end of the frame is found even when there is no
    // buffer.
    size_t payloadFill_ = 0;
    // What was really taken from the fill limit, 0 when it was refused, so that endTransfer()
    // gives back that amount and no more.
    long long payloadTaken_ = 0;
    // A whole-file transfer.
    int fileFd_ = -1;
    std::unique_ptr<char[]> pullBuffer_;
    // pushPath_ also names the pulled file in messages. A non-empty pushTemp_ marks a temporary
    // file that endTransfer() must remove. transferError_ keeps the first failure, as no further
    // read or write is tried after it.
    std::string pushPath_, pushTemp_, transferError_;
    // For a push, the bytes still to come from the client; for a pull, the bytes not yet queued
    // for it.
    unsigned long long left_ = 0;
    Clock::time_point lastByte_;

    VennicFrameInterface::Method method_ = VennicFrameInterface::Unknown;
    char name_[VennicFrameLimits::NAME_CAPACITY] = {};
    std::vector<char> params_;
    // parse() checks its range by method before any command casts it or allocates by it.
    long long first_ = 0;   // size, chunk size, file size or buffer size
    long long second_ = 0;  // parameter size
    long long start_ = 0, elementSize_ = 0, count_ = 0;
};

// Always returns false, so a caller can end the connection with "return fail()". What the socket
// does not take at once is lost.
bool VennicFrameServerContext::Client::fail()
{
    // A last reply (the reason of a refusal) goes out when it can at once.
    flush();
    close();
    return false;
}

bool VennicFrameServerContext::Client::handleInput()
{
    context_->busy(this);
    // A command comes in small reads; a file's or a frame's bytes in big ones.
    size_t want = RECV_CHUNK;
    // With 3 MiB left this asks for 1 MiB; with 10 bytes left the minimum below raises it to
    // 65536, and whatever follows the file stays in in_ as the next command.
    if (state_ == State::PUSH) want = static_cast<size_t>(std::min<unsigned long long>(left_, PULL_CHUNK * 4));
    if (state_ == State::PAYLOAD) want = std::min(static_cast<size_t>(first_) - payloadFill_, PULL_CHUNK * 4);
    want = std::max(want, RECV_CHUNK);
    size_t had = in_.size();
    // recv writes straight into the string: it is grown by want first and cut back to what really
    // came, which on an error or end of stream is its old length.
    in_.resize(had + want);
    // One thread serves all the connections, so a read must not block even if the readiness report
    // turns out to be stale.
    ssize_t r = ::recv(descriptor_->getDescriptor(), &in_[had], want, MSG_DONTWAIT);
    in_.resize(had + static_cast<size_t>(r > 0 ? r : 0));
    if (r < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
        CO_MSG_ERROR("Cannot read from socket: %s", std::strerror(errno));
        return fail();
    }
    // want is at least RECV_CHUNK, so a zero result can only mean the end of the stream, not an
    // empty request.
    if (r == 0) {
        // The end of the stream between commands is how a client leaves.
        if (open_ || state_ != State::COMMAND || !in_.empty())
            CO_MSG_ERROR("Cannot read from socket: %s", "end of stream");
        return fail();
    }
    // Restarts the pause clock of a push, which measures the gap between arrivals and not the
    // whole transfer.
    lastByte_ = Clock::now();
    return serve();
}

bool VennicFrameServerContext::Client::handleOutput()
{
    context_->busy(this);
    if (!flush()) return fail();
    // Commands already read into in_ raise no further input event, so they have to be taken up
    // here once the reply is out. A pull queues its next piece the same way.
    return serve();
}

// Returns true both when everything is written and when the socket is full, so callers look at
// out_ to tell these apart. False means the connection failed.
bool VennicFrameServerContext::Client::flush()
{
    int fd = descriptor_->getDescriptor();
    while (!out_.empty()) {
        Segment& s = out_.front();
        const char* p;
        // sent_ counts within the front segment only and carries over between calls, so a partly
        // sent reply resumes at the right byte.
        size_t n = s.size - sent_;
        if (s.zeros) {
            static const std::vector<char> zeros(ZERO_CHUNK, '\0');
            p = zeros.data();
            n = std::min(n, ZERO_CHUNK);
        } else {
            p = (s.data != nullptr ? s.data : s.owned.data()) + sent_;
        }
        // An empty segment skips send and is popped just below. MSG_NOSIGNAL turns a vanished
        // reader into an EPIPE error; without it SIGPIPE would by default end the whole process.
        ssize_t w = n == 0 ? 0 : ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            CO_MSG_ERROR("Unable to write %zu bytes: %s", s.size - sent_, std::strerror(errno));
            return false;
        }
        sent_ += static_cast<size_t>(w);
        // Progress restarts the reply clock, so a slow reader is kept as long as it goes on taking
        // bytes.
        lastSent_ = Clock::now();
        if (sent_ == s.size) {
            out_.pop_front();
            sent_ = 0;
        }
    }
    return true;
}

void VennicFrameServerContext::Client::queueBytes(const void* data, size_t count)
{
    // The clock starts with the first segment of an idle connection. Without this, a reply queued
    // 40 s after the last one would already be past the 30 s limit. When output is pending the
    // clock must not be restarted.
    if (out_.empty()) lastSent_ = Clock::now();
    Segment s;
    // Copies the bytes, so the caller's buffer may go at once. Large frames are queued as borrowed
    // segments instead.
    s.owned.assign(static_cast<const char*>(data), count);
    s.size = count;
    out_.push_back(std::move(s));
}

void VennicFrameServerContext::Client::queueZeros(size_t count)
{
    if (count == 0) return;
    if (out_.empty()) lastSent_ = Clock::now();
    Segment s;
    // Only the count is stored; flush() supplies the bytes.
    s.size = count;
    s.zeros = true;
    out_.push_back(std::move(s));
}

void VennicFrameServerContext::Client::writeInt(long long value)
{
    // Numbers travel as decimal text with a NUL: 42 goes out as three bytes.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%lld", value);
    queueBytes(text, static_cast<size_t>(n) + 1);
}

void VennicFrameServerContext::Client::writeString(const char* text)
{
    queueBytes(text, std::strlen(text) + 1);
}

// A frame read's answer in the form the client reads: the text, then zeros
// for the frame (with a fast read, the error prefix and the text inside it).
void VennicFrameServerContext::Client::busyReply(const char* text, bool noAck)
{
    CO_MSG_WARNING("%s: %s", text, name_);
    size_t want = static_cast<size_t>(first_);
    if (noAck) {
        std::string head = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + text;
        // A fast read's client expects exactly first_ bytes. For a frame of 100, prefix and text
        // of 60 bytes go out with a NUL and 39 zeros, while 150 bytes are cut to 99 plus the NUL.
        if (head.size() + 1 > want) head.resize(want > 0 ? want - 1 : 0);
        head.push_back('\0');
        queueBytes(head.data(), head.size());
        queueZeros(want - head.size());
        return;
    }
    writeString(text);
    queueZeros(want);
}

void VennicFrameServerContext::Client::takeReply(VennicFrameReply reply)
{
    // Runs on the loop's thread, from servePass(). From here on the client may execute commands
    // again, and may be deleted once it is closed.
    held_ = false;
    size_t want = reply.size;
    if (!reply.error.empty()) {
        std::string head;
        if (reply.noAck) {
            head = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + reply.error;
            // Keeps room for the NUL, so that the text never pushes a fast reply beyond the
            // frame's size.
            if (head.size() + 1 > want) head.resize(want > 0 ? want - 1 : 0);
        } else {
            head = reply.error;
        }
        head.push_back('\0');
        queueBytes(head.data(), head.size());
        // An acknowledged read gets its full frame of zeros after the text; a fast read's text has
        // already used up part of the frame.
        queueZeros(reply.noAck ? (want > head.size() ? want - head.size() : 0) : want);
        return;
    }
    // The empty string is the acknowledgement. A fast read leaves it out, and its reply is the
    // frame's bytes alone.
    if (!reply.noAck) writeString("");
    if (out_.empty()) lastSent_ = Clock::now();
    Segment s;
    s.data = reply.data;
    s.size = want;
    // The frame is sent from the cache's buffer without a copy. Popping the segment drops the pin,
    // after which the worker may fill that buffer again.
    s.keep = std::move(reply.pin);
    if (s.size > 0) out_.push_back(std::move(s));
}

// Carries the client as far as it can go without blocking: send pending output, then do one step
// of the current state, and repeat. Returns true when it has to wait for an event, a worker or a
// buffer, and false when the connection has ended.
bool VennicFrameServerContext::Client::serve()
{
    for (;;) {
        if (closed()) return false;
        if (held_ || waiting_) return true;
        if (!flush()) return fail();
        if (!out_.empty()) {
            // Input is not watched while a reply is pending, so a client that sends commands
            // without reading the answers cannot make in_ grow.
            setMask(MASK_OUTPUT | MASK_EXCEPT);
            return true;
        }
        setMask(MASK_INPUT | MASK_EXCEPT);
        bool ok = true;
        switch (state_) {
        case State::PULL:
            // Queues one piece, which the next round sends, so a large file occupies no more than
            // one piece of memory at a time.
            ok = pullMore();
            break;
        case State::PAYLOAD:
            if (!payloadArrived()) return true;
            ok = writeFrame();
            break;
        case State::PUSH:
            if (!pushArrived()) return true;
            ok = finishPush();
            break;
        case State::COMMAND: {
            if (in_.empty()) {
                open_ = false;
                return true;
            }
            // Only the first byte sets the clock. More bytes of the same command do not extend it,
            // and a frame write's data is still measured from this moment.
            if (!open_) {
                open_ = true;
                since_ = Clock::now();
            }
            size_t used = 0;
            Parse p = parse(used);
            // The bytes stay in in_, and parsing starts again from the first of them after the
            // next read.
            if (p == Parse::INCOMPLETE) return true;
            if (p == Parse::BAD) return fail();
            // Has to come before execute(): frame or file data that arrived with the command must
            // then stand at the very front of in_, where payloadArrived() and pushArrived() expect
            // it.
            in_.erase(0, used);
            if (in_.empty()) in_.shrink_to_fit();
            open_ = false;
            ok = execute();
            break;
        }
        }
        if (!ok) return fail();
    }
}

// Also ends or answers what is overdue. A false result tells servePass() that no clock runs,
// either because the client is idle or with a worker, or because it was closed.
bool VennicFrameServerContext::Client::checkClocks(Clock::time_point now)
{
    if (closed() || held_) return false;
    if (waiting_) {
        if (now - waitSince_ < commandLimit()) return true;
        // Cleared first, because serve() does nothing while it is set. The client gets its busy
        // answer and stays connected, and commands already in in_ are then executed.
        waiting_ = false;
        busyReply(BUSY_BUFFERS, noAck_);
        context_->watch(this);
        if (!serve()) context_->unwatch(this);
        return !closed();
    }
    // A pending reply is judged before the other clocks, since the client's input is not being
    // read while it is there.
    if (!out_.empty()) {
        if (now - lastSent_ < REPLY_IDLE) return true;
        CO_MSG_ERROR("Unable to write %zu bytes: %s", out_.front().size - sent_, std::strerror(ETIMEDOUT));
    } else if (state_ == State::PUSH) {
        // Measured from the last arrival, so a large file may take as long as it needs if its data
        // keeps coming.
        if (now - lastByte_ < commandLimit()) return true;
        CO_MSG_ERROR("Push of '%s' broken off with %llu bytes missing: %s; the file is kept as it was",
                     pushPath_.c_str(), left_, std::strerror(ETIMEDOUT));
    } else if (open_ || state_ == State::PAYLOAD) {
        // open_ is already false while a frame's data is awaited, hence the second condition;
        // since_ still holds the time of the command's first byte.
        if (now - since_ < commandLimit()) return true;
        char detail[96];
        std::snprintf(detail, sizeof detail, "%s (fd %d, %lld s)", peer_.address.c_str(),
                      descriptor_->getDescriptor(),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(commandLimit()).count()));
        // Noted here and written out by the flush() in servePass(), so many timeouts at once do
        // not each need a log line.
        context_->incomplete_.note(detail);
    } else {
        return false;
    }
    close();
    context_->unwatch(this);
    return false;
}

// The index of the NUL that ends a token starting at from: -1 while it has
// not come, -2 when capacity bytes came without one.
long VennicFrameServerContext::Client::tokenEnd(size_t from, size_t capacity) const
{
    // With a capacity of 8, seven characters and a NUL give index 7, eight characters without a
    // NUL give -2, and five give -1 because the NUL may still come.
    size_t end = std::min(in_.size(), from + capacity);
    const void* nul = std::memchr(in_.data() + from, '\0', end > from ? end - from : 0);
    if (nul != nullptr) return static_cast<const char*>(nul) - in_.data();
    return in_.size() >= from + capacity ? -2 : -1;
}

// Starts from the front of in_ each time and may overwrite the command fields before it finds the
// command incomplete. That does no harm, as no command is in progress when it is called; used is
// set only on COMPLETE.
VennicFrameServerContext::Client::Parse VennicFrameServerContext::Client::parse(size_t& used)
{
    using M = VennicFrameInterface;
    size_t pos = 0;
    // The next token into out (capacity with its NUL); over-long is BAD.
    auto token = [&](char* out, size_t capacity, Parse& result) {
        long end = tokenEnd(pos, capacity);
        if (end < 0) {
            if (end == -2) CO_MSG_ERROR("Invalid frame server command received.");
            result = end == -2 ? Parse::BAD : Parse::INCOMPLETE;
            return false;
        }
        std::memcpy(out, in_.data() + pos, static_cast<size_t>(end) - pos + 1);
        pos = static_cast<size_t>(end) + 1;
        return true;
    };
    auto number = [&](long long& value, Parse& result) {
        char text[VennicFrameLimits::INT_CAPACITY];
        if (!token(text, sizeof text, result)) {
            if (result == Parse::BAD) CO_MSG_ERROR("Unable to read integer from input stream.");
            return false;
        }
        errno = 0;
        value = std::strtoll(text, nullptr, 10);
        // A number beyond 64 bits cannot be shown in the refusal, so 0 is given in its place.
        if (errno == ERANGE) {
            result = refuse("integer", 0);
            return false;
        }
        return true;
    };
    Parse result = Parse::COMPLETE;
    char method[VennicFrameLimits::METHOD_CAPACITY];
    if (!token(method, sizeof method, result)) return result;
    method_ = M::getMethod(method);
    if (method_ == M::Unknown) {
        CO_MSG_ERROR("Unknown frame server command '%s'", method);
        return Parse::BAD;
    }
    // These two consist of the method name alone; the others carry at least a name and one number.
    if (method_ != M::InvalidateCache && method_ != M::NoOp) {
        if (!token(name_, sizeof name_, result)) return result;
        if (!number(first_, result)) return result;
        bool params = method_ == M::ReadFrameParams || method_ == M::ReadAheadParams ||
                      method_ == M::ReadFrameParamsNoAck || method_ == M::ReadAheadRedirect;
        // Must be reset: a value left from the command before would make this one wait for
        // parameter bytes that never come.
        second_ = 0;
        if (params && !number(second_, result)) return result;
        if (method_ == M::ReadStream &&
            !(number(start_, result) && number(elementSize_, result) && number(count_, result)))
            return result;
        switch (method_) {
        case M::PullFile:
            if (first_ < 1 || first_ > VennicFrameLimits::MAX_CHUNK) return refuse("chunk size", first_);
            break;
        case M::PushFile:
            // Zero is allowed and makes an empty file, unlike a frame size, which must be at least
            // 1.
            if (first_ < 0) return refuse("file size", first_);
            break;
        default:
            if (first_ < 1 || first_ > VennicFrameLimits::MAX_FRAME) return refuse("size", first_);
            break;
        }
        if (params) {
            // A frame read with parameters carries at least one byte of them.
            long long least = method_ == M::ReadFrameParams || method_ == M::ReadFrameParamsNoAck ? 1 : 0;
            if (second_ < least || second_ > VennicFrameLimits::MAX_PARAMS)
                return refuse("parameter size", second_);
        }
        if (method_ == M::ReadStream) {
            // start_ and count_ are kept to 32 bits because readStream() passes them on as int. A
            // negative start is let through.
            if (start_ < INT32_MIN || start_ > INT32_MAX) return refuse("stream start", start_);
            if (elementSize_ < 0 || elementSize_ > VennicFrameLimits::MAX_FRAME)
                return refuse("element size", elementSize_);
            if (count_ < 0 || count_ > INT32_MAX) return refuse("element count", count_);
        }
        // The parameter bytes belong to the command.
        size_t paramBytes = static_cast<size_t>(second_);
        // pos never passes the end of in_, so the subtraction cannot wrap. A command whose
        // parameters are only partly there is treated like one cut off in its text.
        if (in_.size() - pos < paramBytes) return Parse::INCOMPLETE;
        params_.assign(in_.data() + pos, in_.data() + pos + paramBytes);
        pos += paramBytes;
    }
    used = pos;
    return Parse::COMPLETE;
}

// Answers the refusal; the connection then closes.
VennicFrameServerContext::Client::Parse VennicFrameServerContext::Client::refuse(const char* what, long long value)
{
    // Only queues the text; it is fail(), called by serve() on BAD, that tries to send it.
    char text[160];
    std::snprintf(text, sizeof text, "Invalid %s %lld in frame server command \"%s\"", what, value,
                  VennicFrameInterface::getMethodName(method_));
    CO_MSG_ERROR("%s", text);
    writeString(text);
    return Parse::BAD;
}

// True means the connection goes on, even if the command was answered with an error. An exception
// that gets this far closes it, as it is not known how much of a reply was queued.
bool VennicFrameServerContext::Client::execute()
{
    using M = VennicFrameInterface;
    try {
        switch (method_) {
        case M::ReadFrame:
        case M::ReadFrameParams: return readFrame(false);
        case M::ReadFrameNoAck:
        case M::ReadFrameParamsNoAck: return readFrame(true);
        case M::WriteFrame: {
            // The frame's bytes follow the command and belong to it.
            state_ = State::PAYLOAD;
            payloadFill_ = 0;
            // When the limit refuses the frame or the allocation fails, payload_ stays null. The
            // data is still read and dropped, since otherwise it would be parsed as commands;
            // writeFrame() then answers busy.
            payloadTaken_ = context_->cache().fillLimit().take(first_) ? first_ : 0;
            if (payloadTaken_ > 0) payload_.reset(new (std::nothrow) char[static_cast<size_t>(first_)]);
            return true;
        }
        case M::ReadAhead: return readAhead(false, false);
        case M::ReadAheadParams: return readAhead(true, false);
        case M::ReadAheadRedirect: return readAhead(true, true);
        // Sends no reply at all.
        case M::NoOp: return true;
        case M::PullFile: return pullFile();
        case M::PushFile: return pushFile();
        case M::ReadStream: return readStream();
        case M::InvalidateCache: return invalidateCache();
        default: return false;
        }
    } catch (const std::exception& e) {
        CO_MSG_ERROR("%s", e.what());
    } catch (...) {
        CO_MSG_ERROR("Unknown error");
    }
    return false;
}

// Can be called any number of times, since each resource is marked as gone once it is released. It
// runs at the end of a transfer, on close and on destruction.
void VennicFrameServerContext::Client::endTransfer()
{
    if (fileFd_ >= 0) ::close(fileFd_);
    fileFd_ = -1;
    // After a successful push the name has been cleared, so only an unfinished or failed one is
    // removed.
    if (!pushTemp_.empty()) ::unlink(pushTemp_.c_str());
    pushTemp_.clear();
    // Needs the cache, which is why the context closes its clients before it destroys the cache.
    // Giving bytes back can also wake the loop for reads that wait for room.
    if (payloadTaken_ > 0) context_->cache().fillLimit().give(payloadTaken_);
    payloadTaken_ = 0;
    payload_.reset();
    pullBuffer_.reset();
    // The big reads of the transfer leave no big buffer behind.
    if (in_.size() < RECV_CHUNK) in_.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// The commands.

bool VennicFrameServerContext::Client::readFrame(bool noAck)
{
    CO_MSG_DEBUG("Calling readFrame( %s, %lld, %lld)", name_, first_, second_);
    // Kept in the client because a retry or a timeout answers the read in a later pass.
    noAck_ = noAck;
    tryRead();
    if (waiting_) {
        // Set once, not on each retry, so repeated attempts do not prolong the wait.
        waitSince_ = Clock::now();
        context_->unwatch(this);
    }
    return true;
}

void VennicFrameServerContext::Client::retryRead()
{
    if (!waiting_ || closed()) return;
    tryRead();
    // Neither flag set means that the read was refused and its busy reply is queued, so the client
    // is watched again and the reply sent.
    if (waiting_ || held_) return;
    context_->watch(this);
    if (!serve()) context_->unwatch(this);
}

void VennicFrameServerContext::Client::tryRead()
{
    // The cache takes the parameters by a reference it may change; the copy keeps params_ whole
    // for another try.
    std::vector<char> params = params_;
    switch (context_->cache().readFrame(name_, static_cast<int>(first_), params, this, noAck_)) {
    case VennicFrameCache::QUEUED:
        waiting_ = false;
        CO_MSG_DEBUG("Done Calling readFrame( %s )", name_);
        break;
    case VennicFrameCache::WAIT:
        waiting_ = true;
        break;
    case VennicFrameCache::FULL:
        waiting_ = false;
        busyReply(BUSY_QUEUE, noAck_);
        break;
    }
}

// True once the frame's bytes are all in (or discarded).
bool VennicFrameServerContext::Client::payloadArrived()
{
    size_t want = static_cast<size_t>(first_) - payloadFill_;
    // Takes no more than the frame needs: with 100 bytes wanted, 80 there and 50 in in_, it takes
    // 20 and leaves 30 for the next command.
    size_t n = std::min(want, in_.size());
    if (payload_) std::memcpy(payload_.get() + payloadFill_, in_.data(), n);
    in_.erase(0, n);
    payloadFill_ += n;
    return payloadFill_ == static_cast<size_t>(first_);
}

bool VennicFrameServerContext::Client::writeFrame()
{
    state_ = State::COMMAND;
    std::string error;
    if (!payload_) {
        error = BUSY_BUFFERS;
    } else {
        CO_MSG_DEBUG("Calling writeFrame( %s, %p, %lld )", name_, static_cast<void*>(payload_.get()), first_);
        try {
            // Runs on the loop's thread, so the other connections are not served until it returns.
            context_->instance()->writeFrame(name_, payload_.get(), static_cast<int>(first_));
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "Unknown error";
        }
    }
    // Frees the buffer and its fill share before the reply is queued, so a slow reader of the
    // reply does not keep them.
    endTransfer();
    if (!error.empty()) CO_MSG_WARNING("%s", error.c_str());
    writeString(error.c_str());
    return true;
}

// A plain read-ahead gets no reply. A redirected one gets the length and text of the daemon that
// took it, or the number 0 when the read-ahead is to be done here.
bool VennicFrameServerContext::Client::readAhead(bool withParams, bool redirect)
{
    CO_MSG_DEBUG("Calling readAhead( %s, %lld, %lld)", name_, first_, second_);
    if (!withParams) params_.clear();
    std::vector<char>& params = params_;
    if (redirect) {
        std::string text;
        bool redirected = false;
        try {
            VennicServerInfo target;
            if (context_->instance()->readAhead(name_, params.empty() ? nullptr : params.data(),
                                                static_cast<int>(params.size()), target)) {
                // One connection per target daemon, kept for the next redirection.
                VennicRedirectionsCache::Entry record;
                record.info = target.getDaemonInfo();
                const VennicDaemonInfo& d = record.info;
                VennicFrameClientAPI client(context_->redirections().connectionFor(record), d);
                CO_MSG_DEBUG("Redirecting readAhead( %s, %lld ) to '%s:%d'", name_, first_, d.getHostName(),
                             d.getFramePort());
                // The target may itself redirect; the client is then told the daemon that the
                // target named instead of the target.
                bool further = false;
                VennicDaemonInfo next;
                client.readAhead(VennicFrameId(name_), params.empty() ? nullptr : params.data(),
                                 static_cast<unsigned>(params.size()), static_cast<long>(first_), further, next);
                std::unique_ptr<rcAttrStream> stream((further ? next : d).toStream());
                text = stream->str();
                // Set last, and nothing is queued for the client before it, so a failure at any
                // earlier step leads to the single answer 0 and a local read-ahead.
                redirected = true;
            }
        } catch (const std::exception& e) {
            CO_MSG_WARNING("Read-ahead redirection of %s failed: %s", name_, e.what());
        } catch (...) {
            CO_MSG_WARNING("Read-ahead redirection of %s failed: %s", name_, "Unknown error");
        }
        if (redirected) {
            writeInt(static_cast<long long>(text.size()));
            queueBytes(text.data(), text.size());
            return true;
        }
        writeInt(0);
    }
    try {
        context_->cache().startReadAhead(name_, static_cast<int>(first_), params);
    } catch (...) {
        // A read-ahead is a hint; failing it changes nothing for the client.
    }
    return true;
}

bool VennicFrameServerContext::Client::filePath(bool push, std::string& path, std::string& error)
{
    // A copy, so that the push flag applies to this request only and the stored peer stays as it
    // was at connect time.
    VennicFramePeer peer = peer_;
    peer.push = push;
    try {
        VennicStr p = context_->instance()->getFilePath(name_, peer);
        path = p.c_str();
        // An empty path without an exception also counts as a refusal, with the localized text as
        // its reason.
        if (path.empty()) error = invalidStreamId.text();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    if (!error.empty()) CO_MSG_WARNING("%s of '%s' refused: %s", push ? "Push" : "Pull", name_, error.c_str());
    return error.empty();
}

bool VennicFrameServerContext::Client::pushFile()
{
    CO_MSG_DEBUG("Calling pushFile( %s, %lld )", name_, first_);
    std::string path, error;
    // On a refusal the state remains COMMAND, so the client must send the file's data only after
    // it has read the empty string; bytes sent anyway would be parsed as commands.
    if (!filePath(true, path, error)) return reply(error);
    // The data goes into a temporary file beside the target, which replaces
    // the target only after the last byte was written cleanly.
    std::string temp = path + ".XXXXXX";
    // The same directory is needed because rename() cannot move a file to another file system. The
    // X characters are replaced in temp, which therefore holds the real name afterwards.
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        CO_MSG_ERROR("Unable to open file '%s' for writing: %s", path.c_str(), error.c_str());
        return reply(error);
    }
    struct stat st;
    // mkostemp() creates the file with mode 0600. An existing target's permission bits are carried
    // over; a new file gets 0666 less the mask, so 022 gives 0644.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    if (::fchmod(fd, mode) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return reply(error);
    }
    writeString("");
    fileFd_ = fd;
    pushPath_ = path;
    pushTemp_ = temp;
    transferError_.clear();
    left_ = static_cast<unsigned long long>(first_);
    lastByte_ = Clock::now();
    state_ = State::PUSH;
    return true;
}

// Writes what has come of the pushed data; true once all of it came.
bool VennicFrameServerContext::Client::pushArrived()
{
    size_t n = static_cast<size_t>(std::min<unsigned long long>(left_, in_.size()));
    // After a write error the loop is skipped, yet the data is still taken from in_ and counted,
    // so the stream stays in step and the client gets the error after its last byte.
    for (size_t done = 0; transferError_.empty() && done < n;) {
        ssize_t w = ::write(fileFd_, in_.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes is treated as an error, since retrying it could go on for ever.
        if (w <= 0) {
            transferError_ = std::strerror(w < 0 ? errno : EIO);
            CO_MSG_ERROR("Unable to write file '%s': %s", pushPath_.c_str(), transferError_.c_str());
        } else {
            done += static_cast<size_t>(w);
        }
    }
    in_.erase(0, n);
    left_ -= n;
    return left_ == 0;
}

bool VennicFrameServerContext::Client::finishPush()
{
    state_ = State::COMMAND;
    std::string error = transferError_;
    // The file is closed even after an error. A failure of close() counts as well, because some
    // file systems report a failed write only then, and the target must not be replaced by such a
    // file.
    if (::close(fileFd_) != 0 && error.empty()) error = std::strerror(errno);
    fileFd_ = -1;
    if (error.empty() && ::rename(pushTemp_.c_str(), pushPath_.c_str()) != 0) {
        error = std::strerror(errno);
        CO_MSG_ERROR("Unable to replace file '%s': %s", pushPath_.c_str(), error.c_str());
    }
    // Once renamed, the temporary name no longer belongs to this push. If it is still set,
    // endTransfer() removes the file and the target stays as it was.
    if (error.empty()) pushTemp_.clear();
    endTransfer();
    writeString(error.c_str());
    return true;
}

bool VennicFrameServerContext::Client::pullFile()
{
    CO_MSG_DEBUG("Calling pullFile( %s, %lld )", name_, first_);
    std::string path, error;
    // A failed pull is shaped like an empty file, size 0 followed by a final string; only the text
    // in that string tells them apart.
    auto fail = [&](const std::string& text) {
        writeInt(0);
        return reply(text);
    };
    if (!filePath(false, path, error)) return fail(error);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The size is announced before the data, which makes sense only for a regular file, not for a
    // directory or a pipe.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? std::strerror(errno) : "Not a regular file";
        if (fd >= 0) ::close(fd);
        CO_MSG_ERROR("Unable to open file '%s' for reading: %s", path.c_str(), error.c_str());
        return fail(error);
    }
    fileFd_ = fd;
    pushPath_ = path;
    transferError_.clear();
    // Fixed here: data appended to the file later is not sent, and missing data is made up with
    // zeros.
    left_ = static_cast<unsigned long long>(st.st_size);
    writeInt(static_cast<long long>(left_));
    state_ = State::PULL;
    return true;
}

// The next piece of a pulled file, once the one before is written; after
// the last, the final reply.
bool VennicFrameServerContext::Client::pullMore()
{
    // Reached only after the last piece has been written, so pullBuffer_ can be freed. An empty
    // file comes here at once and gets its final string right after the size.
    if (left_ == 0) {
        state_ = State::COMMAND;
        std::string error = transferError_;
        endTransfer();
        writeString(error.c_str());
        return true;
    }
    // A file of 600000 bytes goes out as two pieces of 262144 and one of 75712.
    size_t n = static_cast<size_t>(std::min<unsigned long long>(left_, PULL_CHUNK));
    // One piece is out at a time: its buffer serves the next one too.
    if (!pullBuffer_) pullBuffer_.reset(new char[PULL_CHUNK]);
    size_t got = 0;
    // After the first error nothing more is read; the remaining pieces are zeros, because the
    // client was promised the full size. The error follows in the final string.
    while (transferError_.empty() && got < n) {
        ssize_t r = ::read(fileFd_, pullBuffer_.get() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            transferError_ = r < 0 ? std::strerror(errno) : "File shrank while it was read";
            CO_MSG_ERROR("Unable to read file '%s': %s", pushPath_.c_str(), transferError_.c_str());
        } else {
            got += static_cast<size_t>(r);
        }
    }
    // Exactly size bytes follow the size; what could not be read is zeros.
    if (got < n) std::memset(pullBuffer_.get() + got, 0, n - got);
    if (out_.empty()) lastSent_ = Clock::now();
    Segment s;
    // Borrowed without keep: pullBuffer_ is freed only by endTransfer(), and it is not refilled
    // before this segment has been written.
    s.data = pullBuffer_.get();
    s.size = n;
    out_.push_back(std::move(s));
    left_ -= n;
    return true;
}

bool VennicFrameServerContext::Client::readStream()
{
    CO_MSG_DEBUG("Calling readStream( %s, %lld, %lld, %lld, %lld )", name_, first_, start_, elementSize_, count_);
    VennicFrameFillLimit& fill = context_->cache().fillLimit();
    std::shared_ptr<char> buffer;
    if (fill.take(first_)) {
        long long taken = first_;
        buffer.reset(new (std::nothrow) char[static_cast<size_t>(first_)], [&fill, taken](char* b) {
            delete[] b;
            fill.give(taken);
        });
        if (!buffer) fill.give(taken);
    }
    // Answered at once, unlike a frame read, which is put in a queue of waiting reads. The reply
    // is the text alone, with no count and no data after it.
    if (!buffer) {
        CO_MSG_WARNING("%s: %s", BUSY_BUFFERS, name_);
        writeString(BUSY_BUFFERS);
        return true;
    }
    // Goes in as the number of elements asked for and comes back as the number read.
    int count = static_cast<int>(count_);
    std::string error;
    try {
        context_->instance()->readStream(name_, buffer.get(), static_cast<int>(first_), static_cast<int>(start_),
                                         static_cast<int>(elementSize_), &count);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    // Multiplied in 64 bits, as the product of two accepted values may not fit an int.
    long long bytes = static_cast<long long>(count) * elementSize_;
    // The count now comes from the instance, so it is checked again before it decides how much is
    // sent: 300 elements of 4 bytes are 1200 and would run past a buffer of 1024.
    if (error.empty() && (count < 0 || bytes > first_)) {
        error = "Stream read returned more data than its buffer holds";
        CO_MSG_ERROR("%s: %s (%d elements of %lld bytes, buffer %lld)", error.c_str(), name_, count, elementSize_,
                     first_);
    }
    if (!error.empty()) return reply(error);
    writeString("");
    writeInt(count);
    // The buffer, and its share of the fill limit, stay until it is written.
    Segment s;
    s.data = buffer.get();
    s.size = static_cast<size_t>(bytes);
    s.keep = buffer;
    if (s.size > 0) out_.push_back(std::move(s));
    return true;
}

bool VennicFrameServerContext::Client::invalidateCache()
{
    CO_MSG_DEBUG("Calling invalidateCache()");
    // The frame cache is emptied first and does not depend on the instance's own invalidation,
    // whose error is what the client is told.
    context_->cache().invalidate();
    std::string error;
    try {
        context_->instance()->invalidateCache();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    writeString(error.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Listeners and the context.

bool VennicFrameServerContext::Handler::handleConnection(CoIoDescriptor* connection, bool socketFile)
{
    // From here the connection is either deleted or handed to a new Client; the return value is
    // true in both cases.
    VennicFramePeer peer;
    peer.road = socketFile ? VennicFramePeer::SOCKET_FILE : VennicFramePeer::TCP;
    connection->getPeerIP(peer.address);
    // An IPv4 peer of the dual-stack listener is named as IPv4.
    if (peer.address.compare(0, 7, "::ffff:") == 0 && peer.address.find('.') != std::string::npos)
        peer.address.erase(0, 7);
    pid_t peerPid = 0;
    if (socketFile) {
        gid_t gid = 0;
        peer.local = true;
        // The cast holds because only MsgQHandler passes socketFile as true, and its connections
        // are of this type.
        peer.uidKnown = static_cast<CoIoMsgQDescriptor*>(connection)->getPeerCredentials(peerPid, peer.uid, gid);
        // Room for a whole chunk of a pull or frame data at once (loopback
        // TCP grows its buffers by itself; local sockets keep the default).
        connection->setSendBufferSize(VennicFrameLimits::LOCAL_IO_CHUNK_SIZE);
    } else {
        const CoTcpPeer tcp = coTcpPeer(connection->getDescriptor());
        if (tcp.gone) {
            // Closed or reset before it was looked at: nobody to serve.
            VennicSessionLimits::peerGone("frame port", peer.address);
            delete connection;
            return true;
        }
        // The allowed-clients list is applied to TCP connections only.
        if (!context_->access_.allows(peer.address.c_str())) {
            VennicSessionLimits::notAllowed("frame port", peer.address);
            delete connection;
            return true;
        }
        peer.local = tcp.local;
        peer.uidKnown = tcp.uidKnown;
        if (tcp.uidKnown) peer.uid = tcp.uid;
    }
    // Frees closed clients now, so that their session tickets are given back before the newcomer
    // asks for one.
    context_->reap();
    gSessionShare::Ticket session;
    VennicSessionLimits::Peer who;
    who.socketFile = socketFile;
    who.local = peer.local;
    who.uidKnown = peer.uidKnown;
    who.uid = peer.uid;
    who.pid = peerPid;
    if (!VennicSessionLimits::admit(connection->getDescriptor(), who, session)) {
        // The number may already belong to a file opened by another thread, and deleting the
        // connection would otherwise close it a second time.
        connection->setDescriptor(CoIoDescriptor::INVALID_ID);  // closed by the refusal
        delete connection;
        return true;
    }
    if (peer.uidKnown) peer.userName = Vennic::coAccountName(peer.uid);
    auto* client = new Client(connection, peer, context_);
    context_->addClient(client, std::move(session));
    CO_MSG_DEBUG("New Frame Server Client on socket %d", connection->getDescriptor());
    return true;
}

VennicFrameServerContext::TCPHandler::TCPHandler(VennicFrameServerContext* context, int portMin, int portMax,
                                                 int bufSize)
    : CoIoTcpServerHandler(portMin, portMax, bufSize, bufSize), Handler(context)
{
}

bool VennicFrameServerContext::TCPHandler::handleConnection(CoIoTcpDescriptor* connection)
{
    return Handler::handleConnection(connection, false);
}

// Keeps the listener and deletes it in the destructor.
VennicFrameServerContext::MsgQHandler::MsgQHandler(VennicFrameServerContext* context,
                                                   CoIoMsgQServerDescriptor* listener)
    : CoIoMsgQServerHandler(listener), Handler(context), listener_(listener)
{
}

VennicFrameServerContext::MsgQHandler::~MsgQHandler()
{
    delete listener_;
}

bool VennicFrameServerContext::MsgQHandler::handleConnection(CoIoMsgQDescriptor* connection)
{
    return Handler::handleConnection(connection, true);
}

VennicFrameServerContext::VennicFrameServerContext(VennicDaemonInfo* info, VennicFrameServerAPI* instance,
                                                   int readAheadThreads, const std::atomic<bool>* stop)
    : instance_(instance), stop_(stop)
{
    int first = info->getFramePort();
    // A last port below the first one means a single port: 5000 and 0 give the range 5000 to 5000.
    int last = info->getLastFramePort() >= first ? info->getLastFramePort() : first;
    tcp_.reset(new TCPHandler(this, first, last, s_tcpBufSize.getValue()));
    CoIoTcpServerDescriptor& listener = tcp_->getListener();
    // Having no TCP port is fatal, while a local socket that cannot be opened is only logged
    // below.
    if (!listener.isValid()) {
        std::string error = listener.getError().empty() ? "no frame port available" : listener.getError();
        throw CoException(error.c_str(), __LINE__, __FILE__);
    }
    // The port really taken may be any in the range, so it is written back for others to read;
    // this happens before start() returns.
    info->setFramePort(listener.getPort());
    CO_MSG_DEBUG("Frame Server Handler listening on TCP port '%d'", listener.getPort());

    VennicStr path = info->getMsgQName();
    if (path.isEmpty()) {
        CO_MSG_ERROR("No local socket file for database '%s'; the frame channel is served over TCP only",
                     info->getDatabase());
    } else {
        auto* queue = new CoIoMsgQServerDescriptor(path.c_str(), 0777);
        if (!queue->isValid()) {
            CO_MSG_ERROR("Cannot listen on local socket file '%s': %s; the frame channel is served over TCP only",
                         path.c_str(), queue->getError().c_str());
            delete queue;
        } else {
            msgq_.reset(new MsgQHandler(this, queue));
            CO_MSG_DEBUG("Frame Server Handler listening Message Queue '%s'", path.c_str());
        }
    }
    std::string allowed = daemonConfig().getString("Security", "AllowedClients", "");
    // A list that cannot be parsed stops the server from starting, so it does not run with a rule
    // it did not understand.
    if (!access_.parse(allowed.c_str()))
        throw CoException(("Invalid [Security] AllowedClients '" + allowed + "'").c_str(), __LINE__, __FILE__);
    int fillMiB = daemonConfig().getInt("Security", "FrameBufferMiB", DEFAULT_FRAME_BUFFER_MIB);
    if (fillMiB < 1) {
        CO_MSG_ERROR("Invalid [Security] FrameBufferMiB %d: it must be at least 1; %d is used", fillMiB,
                     DEFAULT_FRAME_BUFFER_MIB);
        fillMiB = DEFAULT_FRAME_BUFFER_MIB;
    }
    // Widened before the shift: 2048 MiB in bytes no longer fits a 32-bit int.
    cache_.reset(new VennicFrameCache(instance, readAheadThreads, static_cast<long long>(fillMiB) << 20));
    // Bytes may be given back on any thread; this only wakes the loop, and the waiting reads are
    // retried on the loop's own thread.
    cache_->fillLimit().onGiven([this] { cancelCallIOHandler(); });
    // Comes last, because a connection needs access_ and cache_ to be ready.
    registerIOHandler(tcp_.get());
    if (msgq_) registerIOHandler(msgq_.get());
}

VennicFrameServerContext::~VennicFrameServerContext()
{
    adoptLoop();  // the loop's thread has stopped: this one ends it
    // The clients give back what they hold of the cache (pinned frames,
    // their share of the fill limit); then the workers go, which may still
    // hand replies over.
    cache_->shutdown();
    for (Client* c : clients_) {
        c->dropOutput();
        c->close();
    }
    // Must come before the clients are deleted, as the workers hold pointers to them. It comes
    // after their output is dropped, so that no reply still pins a buffer.
    cache_.reset();
    {
        std::lock_guard<std::mutex> g(backLock_);
        // Drops replies handed over too late to be written, along with their pins.
        back_.clear();
    }
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        unwatch(*it);
        delete *it;
    }
    clients_.clear();
    sessions_.clear();
    if (msgq_) unregisterIOHandler(msgq_.get());
    unregisterIOHandler(tcp_.get());
}

void VennicFrameServerContext::addClient(Client* client, gSessionShare::Ticket&& session)
{
    // Has to be set before busy(), which uses it as the key.
    client->order = ++arrivals_;
    busy(client);
    clients_.push_back(client);
    sessions_[client] = std::move(session);
    clientCount_ = clients_.size();
    watch(client);
}

void VennicFrameServerContext::watch(Client* client)
{
    // The flag makes repeated calls harmless, so callers need not know whether the client is
    // registered.
    if (client->watched) return;
    client->watched = true;
    registerIOHandler(client);
}

void VennicFrameServerContext::unwatch(Client* client)
{
    if (!client->watched) return;
    client->watched = false;
    unregisterIOHandler(client);
}

void VennicFrameServerContext::handlerDropped(CoIoHandler* io)
{
    // Apart from the two listeners only clients are registered, which makes the cast below valid.
    if (io == tcp_.get() || io == msgq_.get()) return;
    // The loop has already let go of the handler, so a later unwatch() must not unregister it
    // again.
    static_cast<Client*>(io)->watched = false;
    busy(static_cast<Client*>(io));
}

void VennicFrameServerContext::busy(Client* client)
{
    // A client that is already in the set stays as it is, so this can be called on every event.
    // The key keeps the set in order of arrival.
    busy_.emplace(client->order, client);
}

void VennicFrameServerContext::reap()
{
    for (auto it = busy_.begin(); it != busy_.end();) {
        Client* c = it->second;
        // A closed client that a worker still holds stays until its reply has come back through
        // handBack() and takeReply().
        if (!c->closed() || c->held()) {
            ++it;
            continue;
        }
        it = busy_.erase(it);
        // Unregistered before it is deleted, so the loop keeps no pointer to a freed client.
        unwatch(c);
        for (size_t i = clients_.size(); i-- > 0;) {
            if (clients_[i] != c) continue;
            clients_.erase(clients_.begin() + static_cast<long>(i));
            break;
        }
        sessions_.erase(c);
        delete c;
    }
    clientCount_ = clients_.size();
}

void VennicFrameServerContext::handBack(Client* client, VennicFrameReply reply)
{
    {
        // Called on worker threads. The client pointer is still good here, because a held client
        // is not reaped.
        std::lock_guard<std::mutex> g(backLock_);
        back_.emplace_back(client, std::move(reply));
    }
    // Wakes the loop after the reply is in the list, so the pass that follows finds it.
    cancelCallIOHandler();
}

void VennicFrameServerContext::servePass()
{
    callIOHandler(!clocksRun_, 1);
    std::vector<std::pair<Client*, VennicFrameReply>> back;
    {
        std::lock_guard<std::mutex> g(backLock_);
        // Taken out in one step, so the lock is not held while replies are written and workers can
        // go on handing over theirs.
        back.swap(back_);
    }
    for (auto& b : back) {
        Client* c = b.first;
        // A client with a worker was taken out of the busy set; it needs to be there again for its
        // reply clock and for reaping.
        busy(c);
        c->takeReply(std::move(b.second));
        watch(c);
        if (!c->serve()) unwatch(c);
    }
    // Frame reads waiting for a buffer, in the order they came; only the
    // clients that did something since they were last idle are looked at.
    auto now = std::chrono::steady_clock::now();
    // Worked out anew in each pass, for the callIOHandler() call of the next one.
    clocksRun_ = false;
    for (auto it = busy_.begin(); it != busy_.end();) {
        Client* c = it->second;
        c->retryRead();
        if (c->checkClocks(now)) {
            clocksRun_ = true;
            ++it;
        } else if (!c->closed() || c->held()) {
            it = busy_.erase(it);  // idle (or with a worker, which hands it back)
        } else {
            ++it;  // reaped below
        }
    }
    reap();
    // Floods of refused or timed-out connections: their count lines.
    incomplete_.flush();
    // Count lines that are still due keep the clock running, so they are written even if no client
    // does anything more.
    if (incomplete_.due() != 0 || VennicSessionLimits::flushLogs() != 0) clocksRun_ = true;
}

// ---------------------------------------------------------------------------

VennicFrameServer::VennicFrameServer(int readAheadThreads, VennicDaemonInfo* info)
    : readAheadThreads_(readAheadThreads), info_(info)
{
}

VennicFrameServer::~VennicFrameServer()
{
    // The loop's thread must have ended before the context it uses is deleted.
    stop();
    delete context_;
    context_ = nullptr;
}

bool VennicFrameServer::start()
{
    // A second call starts no other thread and returns the state of the first.
    if (thread_ != nullptr) return started_;
    // Assumed true up front; the thread sets it to false before it signals, so the value is
    // settled when dequeue() returns.
    started_ = true;
    stop_ = false;
    thread_ = &CoThreadMgr::createThread("Vennic Frame Server", &VennicFrameServer::frameServerTaskFcn, this, true);
    startSignal_.dequeue();
    return started_;
}

void VennicFrameServer::stop()
{
    if (thread_ == nullptr) return;
    // Set before the loop is woken; in the other order the loop could look at the flag too early
    // and go back to waiting.
    stop_ = true;
    if (context_ != nullptr) context_->cancelCallIOHandler();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

void VennicFrameServer::frameServerTaskFcn(void* frameServer)
{
    auto* self = static_cast<VennicFrameServer*>(frameServer);
    VennicFrameServerAPI* instance = VennicFrameServerAPI::getInstance();
    if (instance == nullptr) {
        CO_MSG_NOTICE("Vennic Frame Server API not installed.");
        self->started_ = false;
        // start() is blocked on this signal, so it has to be sent on the failure path too.
        self->startSignal_.enqueue(self);
        return;
    }
    bool signalled = false;
    try {
        self->context_ = new VennicFrameServerContext(self->info_, instance, self->readAheadThreads_, &self->stop_);
        self->startSignal_.enqueue(self);
        signalled = true;
        while (!self->stop_) self->context_->servePass();
    } catch (const std::exception& e) {
        self->started_ = false;
        CO_MSG_ERROR("Failed running frame server: %s", e.what());
    } catch (...) {
        self->started_ = false;
        CO_MSG_ERROR("Failed running frame server: unknown exception");
    }
    // Covers a context that failed to build, where start() would otherwise wait for ever. After a
    // failure in a later pass the signal has already been used, and a second one would be left
    // over for the next start().
    if (!signalled) self->startSignal_.enqueue(self);
}
