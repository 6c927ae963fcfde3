// nr_srv_sys.h: the server core's system calls: the wake pipe and the waits
// built on it, socket shutdown and name resolution.
//
// The accept loop and a console session wait in poll on their socket and on
// the read end of a pipe; writing one byte to the pipe ends the wait at once.
// Both ends are non-blocking and close-on-exec, so a writer never blocks and
// no child process inherits them.
//
// Thread contract: Wake and WakeFd are async-signal-safe (only write()) and
// may be called from any thread while the pipe is open; Open, Close, Wait and
// Drain belong to the owner. The pipe must outlive every thread that may
// wake it.
#pragma once

#include <vector>

#include "g_inet.h"

class SrvWakePipe {
public:
    SrvWakePipe() = default;
    ~SrvWakePipe();
    SrvWakePipe(const SrvWakePipe&) = delete;
    SrvWakePipe& operator=(const SrvWakePipe&) = delete;

    // Creates the pipe; false (errno set) when it cannot.
    bool Open();
    void Close();
    bool IsOpen() const { return m_fds[0] >= 0; }

    // Writes one byte; a full pipe is already awake.
    void Wake() const { WakeFd(m_fds[1]); }
    static void WakeFd(int writeFd);
    int WriteFd() const { return m_fds[1]; }

    enum WaitResult { Woken, Ready, TimedOut, Failed };
    // Waits until the pipe holds a byte (Woken, looked at first), `fd` is
    // readable or has hung up (Ready; -1 waits on the pipe alone), or `ms`
    // milliseconds passed (negative: no limit). EINTR restarts the wait.
    WaitResult Wait(int fd, int ms) const;
    // Reads every byte waiting in the pipe.
    void Drain() const;

private:
    int m_fds[2] = {-1, -1};
};

// Shuts both directions of a connected socket down without closing the
// descriptor, so that a thread blocked on it wakes with end-of-file. Safe
// from any thread; a closed or invalid descriptor is ignored.
void SrvShutdownSocket(int fd);

// Every IPv4 and IPv6 address the name resolves to (numeric texts are
// taken as they are), without repeats. False when it resolves to none.
bool SrvResolveAll(const char* name, std::vector<GInetAddress>& out);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool SrvIsLoopback(const GInetAddress& address);
// An IPv4-mapped IPv6 address as the IPv4 address; others unchanged.
GInetAddress SrvUnmapped(const GInetAddress& address);
