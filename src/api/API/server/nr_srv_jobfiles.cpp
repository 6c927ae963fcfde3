// Job reception's file checks and system calls (see nr_srv_jobfiles.h).
#include "nr_srv_jobfiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "g_fileio.h"
#include "g_util.h"

namespace {

bool HasDotDotComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Opens the share file for reading: no final symbolic link, no blocking on a
// pipe, regular files only. -1 when it is none of that.
int OpenShareFile(const std::string& path)
{
    if (!SrvSharePathAllowed(path))
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool SrvJobNameUsable(const char* workDir, const char* name, std::string& why)
{
    if (!name || !*name) {
        why = "the job has no name";
        return false;
    }
    if (std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        why = "the job name is no plain file name";
        return false;
    }
    size_t length = std::strlen(workDir ? workDir : "") + std::strlen(name) + 4 + kSrvJobFileSuffixMax;
    if (length > kSrvPathMax) {
        why = "the job name is too long for the server's work folder";
        return false;
    }
    return true;
}

bool SrvSharePathAllowed(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.size() > kSrvPathMax)
        return false;
    if (path.find('\0') != std::string::npos)
        return false;
    return !HasDotDotComponent(path);
}

bool SrvShareFileReadable(const std::string& path)
{
    const gFd fd(OpenShareFile(path));
    return fd.valid();
}

bool SrvCopyShareFile(const std::string& from, const std::string& to, const int* cancel)
{
    const gFd in(OpenShareFile(from));
    if (!in.valid())
        return false;
    // The share file is regular: reads never block, so the descriptor can go
    // back to blocking mode for plain reads.
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    gFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid())
        return false;
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        if (cancel && *cancel) {
            ok = false;
            break;
        }
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!gWriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (!out.reset())
        ok = false;
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

namespace {

// The password database's entry of a user name.
bool FindUser(const char* user, uid_t& uid, gid_t& gid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (!found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

std::string ErrnoText()
{
    char text[256];
    return gSysError(text);
}

}  // namespace

bool SrvUserIsRoot(const char* user)
{
    if (!user || !*user)
        return false;
    bool digits = true;
    for (const char* p = user; *p; ++p)
        if (*p < '0' || *p > '9')
            digits = false;
    if (digits && std::strtoul(user, nullptr, 10) == 0)
        return true;
    uid_t uid = 0;
    gid_t gid = 0;
    return FindUser(user, uid, gid) && uid == 0;
}

bool SrvLookupAccount(const char* user, uid_t& uid, gid_t& gid)
{
    return user && *user && FindUser(user, uid, gid);
}

bool SrvGiveUnpackedFiles(const std::string& workDir, const std::vector<std::string>& files, uid_t uid,
                          gid_t gid, std::string& why)
{
    why.clear();
    for (const std::string& path : files) {
        // Opened without following a link, so a link planted under an
        // entry's name hands nothing else over.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ELOOP)
                continue;
            why = path + ": " + ErrnoText();
            return false;
        }
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        if (ok && S_ISREG(st.st_mode))
            ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, 0755) == 0;
        if (!ok)
            why = path + ": " + ErrnoText();
        ::close(fd);
        if (!ok)
            return false;
    }
    std::string folder = workDir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        why = folder + ": " + ErrnoText();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = folder + ": not a folder";
        return false;
    }
    mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) | S_IXGRP | S_IXOTH;
    if (mode != (st.st_mode & 07777) && ::chmod(folder.c_str(), mode) != 0) {
        why = folder + ": " + ErrnoText();
        return false;
    }
    return true;
}

bool SrvTempJobName(const char* workDir, std::string& out, int tries)
{
    char name[300];
    for (int i = 0; i < tries; ++i) {
        unsigned int r = (static_cast<unsigned int>(std::rand()) * 1234u + static_cast<unsigned int>(std::rand())) &
                         0xFFFFFu;
        std::snprintf(name, sizeof name, "%s$$$_srv_%08X.tmp", workDir ? workDir : "", r);
        if (!gIsFile(name)) {
            out = name;
            return true;
        }
    }
    out.clear();
    return false;
}
