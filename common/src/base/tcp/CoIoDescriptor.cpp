/*
 * Moves bytes over one socket, waiting with poll and turning failures into return values plus a
 * stored text. The complete transfers repeat a wait of at most one second and a single read or
 * write, checking an atomic flag between rounds. The timed ones wait once, on the socket and on a
 * pipe together. cancel() sets the flag and writes to the pipe, so it reaches both kinds. Code
 * that closes or replaces the socket tells the watching loop first, while the number still names
 * that socket.
 */
#include "tcp/CoIoDescriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tcp/CoIoWait.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoCancelPoint.h"
#include "tcp/rcAppContext.h"

namespace Vennic {

const int CoIoDescriptor::INVALID_ID = -1;

namespace {

// The reverse of mapErrno for the codes with a fixed errno. ERR_NONE and ERR_SYSTEM have none, so
// errorCodeText deals with them before calling here.
int codeErrno(int code)
{
    switch (code) {
    case CoIoDescriptor::ERR_NOENT: return ENOENT;
    case CoIoDescriptor::ERR_BADF: return EBADF;
    case CoIoDescriptor::ERR_INTR: return EINTR;
    case CoIoDescriptor::ERR_AGAIN: return EAGAIN;
    case CoIoDescriptor::ERR_NOTCONN: return ENOTCONN;
    case CoIoDescriptor::ERR_CONNABORTED: return ECONNABORTED;
    case CoIoDescriptor::ERR_CONNRESET: return ECONNRESET;
    case CoIoDescriptor::ERR_TIMEDOUT: return ETIMEDOUT;
    case CoIoDescriptor::ERR_CONNREFUSED: return ECONNREFUSED;
    case CoIoDescriptor::ERR_NXIO: return ENXIO;
    default: return 0;
    }
}

}  // namespace

CoIoDescriptor::CoIoDescriptor() : fd_(INVALID_ID), cancel_(false), cancelPipe_{-1, -1} {}

int CoIoDescriptor::cancelPipeEnd(int end)
{
    // A canceller and a waiting thread may both get here first; call_once gives them the same
    // pipe. A failure is final: both ends stay -1 and timed waits go on without the pipe.
    std::call_once(cancelPipeMade_, [this] {
        if (!coMakeWakePipe(cancelPipe_)) {
            CO_MSG_ERROR("Cannot create cancel pipe: %s", strerror(errno));
            cancelPipe_[0] = cancelPipe_[1] = -1;
        }
    });
    return cancelPipe_[end];
}

CoIoDescriptor::~CoIoDescriptor()
{
    leaveWatch();
    coCloseFd(cancelPipe_[0]);
    coCloseFd(cancelPipe_[1]);
    // Not the virtual close: the derived part is already gone.
    if (fd_ != INVALID_ID) coCloseFd(fd_);
}

void CoIoDescriptor::errorCodeText(int code, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0) return;
    if (code == ERR_NONE) {
        buffer[0] = '\0';
        return;
    }
    // ERR_SYSTEM reads errno at this moment, so callers must get here before another call can
    // change it.
    int e = code == ERR_SYSTEM ? errno : codeErrno(code);
    // strncpy adds no NUL when the text fills the space, hence the explicit one below. With size
    // 4, "No such file" becomes "No " and a NUL.
    std::strncpy(buffer, strerror(e), static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
}

const std::string& CoIoDescriptor::setError(int code)
{
    char buf[256];
    errorCodeText(code, buf, sizeof(buf));
    error_ = buf;
    return error_;
}

int CoIoDescriptor::mapErrno()
{
    switch (errno) {
    case EAGAIN: return ERR_AGAIN;
    case ENOENT: return ERR_NOENT;
    case EINTR: return ERR_INTR;
    case ENXIO: return ERR_NXIO;
    case EBADF: return ERR_BADF;
    case ECONNABORTED: return ERR_CONNABORTED;
    case ECONNRESET: return ERR_CONNRESET;
    case ENOTCONN: return ERR_NOTCONN;
    case ETIMEDOUT: return ERR_TIMEDOUT;
    case ECONNREFUSED: return ERR_CONNREFUSED;
    default:
        // An errno without a code of its own is logged and becomes ERR_SYSTEM, whose text again
        // comes from errno.
        CO_MSG_NOTICE("Unexpected errno: %d", errno);
        return ERR_SYSTEM;
    }
}

void CoIoDescriptor::setBufferSize(int option, int bytes)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return;
    }
    if (setsockopt(fd_, SOL_SOCKET, option, &bytes, sizeof(bytes)) != 0)
        CO_MSG_DEBUG("Can't set socket option: '%s'.", setError(ERR_SYSTEM).c_str());
}

void CoIoDescriptor::setSendBufferSize(int bytes)
{
    setBufferSize(SO_SNDBUF, bytes);
}

void CoIoDescriptor::setReceiveBufferSize(int bytes)
{
    setBufferSize(SO_RCVBUF, bytes);
}

int CoIoDescriptor::write(const void* buffer, int length)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return -1;
    }
    if (length <= 0) return 0;
    for (;;) {
        ssize_t n = coSend(fd_, buffer, static_cast<size_t>(length));
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket buffer is no failure: 0 lets writeAll go back to its wait and try
            // again.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            setError(ERR_SYSTEM);
            return -1;
        }
        if (n == 0) {
            setError(ERR_CONNRESET);
            return -1;
        }
        // May be less than length; writeAll is the one that sends the rest.
        return static_cast<int>(n);
    }
}

int CoIoDescriptor::read(void* buffer, int length)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return 0;
    }
    for (;;) {
        ssize_t n;
        {
            // The inner braces end the cancel point right after the read, before the result is
            // handled.
            CoCancelPoint cancelPoint;
            // A negative length would turn into a huge size_t, so it is read as 0.
            n = ::read(fd_, buffer, static_cast<size_t>(length < 0 ? 0 : length));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            setError(ERR_SYSTEM);
            return -1;
        }
        return static_cast<int>(n);
    }
}

int CoIoDescriptor::writeAll(const void* buffer, int length)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return -1;
    }
    // Only a cancel that comes during this call counts; an earlier one is forgotten here.
    cancel_ = false;
    if (length <= 0) return 0;
    const char* p = static_cast<const char*>(buffer);
    int done = 0;
    while (done < length) {
        if (cancel_) {
            setError(ERR_CONNABORTED);
            return -1;
        }
        // The cancel pipe is not part of this wait, so the one-second limit is what bounds how
        // late the flag is noticed. Input is polled too, to notice a peer that has closed.
        int ready = coWaitFd(fd_, POLLIN | POLLOUT, 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            setError(ERR_SYSTEM);
            return -1;
        }
        if (ready == 0) continue;
        if (ready & (POLLIN | POLLHUP | POLLERR)) {
            char c;
            // A peek that gives 0 means the peer ended its stream. MSG_PEEK leaves a waiting byte
            // for the next reader, and MSG_DONTWAIT keeps the probe from blocking.
            ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                setError(ERR_CONNRESET);
                return -1;
            }
        }
        if (ready & (POLLOUT | POLLERR | POLLHUP)) {
            if (cancel_) {
                setError(ERR_CONNABORTED);
                return -1;
            }
            // If 6 of 10 bytes go out, done is 6 and the next round offers the 4 bytes at p + 6. A
            // result of 0 leaves done as it is.
            int n = write(p + done, length - done);
            if (n < 0) return -1;
            done += n;
        }
    }
    return length;
}

int CoIoDescriptor::readAll(void* buffer, int length)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return -1;
    }
    cancel_ = false;
    if (length <= 0) return 0;
    char* p = static_cast<char*>(buffer);
    int done = 0;
    while (done < length) {
        if (cancel_) {
            setError(ERR_CONNABORTED);
            return -1;
        }
        int ready = coWaitFd(fd_, POLLIN, 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            setError(ERR_SYSTEM);
            return -1;
        }
        if (ready == 0) continue;
        int n = read(p + done, length - done);
        if (n < 0) return -1;
        // The stream ended early, so the call fails even though the bytes read so far are already
        // in the buffer.
        if (n == 0) {
            setError(ERR_CONNRESET);
            return -1;
        }
        done += n;
    }
    return length;
}

int CoIoDescriptor::readTimed(void* buffer, int length, int ms)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return -1;
    }
    cancel_ = false;
    const int wake = cancelPipeEnd(0);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    // Without a pipe the count of 1 leaves the second entry out. A negative ms becomes 0, a check
    // without waiting, since poll takes a negative limit as forever.
    int r = coWaitFds(fds, wake >= 0 ? 2 : 1, ms < 0 ? 0 : ms);
    if (r < 0) {
        if (errno == EINTR) return 0;
        setError(ERR_SYSTEM);
        return -1;
    }
    // The wake-up is taken out, or it would end the next timed wait as well. Input that arrived
    // together with the cancel is still read below.
    if (wake >= 0 && (fds[1].revents & POLLIN)) coDrainOne(wake);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        int n = read(buffer, length);
        // End of stream becomes -1 here, because 0 already tells the caller that nothing came.
        // length must therefore be above 0.
        if (n == 0) {
            setError(ERR_CONNRESET);
            return -1;
        }
        return n;
    }
    return 0;
}

int CoIoDescriptor::writeTimed(const void* buffer, int length, int ms)
{
    if (!isValid()) {
        setError(ERR_NOTCONN);
        return -1;
    }
    const int wake = cancelPipeEnd(0);
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = coWaitFds(fds, wake >= 0 ? 2 : 1, ms < 0 ? 0 : ms);
    if (r < 0) {
        if (errno == EINTR) return 0;
        setError(ERR_SYSTEM);
        return -1;
    }
    // Unlike in readTimed, the cancel wins here: nothing is written even if the socket has room.
    if (wake >= 0 && (fds[1].revents & POLLIN)) {
        coDrainOne(wake);
        setError(ERR_CONNRESET);
        return -1;
    }
    // Errors and hang-ups also go to write, whose own call then finds the reason.
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) return write(buffer, length);
    return 0;
}

// Reads one byte at a time, so nothing behind the newline is taken from the socket. With size 4
// the line "abcdef" stores "abc", drops the rest up to the newline and returns 3. An empty line
// returns 0, as a failure does.
int CoIoDescriptor::readLine(char* buffer, int size)
{
    CO_ASSERT(buffer != nullptr);
    if (size <= 0) return 0;
    int stored = 0;
    for (;;) {
        char c;
        if (readAll(&c, 1) != 1) {
            // Replaces whatever reason readAll recorded. The part of the line read so far stays in
            // the buffer, terminated.
            setError(ERR_CONNRESET);
            buffer[stored < size ? stored : size - 1] = '\0';
            return 0;
        }
        if (c == '\n') {
            buffer[stored] = '\0';
            return stored;
        }
        if (stored < size - 1) buffer[stored++] = c;  // beyond: read and dropped
    }
}

bool CoIoDescriptor::writeStr(const char* text)
{
    CO_ASSERT(text != nullptr);
    int len = static_cast<int>(std::strlen(text));
    return writeAll(text, len) == len;
}

void CoIoDescriptor::leaveWatch()
{
    if (watchedBy_ != nullptr) watchedBy_->descriptorLeaving(this);
}

// Does not close the former socket. Setting the same number again keeps the loop's watch.
void CoIoDescriptor::setDescriptor(int fd)
{
    if (fd != fd_) leaveWatch();
    fd_ = fd;
}

// The result of closing is not looked at, so an error text set beforehand survives; connect and
// the listener's set-up count on that.
void CoIoDescriptor::dropSocket()
{
    leaveWatch();
    if (fd_ != INVALID_ID) coCloseFd(fd_);
    fd_ = INVALID_ID;
}

bool CoIoDescriptor::close()
{
    if (!isValid()) return true;
    leaveWatch();
    int fd = fd_;
    // Cleared before the system call, so the object no longer holds the number even when closing
    // reports an error.
    fd_ = INVALID_ID;
    // On Linux the descriptor is gone after close, whatever it reports: a
    // retry after EINTR could close a descriptor another thread just opened.
    if (::close(fd) == 0) return true;
    // mapErrno may log, so errno is put back for setError, which reads it for ERR_SYSTEM.
    int saved = errno;
    int code = mapErrno();
    errno = saved;
    if (code == ERR_INTR || code == ERR_NOENT || code == ERR_BADF) return true;
    setError(code);
    return false;
}

// Peeks without taking data. A closed peer still counts as alive while unread bytes are queued,
// since the peek gives 0 only after them.
bool CoIoDescriptor::isAlive()
{
    if (!isValid()) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        setError(ERR_CONNRESET);
        return false;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        CO_MSG_DEBUG("%s", setError(ERR_SYSTEM).c_str());
        return false;
    }
    return true;
}

void CoIoDescriptor::cancel()
{
    // The flag serves readAll and writeAll, the pipe the timed calls. The wake-up stays in the
    // pipe until a timed call takes it, so a cancel just before the wait is not lost.
    cancel_ = true;
    if (!coWakeOne(cancelPipeEnd(1)))
        CO_MSG_ERROR("Could not cancel callIOHandler: %s",
                                                                  strerror(errno));
}

}  // namespace Vennic
