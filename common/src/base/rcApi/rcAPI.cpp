/*
 * Client side of a line-based remote call over one TCP connection. connect opens the descriptor,
 * publishes it and logs in through call; call writes one command line and, when synchronous, feeds
 * received bytes to the result parser until a line is complete. Failures mostly pass through fail,
 * which records the text and may drop the connection. lock_ guards the error text, the foreign
 * reply and the replacement of the connection, so that stop can cancel a call in progress from
 * another thread.
 */
#include "rcApi/rcAPI.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "network/CoNetwork.h"
#include "osal/CoUtil.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcResult.h"
#include "rcApi/rcSysCalls.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace Vennic {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, 0 when it has passed.
int remainingMs(Clock::time_point deadline)
{
    // The cast truncates: 0.9 ms left counts as 0, that is, as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool isMissingLogin(const std::string& text)
{
    return rcAPI::isUnknownMethod(text, rcSysCalls::CALL_LOGIN);
}

}  // namespace

bool rcAPI::isUnknownMethod(const std::string& text, const char* method)
{
    const std::string name = method ? method : "";
    // Two wordings of the same refusal are recognised, and the whole text must match.
    return text == "Unknown method: " + name || text == "Unknown method: '" + name + "'.";
}

// Every client counts as a user of the network layer while it lives.
rcAPI::rcAPI() : result_(new rcResult), timedOut_(false), stopped_(false), maxResult_(MAX_RESULT_LINE)
{
    CoNetwork::init();
}

rcAPI::~rcAPI()
{
    // The descriptor must go before this client gives up its use of the network layer.
    disconnect();
    CoNetwork::uninit();
}

std::string rcAPI::foreignReply() const
{
    std::lock_guard<std::mutex> g(lock_);
    return foreignReply_;
}

std::string rcAPI::getErrorText() const
{
    std::lock_guard<std::mutex> g(lock_);
    return errorText_;
}

void rcAPI::setErrorText(const std::string& text)
{
    std::lock_guard<std::mutex> g(lock_);
    errorText_ = text;
}

void rcAPI::disconnect()
{
    // The pointer is taken out under the lock and destroyed outside it. As stop holds the lock
    // while it cancels, it works on a live descriptor or finds none.
    std::unique_ptr<CoIoTcpDescriptor> old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old.swap(connection_);
    }
    old.reset();
    buffer_.reset();
}

bool rcAPI::isConnected()
{
    return connection_ && connection_->isAlive();
}

void rcAPI::stop(const char* reason)
{
    // The text is written directly below because setErrorText would lock the same non-recursive
    // mutex again.
    std::lock_guard<std::mutex> g(lock_);
    if (!connection_) return;
    if (reason != nullptr)
        errorText_ = reason;
    else
        coErrorString(errorText_, CO_ERR_ABORTED);
    stopped_ = true;
    connection_->cancel();
}

bool rcAPI::fail(const std::string& text, std::string& result, bool drop)
{
    // Both copies are made before the disconnect, since the text may come from the descriptor
    // being destroyed.
    setErrorText(text);
    result = text;
    if (drop) disconnect();
    return false;
}

bool rcAPI::connect(const char* host, int port, unsigned timeout, const char* userName)
{
    disconnect();
    timedOut_ = false;
    stopped_ = false;

    buffer_.reset(new (std::nothrow) char[RECEIVE_BUFFER_SIZE]);
    if (!buffer_) {
        setErrorText("Cannot allocate result buffer.");
        return false;
    }
    std::unique_ptr<CoIoTcpDescriptor> d(
        new CoIoTcpDescriptor(host ? host : "", port, 0, 0, connectTimeoutS_));
    if (!d->getError().empty() || !d->isValid()) {
        // A descriptor can be invalid without an error text; the caller then gets the system's
        // "not connected" message.
        setErrorText(d->getError().empty() ? std::string(std::strerror(ENOTCONN)) : d->getError());
        buffer_.reset();
        return false;
    }
    rcConnectionInfo info;
    info.fillProcessInfo(d.get(), userName);
    std::string login = info.write();
    {
        // Published before the login, because call works only on connection_.
        std::lock_guard<std::mutex> g(lock_);
        connection_ = std::move(d);
    }

    std::string result;
    if (call(0, rcSysCalls::CALL_LOGIN, login.c_str(), true, result, timeout)) return true;
    // A server without the login method takes every connection.
    if (isMissingLogin(result)) return true;
    // After a failed call, result holds the reason, either the server's text or a local error.
    setErrorText(result);
    disconnect();
    return false;
}

bool rcAPI::call(int objectId, const char* method, const char* argument, bool synchronous,
                 std::string& result, unsigned timeout)
{
    timedOut_ = false;
    stopped_ = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        foreignReply_.clear();
    }
    if (!isConnected()) return fail("Connection not established.", result, false);
    CoIoTcpDescriptor* conn = connection_.get();

    // One deadline covers writing and reading: with 5000 ms, a write that takes 2000 leaves 3000
    // for the reply. With limitOnSilence_ set, each transfer of bytes restarts the full 5000.
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // On silence, progress moves the deadline on.
    const auto progressed = [&] {
        if (limitOnSilence_) deadline = Clock::now() + std::chrono::milliseconds(timeout);
    };

    rcCommand command;
    command.setMode(synchronous ? rcCommand::SYNC : rcCommand::ASYNC);
    char id[16];
    std::snprintf(id, sizeof(id), "%d", objectId);
    command.objectId.assign(id);
    command.method.assign(method ? method : "");
    command.argument.text.assign(argument ? argument : "");
    const std::string line = command.write();
    if (line.empty()) return fail(std::strerror(EINVAL), result, false);  // no framable method name

    // Writing: the first write may take the whole time; the line goes whole
    // or the connection goes.
    int remaining = timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout);
    size_t done = 0;
    while (done < line.size()) {
        size_t chunk = line.size() - done;
        int n = conn->writeTimed(line.data() + done, chunk > INT_MAX ? INT_MAX : static_cast<int>(chunk),
                                 remaining);
        remaining = remainingMs(deadline);
        // Tested before the time limit, so a descriptor error at the deadline is reported as
        // itself and not as a timeout.
        if (n < 0) return fail(conn->getError(), result, true);
        if (n > 0) {
            progressed();
            remaining = remainingMs(deadline);
        }
        done += static_cast<size_t>(n);
        // Only an unfinished line times out here; one whose last byte went out at the deadline
        // carries on.
        if (done < line.size() && remaining == 0) return fail(std::strerror(ETIMEDOUT), result, true);
    }

    if (!synchronous) {
        // Success means only that the line was written; no reply is read.
        result.clear();
        return true;
    }

    result_->reset();
    // Even when writing used up the time, one short read is still tried.
    if (remaining == 0) remaining = 1;
    size_t lineBytes = 0;
    for (;;) {
        int n = conn->readTimed(buffer_.get(), static_cast<int>(RECEIVE_BUFFER_SIZE), remaining);
        bool complete = false;
        bool tooLong = false;
        for (int i = 0; i < n && !complete; ++i) {
            // The byte that completes the line is not counted. With a limit of 10, nine bytes and
            // the completing one pass, while a tenth byte that does not complete it is refused.
            // The count runs on across reads.
            if (result_->parse(buffer_[i]))
                complete = true;
            else if (++lineBytes >= maxResult_)
                tooLong = true;
            if (tooLong) break;
        }
        // A stop takes precedence over a complete reply and over a read error, and the cancelled
        // connection is dropped.
        if (stopped_) {
            std::string text = getErrorText();
            if (text.empty()) {
                char buf[160];
                std::snprintf(buf, sizeof(buf), "%.127s command stopped.", method ? method : "");
                text = buf;
            }
            return fail(text, result, true);
        }
        if (n > 0) progressed();
        remaining = remainingMs(deadline);
        // A reply completed by the last read is accepted even if the deadline has passed
        // meanwhile.
        timedOut_ = !complete && remaining == 0;
        if (n < 0) {
            // Clears the flag so that callers can tell a broken connection from an expired time
            // limit.
            timedOut_ = false;
            return fail(conn->getError(), result, true);
        }
        if (tooLong) {
            timedOut_ = false;
            char buf[96];
            std::snprintf(buf, sizeof(buf), "Result line of %zu bytes or more refused.", maxResult_);
            return fail(buf, result, true);
        }
        if (complete) break;
        if (timedOut_) return fail(std::strerror(ETIMEDOUT), result, false);
    }

    // Copied as a C string, so the result ends at the first NUL in the value.
    result = result_->value.text.c_str();
    if (result_->status != "ok" && result_->status != "error") {
        // Keeps an answer with an unexpected status for foreignReply: status "foo" with text
        // "bar\r" is stored as "foo bar".
        std::string line = result_->status + " " + result;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::lock_guard<std::mutex> g(lock_);
        foreignReply_ = line;
    }
    // An error reported by the server leaves the connection open, and result carries the server's
    // text.
    if (result_->isError()) {
        setErrorText(result);
        return false;
    }
    return true;
}

}  // namespace Vennic
