/*
 * Moves file data in bounded chunks, past the page cache where alignment and the kernel allow it.
 * The path-based calls open a descriptor, ask canUseDirectIO, set O_DIRECT if it agrees and leave
 * the loop to readChunks or writeChunks; copy does the same on two descriptors of its caller.
 * Whether a descriptor is direct is kept in its own status flags, so a loop can drop to ordinary
 * I/O halfway. Failures travel up as errno values.
 */
#include "fileUtil/CoDirectIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "loggerBase/CoMsg.h"
#include "memory/CoBuffer.h"
#include "osal/CoSystem.h"
#include "osal/EnvVar.h"

namespace Vennic {

namespace {

constexpr int DEFAULT_CHUNK_SIZE = 16777216;

EnvVar<int> s_chunkSize{"TS_DIO_OPTIMAL_CHUNK_SIZE", DEFAULT_CHUNK_SIZE};
RegEnvVar<int> s_regChunkSize(__FILE__, &s_chunkSize);

// True until the first refusal by environment variable; exchange lets one thread alone see true,
// so the warning is logged once per process.
std::atomic<bool> s_noticePending{true};

bool directIoSwitchedOff() {
    // Presence alone counts: a variable set to 0 still switches direct I/O off. The answer is
    // fixed at the first call.
    static const bool off = std::getenv("TS_BDSIO_DISABLE") != nullptr ||
                            std::getenv("TS_DISABLE_DIRECT_IO") != nullptr;
    return off;
}

uint64_t pageSize() {
    static const uint64_t size = static_cast<uint64_t>(sys::pageSize());
    return size;
}

bool isDirect(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// Closes fd; the first error number of the transfer wins over close's.
int closeKeeping(int fd, const char* path, int result) {
    // Close can report a write error delayed until then, so a transfer that went well may still
    // fail here.
    if (::close(fd) != 0 && result == 0) {
        result = errno;
        CO_MSG_ERROR("Unable to close file '%s': %s", path, sys::errorText(result).c_str());
    }
    return result;
}

}  // namespace

uint64_t CoDirectIO::getChunkSize() {
    int v = s_chunkSize.getValue();
    // The result is at least 1; with a chunk of 0 the transfer loops could not advance.
    return v > 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(DEFAULT_CHUNK_SIZE);
}

bool CoDirectIO::canUseDirectIO(const char* path, const void* buffer, uint64_t size, int64_t offset,
                                int& error) {
    (void)path;
    error = 0;
    if (directIoSwitchedOff()) {
        if (s_noticePending.exchange(false)) CO_MSG_WARNING("Direct I/O disabled by env. var.");
        return false;
    }
    const uint64_t page = pageSize();
    // With 4096-byte pages a buffer at address 4608 leaves 512 and is refused, as is a size of
    // 10000, which leaves 1808.
    if (reinterpret_cast<uintptr_t>(buffer) % page != 0) {
        CO_MSG_WARNING("Direct I/O disabled, misaligned buffer %p.", buffer);
        error = EINVAL;
        return false;
    }
    if (size % page != 0) {
        CO_MSG_WARNING("Direct I/O disabled, read size %llu not multiple of page size.",
                       static_cast<unsigned long long>(size));
        error = EINVAL;
        return false;
    }
    if (offset > 0 && static_cast<uint64_t>(offset) % page != 0) {
        CO_MSG_WARNING("Direct I/O disabled, offset %lld not multiple of page size.",
                       static_cast<long long>(offset));
        error = EINVAL;
        return false;
    }
    // Every chunk but the last starts at a multiple of the chunk size.
    if (getChunkSize() % page != 0 && size > getChunkSize()) {
        // A chunk size of 10000 would start the second chunk of a 20480-byte transfer at 10000,
        // off the page grid. A transfer that fits in one chunk has no second start and passes.
        CO_MSG_DEBUG("Direct I/O disabled, chunk size %llu not multiple of page size.",
                     static_cast<unsigned long long>(getChunkSize()));
        error = EINVAL;
        return false;
    }
    return true;
}

void CoDirectIO::enableDirectIO(int fd, const char* path) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    // A refusal is logged at debug level only, because the descriptor still works for ordinary
    // I/O.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)
        CO_MSG_DEBUG("Cannot enable direct I/O for file: '%s' : %s ", path, sys::errorText(errno).c_str());
}

void CoDirectIO::disableDirectIO(int fd, const char* path) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0)
        CO_MSG_DEBUG("Cannot disable direct I/O for file: '%s' : %s ", path, sys::errorText(errno).c_str());
}

int CoDirectIO::seekTo(const char* path, int fd, int64_t offset) {
    // A negative offset leaves the position alone; copy passes -1 so that its pieces follow one
    // another.
    if (offset < 0) return 0;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int err = errno;
        CO_MSG_ERROR("Failed to seek file \"%s\" at offset %lld: %s", path, static_cast<long long>(offset),
                     sys::errorText(err).c_str());
        return err;
    }
    return 0;
}

// With 16 MiB chunks a 40 MiB request becomes reads of 16, 16 and 8 MiB. An early end of the file
// is no error: the result is 0 and count stays below size, so a caller that needs all the bytes
// must compare them.
int CoDirectIO::readChunks(int fd, const char* path, void* buffer, uint64_t size, uint64_t& count,
                           int64_t offset) {
    count = 0;
    // readFile passes 0 for an empty file or an offset past the end and gets its ENOENT from here.
    if (size == 0) {
        CO_MSG_ERROR("File \"%s\" is empty.", path);
        return ENOENT;
    }
    if (int err = seekTo(path, fd, offset)) return err;
    const uint64_t chunk = std::min(size, getChunkSize());
    char* base = static_cast<char*>(buffer);
    uint64_t done = 0;
    while (done < size) {
        const uint64_t want = std::min(chunk, size - done);
        ssize_t n = ::read(fd, base + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            CO_MSG_ERROR("Unable to read %llu bytes from '%s': %s", static_cast<unsigned long long>(size), path,
                         sys::errorText(err).c_str());
            count = done;
            return err;
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
        // A short direct read leaves the position unaligned: the next read
        // (normally the end of the file) goes through the page cache.
        if (static_cast<uint64_t>(n) < want && isDirect(fd)) disableDirectIO(fd, path);
    }
    count = done;
    return 0;
}

// Writes from the current position, so the caller seeks beforehand. A size of 0 skips the loop and
// succeeds, unlike in readChunks.
int CoDirectIO::writeChunks(int fd, const char* path, const void* data, uint64_t size) {
    const uint64_t chunk = std::min(size, getChunkSize());
    const char* base = static_cast<const char*>(data);
    uint64_t done = 0;
    while (done < size) {
        const uint64_t want = std::min(chunk, size - done);
        ssize_t n = ::write(fd, base + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            CO_MSG_ERROR("Unable to write %llu bytes to '%s': %s", static_cast<unsigned long long>(size), path,
                         sys::errorText(err).c_str());
            return err;
        }
        if (n == 0) {
            CO_MSG_ERROR("Unable to write %llu bytes to '%s': %s", static_cast<unsigned long long>(size), path,
                         sys::errorText(EIO).c_str());
            return EIO;
        }
        done += static_cast<uint64_t>(n);
        // After a short write the next address and position may be unaligned, so the rest goes
        // through the page cache.
        if (static_cast<uint64_t>(n) < want && isDirect(fd)) disableDirectIO(fd, path);
    }
    return 0;
}

int CoDirectIO::read(const char* path, void* buffer, uint64_t size, uint64_t& count, int64_t offset) {
    count = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        CO_MSG_ERROR("Unable to open file '%s': %s", path, sys::errorText(err).c_str());
        return err;
    }
    int ignored = 0;
    const bool direct = canUseDirectIO(path, buffer, size, offset, ignored);
    if (direct) enableDirectIO(fd, path);
    int result = readChunks(fd, path, buffer, size, count, offset);
    // These two errors may come from direct I/O itself, so they earn one ordinary try; others are
    // returned at once. The second run starts count again from 0.
    if ((result == EIO || result == EFAULT) && direct) {
        disableDirectIO(fd, path);
        CO_MSG_WARNING("Read failed.  Retrying without Direct IO");
        result = readChunks(fd, path, buffer, size, count, offset);
    }
    return closeKeeping(fd, path, result);
}

int CoDirectIO::readFile(const char* path, CoBuffer& buffer, uint64_t& count, int64_t offset) {
    count = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        CO_MSG_ERROR("Unable to open file '%s': %s", path, sys::errorText(err).c_str());
        return err;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        CO_MSG_ERROR("Unable to stat file '%s': %s.", path, sys::errorText(err).c_str());
        return closeKeeping(fd, path, err);
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const uint64_t start = offset > 0 ? static_cast<uint64_t>(offset) : 0;
    // From an offset at or past the end there is nothing to read: as for an
    // empty file.
    const uint64_t remaining = start < fileSize ? fileSize - start : 0;
    const uint64_t page = pageSize();
    // Rounds up to whole pages to suit direct I/O: 10000 bytes with 4096-byte pages give 14095 /
    // 4096 = 3 pages, or 12288 bytes. 0 stays 0 and skips the allocation.
    const uint64_t rounded = (remaining + page - 1) / page * page;
    int result = 0;
    if (rounded > 0) {
        try {
            buffer.resize(rounded, page);
        } catch (const std::exception& e) {
            CO_MSG_ERROR("Unable to allocate %llu bytes to read '%s': %s", static_cast<unsigned long long>(rounded),
                         path, e.what());
            return closeKeeping(fd, path, ENOMEM);
        }
    }
    void* memory = buffer.getBuffer();
    int ignored = 0;
    const bool direct = rounded > 0 && canUseDirectIO(path, memory, rounded, offset, ignored);
    if (direct) enableDirectIO(fd, path);
    // Asks for the rounded length, which can exceed the data. For 10000 bytes the read of 12288
    // comes back short, the next returns 0 and count ends as 10000: use count, not the buffer's
    // size, as the data length.
    result = readChunks(fd, path, memory, rounded, count, offset);
    if ((result == EIO || result == EFAULT) && direct) {
        disableDirectIO(fd, path);
        CO_MSG_WARNING("Read failed.  Retrying without Direct IO");
        result = readChunks(fd, path, memory, rounded, count, offset);
    }
    return closeKeeping(fd, path, result);
}

int CoDirectIO::writeFile(const char* path, const void* data, uint64_t size, int64_t offset) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
    if (fd < 0) {
        int err = errno;
        CO_MSG_ERROR("Unable to open file '%s': %s", path, sys::errorText(err).c_str());
        return err;
    }
    int ignored = 0;
    if (size > 0 && canUseDirectIO(path, data, size, offset, ignored)) enableDirectIO(fd, path);
    // A fresh descriptor stands at 0 and needs no seek for it. A negative offset fails in lseek,
    // whereas the read side takes it as no seek.
    if (offset != 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        int err = errno;
        CO_MSG_ERROR("Unable to lseek file '%s' at offset %lld: %s", path, static_cast<long long>(offset),
                     sys::errorText(err).c_str());
        return closeKeeping(fd, path, err);
    }
    return closeKeeping(fd, path, writeChunks(fd, path, data, size));
}

int CoDirectIO::copy(int inFd, const char* inPath, int outFd, const char* outPath, uint64_t size,
                     uint64_t& copied) {
    copied = 0;
    if (size == 0) return 0;
    const uint64_t page = pageSize();
    // One buffer serves the whole copy: 10000 bytes need only 12288, while a 1 GiB copy gets one
    // chunk.
    const uint64_t chunk = std::min(getChunkSize(), (size + page - 1) / page * page);
    CoBuffer buffer;
    try {
        buffer.resize(chunk, page);
    } catch (const std::exception& e) {
        CO_MSG_ERROR("Unable to allocate %llu bytes to copy '%s': %s", static_cast<unsigned long long>(chunk),
                     inPath, e.what());
        return ENOMEM;
    }
    int ignored = 0;
    const bool direct = canUseDirectIO(inPath, buffer.getBuffer(), chunk, 0, ignored);
    if (direct) {
        enableDirectIO(inFd, inPath);
        enableDirectIO(outFd, outPath);
    }
    while (copied < size) {
        const uint64_t want = std::min(chunk, size - copied);
        uint64_t got = 0;
        // With 16 MiB chunks, 20 MiB + 100 bytes go as 16 MiB direct, then 4 MiB + 100 bytes
        // without it. While direct I/O is on, chunk is a page multiple, so only the last piece can
        // be uneven.
        if (want % page != 0) {
            // The last piece is not a page multiple: the page cache takes it.
            if (isDirect(inFd)) disableDirectIO(inFd, inPath);
            if (isDirect(outFd)) disableDirectIO(outFd, outPath);
        }
        int err = readChunks(inFd, inPath, buffer.getBuffer(), want, got, -1);
        // EINVAL counts here too, since the alignment can be refused at the read itself. Once
        // cleared, O_DIRECT is not set again during this copy.
        if ((err == EIO || err == EFAULT || err == EINVAL) && isDirect(inFd)) {
            disableDirectIO(inFd, inPath);
            CO_MSG_WARNING("Read failed.  Retrying without Direct IO");
            if (::lseek(inFd, static_cast<off_t>(copied), SEEK_SET) < 0) return errno;
            err = readChunks(inFd, inPath, buffer.getBuffer(), want, got, -1);
        }
        if (err != 0) return err;
        // Fewer bytes without an error mean that the source ended. This piece is not written, so
        // copied counts only pieces that were written in full.
        if (got != want) {
            CO_MSG_ERROR("File '%s' ended after %llu of %llu bytes while it was copied.", inPath,
                         static_cast<unsigned long long>(copied + got), static_cast<unsigned long long>(size));
            return EIO;
        }
        err = writeChunks(outFd, outPath, buffer.getBuffer(), got);
        if (err == EINVAL && isDirect(outFd)) {
            disableDirectIO(outFd, outPath);
            if (::lseek(outFd, static_cast<off_t>(copied), SEEK_SET) < 0) return errno;
            err = writeChunks(outFd, outPath, buffer.getBuffer(), got);
        }
        if (err != 0) return err;
        copied += got;
    }
    return 0;
}

}  // namespace Vennic
