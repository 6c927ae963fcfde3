// The blocks in work on disk: the file's text read back (both versions,
// later lines over earlier ones, lines that forget, what is passed by),
// each change in the file once it is noted, the compaction that keeps every
// record and every line appended while it runs, a change the file cannot
// take refused, and a journal opened again on the file another one left (a
// manager started again).
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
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

// What the file says now, server by server: its tasks, job first.
using Named = std::map<std::string, std::vector<uint32_t>>;
Named OnDisk(const std::string& path)
{
    Named named;
    for (const auto& [server, record] : MgrBlockJournal::Parse(qvtest::ReadFile(path), nullptr)) {
        std::vector<uint32_t> row{record.job};
        for (uint32_t t : Tasks(record.block)) row.push_back(t);
        named[server] = row;
    }
    return named;
}

const std::string kV1 = std::string(kMgrBlockJournalHeaderV1) + "\n";
const std::string kV2 = std::string(kMgrBlockJournalHeader) + "\n";

TEST(BlockJournal, TheTextReadsBackAndWhatIsNotAJournalLineIsPassedBy)
{
    MgrBlockJournal::Records records;
    records[TagText(1)] = {7, Block({3, 4, 5})};
    std::vector<uint32_t> full;
    for (uint32_t t = 100; t < 100 + kTaskBlockMax; ++t) full.push_back(t);
    records[TagText(2)] = {0xFFFFFFFEu, Block(full)};
    const std::string text = MgrBlockJournal::Print(records);
    EXPECT_EQ(text.rfind(kV2 + TagText(1) + " 7 3 3 4 5\n", 0), 0u) << text;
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
        {"task 0", TagText(3) + " 9 2 0 11"},
        {"a task past 32 bits", TagText(3) + " 9 2 10 4294967296"},
        {"a job past 32 bits", TagText(3) + " 4294967296 2 10 11"},
        {"a sign", TagText(3) + " 9 2 -10 11"},
        {"nothing but blanks", "   "},
        {"a forget with tasks after it", TagText(3) + " 9 0 10"},
        {"a forget of a tag in lower case", "02005e4455660003 9 0"},
    };
    for (const std::string& header : {kV1, kV2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(header + c.name);
            const std::string file = header + good + "\n" + c.line + "\n";
            const MgrBlockJournal::Records read = MgrBlockJournal::Parse(file, nullptr);
            ASSERT_EQ(read.size(), 1u) << "the good line is kept, the other passed by";
            EXPECT_EQ(Tasks(read.at(TagText(3)).block), (std::vector<uint32_t>{10, 11}));
        }
    }
    // A file of another kind gives nothing.
    EXPECT_TRUE(MgrBlockJournal::Parse(good + "\n", nullptr).empty());
    EXPECT_TRUE(MgrBlockJournal::Parse("QV-BLOCKS-IN-WORK 3\n" + good + "\n", nullptr).empty());
    EXPECT_TRUE(MgrBlockJournal::Parse("", nullptr).empty());
}

// Version 2 is a log of changes: the last line of a server wins, a count of
// 0 forgets its block, and a last line without its end (an append cut
// short) is passed by, also when what is there would read. Version 1 was
// written whole: one line a server, none that forgets.
TEST(BlockJournal, LaterLinesWinForgetLinesForgetAndATornLastLineIsPassedBy)
{
    const std::string a = TagText(1), b = TagText(2), c = TagText(3);
    struct Case {
        const char* name;
        std::string text;
        Named expected;
    } cases[] = {
        {"later lines win", kV2 + a + " 5 2 1 2\n" + b + " 5 1 3\n" + a + " 6 3 7 8 9\n",
         {{a, {6, 7, 8, 9}}, {b, {5, 3}}}},
        {"a forget", kV2 + a + " 5 2 1 2\n" + b + " 5 1 3\n" + a + " 0 0\n", {{b, {5, 3}}}},
        {"a block after a forget", kV2 + a + " 5 2 1 2\n" + a + " 0 0\n" + a + " 5 1 4\n", {{a, {5, 4}}}},
        {"a forget of a server without a block", kV2 + c + " 0 0\n" + b + " 5 1 3\n", {{b, {5, 3}}}},
        {"a torn last line that would read", kV2 + a + " 5 2 1 2\n" + a + " 5 2 1 3", {{a, {5, 1, 2}}}},
        {"a torn forget", kV2 + a + " 5 2 1 2\n" + a + " 0 0", {{a, {5, 1, 2}}}},
        {"a piece of a line inside", kV2 + a + " 5 2 1 2\n" + b + " 5 3 4\n" + b + " 5 1 9\n",
         {{a, {5, 1, 2}}, {b, {5, 9}}}},
        {"a file of version 1", kV1 + a + " 5 2 1 2\n" + b + " 6 1 3\n", {{a, {5, 1, 2}}, {b, {6, 3}}}},
        {"version 1 has no forget", kV1 + a + " 5 2 1 2\n" + a + " 0 0\n", {{a, {5, 1, 2}}}},
        {"only the header", kV2, {}},
        {"a header without its end", std::string(kMgrBlockJournalHeader), {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Named read;
        for (const auto& [server, record] : MgrBlockJournal::Parse(k.text, nullptr)) {
            std::vector<uint32_t> row{record.job};
            for (uint32_t t : Tasks(record.block)) row.push_back(t);
            read[server] = row;
        }
        EXPECT_EQ(read, k.expected);
    }
}

// Every change is in the file once Set or Forget has returned (no flush,
// no writer in between): what a manager killed right then leaves. A
// journal opened on the file finds what it named, and writes it whole in
// this version (a file of version 1 included).
TEST(BlockJournal, EachChangeIsInTheFileOnceNotedAndAJournalOpenedAgainFindsIt)
{
    qvtest::ScratchDir dir("blocks");
    const std::string folder = dir.path() + "/";
    const std::string path = folder + kMgrBlockJournalName;
    {
        MgrBlockJournal journal;
        // Noted before the journal is opened: written when it is.
        ASSERT_TRUE(journal.Set(Tag(1), 5, Block({1, 2})));
        journal.Open(folder, nullptr);
        EXPECT_FALSE(journal.Found());
        EXPECT_EQ(qvtest::ReadFile(path), kV2 + TagText(1) + " 5 2 1 2\n");
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);

        // Many changes, each on disk when it returns.
        for (uint32_t t = 3; t < 200; ++t) {
            ASSERT_TRUE(journal.Set(Tag(2), 6, Block({t, t + 1})));
            ASSERT_EQ(OnDisk(path), (Named{{TagText(1), {5, 1, 2}}, {TagText(2), {6, t, t + 1}}})) << "block " << t;
        }
        ASSERT_TRUE(journal.Set(Tag(3), 6, Block({400})));
        ASSERT_TRUE(journal.Forget(Tag(1)));
        EXPECT_EQ(OnDisk(path), (Named{{TagText(2), {6, 199, 200}}, {TagText(3), {6, 400}}}));
        // The same block again, or a forget of no block, is no change.
        const uint64_t appends = journal.Appends();
        const std::string before = qvtest::ReadFile(path);
        EXPECT_TRUE(journal.Set(Tag(3), 6, Block({400})));
        EXPECT_TRUE(journal.Forget(Tag(9)));
        EXPECT_EQ(journal.Appends(), appends);
        EXPECT_EQ(qvtest::ReadFile(path), before);
        EXPECT_TRUE(journal.Flush());
        // Noted just before the journal goes.
        ASSERT_TRUE(journal.Set(Tag(4), 8, Block({8, 9, 10})));
    }

    // A manager started again on the folder.
    {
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
        // Written whole at the start: one line a server.
        EXPECT_EQ(qvtest::ReadFile(path), kV2 + TagText(2) + " 6 2 199 200\n" + TagText(3) + " 6 1 400\n" +
                                              TagText(4) + " 8 3 8 9 10\n");
        // What it found stays in the file until the servers' records change it.
        ASSERT_TRUE(again.Forget(Tag(2)));
        EXPECT_EQ(OnDisk(path), (Named{{TagText(3), {6, 400}}, {TagText(4), {8, 8, 9, 10}}}));
    }

    // A file a manager of the version before left.
    ASSERT_TRUE(qvtest::WriteFile(path, kV1 + TagText(5) + " 3 2 30 31\n"));
    MgrBlockJournal older;
    older.Open(folder, nullptr);
    uint32_t job = 0;
    tagTASKBLOCK block{};
    ASSERT_TRUE(older.Find(Tag(5), job, block));
    EXPECT_EQ(Tasks(block), (std::vector<uint32_t>{30, 31}));
    EXPECT_EQ(qvtest::ReadFile(path), kV2 + TagText(5) + " 3 2 30 31\n");
    ASSERT_TRUE(older.Forget(Tag(5)));
    EXPECT_TRUE(OnDisk(path).empty());
}

// The file is compacted once it has grown past its bound, while changes go
// on being appended: after every change the file names every server's
// latest block (none lost in a compaction, none of the lines appended while
// it ran).
TEST(BlockJournal, CompactionKeepsEveryRecordAndTheLinesAppendedMeanwhile)
{
    qvtest::ScratchDir dir("blocks");
    const std::string folder = dir.path() + "/";
    const std::string path = folder + kMgrBlockJournalName;
    constexpr size_t kBound = 4096;
    Named expected;
    {
        MgrBlockJournal journal(kBound);
        journal.Open(folder, nullptr);
        for (uint32_t n = 1; n <= 6000 && (n < 3000 || journal.Compactions() < 20); ++n) {
            const unsigned char server = static_cast<unsigned char>(n * 7 % 40);
            if (n % 11 == 0) {
                ASSERT_TRUE(journal.Forget(Tag(server)));
                expected.erase(TagText(server));
            } else {
                std::vector<uint32_t> tasks;
                for (uint32_t k = 0; k < 1 + n % 5; ++k) tasks.push_back(n * 10 + k);
                ASSERT_TRUE(journal.Set(Tag(server), n % 3, Block(tasks)));
                std::vector<uint32_t> row{n % 3};
                row.insert(row.end(), tasks.begin(), tasks.end());
                expected[TagText(server)] = row;
            }
            ASSERT_EQ(OnDisk(path), expected) << "after change " << n << ", " << journal.Compactions()
                                              << " compactions:\n" << qvtest::ReadFile(path);
        }
        EXPECT_GE(journal.Compactions(), 10u) << "the file was not compacted while changes went on";
        EXPECT_TRUE(journal.Flush());
    }
    EXPECT_EQ(OnDisk(path), expected);
    MgrBlockJournal again(kBound);
    again.Open(folder, nullptr);
    for (const auto& [server, row] : expected) {
        tag_GMAC tag{};
        gStringCondensed2Mac(server.c_str(), &tag);
        uint32_t job = 0;
        tagTASKBLOCK block{};
        ASSERT_TRUE(again.Find(tag, job, block)) << server;
        std::vector<uint32_t> got{job};
        for (uint32_t t : Tasks(block)) got.push_back(t);
        EXPECT_EQ(got, row);
    }
}

// A change the file cannot take (the disk full: a write cut short or
// refused) is refused: the file is as it was, without a piece of the line,
// and the record too (the same change is a change again); a flush says
// so. Once there is room, the change goes in.
TEST(BlockJournal, AChangeTheFileCannotTakeIsRefusedAndLeavesFileAndRecordAsTheyWere)
{
    qvtest::ScratchDir dir("blocks");
    const std::string folder = dir.path() + "/";
    const std::string path = folder + kMgrBlockJournalName;
    MgrBlockJournal journal;
    journal.Open(folder, nullptr);
    ASSERT_TRUE(journal.Set(Tag(1), 5, Block({1, 2})));
    ASSERT_TRUE(journal.Flush());
    const std::string before = qvtest::ReadFile(path);

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    for (size_t room : {size_t(0), size_t(9)}) {
        SCOPED_TRACE(room == 0 ? "no room" : "room for a piece");
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(before.size() + room);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const bool set = journal.Set(Tag(1), 5, Block({3, 4}));
        const bool forgot = journal.Forget(Tag(1));
        const bool added = journal.Set(Tag(2), 5, Block({7}));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(set);
        EXPECT_FALSE(forgot);
        EXPECT_FALSE(added);
        EXPECT_EQ(qvtest::ReadFile(path), before);
    }
    EXPECT_FALSE(journal.Flush()) << "a flush answered as if the refused changes were on disk";
    const uint64_t appends = journal.Appends();
    EXPECT_TRUE(journal.Set(Tag(2), 5, Block({7})));
    EXPECT_EQ(journal.Appends(), appends + 1) << "the refused change was kept as if written";
    EXPECT_EQ(OnDisk(path), (Named{{TagText(1), {5, 1, 2}}, {TagText(2), {5, 7}}}));
    EXPECT_TRUE(journal.Flush());
}

TEST(BlockJournal, AJournalWithoutAFileRefusesChangesAndMakesOneOnceItCan)
{
    qvtest::ScratchDir dir("blocks");
    MgrBlockJournal closed;
    EXPECT_TRUE(closed.Set(Tag(1), 1, Block({1}))) << "noted for the Open to come";
    EXPECT_FALSE(closed.Flush()) << "a journal never opened writes nothing";

    MgrBlockJournal journal;
    journal.Open(dir.path() + "/missing/", nullptr);
    EXPECT_FALSE(journal.Set(Tag(1), 1, Block({1})));
    EXPECT_FALSE(journal.Flush());
    // With the folder there, the writer makes the file.
    ASSERT_EQ(::mkdir((dir.path() + "/missing").c_str(), 0755), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return journal.Set(Tag(1), 1, Block({2})); }, std::chrono::seconds(10)));
    EXPECT_TRUE(journal.Flush());
    EXPECT_EQ(qvtest::ReadFile(dir.path() + "/missing/" + kMgrBlockJournalName), kV2 + TagText(1) + " 1 1 2\n");
}

}  // namespace
