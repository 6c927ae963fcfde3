// The blocks in work on disk: the file's text read back and what it passes
// by, the writer that replaces the file off the caller's thread, and a
// journal opened again on the file another one left (a manager started
// again).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "g_time.h"
#include "nr_mgr_blocks.h"
#include "test_support.h"

namespace {

tag_GMAC Tag(unsigned char last)
{
    tag_GMAC tag{};
    const unsigned char bytes[8] = {0x02, 0x00, 0x5E, 0x44, 0x55, 0x66, 0x00, last};
    for (int i = 0; i < 8; ++i) tag.mac[i] = bytes[i];
    return tag;
}

tagTASKBLOCK Block(const std::vector<uint32_t>& tasks)
{
    tagTASKBLOCK block{};
    for (uint32_t t : tasks) block.Tasks[block.Count++] = t;
    return block;
}

std::vector<uint32_t> Tasks(const tagTASKBLOCK& block)
{
    return std::vector<uint32_t>(block.Tasks, block.Tasks + block.Count);
}

std::string TagText(unsigned char last)
{
    char text[kMacCondensedSize];
    const tag_GMAC tag = Tag(last);
    gMac2StringCondensed(&tag, text);
    return text;
}

TEST(BlockJournal, TheTextReadsBackAndWhatIsNotAJournalLineIsPassedBy)
{
    MgrBlockJournal::Records records;
    records[TagText(1)] = {7, Block({3, 4, 5})};
    std::vector<uint32_t> full;
    for (uint32_t t = 100; t < 100 + kTaskBlockMax; ++t) full.push_back(t);
    records[TagText(2)] = {0xFFFFFFFEu, Block(full)};
    const std::string text = MgrBlockJournal::Print(records);
    EXPECT_EQ(text.rfind(std::string(kMgrBlockJournalHeader) + "\n" + TagText(1) + " 7 3 3 4 5\n", 0), 0u) << text;
    const MgrBlockJournal::Records back = MgrBlockJournal::Parse(text, nullptr);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.at(TagText(1)).job, 7u);
    EXPECT_EQ(Tasks(back.at(TagText(1)).block), (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(back.at(TagText(2)).job, 0xFFFFFFFEu);
    EXPECT_EQ(Tasks(back.at(TagText(2)).block), full);

    const std::string good = TagText(3) + " 9 2 10 11";
    struct Case {
        const char* name;
        std::string line;
    } cases[] = {
        {"a tag of the wrong length", "0200 9 2 10 11"},
        {"a tag in lower case", "02005e4455660003 9 2 10 11"},
        {"fewer tasks than the count", TagText(3) + " 9 3 10 11"},
        {"more tasks than the count", TagText(3) + " 9 1 10 11"},
        {"a count above a block", TagText(3) + " 9 60 " + std::string(60 * 2, '1')},
        {"no tasks", TagText(3) + " 9 0"},
        {"task 0", TagText(3) + " 9 2 0 11"},
        {"a task past 32 bits", TagText(3) + " 9 2 10 4294967296"},
        {"a job past 32 bits", TagText(3) + " 4294967296 2 10 11"},
        {"a sign", TagText(3) + " 9 2 -10 11"},
        {"nothing but blanks", "   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = std::string(kMgrBlockJournalHeader) + "\n" + c.line + "\n" + good + "\n";
        const MgrBlockJournal::Records read = MgrBlockJournal::Parse(file, nullptr);
        ASSERT_EQ(read.size(), 1u) << "the good line is kept, the other passed by";
        EXPECT_EQ(Tasks(read.at(TagText(3)).block), (std::vector<uint32_t>{10, 11}));
    }
    // A file of another kind gives nothing.
    EXPECT_TRUE(MgrBlockJournal::Parse(good + "\n", nullptr).empty());
    EXPECT_TRUE(MgrBlockJournal::Parse("", nullptr).empty());
}

TEST(BlockJournal, ChangesReachTheFileAndAJournalOpenedAgainFindsThem)
{
    qvtest::ScratchDir dir("blocks");
    const std::string folder = dir.path() + "/";
    const std::string path = folder + kMgrBlockJournalName;
    {
        MgrBlockJournal journal;
        // Noted before the journal is opened: written once it is.
        journal.Set(Tag(1), 5, Block({1, 2}));
        journal.Open(folder, nullptr);
        EXPECT_FALSE(journal.Found());
        ASSERT_TRUE(journal.Flush());
        EXPECT_EQ(qvtest::ReadFile(path), std::string(kMgrBlockJournalHeader) + "\n" + TagText(1) + " 5 2 1 2\n");

        // Many changes, one after the other: the file ends with the last.
        for (uint32_t t = 3; t < 200; ++t) journal.Set(Tag(2), 6, Block({t, t + 1}));
        journal.Set(Tag(3), 6, Block({400}));
        journal.Forget(Tag(1));
        ASSERT_TRUE(journal.Flush());
        EXPECT_EQ(qvtest::ReadFile(path), std::string(kMgrBlockJournalHeader) + "\n" + TagText(2) + " 6 2 199 200\n" +
                                              TagText(3) + " 6 1 400\n");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        // The same block again is no change.
        const uint64_t writes = journal.Writes();
        journal.Set(Tag(3), 6, Block({400}));
        journal.Forget(Tag(9));
        EXPECT_TRUE(journal.Flush());
        EXPECT_EQ(journal.Writes(), writes);
        // Changes noted just before the journal goes are written as it goes.
        journal.Set(Tag(4), 8, Block({8, 9, 10}));
    }

    // A manager started again on the folder.
    MgrBlockJournal again;
    again.Open(folder, nullptr);
    EXPECT_TRUE(again.Found());
    uint32_t job = 0;
    tagTASKBLOCK block{};
    ASSERT_TRUE(again.Find(Tag(4), job, block));
    EXPECT_EQ(job, 8u);
    EXPECT_EQ(Tasks(block), (std::vector<uint32_t>{8, 9, 10}));
    ASSERT_TRUE(again.Find(Tag(2), job, block));
    EXPECT_EQ(Tasks(block), (std::vector<uint32_t>{199, 200}));
    EXPECT_FALSE(again.Find(Tag(1), job, block));
    // What it found stays in the file until the servers' records change it.
    again.Forget(Tag(2));
    ASSERT_TRUE(again.Flush());
    EXPECT_EQ(qvtest::ReadFile(path), std::string(kMgrBlockJournalHeader) + "\n" + TagText(3) + " 6 1 400\n" +
                                          TagText(4) + " 8 3 8 9 10\n");
}

TEST(BlockJournal, AFileThatCannotBeWrittenIsReported)
{
    qvtest::ScratchDir dir("blocks");
    MgrBlockJournal closed;
    closed.Set(Tag(1), 1, Block({1}));
    EXPECT_FALSE(closed.Flush()) << "a journal never opened writes nothing";

    MgrBlockJournal journal;
    journal.Open(dir.path() + "/missing/", nullptr);
    journal.Set(Tag(1), 1, Block({1}));
    EXPECT_FALSE(journal.Flush());
    // It tries again with the next change, and reports that one.
    ASSERT_EQ(::mkdir((dir.path() + "/missing").c_str(), 0755), 0);
    journal.Set(Tag(1), 1, Block({2}));
    EXPECT_TRUE(journal.Flush());
    EXPECT_NE(qvtest::ReadFile(dir.path() + "/missing/" + kMgrBlockJournalName).find(TagText(1) + " 1 1 2\n"),
              std::string::npos);
}

}  // namespace
