// nr_mgr_wake.h: the manager's wake pipe and the accept loop's wait.
//
// The accept loop waits in poll on the listening socket and on the read end
// of a pipe; CloseManager(false) (and a signal handler, through Wake) writes
// one byte to the pipe, which ends the wait at once. Both ends are
// non-blocking and close-on-exec, so a full pipe never blocks a writer.
//
// Thread contract: Wake is async-signal-safe (it only calls write()) and may
// be called from any thread; Open, Close, Wait and Drain belong to the
// owner's thread.
#pragma once

class MgrWakePipe {
public:
    MgrWakePipe() = default;
    ~MgrWakePipe();
    MgrWakePipe(const MgrWakePipe&) = delete;
    MgrWakePipe& operator=(const MgrWakePipe&) = delete;

    // Creates the pipe; false (errno set) when it cannot.
    bool Open();
    void Close();
    bool IsOpen() const { return m_fds[0] >= 0; }

    // Writes one byte; safe inside a signal handler.
    void Wake() const;
    static void WakeFd(int writeFd);
    int WriteFd() const { return m_fds[1]; }

    enum WaitResult { Woken, Ready, TimedOut, Failed };
    // Waits until the pipe has a byte (Woken, checked first), the other
    // descriptor is readable (Ready; -1 waits on the pipe alone) or `ms`
    // milliseconds passed (a negative `ms` waits without limit). Failed
    // carries errno.
    WaitResult Wait(int fd, int ms) const;
    // Reads every byte waiting in the pipe.
    void Drain() const;

private:
    int m_fds[2] = {-1, -1};
};

// Shuts both directions of a connected socket down (without closing the
// descriptor), so that a thread blocked on it wakes with end-of-file. Used to
// end client sessions at the full close. Safe from any thread.
void MgrShutdownSocket(int fd);

// Deletes the files of `folder` (a path ending with "/") whose names start
// with `prefix` and end with `suffix`. Returns false when the folder cannot
// be read or a file cannot be removed (errno set); the others are still
// removed.
bool MgrRemoveMatching(const char* folder, const char* prefix, const char* suffix);
