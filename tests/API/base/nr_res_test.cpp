// Message resources: the resource file syntax, lookups and misses, private
// sets and the process manager's lifetime.
#include "nr_api_res.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

namespace {

// Every rule of the file format in one file; the table below says what each
// number ends up with.
const char kResourceFile[] =
    "// comment before everything\n"
    "NOT_YET = 60, // before the enumeration\n"
    "enum MessageText\n"
    "{\n"
    "MSG_A = 5, // First\n"
    "MSG_DUP = 5, // Duplicate\n"
    "MSG_B,\n"
    "MSG_C, // Third\n"
    "   \n"
    "  // indented comment text\n"
    "\n"
    "/ a line starting with a slash is skipped\n"
    "MSG_E = 20, // cut here // not this\n"
    "MSG_F, // keeps /// three slashes\n"
    "MSG_G, // note a=77 inside\n"
    "MSG_H, //\t  leading blanks\n"
    "MSG_I = -3, // negative\n"
    "MSG_J = 30, //   \n"
    "  }\n"
    "MSG_K = 40, // after an indented brace\r\n"
    "MSG_L, // windows line end\r\n"
    "};\n"
    "MSG_M = 50, // after the end\n";

struct Expect {
    int number;
    const char* text;  // null: no text
};
const Expect kExpected[] = {
    {60, nullptr},                     // before "enum": not counted
    {5, "First"},                      // the first text of a number wins
    {6, nullptr},                      // enumerator without comment uses up 6
    {7, "Third"},
    {8, nullptr},                      // indented blank line: an enumerator
    {9, "indented comment text"},      // indented comment: an enumerator with text
    {20, "cut here "},                 // a later "//" ends the text
    {21, "keeps /// three slashes"},   // "///" is kept
    {77, "note a=77 inside"},          // '=' inside the comment gives the number
    {78, "leading blanks"},
    {-3, "negative"},
    {30, nullptr},                     // empty comment: no text
    {31, nullptr},                     // the indented brace is an enumerator
    {40, "after an indented brace"},
    {41, "windows line end"},
    {50, nullptr},                     // after "};"
};

std::string Missing(int n)
{
    return "@#$ missing message: " + std::to_string(n) + " $#@";
}

TEST(Resources, FileSyntaxGivesEachNumberItsText)
{
    qvtest::ScratchDir dir("res");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("m.dat"), kResourceFile));
    nrResourceMgr mgr;
    EXPECT_FALSE(mgr.IsStarted());
    ASSERT_TRUE(mgr.Init(dir.file("m.dat").c_str(), 0));
    EXPECT_TRUE(mgr.IsStarted());
    for (const Expect& e : kExpected) {
        SCOPED_TRACE(e.number);
        EXPECT_EQ(mgr.GetString(e.number), e.text ? std::string(e.text) : Missing(e.number));
    }
    EXPECT_EQ(mgr.GetString(42), Missing(42));
    EXPECT_STREQ(mgr.GetPrivString(1, 5), "@#$$#@");

    // Load order is kept, duplicates included.
    tag_NRRES_STRINGS entry;
    ASSERT_TRUE(mgr.GetEntry(1, &entry));
    EXPECT_EQ(entry.number, 5);
    EXPECT_STREQ(entry.text, "Duplicate");
    EXPECT_EQ(entry.owner, 0);
    EXPECT_FALSE(mgr.GetEntry(mgr.GetCount(), &entry));
}

TEST(Resources, LongLinesArriveInPieces)
{
    qvtest::ScratchDir dir("long");
    // 1100 characters of text: the first 1023 characters of the line are one
    // piece, the rest is a second "line" without '=' or comment.
    const std::string text(1100, 'a');
    ASSERT_TRUE(qvtest::WriteFile(dir.file("l.dat"), "enum X\n{\nA = 1, // " + text + "\nB, // next\n"));
    nrResourceMgr mgr;
    ASSERT_TRUE(mgr.Init(dir.file("l.dat").c_str(), 0));
    EXPECT_EQ(std::string(mgr.GetString(1)), std::string(1023 - 10, 'a'));
    EXPECT_EQ(mgr.GetString(2), Missing(2));  // the tail piece used up 2
    EXPECT_STREQ(mgr.GetString(3), "next");
}

TEST(Resources, UnreadableOrEmptyFiles)
{
    qvtest::ScratchDir dir("bad");
    nrResourceMgr mgr;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mgr.Init(dir.file("none.dat").c_str(), 0));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERR: Unable to open " + dir.file("none.dat") + ": "), std::string::npos) << out;
    EXPECT_FALSE(mgr.IsStarted());

    // No enumeration at all: loaded, but nothing in it.
    ASSERT_TRUE(qvtest::WriteFile(dir.file("plain.dat"), "A = 1, // text\n"));
    EXPECT_TRUE(mgr.Init(dir.file("plain.dat").c_str(), 0));
    EXPECT_FALSE(mgr.IsStarted());
    EXPECT_EQ(mgr.GetString(1), Missing(1));
}

TEST(Resources, EachThreadKeepsItsOwnMissText)
{
    nrResourceMgr mgr;
    const char* mine = mgr.GetString(1);
    std::thread other([&] { EXPECT_EQ(mgr.GetString(2), Missing(2)); });
    other.join();
    EXPECT_EQ(mine, Missing(1));
}

TEST(Resources, PrivateSetsLoadOnceUnderTheirOwnNumbers)
{
    qvtest::ScratchDir dir("plug");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("sys.dat"), "enum X\n{\nA = 1, // system one\n"));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("plugA.dat"), "enum X\n{\nA = 1, // plug A one\nB, // plug A two\n"));
    ASSERT_EQ(::mkdir(dir.file("apps").c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("apps/plugB.dat"), "enum X\n{\nA = 1, // plug B one\n"));

    nrResourceMgr mgr;
    ASSERT_TRUE(mgr.Init(dir.file("sys.dat").c_str(), 0));
    const std::string a = dir.file("plugA.dat");
    EXPECT_EQ(mgr.AddResource(a.c_str()), 1);
    const int count = mgr.GetCount();
    EXPECT_EQ(mgr.AddResource(a.c_str()), 1);  // same name: same set, not loaded again
    EXPECT_EQ(mgr.GetCount(), count);
    EXPECT_EQ(mgr.FindPlug(a.c_str()), 0);

    // A bare name is looked for in the application folders of the owner.
    std::string asked;
    mgr.SetAppFinder([&](const char* path) {
        asked = path;
        return std::string(path).find("plugB") != std::string::npos ? dir.file("apps") : std::string();
    });
    EXPECT_EQ(mgr.AddResource("elsewhere/plugB.dat"), 2);
    EXPECT_EQ(asked, "elsewhere/plugB.dat");
    EXPECT_EQ(mgr.FindPlug("elsewhere/plugB.dat"), 1);
    EXPECT_EQ(mgr.AddResource("nowhere.dat"), 0);
    EXPECT_EQ(mgr.FindPlug("nowhere.dat"), -1);
    EXPECT_EQ(mgr.AddResource(nullptr), 0);
    EXPECT_EQ(mgr.FindPlug("PLUGA.DAT"), -1);

    EXPECT_STREQ(mgr.GetString(1), "system one");
    EXPECT_STREQ(mgr.GetPrivString(1, 1), "plug A one");
    EXPECT_STREQ(mgr.GetPrivString(1, 2), "plug A two");
    EXPECT_STREQ(mgr.GetPrivString(2, 1), "plug B one");
    EXPECT_STREQ(mgr.GetPrivString(2, 2), "@#$$#@");
    EXPECT_EQ(mgr.GetString(2), Missing(2));  // private texts stay private
}

TEST(Resources, TheProcessManagerLivesWhileOwnersAreAttached)
{
    ASSERT_EQ(nrResManager(), nullptr);
    qvtest::ScratchDir dir("owners");
    ASSERT_EQ(::mkdir(dir.file("app").c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("app/p.dat"), "enum X\n{\nA = 1, // found\n"));
    int first = 0, second = 0;
    auto* one = reinterpret_cast<const nrSystemPath*>(&first);
    auto* two = reinterpret_cast<const nrSystemPath*>(&second);

    nrResAttach(one, [](const char*) { return std::string(); });
    nrResourceMgr* mgr = nrResManager();
    ASSERT_NE(mgr, nullptr);
    nrResAttach(two, [&](const char*) { return dir.file("app"); });
    EXPECT_EQ(nrResManager(), mgr);

    // The creator goes first: the remaining owner answers for folders.
    EXPECT_EQ(mgr->AddResource("p.dat"), 0);
    nrResDetach(one);
    ASSERT_EQ(nrResManager(), mgr);
    EXPECT_EQ(mgr->AddResource("q/p.dat"), 1);
    EXPECT_STREQ(mgr->GetPrivString(1, 1), "found");

    nrResDetach(two);
    EXPECT_EQ(nrResManager(), nullptr);
}

}  // namespace
