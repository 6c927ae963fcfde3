// INI files: a read, change and write round trip that keeps comments and
// order, merged sections, the merge and keep-existing flags, CRLF files,
// over-long lines, each warning with its line number, the getter table, and
// the atomic write (mode kept, a full disk leaves the old file whole).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoConfigFileReader.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// Exercises CoConfigFileReader end to end: a test writes text into a scratch folder, parses it by
// constructing a reader or calling read(), and then compares getters, toText() or the rewritten
// file with exact strings. Expected texts are spelled out byte for byte, so a change in spacing,
// section order or comment placement shows up as a failure. Syntax warnings are collected by a
// MsgCapture that has to exist before the reader, as parsing happens in the constructor. The tests
// share no state beyond this constant, which is the input of the round trip alone.
const char* const kConfig =
    "# media-access daemon\n"
    "  ; written by hand   \n"
    "\n"
    "[server]\n"
    "port = 7010\n"
    "# the spool\n"
    "spool=/var/spool/q   \n"
    "[queues]\n"
    "admins =  alice,bob\n"
    "\n"
    "[server]\n"
    "timeout= 30\n"
    "# left at the end\n";

TEST(CoConfigFileReader, RoundTripKeepsCommentsAndOrder) {
    qvtest::ScratchDir dir("ini");
    const std::string path = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path, kConfig));
    // An explicit mode makes the later mode check independent of the umask the test runs under.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    CoConfigFileReader ini(path.c_str());
    ASSERT_EQ(ini.getStatus(), 0);
    EXPECT_EQ(ini.getString("server", "port", ""), "7010");
    EXPECT_EQ(ini.getString("server", "spool", ""), "/var/spool/q");
    EXPECT_EQ(ini.getString("queues", "admins", ""), "alice,bob");
    // The timeout stands under the second [server] header, so finding it next to port shows that
    // both blocks became one section.
    EXPECT_EQ(ini.getInt("server", "timeout", 0), 30);

    ini.setInt("server", "port", 7011);
    // The last argument is comment text placed on the lines above the key; it brings its own
    // comment sign and line feed.
    ini.setString("queues", "admins", "alice,bob,carol", "# administrators\n");
    // Neither the section nor the key exists yet: setting a value creates both, and the new
    // section goes behind the ones that were read.
    ini.setBool("logging", "verbose", true, nullptr);
    ASSERT_EQ(ini.write(path.c_str()), 0);

    // Spaces around names, values and comment lines are gone. Blank lines count as comment text,
    // so the one ahead of the second [server] header moves up to the merged section, while text
    // after the last key stays at the end of the file, even behind the newly added [logging].
    EXPECT_EQ(qvtest::ReadFile(path),
              "# media-access daemon\n"
              "; written by hand\n"
              "\n"
              "\n"  // the blank line before the second [server] header
              "[server]\n"
              "port=7011\n"
              "# the spool\n"
              "spool=/var/spool/q\n"
              "timeout=30\n"
              "[queues]\n"
              "# administrators\n"
              "admins=alice,bob,carol\n"
              "[logging]\n"
              "verbose=1\n"
              "# left at the end\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 keeps the permission bits with set-id and sticky bits and drops the file
    // type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string listing;
    // The -A option lists dot files too, so a hidden temporary file would be seen.
    qvtest::RunCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "vennicd.cfg\n") << "no temporary file stays behind";

    // What was written reads back the same and writes back unchanged.
    CoConfigFileReader again(path.c_str());
    EXPECT_EQ(again.toText(), ini.toText());
}

TEST(CoConfigFileReader, OnlyComments) {
    qvtest::ScratchDir dir("comments");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("c"), "# one\n;two\n\n"));
    CoConfigFileReader ini(dir.file("c").c_str());
    // With no section or key to attach to, the whole text is kept as the trailing comment and
    // comes back unchanged.
    EXPECT_EQ(ini.toText(), "# one\n;two\n\n");
}

TEST(CoConfigFileReader, HeadersAndMalformedLinesWithLineNumbers) {
    qvtest::ScratchDir dir("syntax");
    const std::string path = dir.file("bad.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path,
                                  "# before any section\n"  // 1
                                  "orphan=1\n"              // 2
                                  "[abc\n"                  // 3
                                  "noequals\n"              // 4
                                  "= novalue\n"             // 5
                                  "empty=\n"                // 6
                                  "[ spaced name ]\n"       // 7
                                  "k=v\n"                   // 8
                                  "[]\n"                    // 9
                                  "e=1\n"));                // 10
    vtest::MsgCapture log;
    CoConfigFileReader ini(path.c_str());
    EXPECT_EQ(log.count("Invalid syntax: Not in section. Ignoring line 2 of '" + path + "'"), 1) << log.all();
    EXPECT_EQ(log.count("Invalid syntax: No variable value. Ignoring line 4 of '" + path + "'"), 1);
    EXPECT_EQ(log.count("Invalid syntax: No variable name. Ignoring line 5 of '" + path + "'"), 1);
    // A header's name is the text between its first and last character, so "[abc" opens section
    // "ab". The key with nothing after the equals sign is present with an empty value, and
    // therefore the default is not used.
    EXPECT_TRUE(ini.hasKey("ab", "empty"));
    EXPECT_EQ(ini.getString("ab", "empty", "default"), "");
    // Spaces inside the brackets belong to the section name, unlike those around keys and values.
    EXPECT_EQ(ini.getString(" spaced name ", "k", ""), "v");
    // The header "[]" opens a section whose name is the empty string; it is a real section, so its
    // key is not reported as an orphan.
    EXPECT_EQ(ini.getString("", "e", ""), "1");
    // The comment before the dropped key attaches to the next section.
    EXPECT_EQ(ini.toText().substr(0, 26), "# before any section\n[ab]\n");
}

TEST(CoConfigFileReader, MergeAndKeepExistingFlags) {
    qvtest::ScratchDir dir("flags");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("a"), "[s]\nk=first\nk=second\nonly=a\n"));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("b"), "[t]\nx=1\n[s]\nk=fromb\n"));

    CoConfigFileReader last(dir.file("a").c_str());
    // Within one file the last of two equal keys wins by default; READ_KEEP_EXISTING turns that
    // round, so the first one stays.
    EXPECT_EQ(last.getString("s", "k", ""), "second");
    CoConfigFileReader keep;
    ASSERT_EQ(keep.read(dir.file("a").c_str(), CoConfigFileReader::READ_KEEP_EXISTING), 0);
    EXPECT_EQ(keep.getString("s", "k", ""), "first");

    CoConfigFileReader merged(dir.file("a").c_str());
    ASSERT_EQ(merged.read(dir.file("b").c_str(), CoConfigFileReader::READ_MERGE), 0);
    EXPECT_EQ(merged.getString("s", "k", ""), "fromb");
    EXPECT_EQ(merged.getString("s", "only", ""), "a");
    // A merged key keeps its old place and only its value changes. Section [s] stays ahead of [t],
    // although the second file lists [t] first.
    EXPECT_EQ(merged.toText(), "[s]\nk=fromb\nonly=a\n[t]\nx=1\n");

    CoConfigFileReader both(dir.file("a").c_str());
    ASSERT_EQ(both.read(dir.file("b").c_str(), CoConfigFileReader::READ_MERGE | CoConfigFileReader::READ_KEEP_EXISTING), 0);
    // Combining the flags adds what is new, here [t], and leaves k at "second", the value the
    // first file ended with.
    EXPECT_EQ(both.getString("s", "k", ""), "second");
    EXPECT_EQ(both.getString("t", "x", ""), "1");

    // Without merge the reader starts over.
    CoConfigFileReader fresh(dir.file("a").c_str());
    ASSERT_EQ(fresh.read(dir.file("b").c_str()), 0);
    EXPECT_FALSE(fresh.hasKey("s", "only"));

    CoConfigFileReader missing(dir.file("missing").c_str());
    // A failed open is kept as an errno value in the status; the object stays usable and the
    // getters answer with their defaults.
    EXPECT_EQ(missing.getStatus(), ENOENT);
    EXPECT_EQ(missing.getInt("s", "k", 5), 5);
    // A null path is accepted as nothing to read and reports success, even on a reader whose
    // earlier read failed.
    EXPECT_EQ(missing.read(nullptr), 0);
}

TEST(CoConfigFileReader, CrLfFilesReadTheSameKeys) {
    qvtest::ScratchDir dir("crlf");
    const std::string path = dir.file("w.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path, "[s]\r\na = 1\r\nnoeq\r\nb=2\r\n"));
    vtest::MsgCapture log;
    CoConfigFileReader ini(path.c_str());
    EXPECT_EQ(ini.getString("s", "a", ""), "1");
    EXPECT_EQ(ini.getString("s", "b", ""), "2");
    // Every line feed ends an empty line, so lines count twice.
    EXPECT_EQ(log.count("No variable value. Ignoring line 5 of"), 1) << log.all();
    // The empty lines are kept as comment text. Two of them stand before b: one follows a, the
    // other follows the rejected line noeq.
    EXPECT_EQ(ini.toText(), "[s]\n\na=1\n\n\nb=2\n\n");
}

TEST(CoConfigFileReader, LongLineIsCutInTwo) {
    qvtest::ScratchDir dir("long");
    // Together with "k=" the line is exactly 3000 characters long.
    const std::string value(3000 - 2, 'v');
    ASSERT_TRUE(qvtest::WriteFile(dir.file("l"), "[s]\nk=" + value + "\n"));
    vtest::MsgCapture log;
    CoConfigFileReader ini(dir.file("l").c_str());
    // One read takes at most 2047 characters. Two of them are "k=", which leaves 2045 for the
    // value; the remaining 3000 - 2047 = 953 hold no equals sign and are rejected as a line of
    // their own.
    EXPECT_EQ(ini.getString("s", "k", "").size(), 2047u - 2u);
    EXPECT_EQ(log.count("No variable value. Ignoring line 3 of"), 1) << "the 953 characters left are line 3";
}

TEST(CoConfigFileReader, GetterTable) {
    qvtest::ScratchDir dir("getters");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("g"),
                                  "[g]\nt=true\nf=false\nTRUE=TRUE\nyes=Yes\non=ON\none=1\nno=no\n"
                                  "u=12x\nx=x\nneg=-4\nflt=2.5\nint=12abc\nnodigits=abc\n"));
    CoConfigFileReader ini(dir.file("g").c_str());
    struct BoolCase {
        const char* key;
        bool value;
    } bools[] = {{"t", true}, {"f", false}, {"TRUE", true}, {"yes", true}, {"on", true}, {"one", true}, {"no", false}};
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.key);
        // Both the variable and the default start as the opposite of the expected value, so a
        // getter that leaves the output alone or falls back to the default fails.
        bool out = !c.value;
        EXPECT_TRUE(ini.getBool("g", c.key, out, !c.value));
        EXPECT_EQ(out, c.value);
    }
    bool b = false;
    // The return value tells whether the key was found; the output receives the default in either
    // case, which is why b starts as false here.
    EXPECT_FALSE(ini.getBool("g", "absent", b, true));
    EXPECT_TRUE(b);

    unsigned u = 0;
    // Parsing stops at the first character that is no digit, so "12x" gives 12. With no digit at
    // all, getUnsigned reports failure and hands out the default.
    EXPECT_TRUE(ini.getUnsigned("g", "u", u, 7));
    EXPECT_EQ(u, 12u);
    EXPECT_FALSE(ini.getUnsigned("g", "x", u, 7));
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(ini.getInt("g", "int", 0), 12);
    // getInt differs from getUnsigned here: a present value without digits reads as 0, and the
    // default 9 is used for an absent key alone.
    EXPECT_EQ(ini.getInt("g", "nodigits", 9), 0);
    EXPECT_EQ(ini.getInt("g", "neg", 0), -4);
    EXPECT_EQ(ini.getInt("g", "absent", 9), 9);
    EXPECT_FLOAT_EQ(ini.getFloat("g", "flt", 0.f), 2.5f);
    EXPECT_FLOAT_EQ(ini.getFloat("nosection", "flt", 1.5f), 1.5f);
    std::string s;
    // A null default is allowed and yields an empty string.
    EXPECT_FALSE(ini.getString("g", "absent", s, nullptr));
    EXPECT_EQ(s, "");

    CoConfigFileReader w;
    w.setFloat("s", "f", 1.5f);
    w.setBool("s", "b", false);
    w.setInt("s", "i", -3);
    w.setString("s", "t", "text", "; note\n");
    // Floats are written with six decimals and booleans as 0 or 1. Keys appear in the order they
    // were set.
    EXPECT_EQ(w.toText(), "[s]\nf=1.500000\nb=0\ni=-3\n; note\nt=text\n");
}

TEST(CoConfigFileReader, FullDiskLeavesTheOldFileWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    qvtest::ScratchDir dir("inifull");
    const std::string mnt = dir.file("small");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    if (::mount("qvsmall", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Declared after dir, so it is destroyed first and the mount is gone before the scratch
    // folder's destructor runs. It also works when an ASSERT leaves the test early.
    struct Unmount {
        std::string p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string path = mnt + "/vennic.cfg";
    ASSERT_TRUE(qvtest::WriteFile(path, "[s]\nk=old\n"));
    CoConfigFileReader ini(path.c_str());
    // 200000 bytes cannot fit into the 64 KiB file system, so the write has to run out of space.
    ini.setString("s", "big", std::string(200000, 'b').c_str());
    EXPECT_EQ(ini.write(path.c_str()), ENOSPC);
    EXPECT_EQ(qvtest::ReadFile(path), "[s]\nk=old\n");
    std::string listing;
    qvtest::RunCommand("ls -A '" + mnt + "'", &listing);
    // A partly written temporary file would show up here as a second name.
    EXPECT_EQ(listing, "vennic.cfg\n");
    EXPECT_EQ(ini.write((mnt + "/no/such/dir/x.cfg").c_str()), ENOENT);
}

}  // namespace
