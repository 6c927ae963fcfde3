// Sectioned key-value files: the written forms, typed read-back, sections,
// exact key lookup and lines that do not follow the format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nr_api_log.h"
#include "nr_file.h"
#include "test_support.h"

namespace {

// Collects what GlobalLog sends while the process has no log of its own.
class LogCapture : public nrSysLogCB {
public:
    // Registration lasts exactly as long as the object, so the logger is not left with a pointer
    // to a destroyed callback. The destructor sets null, not the callback that was set before, so
    // captures cannot be nested.
    LogCapture() { QV_SetDefaultLoggerCB(this); }
    ~LogCapture() override { QV_SetDefaultLoggerCB(nullptr); }
    int Message(unsigned int level, char* text) override
    {
        lines.push_back(std::to_string(level) + " " + text);
        return 0;
    }
    void ShutDown() override {}
    std::vector<std::string> lines;
};

class KvFileTest : public ::testing::Test {
protected:
    qvtest::ScratchDir dir{"kv"};
    std::string path = dir.file("pairs.conf");

    // Opens a file with the given content for reading.
    void Open(nrFileVPairs& f, const std::string& content)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on, with f not opened.
        ASSERT_TRUE(qvtest::WriteFile(path, content));
        ASSERT_TRUE(f.OpenRead(path.c_str()));
    }
};

TEST_F(KvFileTest, WritesHeadersAndEveryValueForm)
{
    tag_GTIME t{2016, 3, 6, 5, 14, 7, 9, 45};
    {
        nrFileVPairs f;
        ASSERT_TRUE(f.OpenWrite(path.c_str()));
        EXPECT_TRUE(f.WriteHeader("Paths"));
        EXPECT_TRUE(f.WritePair("RootPath", "C:\\q\\"));
        EXPECT_TRUE(f.WritePair("U", 4000000000u));
        EXPECT_TRUE(f.WritePair("I", -17));
        EXPECT_TRUE(f.WritePair("B1", true));
        EXPECT_TRUE(f.WritePair("B0", false));
        EXPECT_TRUE(f.WritePair("S", static_cast<short>(-5)));
        // Zero-padded to 18 characters with nine decimals: 1.5 gives 00000001.500000000.
        EXPECT_TRUE(f.WritePair("F", 1.5f));
        EXPECT_TRUE(f.WritePair("T", &t));
        EXPECT_TRUE(f.WritePairHex("H", 0xBEEFu));
        EXPECT_TRUE(f.Write("# a comment"));
        // A value with a line end must not forge a line of its own.
        EXPECT_TRUE(f.WritePair("Multi", "one\n[Other]\nKey=x"));
        // Nothing written for these.
        EXPECT_TRUE(f.WritePair("Empty", ""));
        // Null text fails, while the empty text above succeeds although it adds no line either.
        // The casts pick the overload, which a bare null pointer would leave ambiguous.
        EXPECT_FALSE(f.WritePair("Null", static_cast<const char*>(nullptr)));
        EXPECT_FALSE(f.WritePair("", 1));
        EXPECT_FALSE(f.WritePair(nullptr, 1));
        EXPECT_FALSE(f.WritePair("T0", static_cast<const tag_GTIME*>(nullptr)));
        EXPECT_FALSE(f.WriteHeader(""));
        f.Close();
    }
    // A header makes three lines, its name between two lines of a lone #. The value of Multi ends
    // at its first line end, and Empty has no line at all.
    EXPECT_EQ(qvtest::ReadFile(path),
              "#\n[Paths]\n#\n"
              "RootPath=C:/q/\n"
              "U=4000000000\n"
              "I=-17\n"
              "B1=1\n"
              "B0=0\n"
              "S=-5\n"
              "F=00000001.500000000\n"
              "T=2016 3 6 5 14 7 9 45\n"
              "H=0000BEEF\n"
              "# a comment\n"
              "Multi=one\n");
}

TEST_F(KvFileTest, TypedValuesReadBackAcrossSections)
{
    tag_GTIME t{2021, 12, 5, 31, 23, 59, 60, 999};
    {
        nrFileVPairs f;
        ASSERT_TRUE(f.OpenWrite(path.c_str()));
        f.WriteHeader("First");
        f.WritePair("Text", "/srv/q/Network/");
        f.WritePair("Count", 7u);
        f.WriteHeader("Second");
        // Same key as in First but another value, so a read from the wrong section shows: 7 there,
        // 4294967295 here.
        f.WritePair("Count", 4294967295u);
        f.WritePair("Signed", -2147483647 - 1);
        f.WritePair("Flag", true);
        f.WritePair("Small", static_cast<short>(-32768));
        f.WritePair("Ratio", 0.25f);
        f.WritePair("When", &t);
        f.WritePairHex("Mask", 0xDEADBEEFu);
        f.Close();
    }
    nrFileVPairs f;
    ASSERT_TRUE(f.OpenRead(path.c_str()));
    // Read out of order: each read finds its section again.
    unsigned int u = 0;
    EXPECT_TRUE(f.ReadPair("Second", "Count", &u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_TRUE(f.ReadPair("First", "Count", &u));
    EXPECT_EQ(u, 7u);
    char text[256];
    EXPECT_TRUE(f.ReadPair("First", "Text", text, sizeof text));
    EXPECT_STREQ(text, "/srv/q/Network/");
    int i = 0;
    EXPECT_TRUE(f.ReadPair("Second", "Signed", &i));
    EXPECT_EQ(i, -2147483647 - 1);
    bool b = false;
    EXPECT_TRUE(f.ReadPair("Second", "Flag", &b));
    EXPECT_TRUE(b);
    short s = 0;
    EXPECT_TRUE(f.ReadPair("Second", "Small", &s));
    EXPECT_EQ(s, -32768);
    float r = 0;
    EXPECT_TRUE(f.ReadPair("Second", "Ratio", &r));
    EXPECT_FLOAT_EQ(r, 0.25f);
    tag_GTIME back{};
    EXPECT_TRUE(f.ReadPair("Second", "When", &back));
    EXPECT_EQ(memcmp(&back, &t, sizeof t), 0);
    unsigned int h = 0;
    EXPECT_TRUE(f.ReadPairHex("Second", "Mask", &h));
    EXPECT_EQ(h, 0xDEADBEEFu);

    // A key of another section is not found, nor is a missing one.
    EXPECT_FALSE(f.ReadPair("First", "Signed", &i));
    EXPECT_FALSE(f.ReadPair("Third", "Count", &u));
    EXPECT_FALSE(f.ReadPair("First", "Count", static_cast<unsigned int*>(nullptr)));
}

// A key matches the text before '=' exactly (blanks and tabs around it
// trimmed), never a part of a longer key or of a value.
TEST_F(KvFileTest, KeyLookupIsExact)
{
    struct Case {
        const char* body;      // lines after "[S]"
        const char* key;
        const char* expected;  // null: not found
    };
    // A line without '=' is passed over: for "Path" followed by "Path=/later" the result is
    // /later. The next header ends the search, so Path under [T] is not found in [S]. Only the
    // first '=' splits, which leaves a=b as a value, and an empty value is returned as empty text,
    // not as null.
    const Case cases[] = {
        {"RootPath=/q\nPath=/p\n", "Path", "/p"},
        {"Other=Path\nPathX=/x\n", "Path", nullptr},
        {"  Path\t=  /p\n", "Path", "/p"},
        {"path=/lower\n", "Path", nullptr},
        {"Path\nPath=/later\n", "Path", "/later"},
        {"#Path=/comment\n\r\n\nPath=/real\n", "Path", "/real"},
        {"Path=\n", "Path", ""},
        {"Path=a=b\n", "Path", "a=b"},
        {"A=1\n[T]\nPath=/t\n", "Path", nullptr},
        {"Root Path=/spaced\n", "Root Path", "/spaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("body: ") + c.body + " key: " + c.key);
        nrFileVPairs f;
        Open(f, std::string("#\n[S]\n#\n") + c.body);
        const char* v = f.LocateValue("S", c.key, true);
        if (!c.expected) {
            // The streamed v is evaluated only when the check fails, so a null v is never printed.
            EXPECT_EQ(v, nullptr) << v;
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_STREQ(v, c.expected);
        }
    }
}

TEST_F(KvFileTest, SectionsAreFoundByTheirHeaderLine)
{
    nrFileVPairs f;
    // Section A holds a decoy: were [B] inside the Dir value taken for the header, the next K line
    // would be K=a and the lookups in B would return a instead of b.
    Open(f,
         "#\n[A]\n#\nDir=/data/[B]/x\nK=a\n"
         "#\n[B]\n#\nK=b\n");
    char v[64];
    // With or without brackets.
    EXPECT_TRUE(f.ReadPair("[B]", "K", v, sizeof v));
    EXPECT_STREQ(v, "b");
    EXPECT_TRUE(f.ReadPair("B", "K", v, sizeof v));
    EXPECT_STREQ(v, "b");
    // The name inside a value is no header.
    ASSERT_TRUE(f.LocateSection("B"));
    EXPECT_STREQ(f.GetLine(), "K=b");  // comment lines are passed over
    EXPECT_EQ(f.GetLine(), nullptr);
    EXPECT_FALSE(f.LocateSection("C"));
    EXPECT_FALSE(f.LocateSection(""));
    EXPECT_FALSE(f.LocateSection(nullptr));
    // Successive lookups without locating go on from the current position.
    ASSERT_TRUE(f.LocateSection("A"));
    EXPECT_STREQ(f.LocateValue("A", "K", false), "a");
    // The first call consumed K=a. The search goes on behind it and gives up at the header [B], so
    // the K=b further down does not answer for A.
    EXPECT_EQ(f.LocateValue("A", "K", false), nullptr);
}

// The readers return whether the key was found, not whether its value converted. A number or flag
// that does not convert keeps what the caller had, so callers must set a default first; the checks
// start from distinctive values to show it.
TEST_F(KvFileTest, MalformedValuesAndForeignLineEnds)
{
    nrFileVPairs f;
    Open(f,
         "#\r\n[S]\r\n#\r\n"
         "Num=abc\r\n"
         "Lead=42xyz\r\n"
         "Time=2016 3\r\n"
         "Text=/a/b\r\n"
         "Crlf=17\r\n");
    unsigned int u = 99;
    EXPECT_TRUE(f.ReadPair("S", "Num", &u));  // found, does not convert
    EXPECT_EQ(u, 99u);
    int i = -1;
    EXPECT_TRUE(f.ReadPair("S", "Num", &i));
    EXPECT_EQ(i, -1);
    float fl = 2.0f;
    EXPECT_TRUE(f.ReadPair("S", "Num", &fl));
    EXPECT_EQ(fl, 2.0f);
    bool b = true;
    EXPECT_TRUE(f.ReadPair("S", "Num", &b));
    EXPECT_TRUE(b);
    short s = 3;
    EXPECT_TRUE(f.ReadPair("S", "Num", &s));
    EXPECT_EQ(s, 3);
    unsigned int h = 5;
    // Text is used here because abc is a valid hex number, while /a/b fails at its first
    // character.
    EXPECT_TRUE(f.ReadPairHex("S", "Text", &h));
    EXPECT_EQ(h, 5u);
    EXPECT_TRUE(f.ReadPair("S", "Lead", &i));  // trailing text ignored
    EXPECT_EQ(i, 42);
    tag_GTIME t;
    // Filled with ones so that the zeroing shows: a time of two numbers out of eight clears the
    // target, unlike the single values above, which keep theirs.
    memset(&t, 0xFF, sizeof t);
    EXPECT_TRUE(f.ReadPair("S", "Time", &t));  // incomplete: zeroed
    tag_GTIME zero{};
    EXPECT_EQ(memcmp(&t, &zero, sizeof t), 0);
    char text[8];
    EXPECT_TRUE(f.ReadPair("S", "Text", text, sizeof text));
    EXPECT_STREQ(text, "/a/b");  // no carriage return
    EXPECT_TRUE(f.ReadPair("S", "Crlf", &i));
    EXPECT_EQ(i, 17);
    // Four bytes hold three characters and the terminating null, so /a/b is cut to /a/; the read
    // still returns true.
    char small[4];
    EXPECT_TRUE(f.ReadPair("S", "Text", small, sizeof small));
    EXPECT_STREQ(small, "/a/");  // cut to the buffer
}

TEST_F(KvFileTest, LongLinesArriveInPieces)
{
    std::string longLine(1500, 'x');
    nrFileVPairs f;
    Open(f, "#comment\n" + longLine + "\nend\n");
    // The comment line is skipped. The 1500 characters come as 1023 and then 477, with no mark
    // that the second piece continues the first, so a caller sees two lines.
    const char* first = f.GetLine();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(strlen(first), 1023u);
    const char* second = f.GetLine();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(strlen(second), 1500u - 1023u);
    char buf[3];
    // With a caller's buffer the cut is final: three bytes take en, and the d left over is not
    // returned by the next call.
    EXPECT_STREQ(f.GetLine(buf, sizeof buf), "en");
    EXPECT_EQ(f.GetLine(), nullptr);
}

TEST_F(KvFileTest, LineHelpers)
{
    char line[] = "  first\tsecond third\r\n";
    EXPECT_STREQ(nrFileVPairs::FirstNonblank(line, false), "first\tsecond third\r\n");
    // Only a space counts as blank here, not a tab: first and second, joined by a tab, are passed
    // as one word.
    EXPECT_STREQ(nrFileVPairs::FirstBlank(line + 2), " third\r\n");
    EXPECT_STREQ(nrFileVPairs::NextValue(line + 2), "third\r\n");
    char ws[] = " \t\r\nx";
    EXPECT_STREQ(nrFileVPairs::FirstNonblank(ws, true), "x");
    EXPECT_STREQ(nrFileVPairs::FirstNonblank(ws, false), "\t\r\nx");
    char out[64];
    char name[] = "   /opt/q/file name.txt\r\nrest";
    // Leading blanks are dropped, the blank inside the name stays, and copying stops at the line
    // end, so rest is not taken.
    EXPECT_TRUE(nrFileVPairs::ReadFilename(name, out, sizeof out));
    EXPECT_STREQ(out, "/opt/q/file name.txt");
}

TEST_F(KvFileTest, OpenFailuresAreLoggedAndReported)
{
    LogCapture log;
    nrFileVPairs f;
    std::string missing = dir.file("no/such/file");
    EXPECT_FALSE(f.OpenRead(missing.c_str()));
    EXPECT_FALSE(f.OpenWrite(missing.c_str()));
    EXPECT_FALSE(f.OpenRead(""));
    EXPECT_FALSE(f.OpenWrite(nullptr));
    EXPECT_FALSE(f.IsOpen());
    // Four opens failed but two lines were logged: an empty or null path is refused without a
    // message.
    ASSERT_EQ(log.lines.size(), 2u);
    for (const std::string& line : log.lines) {
        EXPECT_EQ(line.rfind("1 Failed to open " + missing + ": ", 0), 0u) << line;
        EXPECT_NE(line.find("(2)."), std::string::npos) << line;
    }
    // Reading and writing without a file fail without crashing.
    EXPECT_FALSE(f.WritePair("K", 1));
    EXPECT_EQ(f.LocateValue("S", "K"), nullptr);
    EXPECT_EQ(f.GetLine(), nullptr);
}

}  // namespace
