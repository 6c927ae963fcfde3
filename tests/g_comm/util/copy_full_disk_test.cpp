// A copy that a full disk stops leaves no file behind (the manager's
// hand-off copies of job descriptions are made this way). The case runs in
// a mount namespace of its own, on a 1 MiB tmpfs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "g_util.h"
#include "test_support.h"

namespace {

constexpr const char* kDisk = "/run/qv-copy-full";

}  // namespace

TEST(CopyFullDisk, InNamespaces)
{
    if (std::getenv("QV_IN_MOUNTNS") != nullptr) GTEST_SKIP() << "inside already";
    if (!qvtest::NamespacesAvailable("-m")) GTEST_SKIP() << "needs root and mount namespaces";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string out;
    const int rc = qvtest::RunCommand(std::string("unshare -m sh -c 'mount --make-rprivate / && mkdir -p ") + kDisk +
                                          " && mount -t tmpfs -o size=1m tmpfs " + kDisk +
                                          " && QV_IN_MOUNTNS=1 exec \"" + self +
                                          "\" --gtest_filter=CopyFullDiskInner.*' 2>&1",
                                      &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

TEST(CopyFullDiskInner, AFailedCopyLeavesNoFile)
{
    if (std::getenv("QV_IN_MOUNTNS") == nullptr) GTEST_SKIP() << "runs in its own namespace";
    qvtest::ScratchDir dir("copyfull");
    const std::string source = dir.file("job.xml");
    ASSERT_TRUE(qvtest::WriteFile(source, std::string(3 << 20, 'j')));
    const std::string small = dir.file("small.xml");
    ASSERT_TRUE(qvtest::WriteFile(small, "<Job/>"));
    const std::string target = std::string(kDisk) + "/$$$_handoff_00001.tmp";

    EXPECT_FALSE(g_copy(source.c_str(), target.c_str()));
    struct stat st;
    EXPECT_NE(::stat(target.c_str(), &st), 0) << "a failed copy left " << st.st_size << " bytes behind";
    // The disk has its room back: a copy that fits is made whole.
    EXPECT_TRUE(g_copy(small.c_str(), target.c_str()));
    EXPECT_EQ(qvtest::ReadFile(target), "<Job/>");
}
