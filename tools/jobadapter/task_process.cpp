// A task's process: vfork, the child's set-up and exec, and the wait.
#include "task_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adapter_sys.h"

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

// A name without a slash, which exec looks for on PATH.
bool isBareName(const char* name)
{
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr;
}

void writeText(int fd, const char* text)
{
    if (text) writeAll(fd, text, std::strlen(text));
}

// The complaint of a child whose command could not be executed, written in
// pieces by the child itself: it shares the adapter's memory until it
// executes, so it allocates nothing. A bare name is looked for on PATH
// only, never in the task's folder: the advice says where it was looked for
// and where the task started, and comes before the head, because a task's
// error reaches the job cut to the length of its record.
void writeComplaint(int fd, char* const* argv, const char* commandLine, int error)
{
    if (isBareName(argv[0]) && (error == ENOENT || error == EACCES)) {
        char folder[4096];
        const char* cwd = ::getcwd(folder, sizeof folder);
        writeText(fd, "Jobsubmit adapter: '");
        writeText(fd, argv[0]);
        writeText(fd, "' is not on PATH (");
        writeText(fd, std::getenv("PATH"));
        writeText(fd, "): write ./");
        writeText(fd, argv[0]);
        writeText(fd, " or a full path for a program of the folder the task started in, ");
        writeText(fd, cwd ? cwd : "an unknown folder");
        writeText(fd, ".\n");
    }
    writeText(fd, "Jobsubmit adapter: Cannot execute command:'");
    writeText(fd, commandLine);
    writeText(fd, "':");
    const char* reason = ::strerrordesc_np(error);
    writeText(fd, reason ? reason : "Unknown error");
    writeText(fd, "\n");
}

// A copy of the adapter's standard error, closed on exec, for the
// complaint of a child that could not execute its command (the child's own
// standard error is its standard output by then). Made once.
int savedStandardError()
{
    static const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return saved;
}

// The child between vfork and exec: descriptors only (its descriptor table
// is its own), no allocation, nothing that takes a lock.
[[noreturn]] void runChild(const char* file, char* const* argv, const char* commandLine, int savedErr)
{
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    closeOthersOnExec();

    // The marker goes out in one write before the task can print anything.
    static const char kMarker[] = "[ServerMessage]ProcessStarted processId=";
    char line[96];
    size_t len = sizeof(kMarker) - 1;
    std::memcpy(line, kMarker, len);
    len += formatNumber(static_cast<long>(::getpid()), line + len, sizeof(line) - len - 1);
    line[len++] = '\n';
    writeAll(STDOUT_FILENO, line, len);

    int error = ENOENT;
    if (file) {
        ::execvp(file, argv);
        error = errno;
    }
    if (savedErr >= 0) ::dup2(savedErr, STDERR_FILENO);
    writeComplaint(STDERR_FILENO, argv, commandLine, error);
    ::_exit(kExecFailedStatus);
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

bool startTask(const std::vector<std::string>& argv, const std::string& commandLine, pid_t& pid,
               std::string& error)
{
    // Everything the child uses is prepared before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    const int savedErr = savedStandardError();
    // A bare name found on PATH is executed by its file (argv[0] stays the
    // name, as execvp leaves it).
    const std::string& resolved = resolvedOnPath(args[0]);
    const char* file = resolved.empty() ? args[0] : resolved.c_str();

    std::fflush(stdout);
    std::fflush(stderr);
    // vfork: the adapter waits while the child borrows its memory until the
    // exec, so no page table is copied and no page is copied on write
    // afterwards; a task costs about what a bare fork and exec of a small
    // process costs.
    pid = ::vfork();
    if (pid < 0) {
        error = errorText(errno);
        return false;
    }
    if (pid == 0) runChild(file, args.data(), commandLine.c_str(), savedErr);
    return true;
}

bool waitTask(pid_t pid, TaskEnd& end, std::string& error)
{
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        error = errorText(done < 0 ? errno : ECHILD);
        return false;
    }
    if (WIFEXITED(status)) {
        end.kind = TaskEnd::Exited;
        end.value = WEXITSTATUS(status);
    } else {
        end.kind = TaskEnd::Signalled;
        end.value = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return true;
}

}  // namespace adapter_sys
