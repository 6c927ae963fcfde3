// General helpers: allocation sizes, texts, path splitting, files, folder
// scans, temporary files and host names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "g_util.h"
#include "qv_string.h"
#include "test_support.h"

using qvtest::ScratchDir;

namespace {

// Sets an environment variable for one scope and restores it afterwards.
class EnvSetting {
public:
    // Copies the old value into a string before changing anything, since setenv may invalidate the
    // pointer that getenv returned. A null value removes the variable. The environment belongs to
    // the whole process, so an object must be made before a test starts its threads and must end
    // after they are joined.
    EnvSetting(const char* name, const char* value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    // Tells a variable that was unset from one that was set to an empty value; old_ is empty for
    // both.
    bool had_;
};

// A failed write ends Touch but not the calling test, as ASSERT_TRUE returns from the function it
// stands in.
void Touch(const std::string& path, const std::string& content = "")
{
    ASSERT_TRUE(qvtest::WriteFile(path, content)) << path;
}

void MakeDir(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Memory

TEST(UtilTest, MallocGivesOneToEightSpareBytes)
{
    // The usable size is the next multiple of 8 above the asked one, even if that is a multiple
    // already: 8 gives 16, 15 gives 16 and 1000 gives 1008.
    const struct {
        size_t asked, usable;
    } cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}, {1000, 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        char* p = static_cast<char*>(gMalloc(c.asked));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(malloc_usable_size(p), c.usable);
        std::memset(p, 0x5A, c.usable);  // the sanitizer checks the block's end
        free(p);
    }
}

TEST(UtilTest, MallocRefusesSizesItCannotServe)
{
    // Sizes that a 28-bit or 32-bit computation would wrap to a small block.
    const size_t refused[] = {
        G_MALLOC_LIMIT + 1,
        static_cast<size_t>(1) << 28,
        0x100000000ull + 16,
        SIZE_MAX,
        SIZE_MAX - 3,  // n + 8 wraps in size_t
    };
    for (size_t n : refused) {
        SCOPED_TRACE(n);
        EXPECT_EQ(gMalloc(n), nullptr);
    }
    // The limit is inclusive: this size is served, and one byte more is refused.
    void* largest = gMalloc(G_MALLOC_LIMIT);
    EXPECT_NE(largest, nullptr);
    free(largest);

    EXPECT_EQ(gMallocArray(0x10000001, 16), nullptr);  // 32-bit product: 16
    // Both orders are tried, as the overflow check must hold whichever factor is the large one.
    EXPECT_EQ(gMallocArray(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(gMallocArray(4, SIZE_MAX / 2), nullptr);
    void* ok = gMallocArray(100, 136);
    ASSERT_NE(ok, nullptr);
    std::memset(ok, 0, 13600);
    free(ok);
    // An empty array still gets a block, so a null result can be read as failure.
    void* none = gMallocArray(0, 50);
    EXPECT_NE(none, nullptr);
    free(none);
}

// ---------------------------------------------------------------------------
// Texts

TEST(UtilTest, CaseInsensitiveCompare)
{
    // Equal needs two non-empty texts: a pair of empty ones, a null on either side and texts of
    // different length give a positive result. The characters { and [ differ by 0x20, just as the
    // two cases of a letter do, and must not be folded together.
    const struct {
        const char *a, *b;
        int result;  // 0 equal, 1 "different", -1/+1 by the byte order otherwise
    } cases[] = {
        {"Abc", "aBC", 0},  {"", "", 1},       {"ab", "abc", 1},  {nullptr, "a", 1},
        {"a", nullptr, 1},  {"", "a", 1},      {"abc", "abd", -1}, {"ABD", "abc", 1},
        {"a-1", "A-1", 0},  {"x{", "X[", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        int r = g_stricmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.result);
    }
}

TEST(UtilTest, UpperCaseAndBlanks)
{
    // An array, not a literal, since the text is changed in place. The byte 0xE9 is no ASCII
    // letter and must come through unchanged.
    char text[] = "job-7 \xe9z";
    EXPECT_EQ(g_strupr(text), text);
    EXPECT_STREQ(text, "JOB-7 \xe9Z");
    EXPECT_EQ(g_strupr(nullptr), nullptr);

    char line[] = "  \t name\r\n";
    // Four blanks, the tab among them, come before the name at offset 4, and the carriage return
    // at offset 8 ends it. When nothing is found, both functions return the address of the
    // terminating zero, so the result of a non-null text can be read without a test.
    EXPECT_EQ(gFirstNonBlank(line), line + 4);
    EXPECT_EQ(gFirstBlank(line + 4), line + 8);
    char plain[] = "word";
    EXPECT_EQ(gFirstBlank(plain), plain + 4);
    char blanks[] = " \t\r\n";
    EXPECT_EQ(gFirstNonBlank(blanks), blanks + 4);
    EXPECT_EQ(gFirstBlank(nullptr), nullptr);
    EXPECT_EQ(gFirstNonBlank(nullptr), nullptr);

    EXPECT_STREQ(gSetLocale(), "C");
}

TEST(UtilTest, SwapByte4LeavesTheShortTailAlone)
{
    unsigned int words[3] = {0x11223344u, 0xAABBCCDDu, 0x01020304u};
    // Ten bytes hold two whole words and half of a third. The half is not swapped, so the third
    // word keeps its value.
    gSwapByte4(words, 10);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);
    EXPECT_EQ(words[2], 0x01020304u);
}

// gSysError takes its number from errno, so errno is set right before each call. It must survive
// the call, because the caller may still want to test it. The text is the system's message
// followed by the number in brackets.
TEST(UtilTest, SysErrorText)
{
    errno = ENOENT;
    char buffer[256];
    EXPECT_EQ(gSysError(buffer), buffer);
    EXPECT_EQ(std::string(buffer), std::string(strerror(ENOENT)) + " (2)");
    EXPECT_EQ(errno, ENOENT);

    errno = EACCES;
    QVString::CStr text;
    gSysError(text);
    EXPECT_STREQ(text.Data(), (std::string(strerror(EACCES)) + " (" + std::to_string(EACCES) + ")").c_str());

    errno = 123456;  // unknown numbers still give a text and the number
    gSysError(buffer);
    EXPECT_NE(std::string(buffer).find(" (123456)"), std::string::npos);
    EXPECT_LE(std::strlen(buffer), 254u);
}

// ---------------------------------------------------------------------------
// Paths

TEST(UtilTest, SplitPath)
{
    // Slash, backslash and colon each end the folder part, which keeps its last separator. The
    // extension starts at the last dot behind that and keeps the dot, so the three parts joined
    // give the path again: file.tar.gz falls into an empty folder, file.tar and .gz. A leading dot
    // counts too, which leaves .profile without a base.
    const struct {
        const char *path, *dir, *base, *ext;
    } cases[] = {
        {"a/b.c/d", "a/b.c/", "d", ""},
        {"file.tar.gz", "", "file.tar", ".gz"},
        {".profile", "", "", ".profile"},
        {"C:\\jobs\\scene.dat", "C:\\jobs\\", "scene", ".dat"},
        {"C:scene", "C:", "scene", ""},
        {"/data/jobs/*.xml", "/data/jobs/", "*", ".xml"},
        {"/data/jobs/", "/data/jobs/", "", ""},
        {"/", "/", "", ""},
        {"", "", "", ""},
        {"name.", "", "name", "."},
        {"dir/sub\\x.y.z", "dir/sub\\", "x.y", ".z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The question marks show that a missing part is written as an empty text and not just
        // left alone.
        char dir[256] = "?", base[256] = "?", ext[256] = "?";
        gSplitPath(c.path, dir, base, ext);
        EXPECT_STREQ(dir, c.dir);
        EXPECT_STREQ(base, c.base);
        EXPECT_STREQ(ext, c.ext);
    }

    // Each output is optional, and a null path touches nothing.
    char base[256] = "?";
    gSplitPath("x/y.z", nullptr, base, nullptr);
    EXPECT_STREQ(base, "y");
    // One buffer can stand for all three outputs because a null path must write to none of them.
    char untouched[256] = "keep";
    gSplitPath(nullptr, untouched, untouched, untouched);
    EXPECT_STREQ(untouched, "keep");

    // A part longer than a path buffer is cut, not written past the buffer.
    std::string longName(400, 'n');
    std::vector<char> out(256, '?');
    // 255 characters and the terminator fill the 256 bytes exactly.
    gSplitPath(("d/" + longName + ".e").c_str(), nullptr, out.data(), nullptr);
    EXPECT_EQ(std::strlen(out.data()), 255u);
}

TEST(UtilTest, SlashHelpers)
{
    // Append adds a slash unless the text ends in either kind of separator, which turns an empty
    // text into the root folder. It can lengthen the text by one, so the buffer needs a spare
    // byte. Remove takes off a single separator: a// becomes a/ and / becomes empty.
    const struct {
        const char *in, *appended, *removed;
    } cases[] = {
        {"tmp", "tmp/", "tmp"},   {"tmp/", "tmp/", "tmp"},  {"tmp\\", "tmp\\", "tmp"},
        {"", "/", ""},            {"/", "/", ""},           {"a//", "a//", "a/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char a[16], r[16];
        std::strcpy(a, c.in);
        std::strcpy(r, c.in);
        gAppendSlash(a);
        gRemoveSlash(r);
        EXPECT_STREQ(a, c.appended);
        EXPECT_STREQ(r, c.removed);
    }
    char mixed[] = "a/b\\c/d";
    gSlashesToBackward(mixed);
    EXPECT_STREQ(mixed, "a\\b\\c\\d");
    gSlashesToForward(mixed);
    EXPECT_STREQ(mixed, "a/b/c/d");
    gSlashesToForward(nullptr);
    gSlashesToBackward(nullptr);
}

// ---------------------------------------------------------------------------
// Files

TEST(UtilTest, FileStatusQueries)
{
    ScratchDir dir("util");
    std::string file = dir.file("data.bin");
    Touch(file, std::string(1234, 'x'));
    std::string sub = dir.file("sub");
    MakeDir(sub);
    std::string missing = dir.file("missing");

    EXPECT_TRUE(gIsFile(file.c_str()));
    EXPECT_TRUE(gIsFile(sub.c_str()));  // anything that exists
    EXPECT_FALSE(gIsFile(missing.c_str()));
    EXPECT_FALSE(gIsFile(nullptr));

    unsigned int size = 99;
    EXPECT_TRUE(gFileSize(file.c_str(), &size));
    EXPECT_EQ(size, 1234u);
    EXPECT_TRUE(gFileSize(file.c_str(), nullptr));
    // Set to 99 again, so that the 0 after the failed query is known to have been written by it.
    size = 99;
    EXPECT_FALSE(gFileSize(missing.c_str(), &size));
    EXPECT_EQ(size, 0u);

    tag_gFileInfo info;
    // All bytes start nonzero, so reserved fields that read 0 prove that the call sets them.
    std::memset(&info, 0xFF, sizeof(info));
    EXPECT_TRUE(gGetFileInfo(file.c_str(), &info));
    EXPECT_EQ(info.Size, 1234u);
    EXPECT_EQ(info.IsDir, 0);
    EXPECT_GE(info.Year, 120u);  // years since 1900
    EXPECT_LE(info.Month, 11u);
    EXPECT_GE(info.Day, 1u);
    EXPECT_EQ(info.Reserved0 | info.Reserved1 | info.Reserved2 | info.Reserved3, 0u);
    EXPECT_TRUE(gGetFileInfo(sub.c_str(), &info));
    EXPECT_EQ(info.IsDir, 1);
    EXPECT_FALSE(gGetFileInfo(missing.c_str(), &info));
    EXPECT_EQ(info.Size, 0u);
}

TEST(UtilTest, CopyAndMove)
{
    ScratchDir dir("util");
    std::string src = dir.file("src.dat");
    // The bytes run through all 256 values, as the factor 7 is odd. Zero bytes and line ends are
    // among them, so a copy that treats the data as text would differ.
    std::string content;
    for (int i = 0; i < 200000; ++i)
        content += static_cast<char>(i * 7);
    Touch(src, content);

    std::string copy = dir.file("copy.dat");
    EXPECT_TRUE(g_copy(src.c_str(), copy.c_str()));
    EXPECT_EQ(qvtest::ReadFile(copy), content);

    // A missing source leaves the destination untouched.
    std::string dest = dir.file("dest.dat");
    Touch(dest, "old");
    EXPECT_FALSE(g_copy(dir.file("nope").c_str(), dest.c_str()));
    EXPECT_EQ(qvtest::ReadFile(dest), "old");
    // A destination that cannot be created fails.
    EXPECT_FALSE(g_copy(src.c_str(), dir.file("no/such/place").c_str()));

    std::string moved = dir.file("moved.dat");
    EXPECT_TRUE(g_move(copy.c_str(), moved.c_str()));
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ(qvtest::ReadFile(moved), content);
    // The first move took the source away, so a second one has nothing to move and must report
    // failure.
    EXPECT_FALSE(g_move(copy.c_str(), moved.c_str()));
}

// Zero is the answer for a folder that cannot be queried, be it null or missing. A trailing slash
// on the path does no harm.
TEST(UtilTest, WorkDiskSpace)
{
    ScratchDir dir("util");
    std::string withSlash = dir.path() + "/";
    EXPECT_GT(gWrkDiskSpace(dir.path().c_str()), 0u);
    EXPECT_GT(gWrkDiskSpace(withSlash.c_str()), 0u);
    EXPECT_EQ(gWrkDiskSpace(nullptr), 0u);
    EXPECT_EQ(gWrkDiskSpace(dir.file("missing/deeper").c_str()), 0u);
}

// ---------------------------------------------------------------------------
// Temporary files

TEST(UtilTest, TempPathFromTheEnvironment)
{
    char path[256];
    {
        // TEMP is asked first, then TMP, and with neither the current folder is used. The result
        // ends in one slash: /var/spool/x gets one, while /other/ in the next block keeps its own.
        EnvSetting temp("TEMP", "/var/spool/x");
        EnvSetting tmp("TMP", "/other");
        EXPECT_TRUE(gTempPath(path));
        EXPECT_STREQ(path, "/var/spool/x/");
    }
    {
        EnvSetting temp("TEMP", nullptr);
        EnvSetting tmp("TMP", "/other/");
        EXPECT_TRUE(gTempPath(path));
        EXPECT_STREQ(path, "/other/");
    }
    {
        EnvSetting temp("TEMP", nullptr);
        EnvSetting tmp("TMP", nullptr);
        EXPECT_TRUE(gTempPath(path));
        EXPECT_STREQ(path, "./");
    }
    {
        // A value that would not fit a path buffer is passed over.
        std::string tooLong(300, 'a');
        EnvSetting temp("TEMP", tooLong.c_str());
        EnvSetting tmp("TMP", "/short");
        EXPECT_TRUE(gTempPath(path));
        EXPECT_STREQ(path, "/short/");
    }
}

namespace {

// The number of a temporary name "<folder>__nrapi_temp_%10u.tmp".
long TempNumber(const std::string& name, const std::string& folder)
{
    const std::string prefix = folder + "/__nrapi_temp_";
    // Ten places for the number and four for .tmp make 14 after the prefix. The folder has to come
    // without a final slash, because the prefix adds it.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() != prefix.size() + 14 ||
        name.compare(prefix.size() + 10, 4, ".tmp") != 0)
        return -1;
    std::string field = name.substr(prefix.size(), 10);
    // Blanks may pad the number on the left. A field of blanks alone, or with anything but digits
    // after them, is refused; seven blanks and 123 give 123.
    size_t digits = field.find_first_not_of(' ');
    if (digits == std::string::npos || field.find_first_not_of("0123456789", digits) != std::string::npos)
        return -1;
    return std::stol(field.substr(digits));
}

}  // namespace

TEST(UtilTest, TempFileIsCreatedWithAPaddedNumber)
{
    ScratchDir dir("tmp");
    EnvSetting temp("TEMP", dir.path().c_str());
    char name[256];
    ASSERT_TRUE(gTempFile(name));
    long number = TempNumber(name, dir.path());
    ASSERT_GE(number, 0) << name;
    // The highest number is 75534. The test that takes all names relies on the same bound.
    EXPECT_LE(number, 65535 + 9999);

    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);  // the file exists once the name is given
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Nobody but the owner gets access, which matters because temporary folders are often shared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With a second argument the open descriptor is handed over too, and closing it is then up to
    // the caller.
    int fd = -1;
    char second[256];
    ASSERT_TRUE(gTempFile(second, &fd));
    ASSERT_GE(fd, 0);
    EXPECT_STRNE(name, second);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    EXPECT_EQ(qvtest::ReadFile(second), "abc");
}

// A folder in memory (/dev/shm) when there is one, else a scratch folder:
// the test below fills a folder with some 75000 links, which a disk file
// system under load takes minutes to make and remove.
class FastDir {
public:
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be an array. If
    // it fails, for example because there is no /dev/shm, a ScratchDir takes over and path_ is
    // copied from it, so the other methods need not know which one is in use.
    FastDir()
    {
        char pattern[] = "/dev/shm/qv_names_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        } else {
            scratch_ = std::make_unique<ScratchDir>("tmp");
            path_ = scratch_->path();
        }
    }
    // Removes the folder if it was made here; otherwise that is left to the ScratchDir. The
    // error_code form reports trouble without throwing, and an exception that left a destructor
    // would end the program.
    ~FastDir()
    {
        if (!scratch_) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    // Null while the folder in memory is in use, which is how the destructor tells the two cases
    // apart.
    std::unique_ptr<ScratchDir> scratch_;
    std::string path_;
};

TEST(UtilTest, TempFileNeverOpensAnExistingName)
{
    FastDir dir;
    EnvSetting temp("TEMP", dir.path().c_str());

    // Take every name the helper may try: dangling links to a file that must
    // never appear, and a few files of someone else. A name chosen by testing
    // for existence would pick a dangling link and create its target.
    std::string target = dir.file("planted-target");
    std::vector<std::string> files;
    // Runs to 75534 inclusive, since a single free name would let gTempFile succeed. Each 5000th
    // name, 16 in all, becomes a real file and the rest become links.
    for (long n = 0; n <= 65535 + 9999; ++n) {
        char path[300];
        std::snprintf(path, sizeof(path), "%s/__nrapi_temp_%10ld.tmp", dir.path().c_str(), n);
        if (n % 5000 == 0) {
            Touch(path, "someone else's");
            files.push_back(path);
        } else {
            ASSERT_EQ(symlink(target.c_str(), path), 0) << path;
        }
    }
    char name[256];
    // Starts as 0, a valid descriptor number, so the -1 below must come from the call.
    int fd = 0;
    EXPECT_FALSE(gTempFile(name, &fd));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(Exists(target));
    for (const std::string& f : files)
        EXPECT_EQ(qvtest::ReadFile(f), "someone else's");
}

TEST(UtilTest, TempFilesFromManyThreadsAreDistinct)
{
    ScratchDir dir("tmp");
    EnvSetting temp("TEMP", dir.path().c_str());
    const int threads = 8, each = 100;
    // Sized before the threads start and not resized after that. Each thread appends to its own
    // entry, so no lock is needed.
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&names, t] {
            for (int i = 0; i < each; ++i) {
                char name[256];
                if (gTempFile(name))
                    names[t].push_back(name);
            }
        });
    for (auto& w : workers)
        w.join();
    // A name given out twice collapses in the set, so fewer than 800 entries mean a clash.
    // Counting the folder afterwards shows that the names also have their files.
    std::set<std::string> all;
    for (auto& v : names) {
        EXPECT_EQ(v.size(), static_cast<size_t>(each));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * each));
    EXPECT_EQ(gFileCount(dir.path().c_str(), "__nrapi_temp_*.tmp"), threads * each);
}

TEST(UtilTest, TempFileInAFolderThatCannotHoldIt)
{
    ScratchDir dir("tmp");
    EnvSetting temp("TEMP", dir.file("missing").c_str());
    // Old values in both outputs show that a failure clears them, so a caller that goes on cannot
    // use a stale name or descriptor.
    char name[256] = "stale";
    int fd = 5;
    EXPECT_FALSE(gTempFile(name, &fd));
    EXPECT_STREQ(name, "");
    EXPECT_EQ(fd, -1);
}

// ---------------------------------------------------------------------------
// Folder scans

namespace {

// A folder with files, a hidden file and sub-folders, one named like a file.
class FolderTest : public ::testing::Test {
protected:
    // Runs before each test, which gets a folder of its own. sub.tmp is a folder that matches
    // *.tmp, and sub/inner.tmp sits one level down, where a scan of the top folder must not reach
    // it.
    void SetUp() override
    {
        Touch(dir.file("a.tmp"), "aa");
        Touch(dir.file("b.tmp"), "bbbb");
        Touch(dir.file("c.txt"), "c");
        Touch(dir.file(".hidden.tmp"));
        MakeDir(dir.file("sub.tmp"));
        MakeDir(dir.file("sub"));
        Touch(dir.file("sub/inner.tmp"));
    }

    // Walks a whole scan: FindFirst gives the first match, and FindNext the following ones until
    // it returns false. The names go into a set because a folder is read in no fixed order.
    std::set<std::string> Scan(const std::string& pattern)
    {
        std::set<std::string> names;
        g_FindFile scan;
        std::string path = dir.path() + "/" + pattern;
        for (bool more = scan.FindFirst(path.c_str()); more; more = scan.FindNext()) {
            EXPECT_EQ(std::string(scan.FullFileName()), dir.path() + "/" + scan.FileName());
            names.insert(scan.FileName());
        }
        return names;
    }

    ScratchDir dir{"folder"};
};

}  // namespace

TEST_F(FolderTest, WildcardScan)
{
    // Names with a leading dot need a pattern that starts with one: * leaves out .hidden.tmp,
    // while .* finds it, without the entries for the folder itself and its parent. Folders are
    // found just like files.
    const struct {
        const char* pattern;
        std::set<std::string> names;
    } cases[] = {
        {"*", {"a.tmp", "b.tmp", "c.txt", "sub.tmp", "sub"}},
        {"*.tmp", {"a.tmp", "b.tmp", "sub.tmp"}},
        {".*", {".hidden.tmp"}},
        {"?.t*", {"a.tmp", "b.tmp", "c.txt"}},
        {"[ab].tmp", {"a.tmp", "b.tmp"}},
        {"*.xml", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Scan(c.pattern), c.names);
    }
}

TEST_F(FolderTest, CurrentMatchDetails)
{
    g_FindFile scan;
    // Asking for the next match before FindFirst is allowed and finds nothing. A null name means
    // that there is no current match.
    EXPECT_FALSE(scan.FindNext());
    EXPECT_EQ(scan.FileName(), nullptr);
    std::string path = dir.path() + "/b.*";
    ASSERT_TRUE(scan.FindFirst(path.c_str()));
    EXPECT_STREQ(scan.FileName(), "b.tmp");
    EXPECT_EQ(std::string(scan.FullFileName()), dir.file("b.tmp"));
    char base[256];
    scan.FileNameNoExt(base);
    EXPECT_STREQ(base, "b");
    EXPECT_EQ(scan.FileSize(), 4u);
    EXPECT_FALSE(scan.IsDir());
    EXPECT_FALSE(scan.IsDot());
    EXPECT_FALSE(scan.FindNext());
    // After the last match the base name is written as empty, so the b from the earlier call does
    // not linger.
    scan.FileNameNoExt(base);
    EXPECT_STREQ(base, "");

    path = dir.path() + "/sub";
    // The constructor starts the scan itself, so the first match is there at once. A name without
    // wildcards finds that one entry.
    g_FindFile folder(path.c_str());
    ASSERT_STREQ(folder.FileName(), "sub");
    EXPECT_TRUE(folder.IsDir());
    folder.Reset();
    EXPECT_EQ(folder.FileName(), nullptr);

    // A pattern without a folder part, or a missing folder, cannot be scanned.
    EXPECT_FALSE(scan.FindFirst("*.tmp"));
    EXPECT_FALSE(scan.FindFirst(dir.file("missing/*").c_str()));
    EXPECT_FALSE(scan.FindFirst(nullptr));
}

TEST_F(FolderTest, CountCountsFilesAndFolders)
{
    // The five are a.tmp, b.tmp, c.txt, sub.tmp and sub. A null pattern acts like *, and a missing
    // folder counts as 0, which makes it look the same as an empty one.
    EXPECT_EQ(gFileCount(dir.path().c_str(), nullptr), 5);
    EXPECT_EQ(gFileCount(dir.path().c_str(), "*"), 5);
    EXPECT_EQ(gFileCount((dir.path() + "/").c_str(), "*.tmp"), 3);
    EXPECT_EQ(gFileCount(dir.path().c_str(), ".*"), 1);  // never "." or ".."
    EXPECT_EQ(gFileCount(dir.file("missing").c_str(), nullptr), 0);
}

// Files directly in the folder are removed. sub.tmp matches the pattern but is a folder and stays,
// and sub/inner.tmp is out of reach. The hidden file survives even the null pattern, which passes
// over names with a leading dot as * does.
TEST_F(FolderTest, ZapDeletesMatchingFilesOnly)
{
    EXPECT_TRUE(gZapDir(dir.path().c_str(), "*.tmp"));
    EXPECT_FALSE(Exists(dir.file("a.tmp")));
    EXPECT_FALSE(Exists(dir.file("b.tmp")));
    EXPECT_TRUE(Exists(dir.file("c.txt")));
    EXPECT_TRUE(Exists(dir.file(".hidden.tmp")));
    EXPECT_TRUE(Exists(dir.file("sub.tmp")));
    EXPECT_TRUE(Exists(dir.file("sub/inner.tmp")));

    EXPECT_TRUE(gZapDir(dir.path().c_str(), nullptr));
    EXPECT_FALSE(Exists(dir.file("c.txt")));
    EXPECT_TRUE(Exists(dir.file(".hidden.tmp")));
    EXPECT_EQ(gFileCount(dir.path().c_str(), nullptr), 2);  // the folders

    // A missing folder has nothing to delete, which counts as success.
    EXPECT_TRUE(gZapDir(dir.file("missing").c_str(), nullptr));
}

TEST_F(FolderTest, ZapFailsOnAFileThatCannotBeDeleted)
{
    // The files sit in a folder the scanning user may read but not change;
    // the superuser runs the scan as an unprivileged user in a child.
    std::string locked = dir.file("sub");
    Touch(locked + "/x.tmp");
    // Deleting a name needs write access to its folder, not to the file, so mode 0555 blocks it
    // for an ordinary user. It has to follow Touch, which needs the same access.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so the test framework and the fixture's
    // clean-up do not run a second time on the folder it shares with the parent.
    if (child == 0) {
        // The group is given up before the user, because a process that is no longer root may not
        // switch its group.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        // A folder higher up may be closed to the new user. A scan that cannot even read the
        // folder would prove nothing about deleting.
        if (access(locked.c_str(), R_OK | X_OK) != 0)
            _exit(2);
        // The result is turned round: exit code 0 means that gZapDir reported the failure this
        // test wants.
        _exit(gZapDir(locked.c_str(), nullptr) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Write access comes back before the checks below can end the test, so that the folder can be
    // cleaned up.
    chmod(locked.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: gZapDir reported success; 2: the unprivileged user cannot reach the folder; 3: no switch";
    EXPECT_TRUE(Exists(locked + "/x.tmp"));
    EXPECT_TRUE(Exists(locked + "/inner.tmp"));
}

// ---------------------------------------------------------------------------
// Name list and host names

TEST(UtilTest, FileListKeepsNamesWithTerminators)
{
    gFileList list;
    EXPECT_EQ(list.Buffer(), nullptr);
    EXPECT_EQ(list.Allocated(), 0u);
    list.Add("a");
    list.Add("bc");
    list.Add("");
    ASSERT_NE(list.Buffer(), nullptr);
    // Each name counts with its terminator: 2 for a, 3 for bc and 1 for the empty name make 6. The
    // comparison takes in a seventh byte, the zero that follows the counted ones and closes the
    // list.
    EXPECT_EQ(list.Allocated(), 6u);
    EXPECT_EQ(std::memcmp(list.Buffer(), "a\0bc\0\0\0", 7), 0);
}

TEST(UtilTest, HostName)
{
    // Zeroed and one byte longer than the call is told, so the name ends in a zero even if it was
    // cut.
    char system[256] = {};
    ASSERT_EQ(gethostname(system, sizeof(system) - 1), 0);
    std::string expected(system);
    // Keeps the part before the first dot. Without a dot, find returns npos and substr keeps the
    // whole name.
    expected = expected.substr(0, expected.find('.'));

    char name[256];
    ASSERT_TRUE(gGetMachineName(name));
    EXPECT_EQ(std::string(name), expected);

    // Room for two characters and the terminator. A longer name is cut and the call still
    // succeeds, while a size of 0 leaves no place even for the terminator and is refused.
    char small[3];
    ASSERT_TRUE(gGetHostName(small, sizeof(small)));
    EXPECT_EQ(std::string(small), expected.substr(0, 2));
    EXPECT_FALSE(gGetHostName(small, 0));
}
