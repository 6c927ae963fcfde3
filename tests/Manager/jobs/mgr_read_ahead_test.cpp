// The description readers of a queue's load: results in the list's order,
// each kind of bad file told apart, never more than the window read ahead,
// and a reader dropped half way stops.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mgr_queue_fixture.h"
#include "nr_mgr_read_ahead.h"
#include "test_support.h"

namespace {

using Result = MgrReadDescription::Result;

// A job description named `name` at `path`.
void WriteDescription(const std::string& path, const std::string& name)
{
    auto record = qvmgr::MakeRecord(qvmgr::JobSpec(name).Tasks(2));
    ASSERT_TRUE(record->Save());
    ASSERT_TRUE(record->OpenWrite(path.c_str()));
    ASSERT_TRUE(record->Write());
    ASSERT_TRUE(record->Close());
}

struct Expected {
    Result result;
    std::string name;   // of a description that reads
};

// `count` paths in `dir`: mostly descriptions, with a missing file, a folder,
// text that is no XML, and XML that is no job among them.
std::vector<std::string> MakeFiles(const std::string& dir, int count, std::vector<Expected>& expected)
{
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        const std::string path = dir + "/d" + std::to_string(i) + ".xml";
        paths.push_back(path);
        switch (i % 10) {
        case 3:
            expected.push_back({Result::Missing, ""});
            break;
        case 5:
            ::mkdir(path.c_str(), 0755);
            expected.push_back({Result::Unreadable, ""});
            break;
        case 7:
            qvtest::WriteFile(path, "this is not <xml");
            expected.push_back({Result::Unreadable, ""});
            break;
        case 8:
            qvtest::WriteFile(path, "<?xml version=\"1.0\"?><Other><Thing/></Other>");
            expected.push_back({Result::Unreadable, ""});
            break;
        default:
            WriteDescription(path, "job" + std::to_string(i));
            expected.push_back({Result::Read, "job" + std::to_string(i)});
        }
    }
    return paths;
}

TEST(DescriptionReader, ResultsComeInTheListsOrderWithinTheWindow)
{
    qvtest::ScratchDir dir("readahead");
    std::vector<Expected> expected;
    const std::vector<std::string> paths = MakeFiles(dir.path(), 120, expected);

    struct Case {
        unsigned threads;
        size_t window;
    } const cases[] = {{1, 1}, {3, 4}, {8, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", window " + std::to_string(c.window));
        MgrDescriptionReader reader(paths, c.threads, c.window);
        ASSERT_EQ(reader.Count(), paths.size());
        EXPECT_EQ(reader.Take(1), nullptr) << "only the next one in turn";
        for (size_t i = 0; i < paths.size(); ++i) {
            std::unique_ptr<MgrReadDescription> read = reader.Take(i);
            ASSERT_NE(read, nullptr) << i;
            EXPECT_EQ(read->result, expected[i].result) << paths[i];
            if (expected[i].result == Result::Read) {
                ASSERT_NE(read->record, nullptr);
                EXPECT_STREQ(read->record->Name(), expected[i].name.c_str());
                ASSERT_NE(read->record->ParkedText(), nullptr) << "the record rests as its text";
                EXPECT_EQ(*read->record->ParkedText(), qvtest::ReadFile(paths[i])) << "the text is the file's";
                EXPECT_FALSE(read->log.opened) << "no log beside it";
            }
        }
        EXPECT_EQ(reader.Take(paths.size()), nullptr);
        EXPECT_EQ(reader.Take(0), nullptr) << "each is taken once";
        EXPECT_GE(reader.MostAhead(), 1u);
        EXPECT_LE(reader.MostAhead(), c.window);
    }
}

// What stands at a description's path without being a file to read: a pipe
// with no writer at its other end and an empty file are unreadable, told at once; a
// pipe used to hold the whole start-up in its open, as one in a job log's
// place did. A long description (more than one read's worth) reads whole.
TEST(DescriptionReader, APipeOrAnEmptyFileIsUnreadableAtOnce)
{
    qvtest::ScratchDir dir("readahead-odd");
    const std::string pipe = dir.path() + "/pipe.xml";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string empty = dir.path() + "/empty.xml";
    qvtest::WriteFile(empty, "");
    const std::string longer = dir.path() + "/long.xml";
    WriteDescription(longer, "long-one");
    std::string text = qvtest::ReadFile(longer);
    const size_t close = text.rfind("</Job>");
    ASSERT_NE(close, std::string::npos);
    text.insert(close, "<!--" + std::string(200000, 'x') + "-->\n");
    qvtest::WriteFile(longer, text);

    // A description that reads, with a pipe in its log's place.
    const std::string piped = dir.path() + "/piped.xml";
    WriteDescription(piped, "piped-log");
    const std::string logPipe = dir.path() + "/piped.log";
    ASSERT_EQ(::mkfifo(logPipe.c_str(), 0600), 0);

    struct Case {
        std::string path;
        Result result;
    } const cases[] = {
        {pipe, Result::Unreadable}, {empty, Result::Unreadable}, {longer, Result::Read}, {piped, Result::Read}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto read = std::make_shared<MgrReadDescription>();
        std::future<void> done = std::async(std::launch::async, [read, path = c.path] {
            MgrDescriptionReader::Read(path, *read);
        });
        const bool inTime = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!inTime) {
            // Let a reader stuck in the pipe's open go, so that the test ends.
            for (const std::string& stuck : {pipe, logPipe}) {
                const int writer = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
            done.wait();
        }
        EXPECT_TRUE(inTime) << "the read waited";
        EXPECT_EQ(read->result, c.result);
        if (c.path == longer) {
            ASSERT_NE(read->record, nullptr);
            EXPECT_STREQ(read->record->Name(), "long-one");
            ASSERT_NE(read->record->ParkedText(), nullptr);
            EXPECT_EQ(*read->record->ParkedText(), text);
        } else if (c.path == piped) {
            EXPECT_TRUE(read->log.opened);
            EXPECT_FALSE(read->log.any) << "nothing in the pipe";
        }
    }
}

// The job log beside a description is read with it: its last whole state
// block, the flag word, the blocks counted and the completions after it; a
// description without a log, or one that does not read, has none.
TEST(DescriptionReader, TheJobLogBesideADescriptionComesWithIt)
{
    qvtest::ScratchDir dir("readahead-log");
    const auto line = [](const std::string& text) { return "2026/12/14 09:00:00 " + text + "\n"; };
    const auto block = [&](const char* state, int flags) {
        return line("INF STA BEGIN") +
               line(std::string("INF STA TS:00000001 0000000") + state +
                    " 00000000 0 00000000 2026/12/14-09:00:00:0000-00 0011223344556677") +
               line("INF STA END:" + std::to_string(flags));
    };
    struct Case {
        const char* what;
        bool description;   // a job description at the path (else text that is no XML)
        const char* log;    // null: no log file
        bool opened;
        int blocks;
        uint32_t flags;
        size_t completions;
    };
    const std::string twoBlocks = block("0", 4) + line("PRG TS:00000001 TM:00000010 SR:a") + block("2", 260) +
                                  line("PRG TS:00000002 TM:00000020 SR:a") + line("PRG TS:00000003 TM:00000030 SR:a");
    const Case cases[] = {
        {"no log", true, nullptr, false, 0, 0, 0},
        {"an empty log", true, "", true, 0, 0, 0},
        {"two blocks, completions between and after", true, twoBlocks.c_str(), true, 2, 260, 2},
        {"a description that does not read", false, twoBlocks.c_str(), false, 0, 0, 0},
    };
    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string base = dir.file("job" + std::to_string(i));
        paths.push_back(base + ".xml");
        if (cases[i].description)
            WriteDescription(paths.back(), "job" + std::to_string(i));
        else
            qvtest::WriteFile(paths.back(), "this is not <xml");
        if (cases[i].log != nullptr) qvtest::WriteFile(base + ".log", cases[i].log);
    }
    MgrDescriptionReader reader(paths, 2, 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::unique_ptr<MgrReadDescription> read = reader.Take(i);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->result, c.description ? Result::Read : Result::Unreadable);
        EXPECT_EQ(read->log.opened, c.opened);
        if (c.description) {
            EXPECT_EQ(read->folder, dir.path());
            EXPECT_EQ(read->logPath, dir.file("job" + std::to_string(i)) + ".log");
        }
        EXPECT_EQ(read->log.blocks, c.blocks);
        EXPECT_EQ(read->log.flagWord, c.flags);
        EXPECT_EQ(read->log.completions.size(), c.completions);
        if (c.completions > 0) {
            EXPECT_EQ(read->log.completions.front().task, 2u);
            EXPECT_EQ(read->log.completions.back().ms, 30u);
            EXPECT_TRUE(read->log.whole);
            EXPECT_NE(read->log.lastBlock.find("00000001 00000002"), std::string::npos) << read->log.lastBlock;
        }
    }
}

// A record rests as its file's text unless it names a plug-in the manager
// offers besides the plain one, whose own job manager reads its tree.
TEST(DescriptionReader, ARecordOfAnOfferedPlugInKeepsItsTree)
{
    qvtest::ScratchDir dir("readahead-plugin");
    const auto write = [&](const std::string& name, const std::string& plugin, uint32_t version) {
        const std::string path = dir.file(name + ".xml");
        auto record = qvmgr::MakeRecord(qvmgr::JobSpec(name).Tasks(2).Plugin(plugin, version));
        EXPECT_TRUE(record->Save());
        EXPECT_TRUE(record->OpenWrite(path.c_str()));
        EXPECT_TRUE(record->Write());
        EXPECT_TRUE(record->Close());
        return path;
    };
    MgrPluginList offered(1);
    nrSetDescriptor(offered[0], "Offered", 400);
    struct Case {
        const char* what;
        std::string path;
        bool parked;
    } const cases[] = {
        {"an offered plug-in", write("a", "Offered", 400), false},
        {"another version of it", write("b", "Offered", 300), true},
        {"a plug-in not offered", write("c", "Elsewhere", 400), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MgrReadDescription read;
        MgrDescriptionReader::Read(c.path, read, offered);
        ASSERT_EQ(read.result, Result::Read);
        EXPECT_EQ(read.record->IsParked(), c.parked);
        MgrDescriptionReader::Read(c.path, read);
        ASSERT_EQ(read.result, Result::Read);
        EXPECT_TRUE(read.record->IsParked()) << "nothing offered";
    }
}

TEST(DescriptionReader, DroppedBeforeTheEndStopsItsThreads)
{
    qvtest::ScratchDir dir("readahead-drop");
    std::vector<Expected> expected;
    const std::vector<std::string> paths = MakeFiles(dir.path(), 40, expected);
    for (size_t taken : {size_t(0), size_t(5)}) {
        MgrDescriptionReader reader(paths, 4, 8);
        for (size_t i = 0; i < taken; ++i) ASSERT_NE(reader.Take(i), nullptr);
        // The destructor joins readers that wait for room in the window.
    }
    MgrDescriptionReader empty({}, 4, 8);
    EXPECT_EQ(empty.Count(), 0u);
    EXPECT_EQ(empty.Take(0), nullptr);
}

}  // namespace
