/*
 * Wraps a C stream tied to a path and reserves disk space ahead of writing. Opening, by open or
 * tryOpen, first closes the old stream; the transfer methods then clear errno, call the C library
 * and let check turn the stream's error flag into an exception. They need an open stream, from an
 * open call or from attach. Preallocation picks a function by method and file system, and detects
 * the latter from the stream when it is still unknown.
 */
#include "fileUtil/CoFileIO.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <limits>
#include <new>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/CoSystem.h"

namespace Vennic {

namespace {

constexpr long XFS_SUPER_MAGIC_NUMBER = 0x58465342;

// The XFS lock record of the space-reservation request (only whence, start
// and length are used).
struct XfsFlock64 {
    // Field sizes and order matter: _IOW builds the record's size into the request number, so a
    // changed field would change the request as well.
    int16_t l_type;
    int16_t l_whence;
    int64_t l_start;
    int64_t l_len;
    int32_t l_sysid;
    uint32_t l_pid;
    int32_t l_pad[4];
};
// XFS_IOC_RESVSP64: _IOW('X', 42, the record above) as this platform lays it out.
const unsigned long XFS_RESERVE_REQUEST = _IOW('X', 42, XfsFlock64);

using PreallocFn = bool (*)(::FILE*, uint64_t, uint64_t, std::string&);

bool no_preallocate(::FILE*, uint64_t, uint64_t, std::string&) { return true; }

bool generic_fallocate(::FILE* stream, uint64_t offset, uint64_t length, std::string& error) {
    int fd = ::fileno(stream);
    if (fd < 0) {
        error = sys::errorText(errno);
        return false;
    }
    // posix_fallocate returns its error number and does not set errno, hence the use of rc below.
    // It also extends the file when the range ends beyond its size.
    int rc = ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    if (rc != 0) {
        error = sys::errorText(rc);
        return false;
    }
    return true;
}

// Reserves blocks without changing the file's size, unlike generic_fallocate.
bool xfs_reserve(::FILE* stream, uint64_t offset, uint64_t length, std::string& error) {
    int fd = ::fileno(stream);
    if (fd < 0) {
        error = sys::errorText(errno);
        return false;
    }
    XfsFlock64 record{};
    record.l_whence = 0;
    record.l_start = static_cast<int64_t>(offset);
    record.l_len = static_cast<int64_t>(length);
    if (::ioctl(fd, XFS_RESERVE_REQUEST, &record) != 0) {
        error = sys::errorText(errno);
        return false;
    }
    return true;
}

// The one table of supported pairs; isSupported and preallocate both use it and so agree. The
// first two methods work on any file system, even an unknown one, while METHOD_RESERVE needs XFS.
// A null result means unsupported.
PreallocFn functionFor(CoFileIO::Preallocator::Method m, CoFileIO::Preallocator::FileSystem fs) {
    using P = CoFileIO::Preallocator;
    if (m == P::METHOD_NONE) return &no_preallocate;
    if (m == P::METHOD_FALLOCATE) return &generic_fallocate;
    if (m == P::METHOD_RESERVE && fs == P::FS_XFS) return &xfs_reserve;
    return nullptr;
}

CoFileIO::Preallocator::FileSystem fromMagic(long magic) {
    return magic == XFS_SUPER_MAGIC_NUMBER ? CoFileIO::Preallocator::FS_XFS : CoFileIO::Preallocator::FS_GENERIC;
}

}  // namespace

// getMethodFromStr compares its input with these texts, so changing one also changes what is
// accepted as a setting.
const char* CoFileIO::Preallocator::getMethodStr(Method m) {
    switch (m) {
        case METHOD_INVALID: return "Invalid";
        case METHOD_NONE: return "None";
        case METHOD_FALLOCATE: return "FAllocate";
        case METHOD_RESERVE: return "Reserve";
        case METHOD_F_PREALLOCATE: return "F_Preallocate";
    }
    return "Invalid";
}

const char* CoFileIO::Preallocator::getFileSystemStr(FileSystem fs) {
    switch (fs) {
        case FS_UNKNOWN: return "Unknown";
        case FS_GENERIC: return "Generic";
        case FS_XFS: return "XFS";
        case FS_HFS: return "HFS/HFS Plus";
    }
    return "Unknown";
}

// Case does not matter: "reserve" gives METHOD_RESERVE. The text "Invalid" is not among the
// candidates, so it ends in the warning like a null or unknown text.
CoFileIO::Preallocator::Method CoFileIO::Preallocator::getMethodFromStr(const char* text) {
    for (Method m : {METHOD_NONE, METHOD_FALLOCATE, METHOD_RESERVE, METHOD_F_PREALLOCATE})
        if (text && ::strcasecmp(text, getMethodStr(m)) == 0) return m;
    CO_MSG_WARNING("Invalid media preallocation type string '%s'", text ? text : "");
    return METHOD_INVALID;
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::getFileSystemFromStr(const char* text) {
    for (FileSystem fs : {FS_GENERIC, FS_XFS, FS_HFS})
        if (text && ::strcasecmp(text, getFileSystemStr(fs)) == 0) return fs;
    CO_MSG_WARNING("Invalid file system type string '%s'", text ? text : "");
    return FS_UNKNOWN;
}

bool CoFileIO::Preallocator::isSupported(Method m, FileSystem fs) { return functionFor(m, fs) != nullptr; }

// The detected file system is stored and used for later streams too; setting FS_UNKNOWN makes the
// next call detect again. If detection fails the value stays unknown, which still allows
// METHOD_NONE and METHOD_FALLOCATE.
void CoFileIO::Preallocator::preallocate(::FILE* stream, uint64_t offset, uint64_t length) {
    if (fileSystem_ == FS_UNKNOWN) fileSystem_ = detectFileSystem(stream);
    PreallocFn fn = functionFor(method_, fileSystem_);
    if (fn == nullptr) {
        CO_MSG_ERROR("Unsupported preallocation type '%s' on filesystem type '%s'.", getMethodStr(),
                     getFileSystemStr());
        CO_RAISE("Unsupported preallocation type", nullptr);
    }
    std::string error;
    if (!fn(stream, offset, length, error)) {
        CO_MSG_ERROR("Could not preallocate space: %s.", error.c_str());
        CO_RAISE(error.c_str(), nullptr);
    }
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::detectFileSystem(::FILE* stream) {
    struct statfs st;
    int fd = stream ? ::fileno(stream) : -1;
    if (fd < 0 || ::fstatfs(fd, &st) != 0) {
        CO_MSG_ERROR("Could not determine file system type: %s.", sys::errorText(fd < 0 ? EBADF : errno).c_str());
        return FS_UNKNOWN;
    }
    return fromMagic(st.f_type);
}

CoFileIO::Preallocator::FileSystem CoFileIO::Preallocator::detectFileSystem(const char* path) {
    struct statfs st;
    if (::statfs(path, &st) == 0) return fromMagic(st.f_type);
    // Saved at once, because the path calls below may change errno before the warning uses it.
    int err = errno;
    // A file not yet created is judged by its directory, so the question can be asked before the
    // first write.
    if (err == ENOENT) {
        CoFilePath p{std::string(path)};
        if (p.getType() != CoFilePath::DIRECTORY) {
            CoFilePath dir(p.getDirName());
            if (dir.exists()) return detectFileSystem(dir.c_str());
        }
    }
    CO_MSG_WARNING("Could not determine file system type for '%s': %s.", path, sys::errorText(err).c_str());
    return FS_UNKNOWN;
}

CoFileIO::~CoFileIO() { close(); }

// The old stream is closed before the new open is tried, so after a failure none is open. A null
// mode means "r"; "w+" is passed on as "w+e".
int CoFileIO::tryOpen(const char* mode) {
    close();
    std::string m = mode ? mode : "r";
    m += 'e';  // close-on-exec
    ::FILE* f = ::fopen64(c_str(), m.c_str());
    if (f == nullptr) return errno != 0 ? errno : EINVAL;
    stream_ = f;
    owned_ = true;
    return 0;
}

int CoFileIO::open(const char* mode) {
    int err = tryOpen(mode);
    if (err != 0) CO_RAISE(sys::errorText(err).c_str(), "Could not open \"%s\" (flags:%s)", c_str(), mode ? mode : "");
    return 0;
}

void CoFileIO::close() {
    // An attached stream is only let go here, since its owner closes it.
    if (stream_ && owned_) ::fclose(stream_);
    owned_ = false;
    stream_ = nullptr;
}

// Callers clear errno first so that an old number is not reported; EIO stands in when none was
// set. The error flag persists, so later calls on the same stream raise again. End of file does
// not set it.
void CoFileIO::check() {
    if (stream_ && ::ferror(stream_)) CO_RAISE(sys::errorText(errno != 0 ? errno : EIO).c_str(), nullptr);
}

// Counts items, not bytes: with 22 bytes left, ten items of 4 give 5. A short count at the end of
// the file does not raise.
size_t CoFileIO::read(void* buffer, size_t itemSize, size_t itemCount) {
    errno = 0;
    size_t n = ::fread(buffer, itemSize, itemCount, stream_);
    check();
    return n;
}

size_t CoFileIO::write(const void* buffer, size_t itemSize, size_t itemCount) {
    errno = 0;
    size_t n = ::fwrite(buffer, itemSize, itemCount, stream_);
    check();
    return n;
}

size_t CoFileIO::write(const char* text) { return write(text, 1, std::strlen(text)); }

size_t CoFileIO::write(const std::string& text) { return write(text.data(), 1, text.size()); }

int CoFileIO::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    errno = 0;
    int rc = ::vfprintf(stream_, format, args);
    va_end(args);
    check();
    return rc;
}

int CoFileIO::scanf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    errno = 0;
    int rc = ::vfscanf(stream_, format, args);
    va_end(args);
    check();
    return rc;
}

int CoFileIO::getc() {
    errno = 0;
    int c = ::fgetc(stream_);
    check();
    return c;
}

int CoFileIO::putc(int c) {
    errno = 0;
    int r = ::fputc(c, stream_);
    check();
    return r;
}

void CoFileIO::seek(uint64_t offset) {
    // A larger offset would turn negative in the cast, so it is refused before the seek.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off64_t>::max()) ||
        ::fseeko64(stream_, static_cast<off64_t>(offset), SEEK_SET) != 0)
        CO_RAISE(sys::errorText(errno != 0 ? errno : EINVAL).c_str(), "Could not seek to %llu in \"%s\"",
                 static_cast<unsigned long long>(offset), c_str());
}

std::string CoFileIO::readAll() {
    open("r");
    struct stat st;
    if (::fstat(::fileno(stream_), &st) != 0) CO_RAISE(sys::errorText(errno).c_str(), nullptr);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::string result;
    // Equality is refused too, because one more byte is needed for the NUL.
    if (size >= result.max_size())
        CO_RAISE(sys::errorText(EFBIG).c_str(), "\"%s\" is too large to read whole (%llu bytes)", c_str(),
                 static_cast<unsigned long long>(size));
    try {
        result.resize(static_cast<size_t>(size) + 1);
    } catch (const std::bad_alloc&) {
        CO_RAISE(sys::errorText(ENOMEM).c_str(), "\"%s\" is too large to read whole (%llu bytes)", c_str(),
                 static_cast<unsigned long long>(size));
    }
    // Items of one byte make got a byte count. If the file shrank after fstat, the result is cut
    // to what was read: 3 bytes give length 4, an empty file length 1.
    size_t got = size > 0 ? read(result.data(), 1, static_cast<size_t>(size)) : 0;
    result.resize(got + 1);
    result[got] = '\0';
    close();
    return result;
}

void CoFileIO::setPath(const char* text) {
    close();
    CoFilePath::operator=(CoFilePath(std::string(text ? text : "")));
}

void CoFileIO::attach(::FILE* stream) {
    close();
    CoFilePath::operator=(CoFilePath());
    stream_ = stream;
    owned_ = false;
}

void CoFileIO::preallocate(uint64_t offset, uint64_t length, Preallocator& preallocator) {
    // "w+" empties an existing file, so open the stream beforehand if its contents must stay.
    if (stream_ == nullptr) open("w+");
    preallocator.preallocate(stream_, offset, length);
}

void printStackTrace(int maxFrames) {
    constexpr int LIMIT = 256;
    if (maxFrames > LIMIT) maxFrames = LIMIT;
    if (maxFrames < 0) maxFrames = 0;
    void* frames[LIMIT];
    int n = ::backtrace(frames, maxFrames);
    char** symbols = ::backtrace_symbols(frames, n);
    std::fputs("-------------- STACK BEGIN-----------------------------------------\n", stderr);
    std::printf("Obtained %d stack frames.\n", n);
    // The symbol array is null when its allocation failed; each frame then prints as "?".
    for (int i = 0; i < n; ++i) std::printf("%s\n", symbols ? symbols[i] : "?");
    // Flushed so that the frame lines come out before the closing banner, which goes to the other
    // stream.
    std::fflush(stdout);
    std::fputs("-------------- STACK END ------------------------------------------\n", stderr);
    std::free(symbols);
}

}  // namespace Vennic
