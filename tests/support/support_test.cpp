#include "test_support.h"

#include <filesystem>
#include <gtest/gtest.h>

TEST(TestSupport, ScratchDirIsCreatedAndRemoved) {
    std::string path;
    {
        qvtest::ScratchDir dir("support");
        path = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(path));
        ASSERT_TRUE(qvtest::WriteFile(dir.file("a.txt"), "hello"));
        EXPECT_EQ(qvtest::ReadFile(dir.file("a.txt")), "hello");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestSupport, RunCommandReportsStatusAndOutput) {
    std::string out;
    EXPECT_EQ(qvtest::RunCommand("printf abc; exit 3", &out), 3);
    EXPECT_EQ(out, "abc");
}
