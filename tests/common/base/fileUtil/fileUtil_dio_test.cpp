// Direct transfers: whole-file reads into a page-aligned buffer, writes in
// chunks of the configured size (seen with strace), the switch-off notice
// logged once, empty files and offsets at or past the end, partial
// overwrites, reads into a misaligned buffer, and a RAM file system.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoDirectIO.h"
#include "memory/CoBuffer.h"
#include "osal/CoUtil.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// Exercises CoDirectIO against files with known contents and compares the return code, the byte
// count and the data itself. Reads and writes mostly run inside the test process, with a log
// capture where a message is part of the expected behaviour. Settings that come from the
// environment are tested through a helper program started afresh for every value, whose output or
// system-call trace is then parsed. The file-size limit is applied in a forked child, so it cannot
// affect later tests.
std::string patterned(size_t n) {
    std::string s(n, '\0');
    // The factor 7 is odd, so the bytes pass through all 256 values before repeating: 3, 10, 17
    // and so on. A read that starts one byte off therefore gives different data.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

// The buffer size is the number of bytes left after the offset, rounded up to whole pages. With
// 4096-byte pages, the last case leaves 12305 - 100 = 12205 bytes and expects 12288.
TEST(CoDirectIO, ReadFileSizesAPageAlignedBuffer) {
    qvtest::ScratchDir dir("readfile");
    const long page = coPageSize();
    struct Case {
        size_t size;
        int64_t offset;
        size_t bufferSize;
    } cases[] = {
        {1, 0, static_cast<size_t>(page)},
        {static_cast<size_t>(page), 0, static_cast<size_t>(page)},
        {static_cast<size_t>(3 * page + 17), 0, static_cast<size_t>(4 * page)},
        {static_cast<size_t>(3 * page + 17), page, static_cast<size_t>(3 * page)},
        {static_cast<size_t>(3 * page + 17), 100, static_cast<size_t>(3 * page)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.offset));
        const std::string data = patterned(c.size);
        const std::string path = dir.file("f");
        ASSERT_TRUE(qvtest::WriteFile(path, data));
        CoBuffer buffer;
        uint64_t count = 0;
        ASSERT_EQ(CoDirectIO::readFile(path.c_str(), buffer, count, c.offset), 0);
        // The count covers file bytes only, not the padding up to the page boundary. The offsets
        // in the table never exceed the size, so the unsigned subtraction cannot wrap.
        EXPECT_EQ(count, c.size - c.offset);
        EXPECT_EQ(buffer.getSize(), c.bufferSize);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.getBuffer()) % page, 0u);
        // The length must be passed explicitly because the pattern contains zero bytes, the first
        // at index 219 (219 * 7 + 3 = 1536, a multiple of 256).
        EXPECT_EQ(std::string(static_cast<char*>(buffer.getBuffer()), count), data.substr(c.offset));
    }
}

TEST(CoDirectIO, NothingToReadIsENOENT) {
    qvtest::ScratchDir dir("empty");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("empty"), ""));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("ten"), "0123456789"));
    vtest::MsgCapture log;
    CoBuffer buffer;
    // A nonzero start value shows that the call itself resets the count, even when it returns an
    // error.
    uint64_t count = 99;
    EXPECT_EQ(CoDirectIO::readFile(dir.file("empty").c_str(), buffer, count), ENOENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.count("is empty."), 1);
    // Offset 10 is the boundary: the last byte of the ten-byte file is at offset 9.
    for (int64_t offset : {10, 11, 100000}) {
        SCOPED_TRACE(offset);
        count = 99;
        EXPECT_EQ(CoDirectIO::readFile(dir.file("ten").c_str(), buffer, count, offset), ENOENT);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(CoDirectIO::readFile(dir.file("missing").c_str(), buffer, count), ENOENT);
    // An empty file and a missing one give the same error code, so the log message is what tells
    // them apart.
    EXPECT_EQ(log.count("Unable to open file"), 1);
}

TEST(CoDirectIO, ReadIntoAnyBufferAndFromAnyOffset) {
    qvtest::ScratchDir dir("read");
    const std::string data = patterned(20000);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("f"), data));
    vtest::MsgCapture log;
    std::vector<char> raw(30000);
    // Memory from the vector's allocator is aligned for ordinary types, so one byte further is an
    // odd address. The 30000 bytes leave room for the 25000-byte request below.
    char* misaligned = raw.data() + 1;
    uint64_t count = 0;
    ASSERT_EQ(CoDirectIO::read(dir.file("f").c_str(), misaligned, 10000, count, 5), 0);
    EXPECT_EQ(count, 10000u);
    EXPECT_EQ(std::string(misaligned, count), data.substr(5, 10000));
    EXPECT_GE(log.count("misaligned buffer"), 1);
    // A negative offset reads from the start; more than the file gives what there is.
    ASSERT_EQ(CoDirectIO::read(dir.file("f").c_str(), misaligned, 25000, count, -1), 0);
    EXPECT_EQ(count, data.size());
    EXPECT_EQ(std::string(misaligned, count), data);

    // Where pages are 4096 bytes, the address, the length and the offset are all page multiples
    // here, in contrast to the reads above.
    CoBuffer aligned(8192, coPageSize());
    ASSERT_EQ(CoDirectIO::read(dir.file("f").c_str(), aligned.getBuffer(), 8192, count, 4096), 0);
    EXPECT_EQ(count, 8192u);
    EXPECT_EQ(std::string(static_cast<char*>(aligned.getBuffer()), count), data.substr(4096, 8192));
}

TEST(CoDirectIO, WriteFileOverwritesInPlaceAndCreates) {
    qvtest::ScratchDir dir("write");
    const std::string path = dir.file("f");
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(100, 'o')));
    EXPECT_EQ(CoDirectIO::writeFile(path.c_str(), "0123456789", 10), 0);
    // The length stays 100, so an overwrite must not truncate what lies behind the written bytes.
    EXPECT_EQ(qvtest::ReadFile(path), "0123456789" + std::string(90, 'o'));
    // Offset 98 plus 2 bytes ends exactly at the old end of the file, so it does not grow.
    EXPECT_EQ(CoDirectIO::writeFile(path.c_str(), "xy", 2, 98), 0);
    EXPECT_EQ(qvtest::ReadFile(path), "0123456789" + std::string(88, 'o') + "xy");
    // Nothing to write: success, the file is created and stays empty.
    EXPECT_EQ(CoDirectIO::writeFile(dir.file("zero").c_str(), "", 0), 0);
    EXPECT_EQ(qvtest::ReadFile(dir.file("zero")), "");
    // Page-aligned data of page multiples goes through direct I/O.
    const long page = coPageSize();
    CoBuffer block(4 * page, page);
    const std::string data = patterned(4 * page);
    std::memcpy(block.getBuffer(), data.data(), data.size());
    EXPECT_EQ(CoDirectIO::writeFile(dir.file("direct").c_str(), block.getBuffer(), data.size(), page), 0);
    // Writing one page into a new file leaves a gap before the data, which reads back as zeros.
    EXPECT_EQ(qvtest::ReadFile(dir.file("direct")), std::string(page, '\0') + data);
    EXPECT_EQ(CoDirectIO::writeFile(dir.file("no/such/dir").c_str(), "x", 1), ENOENT);
}

TEST(CoDirectIO, RamFileSystemRoundTrip) {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/dev/shm/qv-dio-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/f";
    const long page = coPageSize();
    // The three extra bytes make the length no page multiple, so the tail of the file is covered
    // too.
    const std::string data = patterned(5 * page + 3);
    EXPECT_EQ(CoDirectIO::writeFile(path.c_str(), data.data(), data.size()), 0);
    CoBuffer buffer;
    uint64_t count = 0;
    EXPECT_EQ(CoDirectIO::readFile(path.c_str(), buffer, count), 0);
    EXPECT_EQ(std::string(static_cast<char*>(buffer.getBuffer()), count), data);
    ::unlink(path.c_str());
    ::rmdir(tmpl);
}

// A file-size limit cuts the first write short: the rest is written on, and
// the refusal of the next write is reported, never success.
TEST(CoDirectIO, ShortWriteIsContinuedAndItsFailureReported) {
    qvtest::ScratchDir dir("short");
    const std::string path = dir.file("limited");
    const std::string data = patterned(10000);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // With a limit of 5000, a write of 10000 bytes can store only 5000, and the next one fails
        // with EFBIG. SIGXFSZ has to be ignored first, since its default action would kill the
        // child before the error is returned.
        struct rlimit limit {5000, 5000};
        // Exit code 90 separates a failed setup from a wrong result, which exits with 1. Using
        // _exit keeps the child from running the exit handlers and flushing the output buffers
        // inherited from the test runner.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(90);
        ::_exit(CoDirectIO::writeFile(path.c_str(), data.data(), data.size()) == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(qvtest::ReadFile(path), data.substr(0, 5000));
}

// procfs refuses O_DIRECT: the refusal is logged at debug level and the
// data still comes through ordinary reads.
TEST(CoDirectIO, FileSystemRefusingDirectIoStillGivesTheData) {
    vtest::MsgCapture log;
    const long page = coPageSize();
    // Address, length and offset are all aligned, so misalignment cannot be the cause of the
    // fallback.
    CoBuffer aligned(page, page);
    uint64_t count = 0;
    ASSERT_EQ(CoDirectIO::read("/proc/self/cmdline", aligned.getBuffer(), page, count, 0), 0);
    ASSERT_GT(count, 0u);
    // The file holds this process's own command line, so the test executable must keep this text
    // in its name or path.
    EXPECT_NE(std::string(static_cast<char*>(aligned.getBuffer()), count).find("test_fileUtil_dio"), std::string::npos);
    EXPECT_EQ(log.count("Cannot enable direct I/O for file: '/proc/self/cmdline'"), 1) << log.all();
}

// Lengths of the write calls on descriptors other than 0 to 2.
std::vector<long> fileWrites(const std::string& trace) {
    std::vector<long> sizes;
    std::istringstream in(trace);
    std::string line;
    // The optional leading number is the process id that strace -f can print. Group 1 is the
    // descriptor and group 2 the return value, so the list holds bytes actually written, not bytes
    // requested: "12 write(5, ..., 4096) = 4096" yields 4096.
    static const std::regex re(R"(^(?:\d+\s+)?write\((\d+), .*\) = (-?\d+))");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re) && std::stoi(m[1]) > 2) sizes.push_back(std::stol(m[2]));
    return sizes;
}

TEST(CoDirectIO, WritesComeInChunksOfTheConfiguredSize) {
    if (qvtest::RunCommand("command -v strace >/dev/null") != 0) GTEST_SKIP() << "strace is not installed";
    qvtest::ScratchDir dir("chunks");
    const std::string trace = dir.file("trace");
    const std::string target = dir.file("out");
    // Leak detection is turned off because LeakSanitizer does not work under ptrace, which strace
    // relies on. The -P option limits the trace to calls that touch the target file.
    int rc = qvtest::RunCommand("ASAN_OPTIONS=detect_leaks=0 TS_DIO_OPTIMAL_CHUNK_SIZE=4096 strace -f -qq -e trace=write -P '" + target + "' -o '" + trace +
                                "' '" + qvtest::ToolPath("fileUtil_dio_tool") + "' write '" + target +
                                "' 10000 >/dev/null");
    // Only a failure that left no trace counts as a missing ability to trace; any other failure
    // goes on to the assertion.
    if (rc != 0 && qvtest::ReadFile(trace).empty()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(rc, 0);
    // 10000 bytes split into two full chunks of 4096 and a remainder of 1808.
    EXPECT_EQ(fileWrites(qvtest::ReadFile(trace)), (std::vector<long>{4096, 4096, 1808}));
    EXPECT_EQ(qvtest::ReadFile(target).size(), 10000u);
}

TEST(CoDirectIO, ChunkSizeOfZeroOrBelowMeansTheDefault) {
    // The default of 16777216 bytes is 16 MiB; the 4096 case shows that a valid setting is still
    // honoured.
    const char* cases[][2] = {{"0", "16777216"}, {"-5", "16777216"}, {"", "16777216"}, {"4096", "4096"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        std::string out;
        ASSERT_EQ(qvtest::RunCommand(std::string("TS_DIO_OPTIMAL_CHUNK_SIZE='") + c[0] + "' '" +
                                         qvtest::ToolPath("fileUtil_dio_tool") + "' chunk",
                                     &out),
                  0);
        EXPECT_EQ(out, std::string(c[1]) + "\n");
    }
}

TEST(CoDirectIO, SwitchOffNoticeIsLoggedOnce) {
    qvtest::ScratchDir dir("off");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("f"), patterned(3 * 4096)));
    // Even the value 0 switches direct I/O off, so the first variable is not read as a yes-or-no
    // flag.
    for (const char* var : {"TS_DISABLE_DIRECT_IO=", "TS_DISABLE_DIRECT_IO=0", "TS_BDSIO_DISABLE=1"}) {
        SCOPED_TRACE(var);
        std::string out;
        ASSERT_EQ(qvtest::RunCommand(std::string("env ") + var + " '" + qvtest::ToolPath("fileUtil_dio_tool") +
                                         "' readfile '" + dir.file("f") + "' 3 2>&1",
                                     &out),
                  0);
        size_t n = 0;
        for (size_t p = out.find("Direct I/O disabled by env. var."); p != std::string::npos;
             p = out.find("Direct I/O disabled by env. var.", p + 1))
            ++n;
        EXPECT_EQ(n, 1u) << out;
        // All three reads must still deliver the whole file of 3 * 4096 = 12288 bytes with direct
        // I/O off.
        size_t results = 0;
        for (size_t p = out.find("result 0 count 12288"); p != std::string::npos;
             p = out.find("result 0 count 12288", p + 1))
            ++results;
        EXPECT_EQ(results, 3u) << out;
    }
}

}  // namespace
