// CoFileIO: a CoFilePath that also holds a standard-I/O stream, with reads,
// writes, formatted I/O, seeking and a whole-file read, each of which turns a
// stream error into a CoException. The stream it opens is close-on-exec.
// CoFileIO::Preallocator reserves disk space for a file ahead of writing it,
// by a configured method and by the file system the file lives on (detected
// on first use). Offsets and lengths are 64-bit.
//
// Thread contract: neither class locks; an object is used by one thread at a
// time.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fileUtil/CoFilePath.h"

namespace Vennic {

class CoFileIO : public CoFilePath {
public:
    class Preallocator {
    public:
        enum Method {
            METHOD_INVALID = -1,
            METHOD_NONE = 0,
            METHOD_FALLOCATE = 1,
            METHOD_RESERVE = 2,
            METHOD_F_PREALLOCATE = 3,
        };
        enum FileSystem { FS_UNKNOWN = -1, FS_GENERIC = 0, FS_XFS = 1, FS_HFS = 2 };

        Preallocator(Method method = METHOD_NONE, FileSystem fileSystem = FS_UNKNOWN)
            : method_(method), fileSystem_(fileSystem) {}

        Method getMethod() const { return method_; }
        void setMethod(Method m) { method_ = m; }
        void setMethod(const char* text) { method_ = getMethodFromStr(text); }
        FileSystem getFileSystem() const { return fileSystem_; }
        void setFileSystem(FileSystem fs) { fileSystem_ = fs; }
        void setFileSystem(const char* text) { fileSystem_ = getFileSystemFromStr(text); }

        static const char* getMethodStr(Method m);
        static const char* getFileSystemStr(FileSystem fs);
        const char* getMethodStr() const { return getMethodStr(method_); }
        const char* getFileSystemStr() const { return getFileSystemStr(fileSystem_); }
        static Method getMethodFromStr(const char* text);
        static FileSystem getFileSystemFromStr(const char* text);

        static bool isSupported(Method m, FileSystem fs);
        bool isSupported() const { return isSupported(method_, fileSystem_); }

        // Raises "Unsupported preallocation type" for a pair without a
        // function, and the system's text when the reservation fails.
        void preallocate(::FILE* stream, uint64_t offset, uint64_t length);

        static FileSystem detectFileSystem(::FILE* stream);
        static FileSystem detectFileSystem(const char* path);

    private:
        Method method_;
        FileSystem fileSystem_;
    };

    explicit CoFileIO(const char* base = nullptr, const char* a = nullptr, const char* b = nullptr)
        : CoFilePath(base, a, b) {}
    explicit CoFileIO(const std::string& text) : CoFilePath(text) {}
    CoFileIO(const CoFileIO&) = delete;
    CoFileIO& operator=(const CoFileIO&) = delete;
    ~CoFileIO() override;

    // Opens with a standard-I/O mode ("r", "w+", ...); raises on failure.
    int open(const char* mode);
    // As open, but returns the error number instead of raising.
    int tryOpen(const char* mode);
    void close();
    bool isOpen() const { return stream_ != nullptr; }
    ::FILE* getStream() const { return stream_; }

    size_t read(void* buffer, size_t itemSize, size_t itemCount);
    size_t write(const void* buffer, size_t itemSize, size_t itemCount);
    size_t write(const char* text);
    size_t write(const std::string& text);
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int scanf(const char* format, ...) __attribute__((format(scanf, 2, 3)));
    int getc();
    int putc(int c);
    void seek(uint64_t offset);
    // The whole file followed by one NUL (length = file size + 1). A file
    // too large to hold in memory raises instead of being cut.
    std::string readAll();

    void setPath(const char* text);
    // Adopts a stream that this object will never close.
    void attach(::FILE* stream);
    // Opens the path with "w+" first when no stream is open.
    void preallocate(uint64_t offset, uint64_t length, Preallocator& preallocator);

private:
    void check();

    ::FILE* stream_ = nullptr;
    bool owned_ = false;
};

// Writes the current call stack (at most maxFrames frames, bounded at 256)
// for diagnostics: the frame lines to standard output, the banners to
// standard error.
void printStackTrace(int maxFrames);

}  // namespace Vennic
