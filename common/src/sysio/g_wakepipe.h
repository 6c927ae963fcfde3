// A wake pipe: a thread that waits in poll on a socket and on the pipe's
// read end wakes at once when any thread, or a signal handler, writes one
// byte. Both ends are non-blocking and close-on-exec, so a writer never
// blocks and no child process inherits them. The manager's and the server's
// accept loops and the server's console sessions wait on one.
//
// Thread contract: Wake and WakeFd are async-signal-safe (they only call
// write() and keep errno) and may be called from any thread while the pipe is
// open; Open, Close, Wait and Drain belong to the owner's thread. The pipe
// must outlive every thread that may wake it.
#pragma once

class gWakePipe {
public:
    gWakePipe() = default;
    ~gWakePipe();
    gWakePipe(const gWakePipe&) = delete;
    gWakePipe& operator=(const gWakePipe&) = delete;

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
    // milliseconds passed (negative: no limit). EINTR restarts the wait;
    // Failed leaves errno set.
    WaitResult Wait(int fd, int ms) const;
    // Reads every byte waiting in the pipe.
    void Drain() const;

private:
    int m_fds[2] = {-1, -1};
};

// Shuts both directions of a connected socket down without closing the
// descriptor, so that a thread blocked on it wakes with end-of-file. Safe from
// any thread; a closed or invalid descriptor is ignored.
void gShutdownSocket(int fd);
