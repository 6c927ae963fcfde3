// Helpers shared by the fuzz targets (tests/fuzz/*_fuzz.cpp).
//
// Each target defines LLVMFuzzerTestOneInput. The same source is built two
// ways: with libFuzzer in the clang fuzz build (QV_FUZZ), and with
// replay_main.cpp in the ordinary build, where it runs every input of the
// seed corpus and of the regression folder once.
//
// FUZZ_CHECK states what must hold for any input; a break aborts, so both
// libFuzzer and the replay runner report it as a crash with the input.
//
// Thread contract: one input at a time, in one thread.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "nr_api_log.h"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: FUZZ_CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace qvfuzz {

// Silences the library's default logger (it prints every global log line on
// standard output when the process has no log of its own). Call once.
inline void Quiet()
{
    static const bool done = [] {
        QV_DisableDefaultLogger();
        return true;
    }();
    (void)done;
}

// A folder of this process for the files a target writes: under
// QV_TEST_SCRATCH or TMPDIR (else /tmp), made on first use and removed with
// its content when the process ends.
inline const std::string& Scratch()
{
    static const std::string path = [] {
        const char* base = std::getenv("QV_TEST_SCRATCH");
        if (base == nullptr || *base == '\0')
            base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0')
            base = "/tmp";
        std::string p = std::string(base) + "/qvfuzz-" + std::to_string(::getpid());
        std::error_code ec;
        std::filesystem::create_directories(p, ec);
        FUZZ_CHECK(!ec);
        // The name outlives the string, whose destructor runs before the
        // exit handler.
        static char name[4096];
        std::snprintf(name, sizeof name, "%s", p.c_str());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(name, ignored);
        });
        return p;
    }();
    return path;
}

// Writes the bytes into a file; true when all were written.
inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Removes the folder with its content and makes it again, empty.
inline void EmptyFolder(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    FUZZ_CHECK(!ec);
    std::filesystem::create_directories(path, ec);
    FUZZ_CHECK(!ec);
}

// The names directly inside a folder.
inline size_t EntryCount(const std::string& path)
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// An extraction target nested two folders deep inside the scratch folder of
// a target ("<scratch>/<tag>/a/b/out"), so that a name with ".." components
// that escapes it shows up as a stray entry next to "out", "b" or "a".
class Sandbox {
public:
    explicit Sandbox(const std::string& tag)
        : m_top(Scratch() + "/" + tag), m_out(m_top + "/a/b/out") {}

    const std::string& Out() const { return m_out; }
    const std::string& Top() const { return m_top; }

    // A clean sandbox with an empty "out".
    void Reset() { EmptyFolder(m_top); EmptyFolder(m_out); }

    // True when nothing was written beside "out", "b" or "a" (apart from the
    // input files the target put into the top folder itself, `topFiles` of
    // them).
    bool Contained(size_t topFiles) const
    {
        return EntryCount(m_top) == 1 + topFiles && EntryCount(m_top + "/a") == 1 &&
               EntryCount(m_top + "/a/b") == 1;
    }

    // True when no entry below "out" is a symbolic link and the regular
    // files there hold at most maxBytes in all.
    bool Sane(unsigned long long maxBytes) const
    {
        std::error_code ec;
        unsigned long long total = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(m_out, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_symlink(ec))
                return false;
            if (it->is_regular_file(ec))
                total += it->file_size(ec);
        }
        return !ec && total <= maxBytes;
    }

private:
    std::string m_top;
    std::string m_out;
};

}  // namespace qvfuzz
