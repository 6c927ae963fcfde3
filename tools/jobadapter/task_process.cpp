// A task's process: vfork, the child's set-up and exec, and the wait.
#include "task_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adapter_sys.h"
#include "g_fileio.h"
#include "g_lifeline.h"

namespace adapter_sys {

namespace {

// Decimal text of a non-negative number into buf (no allocation: used
// between fork and exec).
size_t formatNumber(long value, char* buf, size_t size)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof(digits));
    size_t out = 0;
    while (n > 0 && out < size) buf[out++] = digits[--n];
    return out;
}

// Every descriptor above standard error is closed when the task executes.
void closeOthersOnExec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536) limit = 65536;
    for (int fd = 3; fd < limit; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The line that tells the server which process runs the task, in one
// write (no allocation: also used between vfork and exec).
void writeStartMarker(pid_t pid)
{
    static const char kMarker[] = "[ServerMessage]ProcessStarted processId=";
    char line[96];
    size_t len = sizeof(kMarker) - 1;
    std::memcpy(line, kMarker, len);
    len += formatNumber(static_cast<long>(pid), line + len, sizeof(line) - len - 1);
    line[len++] = '\n';
    writeAll(STDOUT_FILENO, line, len);
}

// A name without a slash, which exec looks for on PATH.
bool isBareName(const char* name)
{
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr;
}

// Written by the child when it cannot execute its command, read by the
// adapter once vfork has returned: the child runs on the adapter's memory
// until it executes or ends, and the adapter waits meanwhile.
volatile int g_execError = 0;

// The child between vfork and exec: descriptors only (its descriptor table
// is its own), no allocation, nothing that takes a lock. It ends with the
// adapter (a parent-death signal: the adapter has switched users already,
// so no change of credentials clears it before the exec).
[[noreturn]] void runChild(const char* file, char* const* argv, int logFd, pid_t adapter)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != adapter) {
        g_execError = ESRCH;
        ::_exit(kNotFoundStatus);
    }
    // Without a log the task prints on the adapter's standard output: the
    // marker goes out in one write before the task can print anything.
    // With one the adapter writes it once vfork has returned, while the
    // task starts (what the task prints goes into its log).
    if (logFd < 0) writeStartMarker(::getpid());
    if (logFd >= 0) {
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
    } else {
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
    }
    closeOthersOnExec();

    int error = ENOENT;
    if (file) {
        ::execvp(file, argv);
        error = errno;
    }
    g_execError = error;
    ::_exit(error == ENOENT ? kNotFoundStatus : kCannotRunStatus);
}

// vfork: the adapter waits while the child borrows its memory until the
// exec, so no page table is copied and no page is copied on write
// afterwards; a task costs about what a bare fork and exec of a small
// process costs. Nothing of the caller's frame is live across the call.
__attribute__((noinline)) pid_t spawnChild(const char* file, char* const* argv, int logFd)
{
    const pid_t adapter = ::getpid();
    const pid_t pid = ::vfork();
    if (pid == 0) runChild(file, argv, logFd, adapter);
    return pid;
}

// The file a bare name executes as, looked up on PATH the way execvp looks
// (the first entry holding a regular file that this process may execute),
// once per name and PATH for the adapter's block: execvp tried every entry
// before the right one for every task, a failed exec each. Empty when the
// name is not bare or not found, or when PATH has an entry that is not
// absolute (its meaning would change with the task's folder): the child
// then looks itself, as before, and its error says why.
const std::string& resolvedOnPath(const char* name)
{
    static const std::string none;
    static std::map<std::string, std::string> found;
    static std::string pathSeen;
    if (!isBareName(name))
        return none;
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "";
    if (path != pathSeen) {
        found.clear();
        pathSeen = path;
    }
    auto known = found.find(name);
    if (known != found.end())
        return known->second;
    std::vector<std::string> entries;
    for (size_t start = 0; !path.empty() && start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        entries.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (const std::string& entry : entries)
        if (entry.empty() || entry[0] != '/')
            return none;
    for (const std::string& entry : entries) {
        std::string candidate = entry;
        if (candidate.back() != '/')
            candidate += '/';
        candidate += name;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
            return found.emplace(name, std::move(candidate)).first->second;
    }
    return none;
}

}  // namespace

bool startTask(const std::vector<std::string>& argv, int logFd, pid_t& pid, int& execError,
               std::string& error)
{
    // Everything the child uses is prepared before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // A bare name found on PATH is executed by its file (argv[0] stays the
    // name, as execvp leaves it).
    const std::string& resolved = resolvedOnPath(args[0]);

    std::fflush(stdout);
    std::fflush(stderr);
    g_execError = 0;
    pid = spawnChild(resolved.empty() ? args[0] : resolved.c_str(), args.data(), logFd);
    if (pid < 0) {
        error = errorText(errno);
        return false;
    }
    execError = g_execError;
    // (A child that found the adapter gone ended before anything.)
    if (logFd >= 0 && execError != ESRCH) writeStartMarker(pid);
    return true;
}

bool commandOnPath(const char* name)
{
    return isBareName(name) && !resolvedOnPath(name).empty();
}

namespace {

TaskEnd endOf(int status)
{
    TaskEnd end;
    if (WIFEXITED(status)) {
        end.kind = TaskEnd::Exited;
        end.value = WEXITSTATUS(status);
    } else {
        end.kind = TaskEnd::Signalled;
        end.value = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return end;
}

// Reaps the task when it has ended; blocking or not. 1: ended, 0: still
// running, -1: the wait failed.
int reap(pid_t pid, bool block, TaskEnd& end, std::string& error)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (done == pid) {
            end = endOf(status);
            return 1;
        }
        if (done == 0) return 0;
        if (done < 0 && errno == EINTR) continue;
        error = errorText(done < 0 ? errno : ECHILD);
        return -1;
    }
}

}  // namespace

bool waitTask(pid_t pid, int lifeline, TaskEnd& end, std::string& error)
{
    if (lifeline < 0) return reap(pid, true, end, error) == 1;
    // A process descriptor becomes readable when the task ends; the
    // lifeline when the server that started this adapter has ended.
    gFd task(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        const int state = reap(pid, false, end, error);
        if (state != 0) return state == 1;
        pollfd watch[2] = {{lifeline, POLLIN, 0}, {task.get(), POLLIN, 0}};
        // Without a process descriptor (an old kernel) the task is looked
        // at ten times a second.
        const int ready = ::poll(watch, task.valid() ? 2 : 1, task.valid() ? -1 : 100);
        if (ready < 0 && errno != EINTR) {
            error = errorText(errno);
            return false;
        }
        if (ready > 0 && watch[0].revents != 0 && reap(pid, false, end, error) == 0) {
            end.kind = TaskEnd::OwnerGone;
            end.value = 0;
            return true;
        }
    }
}

int ownerLifeline()
{
    const int lifeline = gLifelineInherited();
    // With a lifeline the adapter ends its tasks itself when the server
    // ends; the signal the server's launcher set would end the adapter
    // alone, before it could.
    if (lifeline >= 0) ::prctl(PR_SET_PDEATHSIG, 0);
    return lifeline;
}

bool ownerGone(int lifeline)
{
    return gLifelineEnded(lifeline, 0);
}

void endOwnGroup(pid_t task)
{
    // The adapter leads the process group the server made for it, and its
    // tasks and what they started (unless they left it) belong to it: the
    // whole group goes at once, the adapter with it.
    if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
    if (task > 0) ::kill(task, SIGKILL);
}

}  // namespace adapter_sys
