// Time, text and process utilities.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "osal/CoProcess.h"
#include "osal/CoUtil.h"
#include "test_support.h"

// Handed to posix_spawn below so that the child gets this process's environment. POSIX leaves it
// to the program to declare this variable.
extern char** environ;

using namespace Vennic;

namespace {

// Reduces a result to -1, 0 or 1, since only its sign matters in the table: 5 gives 1 - 0 = 1, and
// -3 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(CoNaturalCompare, OrderTable) {
    const std::string big = "x99999999999999999999999";  // beyond 64 bits
    // Digit runs compare by value, so file2 comes before file10, unless one begins with a zero:
    // a07 sorts before a1 although 7 is larger, and a0 before the longer a00. The long numbers
    // must not wrap or saturate: x18446744073709551614 still fits 64 bits and sorts below the
    // larger one, and two equal long runs let the letter after them decide.
    struct Case {
        std::string a, b;
        bool caseSensitive;
        int expected;
    } cases[] = {
        {"file2", "file10", false, -1},
        {"File2", "file2", false, 0},
        {"a07", "a7", false, -1},
        {"a07", "a1", false, -1},
        {"a0", "a00", false, -1},
        {"x", "x1", false, -1},
        {"abc", "abc1", false, -1},
        {"abc", "ab", false, 1},
        {"B", "a", true, -1},
        {"B", "a", false, 1},
        {"File2", "file2", true, -1},
        {"a1b", "a1c", false, -1},
        {"a10b", "a10b", false, 0},
        {"1", "a", false, -1},   // digits before anything else
        {"a", "1", false, 1},
        {"\xe9", "a", true, -1},  // bytes from 128 on sort before ASCII
        {big, "x18446744073709551614", false, 1},
        {"x18446744073709551614", big, false, -1},
        {big + "a", big + "b", false, -1},
        {big, big, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b + (c.caseSensitive ? " (case)" : ""));
        EXPECT_EQ(sign(coNaturalCompare(c.a.c_str(), c.b.c_str(), c.caseSensitive)), c.expected);
        EXPECT_EQ(sign(coNaturalCompare(c.a, c.b, c.caseSensitive)), c.expected);
        // Swapping the arguments must flip the sign, because std::sort needs a consistent order.
        EXPECT_EQ(sign(coNaturalCompare(c.b.c_str(), c.a.c_str(), c.caseSensitive)), -c.expected);
    }
    // Null sorts before any text, and two nulls are equal.
    EXPECT_EQ(coNaturalCompare(nullptr, nullptr, false), 0);
    EXPECT_EQ(coNaturalCompare(nullptr, "a", false), -1);
    EXPECT_EQ(coNaturalCompare("a", nullptr, false), 1);
}

TEST(CoNaturalCompare, SortFunctor) {
    std::vector<std::string> names = {"file10", "file2", "File1", "file02", "a"};
    // The first argument is case sensitivity, the second the direction. No two names compare equal
    // here, so the result is unique and the descending sort below is its exact reverse.
    std::sort(names.begin(), names.end(), CoNaturalSort(false, true));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "file02", "File1", "file2", "file10"}));
    std::sort(names.begin(), names.end(), CoNaturalSort(false, false));
    EXPECT_EQ(names, (std::vector<std::string>{"file10", "file2", "File1", "file02", "a"}));
}

TEST(CoFormat, FormatStringAtAnyLength) {
    std::string out = "old";
    // 255 characters and the terminator fill 256 bytes exactly, and 256 characters need one byte
    // more, so both sides of that size are tried. Length 0 shows that the old text is cleared.
    for (size_t n : {size_t(0), size_t(255), size_t(256), size_t(100000)}) {
        SCOPED_TRACE(n);
        std::string arg(n, 'q');
        formatString(out, "%s", arg.c_str());
        EXPECT_EQ(out, arg);
        formatString(out, "<%s|%d>", arg.c_str(), 7);
        EXPECT_EQ(out, "<" + arg + "|7>");
    }
    formatString(out, nullptr);
    EXPECT_EQ(out, "");
}

TEST(CoFormat, DatesAndTimes) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The zone was set to UTC just above, so the expected hours do not depend on the machine's own
    // zone.
    struct tm tmv;
    const int64_t us = 1741273445LL * 1000000 + 678901;  // 6 March 2025 15:04:05.678901
    getLocalTime(us, &tmv);
    EXPECT_EQ(tmv.tm_hour, 15);
    // 678901 microseconds divided by 1000 is cut to 678, not rounded to 679.
    EXPECT_EQ(getMilliseconds(us), 678);

    std::string t = "old";
    coFormatTm(t, "%Y", &tmv);
    EXPECT_EQ(t, "2025");
    // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
    // format is a case of its own.
    coFormatTm(t, "", &tmv);
    EXPECT_EQ(t, "");
    coFormatTm(t, std::string(300, 'x').c_str(), &tmv);
    EXPECT_EQ(t, std::string(300, 'x'));
    coFormatTm(t, std::string(600, 'x').c_str(), &tmv);  // needs 512 or more
    EXPECT_EQ(t, "");
    coFormatTm(t, nullptr, &tmv);
    EXPECT_EQ(t, "");

    // A null format selects the default: hours, minutes and seconds here, month/day/two-digit year
    // for the date.
    EXPECT_EQ(formatTime(us, nullptr), "15:04:05");
    EXPECT_EQ(formatDate(us, nullptr), "03/06/25");
    EXPECT_EQ(formatDate(us, "%Y-%m-%d"), "2025-03-06");
    formatTime(t, us, "%H");
    EXPECT_EQ(t, "15");
    // This overload takes no time and uses the present one, so only the length of the year can be
    // checked.
    EXPECT_EQ(formatDate("%Y").size(), 4u);

    int64_t wall = getTimeUs();
    // The two clocks are read one after the other and may fall in different seconds, hence the
    // tolerance.
    EXPECT_LE(std::llabs(wall / 1000000 - static_cast<int64_t>(std::time(nullptr))), 2);
}

TEST(CoErrorString, Codes) {
    std::string t = "old";
    coErrorString(t, CO_ERR_NONE);
    EXPECT_EQ(t, "");
    coErrorString(t, CO_ERR_REFUSED);
    EXPECT_EQ(t, std::strerror(ECONNREFUSED));
    coErrorString(t, CO_ERR_UNREACHABLE);
    EXPECT_EQ(t, std::strerror(EHOSTUNREACH));
    coErrorString(t, CO_ERR_ABORTED);
    EXPECT_EQ(t, std::strerror(ECONNABORTED));
    // A number that is no known code gives the system's text for error 0.
    coErrorString(t, 7);
    EXPECT_EQ(t, std::strerror(0));
    // CO_ERR_SYSTEM takes its text from errno at the time of the call, so nothing may come between
    // this line and the next.
    errno = ENOENT;
    coErrorString(t, CO_ERR_SYSTEM);
    EXPECT_EQ(t, std::strerror(ENOENT));
}

TEST(CoUuid, MadeFormattedAndReadBack) {
    std::set<std::string> seen;
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    for (int i = 0; i < 10; ++i) {
        std::string u;
        EXPECT_TRUE(coGenerateUuid(u));
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        EXPECT_TRUE(coIsValidUuid(u));
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 10u);
    // Generated ids are lower case, but the check accepts capitals as well.
    EXPECT_TRUE(coIsValidUuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
    // Empty, plain text, one digit short, one character too long, and a digit in place of the
    // first dash. The last has the right length, so only a check of the dash positions rejects it.
    for (const char* bad : {"", "not-a-uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0x",
                            "0f1e2d3c04b5a-6978-8796-a5b4c3d2e1f0"})
        EXPECT_FALSE(coIsValidUuid(bad)) << bad;
}

TEST(CoIds, SavedAndSystemIds) {
    uid_t u = 0, p = 0;
    EXPECT_TRUE(coSetPrivilegedUid(0));
    EXPECT_TRUE(coSetUserUid(500));
    coGetPrivilegedUid(p);
    coGetUserUid(u);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(u, 500u);
    uid_t real;
    coGetUid(real);
    EXPECT_EQ(real, ::getuid());
    gid_t eg;
    coGetEgid(eg);
    EXPECT_EQ(eg, ::getegid());
    // This value means "leave unchanged" to calls such as setreuid, so it can never be a user's
    // id.
    EXPECT_FALSE(coIsValidUid(static_cast<uid_t>(-1)));
    EXPECT_TRUE(coIsValidGid(0));
    EXPECT_EQ(coPageSize(), ::sysconf(_SC_PAGESIZE));
    EXPECT_STREQ(getTempDir(), "/var/tmp");
}

std::atomic<int> g_signals{0};
void onSignal(int) { ++g_signals; }

TEST(CoSleep, SignalsDoNotCutASleepShort) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = &onSignal;  // no SA_RESTART: the sleep sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    // Taken before the second thread starts, so that the signals go to the sleeping thread and not
    // to the one sending them.
    pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread storm([&] {
        while (!done.load()) {
            ::pthread_kill(sleeper, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    g_signals = 0;
    int64_t start = getMonotonicTimeUs();
    sleepMs(1500);
    int64_t slept = getMonotonicTimeUs() - start;
    done = true;
    // The sender must have ended before the old disposition returns: by default a late SIGUSR1
    // would end the process.
    storm.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    // Only the lower bound is checked, as a busy machine may wake the thread late.
    EXPECT_GE(slept, 1500000);
    // One signal every 10 ms makes about 150 in 1500 ms; the low limit leaves room for a slow
    // machine.
    EXPECT_GT(g_signals.load(), 20);  // the sleep really was interrupted

    start = getMonotonicTimeUs();
    sleepMs(0);
    // Zero and negative times must return at once.
    sleepMs(-5);
    EXPECT_LT(getMonotonicTimeUs() - start, 1000000);
}

TEST(CoProcessName, ChildStartedByItsFullPath) {
    CoProcess self;
    std::string name;
    EXPECT_TRUE(self.getName(name));
    // The name is that of the test binary without its folder, so renaming the binary breaks this
    // check.
    EXPECT_EQ(name, "test_osal_util");
    pid_t id = 0;
    self.getId(id);
    EXPECT_EQ(id, ::getpid());

    pid_t child = 0;
    char arg0[] = "/bin/sleep";
    char arg1[] = "5";
    char* argv[] = {arg0, arg1, nullptr};
    // The child's first argument is the full path, and the name expected below is only its last
    // part.
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    CoProcess other(child);
    // Until the child has called exec its command line is still ours.
    EXPECT_TRUE(qvtest::WaitFor([&] { return other.getName(name) && name == "sleep"; }));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // A process that is gone: false, and the reason as an error record.
    struct Capture : CoMsg::Router {
        void post(const CoMsg& m) override { texts.push_back(m.getText()); }
        std::vector<std::string> texts;
    } cap;
    // The router is a local object, so it has to be taken out again before it goes out of scope.
    CoMsg::setRouter(&cap);
    // Needs the waitpid above: a killed child that has not been waited for keeps its /proc entry,
    // and opening the file would not fail.
    EXPECT_FALSE(other.getName(name));
    CoMsg::setRouter(nullptr);
    ASSERT_EQ(cap.texts.size(), 1u);
    EXPECT_EQ(cap.texts[0], "Could not open '/proc/" + std::to_string(child) + "/cmdline': No such file or directory.");
}

}  // namespace
