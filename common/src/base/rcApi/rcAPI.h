// rcAPI: the caller's end of the remote calls. It keeps one TCP connection
// to a server context, logs in on it, sends command lines and, for
// synchronous calls, waits for the result line under one time limit per
// call (writing the command and waiting for its answer share it).
//
// The login claims a user name (the caller's choice, by default the
// effective user of this process); the server can verify it only for a
// peer on the same host.
//
// A result line longer than 1 GiB fails the call and drops the connection.
// A synchronous call that runs out of time leaves the connection open with
// hasTimedOut() set: its answer may still arrive and would be read as the
// answer of the next call, so callers drop the connection then.
//
// Thread contract: one thread at a time connects, calls and disconnects
// (callers serialise these under their own lock). stop() may be called
// from any other thread, also while a call waits: it ends that wait at
// once. The error text and the connection pointer are guarded by a small
// lock of the object's own, taken only around them, so stop() never meets
// a half-written text or a descriptor being destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace Vennic {

class CoIoTcpDescriptor;
class rcResult;

class rcAPI {
public:
    static constexpr size_t RECEIVE_BUFFER_SIZE = 32768;
    static constexpr size_t MAX_RESULT_LINE = size_t(1) << 30;
    static constexpr int CONNECT_TIMEOUT_S = 10;

    rcAPI();
    virtual ~rcAPI();

    rcAPI(const rcAPI&) = delete;
    rcAPI& operator=(const rcAPI&) = delete;

    // Connects (giving up after 10 s) and logs in, claiming userName (null:
    // the effective user); timeout (ms) bounds the login call.
    bool connect(const char* host, int port, unsigned timeout, const char* userName = nullptr);
    // Synchronous: true when the server answered "ok" (result = its value);
    // false with result = the error text. Asynchronous: true once the whole
    // line is written, result empty.
    bool call(int objectId, const char* method, const char* argument, bool synchronous,
              std::string& result, unsigned timeout);
    // From any thread: ends a waiting call (or the next one) with the
    // reason, null meaning the system's text for ECONNABORTED.
    void stop(const char* reason);
    bool isConnected();
    void disconnect();

    std::string getErrorText() const;
    bool hasTimedOut() const { return timedOut_; }
    // The last connect or call was ended by stop().
    bool wasStopped() const { return stopped_.load(); }
    // The answer line of the last call when it was not of this protocol
    // (its first word neither "ok" nor "error": another service listens on
    // the port), else empty.
    std::string foreignReply() const;

    // A tighter bound on result lines than the default (tests).
    void setMaxResultLength(size_t bytes) { maxResult_ = bytes > 0 ? bytes : 1; }
    // A shorter bound on opening the TCP connection than CONNECT_TIMEOUT_S
    // (callers that must not wait long for one peer).
    void setConnectTimeout(int seconds) { connectTimeoutS_ = seconds > 0 ? seconds : 1; }
    // With true, a call's time limit bounds the silence between bytes
    // rather than the whole call: every byte written or read starts it
    // again, so a long answer that keeps coming is never cut.
    void setLimitOnSilence(bool on) { limitOnSilence_ = on; }

    // True when an error text is the call server's answer to a method it
    // does not have, in either of its forms ("Unknown method: NAME" or
    // "Unknown method: 'NAME'."): a text of the protocol, not a message.
    static bool isUnknownMethod(const std::string& text, const char* method);

    // Replaces the error text (a caller's clearer wording of a failure).
    void setErrorText(const std::string& text);

private:
    bool fail(const std::string& text, std::string& result, bool drop);

    std::unique_ptr<CoIoTcpDescriptor> connection_;
    int connectTimeoutS_ = CONNECT_TIMEOUT_S;
    bool limitOnSilence_ = false;
    std::unique_ptr<rcResult> result_;
    std::string errorText_;
    std::string foreignReply_;
    std::unique_ptr<char[]> buffer_;
    bool timedOut_;
    std::atomic<bool> stopped_;
    size_t maxResult_;
    mutable std::mutex lock_;  // errorText_, foreignReply_ and the connection_ pointer
};

}  // namespace Vennic
