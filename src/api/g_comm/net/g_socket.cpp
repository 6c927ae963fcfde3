/*
 * Wraps one socket descriptor with time-limited reads and writes, line reading and a few options.
 * Write and ReadWait try the system call first without blocking and go to AwaitReady when it would
 * block, so a time limit covers each wait and not the whole transfer. The descriptor is an atomic
 * that EndSocket swaps to -1; AwaitReady looks at it between short slices, which lets another
 * thread cancel a wait. Write and ReadWait throw an int error code, while the line readers return
 * -1 and give the reason in m_lineFault.
 */
#include "g_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "g_packet.h"
#include "g_sockops.h"
#include "g_timer.h"
#include "g_util.h"
#include "nr_api_log.h"

namespace {

constexpr unsigned int kMaxPiece = 1048576;  // bytes handed to one send call
constexpr unsigned int kPeekWindow = 32;     // bytes looked at per line step

bool IsWouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

// Returns 0 when the limit has passed and -1 with errno set on failure, EBADF meaning closed or
// cancelled; a positive result means ready. The wait is cut into slices of at most
// G_SOCKET_CANCEL_CHECK. If that were 100, a limit of 250 would be waited out as 100, 100 and 50.
int GSocket::AwaitReady(bool forRead, bool forWrite, unsigned int ms, bool unlimited)
{
    // Kept for the whole wait; a later difference from m_socket is the sign of a cancel.
    const int fd = m_socket.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    Timer timer;
    timer.limit = ms;
    timer.StartTimer();
    for (;;) {
        unsigned int slice = G_SOCKET_CANCEL_CHECK;
        if (!unlimited) {
            unsigned int elapsed = timer.Elapsed();
            // A spent limit still gets one look with no waiting, so a limit of 0 finds data that
            // is already there.
            if (elapsed >= ms) slice = 0;
            else if (ms - elapsed < slice) slice = ms - elapsed;
        }
        int w = gsock::WaitReady(fd, forRead, forWrite, slice);
        // Tested before the result is used: once closed, the descriptor number may belong to
        // something else, and its readiness says nothing about this socket.
        if (m_socket.load() != fd) {  // cancelled by another thread
            errno = EBADF;
            return -1;
        }
        if (w != 0) return w;
        if (!unlimited && (slice == 0 || timer.Elapsed() >= ms)) return 0;
    }
}

// gSysError works from errno, so the code is placed there for the call and the old value is put
// back. Callers can log without losing errno.
const char* GSocket::ErrorText(int error, char* buffer)
{
    int saved = errno;
    errno = error;
    gSysError(buffer);
    errno = saved;
    return buffer;
}

// Takes over the descriptor, which the destructor will close. A negative one is logged and thrown
// as an int.
GSocket::GSocket(int descriptor)
    : g_comm(), m_callback(nullptr), m_port(0), m_family(0), m_state(G_SOCK_CLOSED),
      m_socket(-1), m_lineFault(GLineFault::None)
{
    if (descriptor < 0) {
        const int err = errno != 0 ? errno : EBADF;  // never throw 0 ("no error")
        nrSysLog::GlobalLog(NRLOG_ERROR, "Provided socket is invalid.");
        m_error = err;
        throw m_error;
    }
    m_socket = descriptor;
    // Keeps programs started by this process from inheriting the connection.
    gsock::SetCloseOnExec(descriptor);
    m_state = G_SOCK_OPEN;
}

GSocket::GSocket(int domain, int type, int protocol, bool reuse)
    : g_comm(), m_callback(nullptr), m_port(0), m_family(0), m_state(G_SOCK_CLOSED),
      m_socket(-1), m_lineFault(GLineFault::None)
{
    int fd = gsock::Create(domain, type, protocol);
    if (fd < 0) {
        // Saved before logging, which may change errno. The throw leaves the constructor, so the
        // destructor does not run, and there is no descriptor to close.
        m_error = errno;
        char text[256];
        nrSysLog::GlobalLog(NRLOG_ERROR, "Failed to create socket: %s.", ErrorText(m_error, text));
        throw m_error;
    }
    m_socket = fd;
    m_family = static_cast<unsigned short>(domain);
    m_state = G_SOCK_OPEN;
    SetReuse(reuse);
}

GSocket::~GSocket()
{
    EndSocket();
}

// The exchange hands the descriptor to a single caller, so it is closed once even if two threads
// arrive together or the destructor follows an earlier call. A thread inside AwaitReady notices
// the -1 after its current slice.
void GSocket::EndSocket()
{
    int fd = m_socket.exchange(-1);
    if (fd >= 0) {
        gsock::Close(fd);
        m_state = G_SOCK_CLOSED;
    }
}

// Does not return: it logs, closes and throws the code. The format must take exactly one string,
// the error text.
void GSocket::FailAndClose(int error, const char* format)
{
    m_error = error;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, format, ErrorText(error, text));
    EndSocket();
    throw error;
}

void GSocket::FailToBind(int error, unsigned int port)
{
    m_error = error;
    char text[256];
    nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to bind port %u: %s.  Is the application already running?", port,
                        ErrorText(error, text));
    EndSocket();
    throw error;
}

void GSocket::SetReuse(bool on)
{
    if (gsock::SetReuse(m_socket.load(), on) != 0) {
        char text[256];
        nrSysLog::GlobalLog(NRLOG_WARNING, "Unable to set the socket reuse option: %s.",
                            ErrorText(errno, text));
    }
}

// A single receive without a wait loop: 0 means the peer closed, -1 leaves the reason in errno and
// not in m_error. Whether it blocks depends on the socket's mode.
int GSocket::Read(void* buffer, unsigned int length)
{
    ssize_t r = gsock::Recv(m_socket.load(), buffer, length, 0);
    if (r > 0) gAddRecv(static_cast<unsigned int>(r));
    return static_cast<int>(r);
}

int GSocket::Send(void* buffer, unsigned int length)
{
    ssize_t r = gsock::Send(m_socket.load(), buffer, length, 0);
    if (r > 0) gAddSent(static_cast<unsigned int>(r));
    return static_cast<int>(r);
}

// The bytes stay queued and are therefore not counted; the read that removes them counts them.
int GSocket::Peek(void* buffer, unsigned int length)
{
    return static_cast<int>(gsock::Recv(m_socket.load(), buffer, length, MSG_PEEK));
}

// Returns the bytes sent, which is less than length when the callback asks to stop, and throws the
// error code on failure or timeout. The limit ms starts afresh with each wait, so a slow peer that
// keeps accepting data can stretch the call well beyond it.
int GSocket::Write(const void* buffer, unsigned int length, unsigned int ms)
{
    const char* p = static_cast<const char*>(buffer);
    unsigned int total = 0;
    unsigned int remaining = length;
    if (length == 0) return 0;
    for (;;) {
        // 2500000 bytes are offered as 1048576, 1048576 and 402848 if each send takes its whole
        // piece; after a partial send the next piece starts at the first unsent byte.
        unsigned int piece = remaining < kMaxPiece ? remaining : kMaxPiece;
        // MSG_DONTWAIT keeps the time limit on blocking sockets as well.
        ssize_t r = gsock::Send(m_socket.load(), p, piece, MSG_DONTWAIT);
        if (r >= 0) {
            total += static_cast<unsigned int>(r);
            gAddSent(static_cast<unsigned int>(r));
            // The callback sees the total after each send, and a true result ends the transfer
            // early without an error.
            bool stop = m_callback != nullptr &&
                        m_callback->Progress(static_cast<int>(length), static_cast<int>(total));
            if (r == 0 || static_cast<unsigned int>(r) >= remaining) return static_cast<int>(total);
            p += r;
            remaining -= static_cast<unsigned int>(r);
            if (stop) return static_cast<int>(total);
            continue;
        }
        const int err = errno;
        m_error = err;
        if (err == EINTR) continue;
        if (!IsWouldBlock(err)) throw err;
        for (;;) {
            int w = AwaitReady(false, true, ms);
            if (w < 0) {
                // A signal cut the wait short: leaving the inner loop retries the send, and a
                // further wait gets the full limit again.
                if (errno == EINTR) break;  // send again
                m_error = errno;
                char text[256];
                nrSysLog::GlobalLog(NRLOG_ERROR, "Error selecting socket for writing: %s.",
                                    ErrorText(m_error, text));
                throw GetError();
            }
            if (w == 0) {
                nrSysLog::GlobalLog(NRLOG_ERROR, "Timeout writing data to socket");
                m_error = G_SOCKET_TIMEOUT;
                throw m_error;
            }
            // Asked again after a wait, so a stalled transfer can be stopped before more data goes
            // out.
            if (m_callback != nullptr &&
                m_callback->Progress(static_cast<int>(length), static_cast<int>(total)))
                return static_cast<int>(total);
            break;
        }
    }
}

int GSocket::Write(const char* text)
{
    if (text == nullptr) return 0;
    return Write(text, static_cast<unsigned int>(std::strlen(text)), G_SOCKET_WRITE_LIMIT);
}

// Sends kPacketSize bytes whatever the packet holds, so the reader can count on a fixed size.
int GSocket::Write(GPacket& packet)
{
    return Write(packet.Bytes(), static_cast<unsigned int>(kPacketSize), G_SOCKET_WRITE_LIMIT);
}

// One binary byte, the counterpart of WaitAck on the other side.
int GSocket::SendAck()
{
    const unsigned char one = 1;
    return Write(&one, 1, G_SOCKET_WRITE_LIMIT);
}

int GSocket::SendNack()
{
    const unsigned char zero = 0;
    return Write(&zero, 1, G_SOCKET_WRITE_LIMIT);
}

// Adds no line ending; the format has to bring its own. A formatting error sends nothing and
// returns 0.
int GSocket::SendStringV(const char* format, va_list args)
{
    char buffer[2048];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n < 0) return 0;
    // vsnprintf returns the uncut length: for a text of 3000 characters n is 3000 while the buffer
    // holds 2047, so the buffer itself is measured.
    size_t len = std::strlen(buffer);  // cut at 2047 characters
    return Write(buffer, static_cast<unsigned int>(len), G_SOCKET_WRITE_LIMIT);
}

int GSocket::SendString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r;
    // Write may throw, and va_end has to run on that path too before the exception travels on.
    try {
        r = SendStringV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return r;
}

// Returns exactly length bytes unless the callback stops it earlier with fewer. Errors, a timeout
// and a connection closed too soon are thrown. As in Write, ms limits each wait, so arriving data
// renews it.
int GSocket::ReadWait(void* buffer, unsigned int length, unsigned int ms)
{
    char* p = static_cast<char*>(buffer);
    unsigned int total = 0;
    unsigned int remaining = length;
    bool stop = false;
    while (remaining > 0 && !stop) {
        ssize_t r = gsock::Recv(m_socket.load(), p, remaining, MSG_DONTWAIT);
        if (r >= 0) {
            total += static_cast<unsigned int>(r);
            gAddRecv(static_cast<unsigned int>(r));
            stop = m_callback != nullptr &&
                   m_callback->Progress(static_cast<int>(length), static_cast<int>(total));
            if (r == 0) break;  // the peer closed
            p += r;
            remaining -= static_cast<unsigned int>(r);
            continue;
        }
        const int err = errno;
        m_error = err;
        if (err == EINTR) continue;
        if (!IsWouldBlock(err)) {
            char text[256];
            nrSysLog::GlobalLog(NRLOG_ERROR, "Error reading data from socket: %s.",
                                ErrorText(err, text));
            throw GetError();
        }
        int w = AwaitReady(true, false, ms);
        if (w < 0) {
            // A signal is no failure: the loop goes back to the receive and, if needed, waits with
            // a full limit.
            if (errno == EINTR) continue;
            m_error = errno;
            char text[256];
            nrSysLog::GlobalLog(NRLOG_ERROR, "Error selecting socket for reading: %s.",
                                ErrorText(m_error, text));
            throw GetError();
        }
        if (w == 0) {
            nrSysLog::GlobalLog(NRLOG_ERROR, "Timeout reading data from socket");
            m_error = G_SOCKET_TIMEOUT;
            throw m_error;
        }
        // Also asked after each wait, with the total unchanged; a stop returns what has arrived so
        // far.
        if (m_callback != nullptr &&
            m_callback->Progress(static_cast<int>(length), static_cast<int>(total)))
            stop = true;
    }
    if (total == length || stop) return static_cast<int>(total);
    // The peer closed the connection before the length was reached.
    nrSysLog::GlobalLog(NRLOG_ERROR, "Timeout reading data from socket");
    // The same code as for a real timeout, so the number alone does not tell the caller which of
    // the two happened.
    m_error = G_SOCKET_TIMEOUT;
    throw m_error;
}

// False covers a nack, a byte other than 1 and a stop by the callback. Timeouts and connection
// errors are thrown, not returned.
bool GSocket::WaitAck(unsigned int ms)
{
    unsigned char value = 0;
    int n = ReadWait(&value, 1, ms);
    return n == 1 && value == 1;
}

// Without a limit the socket's mode decides: a blocking socket waits for data, a close or a
// cancel, while a non-blocking one with nothing queued returns -1 at once with GLineFault::Error.
int GSocket::ReadLine(char* buffer, unsigned int size)
{
    return ReadLineImpl(buffer, size, false, 0);
}

int GSocket::ReadLine(char* buffer, unsigned int size, unsigned int ms)
{
    return ReadLineImpl(buffer, size, true, ms);
}

// Peeks at up to 32 bytes, then removes only those before the line feed and the line feed itself,
// so what follows stays queued for the next read. With "AB\r\nCD" waiting, 3 bytes are taken, "AB"
// is stored, the line feed is read on its own and 2 is returned; "CD" remains. An empty line gives
// 0, a failure -1. The limit ms applies to each wait, not to the line.
int GSocket::ReadLineImpl(char* buffer, unsigned int size, bool limited, unsigned int ms)
{
    m_lineFault = GLineFault::None;
    if (buffer == nullptr || size == 0) {
        m_lineFault = GLineFault::Error;
        m_error = EINVAL;
        return -1;
    }
    buffer[0] = '\0';
    unsigned int used = 0;
    bool overflow = false;
    char window[kPeekWindow];
    for (;;) {
        int fd = m_socket.load();
        const bool blocking = IsBlocking();
        if (limited || blocking) {
            // A blocking socket waits here rather than in the peek, so that
            // a cancel from another thread ends the wait.
            int w = AwaitReady(true, false, ms, !limited);
            if (w < 0) {
                if (errno == EINTR) continue;
                m_error = errno;
                m_lineFault = GLineFault::Error;
                char text[256];
                nrSysLog::GlobalLog(NRLOG_ERROR, "Error reading data from socket: %s.",
                                    ErrorText(m_error, text));
                return -1;
            }
            if (w == 0) {
                m_error = G_SOCKET_TIMEOUT;
                m_lineFault = GLineFault::Timeout;
                return -1;
            }
        }
        ssize_t n = gsock::Recv(fd, window, sizeof(window),
                                MSG_PEEK | (limited || blocking ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if ((limited || blocking) && IsWouldBlock(errno)) continue;  // spurious readiness
            m_error = errno;
            m_lineFault = GLineFault::Error;
            char text[256];
            nrSysLog::GlobalLog(NRLOG_ERROR, "Error reading data from socket: %s.",
                                ErrorText(m_error, text));
            return -1;
        }
        // The peer closed before a line feed came. Text already in the buffer is no complete line,
        // so the result is -1 all the same; m_error is not set here.
        if (n == 0) {
            m_lineFault = GLineFault::Closed;
            return -1;
        }
        const void* lf = std::memchr(window, '\n', static_cast<size_t>(n));
        size_t take = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - window)
                                    : static_cast<size_t>(n);
        char piece[kPeekWindow];
        size_t got = 0;
        // The peeked bytes are already queued, but one receive may still hand over fewer, hence
        // the loop.
        while (got < take) {
            ssize_t r = gsock::Recv(fd, piece + got, take - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                m_error = r < 0 ? errno : ECONNRESET;
                m_lineFault = r < 0 ? GLineFault::Error : GLineFault::Closed;
                return -1;
            }
            gAddRecv(static_cast<unsigned int>(r));
            got += static_cast<size_t>(r);
        }
        size_t plen = 0;
        // Removes carriage returns anywhere in the line, not just before the line feed; they do
        // not count towards its length.
        for (size_t i = 0; i < got; ++i)
            if (piece[i] != '\r') piece[plen++] = piece[i];
        if (!overflow) {
            // The strict comparison keeps one byte for the terminator: a size of 10 holds lines of
            // up to 9 characters.
            if (used + plen < size) {
                std::memcpy(buffer + used, piece, plen);
                used += static_cast<unsigned int>(plen);
                buffer[used] = '\0';
            } else {
                // The line does not fit: it is read to its end and dropped,
                // never passed on in parts.
                overflow = true;
            }
        }
        if (lf != nullptr) {
            // The line feed was left out of take; it must be removed here or the next call would
            // see an empty line.
            char feed;
            ssize_t r;
            do {
                r = gsock::Recv(fd, &feed, 1, 0);
            } while (r < 0 && errno == EINTR);
            if (r == 1) gAddRecv(1);
            // Reported only now that the line feed is consumed, so the next call starts on a fresh
            // line. The buffer is emptied to keep the cut text from the caller.
            if (overflow) {
                buffer[0] = '\0';
                m_error = EMSGSIZE;
                m_lineFault = GLineFault::TooLong;
                nrSysLog::GlobalLog(NRLOG_WARNING,
                                    "Line longer than %u characters received and discarded.",
                                    size - 1);
                return -1;
            }
            return static_cast<int>(used);
        }
    }
}

// Gives -1 for a failed read and for an empty line. Only leading digits count: "12 done" yields
// 12, and a line without a number yields 0.
int GSocket::ReadStatus()
{
    char line[128];
    if (ReadLine(line, sizeof(line)) <= 0) return -1;
    return static_cast<int>(std::strtol(line, nullptr, 10));
}

int GSocket::ReadStatus(unsigned int ms)
{
    char line[128];
    if (ReadLine(line, sizeof(line), ms) <= 0) return -1;
    return static_cast<int>(std::strtol(line, nullptr, 10));
}

// Returns the local port in host order and remembers it. A 0 is not kept as an answer, so a call
// made before the socket is bound does not hide the port assigned later. Throws if the socket's
// name cannot be read.
unsigned short GSocket::Port()
{
    if (m_port != 0) return m_port;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (gsock::GetSockName(m_socket.load(), &ss, &len) != 0) {
        m_error = errno;
        char text[256];
        nrSysLog::GlobalLog(NRLOG_ERROR, "Failed to get the socket name: %s.",
                            ErrorText(m_error, text));
        throw m_error;
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
        GInetAddress a(ss);
        m_port = a.UPort();
        return m_port;
    }
    return 0;
}

// True selects blocking mode. A failure is logged and stored in m_error but not thrown, so the
// return value has to be checked.
bool GSocket::SetWait(bool wait)
{
    if (gsock::SetNonBlocking(m_socket.load(), !wait) != 0) {
        m_error = errno;
        char text[256];
        nrSysLog::GlobalLog(NRLOG_ERROR, "Failed to set wait option: %s.", ErrorText(m_error, text));
        return false;
    }
    return true;
}

// Asks the system each time instead of remembering SetWait, so a mode changed directly on the
// descriptor is seen too.
bool GSocket::IsBlocking() const
{
    return !gsock::IsNonBlocking(m_socket.load());
}

// A failure is stored in m_error and returned as false, without a log entry from this method.
bool GSocket::SetKeepAlive(bool on, int idleSeconds, int intervalSeconds, int count)
{
    if (gsock::SetKeepAlive(m_socket.load(), on, idleSeconds, intervalSeconds, count) != 0) {
        m_error = errno;
        return false;
    }
    return true;
}
