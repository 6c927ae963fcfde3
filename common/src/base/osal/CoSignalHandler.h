// CoSignalHandler: installs a process-wide handler for one signal when it is
// made. The plain form hands the routine the signal number (a null routine
// makes the process ignore the signal); the extended form hands its callback
// the signal number, the sender's process id (for signals a process sent),
// the error number and the code of the signal's information record.
//
// Destroying a handler object leaves its routine installed. A registration
// the system refuses (SIGKILL, SIGSTOP, a number outside 1..64) is a
// programming error: it is logged and the process ends.
//
// Thread contract: dispositions belong to the process. Handlers are meant to
// be made at start-up; the extended callback table is read atomically by the
// dispatch routine, so a handler made while signals arrive is safe too.
#pragma once

#include <signal.h>

namespace Vennic {

class CoSignalHandler {
public:
    using Handler = void (*)(int signal);
    using ExtendedCallback = void (*)(int signal, int senderPid, int error, int code);

    CoSignalHandler(int signal, Handler handler);
    CoSignalHandler(int signal, ExtendedCallback callback);
    virtual ~CoSignalHandler();
    CoSignalHandler(const CoSignalHandler&) = delete;
    CoSignalHandler& operator=(const CoSignalHandler&) = delete;

    struct CallBack {
        int signal;
        struct sigaction action;
    };

private:
    void install();

    CallBack* callBack_;
};

// Broken pipe: made with no routine, writes to a closed socket or pipe fail
// with EPIPE instead of ending the process.
class CoSignalHandler_SIGPIPE : public CoSignalHandler {
public:
    explicit CoSignalHandler_SIGPIPE(Handler handler) : CoSignalHandler(SIGPIPE, handler) {}
};

// The dispatch of extended handlers: one routine for every signal, and a
// table of callbacks by signal number 0..64.
class ExtendedCallBack {
public:
    static constexpr int TABLE_SIZE = 65;
    static void actionCallBack(int signal, siginfo_t* info, void* context);
    static void set(int signal, CoSignalHandler::ExtendedCallback callback);
};

// Keeps the signal dispositions of the process across a region: made, it
// saves the disposition of every signal 1..64; destroyed, it puts them all
// back. One guard at a time.
class CoSignalHandlerSafeGuard {
public:
    CoSignalHandlerSafeGuard();
    ~CoSignalHandlerSafeGuard();
    CoSignalHandlerSafeGuard(const CoSignalHandlerSafeGuard&) = delete;
    CoSignalHandlerSafeGuard& operator=(const CoSignalHandlerSafeGuard&) = delete;

    static bool initialized();
};

}  // namespace Vennic
