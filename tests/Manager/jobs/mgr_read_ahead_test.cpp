// The description readers of a queue's load: results in the list's order,
// each kind of bad file told apart, never more than the window read ahead,
// and a reader dropped half way stops.
#include <sys/stat.h>

#include <gtest/gtest.h>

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
                EXPECT_STREQ(read->record.Name(), expected[i].name.c_str());
                EXPECT_EQ(read->text, qvtest::ReadFile(paths[i])) << "the text is the file's";
            }
        }
        EXPECT_EQ(reader.Take(paths.size()), nullptr);
        EXPECT_EQ(reader.Take(0), nullptr) << "each is taken once";
        EXPECT_GE(reader.MostAhead(), 1u);
        EXPECT_LE(reader.MostAhead(), c.window);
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
