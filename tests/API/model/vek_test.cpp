// Job archives: ".vek" packing and unpacking in both forms, the zip form, and
// a table of hostile ".vek" archives.
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nr_vek.h"
#include "test_support.h"

namespace fs = std::filesystem;
using qvtest::ReadFile;
using qvtest::RunCommand;
using qvtest::ScratchDir;
using qvtest::WriteFile;

namespace {

// Single quotes keep the shell from splitting or expanding a path in RunCommand. The string itself
// must hold no single quote, since that would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Lists one level only, with subfolders as plain names beside the files. The folder must exist,
// because directory_iterator throws on a missing one. A set makes the result independent of the
// order the file system returns.
std::set<std::string> Files(const std::string& dir)
{
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string());
    return out;
}

// The names of the files the last unpacking reports it wrote; a path that
// does not lie directly in `dir` is kept whole, so it shows in a mismatch.
std::set<std::string> WrittenNames(const std::string& dir)
{
    std::set<std::string> out;
    for (const std::string& path : nrUnVekWritten()) {
        fs::path p(path);
        // With dir "/t/out", "/t/out/x.txt" becomes "x.txt", while "/t/out/sub/x.txt" stays whole
        // and so cannot equal a name that Files returns.
        out.insert(p.parent_path() == fs::path(dir) ? p.filename().string() : path);
    }
    return out;
}

// mt19937 gives the same sequence for the same seed, so the content is identical on each run. Such
// bytes have no pattern for deflate to use, which makes them the input that does not shrink.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// The packers' path list: each path terminated, then one more zero byte.
std::vector<char> PathList(const std::vector<std::string>& paths)
{
    // Paths "a" and "b" give the bytes a 0 b 0 0, and an empty list gives a single zero. The
    // buffer is a vector because the packers take a non-const char*.
    std::vector<char> buf;
    for (auto& p : paths) {
        buf.insert(buf.end(), p.begin(), p.end());
        buf.push_back('\0');
    }
    buf.push_back('\0');
    return buf;
}

// Builds the value byte by byte, so the host's byte order does not matter. The cast through
// uint8_t stops a char of 0x80 or more from being sign-extended into the higher bytes. The caller
// must make sure that at + 4 lies within s.
uint32_t LE32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

void PutLE32(std::string& s, uint32_t v)
{
    // Lowest byte first, the reverse of LE32: 72 is written as 48 00 00 00 in hex. The cast to
    // char keeps just the low eight bits of the shifted value.
    for (int i = 0; i < 4; ++i)
        s.push_back(char(v >> (8 * i)));
}

// An archive as the test reads it back, field by field.
struct Row {
    // Kept beside name so that a test can also check the padding after the terminator.
    std::string rawName;   // the 128 bytes
    std::string name;      // up to the first zero byte
    uint32_t compressed, stored, uncompressed, reserved;
    std::string data;
};
struct Parsed {
    uint32_t magic = 0;
    int32_t count = 0;
    std::vector<Row> rows;
};

// Reads the header, then walks the entry table and the data area together. It uses EXPECT and a
// plain return because gtest's ASSERT macros need a function that returns void. A test should
// therefore check the row count before it indexes rows.
Parsed Parse(const std::string& file)
{
    Parsed p;
    EXPECT_GE(file.size(), 72u);
    if (file.size() < 72)
        return p;
    p.magic = LE32(file, 0);
    p.count = int32_t(LE32(file, 4));
    // The data starts right after the table: five entries put it at 72 + 5 * 144 = 792. The table
    // holds no offsets, so an entry's position follows from the stored sizes before it.
    size_t at = 72 + size_t(p.count) * 144;
    EXPECT_GE(file.size(), at);
    // The size test stops the loop before substr gets a start beyond the end, which would throw.
    // It also covers the table reads below, because at is never less than the end of the table.
    for (int i = 0; i < p.count && file.size() >= at; ++i) {
        size_t r = 72 + size_t(i) * 144;
        Row row;
        row.rawName = file.substr(r, 128);
        // If the field has no zero byte, find returns npos and the name is all 128 bytes.
        row.name = row.rawName.substr(0, row.rawName.find('\0'));
        row.compressed = LE32(file, r + 128);
        row.stored = LE32(file, r + 132);
        row.uncompressed = LE32(file, r + 136);
        row.reserved = LE32(file, r + 140);
        // substr cuts the data short when stored runs past the end of the file. The next line
        // still adds the full size, so the final size check reports the mismatch.
        row.data = file.substr(at, row.stored);
        at += row.stored;
        p.rows.push_back(row);
    }
    EXPECT_EQ(file.size(), at) << "data runs to the end of the file";
    return p;
}

// A hand-made ".vek" file.
struct HandRow {
    std::string name;   // written into the 128-byte field as given (cut at 128)
    // 0 marks raw data and 1 compressed data. Other values can be written too, to test how the
    // reader treats them.
    uint32_t compressed;
    uint32_t stored;      // written as given, whatever data holds
    uint32_t uncompressed;
    std::string data;
};

// Writes header, table and data without checking that they agree. Count is separate from
// rows.size(), so an archive can claim three entries and hold one, or claim -1.
std::string Build(uint32_t magic, int32_t count, const std::vector<HandRow>& rows)
{
    std::string s;
    PutLE32(s, magic);
    PutLE32(s, uint32_t(count));
    // Fills the header up to 72 bytes after the two 4-byte numbers.
    s.append(64, '\0');
    for (auto& r : rows) {
        // A name of 128 characters or more fills the field and leaves no terminating zero, while
        // shorter ones are padded with zeros.
        std::string name = r.name.substr(0, 128);
        name.resize(128, '\0');
        s += name;
        PutLE32(s, r.compressed);
        PutLE32(s, r.stored);
        PutLE32(s, r.uncompressed);
        PutLE32(s, 0);
    }
    // The data needs a second pass because the whole table comes before the first data byte.
    for (auto& r : rows)
        s += r.data;
    return s;
}

std::string Zlib(const std::string& in)
{
    // compressBound gives the worst-case size, so compress cannot run out of room. compress then
    // sets n to the real length, and the resize below drops the rest.
    uLongf n = compressBound(uLong(in.size()));
    std::string out(n, '\0');
    EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                             uLong(in.size())));
    out.resize(n);
    return out;
}

// Uses the gzip tool, so the stream comes from a writer other than the packer under test. Calls
// share the file gz.in, but each returns its own string, so the results can be joined.
std::string Gzip(const ScratchDir& dir, const std::string& in)
{
    EXPECT_TRUE(WriteFile(dir.file("gz.in"), in));
    std::string out;
    EXPECT_EQ(0, RunCommand("gzip -c " + Quote(dir.file("gz.in")), &out));
    return out;
}

// A folder of job files of every kind the packers treat differently.
class VekFiles : public ::testing::Test {
protected:
    // The order of the Add calls is the order of the archive's entries. The tests rely on it when
    // they index rows 0 to 4, so a new file belongs at the end, and the expected counts must
    // change with it.
    void SetUp() override
    {
        fs::create_directories(dir.file("in/sub"));
        fs::create_directories(dir.file("out"));
        std::string text;
        // Stops at the first size of at least 2500000, which is above 2 * 1048576 = 2097152.
        while (text.size() < 2500000)   // more than two 1 MiB chunks
            text += "frame " + std::to_string(text.size()) + " of the scene\n";
        Add("in/scene.txt", text);
        Add("in/sub/noise.bin", RandomBytes(1200000, 5));
        Add("in/photo.jpg", RandomBytes(30000, 9));            // does not shrink
        Add("in/flat.JPG", std::string(300000, '\x11'));       // shrinks
        Add("in/empty.dat", "");
    }

    void Add(const std::string& rel, const std::string& content)
    {
        // A failed ASSERT leaves Add but not SetUp, so the remaining files are still added.
        ASSERT_TRUE(WriteFile(dir.file(rel), content));
        paths.push_back(dir.file(rel));
        // The key is the base name, as the archives drop folders. Two inputs with the same base
        // name would leave one entry here but two in paths, so names must differ.
        contents[fs::path(rel).filename().string()] = content;
    }

    // The files' sizes, each rounded up to a multiple of 4096.
    unsigned int RoundedTotal() const
    {
        unsigned int total = 0;
        // 30000 becomes 8 * 4096 = 32768, and 4096 stays as it is. An empty file adds 0.
        for (auto& c : contents)
            total += unsigned((c.second.size() + 4095) / 4096 * 4096);
        return total;
    }

    // Every non-empty input file is in out with the same bytes, nothing else.
    void ExpectUnpacked()
    {
        std::set<std::string> want;
        for (auto& c : contents)
            if (!c.second.empty()) {
                want.insert(c.first);
                // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of
                // content.
                EXPECT_TRUE(ReadFile(dir.file("out/" + c.first)) == c.second) << c.first;
            }
        EXPECT_EQ(want, Files(dir.file("out")));
    }

    ScratchDir dir{"vek"};
    std::vector<std::string> paths;
    // Sorted by base name, so its order is not that of paths or of the archive's rows.
    std::map<std::string, std::string> contents;
};

}  // namespace

// Packs the five files, checks the entry table and one compressed stream without using the
// unpacker, then unpacks. An error that packer and unpacker shared would pass the round trip but
// fail these direct checks.
TEST_F(VekFiles, ZlibFormRoundTripsAndStoresAsDescribed)
{
    std::string archive = dir.file("job.vek");
    auto list = PathList(paths);
    // Starts at a nonzero value, so a packer that added to it or left it alone would fail the
    // comparison below.
    unsigned int size = 12345;
    ASSERT_TRUE(nrVek(archive.c_str(), list.data(), &size)) << nrVekLastError();
    EXPECT_EQ(RoundedTotal(), size);

    Parsed p = Parse(ReadFile(archive));
    EXPECT_EQ(NRVEK_MAGIC_ZLIB, p.magic);
    // The empty file counts too, though its entry is blank.
    ASSERT_EQ(5, p.count);
    const Row& text = p.rows[0];
    EXPECT_EQ("scene.txt", text.name);
    EXPECT_EQ(0u, text.compressed);   // only ".jpg" files are compressed
    EXPECT_TRUE(text.data == contents["scene.txt"]);
    EXPECT_EQ("noise.bin", p.rows[1].name);
    const Row& photo = p.rows[2];
    EXPECT_EQ(0u, photo.compressed);   // did not shrink
    EXPECT_EQ(30000u, photo.stored);
    const Row& flat = p.rows[3];
    EXPECT_EQ("flat.JPG", flat.name);
    // The extension is matched without regard to case.
    EXPECT_EQ(1u, flat.compressed);
    EXPECT_EQ(300000u, flat.uncompressed);
    EXPECT_LT(flat.stored, 300000u);
    // A plain zlib stream.
    std::string plain(300000, '\0');
    uLongf n = 300000;
    // The buffer has exactly the expected size. A longer stream makes uncompress fail, and a
    // shorter one leaves zeros at the end that differ from the 0x11 content.
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(plain.data()), &n,
                               reinterpret_cast<const Bytef*>(flat.data.data()), flat.stored));
    EXPECT_TRUE(plain == contents["flat.JPG"]);
    // The empty file leaves an all-zero entry.
    EXPECT_EQ(std::string(128, '\0'), p.rows[4].rawName);
    EXPECT_EQ(0u, p.rows[4].stored + p.rows[4].uncompressed + p.rows[4].compressed);

    ASSERT_TRUE(nrUnVek(archive.c_str(), dir.file("out").c_str())) << nrVekLastError();
    ExpectUnpacked();
}

// This form chooses the other way round from the zlib form: the text is compressed and both JPEG
// names are stored raw, even flat.JPG, which would shrink well.
TEST_F(VekFiles, GzipFormRoundTripsAndItsEntriesAreGzipFiles)
{
    std::string archive = dir.file("job.vek");
    auto list = PathList(paths);
    unsigned int size = 0;
    ASSERT_TRUE(nrVek2(archive.c_str(), list.data(), &size)) << nrVekLastError();
    EXPECT_EQ(RoundedTotal(), size);

    Parsed p = Parse(ReadFile(archive));
    EXPECT_EQ(NRVEK_MAGIC_GZIP, p.magic);
    ASSERT_EQ(5, p.count);
    const Row& text = p.rows[0];
    EXPECT_EQ(1u, text.compressed);
    EXPECT_EQ(uint32_t(contents["scene.txt"].size()), text.uncompressed);
    // The stored bytes are a gzip file that the gzip tool reads.
    ASSERT_TRUE(WriteFile(dir.file("cut.gz"), text.data));
    std::string out;
    // gzip -t checks the stream against its own checksum and length.
    EXPECT_EQ(0, RunCommand("gzip -t " + Quote(dir.file("cut.gz"))));
    ASSERT_EQ(0, RunCommand("gzip -dc " + Quote(dir.file("cut.gz")), &out));
    EXPECT_TRUE(out == contents["scene.txt"]);
    EXPECT_EQ(0u, p.rows[2].compressed);   // ".jpg"
    EXPECT_EQ(0u, p.rows[3].compressed);   // ".JPG" too, whatever its content
    EXPECT_EQ(300000u, p.rows[3].stored);
    // The empty file keeps its name but carries no data.
    EXPECT_EQ("empty.dat", p.rows[4].name);
    EXPECT_EQ(0u, p.rows[4].stored);

    ASSERT_TRUE(nrUnVek(archive.c_str(), dir.file("out").c_str())) << nrVekLastError();
    ExpectUnpacked();
}

TEST_F(VekFiles, ZipFormRoundTripsFlattenedAndPassesUnzip)
{
    std::string archive = dir.file("job.zip");
    auto list = PathList(paths);
    unsigned int size = 0;
    ASSERT_TRUE(nrVek3(archive.c_str(), list.data(), &size)) << nrVekLastError();
    // Each size raised to the next multiple of 2048 (an exact multiple gets one more).
    unsigned int want = 0;
    for (auto& c : contents)
        want += unsigned(c.second.size() / 2048 + 1) * 2048;
    EXPECT_EQ(want, size);
    std::string out;
    EXPECT_EQ(0, RunCommand("unzip -t " + Quote(archive) + " 2>&1", &out)) << out;

    ASSERT_TRUE(nrUnVek(archive.c_str(), dir.file("out").c_str())) << nrVekLastError();
    // The zip form writes empty files too.
    for (auto& c : contents)
        EXPECT_TRUE(ReadFile(dir.file("out/" + c.first)) == c.second) << c.first;
    // ExpectUnpacked does not fit here, because it expects the empty file to be absent.
    EXPECT_EQ(contents.size(), Files(dir.file("out")).size());
    EXPECT_EQ(WrittenNames(dir.file("out")), Files(dir.file("out")));

    // ".zip" in any case marks a zip archive; the content decides nothing else.
    fs::copy_file(archive, dir.file("copy.ZiP"));
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    EXPECT_TRUE(nrUnVekEx(dir.file("copy.ZiP").c_str(), dir.file("out").c_str(), nullptr));
    EXPECT_EQ(contents.size(), Files(dir.file("out")).size());
    std::string vek = dir.file("job.vek");
    ASSERT_TRUE(nrVek(vek.c_str(), list.data(), nullptr));
    fs::copy_file(vek, dir.file("vek.Zip"));
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    // The name alone picks the zip reader, so a valid ".vek" archive under a ".Zip" name is
    // refused and nothing is written.
    EXPECT_FALSE(nrUnVek(dir.file("vek.Zip").c_str(), dir.file("out").c_str()));
    EXPECT_TRUE(Files(dir.file("out")).empty());
}

TEST_F(VekFiles, StopFlagEndsUnpackingAfterTheFirstFileWithSuccess)
{
    for (auto pack : {nrVek, nrVek2}) {
        std::string archive = dir.file("job.vek");
        auto list = PathList(paths);
        ASSERT_TRUE(pack(archive.c_str(), list.data(), nullptr));
        fs::remove_all(dir.file("out"));
        fs::create_directories(dir.file("out"));
        // The flag is already set when unpacking starts, yet one file is still written and the
        // call returns true. For these forms a true result therefore does not prove that the whole
        // archive was unpacked.
        int stop = 1;
        EXPECT_TRUE(nrUnVekEx(archive.c_str(), dir.file("out").c_str(), &stop)) << nrVekLastError();
        EXPECT_EQ(std::set<std::string>{"scene.txt"}, Files(dir.file("out")));
        EXPECT_EQ(std::set<std::string>{"scene.txt"}, WrittenNames(dir.file("out")));
    }
    // A zip archive stops before its first file.
    std::string zip = dir.file("job.zip");
    auto list = PathList(paths);
    ASSERT_TRUE(nrVek3(zip.c_str(), list.data(), nullptr));
    fs::remove_all(dir.file("out"));
    fs::create_directories(dir.file("out"));
    int stop = 1;
    EXPECT_FALSE(nrUnVekEx(zip.c_str(), dir.file("out").c_str(), &stop));
    EXPECT_TRUE(Files(dir.file("out")).empty());
    // The list describes the latest call, so the names from the stopped ".vek" runs above must be
    // gone.
    EXPECT_TRUE(nrUnVekWritten().empty());
}

// Folders are dropped when packing, so a/x.txt and b/x.txt become two entries with one name. Both
// are kept, and the later one overwrites the earlier on unpacking.
TEST(VekTest, SameBaseNameTwiceLeavesTheSecond)
{
    ScratchDir dir("vekdup");
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    fs::create_directories(dir.file("out"));
    ASSERT_TRUE(WriteFile(dir.file("a/x.txt"), "first"));
    ASSERT_TRUE(WriteFile(dir.file("b/x.txt"), "second"));
    auto list = PathList({dir.file("a/x.txt"), dir.file("b/x.txt")});
    std::string archive = dir.file("dup.vek");
    ASSERT_TRUE(nrVek(archive.c_str(), list.data(), nullptr));
    Parsed p = Parse(ReadFile(archive));
    ASSERT_EQ(2u, p.rows.size());
    EXPECT_EQ(p.rows[0].name, p.rows[1].name);
    ASSERT_TRUE(nrUnVek(archive.c_str(), dir.file("out").c_str()));
    EXPECT_EQ("second", ReadFile(dir.file("out/x.txt")));
}

TEST(VekTest, OnlyEmptyFilesMakeAnArchiveThatUnpacksToNothing)
{
    ScratchDir dir("vekempty");
    fs::create_directories(dir.file("out"));
    ASSERT_TRUE(WriteFile(dir.file("empty.txt"), ""));
    auto list = PathList({dir.file("empty.txt")});
    std::string archive = dir.file("e.vek");
    unsigned int size = 99;
    ASSERT_TRUE(nrVek(archive.c_str(), list.data(), &size));
    EXPECT_EQ(0u, size);
    std::string file = ReadFile(archive);
    // One header of 72 bytes and one entry of 144, with no data after them.
    ASSERT_EQ(72u + 144u, file.size());
    EXPECT_EQ(1u, LE32(file, 4));
    EXPECT_EQ(std::string(144, '\0'), file.substr(72));
    // Packing succeeded, but an unpacking that finds no file to write returns false.
    EXPECT_FALSE(nrUnVek(archive.c_str(), dir.file("out").c_str()));
    EXPECT_TRUE(Files(dir.file("out")).empty());
}

TEST(VekTest, PackersRefuseWhatTheyCannotPackAndLeaveNoArchive)
{
    ScratchDir dir("vekbad");
    ASSERT_TRUE(WriteFile(dir.file("ok.txt"), "ok"));
    fs::create_directories(dir.file("folder"));
    // 124 letters and ".txt" make 128 characters, which would fill the name field with no room for
    // the terminating zero. One letter fewer just fits.
    std::string longName = dir.file(std::string(124, 'n') + ".txt");   // 128 characters
    ASSERT_TRUE(WriteFile(longName, "long"));
    std::string fits = dir.file(std::string(123, 'n') + ".txt");       // 127 characters
    ASSERT_TRUE(WriteFile(fits, "fits"));

    typedef bool (*Packer)(char const*, char*, unsigned int*);
    // The packers differ on purpose in this table. With ok.txt also listed, nrVek succeeds despite
    // the missing file while the other two fail. nrVek3 accepts the folder and the 128-character
    // name, which both ".vek" packers refuse.
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        bool vek, vek2, vek3;   // expected result of each packer
    } cases[] = {
        {"empty list", {}, false, false, false},
        {"a missing file", {dir.file("ok.txt"), dir.file("missing.txt")}, true, false, false},
        {"a folder", {dir.file("ok.txt"), dir.file("folder")}, false, false, true},
        {"a 128-character name", {longName}, false, false, true},
        {"a 127-character name", {fits}, true, true, true},
        {"a path of 256 characters", {"/" + std::string(255, 'p')}, false, false, false},
    };
    for (const Case& c : cases) {
        Packer packers[] = {nrVek, nrVek2, nrVek3};
        bool expected[] = {c.vek, c.vek2, c.vek3};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(std::string(c.what) + " with packer " + std::to_string(k + 1));
            std::string archive = dir.file("out.arc");
            // Without this, an archive left by the previous packer would satisfy the exists check
            // below.
            fs::remove(archive);
            auto list = PathList(c.paths);
            bool ok = packers[k](archive.c_str(), list.data(), nullptr);
            EXPECT_EQ(expected[k], ok) << nrVekLastError();
            EXPECT_EQ(ok, fs::exists(archive));
            if (!ok) {
                EXPECT_STRNE("", nrVekLastError());
            }
        }
    }
    auto list = PathList({dir.file("ok.txt")});
    EXPECT_FALSE(nrVek(dir.file("no/such/dir/a.vek").c_str(), list.data(), nullptr));
    EXPECT_FALSE(nrVek2(nullptr, list.data(), nullptr));
    EXPECT_FALSE(nrVek(dir.file("a.vek").c_str(), nullptr, nullptr));

    // Every packer names a missing archive path, and a packing that works
    // leaves no error text of the one before.
    Packer packers[] = {nrVek, nrVek2, nrVek3};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("packer " + std::to_string(k + 1));
        // The cast gives both list elements the type const char*. A bare nullptr beside a string
        // literal would not let the compiler deduce the list's type.
        for (const char* archive : {static_cast<const char*>(nullptr), ""}) {
            EXPECT_FALSE(packers[k](archive, list.data(), nullptr));
            EXPECT_STREQ("no archive path", nrVekLastError());
        }
        std::string archive = dir.file("clean" + std::to_string(k) + ".arc");
        EXPECT_TRUE(packers[k](archive.c_str(), list.data(), nullptr)) << nrVekLastError();
        // The two failed calls just above set an error text, so an empty one shows that this call
        // cleared it.
        EXPECT_STREQ("", nrVekLastError());
    }
}

TEST(VekTest, HostileArchivesAreRefusedAndWriteNothing)
{
    ScratchDir dir("vekhostile");
    // The destination lies one level down, so a name starting with "../" would land in jobs, which
    // is listed after each case.
    std::string dest = dir.file("jobs/dest");
    const std::string text = "task input data\n";
    const std::string big(100000, 'z');
    std::string zbig = Zlib(big);
    std::string gzbig = Gzip(dir, big);
    std::string zdamaged = zbig;
    // Changing bytes in the middle keeps the stream's length, so the recorded sizes still match
    // and just the content is wrong.
    zdamaged[zdamaged.size() / 2] ^= 0x5A;
    zdamaged[zdamaged.size() / 2 + 1] ^= 0x5A;

    const uint32_t Z = NRVEK_MAGIC_ZLIB, G = NRVEK_MAGIC_GZIP;
    uint32_t n = uint32_t(text.size());
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"parent folder name", Build(Z, 1, {{"../evil.txt", 0, n, n, text}})},
        {"name with folders", Build(Z, 1, {{"sub/evil.txt", 0, n, n, text}})},
        {"absolute name", Build(Z, 1, {{"/tmp/evil.txt", 0, n, n, text}})},
        {"backslash name", Build(G, 1, {{"..\\evil.txt", 0, n, n, text}})},
        {"dot-dot name", Build(Z, 1, {{"..", 0, n, n, text}})},
        {"empty name with data", Build(Z, 1, {{"", 0, n, n, text}})},
        {"128-character name", Build(Z, 1, {{std::string(128, 'e'), 0, n, n, text}})},
        {"data cut short", Build(Z, 1, {{"evil.txt", 0, n + 10, n + 10, text}})},
        {"table cut short", Build(Z, 3, {{"evil.txt", 0, n, n, text}})},
        {"negative count", Build(Z, -1, {{"evil.txt", 0, n, n, text}})},
        {"zero count", Build(Z, 0, {})},
        {"shorter than the header", Build(Z, 1, {}).substr(0, 40)},
        {"unknown magic", Build(0x6612FE12, 1, {{"evil.txt", 0, n, n, text}})},
        {"unknown storage flag", Build(Z, 1, {{"evil.txt", 7, n, n, text}})},
        {"zlib data larger than recorded",
         Build(Z, 1, {{"evil.txt", 1, uint32_t(zbig.size()), 99999, zbig}})},
        {"zlib data smaller than recorded",
         Build(Z, 1, {{"evil.txt", 1, uint32_t(zbig.size()), 0xFFFFFFF0u, zbig}})},
        {"zlib data damaged", Build(Z, 1, {{"evil.txt", 1, uint32_t(zdamaged.size()), 100000, zdamaged}})},
        {"zlib stream cut short",
         Build(Z, 1, {{"evil.txt", 1, uint32_t(zbig.size() / 2), 100000, zbig.substr(0, zbig.size() / 2)}})},
        {"gzip data larger than recorded",
         Build(G, 1, {{"evil.txt", 1, uint32_t(gzbig.size()), 1000, gzbig}})},
        {"gzip data smaller than recorded",
         Build(G, 1, {{"evil.txt", 1, uint32_t(gzbig.size()), 100001, gzbig}})},
        {"plain text marked as gzip", Build(G, 1, {{"evil.txt", 1, n, n, text}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears whatever an earlier case may have left, so a failure shows up under its own
        // trace.
        fs::remove_all(dir.file("jobs"));
        // Folders that names with separators would reach if they were used.
        fs::create_directories(dest + "/sub");
        fs::create_directories(dest + "/tmp");
        std::string archive = dir.file("hostile.vek");
        ASSERT_TRUE(WriteFile(archive, c.file));
        EXPECT_FALSE(nrUnVek(archive.c_str(), dest.c_str()));
        EXPECT_STRNE("", nrVekLastError());
        int stop = 0;
        EXPECT_FALSE(nrUnVekEx(archive.c_str(), dest.c_str(), &stop));
        // The extra parentheses are needed because the preprocessor would otherwise split the
        // macro's arguments at the comma inside the braces.
        EXPECT_EQ((std::set<std::string>{"sub", "tmp"}), Files(dest));
        EXPECT_TRUE(Files(dest + "/sub").empty());
        EXPECT_TRUE(Files(dest + "/tmp").empty());
        EXPECT_EQ(std::set<std::string>{"dest"}, Files(dir.file("jobs")));
        // Covers an absolute name used as it stands. If it were joined to the destination instead,
        // the file would show up in dest/tmp, checked above.
        EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
    }
}

TEST(VekTest, HandMadeArchivesOfBothFormsUnpack)
{
    // Archives as another writer of the format would make them: the zlib
    // form with a compressed entry and a zero entry, the gzip form with a
    // file of two gzip members, as gzip readers accept.
    ScratchDir dir("vekhand");
    fs::create_directories(dir.file("out"));
    const std::string a(70000, 'a'), b = "raw bytes";
    std::string za = Zlib(a);
    // The blank entry sits in the middle to show that it is passed over without ending the loop,
    // as b.dat after it must still arrive.
    std::string zlibForm = Build(NRVEK_MAGIC_ZLIB, 3,
                                 {{"a.dat", 1, uint32_t(za.size()), uint32_t(a.size()), za},
                                  {"", 0, 0, 0, ""},
                                  {"b.dat", 0, uint32_t(b.size()), uint32_t(b.size()), b}});
    ASSERT_TRUE(WriteFile(dir.file("z.vek"), zlibForm));
    // The destination is given with a trailing slash here and without one further down, and both
    // must work.
    ASSERT_TRUE(nrUnVek(dir.file("z.vek").c_str(), (dir.file("out") + "/").c_str())) << nrVekLastError();
    EXPECT_TRUE(ReadFile(dir.file("out/a.dat")) == a);
    EXPECT_EQ(b, ReadFile(dir.file("out/b.dat")));
    EXPECT_EQ((std::set<std::string>{"a.dat", "b.dat"}), Files(dir.file("out")));

    std::string two = Gzip(dir, "first half, ") + Gzip(dir, "second half");
    // 23 is the length of both members together, 12 + 11. A reader that stopped after the first
    // member would produce 12 bytes and miss the recorded size.
    std::string gzipForm = Build(NRVEK_MAGIC_GZIP, 1, {{"c.txt", 1, uint32_t(two.size()), 23, two}});
    ASSERT_TRUE(WriteFile(dir.file("g.vek"), gzipForm));
    ASSERT_TRUE(nrUnVek(dir.file("g.vek").c_str(), dir.file("out").c_str())) << nrVekLastError();
    EXPECT_EQ("first half, second half", ReadFile(dir.file("out/c.txt")));

    // The destination folder must already exist, as unpacking does not create it. An empty
    // destination and a missing archive fail too.
    EXPECT_FALSE(nrUnVek(dir.file("g.vek").c_str(), dir.file("missing").c_str()));
    EXPECT_FALSE(nrUnVek(dir.file("g.vek").c_str(), ""));
    EXPECT_FALSE(nrUnVek(dir.file("none.vek").c_str(), dir.file("out").c_str()));
}

// Within bounds: the archive's own records (a ".vek" entry table, a zip
// directory) are measured against them before a file is written; an
// archive past one is refused whole, naming the bound, and leaves nothing.
TEST(VekTest, UnpackingWithinBoundsRefusesWhatTheArchiveRecordsBeyondThem)
{
    ScratchDir dir("vekbound");
    const std::string out = dir.file("out");
    fs::create_directories(out);
    const std::string zeros(16u << 20, '\0');
    const std::string zzeros = Zlib(zeros);
    // The compressed form stays far below the smallest byte limit used here, 1 MiB. A refusal must
    // therefore come from the recorded unpacked size, not from the size of the archive.
    ASSERT_LT(zzeros.size(), 64u * 1024);
    const uint32_t Z = NRVEK_MAGIC_ZLIB;
    std::vector<HandRow> many;
    for (int i = 0; i < 200; ++i)
        many.push_back({"e" + std::to_string(i), 0, 1, 1, "x"});
    // The first entry would fit any of the limits by itself. If sizes were checked one entry at a
    // time while writing, a.txt would be left in the folder.
    ASSERT_TRUE(WriteFile(dir.file("bomb.vek"),
                          Build(Z, 2, {{"a.txt", 0, 3, 3, "abc"}, {"zeros.bin", 1, uint32_t(zzeros.size()), 16u << 20, zzeros}})));
    ASSERT_TRUE(WriteFile(dir.file("many.vek"), Build(Z, 200, many)));
    // The zip form of the same zeros.
    ASSERT_TRUE(WriteFile(dir.file("zeros.bin"), zeros));
    std::vector<char> list = PathList({dir.file("zeros.bin")});
    ASSERT_TRUE(nrVek3(dir.file("bomb.zip").c_str(), list.data(), nullptr)) << nrVekLastError();
    const unsigned long long total = (16ull << 20) + 3;

    // The limits are given as bytes, entries and room, and a zero sets no bound. A limit is
    // inclusive: 200 entries pass at 200 and are refused at 199, and bomb.vek passes when its
    // limit equals its total of 16777219 bytes.
    struct Case {
        const char* archive;
        nrUnVekLimits limits;
        nrUnVekBound bound;   // None: unpacked
        unsigned long long asked;
    } cases[] = {
        {"bomb.vek", {1u << 20, 0, 0}, nrUnVekBound::Bytes, total},
        {"bomb.vek", {0, 0, 1u << 20}, nrUnVekBound::Room, total},
        {"bomb.vek", {total, 2, total}, nrUnVekBound::None, 0},
        {"many.vek", {0, 199, 0}, nrUnVekBound::Entries, 200},
        {"many.vek", {0, 200, 0}, nrUnVekBound::None, 0},
        {"bomb.zip", {1u << 20, 0, 0}, nrUnVekBound::Bytes, 16u << 20},
        {"bomb.zip", {0, 0, 15u << 20}, nrUnVekBound::Room, 16u << 20},
        {"bomb.zip", {16u << 20, 1, 0}, nrUnVekBound::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " " + std::to_string(c.limits.maxBytes) + "/" +
                     std::to_string(c.limits.maxEntries) + "/" + std::to_string(c.limits.room));
        fs::remove_all(out);
        fs::create_directories(out);
        int stop = 0;
        const bool unpacked = nrUnVekWithin(dir.file(c.archive).c_str(), out.c_str(), &stop, c.limits);
        // Checked for the passing rows as well, where it must be back to None although an earlier
        // row was refused.
        EXPECT_EQ(c.bound, nrUnVekRefused().bound);
        if (c.bound == nrUnVekBound::None) {
            EXPECT_TRUE(unpacked) << nrVekLastError();
            EXPECT_FALSE(Files(out).empty());
            continue;
        }
        EXPECT_FALSE(unpacked);
        EXPECT_EQ(c.asked, nrUnVekRefused().asked);
        EXPECT_TRUE(Files(out).empty());
        EXPECT_TRUE(nrUnVekWritten().empty());
        EXPECT_STRNE("", nrVekLastError());
    }
}

// Any failure, not only a bound, leaves nothing: the files unpacked before
// the entry that fails go too (they used to stay).
TEST(VekTest, AnArchiveThatFailsHalfWayLeavesNothing)
{
    // The first entry is valid and the second is a damaged stream of the right length, so the
    // failure comes after unpacking has begun.
    ScratchDir dir("vekhalf");
    const std::string out = dir.file("out");
    fs::create_directories(out);
    std::string zbig = Zlib(std::string(100000, 'z'));
    zbig[zbig.size() / 2] ^= 0x5A;
    zbig[zbig.size() / 2 + 1] ^= 0x5A;
    ASSERT_TRUE(WriteFile(dir.file("half.vek"),
                          Build(NRVEK_MAGIC_ZLIB, 2,
                                {{"first.txt", 0, 5, 5, "first"}, {"second.txt", 1, uint32_t(zbig.size()), 100000, zbig}})));
    EXPECT_FALSE(nrUnVek(dir.file("half.vek").c_str(), out.c_str()));
    // The error text must name the entry that failed.
    EXPECT_NE(std::string(nrVekLastError()).find("second.txt"), std::string::npos) << nrVekLastError();
    EXPECT_TRUE(Files(out).empty());
    EXPECT_TRUE(nrUnVekWritten().empty());
    // Damaged data is a failure but not a limit, so no bound may be reported.
    EXPECT_EQ(nrUnVekBound::None, nrUnVekRefused().bound);
}
