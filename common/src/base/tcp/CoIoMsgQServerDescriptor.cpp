/*
 * Sets up a listening socket file in steps: check what lies at the public path, bind in a private
 * folder, set the mode, listen, then rename into place. Each failing step records its error text
 * and returns false, and the constructor then drops the socket. On success the file's device and
 * inode are kept, so that destruction can tell its own file from a later one.
 */
#include "tcp/CoIoMsgQServerDescriptor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace Vennic {

namespace {

// "/run/app/q" gives "/run/app", "/q" gives "/" and "q" gives ".". The private folder goes there
// because rename works only within one file system.
std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

CoIoMsgQServerDescriptor::CoIoMsgQServerDescriptor(const char* path, mode_t mode)
{
    std::string p(path ? path : "");
    if (!listenOn(p, mode)) dropSocket();
}

bool CoIoMsgQServerDescriptor::listenOn(const std::string& p, mode_t mode)
{
    if (p.empty() || p.size() > MAX_PATH_LENGTH) {
        // No system call has failed yet, so errno is set by hand for setError to turn into text.
        errno = p.empty() ? ENOENT : ENAMETOOLONG;
        CO_MSG_DEBUG("Could not bind to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        return false;
    }
    // Non-blocking, so an accept after another process took the connection
    // returns at once.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        setError(ERR_SYSTEM);
        return false;
    }
    // Stored early so that the constructor's dropSocket closes it if a later step fails. The base
    // version leaves the buffer sizes to the end.
    CoIoDescriptor::setDescriptor(fd);

    // What lies at the public path may only be an old socket of our own.
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // socket.
    if (lstat(p.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            setErrorText("'" + p + "' exists and is not a socket of this user");
            CO_MSG_DEBUG("Could not remove existing pipe file '%s': %s", p.c_str(), error_.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        CO_MSG_DEBUG("Could not remove existing pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        return false;
    }

    // A private folder on the same file system holds the file while it gets
    // its mode.
    std::string tmpl = dirOf(p) + "/.msgqXXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> dirName(tmpl.begin(), tmpl.end());
    dirName.push_back('\0');
    if (mkdtemp(dirName.data()) == nullptr) {
        CO_MSG_DEBUG("Could not bind to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        return false;
    }
    std::string privDir(dirName.data());
    std::string privPath = privDir + "/s";
    // rmdir removes only an empty folder, so the file must go first. Callers record the error
    // before this, as these calls may change errno.
    auto cleanup = [&](bool removeFile) {
        if (removeFile) unlink(privPath.c_str());
        rmdir(privDir.c_str());
    };
    // The private path adds 14 characters to the folder's name: "/run" (4) becomes
    // "/run/.msgqXXXXXX/s" (18). A folder of 94 characters is thus refused even if the public path
    // fits.
    if (privPath.size() > MAX_PATH_LENGTH) {
        errno = ENAMETOOLONG;
        CO_MSG_DEBUG("Could not bind to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        cleanup(false);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, privPath.c_str(), privPath.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        CO_MSG_DEBUG("Could not bind to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        cleanup(false);
        return false;
    }
    if (chmod(privPath.c_str(), mode) != 0) {
        CO_MSG_DEBUG("Could not change permission on socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        cleanup(true);
        return false;
    }
    // Listening starts before the rename, so a client that finds the public path can connect at
    // once.
    if (listen(fd, 10) != 0) {
        CO_MSG_DEBUG("Could not listen on socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        cleanup(true);
        return false;
    }
    // Replaces an old socket file in one step; the public path is never empty in between.
    if (rename(privPath.c_str(), p.c_str()) != 0) {
        CO_MSG_DEBUG("Could not bind to socket pipe file '%s': %s", p.c_str(),
                     setError(ERR_SYSTEM).c_str());
        cleanup(true);
        return false;
    }
    // The rename has moved the file out, so only the empty folder is left to remove.
    cleanup(false);
    if (lstat(p.c_str(), &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    path_ = p;
    setDescriptor(fd);  // buffer sizes from TS_MSGQ_BUFSIZE
    return true;
}

CoIoMsgQServerDescriptor::~CoIoMsgQServerDescriptor()
{
    close();
    // path_ is set only at the end of a successful set-up, so a failed one removes nothing here.
    if (!path_.empty()) {
        struct stat st;
        // Only our own file: a later listener may have taken the path over.
        if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
            if (unlink(path_.c_str()) != 0 && errno != ENOENT)
                CO_MSG_DEBUG("Could not remove existing pipe file '%s' (as root): %s",
                             path_.c_str(), strerror(errno));
        }
        path_.clear();
    }
}

}  // namespace Vennic
