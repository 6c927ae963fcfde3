// g_fileio.h: descriptors that close themselves, and files replaced whole.
//
// gFd owns one file descriptor: it closes it when it goes away, moves but
// never copies, and hands it over with release(). gReplaceFile writes new
// contents beside a file and renames them over it, so that readers and a
// restart after a power cut find the old contents or the new ones, whole,
// and never a part; its result tells a file left as it was from one that
// holds the new contents, and those on disk from those whose folder could
// not be synced after the rename.
//
// Everything here is inline: the library's users, the programs and the
// tests take the same code without a new export.
//
// Thread contract: none of its own. A gFd is used by one thread at a time;
// gReplaceFile may run on any thread (two threads replacing the same file
// at once each write their own temporary; the last rename wins).
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// A file descriptor that closes itself. -1 stands for none.
class gFd {
public:
    gFd() noexcept = default;
    explicit gFd(int fd) noexcept : m_Fd(fd) {}
    ~gFd() { reset(); }

    gFd(const gFd&) = delete;
    gFd& operator=(const gFd&) = delete;
    gFd(gFd&& other) noexcept : m_Fd(other.release()) {}
    gFd& operator=(gFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_Fd; }
    bool valid() const noexcept { return m_Fd >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and takes `fd`. False when closing
    // reported an error (written data may not have reached the file); errno
    // then says why.
    bool reset(int fd = -1) noexcept
    {
        const int old = m_Fd;
        m_Fd = fd;
        return old < 0 || ::close(old) == 0;
    }

private:
    int m_Fd = -1;
};

// Writes all `size` bytes, going on after interruptions and short writes.
// False (errno set) on an error.
inline bool gWriteAll(int fd, const void* data, size_t size)
{
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, at, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        at += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

namespace gfileio_detail {

// A seed for the temporary names: random where the system gives it at once,
// else the clock and the process id (O_EXCL keeps any name safe).
inline unsigned Seed()
{
    unsigned seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<unsigned>(::getpid());
    return seed;
}

// Creates a new, unique file "<path>.XXXXXX" for writing, with `mode` less
// the process's umask (as open() applies it). Never opens an existing file
// or follows a link.
inline gFd CreateBeside(const std::string& path, mode_t mode, std::string& temp)
{
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::minstd_rand draw{Seed()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path;
        temp += '.';
        for (int i = 0; i < 6; ++i)
            temp += kLetters[draw() % (sizeof kLetters - 1)];
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0)
            return gFd(fd);
        if (errno != EEXIST)
            break;
    }
    temp.clear();
    return gFd();
}

// Syncs the folder that holds `path`, so that a rename in it is on disk.
// File systems that cannot sync a folder (EINVAL) count as synced.
inline bool SyncFolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0              ? std::string("/")
                                                         : path.substr(0, slash);
    gFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    return ::fsync(dir.get()) == 0 || errno == EINVAL;
}

}  // namespace gfileio_detail

// What a replace of a file did. NotReplaced: the file is as it was (the
// new contents never took its place). Replaced: it holds the new contents,
// on disk. ReplacedNotSynced: it holds the new contents, but the folder
// could not be synced after the rename, so a power cut may still bring the
// old ones back. Cause() is the errno of the failure (0 for Replaced).
//
// As a bool it is true only for Replaced: the form the callers written
// before it compile against. A caller that puts its memory back when a
// write fails asks Replaced() instead: after a rename the disk holds the
// new contents, and memory must say the same.
class gReplaceOutcome {
public:
    enum class Kind { NotReplaced, Replaced, ReplacedNotSynced };

    gReplaceOutcome() noexcept = default;
    gReplaceOutcome(Kind kind, int cause) noexcept : m_Kind(kind), m_Cause(cause) {}

    Kind kind() const noexcept { return m_Kind; }
    // The file holds the new contents (synced or not).
    bool Replaced() const noexcept { return m_Kind != Kind::NotReplaced; }
    // The new contents and the rename are on disk.
    bool Synced() const noexcept { return m_Kind == Kind::Replaced; }
    int Cause() const noexcept { return m_Cause; }
    operator bool() const noexcept { return Synced(); }

private:
    Kind m_Kind = Kind::NotReplaced;
    int m_Cause = 0;
};

// Replaces the file at `path` whole: `fill(int fd)` writes the new contents
// into a new temporary file beside it ("<path>.XXXXXX", created with `mode`
// less the umask), which is synced, renamed over `path`, and the folder
// synced. When `fill` returns false or any step before the rename fails,
// the temporary is removed and `path` is left as it was (NotReplaced); a
// failed sync of the folder after the rename gives ReplacedNotSynced. On
// either failure errno says why (as Cause() does).
template <class Fill, std::enable_if_t<std::is_invocable_r_v<bool, Fill, int>, int> = 0>
gReplaceOutcome gReplaceFile(const std::string& path, mode_t mode, Fill&& fill)
{
    using Kind = gReplaceOutcome::Kind;
    if (path.empty()) {
        errno = ENOENT;
        return gReplaceOutcome(Kind::NotReplaced, ENOENT);
    }
    std::string temp;
    gFd file = gfileio_detail::CreateBeside(path, mode, temp);
    if (!file.valid()) {
        const int err = errno ? errno : EIO;
        errno = err;
        return gReplaceOutcome(Kind::NotReplaced, err);
    }
    errno = 0;
    bool ok = std::forward<Fill>(fill)(file.get());
    int err = ok ? 0 : (errno ? errno : EIO);
    if (ok && ::fsync(file.get()) != 0) {
        ok = false;
        err = errno;
    }
    if (!file.reset() && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
        return gReplaceOutcome(Kind::NotReplaced, err);
    }
    errno = 0;
    if (!gfileio_detail::SyncFolderOf(path)) {
        err = errno ? errno : EIO;
        errno = err;
        return gReplaceOutcome(Kind::ReplacedNotSynced, err);
    }
    return gReplaceOutcome(Kind::Replaced, 0);
}

// The same with the bytes given.
inline gReplaceOutcome gReplaceFile(const std::string& path, mode_t mode, std::string_view bytes)
{
    return gReplaceFile(path, mode, [bytes](int fd) { return gWriteAll(fd, bytes.data(), bytes.size()); });
}

// Removes the file at `path` and syncs its folder, so that the removal is
// on disk. NotReplaced: the file is still there (errno says why); Replaced:
// it is gone, also when it was gone already; ReplacedNotSynced: it is gone
// but the folder could not be synced.
inline gReplaceOutcome gRemoveFile(const std::string& path)
{
    using Kind = gReplaceOutcome::Kind;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        return gReplaceOutcome(Kind::NotReplaced, err);
    }
    errno = 0;
    if (!gfileio_detail::SyncFolderOf(path)) {
        const int err = errno ? errno : EIO;
        errno = err;
        return gReplaceOutcome(Kind::ReplacedNotSynced, err);
    }
    return gReplaceOutcome(Kind::Replaced, 0);
}

// Renames `from` to `to` (in one folder or across folders of one file
// system) and syncs the folder of `to` (and that of `from` when it is
// another), so that the rename is on disk. NotReplaced: nothing moved
// (errno says why); Replaced: moved and synced; ReplacedNotSynced: moved,
// a folder could not be synced.
inline gReplaceOutcome gRenameSynced(const std::string& from, const std::string& to)
{
    using Kind = gReplaceOutcome::Kind;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        return gReplaceOutcome(Kind::NotReplaced, err);
    }
    const auto folderOf = [](const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    };
    errno = 0;
    bool synced = gfileio_detail::SyncFolderOf(to);
    if (synced && folderOf(from) != folderOf(to))
        synced = gfileio_detail::SyncFolderOf(from);
    if (!synced) {
        const int err = errno ? errno : EIO;
        errno = err;
        return gReplaceOutcome(Kind::ReplacedNotSynced, err);
    }
    return gReplaceOutcome(Kind::Replaced, 0);
}

// Runs `write(FILE*)` on a stdio stream over a copy of the descriptor and
// flushes it: for writers that print into a FILE*. False when `write`
// returns false or the stream reports an error.
template <class Write>
bool gWriteStream(int fd, Write&& write)
{
    gFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid())
        return false;
    std::FILE* stream = ::fdopen(copy.get(), "w");
    if (!stream)
        return false;
    copy.release();
    bool ok = std::forward<Write>(write)(stream);
    ok = std::fflush(stream) == 0 && !std::ferror(stream) && ok;
    ok = std::fclose(stream) == 0 && ok;
    return ok;
}
