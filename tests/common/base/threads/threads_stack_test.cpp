// The stack of a managed thread follows TS_PTHREAD_STACK_SIZE (pages), read
// once in a child started with the variable set; a size the system cannot
// give falls back to 256 pages with a warning.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(ThreadStack, PagesFromTheTunable) {
    struct Row {
        const char* setting;  // null: unset
        const char* want;
    } rows[] = {
        {nullptr, "pages 256"},
        {"0", "pages 256"},
        {"-7", "pages 256"},
        {"512", "pages 512"},
        // 2^31-1 pages is 8 TiB: more than any address space gives, and
        // more than fits a 32-bit byte count.
        {"2147483647", "pages 256"},
    };
    for (const auto& r : rows) {
        std::string cmd = "env -u TS_PTHREAD_STACK_SIZE ";
        if (r.setting) cmd += std::string("TS_PTHREAD_STACK_SIZE=") + r.setting + " ";
        cmd += qvtest::ToolPath("threads_stack_tool") + " 2>&1";
        std::string out;
        EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << out;
        EXPECT_NE(out.find(r.want), std::string::npos) << (r.setting ? r.setting : "unset") << ": " << out;
        if (r.setting && std::string(r.setting) == "2147483647")
            EXPECT_NE(out.find("using"), std::string::npos) << out;  // the fallback is reported
    }
}

}  // namespace
