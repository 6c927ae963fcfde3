// File paths: the text tables (normalize, directory part, base name,
// extensions, append), expansion of '~' and '$', access, recursive mkdir,
// ownership that never follows a link, the case-insensitive look-up, and
// move within one file system and across file systems (a RAM file system
// and the disk), including a destination that fills up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoFilePath.h"
#include "osal/CoException.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// Sets or unsets an environment variable for one scope.
class EnvGuard {
public:
    // Copies the old value into a string, because the pointer from getenv may no longer be valid
    // after setenv. A null value removes the variable for the scope. The name is kept as a bare
    // pointer and has to outlive the guard; string literals do.
    EnvGuard(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // Puts the old value back, or removes the variable if it did not exist before. had_ keeps an
    // unset variable apart from one set to the empty string.
    ~EnvGuard() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// Fills n bytes from a linear congruential generator, so the same seed gives the same data.
// Unsigned arithmetic wraps at 32 bits by definition. With seed 1 the first state is 1103527590
// and the first byte 0xC6. The result may contain zero bytes, so it must be handled by length and
// not as a C string.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Follows links, so it gives the mode of a link's target. If stat fails, the test is marked as
// failed and the zeroed structure yields mode 0.
mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Follows links, so a link whose target is gone counts as absent.
bool present(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Names in a folder that a failed move could leave behind.
int leftovers(const std::string& dir) {
    // grep -c prints 0 when nothing matches but then exits with status 1, so the printed number is
    // used and the exit status ignored. A match is any name containing "move"; files a test
    // creates itself must therefore avoid that word.
    std::string out;
    qvtest::RunCommand("ls -A '" + dir + "' | grep -c move", &out);
    return std::atoi(out.c_str());
}

TEST(CoFilePathText, NormalizeCollapsesSeparatorRuns) {
    // Runs of slashes shrink to one and a "." between slashes disappears, so "a//./b//" becomes
    // "a/b/". Kept are "..", a trailing slash, a leading "./" and a final "." with no slash after
    // it, as in "a/.".
    const char* cases[][2] = {
        {"", ""},           {"/", "/"},         {"//", "/"},          {"///a", "/a"},
        {"//a//b/", "/a/b/"}, {"a/././b", "a/b"}, {"/./a", "/a"},       {"/./", "/"},
        {".//a", "./a"},    {"./a", "./a"},     {"a/../b", "a/../b"}, {"a/./../b", "a/../b"},
        {"a//../b", "a/../b"}, {"a/...//b", "a/.../b"}, {"a//", "a/"}, {"a/./", "a/"},
        {"a/.", "a/."},     {"x//.", "x/."},    {"a//./b//", "a/b/"}, {"a/./.hidden", "a/.hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        CoFilePath p{std::string(c[0])};
        EXPECT_EQ(p.normalize().getPath(), c[1]);
    }
}

TEST(CoFilePathText, DirNameAndBaseName) {
    // At most one trailing slash is ignored before the text is split at its last slash: "a/b/"
    // gives "a" and "b", whereas "a//" still ends in a slash and gives "a" and an empty base name.
    // Without a directory part the answer is ".".
    struct Case {
        const char* text;
        const char* dir;
        const char* base;
    } cases[] = {
        {"", ".", ""},      {".", ".", "."},      {"..", ".", ".."},   {"name", ".", "name"},
        {"/", "/", ""},     {"/a", "/", "a"},     {"/a/", "/", "a"},   {"a/b/", "a", "b"},
        {"a//", "a", ""},   {"a/b/c", "a/b", "c"}, {"/x/y", "/x", "y"}, {"a/", ".", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CoFilePath p(std::string(c.text));
        EXPECT_EQ(p.getDirName(), c.dir);
        EXPECT_EQ(p.getBaseName(), c.base);
    }
}

TEST(CoFilePathText, Extensions) {
    // The extension follows the last dot of the last component. A leading dot, a final dot and a
    // dot in a directory name do not count. Where there is no extension, the inserted text simply
    // goes to the end, so "a." becomes "a._x".
    struct Case {
        const char* text;
        const char* ext;
        const char* removed;
        const char* before;  // after appendBeforeExtension("_x")
        const char* baseNoExt;
    } cases[] = {
        {"a.txt", "txt", "a", "a_x.txt", "a"},
        {"a.tar.gz", "gz", "a.tar", "a.tar_x.gz", "a.tar"},
        {".profile", "", ".profile", ".profile_x", ".profile"},
        {"dir/.profile", "", "dir/.profile", "dir/.profile_x", ".profile"},
        {"a.", "", "a.", "a._x", "a."},
        {"a.b/c", "", "a.b/c", "a.b/c_x", "c"},
        {"a", "", "a", "a_x", "a"},
        {"clip.dpx", "dpx", "clip", "clip_x.dpx", "clip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CoFilePath p(std::string(c.text));
        EXPECT_STREQ(p.getExtension(), c.ext);
        std::string b;
        p.getBaseNameNoExtension(b);
        EXPECT_EQ(b, c.baseNoExt);
        // The changes are made on copies, because removeExtension and appendBeforeExtension alter
        // the object and p has to stay the common start.
        CoFilePath r(p);
        r.removeExtension();
        EXPECT_EQ(r.getPath(), c.removed);
        CoFilePath x(p);
        x.appendBeforeExtension("_x");
        EXPECT_EQ(x.getPath(), c.before);
    }
    CoFilePath a(std::string("a")), b(std::string("a"));
    // The dot is supplied when missing and not doubled when given.
    a.addExtension("txt");
    b.addExtension(".txt");
    EXPECT_EQ(a.getPath(), "a.txt");
    EXPECT_EQ(b.getPath(), "a.txt");
}

TEST(CoFilePathText, AppendAndConstructor) {
    // One slash is dropped if both sides have one and one is added if neither has. Nothing else is
    // tidied: "a" with "//b" stays "a//b". An empty path takes the part as it is.
    const char* cases[][3] = {
        {"", "/x", "/x"}, {"a", "b", "a/b"}, {"a/", "/b", "a/b"}, {"a", "//b", "a//b"}, {"a/", "b", "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " + " + c[1]);
        CoFilePath p{std::string(c[0])};
        p.append(c[1]);
        EXPECT_EQ(p.getPath(), c[2]);
    }
    EXPECT_EQ(CoFilePath("/r", "s", "/t").getPath(), "/r/s/t");
    // Null parts are skipped without leaving a separator behind.
    EXPECT_EQ(CoFilePath(nullptr, "x", nullptr).getPath(), "x");
    EXPECT_EQ(CoFilePath().getPath(), "");

    // A null part keeps the cached type.
    qvtest::ScratchDir dir("append");
    CoFilePath d(dir.path());
    // This call fills the cached type that the two empty appends below must leave untouched.
    ASSERT_EQ(d.getType(), CoFilePath::DIRECTORY);
    d.append(nullptr);
    d.append("");
    EXPECT_EQ(d.getType(), CoFilePath::DIRECTORY);
    EXPECT_EQ(d.getPath(), dir.path());

    CoFilePath w(std::string("a\\b/c"));
    std::string out;
    // Backslashes become slashes in the caller's string; the object itself is not asked for its
    // own text here.
    EXPECT_STREQ(w.getUnixPath(out), "a/b/c");
    CoFilePath u;
    u.setUnixPath(w);
    EXPECT_EQ(u.getPath(), "a/b/c");
    EXPECT_TRUE(CoFilePath(std::string("a*b")).hasSpecialChars());
    EXPECT_FALSE(CoFilePath(std::string("a-b")).hasSpecialChars());
}

TEST(CoFilePathText, LongTextsHaveNoLimit) {
    // The segment has 8 characters, so the loop stops at exactly 5000. With the slash and the name
    // the path has 8001, more than the 4096 Linux accepts in a system call, which is why this part
    // works on text alone.
    std::string dir;
    while (dir.size() < 5000) dir += "/segment";
    std::string name(3000, 'n');
    CoFilePath p(dir.c_str(), name.c_str());
    EXPECT_EQ(p.getPath().size(), dir.size() + 1 + name.size());
    EXPECT_EQ(p.getBaseName(), name);
    EXPECT_EQ(p.getDirName(), dir);
    CoFilePath doubled(dir + "//" + name);
    EXPECT_EQ(doubled.normalize().getPath(), p.getPath());
    // A working directory longer than any small buffer.
    qvtest::ScratchDir scratch("longcwd");
    // Steps of 201 characters keep a component under the usual 255 limit and the whole path under
    // 4096, so the folder can really be created and entered.
    std::string deep = scratch.path();
    while (deep.size() < 2500) deep += "/" + std::string(200, 'd');
    CoFilePath(deep).mkdir(CoFilePath::Permissions(7, 7, 7), true);
    // With a null buffer glibc allocates one of the needed size, which has to be released with
    // free.
    char* before = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    CoFilePath cwd;
    cwd.setToCurrentDir();
    // The working directory belongs to the whole process, so it is restored before the result is
    // examined. EXPECT is used instead of ASSERT so that a failure does not skip the free below.
    EXPECT_EQ(::chdir(before), 0);
    std::free(before);
    EXPECT_EQ(cwd.getPath(), deep);

    EnvGuard long_var("QV_LONG_VALUE", dir.c_str());
    CoFilePath e(std::string("$QV_LONG_VALUE/x"));
    EXPECT_EQ(e.expand().getPath(), dir + "/x");
}

TEST(CoFilePathText, ExpandHomeUsersAndVariables) {
    {
        // Without HOME, "~" falls back to /var/tmp. The surrounding block ends the guard before
        // the next one changes HOME again.
        EnvGuard home("HOME", nullptr);
        EXPECT_EQ(CoFilePath(std::string("~/x")).expand().getPath(), "/var/tmp/x");
    }
    {
        EnvGuard home("HOME", "/h");
        EXPECT_EQ(CoFilePath(std::string("$HOME//x")).expand().getPath(), "/h/x");
        EXPECT_EQ(CoFilePath(std::string("~/x")).expand().getPath(), "/h/x");
        // A tilde is expanded at the start of any component, not just the first. The inserted "/h"
        // would give "a//h/b"; the doubled slash is collapsed as well.
        EXPECT_EQ(CoFilePath(std::string("a/~/b")).expand().getPath(), "a/h/b");
    }
    // A tilde followed by a name stands for that user's home directory, whatever HOME says.
    EXPECT_EQ(CoFilePath(std::string("~root/x")).expand().getPath(), "/root/x");

    try {
        // The exception is caught by hand and not with EXPECT_THROW, because the message has to
        // name the user that was not found.
        CoFilePath(std::string("a/~nosuchuser_qv/b")).expand();
        FAIL() << "an unknown user must raise";
    } catch (const CoException& e) {
        EXPECT_NE(std::string(e.getMessageEnd()).find("nosuchuser_qv"), std::string::npos) << e.getMessageEnd();
    }
    // Guarantees that the variable is absent even if the calling shell happens to define it.
    EnvGuard unset("QV_SURELY_UNSET_VAR", nullptr);
    try {
        CoFilePath(std::string("$QV_SURELY_UNSET_VAR/b")).expand();
        FAIL() << "an unset variable must raise";
    } catch (const CoException& e) {
        EXPECT_NE(std::string(e.getMessageEnd()).find("QV_SURELY_UNSET_VAR"), std::string::npos)
            << e.getMessageEnd();
    }
}

TEST(CoFilePathFiles, AccessTypeAndSize) {
    qvtest::ScratchDir dir("access");
    const std::string file = dir.file("f");
    ASSERT_TRUE(qvtest::WriteFile(file, "12345"));
    // A missing file is an ordinary negative answer and raises nothing.
    EXPECT_FALSE(CoFilePath(dir.file("missing")).exists());
    EXPECT_TRUE(CoFilePath(file).exists());
    EXPECT_TRUE(CoFilePath(file).access(CoFilePath::Permissions::READ | CoFilePath::Permissions::WRITE));
    // Below a regular file: ENOTDIR is not an answer, it raises.
    EXPECT_THROW(CoFilePath(file + "/below").access(0), CoException);

    CoFilePath f(file), d(dir.path()), m(dir.file("missing"));
    EXPECT_EQ(f.getType(), CoFilePath::FILE);
    EXPECT_EQ(d.getType(), CoFilePath::DIRECTORY);
    // getType answers UNKNOWN for a missing path, while getSize has no such value to return and
    // raises.
    EXPECT_EQ(m.getType(), CoFilePath::UNKNOWN);
    EXPECT_EQ(f.getSize(), 5u);
    EXPECT_THROW(m.getSize(), CoException);

    CoFilePath link(dir.file("link"));
    // The object is the link to be made and the argument its target; true asks for a symbolic
    // link.
    link.link(f, true);
    EXPECT_TRUE(link.isSymLink());
    EXPECT_FALSE(f.isSymLink());
    EXPECT_EQ(link.getSize(), 5u);  // follows the link
}

TEST(CoFilePathFiles, MkdirCreateRemoveAndChmod) {
    qvtest::ScratchDir dir("mkdir");
    // The arguments are for owner, group and others, but with read as 1, write as 2 and execute as
    // 4, the reverse of the octal digits. The values 7, 5 and 0 read the same either way; 3, 6, 1
    // and 4 further down do not.
    CoFilePath::Permissions rwx(7, 5, 0);
    CoFilePath deep(dir.path().c_str(), "a/b/c");
    deep.mkdir(rwx, true);
    EXPECT_EQ(deep.getType(), CoFilePath::DIRECTORY);
    // The parents created on the way receive the requested mode too, not just the last folder.
    EXPECT_EQ(modeOf(dir.file("a")), 0750u);
    try {
        deep.mkdir(rwx, true);
        FAIL() << "an existing directory must raise";
    } catch (const CoException& e) {
        EXPECT_EQ(std::string(e.getMessageEnd()), "mkdir " + deep.getPath());
    }
    CoFilePath file(deep.getPath().c_str(), "f");
    file.create(CoFilePath::Permissions(3, 1, 1));  // rw- r-- r--
    // Group and other write bits are masked out on both sides, so they do not take part in the
    // comparison.
    EXPECT_EQ(modeOf(file.getPath()) & ~0022u, 0644u & ~0022u);
    // The file is already there, and with true as second argument create must refuse to reuse it.
    EXPECT_THROW(file.create(CoFilePath::Permissions(6, 0, 0), true), CoException);
    // Owner 1 is read (0400) and others 4 is execute (0001), which together make 0401.
    file.chmod(CoFilePath::Permissions(1, 0, 4));  // r-- --- --x
    EXPECT_EQ(modeOf(file.getPath()), 0401u);
    file.unlink();
    EXPECT_FALSE(file.exists());
    try {
        file.unlink();
        FAIL();
    } catch (const CoException& e) {
        // The text is split in two: what() carries the system's reason, getMessageEnd() the
        // operation and the path.
        EXPECT_STREQ(e.what(), std::strerror(ENOENT));
        EXPECT_EQ(std::string(e.getMessageEnd()), "unlink " + file.getPath());
    }
    // The folder has to be empty, hence the unlink before it. Only "c" goes; its parents stay.
    deep.rmdir();
    EXPECT_FALSE(deep.exists());
}

TEST(CoFilePathFiles, ChownNeverFollowsALink) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    qvtest::ScratchDir dir("chown");
    const std::string target = dir.file("target");
    ASSERT_TRUE(qvtest::WriteFile(target, "secret"));
    CoFilePath link(dir.file("link"));
    link.link(CoFilePath(target), true);
    // A null group leaves the group alone and changes the user only.
    link.chown("nobody", nullptr);
    struct stat lst {}, tst {};
    // lstat looks at the link itself and stat at the file behind it; the pair shows which of the
    // two was changed.
    ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
    ASSERT_EQ(::stat(target.c_str(), &tst), 0);
    EXPECT_EQ(lst.st_uid, 65534u);
    EXPECT_EQ(tst.st_uid, 0u) << "the link's target must keep its owner";
    EXPECT_THROW(link.chown("nosuchuser_qv", nullptr), CoException);
    // The user is valid here, so it must be the unknown group that raises.
    EXPECT_THROW(link.chown("root", "nosuchgroup_qv"), CoException);
}

// As a set-user-id root program does: real user "nobody", effective root.
// The child's exit status is the first check that failed (0: all held).
TEST(CoFilePathFiles, SetOwnerToRealUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a set-user-id root program";
    qvtest::ScratchDir dir("realuser");
    const std::string file = dir.file("made"), target = dir.file("target"), link = dir.file("link"),
                      locked = dir.file("locked");
    ASSERT_TRUE(qvtest::WriteFile(file, "x"));
    ASSERT_TRUE(qvtest::WriteFile(target, "t"));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(qvtest::WriteFile(locked, "l"));
    // An immutable file refuses every change of owner with EPERM.
    const bool canLock = qvtest::RunCommand("chattr +i '" + locked + "' 2>/dev/null") == 0;
    // A child process is used because the changed user ids and the retry variable must not reach
    // the tests that follow. Failed assertions in the child would not be seen by the parent, so it
    // reports through its exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TS_CHOWN_NUM_RETRIES", "1", 1);
        // Real user 65534, effective and saved user 0. Status 90 marks a failed setup, apart from
        // the numbered checks. _exit ends the child without running destructors, so its copies of
        // the parent's objects clean up nothing.
        if (::setresuid(65534, 0, 0) != 0) ::_exit(90);
        vtest::MsgCapture log;
        struct stat st {};
        if (!CoFilePath(file).setOwnerToRealUser()) ::_exit(1);
        if (::lstat(file.c_str(), &st) != 0 || st.st_uid != 65534) ::_exit(2);
        if (!CoFilePath(link).setOwnerToRealUser()) ::_exit(3);
        if (::lstat(link.c_str(), &st) != 0 || st.st_uid != 65534) ::_exit(4);
        if (::stat(target.c_str(), &st) != 0 || st.st_uid != 0) ::_exit(5);  // the link's target keeps its owner
        if (canLock) {
            if (CoFilePath(locked).setOwnerToRealUser()) ::_exit(6);
            if (log.count("Permission denied. Retrying.") != 1) ::_exit(7);  // one retry, then the final warning
            if (log.count("Unable to set the ownership from user 0 to user 65534 for " + locked + " : ") != 1) ::_exit(8);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An immutable file cannot be deleted even by root, so the flag comes off before the scratch
    // folder is cleaned up and ahead of the status checks, which may leave the test.
    if (canLock) qvtest::RunCommand("chattr -i '" + locked + "'");
    // The exit status has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Not set-user-id: nothing to do.
    EXPECT_TRUE(CoFilePath(file).setOwnerToRealUser());
}

TEST(CoFilePathFiles, FindCaseInsensitive) {
    qvtest::ScratchDir dir("case");
    CoFilePath(dir.path().c_str(), "Media/Clips").mkdir(CoFilePath::Permissions(7, 7, 7), true);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("Media/Clips/Frame.DPX"), "x"));
    CoFilePath out;
    // Directory components are matched without regard to case as well as the file name, and the
    // result carries the spelling found on disk.
    EXPECT_TRUE(CoFilePath(dir.path().c_str(), "media/clips/frame.dpx").findCaseInsensitive(out));
    EXPECT_EQ(out.getPath(), dir.file("Media/Clips/Frame.DPX"));
    EXPECT_FALSE(CoFilePath(dir.path().c_str(), "media/clips/other.dpx").findCaseInsensitive(out));
    // A missing folder on the way gives false, the same as a missing file.
    EXPECT_FALSE(CoFilePath(dir.path().c_str(), "nothing/frame.dpx").findCaseInsensitive(out));
}

// A folder on a RAM file system, removed with its content.
class ShmDir {
public:
    // mkdtemp replaces the X characters in place and so needs a writable array. On failure the
    // path stays empty.
    ShmDir() {
        char tmpl[] = "/dev/shm/qv-move-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        path_ = p ? p : "";
    }
    // The check for an empty path keeps the command from running when no folder was created.
    ~ShmDir() {
        if (!path_.empty()) qvtest::RunCommand("rm -rf '" + path_ + "'");
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& n) const { return path_ + "/" + n; }

private:
    std::string path_;
};

// A failing stat gives false, so a caller whose RAM folder could not be created skips its test.
// Differing device numbers mean that a plain rename cannot work and move has to copy.
bool differentFileSystems(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

TEST(CoFilePathMove, WithinOneFileSystemIsARename) {
    qvtest::ScratchDir dir("rename");
    const std::string src = dir.file("src");
    ASSERT_TRUE(qvtest::WriteFile(src, "abc"));
    struct stat before {};
    ASSERT_EQ(::stat(src.c_str(), &before), 0);
    CoFilePath p(src);
    p.move(CoFilePath(dir.file("dst")));
    // After a successful move the object itself stands for the new place.
    EXPECT_EQ(p.getPath(), dir.file("dst"));
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("dst").c_str(), &after), 0);
    // An unchanged inode number proves that the file was renamed and not copied.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(present(src));
    // A failing rename leaves the object as it was.
    CoFilePath missing(dir.file("missing"));
    EXPECT_THROW(missing.move(CoFilePath(dir.file("x"))), CoException);
    EXPECT_EQ(missing.getPath(), dir.file("missing"));
}

TEST(CoFilePathMove, AcrossFileSystemsCopiesBytesAndMode) {
    ShmDir shm;
    qvtest::ScratchDir disk("xdev");
    ASSERT_FALSE(shm.path().empty());
    if (!differentFileSystems(shm.path(), disk.path())) GTEST_SKIP() << "/dev/shm and the scratch root share a file system";

    // The sizes cover no data, a single byte, whole pages, an uneven end and more than 40 MiB. In
    // "over-longer" 5000 bytes replace a file of 200000, so old bytes left behind the new end
    // would be noticed. The modes differ to show that the source's mode arrives.
    struct Case {
        const char* name;
        size_t size;
        mode_t mode;
        size_t staleDestination;  // a longer file already under the destination's name
    } cases[] = {
        {"empty", 0, 0644, 0},
        {"one", 1, 0600, 0},
        {"pages", 3 * 4096, 0640, 0},
        {"odd", 100000 + 7, 0755, 0},
        {"over-longer", 5000, 0604, 200000},
        {"several-chunks", 40 * 1024 * 1024 + 123, 0644, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int direction = 0; direction < 2; ++direction) {
            SCOPED_TRACE(direction == 0 ? "ram to disk" : "disk to ram");
            const std::string src = (direction == 0 ? shm.file(c.name) : disk.file(c.name));
            const std::string dst = (direction == 0 ? disk.file(std::string(c.name) + ".dst")
                                                    : shm.file(std::string(c.name) + ".dst"));
            // The seed depends on the size, so the cases carry different data.
            const std::string data = pattern(c.size, static_cast<unsigned>(c.size) + 1);
            ASSERT_TRUE(qvtest::WriteFile(src, data));
            ASSERT_EQ(::chmod(src.c_str(), c.mode), 0);
            if (c.staleDestination) ASSERT_TRUE(qvtest::WriteFile(dst, std::string(c.staleDestination, 'z')));
            // The move removes the source, so a second copy is kept as the reference for cmp.
            const std::string copy = disk.file("expected");
            ASSERT_TRUE(qvtest::WriteFile(copy, data));

            CoFilePath p(src);
            p.move(CoFilePath(dst));
            EXPECT_EQ(p.getPath(), dst);
            EXPECT_FALSE(present(src));
            // cmp compares in place and returns 0 only for identical files; a failure therefore
            // does not print megabytes of binary data.
            EXPECT_EQ(qvtest::RunCommand("cmp -s '" + copy + "' '" + dst + "'"), 0);
            EXPECT_EQ(modeOf(dst), c.mode);
            // The destination's folder is searched, since an unfinished copy would be found there.
            EXPECT_EQ(leftovers(direction == 0 ? disk.path() : shm.path()), 0);
            ::unlink(dst.c_str());
        }
    }
}

// Sizes are 64-bit all the way: a sparse file just over 4 GiB arrives whole.
TEST(CoFilePathMove, AcrossFileSystemsBeyondFourGiB) {
    ShmDir shm;
    qvtest::ScratchDir disk("xdev-big");
    if (!differentFileSystems(shm.path(), disk.path())) GTEST_SKIP() << "/dev/shm and the scratch root share a file system";
    struct statfs fs {};
    ASSERT_EQ(::statfs(shm.path().c_str(), &fs), 0);
    // This makes 4294971469 bytes; cut to 32 bits it would be 4173. off_t{1} is needed because
    // shifting a plain int by 32 is undefined.
    const off_t size = (off_t{1} << 32) + 4096 + 77;
    // The hole in the source may turn into real memory in the copy, so the free space has to be at
    // least twice the file size.
    if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize < static_cast<unsigned long long>(size) * 2)
        GTEST_SKIP() << "not enough room on /dev/shm for a 4 GiB file";
    const std::string src = disk.file("big"), dst = shm.file("big");
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Writing at the far end leaves a hole after the first four bytes, so the source takes little
    // disk space and is made quickly.
    ASSERT_EQ(::pwrite(fd, "tail-marker", 11, size - 11), 11);
    ASSERT_EQ(::close(fd), 0);
    CoFilePath p(src);
    p.move(CoFilePath(dst));
    EXPECT_FALSE(present(src));
    EXPECT_EQ(CoFilePath(dst).getSize(), static_cast<uint64_t>(size));
    fd = ::open(dst.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // middle starts with a non-zero byte, so a read that delivers nothing cannot pass for the
    // zeros expected from the hole.
    char head[4] = {}, tail[11] = {}, middle[8] = {1};
    EXPECT_EQ(::pread(fd, head, 4, 0), 4);
    EXPECT_EQ(::pread(fd, tail, 11, size - 11), 11);
    // Reads just past the 4 GiB mark, where an offset kept in 32 bits would wrap to the start and
    // find "head".
    EXPECT_EQ(::pread(fd, middle, 8, off_t{1} << 32), 8);
    ::close(fd);
    EXPECT_EQ(std::string(head, 4), "head");
    EXPECT_EQ(std::string(tail, 11), "tail-marker");
    EXPECT_EQ(std::string(middle, 8), std::string(8, '\0'));
    EXPECT_EQ(modeOf(dst), 0640u);
}

TEST(CoFilePathMove, AcrossFileSystemsRefusesWhatIsNotARegularFile) {
    ShmDir shm;
    qvtest::ScratchDir disk("xdev-kind");
    if (!differentFileSystems(shm.path(), disk.path())) GTEST_SKIP() << "/dev/shm and the scratch root share a file system";
    // The link points to a regular file, so following it would succeed; the refusal must come from
    // looking at the link itself.
    ASSERT_TRUE(qvtest::WriteFile(shm.file("target"), "t"));
    ASSERT_EQ(::symlink(shm.file("target").c_str(), shm.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(shm.file("folder").c_str(), 0755), 0);
    for (const char* name : {"link", "folder"}) {
        SCOPED_TRACE(name);
        CoFilePath p(shm.file(name));
        try {
            p.move(CoFilePath(disk.file(name)));
            FAIL() << "must raise";
        } catch (const CoException& e) {
            EXPECT_NE(std::string(e.getMessageEnd()).find("regular files"), std::string::npos) << e.getMessageEnd();
        }
        // After the refusal the object still names the source and nothing has appeared at the
        // destination.
        EXPECT_EQ(p.getPath(), shm.file(name));
        EXPECT_FALSE(present(disk.file(name)));
    }
    struct stat st {};
    EXPECT_EQ(::lstat(shm.file("link").c_str(), &st), 0);
    // The source must still be a link, neither removed nor replaced by its target.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(CoFilePathMove, FullDestinationKeepsTheSourceAndLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    qvtest::ScratchDir disk("xdev-full");
    const std::string mnt = disk.file("small");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("qvsmall", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Destroyed before disk, whose folder contains the mount point. MNT_DETACH takes the mount
    // away even if something still holds it open.
    struct Unmount {
        std::string p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};

    const std::string src = disk.file("big");
    // 2097157 bytes against 256 KiB of room: the copy starts and then runs out of space part of
    // the way through.
    const std::string data = pattern(2 * 1024 * 1024 + 5, 7);
    ASSERT_TRUE(qvtest::WriteFile(src, data));
    const std::string dst = mnt + "/big";
    // An existing destination shows whether a failed copy damages what was there before.
    ASSERT_TRUE(qvtest::WriteFile(dst, "old destination"));
    CoFilePath p(src);
    try {
        p.move(CoFilePath(dst));
        FAIL() << "a full destination must raise";
    } catch (const CoException& e) {
        EXPECT_STREQ(e.what(), std::strerror(ENOSPC));
    }
    // The failure must leave the path in the object, the source's bytes and the old destination as
    // they were, with no partial copy beside it.
    EXPECT_EQ(p.getPath(), src);
    EXPECT_EQ(qvtest::ReadFile(src), data);
    EXPECT_EQ(qvtest::ReadFile(dst), "old destination");
    EXPECT_EQ(leftovers(mnt), 0);
}

}  // namespace
