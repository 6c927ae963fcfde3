// The watched server handle: the limit read from TS_VNZ_BROWSE_TIMEOUT and
// counted in steps of 100 ms, calls to a server that never answers aborted
// once it is reached, resets, and a destruction that ends the watchdog at
// once and leaves no thread. Calls through the client library ask discovery
// first, so those cases run inside a network namespace of their own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../vennic/vennic_netns.h"
#include "../silent_listener.h"
#include "TimeoutVennicServerHandle.h"
#include "VennicClientAPI.h"
#include "VennicNodeHandle.h"
#include "test_support.h"

namespace {

int ThreadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// A joined thread may still be listed for a moment: the kernel wakes the
// joiner while the thread is still on its way out.
bool ThreadCountFallsTo(int n)
{
    return qvtest::WaitFor([n] { return ThreadCount() == n; }, std::chrono::seconds(2));
}

class Limit {
public:
    explicit Limit(const char* value)
    {
        if (value)
            ::setenv("TS_VNZ_BROWSE_TIMEOUT", value, 1);
        else
            ::unsetenv("TS_VNZ_BROWSE_TIMEOUT");
    }
    ~Limit() { ::unsetenv("TS_VNZ_BROWSE_TIMEOUT"); }
};

}  // namespace

TEST(TimeoutHandleTest, LimitIsReadAsADecimal)
{
    struct Case {
        const char* text;
        int32_t limit;
    } cases[] = {
        {nullptr, 25000}, {"2000", 2000},  {" 2000", 2000}, {"2000ms", 2000}, {"50", 50},
        {"abc", 0},       {"", 0},         {"0x10", 0},     {"0", 0},         {"-5", -5},
        {"+7", 7},        {"99999999999", INT32_MAX},       {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        EXPECT_EQ(TimeoutVennicServerHandle::readTimeout(c.text), c.limit);
    }
}

TEST(TimeoutHandleTest, StepsUntilTheWatchEnds)
{
    // The count grows by 100 before each sleep: the watch ends after the
    // smallest number of steps whose total reaches the limit.
    struct Case {
        const char* text;
        int32_t elapsed;
    } cases[] = {{"50", 100}, {"100", 100}, {"150", 200}, {"0", 0}, {"-5", 0}, {"abc", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Limit limit(c.text);
        TimeoutVennicServerHandle handle("127.0.0.1:1");
        ASSERT_TRUE(qvtest::WaitFor([&] { return handle.hasTimedOut(); }, std::chrono::seconds(10)));
        EXPECT_EQ(handle.elapsedMs(), c.elapsed);
        // Once ended, a reset changes nothing.
        handle.resetTimer();
        EXPECT_TRUE(handle.hasTimedOut());
        EXPECT_EQ(handle.elapsedMs(), c.elapsed);
    }
}

TEST(TimeoutHandleTest, ResetsKeepTheWatchOpen)
{
    Limit limit("1000");
    TimeoutVennicServerHandle handle("127.0.0.1:1");
    // Fifteen resets, 100 ms apart, cover one and a half times the limit.
    for (int i = 0; i < 15; ++i) {
        handle.resetTimer();
        EXPECT_LT(handle.elapsedMs(), 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(handle.hasTimedOut());
        handle.resetTimer();
    }
    EXPECT_EQ(handle.timeoutMs(), 1000);
}

TEST(TimeoutHandleTest, DestructionEndsTheWatchdogAtOnce)
{
    Limit limit(nullptr);
    // A first handle lets a sanitizer's own background thread come up.
    std::make_unique<TimeoutVennicServerHandle>("127.0.0.1:1").reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        auto handle = std::make_unique<TimeoutVennicServerHandle>("127.0.0.1:1");
        EXPECT_EQ(handle->timeoutMs(), 25000);
        EXPECT_EQ(ThreadCount(), before + 1);
        handle.reset();
        EXPECT_TRUE(ThreadCountFallsTo(before)) << ThreadCount();
    }
    // Also a handle whose watch has ended and which aborts every step.
    Limit zero("0");
    auto handle = std::make_unique<TimeoutVennicServerHandle>("127.0.0.1:1");
    ASSERT_TRUE(qvtest::WaitFor([&] { return handle->hasTimedOut(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    handle.reset();
    EXPECT_TRUE(ThreadCountFallsTo(before)) << ThreadCount();
}

TEST(TimeoutHandleTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("TimeoutHandleNetns.*", vnetns::loopbackSetup());
}

TEST(TimeoutHandleNetns, ASilentServerIsCutOff)
{
    VENNIC_NAMESPACE_ONLY();
    cgitest::SilentListener silent(qvtest::TestPort(3));
    ASSERT_TRUE(silent.ok());
    VennicClientInitializer library;
    ASSERT_TRUE(library.init());
    Limit limit("500");
    const auto start = std::chrono::steady_clock::now();
    {
        TimeoutVennicServerHandle server(("127.0.0.1:" + std::to_string(qvtest::TestPort(3))).c_str());
        VennicNodeHandle node(server, "/");
        VennicStr data;
        EXPECT_FALSE(node.getMetaData("info", "", 1, data));
        EXPECT_TRUE(server.hasTimedOut());
        EXPECT_EQ(server.elapsedMs(), 500);
        // Later calls on the handle are aborted too.
        EXPECT_FALSE(node.getMetaData("info", "", 1, data));
    }
    // Far below the default limit of 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
}
