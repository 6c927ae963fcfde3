// GSocket owns one socket descriptor and gives every connection the same
// tools: single reads and sends, whole-buffer transfers that wait with a time
// limit, the one-byte acknowledgement handshake, printf-style text output,
// line and status-line input, and the blocking switch.
//
// Failures are thrown as the error number (an int) after one line in the
// system log: the system's error number, or G_SOCKET_TIMEOUT when a wait ran
// out or a read ended early. The stored error (GetError) is not cleared by
// later successes.
//
// Thread contract: a socket object is used by one thread at a time, except
// EndSocket/Cancel, which another thread may call to close the descriptor.
// Every wait of the class looks at the descriptor at least every
// G_SOCKET_CANCEL_CHECK ms, so a call blocked in Write, ReadWait, ReadLine or
// Accept ends with an error (EBADF) soon after another thread cancelled it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdarg>

#include "g_inet.h"

class GPacket;

// The error number thrown when a wait for readiness runs out or a read ends
// before its length.
constexpr int G_SOCKET_TIMEOUT = static_cast<int>(0xFFAA0000u);

// Longest stretch a wait of the socket classes runs without looking whether
// the socket was cancelled.
constexpr unsigned int G_SOCKET_CANCEL_CHECK = 250;

// Time limit of the library's own writes (texts, records, acknowledgements).
constexpr unsigned int G_SOCKET_WRITE_LIMIT = 30000;

// Follows a long transfer. Progress is called with the number of bytes the
// current Write or ReadWait call has to move and the number moved so far;
// returning true stops the transfer early.
class GSockCallBack {
public:
    virtual bool Progress(int total, int done) = 0;

protected:
    ~GSockCallBack() = default;
};

enum GSocketState : int {
    G_SOCK_CLOSED = 0,
    G_SOCK_OPEN = 1,        // created or adopted
    G_SOCK_BOUND = 2,       // bound datagram socket
    G_SOCK_CONNECTED = 3,   // connected TCP client
    G_SOCK_CONNECTING = 4,  // TCP client while connecting
    G_SOCK_LISTENING = 5,   // listening TCP server
};

// Why the last ReadLine returned -1.
enum class GLineFault {
    None,
    Closed,    // the peer closed the connection
    TooLong,   // the line did not fit the buffer; it was read up to its line
               // feed and discarded
    Timeout,   // no byte arrived within the limit
    Error,     // the receive failed (see GetError)
};

class GSocket : public g_comm {
public:
    // Adopts an open descriptor (as accept returns it); marks it
    // close-on-exec. A negative descriptor logs and throws.
    explicit GSocket(int descriptor);
    // Creates a socket (close-on-exec). Address reuse is switched on unless
    // `reuse` is false. Failure logs and throws.
    GSocket(int domain, int type, int protocol, bool reuse = true);
    ~GSocket() override;

    GSocket(const GSocket&) = delete;
    GSocket& operator=(const GSocket&) = delete;

    // Closes the descriptor when it is open; nothing else. Never throws.
    void EndSocket();
    // The same; meant to be called from another thread to abort.
    void Cancel() { EndSocket(); }

    // One receive / send / peek; the system's result. Read and Send add
    // positive results to the process-wide totals.
    virtual int Read(void* buffer, unsigned int length);
    virtual int Send(void* buffer, unsigned int length);
    virtual int Peek(void* buffer, unsigned int length);

    // Writes the whole buffer in pieces of at most 1 MiB. When the socket
    // cannot take more, waits up to `ms` for it (each wait, on blocking and
    // non-blocking sockets alike). Returns the bytes written (fewer when the
    // callback stopped it or a send took 0). Throws on failure or time-out.
    int Write(const void* buffer, unsigned int length, unsigned int ms);
    // The text without its terminator, 30000 ms limit.
    virtual int Write(const char* text);
    // The 256-byte record, 30000 ms limit.
    virtual int Write(GPacket& packet);
    // One byte 1 / one byte 0, 30000 ms limit.
    int SendAck();
    int SendNack();
    // printf-style text, cut at 2047 characters, written without terminator.
    int SendString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int SendStringV(const char* format, va_list args);

    // Reads exactly `length` bytes, waiting up to `ms` whenever nothing is
    // waiting (on blocking and non-blocking sockets alike). Returns the bytes
    // read (fewer only when the callback stopped it). A time-out, or a peer
    // that closes before the length is reached, throws G_SOCKET_TIMEOUT.
    int ReadWait(void* buffer, unsigned int length, unsigned int ms);
    // Reads one byte within `ms`: true only for the byte 1.
    bool WaitAck(unsigned int ms);

    // Reads one line up to its line feed into `buffer` of `size` bytes:
    // carriage returns are removed, the line feed is consumed and not stored,
    // the bytes after it stay in the socket. Returns the line's length, or -1
    // when the connection closed, the receive failed (a non-blocking socket
    // with nothing waiting fails), or the line did not fit (it is then read
    // up to its line feed and discarded). LineFault() says which. Waits
    // without a limit on a blocking socket.
    int ReadLine(char* buffer, unsigned int size);
    // The same, waiting at most `ms` for each further piece of the line (on
    // blocking and non-blocking sockets alike).
    int ReadLine(char* buffer, unsigned int size, unsigned int ms);
    GLineFault LineFault() const { return m_lineFault; }
    // Reads a line (at most 127 characters) and returns its leading decimal
    // number (0 when it has none), or -1 when no line was read.
    int ReadStatus();
    int ReadStatus(unsigned int ms);

    // The local port (asked from the system once, then kept). Failure logs
    // and throws.
    unsigned short Port();
    // true = blocking, false = non-blocking. Failure logs and gives false.
    bool SetWait(bool wait);
    // True when the socket is in blocking mode.
    bool IsBlocking() const;
    // TCP keep-alive, so that a long-lived connection to a vanished peer
    // ends with an error: first probe after idleSeconds of silence, then one
    // every intervalSeconds, given up after count probes. False on failure.
    bool SetKeepAlive(bool on, int idleSeconds = 60, int intervalSeconds = 10, int count = 6);
    // Address reuse on or off; a failure is logged as a warning.
    void SetReuse(bool on);

    void SetCallBack(GSockCallBack* callback) { m_callback = callback; }
    GSockCallBack* CallBack() const { return m_callback; }
    int Descriptor() const { return m_socket.load(); }
    int State() const { return m_state; }
    unsigned short SockFamily() const { return m_family; }
    bool IsOpen() const { return m_socket.load() >= 0; }

protected:
    // Logs "<format with the system error text>" at level 1 for `error`,
    // stores it, closes the descriptor and throws it.
    [[noreturn]] void FailAndClose(int error, const char* format);
    // FailAndClose for a bind that failed: the text names the port.
    [[noreturn]] void FailToBind(int error, unsigned int port);
    // The system error text of `error` (gSysError) into `buffer` (256 bytes).
    static const char* ErrorText(int error, char* buffer);
    // Waits until the socket is readable / writable, at most `ms` unless
    // `unlimited`. >0 ready, 0 time-out, -1 failure with errno (EBADF when
    // the socket was cancelled meanwhile, EINTR after a signal).
    int AwaitReady(bool forRead, bool forWrite, unsigned int ms, bool unlimited = false);

    GSockCallBack* m_callback;
    unsigned short m_port;       // local port, host order; 0 until known
    unsigned short m_family;     // 2 or 10; 0 for an adopted descriptor
    int m_state;                 // GSocketState
    std::atomic<int> m_socket;   // -1 = none

private:
    int ReadLineImpl(char* buffer, unsigned int size, bool limited, unsigned int ms);

    GLineFault m_lineFault;
};
