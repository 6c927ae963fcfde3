// The real-time monitor: loaded only with TS_RTMON, told of every thread the
// manager starts; shared objects loaded once and located from the map.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "dsoMgr/TsDsoMgr.h"
#include "test_support.h"

using namespace Vennic;

namespace {

std::string runTool(const std::string& env) {
    std::string out;
    const int rc = qvtest::RunCommand("env -u TS_RTMON " + env + " LD_LIBRARY_PATH=" + QV_RTMON_DIR + " " +
                                          qvtest::ToolPath("rtmon_monitor_tool") + " 2>&1",
                                      &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

TEST(TsRtMonAPI, WithTsRtmonEveryThreadStartIsReportedOnItsOwnThread) {
    const std::string out = runTool("TS_RTMON=1");
    EXPECT_NE(out.find("init 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("loaded 1\n"), std::string::npos) << out;
    for (const char* name : {"alpha", "beta"}) {
        std::smatch ran;
        ASSERT_TRUE(std::regex_search(out, ran, std::regex(std::string("thread (\\d+) ") + name))) << out;
        // The report carries the thread's own id and comes before its task.
        const std::string report = "threadStarted " + ran[1].str() + " " + name + "\n";
        const size_t at = out.find(report);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_LT(at, static_cast<size_t>(ran.position(0))) << out;
    }
}

TEST(TsRtMonAPI, WithoutTsRtmonNothingIsLoadedAndInitIsFalse) {
    const std::string out = runTool("");
    EXPECT_NE(out.find("init 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("loaded 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("threadStarted"), std::string::npos) << out;
}

// The programs load the monitor themselves, before their first thread, and
// it hears of the threads they start. Each runs in a network namespace of
// its own with loopback down, so every connection it tries fails at once.
TEST(TsRtMonAPI, ProgramsTellTheMonitorOfTheirThreads) {
    if (::geteuid() != 0 || qvtest::RunCommand("unshare -n true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    qvtest::ScratchDir work("rtmon-programs");
    const struct {
        const char* path;
        const char* args;
    } programs[] = {
        {QV_JOBSUBMIT_PATH, "-manager 127.0.0.1 -port 1 /bin/true"},
        {QV_NODEMETA_PATH, ""},
        {QV_NODEBROWSE_PATH, ""},
    };
    for (const auto& p : programs) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(std::string(p.path) + (on ? " with TS_RTMON" : " without TS_RTMON"));
            std::string out;
            qvtest::RunCommand("cd " + work.path() + " && unshare -n env -u TS_RTMON " + (on ? "TS_RTMON=1 " : "") +
                                   "LD_LIBRARY_PATH=" + QV_RTMON_DIR + " " + p.path + " " + p.args +
                                   " </dev/null 2>&1",
                               &out);
            if (on)
                EXPECT_TRUE(std::regex_search(out, std::regex("threadStarted \\d+ \\S"))) << out;
            else
                EXPECT_EQ(out.find("threadStarted"), std::string::npos) << out;
        }
    }
}

TEST(TsDsoMgr, LoadsOnceAndFindsByPartOfTheName) {
    TsDsoMgr& mgr = TsDsoMgr::getInstance();
    TsDso* m = mgr.load("libm.so.6");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mgr.load("libm"), m);
    EXPECT_NE(m->getSymbol("cos"), nullptr);
    EXPECT_EQ(m->getSymbol("no_such_symbol_qv"), nullptr);
    EXPECT_EQ(mgr.load("libqv-no-such.so"), nullptr);
    EXPECT_EQ(mgr.load("libqv-no-such.so"), nullptr);  // a failure is not remembered
    EXPECT_EQ(mgr.load(std::string(5000, 'x').c_str()), nullptr);

    std::string location = "untouched";
    ASSERT_TRUE(mgr.getDsoLocation("libm.so.6", location));
    struct stat st;
    EXPECT_EQ(stat((location + "/libm.so.6").c_str(), &st), 0) << location;
    location = "untouched";
    EXPECT_FALSE(mgr.getDsoLocation("libqv-no-such", location));
    EXPECT_EQ(location, "untouched");
}

TEST(TsDsoMgr, LocationFromMapLines) {
    const std::string line = "7f00-7f10 r-xp 00000000 08:01 1234   /opt/app/lib/libTSrtmon.so\n";
    struct Row {
        std::string maps;
        const char* name;
        bool found;
        const char* location;
    } rows[] = {
        {line, "libTSrtmon", true, "/opt/app/lib"},
        {line, "app", true, "/opt"},  // the name occurs before the last slash
        {line, "missing", false, "keep"},
        {"7f00-7f10 rw-p 00000000 00:00 0   [heap]\n", "heap", false, "keep"},
        // The last matching line gives the answer.
        {line + "8f00-8f10 r-xp 0 08:01 9  /usr/lib/libTSrtmon.so\n", "libTSrtmon", true, "/usr/lib"},
        // Address digits before the path do not count as the name.
        {"7f00-7f10 r-xp 0 08:01 1 /usr/lib/x.so\n", "7f00", false, "keep"},
    };
    for (const auto& r : rows) {
        std::string location = "keep";
        EXPECT_EQ(TsDsoMgr::locationInMap(r.maps, r.name, location), r.found) << r.name;
        EXPECT_EQ(location, r.location) << r.name;
    }
}

}  // namespace
