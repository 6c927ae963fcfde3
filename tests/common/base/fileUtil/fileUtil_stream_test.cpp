// File streams: checked reads and writes, readAll of empty and n-byte
// files, seeking, attach, close-on-exec, and space preallocation with its
// name tables, FAllocate growing the blocks on disk, Reserve refused outside
// XFS, and Reserve on a loop-mounted XFS image where one can be made.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoFileIO.h"
#include "osal/CoException.h"
#include "test_support.h"

using namespace Vennic;
using P = CoFileIO::Preallocator;

namespace {

// Drives CoFileIO on files in scratch folders and checks both the return values and what ends up
// on disk. A stream is opened by path, written, repositioned and read, or adopted from outside
// with attach, in which case the caller still has to close it. Failures surface as CoException,
// except from tryOpen, which returns the error number. The Preallocator tests go from name lookup
// and the support table to real allocation, where preallocate fills in a file system passed as
// unknown. The XFS test skips itself when its mount cannot be set up.
TEST(CoFileIO, WriteReadSeekAndFormattedIO) {
    qvtest::ScratchDir dir("stream");
    CoFileIO f(dir.path().c_str(), "data.txt");
    f.open("w+");
    EXPECT_EQ(f.write("alpha "), 6u);
    EXPECT_EQ(f.write(std::string("beta ")), 5u);
    EXPECT_GT(f.printf("%d %s\n", 42, "gamma"), 0);
    EXPECT_EQ(f.putc('Z'), 'Z');
    // C requires a reposition or flush between writing and reading on the same update stream, so
    // this seek is more than a return to the start.
    f.seek(0);
    char word[16] = {};
    int n = 0;
    // The width 15 leaves the last of the 16 bytes of word for the closing NUL.
    EXPECT_EQ(f.scanf("%15s", word), 1);
    EXPECT_STREQ(word, "alpha");
    // "alpha " takes 6 bytes and "beta " 5, so the number starts at offset 11.
    f.seek(11);
    EXPECT_EQ(f.scanf("%d", &n), 1);
    EXPECT_EQ(n, 42);
    f.seek(2);
    EXPECT_EQ(f.getc(), 'p');
    char buf[64];
    f.seek(0);
    // With an element size of 1 the result is a byte count, here 21 of the 64 asked for: 6 + 5 + 9
    // for "42 gamma" and its newline, + 1 for the 'Z'.
    size_t got = f.read(buf, 1, sizeof buf);  // end of file is not an error
    EXPECT_EQ(std::string(buf, got), "alpha beta 42 gamma\nZ");
    f.close();
    EXPECT_FALSE(f.isOpen());

    // The stream the object opens is not inherited by programs it starts.
    f.open("r");
    int flags = ::fcntl(::fileno(f.getStream()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}

TEST(CoFileIO, ErrorsRaise) {
    qvtest::ScratchDir dir("errors");
    CoFileIO missing(dir.path().c_str(), "missing");
    // tryOpen returns the errno value, while open turns the same failure into an exception: the
    // system text is in what(), the path and mode in getMessageEnd().
    EXPECT_EQ(missing.tryOpen("r"), ENOENT);
    try {
        missing.open("r");
        FAIL();
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOENT));
        EXPECT_EQ(std::string(e.getMessageEnd()), "Could not open \"" + missing.getPath() + "\" (flags:r)");
    }
    // Writing to a stream opened for reading sets its error indicator.
    ASSERT_TRUE(qvtest::WriteFile(dir.file("ro"), "x"));
    CoFileIO ro(dir.file("ro"));
    ro.open("r");
    EXPECT_THROW(ro.write("more"), CoException);
    // The file still holds an unread byte, so it is not the end of the file that makes getc raise.
    EXPECT_THROW(ro.getc(), CoException) << "the indicator stays set until the stream is reopened";
    // Writes that the device refuses.
    CoFileIO full(std::string("/dev/full"));
    full.open("w");
    // /dev/full refuses data only when it reaches the device. A short text could sit in the stdio
    // buffer and seem to succeed; 64 KiB, written twice, is meant to outgrow it.
    std::string block(1 << 16, 'x');
    EXPECT_THROW({ full.write(block); full.write(block); }, CoException);
}

TEST(CoFileIO, ReadAllHoldsTheFileAndAClosingNul) {
    qvtest::ScratchDir dir("readall");
    for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{100003}}) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The period of 251 does not divide block sizes such as 4096: byte 4096 holds 80, not 0,
        // so swapped or repeated blocks would show. The pattern also contains NUL bytes, which
        // readAll has to keep.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
        ASSERT_TRUE(qvtest::WriteFile(dir.file("f"), data));
        CoFileIO f(dir.file("f"));
        std::string all = f.readAll();
        // The string is one longer than the file, even for an empty file, so callers that need the
        // exact contents must drop the last byte.
        ASSERT_EQ(all.size(), size + 1);
        EXPECT_EQ(all.back(), '\0');
        EXPECT_EQ(all.substr(0, size), data);
        EXPECT_FALSE(f.isOpen());
    }
    CoFileIO none(dir.file("none"));
    EXPECT_THROW(none.readAll(), CoException);
}

TEST(CoFileIO, AttachedStreamStaysOpenAndSetPathCloses) {
    qvtest::ScratchDir dir("attach");
    ::FILE* raw = std::fopen(dir.file("raw").c_str(), "w+");
    ASSERT_NE(raw, nullptr);
    {
        // The inner block makes the destructor of f run while raw is still in use, which is the
        // case under test.
        CoFileIO f(dir.file("other"));
        f.attach(raw);
        EXPECT_EQ(f.getPath(), "");
        f.write("kept");
    }
    EXPECT_GE(std::fputs(" open", raw), 0) << "the adopted stream is still usable";
    // Closing remains the caller's job for an attached stream. It also flushes the text, which the
    // comparison below reads back from disk.
    std::fclose(raw);
    EXPECT_EQ(qvtest::ReadFile(dir.file("raw")), "kept open");

    CoFileIO f(dir.file("a"));
    f.open("w");
    f.setPath(dir.file("b").c_str());
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.getPath(), dir.file("b"));
}

TEST(CoFileIOPreallocator, NameTables) {
    vtest::MsgCapture log;
    EXPECT_EQ(P::getMethodFromStr("reserve"), P::METHOD_RESERVE);
    EXPECT_EQ(P::getMethodFromStr("FALLOCATE"), P::METHOD_FALLOCATE);
    EXPECT_EQ(P::getMethodFromStr("none"), P::METHOD_NONE);
    EXPECT_EQ(P::getMethodFromStr("f_preallocate"), P::METHOD_F_PREALLOCATE);
    // The count is taken before the failing lookup, so it shows that none of the four valid names,
    // in whatever case, caused a warning.
    EXPECT_EQ(log.count("Invalid media preallocation type string"), 0);
    // "Invalid" is not accepted as a name for METHOD_INVALID: the value comes back as the failure
    // result, together with a warning. "Unknown" behaves the same for file systems.
    EXPECT_EQ(P::getMethodFromStr("Invalid"), P::METHOD_INVALID);
    EXPECT_EQ(log.count("Invalid media preallocation type string 'Invalid'"), 1);
    EXPECT_EQ(P::getFileSystemFromStr("xfs"), P::FS_XFS);
    EXPECT_EQ(P::getFileSystemFromStr("generic"), P::FS_GENERIC);
    EXPECT_EQ(P::getFileSystemFromStr("hfs/hfs plus"), P::FS_HFS);
    EXPECT_EQ(P::getFileSystemFromStr("Unknown"), P::FS_UNKNOWN);
    EXPECT_EQ(log.count("Invalid file system type string 'Unknown'"), 1);

    // Reserve is tied to XFS, FAllocate is accepted on both file systems tried, and F_PREALLOCATE
    // is refused even on HFS.
    struct Case {
        P::Method m;
        P::FileSystem fs;
        bool supported;
    } cases[] = {
        {P::METHOD_RESERVE, P::FS_GENERIC, false}, {P::METHOD_RESERVE, P::FS_XFS, true},
        {P::METHOD_FALLOCATE, P::FS_GENERIC, true}, {P::METHOD_FALLOCATE, P::FS_HFS, true},
        {P::METHOD_NONE, P::FS_XFS, true},          {P::METHOD_F_PREALLOCATE, P::FS_GENERIC, false},
        {P::METHOD_F_PREALLOCATE, P::FS_HFS, false}, {P::METHOD_INVALID, P::FS_GENERIC, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(P::getMethodStr(c.m)) + " on " + P::getFileSystemStr(c.fs));
        EXPECT_EQ(P::isSupported(c.m, c.fs), c.supported);
    }
}

TEST(CoFileIOPreallocator, FAllocateGrowsTheBlocksAndTruncatesFirst) {
    qvtest::ScratchDir dir("fallocate");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("f"), std::string(100, 'x')));
    CoFileIO f(dir.file("f"));
    // The file system starts as unknown, so preallocate has to detect it and store it in pre,
    // where the check below finds it.
    P pre(P::METHOD_FALLOCATE, P::FS_UNKNOWN);
    f.preallocate(0, 8 << 20, pre);
    EXPECT_EQ(pre.getFileSystem(), P::FS_GENERIC);
    f.close();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    // st_blocks counts units of 512 bytes, so 8 MiB needs at least 16384 of them. A sparse file
    // would have the right st_size but too few blocks.
    EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 8ll << 20);
    EXPECT_EQ(qvtest::ReadFile(dir.file("f")).substr(0, 100), std::string(100, '\0')) << "old content truncated";
}

TEST(CoFileIOPreallocator, ReserveOutsideXfsRaises) {
    qvtest::ScratchDir dir("reserve");
    vtest::MsgCapture log;
    CoFileIO f(dir.file("f"));
    // The 'Generic' in the expected line comes from detection, so this test relies on the scratch
    // folder not being on XFS.
    P pre(P::METHOD_RESERVE, P::FS_UNKNOWN);
    try {
        f.preallocate(0, 4096, pre);
        FAIL() << "must raise";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), "Unsupported preallocation type");
    }
    EXPECT_EQ(log.count("Unsupported preallocation type 'Reserve' on filesystem type 'Generic'."), 1) << log.all();
}

TEST(CoFileIOPreallocator, DetectFileSystemOfAFileNotYetCreated) {
    qvtest::ScratchDir dir("detect");
    // The file need not exist yet, but its folder must: with the folder missing too, the result
    // below is FS_UNKNOWN and a warning.
    EXPECT_EQ(P::detectFileSystem(dir.file("later").c_str()), P::FS_GENERIC);
    vtest::MsgCapture log;
    EXPECT_EQ(P::detectFileSystem("/no/such/dir/file"), P::FS_UNKNOWN);
    EXPECT_EQ(log.count("Could not determine file system type for '/no/such/dir/file'"), 1);
}

TEST(CoFileIOPreallocator, ReserveOnXfs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a loop-mounted XFS image needs root";
    if (qvtest::RunCommand("command -v mkfs.xfs >/dev/null") != 0) GTEST_SKIP() << "xfsprogs is not installed";
    qvtest::ScratchDir dir("xfs");
    const std::string image = dir.file("xfs.img");
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    // truncate makes the image sparse, so it takes up far less than 320 MB of disk.
    if (qvtest::RunCommand("truncate -s 320M '" + image + "' && mkfs.xfs -q '" + image + "' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.xfs failed here";
    if (qvtest::RunCommand("mount -o loop '" + image + "' '" + mnt + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot loop-mount an image here";
    // Unmounts on every way out of the test, failed assertions included. Locals are destroyed in
    // reverse order, so f goes first, then the mount, and the scratch folder last; declared before
    // dir, it would unmount too late.
    struct Unmount {
        std::string p;
        ~Unmount() { qvtest::RunCommand("umount -l '" + p + "'"); }
    } unmount{mnt};
    CoFileIO f(mnt + "/clip");
    P pre(P::METHOD_RESERVE, P::FS_UNKNOWN);
    f.preallocate(0, 16 << 20, pre);
    EXPECT_EQ(pre.getFileSystem(), P::FS_XFS);
    f.close();
    struct stat st {};
    ASSERT_EQ(::stat((mnt + "/clip").c_str(), &st), 0);
    // 16 MiB is 32768 blocks of 512 bytes. Only the allocated blocks are checked here, not the
    // file's size.
    EXPECT_GE(static_cast<long long>(st.st_blocks) * 512, 16ll << 20);
}

TEST(CoFileIO, PrintStackTraceWritesFrames) {
    // The trace goes to standard output, so it is captured there. The number of frames is left
    // open, since it depends on the build and the call depth.
    testing::internal::CaptureStdout();
    printStackTrace(5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Obtained "), std::string::npos);
    EXPECT_NE(out.find(" stack frames.\n"), std::string::npos);
}

}  // namespace
