// System calls of the command job adapter.
#include "adapter_sys.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace adapter_sys {

namespace {

// Keeps a descriptor and closes it on every return path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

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

[[noreturn]] void runChild(char* const* argv, const char* commandLine)
{
    // A copy of the adapter's standard error for the complaint below.
    int savedErr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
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
    if (argv[0]) {
        ::execvp(argv[0], argv);
        error = errno;
    }
    if (savedErr >= 0) ::dup2(savedErr, STDERR_FILENO);
    std::string text = "Jobsubmit adapter: Cannot execute command:'";
    text += commandLine;
    text += "':";
    text += std::strerror(error);
    text += "\n";
    writeAll(STDERR_FILENO, text.data(), text.size());
    ::_exit(kExecFailedStatus);
}

}  // namespace

std::string errorText(int error)
{
    return std::strerror(error);
}

bool readFile(const std::string& path, long long maxSize, std::string& content,
              std::string& error)
{
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        error = errorText(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        error = errorText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return false;
    }
    if (info.st_size > maxSize) {
        error = "file too large";
        return false;
    }
    content.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errorText(errno);
            return false;
        }
        if (n == 0) break;
        if (static_cast<long long>(content.size()) + n > maxSize) {
            error = "file too large";
            return false;
        }
        content.append(buf, static_cast<size_t>(n));
    }
    return true;
}

bool folderExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeFolder(const std::string& path, bool& created, std::string& error)
{
    created = false;
    if (::mkdir(path.c_str(), 0755) == 0) {
        created = true;
        return true;
    }
    int code = errno;
    if (code == EEXIST && folderExists(path)) return true;
    error = errorText(code);
    return false;
}

bool makeExecutable(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::chmod(path.c_str(), 0755) == 0;
}

bool enterFolder(const std::string& path, std::string& error)
{
    if (::chdir(path.c_str()) == 0) return true;
    error = errorText(errno);
    return false;
}

bool isSuperUser()
{
    return ::geteuid() == 0;
}

bool lookupAccount(const std::string& name, Account& account, std::string& error)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024) size = 1024;
    std::vector<char> buf(static_cast<size_t>(size));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int code = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        if (code == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (!found) {
            error = code ? errorText(code) : std::string("no such user");
            return false;
        }
        account.name = entry.pw_name;
        account.uid = entry.pw_uid;
        account.gid = entry.pw_gid;
        return true;
    }
}

bool giveToAccount(const std::string& path, const Account& account, std::string& error)
{
    if (::lchown(path.c_str(), account.uid, account.gid) == 0) return true;
    error = errorText(errno);
    return false;
}

bool accountCanWrite(const std::string& folder, const Account& account)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (account.uid == 0) return true;
    const mode_t wx = S_IWOTH | S_IXOTH;
    if (st.st_uid == account.uid) return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    bool inGroup = st.st_gid == account.gid;
    if (!inGroup) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
        }
        for (int i = 0; i < count && !inGroup; ++i) inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
    }
    if (inGroup) return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (st.st_mode & wx) == wx;
}

bool becomeAccount(const Account& account, std::string& error)
{
    if (::geteuid() != 0) {
        // Without root rights the process can only be the account already.
        if (::geteuid() == account.uid && ::getuid() == account.uid) return true;
        error = errorText(EPERM);
        return false;
    }
    if (::initgroups(account.name.c_str(), account.gid) != 0) {
        error = "supplementary groups: " + errorText(errno);
        return false;
    }
    if (::setgid(account.gid) != 0) {
        error = "group: " + errorText(errno);
        return false;
    }
    if (::setuid(account.uid) != 0) {
        error = "user: " + errorText(errno);
        return false;
    }
    if (::getuid() != account.uid || ::geteuid() != account.uid || ::getgid() != account.gid ||
        ::getegid() != account.gid) {
        error = "identity did not change";
        return false;
    }
    if (account.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        error = "root rights could be regained";
        return false;
    }
    return true;
}

LogFile::~LogFile()
{
    close();
}

bool LogFile::open(const std::string& path, std::string& error)
{
    close();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                    0644);
    if (fd < 0) {
        error = errorText(errno);
        return false;
    }
    m_File = ::fdopen(fd, "w");
    if (!m_File) {
        error = errorText(errno);
        ::close(fd);
        return false;
    }
    return true;
}

void LogFile::write(const std::string& text)
{
    if (!m_File) return;
    std::fwrite(text.data(), 1, text.size(), m_File);
    std::fflush(m_File);
}

void LogFile::close()
{
    if (m_File) std::fclose(m_File);
    m_File = nullptr;
}

pid_t startTask(const std::vector<std::string>& argv, const std::string& commandLine,
                std::string& error)
{
    // Everything the child uses is prepared before the fork.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        error = errorText(errno);
        return -1;
    }
    if (pid == 0) runChild(args.data(), commandLine.c_str());
    return pid;
}

TaskEnd waitTask(pid_t pid)
{
    TaskEnd end;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid) break;
        if (done < 0 && errno == EINTR) continue;
        end.kind = TaskEnd::WaitFailed;
        end.error = errorText(done < 0 ? errno : ECHILD);
        return end;
    }
    if (WIFEXITED(status)) {
        end.kind = TaskEnd::Exited;
        end.value = WEXITSTATUS(status);
    } else {
        end.kind = TaskEnd::Signalled;
        end.value = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return end;
}

}  // namespace adapter_sys
