// Compressed buffers and zip archives, checked against plain zlib and the
// standard zip/unzip tools, plus a table of hostile archives.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "g_zip.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::RunCommand;
using qvtest::ScratchDir;
using qvtest::WriteFile;

namespace {

// Single quotes stop the shell from acting on spaces, `$` or wildcards in a path. The string must
// not hold a single quote itself, since that would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Every path below root, relative, folders with a trailing '/'.
std::set<std::string> Tree(const std::string& root)
{
    // A set makes comparisons independent of the order in which the file system lists entries, and
    // the trailing '/' tells a folder from a file of the same name. The root has to exist: the
    // iterator throws otherwise.
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

// Returns an empty string if getcwd fails, for instance when the path does not fit the 4096 bytes.
std::string Cwd()
{
    char buf[4096];
    return ::getcwd(buf, sizeof(buf)) ? buf : "";
}

// The same length and seed give the same bytes on every run, because the standard fixes the output
// of mt19937; each byte is the low 8 bits of one draw. Such data hardly compresses, unlike the
// repetitive texts used elsewhere.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// A folder below the working directory, for entries named by relative paths
// (g_Zip names an entry as its path is given). Removed with its content.
class LocalDir {
public:
    // The process id keeps test processes that run at the same time apart; within one process the
    // tag has to differ between live objects. A leftover folder of the same name is cleared first,
    // so a test starts from an empty one. The path stays relative, so the working directory must
    // not change while the object lives.
    explicit LocalDir(const std::string& tag) : m_rel(tag + "-" + std::to_string(::getpid()))
    {
        fs::remove_all(m_rel);
        fs::create_directories(m_rel);
    }
    ~LocalDir()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(m_rel, ec);
    }
    const std::string& rel() const { return m_rel; }

private:
    std::string m_rel;
};

}  // namespace

// ---- g_Comp ------------------------------------------------------------------

TEST(CompTest, FramesThreeBytesAndReadsThemBack)
{
    g_Comp c;
    // Exactly three bytes with no terminator, so the zero byte found after "abc" at the end of
    // this test must have been added by Decompress.
    char abc[] = {'a', 'b', 'c'};
    ASSERT_TRUE(c.Compress(abc, 3));
    const unsigned char* b = static_cast<const unsigned char*>(c.Data());
    // The frame starts with 8 bytes: the uncompressed length as a big-endian 32-bit number, here
    // 3, then four zero bytes. The zlib stream begins at offset 8, so a valid buffer is longer
    // than that.
    ASSERT_GT(c.Length(), 8u);
    EXPECT_EQ(0, std::memcmp(b, "\0\0\0\3\0\0\0\0", 8));
    // A zlib stream at level 9: header 78 DA.
    EXPECT_EQ(0x78, b[8]);
    EXPECT_EQ(0xDA, b[9]);

    g_Comp d;
    ASSERT_TRUE(d.Decompress(c.Data(), c.Length()));
    ASSERT_EQ(3u, d.Length());
    EXPECT_EQ(0, std::memcmp(d.Data(), "abc", 4));   // the terminator included
}

TEST(CompTest, BufferInflatesWithPlainZlibAndPython)
{
    // Each line takes 18 characters plus its digits, 448890 bytes in all or 0x0006D97A. The length
    // word should thus read 00 06 D9 7A, and three differing bytes would expose a wrong byte
    // order.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "<Task number=\"" + std::to_string(i) + "\"/>\n";
    g_Comp c;
    ASSERT_TRUE(c.Compress(text.data(), static_cast<unsigned>(text.size())));
    const unsigned char* b = static_cast<const unsigned char*>(c.Data());
    // Each byte is widened to size_t before shifting; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    EXPECT_EQ(text.size(), (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3]);

    // zlib's one-call inflate at offset 8.
    std::string plain(text.size(), '\0');
    // uncompress reads n as the room available and overwrites it with the number of bytes
    // produced, so it has to be set before the call, and the comparison afterwards uses the new
    // value.
    uLongf n = static_cast<uLongf>(plain.size());
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(plain.data()), &n, b + 8, c.Length() - 8));
    EXPECT_EQ(text, plain.substr(0, n));

    // An independent implementation.
    ScratchDir dir("comp");
    ASSERT_TRUE(WriteFile(dir.file("buf"), std::string(static_cast<const char*>(c.Data()), c.Length())));
    std::string out;
    // zlib.decompress raises an exception on a damaged or incomplete stream, which makes python
    // exit with a nonzero status, so the status alone already proves the stream whole. Writing
    // through sys.stdout.buffer keeps the bytes free of text encoding.
    ASSERT_EQ(0, RunCommand("python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
                            "sys.stdout.buffer.write(zlib.decompress(d[8:]))' " +
                                Quote(dir.file("buf")),
                            &out));
    EXPECT_EQ(text, out);
}

TEST(CompTest, RoundTripsLargeDataAndItsOwnBuffer)
{
    // The size lies 17 bytes past a whole number of MiB, so code working in power-of-two chunks
    // also has to deal with a short last piece.
    std::string data = RandomBytes(3 * 1024 * 1024 + 17, 7);
    g_Comp c;
    ASSERT_TRUE(c.Compress(data.data(), static_cast<unsigned>(data.size())));
    // Compressing the object's own buffer must not read freed memory.
    std::string framed(static_cast<const char*>(c.Data()), c.Length());
    ASSERT_TRUE(c.Compress(c.Data(), c.Length()));
    // The object now holds a frame around a frame. This call removes the outer one and must give
    // back `framed`; the second Decompress below removes the inner one and gives the data. In
    // both, source and destination are again the same object.
    ASSERT_TRUE(c.Decompress(c.Data(), c.Length()));
    EXPECT_EQ(framed, std::string(static_cast<const char*>(c.Data()), c.Length()));
    ASSERT_TRUE(c.Decompress(c.Data(), c.Length()));
    ASSERT_EQ(data.size(), c.Length());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
    // EXPECT_EQ on the strings would.
    EXPECT_TRUE(data == std::string(static_cast<const char*>(c.Data()), c.Length()));
    EXPECT_EQ('\0', static_cast<const char*>(c.Data())[c.Length()]);
}

TEST(CompTest, RefusesEmptyAndDamagedBuffers)
{
    g_Comp empty;
    char x = 'x';
    // A valid pointer with length 0 and a null pointer with a nonzero length are both refused, and
    // the object is left without a buffer.
    EXPECT_FALSE(empty.Compress(&x, 0));
    EXPECT_EQ(nullptr, empty.Data());
    EXPECT_FALSE(empty.Compress(nullptr, 5));

    const std::string text(5000, 'q');
    g_Comp good;
    ASSERT_TRUE(good.Compress(const_cast<char*>(text.data()), static_cast<unsigned>(text.size())));
    const std::string framed(static_cast<const char*>(good.Data()), good.Length());
    // Returns a copy of the good frame in which just the length word is replaced, most significant
    // byte first; the stream still inflates to 5000 bytes. For 5001, or 0x1389, the frame starts
    // with 00 00 13 89, so the only defect is that the two disagree.
    auto withLength = [&](uint32_t m) {
        std::string s = framed;
        s[0] = char(m >> 24), s[1] = char(m >> 16), s[2] = char(m >> 8), s[3] = char(m);
        return s;
    };
    std::string flipped = framed;
    // XOR with a nonzero value always changes the byte, so the damage cannot vanish by chance
    // whatever the stream holds there.
    flipped[framed.size() / 2] ^= 0x55;

    struct Case {
        const char* what;
        std::string buffer;
    } cases[] = {
        {"shorter than the header", framed.substr(0, 7)},
        {"header only", framed.substr(0, 8)},
        {"length word smaller than the data", withLength(4999)},
        {"length word far smaller than the data", withLength(3)},
        {"length word larger than the data", withLength(5001)},
        {"length word beyond any allocation", withLength(0xFFFFFFFFu)},
        {"stream cut short", framed.substr(0, framed.size() - 5)},
        {"damaged stream", flipped},
        {"not a zlib stream", std::string(8, '\0') + "plain text, not compressed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_Comp d;
        // Filling the object first gives the checks below their meaning: a failed Decompress has
        // to drop the earlier result. On a fresh object, a null pointer and a length of 0 would
        // prove nothing.
        ASSERT_TRUE(d.Decompress(good.Data(), good.Length()));   // not empty before
        EXPECT_FALSE(d.Decompress(c.buffer.data(), static_cast<unsigned>(c.buffer.size())));
        EXPECT_EQ(nullptr, d.Data());
        EXPECT_EQ(0u, d.Length());
    }
    g_Comp d;
    EXPECT_FALSE(d.Decompress(nullptr, 20));
}

// ---- g_Zip ---------------------------------------------------------------------

TEST(ZipWriteTest, ArchivePassesUnzipAndKeepsNamesLevelsAndBytes)
{
    ScratchDir dir("zipw");
    // Entries are named as the paths are given: use paths relative to the
    // working directory, as a caller packing its own folder would.
    LocalDir local("zipw-src");
    std::string rel = local.rel();
    std::string text(100000, '\0');
    // The literal has 12 characters before its terminator, so i % 12 stays within 0 to 11 and
    // never picks the zero byte.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = "scene frame "[i % 12];
    std::string bin = RandomBytes(200000, 3);
    fs::create_directories(rel + "/src/sub");
    ASSERT_TRUE(WriteFile(rel + "/src/a.txt", text));
    ASSERT_TRUE(WriteFile(rel + "/src/sub/b.bin", bin));
    ASSERT_TRUE(WriteFile(rel + "/src/empty", ""));
    // touch reads this as local time, and the classic time field of a zip entry carries no zone
    // either, so the hour checked below holds in whatever zone the test runs. That field counts in
    // steps of two seconds; an even second survives it unchanged.
    ASSERT_EQ(0, RunCommand("touch -d '2010-06-07 08:09:10' " + Quote(rel + "/src/a.txt")));

    const std::string a = rel + "/src/a.txt", b = rel + "/src/sub/b.bin", e = rel + "/src/empty";
    std::string archive = dir.file("out.zip");
    {
        g_Zip zip;
        EXPECT_FALSE(zip.AddFile(a.c_str(), 1));   // nothing open yet
        ASSERT_TRUE(zip.Open(archive.c_str(), false));
        EXPECT_TRUE(zip.AddFile(a.c_str(), -1));
        EXPECT_TRUE(zip.AddFile(b.c_str(), 0));
        EXPECT_TRUE(zip.AddFile(e.c_str(), 9));
        // A file that cannot be read fails alone: it adds no entry and nothing to the total, and
        // the archive can still be closed properly. The total counts whole 2048-byte blocks, with
        // one for an empty file: 49 + 98 + 1 = 148 blocks, or 303104 bytes.
        EXPECT_FALSE(zip.AddFile((rel + "/src/missing").c_str(), 1));
        // 100000 -> 100352, 200000 -> 200704, 0 -> 2048
        EXPECT_EQ(100352u + 200704u + 2048u, zip.GetUncompressed());
        EXPECT_TRUE(zip.Close());
    }
    std::string out;
    // unzip -t unpacks each entry in memory and checks its CRC. Sending stderr to the same place
    // puts its complaints into the failure message.
    EXPECT_EQ(0, RunCommand("unzip -t " + Quote(archive) + " 2>&1", &out)) << out;
    out.clear();
    ASSERT_EQ(0, RunCommand("unzip -Z1 " + Quote(archive), &out));
    // The names come out in archive order, so this also shows that entries keep the order of the
    // AddFile calls and that the missing file left no trace.
    EXPECT_EQ(a + "\n" + b + "\n" + e + "\n", out);

    g_UnZip unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
    ASSERT_EQ(3, unz.FileCount());
    tag_GZIPFILEINFO info;
    ASSERT_TRUE(unz.GetFileInfo(0, &info));
    EXPECT_EQ(8u, info.method);   // level -1 deflates (at level 1)
    EXPECT_EQ(100000u, info.uncompressedSize);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())), info.crc);
    // The file's modification time, local time.
    EXPECT_EQ(2010u, info.time.year);
    // Months count from 0, so June, given to touch as 06, reads as 5, while the year is the full
    // number.
    EXPECT_EQ(5u, info.time.month);
    EXPECT_EQ(7u, info.time.day);
    EXPECT_EQ(8u, info.time.hour);
    EXPECT_EQ(10u, info.time.second);
    ASSERT_TRUE(unz.GetFileInfo(1, &info));
    EXPECT_EQ(0u, info.method);   // level 0 stores
    // A stored entry has the same compressed and uncompressed size, here the 200000 random bytes.
    EXPECT_EQ(200000u, info.compressedSize);
    // With three entries, index 3 is the first invalid one. `info` still holds the name of entry 1
    // at this point, so the empty name checked next shows that the failed call cleared the struct.
    EXPECT_FALSE(unz.GetFileInfo(3, &info));
    EXPECT_EQ('\0', info.name[0]);   // zeroed even on failure

    ASSERT_EQ(0, RunCommand("unzip -q " + Quote(archive) + " -d " + Quote(dir.file("x"))));
    EXPECT_TRUE(ReadFile(dir.file("x/" + a)) == text);
    EXPECT_TRUE(ReadFile(dir.file("x/" + b)) == bin);
}

TEST(ZipWriteTest, AbsoluteAndUpwardPathsGetNamesThatStayInside)
{
    ScratchDir dir("zipabs");
    LocalDir local("zipabs-src");
    ASSERT_TRUE(WriteFile(dir.file("f.txt"), "absolute"));
    ASSERT_TRUE(WriteFile(local.rel() + "/u.txt", "upward"));
    fs::create_directories(dir.file("w"));
    std::string archive = dir.file("abs.zip");
    std::string absolute = fs::absolute(dir.file("f.txt")).string();
    std::string cwdName = fs::path(Cwd()).filename().string();
    // "../<this folder>/<local>/u.txt" names the same file from one level up.
    std::string upward = "../" + cwdName + "/" + local.rel() + "/u.txt";
    {
        // Close() is not called in this block. The archive is finished when the object goes out of
        // scope, and the unzip commands below depend on that, so the braces must stay.
        g_Zip zip;
        ASSERT_TRUE(zip.Open(archive.c_str(), false));
        ASSERT_TRUE(zip.AddFile(absolute.c_str(), 6));
        ASSERT_TRUE(zip.AddFile(upward.c_str(), 6));
        // The trailing '/' on the path is what makes this a folder entry with no content.
        ASSERT_TRUE(zip.AddFile(dir.file("w/").c_str(), 6));   // a folder entry
    }
    std::string folderName = fs::absolute(dir.file("w")).string().substr(1) + "/";
    std::string names;
    ASSERT_EQ(0, RunCommand("unzip -Z1 " + Quote(archive), &names));
    // The leading '/' and the leading "../" are dropped and the rest of each path is kept:
    // "/x/f.txt" would become "x/f.txt", and "../w/u.txt" would become "w/u.txt". The folder entry
    // keeps its trailing '/'.
    EXPECT_EQ(absolute.substr(1) + "\n" + cwdName + "/" + local.rel() + "/u.txt\n" + folderName + "\n", names);
    std::string out;
    EXPECT_EQ(0, RunCommand("unzip -t " + Quote(archive) + " 2>&1", &out)) << out;

    std::string dest = dir.file("dest");
    fs::create_directories(dest);
    g_UnZip unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), dest.c_str()));
    // The folder entry counts too, hence 3 for two files and one folder.
    EXPECT_EQ(3, unz.Extract(false, ""));
    // No separator is needed between the two strings, because the absolute path brings its own
    // leading '/'.
    EXPECT_EQ("absolute", ReadFile(dest + absolute));
    EXPECT_EQ("upward", ReadFile(dest + "/" + cwdName + "/" + local.rel() + "/u.txt"));
    EXPECT_TRUE(fs::is_directory(dest + "/" + folderName));
}

TEST(ZipWriteTest, AppendModeWritesAfterExistingContent)
{
    ScratchDir dir("zipapp");
    std::string archive = dir.file("stub.bin");
    // The existing content is no archive at all, just 1000 bytes that append mode has to leave in
    // front of the new entries.
    ASSERT_TRUE(WriteFile(archive, std::string(1000, 'S')));
    // This path is computed before the file exists, which fs::relative permits. It may begin with
    // "../" when the scratch folder lies outside the working directory.
    std::string rel = fs::relative(dir.file("p.txt"), Cwd()).string();
    ASSERT_TRUE(WriteFile(dir.file("p.txt"), "payload"));
    {
        g_Zip zip;
        // Opening fails because the parent folder is missing. The same object is then opened on
        // another path, so a failed Open must leave it usable.
        EXPECT_FALSE(zip.Open(dir.file("missing/x.zip").c_str(), false));
        ASSERT_TRUE(zip.Open(archive.c_str(), true));
        ASSERT_TRUE(zip.AddFile(rel.c_str(), 5));
    }
    EXPECT_EQ(std::string(1000, 'S'), ReadFile(archive).substr(0, 1000));
    g_UnZip unz;
    // The archive has to open even though 1000 foreign bytes precede its first entry.
    ASSERT_TRUE(unz.Open(archive.c_str(), dir.path().c_str()));
    fs::create_directories(dir.file("o"));
    // The folder passed to Extract takes precedence over the one passed to Open, and flattening
    // drops the folder part of the entry name, so the file lands directly in "o".
    EXPECT_EQ(1, unz.Extract(true, dir.file("o").c_str()));
    EXPECT_EQ("payload", ReadFile(dir.file("o/p.txt")));
}

// ---- g_UnZip on archives of the zip tool -----------------------------------------

class ZipToolArchive : public ::testing::Test {
protected:
    // Builds a source tree, packs it with the zip tool and records the entry names in archive
    // order. The tests derive their expected counts from that list, since the order in which zip
    // walks a folder is not fixed. A failed ASSERT here makes googletest skip the test body.
    void SetUp() override
    {
        std::string src = dir.file("src");
        fs::create_directories(src + "/d/e");
        fs::create_directories(src + "/a");
        fs::create_directories(src + "/b");
        // The position in this list matters: ExtractsOneNamedEntry reads files[1] as top.txt. That
        // file is half repetitive and half random, so it shrinks enough to be deflated and yet
        // stays large in the archive. The two x.txt files collide once folders are dropped.
        files = {{"d/e/f.txt", "deep file\n"},
                 {"top.txt", std::string(70000, 't') + RandomBytes(70000, 11)},
                 {"a/x.txt", "from a\n"},
                 {"b/x.txt", "from b\n"}};
        for (auto& f : files)
            ASSERT_TRUE(WriteFile(src + "/" + f.first, f.second));
        ASSERT_EQ(0, RunCommand("touch -d '2001-02-03 04:05:06' " + Quote(src + "/top.txt")));
        archive = dir.file("tool.zip");
        // The cd takes place in the shell, so the test's own working directory is untouched. Since
        // zip runs after it, the archive path has to be absolute.
        ASSERT_EQ(0, RunCommand("cd " + Quote(src) + " && zip -q -r " + Quote(archive) + " ."));
        std::string list;
        ASSERT_EQ(0, RunCommand("unzip -Z1 " + Quote(archive), &list));
        // Splits the listing at each newline: "d/\nd/e/\n" gives "d/" and "d/e/". Text after the
        // last newline would be ignored, but the listing ends with one.
        for (size_t p = 0, q; (q = list.find('\n', p)) != std::string::npos; p = q + 1)
            order.push_back(list.substr(p, q - p));
        dest = dir.file("dest");
        fs::create_directories(dest);
    }

    // googletest creates a new fixture object for each test, so each one works on its own folder
    // and archive and may change them freely.
    ScratchDir dir{"zipr"};
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> order;   // entry names as the zip tool lists them
    std::string archive, dest;
};

TEST_F(ZipToolArchive, ListsEntriesAsTheToolDoes)
{
    g_UnZip unz;
    // Before Open there are no entries, and asking for the first one fails instead of reading
    // anything.
    EXPECT_EQ(0, unz.FileCount());
    tag_GZIPFILEINFO info;
    EXPECT_FALSE(unz.GetFileInfo(0, &info));
    ASSERT_TRUE(unz.Open(archive.c_str(), dest.c_str()));
    ASSERT_EQ(static_cast<int>(order.size()), unz.FileCount());
    for (int i = 0; i < unz.FileCount(); ++i) {
        SCOPED_TRACE(order[i]);
        ASSERT_TRUE(unz.GetFileInfo(i, &info));
        EXPECT_EQ(order[i], info.name);
        EXPECT_EQ(order[i].back() == '/', info.isFolder);
        if (order[i] == "top.txt") {
            EXPECT_EQ(140000u, info.uncompressedSize);
            EXPECT_EQ(8u, info.method);
            EXPECT_EQ(2001u, info.time.year);
            EXPECT_EQ(1u, info.time.month);   // 0-11, as the archive library gives it
            EXPECT_EQ(3u, info.time.day);
            EXPECT_EQ(4u, info.time.hour);
            EXPECT_EQ(5u, info.time.minute);
            EXPECT_EQ(6u, info.time.second);
        }
    }
}

TEST_F(ZipToolArchive, ExtractsWithFoldersWithoutChangingTheWorkingDirectory)
{
    std::string before = Cwd();
    g_UnZip unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
    // The count covers folder entries as well as files, so a complete extraction returns the
    // number of names in the listing.
    EXPECT_EQ(static_cast<int>(order.size()), unz.Extract(false, dest.c_str()));
    EXPECT_EQ(before, Cwd());
    EXPECT_EQ(std::string(), unz.LastError());
    for (auto& f : files)
        EXPECT_TRUE(ReadFile(dest + "/" + f.first) == f.second) << f.first;
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas in the list would split it into several macro arguments.
    EXPECT_EQ((std::set<std::string>{"a/", "a/x.txt", "b/", "b/x.txt", "d/", "d/e/", "d/e/f.txt", "top.txt"}),
              Tree(dest));
    // The entry's time becomes the file's modification time.
    struct stat st;
    ASSERT_EQ(0, ::stat((dest + "/top.txt").c_str(), &st));
    struct tm t;
    localtime_r(&st.st_mtime, &t);
    // tm_year counts from 1900, so 101 stands for 2001, the year given to touch in SetUp.
    EXPECT_EQ(101, t.tm_year);
    EXPECT_EQ(4, t.tm_hour);
    EXPECT_EQ(6, t.tm_sec);
}

TEST_F(ZipToolArchive, FlattensIntoOneFolderWhereTheLaterEntryWins)
{
    g_UnZipEx unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), dest.c_str()));
    int stop = 0;
    // The return value still counts every entry although just three files remain: folder entries
    // write nothing when flattening, and the second x.txt replaces the first. A stop flag of 0
    // lets the extraction run to its end.
    EXPECT_EQ(static_cast<int>(order.size()), unz.Extract(true, "", &stop));   // folder of Open
    EXPECT_EQ((std::set<std::string>{"f.txt", "top.txt", "x.txt"}), Tree(dest));
    auto ia = std::find(order.begin(), order.end(), "a/x.txt");
    auto ib = std::find(order.begin(), order.end(), "b/x.txt");
    ASSERT_TRUE(ia != order.end() && ib != order.end());
    // Which x.txt comes last depends on the order zip chose, so the expected content is picked
    // from the recorded order.
    EXPECT_EQ(ia < ib ? "from b\n" : "from a\n", ReadFile(dest + "/x.txt"));
}

TEST_F(ZipToolArchive, ExtractsOneNamedEntry)
{
    g_UnZip unz;
    EXPECT_FALSE(unz.ExtractFile("top.txt", true, dest.c_str()));   // nothing open
    ASSERT_TRUE(unz.Open(archive.c_str(), dest.c_str()));
    EXPECT_FALSE(unz.ExtractFile("D/E/F.TXT", false, dest.c_str()));   // names match exactly
    EXPECT_FALSE(unz.ExtractFile("nothing", false, dest.c_str()));
    // The failed lookups must not have created even the folders of the requested path.
    EXPECT_TRUE(Tree(dest).empty());
    // The folders d and d/e are made for this one file, although their own entries are not
    // extracted.
    EXPECT_TRUE(unz.ExtractFile("d/e/f.txt", false, dest.c_str()));
    EXPECT_EQ((std::set<std::string>{"d/", "d/e/", "d/e/f.txt"}), Tree(dest));
    g_UnZipEx ex;
    ASSERT_TRUE(ex.Open(archive.c_str(), nullptr));
    // Folder "d" exists only because the previous extraction made it. The null stop pointer means
    // that no flag is watched.
    EXPECT_TRUE(ex.ExtractFile("top.txt", true, (dest + "/d").c_str(), nullptr));
    EXPECT_TRUE(ReadFile(dest + "/d/top.txt") == files[1].second);
}

TEST_F(ZipToolArchive, FileThatCannotBeCreatedFailsTheExtraction)
{
    fs::create_directories(dest + "/top.txt");   // a folder where a file goes
    g_UnZip unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), dest.c_str()));
    auto it = std::find(order.begin(), order.end(), "top.txt");
    ASSERT_TRUE(it != order.end());
    int before = static_cast<int>(it - order.begin());
    // On failure Extract returns how many entries were handled before the failing one, not an
    // error code. If top.txt is the third name in the listing, the result is 2; the reason is in
    // LastError.
    EXPECT_EQ(before, unz.Extract(false, dest.c_str()));
    EXPECT_NE(std::string::npos, std::string(unz.LastError()).find("top.txt"));

    // A target folder that does not exist: the first file entry fails.
    g_UnZip missing;
    ASSERT_TRUE(missing.Open(archive.c_str(), nullptr));
    std::string nowhere = dir.file("no/such/folder");
    // Folder entries write nothing when flattening, so those at the front succeed even without a
    // target folder. The loop counts them, because the zip tool decides how many come before the
    // first file.
    int leadingFolders = 0;
    while (leadingFolders < int(order.size()) && order[leadingFolders].back() == '/')
        ++leadingFolders;
    EXPECT_EQ(leadingFolders, missing.Extract(true, nowhere.c_str()));
    EXPECT_NE(std::string::npos, std::string(missing.LastError()).find("cannot create"));
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(ZipToolArchive, StopFlagSetBeforehandExtractsNothing)
{
    g_UnZipEx unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
    int stop = 1;
    int done = unz.Extract(true, dest.c_str(), &stop);
    // Folder entries write nothing; the first file entry is where it stops.
    int leadingFolders = 0;
    while (leadingFolders < int(order.size()) && order[leadingFolders].back() == '/')
        ++leadingFolders;
    EXPECT_EQ(leadingFolders, done);
    EXPECT_TRUE(Tree(dest).empty());
}

TEST(ZipStopTest, StopFlagSetDuringExtractionEndsItAndRemovesThePartialFile)
{
    ScratchDir dir("zipstop");
    // 32 MiB per file gives the watcher time to see z1 and set the flag while data is still being
    // written, and zeros keep the archive small.
    const size_t kSize = 32u << 20;
    ASSERT_EQ(0, RunCommand("cd " + Quote(dir.path()) +
                            " && for i in 1 2 3; do head -c " + std::to_string(kSize) +
                            " /dev/zero > z$i; done && zip -q -1 big.zip z1 z2 z3 && rm z1 z2 z3"));
    std::string dest = dir.file("dest");
    fs::create_directories(dest);

    int stop = 0;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        // The deadline keeps the watcher from looping forever if z1 never appears; `done` ends it
        // early once the extraction has returned.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < end) {
            if (fs::exists(dest + "/z1")) {
                // The flag is a plain int because Extract takes an int pointer, so the store uses
                // the compiler's atomic builtin. Relaxed order is enough, as no other data is
                // handed over along with the flag.
                __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    g_UnZipEx unz;
    ASSERT_TRUE(unz.Open(dir.file("big.zip").c_str(), nullptr));
    int extracted = unz.Extract(true, dest.c_str(), &stop);
    done = true;
    // The thread refers to local variables of this function, so it has to be joined before they go
    // out of scope.
    watcher.join();
    // How far the extraction gets depends on timing, so only an upper bound can be checked.
    EXPECT_LT(extracted, 3);
    EXPECT_EQ(std::string("extraction stopped"), unz.LastError());
    // Whatever stayed is whole: the entry cut short was removed.
    for (auto& name : Tree(dest))
        EXPECT_EQ(kSize, fs::file_size(dest + "/" + name)) << name;
    // The return value has to match what is on disk: one complete file for each entry counted as
    // done, and none for the entry that was interrupted.
    EXPECT_EQ(static_cast<size_t>(extracted), Tree(dest).size());
}

// ---- folders and hostile archives ----------------------------------------------

namespace {

// Builds the hostile archives with python's zipfile (names it does not
// check), patching sizes and bytes where a case needs it. Every archive holds
// "ok.txt" first and the hostile entry second.
const char* kHostileScript = R"PY(
import os, struct, sys, zipfile
out, outside = sys.argv[1], sys.argv[2]
payload = b"hostile data " * 300

def make(name, entry, method=zipfile.ZIP_DEFLATED):
    p = os.path.join(out, name + ".zip")
    with zipfile.ZipFile(p, "w") as z:
        z.writestr(zipfile.ZipInfo("ok.txt"), b"fine\n")
        zi = zipfile.ZipInfo(entry)
        zi.compress_type = method
        z.writestr(zi, payload)
    return p

def patch(p, dc=0, du=0, flip=False, nul=None):
    d = bytearray(open(p, "rb").read())
    c = d.rfind(b"PK\x01\x02")
    l = d.find(b"PK\x03\x04", 4)
    for base, co, uo in ((c, 20, 24), (l, 18, 22)):
        cs, us = struct.unpack_from("<II", d, base + co)
        struct.pack_into("<II", d, base + co, cs + dc, us + du)
    if flip:
        n = struct.unpack_from("<H", d, l + 26)[0]
        for i in range(l + 30 + n + 4, l + 30 + n + 10):
            d[i] ^= 0xA5
    if nul:
        d = d.replace(nul[0], nul[1])
    open(p, "wb").write(bytes(d))

make("parent", "../evil.txt")
make("deep", "a/../../evil.txt")
make("absolute", outside + "/evil.txt")
make("backslash", "..\\evil.txt")
make("drive", "C:/evil.txt")
make("long", "a" * 300)
make("dotfile", "a/.")
patch(make("nul", "evilXX.txt"), nul=(b"evilXX.txt", b"evil\x00X.txt"))
patch(make("bigger", "big.txt"), du=100)
patch(make("smaller", "small.txt"), du=-100)
patch(make("storedlie", "stored.txt", zipfile.ZIP_STORED), dc=40, du=40)
patch(make("corrupt", "corrupt.txt"), flip=True)
p = make("truncated", "cut.txt")
d = open(p, "rb").read()
open(p, "wb").write(d[: len(d) // 2])
)PY";

}  // namespace

TEST(ZipHostileTest, FolderEntriesAreCreatedOrSkippedAndNeverFail)
{
    ScratchDir dir("zipdirs");
    std::string script = dir.file("mk.py");
    // Backslashes are escaped twice. C++ turns four into two and python turns those into one, so
    // the entries are named `w\` and `g\h.txt`. The expected trees treat that backslash as a
    // folder separator.
    ASSERT_TRUE(WriteFile(script,
                          "import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                          "    z.writestr('d/', b'')\n"
                          "    z.writestr('w\\\\', b'')\n"
                          "    z.writestr('d/e/f.txt', b'deep')\n"
                          "    z.writestr('g\\\\h.txt', b'back')\n"));
    std::string archive = dir.file("dirs.zip");
    ASSERT_EQ(0, RunCommand("python3 " + Quote(script) + " " + Quote(archive)));
    for (bool flatten : {false, true}) {
        SCOPED_TRACE(flatten ? "flattened" : "folders kept");
        std::string dest = dir.file(flatten ? "flat" : "kept");
        fs::create_directories(dest);
        g_UnZip unz;
        ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
        // All four entries count in both modes, even the folders that flattening skips. "d/e/" has
        // no entry of its own; it appears because f.txt needs it.
        EXPECT_EQ(4, unz.Extract(flatten, dest.c_str()));
        EXPECT_EQ(std::string(), unz.LastError());
        if (flatten)
            EXPECT_EQ((std::set<std::string>{"f.txt", "h.txt"}), Tree(dest));
        else
            EXPECT_EQ((std::set<std::string>{"d/", "d/e/", "d/e/f.txt", "w/", "g/", "g/h.txt"}), Tree(dest));
    }
}

TEST(ZipHostileTest, HostileArchivesAreRefusedAndLeaveNothingBehind)
{
    ScratchDir zips("hostile-zips");
    ScratchDir outside("hostile-out");
    std::string script = zips.file("mk.py");
    ASSERT_TRUE(WriteFile(script, kHostileScript));
    // The script builds an entry name from this path for the "absolute" case, so it has to start
    // at the root.
    std::string outsideAbs = fs::absolute(outside.path()).string();
    ASSERT_EQ(0, RunCommand("python3 " + Quote(script) + " " + Quote(zips.path()) + " " + Quote(outsideAbs)));

    // The payload is 13 * 300 = 3900 bytes. "bigger" declares 4000 and "smaller" 3800, while
    // "storedlie" adds 40 to both sizes, so that bytes behind the entry would be read as content.
    // "nul" swaps in a name of equal length, which leaves the offsets in the archive valid.
    // "corrupt" expects just the entry name, because damaged deflate data can fail in more than
    // one way.
    struct Case {
        const char* name;
        const char* reason;   // part of the error text
    } cases[] = {
        {"parent", "\"..\""},
        {"deep", "\"..\""},
        {"absolute", "absolute"},
        {"backslash", "\"..\""},
        {"drive", "drive"},
        {"long", "longer than 255"},
        {"dotfile", "without a file name"},
        {"nul", "zero byte"},
        {"bigger", "size"},
        {"smaller", "CRC"},
        {"storedlie", "CRC"},
        {"corrupt", "corrupt.txt"},
    };
    // The target sits inside the watched folder, so a file escaping through "../" would land
    // beside it and show up in Tree(outside.path()).
    std::string dest = outside.file("dest");
    std::string cwdBefore = Cwd();
    for (const Case& c : cases) {
        std::string archive = zips.file(std::string(c.name) + ".zip");
        for (bool flatten : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (flatten ? " flattened" : " folders kept"));
            // Each run starts with an empty target, so nothing left by an earlier case can hide or
            // cause a failure.
            fs::remove_all(dest);
            fs::create_directories(dest);
            g_UnZip unz;
            ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
            // ok.txt was handled before the refusal, and removed with it: a
            // refused archive leaves nothing behind.
            EXPECT_EQ(1, unz.Extract(flatten, dest.c_str()));
            EXPECT_NE(std::string::npos, std::string(unz.LastError()).find(c.reason)) << unz.LastError();
            EXPECT_TRUE(Tree(dest).empty());
            // Written() has to agree with the disk: once the files are removed, it lists none.
            EXPECT_TRUE(unz.Written().empty());
            EXPECT_EQ(std::set<std::string>{"dest/"}, Tree(outside.path()));
            EXPECT_FALSE(fs::exists(cwdBefore + "/evil.txt"));
            EXPECT_EQ(cwdBefore, Cwd());
        }
    }
    // The central directory of a zip file sits at its end, so half a file has lost it and Open
    // fails. Extract on an object that is not open returns 0.
    g_UnZip cut;
    EXPECT_FALSE(cut.Open(zips.file("truncated.zip").c_str(), nullptr));
    EXPECT_EQ(0, cut.Extract(true, dest.c_str()));
}

// ---- bounds on what an extraction becomes --------------------------------------

namespace {

// An archive of folders and files, one entry of 4 MiB of zeros among them
// (a few KiB in the archive): 6 entries, 4 MiB + 12 bytes in all.
const char* kBoundedScript = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("d/", b"")
    z.writestr("d/a.txt", b"aaaa")
    z.writestr("d/e/", b"")
    z.writestr("d/e/zeros.bin", b"\0" * (4 << 20))
    z.writestr("b.txt", b"bbbb")
    z.writestr("c.txt", b"cccc")
)PY";

}  // namespace

TEST(ZipBoundsTest, TheDirectoryIsMeasuredAgainstTheBoundsBeforeAnythingIsWritten)
{
    ScratchDir dir("zipbound");
    ASSERT_TRUE(WriteFile(dir.file("mk.py"), kBoundedScript));
    const std::string archive = dir.file("bounded.zip");
    ASSERT_EQ(0, RunCommand("python3 " + Quote(dir.file("mk.py")) + " " + Quote(archive)));
    // The archive is below 64 KiB while its content is 4194304 + 12 = 4194316 bytes, so a Measure
    // that added up compressed sizes could not reach the expected total.
    ASSERT_LT(fs::file_size(archive), 64u * 1024);
    const uint64_t total = (4u << 20) + 12;

    g_UnZip unz;
    uint64_t bytes = 0, entries = 0;
    EXPECT_FALSE(unz.Measure(bytes, entries));   // nothing open
    ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
    ASSERT_TRUE(unz.Measure(bytes, entries));
    EXPECT_EQ(total, bytes);
    EXPECT_EQ(6u, entries);
    // From the current entry on, which stays the current one.
    tag_GZIPFILEINFO info;
    // GetFileInfo also moves the current entry. From index 4 on, b.txt and c.txt remain: two
    // entries of 4 bytes each, 8 in all.
    ASSERT_TRUE(unz.GetFileInfo(4, &info));
    ASSERT_TRUE(unz.Measure(bytes, entries));
    EXPECT_EQ(8u, bytes);
    EXPECT_EQ(2u, entries);
    ASSERT_TRUE(unz.GetFileInfo(0, &info));

    // Limits are given as bytes, then entries, and 0 means unbounded. A bound is inclusive:
    // 4194316 bytes pass a limit of 4194316 but not one of 4194315. With {1, 1} both are exceeded
    // and the entry count is the one reported. `asked` is what the archive would need, not the
    // limit.
    struct Case {
        const char* what;
        gUnzipLimits limits;
        gUnzipBound hit;   // None: extracted
        uint64_t asked;
        const char* says;
    } cases[] = {
        {"bytes one short", {total - 1, 0}, gUnzipBound::Bytes, total, "unpacks to 4 MiB, more than"},
        {"entries one short", {0, 5}, gUnzipBound::Entries, 6, "holds 6 entries, more than 5"},
        {"both bounds, entries first", {1, 1}, gUnzipBound::Entries, 6, "entries"},
        {"exactly at both bounds", {total, 6}, gUnzipBound::None, 0, ""},
        {"no bounds", {0, 0}, gUnzipBound::None, 0, ""},
    };
    for (const Case& c : cases) {
        for (bool flatten : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (flatten ? ", flattened" : ""));
            const std::string dest = dir.file("dest");
            fs::remove_all(dest);
            fs::create_directories(dest);
            g_UnZip bounded;
            ASSERT_TRUE(bounded.Open(archive.c_str(), nullptr));
            // Limits are set on the object before Extract, which compares them with the declared
            // totals.
            bounded.SetLimits(c.limits);
            const int done = bounded.Extract(flatten, dest.c_str());
            EXPECT_EQ(c.hit, bounded.LimitHit().bound);
            if (c.hit == gUnzipBound::None) {
                EXPECT_EQ(6, done);
                EXPECT_STREQ("", bounded.LastError());
                EXPECT_EQ(4u << 20, fs::file_size(dest + (flatten ? "/zeros.bin" : "/d/e/zeros.bin")));
                continue;
            }
            // The result is 0 because the refusal comes before the first entry. The hostile
            // archives above return 1 instead, as their defect is found only on reaching the
            // second entry.
            EXPECT_EQ(0, done);
            EXPECT_EQ(c.asked, bounded.LimitHit().asked);
            EXPECT_NE(std::string::npos, std::string(bounded.LastError()).find(c.says)) << bounded.LastError();
            EXPECT_TRUE(Tree(dest).empty());
        }
    }
}

TEST(ZipBoundsTest, AFailedExtractionRemovesTheFoldersItMadeAndKeepsThoseThatWereThere)
{
    // The archive's last entry cannot be created (a folder holds its name):
    // the files and the folders the extraction made go, the folder that was
    // there before stays, with what it held.
    ScratchDir dir("zipundo");
    ASSERT_TRUE(WriteFile(dir.file("mk.py"), kBoundedScript));
    const std::string archive = dir.file("bounded.zip");
    ASSERT_EQ(0, RunCommand("python3 " + Quote(dir.file("mk.py")) + " " + Quote(archive)));
    const std::string dest = dir.file("dest");
    // The target already holds a folder "d" with a file of its own, and a folder named c.txt that
    // blocks the last entry.
    fs::create_directories(dest + "/d");
    ASSERT_TRUE(WriteFile(dest + "/d/kept.txt", "mine"));
    fs::create_directories(dest + "/c.txt");
    g_UnZip unz;
    ASSERT_TRUE(unz.Open(archive.c_str(), nullptr));
    // Both limits, 64 MiB and 100 entries, are well above what the archive needs, so the failure
    // below can only come from c.txt and LimitHit has to stay None.
    unz.SetLimits({64u << 20, 100});
    // The five entries before c.txt count as handled although their output is removed again, so
    // the return value must not be taken as the number of files left on disk.
    EXPECT_EQ(5, unz.Extract(false, dest.c_str()));
    EXPECT_NE(std::string::npos, std::string(unz.LastError()).find("c.txt")) << unz.LastError();
    // "d/e/" was created by the extraction and is gone together with its file, while "d/" existed
    // before and stays even though a.txt had been written into it.
    EXPECT_EQ((std::set<std::string>{"c.txt/", "d/", "d/kept.txt"}), Tree(dest));
    EXPECT_EQ(gUnzipBound::None, unz.LimitHit().bound);
}
