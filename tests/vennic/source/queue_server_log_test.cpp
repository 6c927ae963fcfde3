// The log callback the node server hands the daemon loop: library levels
// to system-log levels, and with TS_MSG_VERBOSE set (to an empty value here,
// see the .env file) the source file and line first; without it the text
// alone (this program run again with the variable removed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nr_api_log.h"
#include "nr_vennicServer.h"
#include "test_support.h"

namespace {

struct Captured : nrSysLogCB {
    std::vector<std::pair<unsigned, std::string>> lines;
    int Message(unsigned int level, char* text) override
    {
        lines.emplace_back(level, text ? text : "");
        return 0;
    }
    void ShutDown() override {}
};

TEST(QueueServerLog, LibraryLevelsBecomeSystemLogLevels)
{
    // The form follows this process's environment, read once.
    const bool verbose = std::getenv("TS_MSG_VERBOSE") != nullptr;
    Captured log;
    QV_SetDefaultLoggerCB(&log);
    struct Case {
        int level;
        unsigned expected;
    } cases[] = {
        {VennicServerAPI::LEVEL_USER, 4},  {VennicServerAPI::LEVEL_ERROR, 1}, {VennicServerAPI::LEVEL_WARNING, 2},
        {VennicServerAPI::LEVEL_NOTICE, 4}, {VennicServerAPI::LEVEL_DEBUG, 8}, {9, 1},
    };
    for (const Case& c : cases)
        nrVennic::logCB(static_cast<VennicServerAPI::Level>(c.level), "text", "unit.cpp", 42);
    QV_SetDefaultLoggerCB(nullptr);

    ASSERT_EQ(log.lines.size(), std::size(cases));
    for (size_t i = 0; i < log.lines.size(); ++i) {
        SCOPED_TRACE(cases[i].level);
        EXPECT_EQ(log.lines[i].first, cases[i].expected);
        if (verbose)
            EXPECT_NE(log.lines[i].second.find("unit.cpp:42 text"), std::string::npos) << log.lines[i].second;
        else
            EXPECT_EQ(log.lines[i].second, "text");
    }
}

TEST(QueueServerLog, WithoutTsMsgVerboseTheLineIsTheTextAlone)
{
    // The run again filters itself out, so it never starts a third.
    std::string out;
    const int rc = qvtest::RunCommand(
        "env -u TS_MSG_VERBOSE /proc/" + std::to_string(::getpid()) +
            "/exe --gtest_filter=QueueServerLog.LibraryLevelsBecomeSystemLogLevels 2>&1",
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
