// Descriptors that close themselves and files replaced whole.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "g_fileio.h"
#include "test_support.h"

namespace {

// True while `fd` names an open descriptor of this process.
bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int OpenDevNull()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The names in a folder, "." and ".." left out.
std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets the umask for the scope of a test.
struct UmaskScope {
    explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
    ~UmaskScope() { ::umask(old); }
    mode_t old;
};

}  // namespace

TEST(FdTest, ClosesOnceWhenItGoesAway)
{
    int fd = OpenDevNull();
    ASSERT_GE(fd, 0);
    {
        gFd owner(fd);
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), fd);
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));

    gFd none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    EXPECT_TRUE(none.reset()) << "nothing to close is no error";
}

TEST(FdTest, MoveHandsTheDescriptorOver)
{
    int a = OpenDevNull();
    int b = OpenDevNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    gFd first(a);
    gFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), a);
    EXPECT_TRUE(IsOpen(a));

    // Assigning over an owner closes what it held.
    gFd third(b);
    third = std::move(second);
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(IsOpen(a));
    EXPECT_EQ(third.get(), a);
    EXPECT_FALSE(second.valid());

    gFd& alias = third;
    third = std::move(alias);  // a self-move keeps the descriptor
    EXPECT_TRUE(IsOpen(a));
    EXPECT_TRUE(third.reset());
    EXPECT_FALSE(IsOpen(a));
}

TEST(FdTest, ReleaseGivesUpWithoutClosingAndResetReportsCloseErrors)
{
    int fd = OpenDevNull();
    ASSERT_GE(fd, 0);
    gFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(IsOpen(fd)) << "released, so still open";

    // reset takes the new one and closes the old one.
    int other = OpenDevNull();
    ASSERT_GE(other, 0);
    gFd holder(other);
    EXPECT_TRUE(holder.reset(fd));
    EXPECT_FALSE(IsOpen(other));
    EXPECT_EQ(holder.get(), fd);

    // A descriptor that is not open: closing fails and says why.
    ::close(holder.release());
    gFd stale(fd);
    errno = 0;
    EXPECT_FALSE(stale.reset());
    EXPECT_EQ(errno, EBADF);
}

TEST(ReplaceFileTest, WritesNewAndReplacesWholeLeavingNoTemporary)
{
    qvtest::ScratchDir dir("replace");
    const std::string target = dir.file("state.xml");
    struct Case {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"new file", "first contents, rather long so that a shorter one shows any tail\n"},
        {"shorter", "short\n"},
        {"empty", ""},
        {"binary with zeros", std::string("a\0b\0\xff", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(gReplaceFile(target, 0644, c.bytes)) << std::strerror(errno);
        EXPECT_EQ(qvtest::ReadFile(target), c.bytes);
        EXPECT_EQ(Names(dir.path()), std::set<std::string>{"state.xml"});
    }
}

TEST(ReplaceFileTest, ModeIsTheCallersLessTheUmask)
{
    qvtest::ScratchDir dir("mode");
    UmaskScope mask(022);
    struct Case {
        mode_t asked;
        mode_t expected;
    } const cases[] = {{0666, 0644}, {0600, 0600}, {0640, 0640}, {0777, 0755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const std::string target = dir.file("m" + std::to_string(c.asked));
        ASSERT_TRUE(gReplaceFile(target, c.asked, std::string_view("x")));
        EXPECT_EQ(ModeOf(target), c.expected);
        // A replacement takes the mode asked for, not the old file's.
        ASSERT_EQ(::chmod(target.c_str(), 0400), 0);
        ASSERT_TRUE(gReplaceFile(target, c.asked, std::string_view("y")));
        EXPECT_EQ(ModeOf(target), c.expected);
        EXPECT_EQ(qvtest::ReadFile(target), "y");
    }
}

TEST(ReplaceFileTest, ReaderOfTheOldFileKeepsTheOldContents)
{
    qvtest::ScratchDir dir("reader");
    const std::string target = dir.file("groups");
    ASSERT_TRUE(qvtest::WriteFile(target, "old contents"));
    gFd reader(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    ASSERT_TRUE(gReplaceFile(target, 0644, std::string_view("new")));
    char buffer[64] = {};
    ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer - 1), 12);
    EXPECT_STREQ(buffer, "old contents") << "the file was renamed over, not rewritten in place";
    EXPECT_EQ(qvtest::ReadFile(target), "new");
}

TEST(ReplaceFileTest, FailureLeavesTheOldFileAndNoTemporary)
{
    qvtest::ScratchDir dir("fail");
    const std::string target = dir.file("job.xml");
    ASSERT_TRUE(qvtest::WriteFile(target, "old"));

    // The filler fails: its errno is reported.
    bool called = false;
    errno = 0;
    EXPECT_FALSE(gReplaceFile(target, 0644, [&](int fd) {
        called = true;
        gWriteAll(fd, "half", 4);
        errno = ENOSPC;
        return false;
    }));
    EXPECT_TRUE(called);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(qvtest::ReadFile(target), "old");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"job.xml"});

    // A filler that fails without saying why still reports an error.
    errno = 0;
    EXPECT_FALSE(gReplaceFile(target, 0644, [](int) { return false; }));
    EXPECT_NE(errno, 0);

    // The rename fails: a folder stands where the file should go.
    const std::string folder = dir.file("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(folder + "/inside", "kept"));
    EXPECT_FALSE(gReplaceFile(folder, 0644, std::string_view("new")));
    EXPECT_EQ(qvtest::ReadFile(folder + "/inside"), "kept");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"job.xml", "sub"}));

    // The folder is gone: nothing is created.
    errno = 0;
    EXPECT_FALSE(gReplaceFile(dir.file("gone/job.xml"), 0644, std::string_view("new")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(gReplaceFile("", 0644, std::string_view("new")));
}

TEST(ReplaceFileTest, ReadOnlyFolderRefusesAndKeepsTheFile)
{
    qvtest::ScratchDir dir("readonly");
    const std::string target = dir.file("reg");
    ASSERT_TRUE(qvtest::WriteFile(target, "old"));
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    // Root writes into read-only folders: the attempt runs in a child that
    // gives root up first.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        errno = 0;
        const bool replaced = gReplaceFile(target, 0644, std::string_view("new"));
        ::_exit(!replaced && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced or another error; 2: could not give root up";
    EXPECT_EQ(qvtest::ReadFile(target), "old");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"reg"});
}

// What a replace, a removal and a rename did: left as it was, done and on
// disk, or done while the folder could not be synced afterwards. A folder
// its owner may write into but not read (mode 0300) takes the rename and
// refuses the open its sync needs; the attempts run in a child that gives
// root up first, as that owner.
TEST(ReplaceFileTest, OutcomesTellALeftFileFromOneReplacedButNotSynced)
{
    using Kind = gReplaceOutcome::Kind;
    qvtest::ScratchDir dir("outcome");
    const std::string folder = dir.file("unreadable");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(folder + "/reg", "old"));
    ASSERT_TRUE(qvtest::WriteFile(folder + "/gone", "x"));
    ASSERT_TRUE(qvtest::WriteFile(folder + "/moved", "y"));
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(9);
        int failed = 0;
        const gReplaceOutcome replaced = gReplaceFile(folder + "/reg", 0644, std::string_view("new"));
        if (replaced.kind() != Kind::ReplacedNotSynced || !replaced.Replaced() || replaced.Synced() ||
            static_cast<bool>(replaced) || replaced.Cause() != EACCES)
            failed |= 1;
        const gReplaceOutcome removed = gRemoveFile(folder + "/gone");
        if (removed.kind() != Kind::ReplacedNotSynced || removed.Cause() != EACCES)
            failed |= 2;
        const gReplaceOutcome moved = gRenameSynced(folder + "/moved", folder + "/there");
        if (moved.kind() != Kind::ReplacedNotSynced || moved.Cause() != EACCES)
            failed |= 4;
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 replace, 2 removal, 4 rename; 9: could not give root up";
    EXPECT_EQ(qvtest::ReadFile(folder + "/reg"), "new") << "the file holds what was written";
    EXPECT_EQ(Names(folder), (std::set<std::string>{"reg", "there"}));

    // In a folder that syncs: done and on disk, also for a file that was
    // gone already; left as it was when the step itself fails.
    const std::string target = dir.file("plain");
    const gReplaceOutcome written = gReplaceFile(target, 0644, std::string_view("a"));
    EXPECT_EQ(written.kind(), Kind::Replaced);
    EXPECT_TRUE(written);
    EXPECT_EQ(gRemoveFile(target).kind(), Kind::Replaced);
    EXPECT_EQ(gRemoveFile(target).kind(), Kind::Replaced);
    const gReplaceOutcome left = gReplaceFile(dir.file("gone/plain"), 0644, std::string_view("a"));
    EXPECT_EQ(left.kind(), Kind::NotReplaced);
    EXPECT_EQ(left.Cause(), ENOENT);
    const gReplaceOutcome notMoved = gRenameSynced(dir.file("nothing"), dir.file("else"));
    EXPECT_EQ(notMoved.kind(), Kind::NotReplaced);
    EXPECT_EQ(notMoved.Cause(), ENOENT);
    ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("full/inside"), "kept"));
    EXPECT_EQ(gRemoveFile(dir.file("full")).kind(), Kind::NotReplaced) << "a folder is not removed as a file";
}

TEST(ReplaceFileTest, WriteStreamPrintsThroughStdio)
{
    qvtest::ScratchDir dir("stream");
    const std::string target = dir.file("printed");
    ASSERT_TRUE(gReplaceFile(target, 0644, [](int fd) {
        return gWriteStream(fd, [](std::FILE* f) { return std::fprintf(f, "%s %d\n", "count", 42) > 0; });
    }));
    EXPECT_EQ(qvtest::ReadFile(target), "count 42\n");

    // A printer that fails fails the replacement.
    ASSERT_TRUE(qvtest::WriteFile(target, "old"));
    EXPECT_FALSE(gReplaceFile(target, 0644, [](int fd) {
        return gWriteStream(fd, [](std::FILE* f) {
            std::fputs("partial", f);
            return false;
        });
    }));
    EXPECT_EQ(qvtest::ReadFile(target), "old");

    // A descriptor that is not open cannot take a stream.
    EXPECT_FALSE(gWriteStream(-1, [](std::FILE*) { return true; }));
}
