#include "g_launcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "g_lifeline.h"
#include "g_thread.h"

extern char** environ;

namespace {

int SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void CloseBoth(int p[2]) {
    for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
    }
}

// Writes a message to standard error from the child before its exec, where
// only async-signal-safe calls are allowed.
void ChildMessage(const char* fmt, const char* a, const char* b) {
    char buf[1024];
    int n = std::snprintf(buf, sizeof buf, fmt, a, b);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    ssize_t w = ::write(STDERR_FILENO, buf, len);
    (void)w;
}

// The text of an error number without allocating (strerror may allocate for
// a number it does not know, and the child shares this process's memory).
const char* ErrorText(int error) {
    const char* text = ::strerrordesc_np(error);
    return text ? text : "Unknown error";
}

// The signals the child gets back at their default action even where the
// server ignores them (it ignores or catches them for its own threads).
constexpr int kChildDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT};

// The read end of this process's lifeline (g_lifeline.h), made at the first
// start: both ends are close-on-exec, and the write end stays open until the
// process ends. -1 when no pipe could be made (the children then get none).
int LifelineReadEnd() {
    static int readEnd = -1;
    static std::once_flag made;
    std::call_once(made, [] {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        // ends[1], the write end, is never closed. The read end must not
        // be one of the standard descriptors a child's are set up on.
        readEnd = ends[0];
        if (readEnd <= STDERR_FILENO) {
            readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(ends[0]);
        }
    });
    return readEnd;
}

// The child between vfork and exec. It runs on the server's memory while the
// starting thread waits, with every signal blocked since before the vfork:
// each caught signal is put back to its default first (a handler of the
// server must never run here), then the listed ones, then the mask is
// emptied, so the program starts as a forked child's did. It ends with the
// thread that started it (a parent-death signal, which a change of
// credentials clears: an adapter that switches users watches the lifeline,
// which it inherits here, instead).
[[noreturn]] void RunChild(char const* const* argv, char* const* envp, int outFd, int errFd,
                           const char* command, int lifeline, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(-127);   // the starter is gone already
    // Only this child's descriptor table is changed (vfork shares memory,
    // not descriptors).
    if (lifeline >= 0)
        ::fcntl(lifeline, F_SETFD, 0);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        // The C library's own signals are refused here; they are only ever
        // sent to the server's threads, and exec puts them back.
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        const bool caught = (now.sa_flags & SA_SIGINFO) != 0 ||
                            (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN);
        if (caught) ::sigaction(sig, &byDefault, nullptr);
    }
    for (int sig : kChildDefaultSignals) ::sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (outFd >= 0 && ::dup2(outFd, STDOUT_FILENO) < 0) {
        ChildMessage("Launcher: Cannot connect stdout pipe: %s%s\n", ErrorText(errno), "");
        ::_exit(-127);
    }
    if (errFd >= 0 && ::dup2(errFd, STDERR_FILENO) < 0) {
        ChildMessage("Launcher: Cannot connect stderr pipe: %s%s\n", ErrorText(errno), "");
        ::_exit(-127);
    }
    ::setpgid(0, 0);
    ::execvpe(argv[0], const_cast<char* const*>(argv), envp);
    ChildMessage("Launcher: Cannot execute command:%s: %s\n", command, ErrorText(errno));
    ::_exit(-127);
}

// The name part of an environment entry ("NAME=value" or "NAME").
std::string EnvName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// This process's environment with the changes applied: inherited entries
// of a changed name are dropped, then the entries that set a value follow.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> names;
    names.reserve(changes.size());
    for (const std::string& change : changes) names.push_back(EnvName(change));
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        bool changed = false;
        for (const std::string& name : names) changed = changed || EnvName(entry) == name;
        if (!changed) out.push_back(std::move(entry));
    }
    for (const std::string& change : changes)
        if (change.find('=') != std::string::npos) out.push_back(change);
    return out;
}

}  // namespace

Launcher::Launcher(bool captureOut, bool captureErr)
    : captureOutput(captureOut), captureErrors(captureErr) {
    if (captureOutput) {
        if (::pipe2(outPipe, O_CLOEXEC) != 0) {
            outPipe[0] = outPipe[1] = -1;
            recordError("Launcher: Cannot create stdout pipes");
            ok = false;
        } else if (SetNonBlocking(outPipe[0]) != 0) {
            recordError("Launcher: Cannot configure stdout pipe");
            CloseBoth(outPipe);
            ok = false;
        }
    }
    if (ok && captureErrors) {
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            errPipe[0] = errPipe[1] = -1;
            recordError("Launcher: Cannot create stderr pipes");
            ok = false;
        } else if (SetNonBlocking(errPipe[0]) != 0) {
            recordError("Launcher: Cannot configure stderr pipe");
            CloseBoth(errPipe);
            ok = false;
        }
    }
}

Launcher::~Launcher() {
    CloseBoth(outPipe);
    CloseBoth(errPipe);
}

void Launcher::recordError(char const* text) {
    int err = errno;
    errors += text;
    errors += ": ";
    errors += std::strerror(err);
}

void Launcher::start(char const* const* argv) {
    exitStatus = 0;
    errors.clear();
    output.clear();
    command.clear();
    if (!argv || !argv[0]) {
        errors += "Launcher: No command to execute";
        return;
    }
    for (char const* const* a = argv; *a; ++a) {
        command += ' ';
        command += *a;
    }
    if (!ok) {
        // A pipe could not be set up: its descriptors must not be used.
        errors += "Launcher: Cannot start new process: output pipes are not available";
        return;
    }
    if (m_child > 0) reapChild(false);

    // The child's environment is built here: after fork only
    // async-signal-safe calls may be made. Every child learns its lifeline
    // (a value inherited from this process's own starter never reaches it).
    const int lifeline = LifelineReadEnd();
    std::vector<std::string> changes = environment;
    changes.push_back(lifeline >= 0 ? std::string(kLifelineEnv) + "=" + std::to_string(lifeline)
                                    : std::string(kLifelineEnv));
    std::vector<std::string> envText = ChildEnvironment(changes);
    std::vector<char*> envp;
    envp.reserve(envText.size() + 1);
    for (std::string& entry : envText) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();

    // vfork: the server has many threads, and a fork copied its page tables
    // for every program and made each of its threads fault on the pages it
    // wrote next. The starting thread waits until the child has executed the
    // program (or ended); signals stay blocked until the child has put its
    // handlers back.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = ::vfork();
    if (pid == 0)
        RunChild(argv, envp.data(), captureOutput ? outPipe[1] : -1, captureErrors ? errPipe[1] : -1,
                 command.c_str(), lifeline, parent);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = forkError;
    if (pid < 0) {
        recordError("Launcher: Cannot start new process");
        processId = -1;
        m_child = -1;
        return;
    }
    // The child made its process group before this thread went on.
    processId = pid;
    m_child = pid;
}

bool Launcher::reapChild(bool block) {
    if (m_child <= 0) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_child, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
        if (m_child == processId) recordError("Launcher: Error connecting to child process");
        m_child = -1;
        return true;
    }
    if (WIFEXITED(status)) {
        exitStatus = static_cast<signed char>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        errors += "Launcher: Command terminated abnormally";
    }
    m_child = -1;
    return true;
}

bool Launcher::isDone() {
    bool done;
    if (processId == -1) {
        done = true;
    } else if (processId == m_child) {
        done = reapChild(false);
        if (done) processId = -1;
    } else {
        // A process the child reported: it is not ours to wait for, so look
        // whether it still exists; reap our own child whenever it ended.
        reapChild(false);
        if (::kill(processId, 0) != 0 && errno == ESRCH) {
            done = true;
            processId = -1;
        } else {
            done = false;
        }
    }
    flush();
    return done;
}

void Launcher::waitEnd(unsigned int ms) {
    if (ms == 0) return;
    int fd = -1;
#ifdef SYS_pidfd_open
    // A process descriptor becomes readable when the process ends.
    if (m_child > 0) fd = static_cast<int>(::syscall(SYS_pidfd_open, m_child, 0));
#endif
    if (fd < 0) {
        g_sleepimp(ms);
        return;
    }
    pollfd watch{fd, POLLIN, 0};
    int limit = ms > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
    ::poll(&watch, 1, limit);
    ::close(fd);
}

void Launcher::drain(int fd, std::string& into) {
    if (fd < 0) return;
    // Read in large pieces (a block's output is some thousands of bytes);
    // each 127 bytes of it are taken as a text, up to a zero byte if it
    // holds one, as they always were.
    constexpr size_t kPiece = 127;
    char buf[kPiece * 32];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t got = static_cast<size_t>(n);
        for (size_t at = 0; at < got; at += kPiece)
            into.append(buf + at, ::strnlen(buf + at, std::min(kPiece, got - at)));
    }
}

void Launcher::flush() {
    if (captureOutput) drain(outPipe[0], output);
    if (captureErrors) drain(errPipe[0], errors);
}

bool Launcher::setProcessInfo(int pid) {
    if (pid <= 1 || m_child <= 0) return false;
    pid_t group = ::getpgid(pid);
    if (group < 0 || group != m_child) return false;
    processId = pid;
    return true;
}

void Launcher::stop(bool group) {
    if (processId <= 1) return;
    pid_t target = processId;
    if (group) {
        pid_t pg = ::getpgid(target);
        if (pg <= 1) {
            processId = -1;
            reapChild(false);
            return;
        }
        target = pg;
        ::killpg(target, SIGTERM);
    } else {
        ::kill(target, SIGTERM);
    }
    bool ended = false;
    for (int i = 0; i < 101 && !(ended = isDone()); ++i) g_sleepimp(10);
    if (!ended) {
        if (group)
            ::killpg(target, SIGKILL);
        else
            ::kill(processId > 1 ? processId : target, SIGKILL);
    }
    // Reap our own child so that no zombie is left behind. After SIGKILL of
    // the child (or its group) the wait is short.
    if (m_child > 0 && (group || target == m_child)) reapChild(true);
    flush();
    processId = -1;
}

void Launcher::kill() { stop(false); }
void Launcher::killpg() { stop(true); }

LaunchAndTime::LaunchAndTime(bool captureOut, bool captureErr) : Launcher(captureOut, captureErr) {
    limitTimer.limit = 2000;
    limitTimer.StartTimer();
}

void LaunchAndTime::run(char const* const* argv, bool wait, int limitMs) {
    limitTimer.limit = limitMs < 0 ? 0u : static_cast<unsigned int>(limitMs);
    limitTimer.StartTimer();
    start(argv);
    timed = true;
    if (wait) poll(-1, nullptr);
}

bool LaunchAndTime::poll(int waitMs, bool const* stopFlag) {
    Timer watch;
    watch.StartTimer();
    for (;;) {
        if (isDone()) {
            timed = false;
            return true;
        }
        if (timed && limitTimer.IsTimeout()) {
            errors += "Launcher: Timed out executing command:";
            errors += command;
            kill();
            timed = false;
            return true;
        }
        if (stopFlag && *stopFlag) return false;
        if (waitMs == -1) {
            waitEnd(100);
            continue;
        }
        unsigned int spent = watch.Elapsed();
        if (waitMs <= 0 || spent >= static_cast<unsigned int>(waitMs)) return false;
        unsigned int left = static_cast<unsigned int>(waitMs) - spent;
        waitEnd(left < 100 ? left : 100);
    }
}

unsigned int LaunchAndTime::elapsedMs() const { return timed ? limitTimer.Elapsed() : 0; }
