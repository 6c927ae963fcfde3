// CoDirectIO: whole files, or large pieces of them, read and written with
// direct I/O (O_DIRECT) when the buffer, the size and the file offset are all
// multiples of the memory page size, in chunks of TS_DIO_OPTIMAL_CHUNK_SIZE
// bytes (16 MiB; 0, a negative or an absent value mean the default). Direct
// I/O is an optimisation only: when it cannot be used, or TS_DISABLE_DIRECT_IO
// or TS_BDSIO_DISABLE is present, the same transfer is made with ordinary
// reads and writes. Nothing here raises: every operation returns 0 or an
// error number and logs its failures. Sizes, counts and offsets are 64-bit.
//
// Thread contract: the settings are process-wide and read-only after their
// first use; transfers share nothing and may run in parallel on different
// files. Every descriptor opened here is close-on-exec.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace Vennic {

class CoBuffer;

class CoDirectIO {
public:
    CoDirectIO() = delete;

    // Reads up to size bytes of the file at offset (a negative offset reads
    // from the start, no seek) into buffer; count receives the bytes read.
    static int read(const char* path, void* buffer, uint64_t size, uint64_t& count, int64_t offset = 0);
    // Reads the file from offset to its end into buffer, which is sized here
    // (page-aligned, a page multiple). An empty file, or an offset at or past
    // the end, gives ENOENT.
    static int readFile(const char* path, CoBuffer& buffer, uint64_t& count, int64_t offset = 0);
    // Writes size bytes at offset, creating the file (mode 0777 less the
    // umask) when missing; an existing file is not truncated. Short writes
    // are continued until all bytes are out or an error comes.
    static int writeFile(const char* path, const void* data, uint64_t size, int64_t offset = 0);

    // Copies size bytes from one open descriptor to another at their current
    // positions through one aligned buffer of at most the chunk size, with
    // direct I/O where it may be used; copied receives the bytes written.
    // The source ending early gives EIO (a file that shrank while copied).
    static int copy(int inFd, const char* inPath, int outFd, const char* outPath, uint64_t size,
                    uint64_t& copied);

    static bool canUseDirectIO(const char* path, const void* buffer, uint64_t size, int64_t offset,
                               int& error);
    static void enableDirectIO(int fd, const char* path);
    static void disableDirectIO(int fd, const char* path);
    static int seekTo(const char* path, int fd, int64_t offset);
    static int readChunks(int fd, const char* path, void* buffer, uint64_t size, uint64_t& count,
                          int64_t offset);
    // Writes all of size bytes in chunks; 0 or an error number (logged).
    static int writeChunks(int fd, const char* path, const void* data, uint64_t size);

    // The chunk size in bytes (at least 1).
    static uint64_t getChunkSize();
};

}  // namespace Vennic
