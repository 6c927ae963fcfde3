/*
 * Holds a path as text with a cached kind and offers two sorts of operations on it. Text
 * operations rewrite path_, and those that change it set type_ back to UNKNOWN so that getType
 * asks the file system again. File-system operations hand path_ to system calls and raise with the
 * errno text, except where a bool result reports the failure. mkdir, findCaseInsensitive and move
 * use the text operations to reach parent and sibling paths before they touch the disk.
 */
#include "fileUtil/CoFilePath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileUtil/CoDirectIO.h"
#include "fileUtil/CoFileScanner.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/CoSystem.h"
#include "osal/CoUtil.h"

namespace Vennic {

namespace {

std::string errText(int err) { return sys::errorText(err); }

// The retry count of setOwnerToRealUser, read once per process.
int chownRetries() {
    // Set on the first call, so later changes to the variable go unseen. Text that is not a number
    // becomes 0 through atoi, which means one attempt and no retry.
    static const int retries = [] {
        const char* v = std::getenv("TS_CHOWN_NUM_RETRIES");
        return v ? std::atoi(v) : 10;
    }();
    return retries;
}

// getpwnam_r / getgrnam_r with a buffer that grows as the entry needs: the
// entry found, or false with errno set.
template <typename Entry, typename Lookup>
bool lookupEntry(Lookup lookup, const char* name, Entry& entry, std::vector<char>& buf) {
    // Doubles from 1024 bytes up to 1 MiB, after which ERANGE goes to the caller. The string
    // fields of entry point into buf, so buf must stay alive and unchanged while they are read.
    buf.resize(1024);
    Entry* found = nullptr;
    for (;;) {
        int rc = lookup(name, &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown name can come back as rc 0 with found null; ENOENT stands in, so callers can
        // rely on errno.
        if (rc != 0 || found == nullptr) {
            errno = rc != 0 ? rc : ENOENT;
            return false;
        }
        return true;
    }
}

bool lookupUser(const char* name, uid_t* uid, std::string* home) {
    std::vector<char> buf;
    struct passwd pw;
    if (!lookupEntry(::getpwnam_r, name, pw, buf)) return false;
    if (uid) *uid = pw.pw_uid;
    if (home) *home = pw.pw_dir ? pw.pw_dir : "";
    return true;
}

bool lookupGroup(const char* name, gid_t* gid) {
    std::vector<char> buf;
    struct group gr;
    if (!lookupEntry(::getgrnam_r, name, gr, buf)) return false;
    *gid = gr.gr_gid;
    return true;
}

// Length of the separator run starting at i (a separator): further
// separators and single dots between two separators; 0 when text[i] is not a
// separator.
size_t separatorRun(const std::string& s, size_t i) {
    if (i >= s.size() || !CoFilePath::isSeparator(s[i])) return 0;
    size_t j = i + 1;
    for (;;) {
        // A dot counts only when a separator follows it, so "/./" is absorbed but "/.." and a
        // final "/." are not. For "a/./b" and i = 1, j goes to 2, then 4, and the run is 3.
        if (j < s.size() && CoFilePath::isSeparator(s[j]))
            ++j;
        else if (j + 1 < s.size() && s[j] == '.' && CoFilePath::isSeparator(s[j + 1]))
            j += 2;
        else
            break;
    }
    return j - i;
}

// The directory part of a text by the rules of getDirName.
std::string dirNameOf(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return ".";
    size_t p = s.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    std::string t = s.substr(0, p);
    // A text ending in a separator names the component before it, so one more component is cut:
    // "a/b/" gives "a/b" and then "a".
    if (p + 1 == s.size()) {
        size_t q = t.find_last_of('/');
        if (q == std::string::npos) return ".";
        if (q == 0) return "/";
        t.resize(q);
    }
    return t;
}

// Owns one descriptor and closes it on every way out of the scope, including a raise. A negative
// value from a failed open is held but not closed.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result.
    int close() {
        int rc = ::close(fd_);
        // Cleared even after a failed close, or the destructor would close a number that may by
        // then belong to another file.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

// READ is 1 and EXECUTE is 4 here, the reverse of octal mode digits, so octal values cannot be
// passed straight in: Permissions(3, 1, 1) gives 0600 | 040 | 04 = 0644.
mode_t CoFilePath::Permissions::toMode() const {
    auto bits = [](uint32_t mask, mode_t r, mode_t w, mode_t x) {
        return static_cast<mode_t>(((mask & READ) ? r : 0) | ((mask & WRITE) ? w : 0) | ((mask & EXECUTE) ? x : 0));
    };
    return bits(user, 0400, 0200, 0100) | bits(group, 040, 020, 010) | bits(other, 04, 02, 01);
}

CoFilePath::CoFilePath(const char* base, const char* a, const char* b) : path_(base ? base : "") {
    append(a);
    append(b);
}

CoFilePath::CoFilePath(const std::string& text) : path_(text) {}

CoFilePath::~CoFilePath() = default;

void CoFilePath::setUnixPath(const CoFilePath& other) {
    std::string t = other.path_;
    for (char& c : t)
        if (c == '\\' || c == '/') c = getSeparator();
    path_ = std::move(t);
    type_ = UNKNOWN;
}

CoFilePath& CoFilePath::setToCurrentDir() {
    // Given a null buffer and size 0, glibc allocates a string of the needed length that the
    // caller must free.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) CO_RAISE(errText(errno).c_str(), nullptr);
    path_ = cwd.get();
    type_ = UNKNOWN;
    return *this;
}

void CoFilePath::append(const char* part) {
    if (part == nullptr || *part == '\0') return;
    type_ = UNKNOWN;
    // An empty path takes part unchanged, so a leading separator survives and the result is
    // absolute.
    if (path_.empty()) {
        path_ = part;
        return;
    }
    // "a" with "/b" and "a/" with "b" both give "a/b". Only one leading separator is dropped, so
    // "a" with "//b" gives "a//b".
    if (!isSeparator(path_.back())) path_ += getSeparator();
    path_ += isSeparator(part[0]) ? part + 1 : part;
}

CoFilePath& CoFilePath::operator+=(const char* text) {
    if (text) path_ += text;
    type_ = UNKNOWN;
    return *this;
}

// Takes the last dot and rejects it where it starts no extension: in "d.x/file" it lies before the
// last separator, in "a." nothing follows, and ".rc" begins with it. "a.tar.gz" yields the dot
// before "gz".
size_t CoFilePath::extensionDot(const std::string& s) {
    size_t dot = s.find_last_of('.');
    if (dot == std::string::npos) return std::string::npos;
    size_t sep = s.find_last_of('/');
    if (sep != std::string::npos && sep > dot) return std::string::npos;
    if (dot + 1 == s.size() || dot == 0 || isSeparator(s[dot - 1])) return std::string::npos;
    return dot;
}

void CoFilePath::addExtension(const char* ext) {
    if (ext == nullptr) return;
    if (ext[0] != '.') path_ += '.';
    path_ += ext;
    type_ = UNKNOWN;
}

const char* CoFilePath::getExtension() const {
    size_t dot = extensionDot(path_);
    // Points into path_, so the result holds only until the path is changed or destroyed.
    return dot == std::string::npos ? "" : path_.c_str() + dot + 1;
}

void CoFilePath::removeExtension() {
    type_ = UNKNOWN;
    size_t dot = extensionDot(path_);
    if (dot != std::string::npos) path_.resize(dot);
}

void CoFilePath::appendBeforeExtension(const char* text) {
    if (text == nullptr || *text == '\0') return;
    size_t dot = extensionDot(path_);
    if (dot == std::string::npos)
        path_ += text;
    else
        path_.insert(dot, text);
    type_ = UNKNOWN;
}

void CoFilePath::getBaseName(std::string& out) const {
    std::string t = path_;
    // Drops a single trailing separator: "/a/b/" gives "b", while "a//" and "/" give an empty
    // name.
    if (t.size() > 1 && isSeparator(t.back())) t.pop_back();
    size_t p = t.find_last_of('/');
    out = p == std::string::npos ? t : t.substr(p + 1);
}

std::string CoFilePath::getBaseName() const {
    std::string out;
    getBaseName(out);
    return out;
}

void CoFilePath::getBaseNameNoExtension(std::string& out) const {
    // Working on the base name keeps a trailing separator from hiding the extension: "d/a.txt/"
    // gives "a", though getExtension returns an empty text for that path.
    getBaseName(out);
    size_t dot = extensionDot(out);
    if (dot != std::string::npos) out.resize(dot);
}

void CoFilePath::getDirName(std::string& out) const { out = dirNameOf(path_); }

std::string CoFilePath::getDirName() const { return dirNameOf(path_); }

const char* CoFilePath::getUnixPath(std::string& out) const {
    out = path_;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out.c_str();
}

bool CoFilePath::hasSpecialChars() const { return path_.find_first_of(getSpecialChars()) != std::string::npos; }

CoFilePath& CoFilePath::normalize() {
    std::string out;
    out.reserve(path_.size());
    size_t i = 0;
    while (i < path_.size()) {
        // Each run shrinks to one separator, so "/a//./b/" becomes "/a/b/". A ".." stays, since
        // cutting it together with the component before it could change the target if that
        // component is a symbolic link.
        size_t run = separatorRun(path_, i);
        if (run > 0) {
            out += getSeparator();
            i += run;
        } else {
            out += path_[i++];
        }
    }
    path_ = std::move(out);
    type_ = UNKNOWN;
    return *this;
}

std::string CoFilePath::getHomeDir() {
    const char* home = std::getenv("HOME");
    return home ? home : getTempDir();
}

CoFilePath& CoFilePath::expand() {
    std::string out;
    size_t i = 0;
    while (i < path_.size()) {
        char c = path_[i];
        if (c != '~' && c != '$') {
            out += c;
            ++i;
            continue;
        }
        // The name reaches to the next separator or the end, so "$DIR.old/x" looks up "DIR.old". i
        // stops on the separator, which the next round copies.
        size_t end = path_.find('/', i + 1);
        if (end == std::string::npos) end = path_.size();
        std::string name = path_.substr(i + 1, end - i - 1);
        i = end;
        if (c == '~') {
            if (name.empty()) {
                out += getHomeDir();
            } else {
                std::string home;
                if (!lookupUser(name.c_str(), nullptr, &home))
                    CO_RAISE(errText(ENOENT).c_str(), "Unknown user '%s' in path '%s'", name.c_str(), path_.c_str());
                out += home;
            }
        } else {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr)
                CO_RAISE(errText(ENOENT).c_str(), "Environment variable '%s' in path '%s' is not set", name.c_str(),
                         path_.c_str());
            out += value;
        }
    }
    // Assigned only after the loop, so a raise leaves the object unchanged. normalize then joins
    // separators doubled by a value that ends in one, and resets type_.
    path_ = std::move(out);
    normalize();
    return *this;
}

CoFilePath::Type CoFilePath::getType() {
    // A known kind is returned without a stat. A failed stat or another kind, such as a socket,
    // leaves UNKNOWN and is asked for again next time. stat follows links, so a link to a
    // directory counts as DIRECTORY.
    if (type_ != UNKNOWN) return type_;
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            type_ = DIRECTORY;
        else if (S_ISREG(st.st_mode))
            type_ = FILE;
    }
    return type_;
}

bool CoFilePath::access(uint32_t mask) const {
    int mode = 0;
    if (mask & Permissions::READ) mode |= R_OK;
    if (mask & Permissions::WRITE) mode |= W_OK;
    if (mask & Permissions::EXECUTE) mode |= X_OK;
    if (mode == 0) mode = F_OK;
    // Judged by the effective user and group IDs, whereas access(2) uses the real ones.
    if (::euidaccess(path_.c_str(), mode) == 0) return true;
    int err = errno;
    // Other errors raise, so exists can raise too, for example with ENOTDIR on "f/x" when f is a
    // regular file.
    if (err == EACCES || err == ENOENT || err == EIO || err == ETIMEDOUT) return false;
    CO_RAISE(errText(err).c_str(), "%s", path_.c_str());
}

uint64_t CoFilePath::getSize() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) CO_RAISE(errText(errno).c_str(), nullptr);
    return static_cast<uint64_t>(st.st_size);
}

time_t CoFilePath::getModificationTime() const {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) CO_RAISE(errText(errno).c_str(), nullptr);
    return st.st_mtime;
}

bool CoFilePath::isSymLink() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool CoFilePath::findCaseInsensitive(CoFilePath& out) const {
    if (exists()) {
        out = *this;
        return true;
    }
    // The directory part is resolved first by recursion, then its listing is searched. For
    // "/Data/X" with only "/data/x" on disk, "/" yields "/data" and that yields "/data/x". "/" and
    // "." are their own directory part, which ends the recursion.
    const std::string dirText = getDirName();
    if (dirText == path_) return false;
    CoFilePath resolved;
    if (!CoFilePath(dirText).findCaseInsensitive(resolved)) return false;
    // A named variable, because the scanner keeps a reference to it and reads it during the scan.
    uint32_t flags = 0;
    CoFileScanner scanner(flags);
    CoAbstractFileScanner::Options options;
    // Names beginning with a dot are therefore found only by the exact test above.
    options.skipHidden = true;
    options.depth = 0;
    options.ignoreAccessDenied = false;
    scanner.scan(resolved, options);
    const std::string base = getBaseName();
    for (const CoFilePath& entry : scanner.getResults()) {
        if (::strcasecmp(entry.getBaseName().c_str(), base.c_str()) == 0) {
            out = CoFilePath(entry.getPath());
            return out.exists();
        }
    }
    return false;
}

void CoFilePath::unlink() {
    if (::unlink(path_.c_str()) != 0) CO_RAISE(errText(errno).c_str(), "unlink %s", path_.c_str());
}

void CoFilePath::rmdir() {
    if (::rmdir(path_.c_str()) != 0) CO_RAISE(errText(errno).c_str(), "rmdir %s", path_.c_str());
}

void CoFilePath::chmod(const Permissions& perms) {
    if (::chmod(path_.c_str(), perms.toMode()) != 0) CO_RAISE(errText(errno).c_str(), "chmod %s", path_.c_str());
}

void CoFilePath::mkdir(const Permissions& perms, bool recursive) {
    if (recursive) {
        // Parents are made from the top down with the same perms, which must let the process write
        // and enter them. The comparison stops the recursion at "/" and ".".
        CoFilePath parent(getDirName());
        if (parent.path_ != path_ && !parent.exists()) parent.mkdir(perms, true);
    }
    // An existing directory raises EEXIST, with recursive too. The umask narrows perms.
    if (::mkdir(path_.c_str(), perms.toMode()) != 0) CO_RAISE(errText(errno).c_str(), "mkdir %s", path_.c_str());
}

void CoFilePath::create(const Permissions& perms, bool exclusive) {
    // An existing file is emptied, unless exclusive makes the open fail with EEXIST.
    int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    int fd = ::open(path_.c_str(), flags, perms.toMode());
    if (fd < 0) CO_RAISE(errText(errno).c_str(), nullptr);
    if (::close(fd) != 0) CO_RAISE(errText(errno).c_str(), nullptr);
}

void CoFilePath::link(const CoFilePath& target, bool symbolic) {
    // This object names the new link. A symbolic link stores the target text as given, so a
    // relative one is resolved from the link's own directory.
    int rc = symbolic ? ::symlink(target.path_.c_str(), path_.c_str()) : ::link(target.path_.c_str(), path_.c_str());
    if (rc != 0) CO_RAISE(errText(errno).c_str(), nullptr);
}

void CoFilePath::rename(const CoFilePath& destination) {
    if (::rename(path_.c_str(), destination.path_.c_str()) != 0) CO_RAISE(errText(errno).c_str(), nullptr);
    path_ = destination.path_;
    type_ = UNKNOWN;
}

void CoFilePath::move(const CoFilePath& destination) {
    if (::rename(path_.c_str(), destination.path_.c_str()) == 0) {
        path_ = destination.path_;
        type_ = UNKNOWN;
        return;
    }
    // Only a move between file systems falls through to the copy.
    if (errno != EXDEV) CO_RAISE(errText(errno).c_str(), nullptr);

    const char* src = path_.c_str();
    const char* dst = destination.path_.c_str();
    // O_NOFOLLOW makes a symbolic link fail with ELOOP instead of having its target copied. The
    // checks below use the descriptor, so they describe the very file that is read.
    Fd in(::open(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (in.get() < 0) {
        int err = errno;
        if (err == ELOOP)
            CO_RAISE(errText(EXDEV).c_str(), "Cannot move '%s' to '%s': only regular files move across file systems",
                     src, dst);
        CO_RAISE(errText(err).c_str(), "Cannot open '%s' to move it", src);
    }
    if (::fstat(in.get(), &st) != 0) CO_RAISE(errText(errno).c_str(), "Cannot stat '%s' to move it", src);
    if (!S_ISREG(st.st_mode))
        CO_RAISE(errText(EXDEV).c_str(), "Cannot move '%s' to '%s': only regular files move across file systems", src,
                 dst);

    // The copy is made under a temporary name beside the destination and
    // renamed over it once complete, so the destination is never partial.
    std::string base = destination.getBaseName();
    // Sharing the destination's directory keeps the final rename within one file system.
    // "/d/a.txt" gives "/d/.a.txt.moveXXXXXX"; mkostemp needs the six X at the end and writes the
    // chosen name into tmpl.
    std::string tmpl = CoFilePath(destination.getDirName().c_str(), ("." + base + ".moveXXXXXX").c_str()).path_;
    Fd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (out.get() < 0) CO_RAISE(errText(errno).c_str(), "Cannot create a file beside '%s'", dst);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t copied = 0;
    // The first failure stays in err and skips the later steps, so one place removes the temporary
    // file and raises.
    int err = 0;
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    if (err == 0) err = CoDirectIO::copy(in.get(), src, out.get(), tmpl.c_str(), size, copied);
    if (err == 0 && copied != size) {
        CO_MSG_ERROR("Copied %llu of %llu bytes of '%s'.", static_cast<unsigned long long>(copied),
                     static_cast<unsigned long long>(size), src);
        err = EIO;
    }
    // Synced before the rename, so a crash does not leave the destination name on unwritten data.
    // close is checked because it can report a late write error.
    if (err == 0 && ::fsync(out.get()) != 0) err = errno;
    if (err == 0 && out.close() != 0) err = errno;
    if (err == 0 && ::rename(tmpl.c_str(), dst) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmpl.c_str());
        CO_RAISE(errText(err).c_str(), "Cannot move '%s' to '%s'", src, dst);
    }
    // If this fails, both files exist and the object keeps the source path.
    if (::unlink(src) != 0) {
        err = errno;
        CO_MSG_WARNING("'%s' was copied to '%s' but could not be removed: %s", src, dst, errText(err).c_str());
        CO_RAISE(errText(err).c_str(), "unlink %s", src);
    }
    path_ = destination.path_;
    type_ = UNKNOWN;
}

void CoFilePath::chown(const char* user, const char* group) {
    uid_t uid = 0;
    if (!lookupUser(user, &uid, nullptr))
        CO_RAISE(errText(errno).c_str(), "Error while retrieve user '%s' information.", user);
    // An ID of -1 tells lchown to leave the group as it is.
    gid_t gid = static_cast<gid_t>(-1);
    if (group && !lookupGroup(group, &gid))
        CO_RAISE(errText(errno).c_str(), "Error while retrieve group '%s' information.", group);
    // A link gets its own owner, and a file swapped for a link never hands
    // the link's target over.
    if (::lchown(path_.c_str(), uid, gid) != 0)
        CO_RAISE(errText(errno).c_str(), "Error while changing ownership of '%s'", path_.c_str());
}

bool CoFilePath::setOwnerToRealUser() {
    uid_t ruid = 0, euid = 0, suid = 0;
    if (::getresuid(&ruid, &euid, &suid) != 0) {
        CO_MSG_WARNING("Unable to retrieve effective and real user ID");
        return false;
    }
    // Only a process with effective user root and another real user has an owner to change;
    // otherwise this counts as success.
    if (ruid == euid || euid != 0) return true;
    int remaining = chownRetries();
    for (;;) {
        if (::lchown(path_.c_str(), ruid, static_cast<gid_t>(-1)) == 0) return true;
        int err = errno;
        // Only EPERM is retried. 10 retries mean up to 11 attempts and about 10 seconds in which
        // the caller is blocked.
        if (err == EPERM && remaining >= 1) {
            --remaining;
            CO_MSG_WARNING("Unable to set the ownership from user %d to user %d for link %s: Permission denied. Retrying.",
                           static_cast<int>(euid), static_cast<int>(ruid), path_.c_str());
            sleepMs(1000);
            continue;
        }
        CO_MSG_WARNING("Unable to set the ownership from user %d to user %d for %s : %s.", static_cast<int>(euid),
                       static_cast<int>(ruid), path_.c_str(), errText(err).c_str());
        return false;
    }
}

}  // namespace Vennic
