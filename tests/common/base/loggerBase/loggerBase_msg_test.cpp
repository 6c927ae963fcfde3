// CoMsg: the threshold and line layout as a program meets them (child
// processes started with TS_MSG_LEVEL and TS_MSG_VERBOSE set), the log-line
// format, level names, base names and routers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "test_support.h"

using namespace Vennic;

namespace {

struct ToolRun {
    std::string out;
    std::string err;
    int rc;
};

// Both variables are first removed from the inherited environment, so the settings of whoever runs
// the tests cannot change the result. The arguments go into a shell command unquoted and must be
// plain words; an empty env sets nothing.
ToolRun runTool(const std::string& env, const std::string& args) {
    qvtest::ScratchDir dir("msg");
    std::string errFile = dir.file("stderr");
    ToolRun r;
    // The command's output comes back through r.out, so standard error is sent to a file and read
    // from there, which keeps the two streams apart.
    r.rc = qvtest::RunCommand("env -u TS_MSG_LEVEL -u TS_MSG_VERBOSE " + env + " " +
                                  qvtest::ToolPath("loggerBase_msg_tool") + " " + args + " 2>" + errFile,
                              &r.out);
    r.err = qvtest::ReadFile(errFile);
    return r;
}

// No empty entry follows a final newline, and empty text gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The index is the level's number, so the order here has to match the CoMsg levels.
const char* const kLevelNames[] = {"user", "error", "warn", "notice", "debug"};

// What `levels` prints at a threshold: each passing level twice (the tool
// posts the set twice), texts without their trailing white space.
void expectLevels(const std::vector<std::string>& got, int threshold, bool verbose) {
    // Threshold 2 gives user, error, warn, user, error, warn. Threshold -1 gives nothing, so the
    // tool must have printed nothing.
    std::vector<std::string> words;
    for (int round = 0; round < 2; ++round)
        for (int l = 0; l <= threshold && l <= 4; ++l) words.push_back(kLevelNames[l]);
    // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test
    // goes on.
    ASSERT_EQ(got.size(), words.size());
    // Groups: 1 level, 2 line number, 3 date, 4 time, 5 milliseconds, 6 last word of the text. The
    // 0 after the level is the process id field, as the tool sets no callback for it. Since the
    // pattern ends right after the last word, it also shows that the white space the tool posts
    // after some texts is gone.
    const std::regex full(
        R"(^\[(user|error|warn|notice|debug)\] 0 loggerBase_msg_tool\.cpp:([1-9][0-9]*) )"
        R"(([0-9]{2}/[0-9]{2}/[0-9]{2}):([0-9]{2}:[0-9]{2}:[0-9]{2})\.([0-9]{3}) text (\w+)$)");
    for (size_t i = 0; i < words.size(); ++i) {
        SCOPED_TRACE(got[i]);
        if (!verbose) {
            EXPECT_EQ(got[i], "text " + words[i]);
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, full));
        EXPECT_EQ(m[1].str(), words[i]);
        EXPECT_EQ(m[6].str(), words[i]);
    }
}

TEST(CoMsgThreshold, LevelNamesAndLayoutFromTheEnvironment) {
    // A threshold of -1 means that not even user records pass. Names must match exactly, so "WARN"
    // and "warning" both end there, while an empty value counts as unset and leaves the default,
    // notice.
    struct Case {
        const char* env;
        int threshold;
        bool reported;  // said once on standard error
    } cases[] = {
        {"", 3, false},
        {"TS_MSG_LEVEL=", 3, false},
        {"TS_MSG_LEVEL=debug", 4, false},
        {"TS_MSG_LEVEL=warn", 2, false},
        {"TS_MSG_LEVEL=user", 0, false},
        {"TS_MSG_LEVEL=WARN", -1, true},
        {"TS_MSG_LEVEL=warning", -1, true},
    };
    for (const Case& c : cases) {
        // Being set is not enough to turn verbose on: with FALSE the plain layout is expected.
        for (const char* verbose : {"", "TS_MSG_VERBOSE=1", "TS_MSG_VERBOSE=FALSE"}) {
            SCOPED_TRACE(std::string(c.env) + " " + verbose);
            ToolRun r = runTool(std::string(c.env) + " " + verbose, "levels");
            ASSERT_EQ(r.rc, 0);
            expectLevels(lines(r.out), c.threshold, std::string(verbose) == "TS_MSG_VERBOSE=1");
            if (c.reported) {
                std::vector<std::string> errLines = lines(r.err);
                // The tool posts ten records per run, yet the bad name is reported on a single
                // line.
                ASSERT_EQ(errLines.size(), 1u) << r.err;
                EXPECT_NE(errLines[0].find("TS_MSG_LEVEL"), std::string::npos);
                EXPECT_NE(errLines[0].find("names no log level"), std::string::npos);
            } else {
                EXPECT_EQ(r.err, "");
            }
        }
    }
}

TEST(CoMsgThreshold, DefaultYieldsToTheEnvironmentAndSetLevelOverrides) {
    ToolRun unset = runTool("", "default 4");
    EXPECT_EQ(lines(unset.out).front(), "threshold 4");
    // The threshold line, then one record for each of the five levels.
    EXPECT_EQ(lines(unset.out).size(), 1u + 5);
    ToolRun empty = runTool("TS_MSG_LEVEL=", "default 0");
    EXPECT_EQ(lines(empty.out).front(), "threshold 0");
    ToolRun error = runTool("TS_MSG_LEVEL=error", "default 4");
    EXPECT_EQ(lines(error.out).front(), "threshold 1");
    // The variable wins over the default of 4: at threshold 1 only user and error follow the
    // threshold line.
    EXPECT_EQ(lines(error.out).size(), 1u + 2);

    // setLevel wins over the environment until the variable changes at run time.
    ToolRun over = runTool("TS_MSG_LEVEL=debug", "override");
    // Before the "--" setLevel(0) holds although the variable says debug. After it the tool sets
    // the variable to debug again at run time, and that alone brings all five levels back.
    EXPECT_EQ(over.out,
              "text user\n--\n"
              "text user\ntext error\ntext warn\ntext notice\ntext debug\n");
}

TEST(CoMsgShell, PrintsWhateverTheThreshold) {
    // "none" is not a level name, so the threshold is -1 and the tool's user record is dropped,
    // while both shell lines appear. The second shows its family because the tool has switched
    // families on by then.
    ToolRun r = runTool("TS_MSG_LEVEL=none", "shell");
    EXPECT_EQ(r.out, "shell 1\nfam shell 2\n");
}

TEST(CoMsgNames, LevelNamesBothWays) {
    for (int l = 0; l <= 4; ++l) {
        EXPECT_STREQ(CoMsg::getLevelStr(l), kLevelNames[l]);
        EXPECT_EQ(CoMsg::getLevelFromStr(kLevelNames[l]), l);
    }
    EXPECT_STREQ(CoMsg::getLevelStr(5), "unknown");
    EXPECT_STREQ(CoMsg::getLevelStr(-1), "unknown");
    // No folding of case, no prefix match and no trimming: each near miss gives -1.
    for (const char* bad : {"WARN", "warning", "", "Debug", "notice "})
        EXPECT_EQ(CoMsg::getLevelFromStr(bad), -1) << bad;
    EXPECT_EQ(CoMsg::getLevelFromStr(nullptr), -1);
}

TEST(CoMsgNames, SourceBaseNames) {
    // Trailing slashes are dropped before the last part is taken, and a path of slashes alone
    // gives "/".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c.cpp", "c.cpp"}, {"a/b/c/", "c"}, {"c.cpp", "c.cpp"},
        {"/", "/"},             {"//", "/"},     {"/x//", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(CoMsg::baseName(c.first), c.second) << c.first;
}

class Capture : public CoMsg::Router {
public:
    // Keeps a copy, so the records can be examined after the posting call has returned. There is
    // no lock, so it is for tests that post from one thread.
    void post(const CoMsg& msg) override { records.push_back(msg); }
    std::vector<CoMsg> records;
};

int fortyTwo() { return 42; }
int zero() { return 0; }

// Level, router, id callback and family flag are process-wide. TearDown() runs after a failed
// ASSERT too, so a broken test does not pass its settings on to the next one.
class CoMsgRouting : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CoMsg::getLevel(); }
    void TearDown() override {
        CoMsg::setRouter(nullptr);
        CoMsg::setLevel(saved_);
        CoMsg::setPIDCallback(&zero);
        CoMsg::setFamilyEnabled(false);
    }
    int saved_ = 3;
};

TEST_F(CoMsgRouting, RecordsReachTheInstalledRouterAndNullReturnsToTheDefault) {
    CoMsg::Router* def = CoMsg::getDefaultRouter();
    EXPECT_EQ(CoMsg::getRouter(), def);
    Capture cap;
    EXPECT_EQ(CoMsg::setRouter(&cap), &cap);
    // The address 1 is a marker for asking, not a router: the default comes back and nothing is
    // installed.
    EXPECT_EQ(CoMsg::getSetRouter(reinterpret_cast<CoMsg::Router*>(1)), def);
    EXPECT_EQ(CoMsg::getRouter(), &cap);  // asking for the default changes nothing

    // Fixes the threshold whatever the environment says, so that the debug record below is dropped
    // and two records remain.
    CoMsg::setLevel(CoMsg::NOTICE);
    CoMsg::setPIDCallback(&fortyTwo);
    CO_MSG_NOTICE("hello %d", 7);
    CO_MSG_ERROR(CoMsgFamily{"net"}, "fam %s", "text");
    CO_MSG_DEBUG("dropped %d", 1);
    ASSERT_EQ(cap.records.size(), 2u);
    EXPECT_EQ(cap.records[0].getText(), "hello 7");
    // A record posted without a family gets "-", unlike one built with a null family, whose family
    // is empty.
    EXPECT_EQ(cap.records[0].getFamily(), "-");
    EXPECT_EQ(cap.records[0].getFile(), "loggerBase_msg_test.cpp");
    EXPECT_GT(cap.records[0].getLine(), 0);
    EXPECT_EQ(cap.records[0].getLevelValue(), CoMsg::NOTICE);
    EXPECT_EQ(cap.records[0].getId(), 42u);
    EXPECT_LE(std::abs(static_cast<long>(cap.records[0].getSeconds() - std::time(nullptr))), 2);
    EXPECT_EQ(cap.records[1].getFamily(), "net");
    EXPECT_EQ(cap.records[1].getText(), "fam text");

    // A text longer than the buffer is cut to 2047 characters.
    CO_MSG_USER("%s", std::string(3000, 'z').c_str());
    EXPECT_EQ(cap.records.back().getText(), std::string(2047, 'z'));

    EXPECT_EQ(CoMsg::setRouter(nullptr), def);
    EXPECT_EQ(CoMsg::getRouter(), def);
    CO_MSG_NOTICE("to the default router");
    // Still the greeting, the family record and the cut text: the last notice went to the default
    // router.
    EXPECT_EQ(cap.records.size(), 3u);
}

TEST_F(CoMsgRouting, LogLineFormat) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    CoMsg::setPIDCallback(&zero);
    CoMsg msg("the text  \t\n", "/src/dir/file.cpp", 42, CoMsg::NOTICE, "fam");
    // 1741273445 is 15:04:05 UTC on 6 March 2025. The nanoseconds are cut, not rounded: 678999999
    // gives .678.
    msg.setTime(1741273445, 678999999);
    char line[CoMsg::LINE_SIZE];
    EXPECT_STREQ(CoMsg::formatLine(msg, line, sizeof line),
                 "[notice] 0 file.cpp:42 03/06/25:15:04:05.678 the text\n");
    // 5000000 ns are 5 ms, padded with zeros to .005.
    msg.setTime(1741273445, 5000000);
    CoMsg::setFamilyEnabled(true);
    EXPECT_STREQ(CoMsg::formatLine(msg, line, sizeof line),
                 "[notice] [fam] 0 file.cpp:42 03/06/25:15:04:05.005 the text\n");
    char small[12];
    // Twelve bytes hold eleven characters and the terminator, so the line is cut inside the family
    // and has no newline.
    EXPECT_STREQ(CoMsg::formatLine(msg, small, sizeof small), "[notice] [f");
    // Level 9 is outside 0 to 4 and prints as unknown; the null family becomes empty and prints as
    // "[]".
    CoMsg odd("x", "f", 1, 9, nullptr);
    EXPECT_EQ(odd.getFamily(), "");
    odd.setTime(1741273445, 0);
    EXPECT_STREQ(CoMsg::formatLine(odd, line, sizeof line), "[unknown] [] 0 f:1 03/06/25:15:04:05.000 x\n");
}

// Threads post while another changes the threshold, the id callback and the
// router: every record reaches exactly one router whole (ThreadSanitizer
// watches the process-wide values).
TEST_F(CoMsgRouting, PostingRacesWithChanges) {
    struct Counting : CoMsg::Router {
        void post(const CoMsg& m) override {
            // Several posters can be in the same router at once.
            std::lock_guard<std::mutex> g(mutex);
            // Counts only the posters' records: while the level is DEBUGGING, others may arrive as
            // well.
            if (m.getText().rfind("from thread ", 0) == 0) ++count;
        }
        std::mutex mutex;
        int count = 0;
    } first, second;
    CoMsg::setLevel(CoMsg::NOTICE);
    CoMsg::setRouter(&first);
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([t] {
            // t is captured by value, as the loop variable changes while the threads run.
            for (int i = 0; i < 2000; ++i) CO_MSG_NOTICE("from thread %d record %d", t, i);
        });
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            CoMsg::setRouter(i % 2 ? &first : &second);
            CoMsg::setPIDCallback(i % 2 ? &fortyTwo : &zero);
            // Both levels let notices through, so no record may be lost to the threshold.
            CoMsg::setLevel(i % 3 ? CoMsg::NOTICE : CoMsg::DEBUGGING);
        }
    });
    for (std::thread& p : posters) p.join();
    // Set only after the posters have finished, so the changes go on for as long as records are
    // posted.
    stop = true;
    changer.join();
    // Both routers are locals and must be out of use before they are destroyed.
    CoMsg::setRouter(nullptr);
    // A lost record makes the sum smaller than 8000, one delivered to both routers makes it
    // larger.
    EXPECT_EQ(first.count + second.count, 4 * 2000);
}

}  // namespace
