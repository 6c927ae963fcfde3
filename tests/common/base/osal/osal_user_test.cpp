// User identity: look-ups in-process; the switches in a set-user-ID-root
// copy of a child program run by an ordinary user (nobody), as root only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "osal/CoUser.h"
#include "test_support.h"

using namespace Vennic;

namespace {

TEST(CoUser, LookUpsByNameAndId) {
    EXPECT_EQ(CoUser::getUidByName("root"), 0);
    EXPECT_EQ(CoUser::getUidByName("no-such-user-qv"), -1);
    // A null name gives the same -1 as an unknown one.
    EXPECT_EQ(CoUser::getUidByName(nullptr), -1);
    EXPECT_EQ(CoUser::getGidByName("root"), 0);
    EXPECT_EQ(CoUser::getGidByName("no-such-group-qv"), -1);
    std::string name;
    ASSERT_TRUE(CoUser::getUserName(0, name));
    EXPECT_EQ(name, "root");
    // Relies on the machine having no account with this number.
    EXPECT_FALSE(CoUser::getUserName(54321, name));
    ASSERT_TRUE(CoUser::getGroupName(0, name));
    EXPECT_EQ(name, "root");
    std::string real, effective;
    ASSERT_TRUE(CoUser::getRealUserName(real));
    ASSERT_TRUE(CoUser::getEffectiveUserName(effective));
    // Goes from id to name and back again, so the account running the test needs an entry in the
    // user database.
    EXPECT_EQ(CoUser::getUidByName(real.c_str()), static_cast<int>(getuid()));
    std::vector<std::string> users;
    ASSERT_TRUE(CoUser::getUserNames(users));
    EXPECT_NE(std::find(users.begin(), users.end(), "root"), users.end());
    // The old entry must be gone afterwards: the result replaces what the vector held and is not
    // appended to it.
    std::vector<std::string> groups{"stale"};
    ASSERT_TRUE(CoUser::getUserGroups("root", groups));
    EXPECT_NE(std::find(groups.begin(), groups.end(), "root"), groups.end());
    EXPECT_EQ(std::find(groups.begin(), groups.end(), "stale"), groups.end());
    EXPECT_FALSE(CoUser::getUserGroups("no-such-user-qv", groups));
}

TEST(CoUser, PopOnAnEmptyStackIsFalseAndSwitchToTheSameIdsChangesNothing) {
    EXPECT_FALSE(CoUser::popUser());
    // Asking for the ids already in force succeeds without a change, so inEffect() is true while
    // changed() is false and there is nothing to undo.
    CoUserSwitch same(static_cast<int>(getuid()), static_cast<int>(geteuid()));
    EXPECT_FALSE(same.changed());
    EXPECT_TRUE(same.inEffect());
}

// A copy of the child, owned by root with the set-user-ID bit, in a folder
// the test user can reach; empty with the reason when the machine cannot.
std::string setUidCopy(const qvtest::ScratchDir& dir, std::string& reason) {
    if (geteuid() != 0) {
        reason = "needs root";
        return "";
    }
    struct statvfs fs;
    // On a nosuid mount the kernel ignores the set-user-ID bit, and the child would start without
    // an effective id of 0.
    if (statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) {
        reason = "scratch folder is mounted nosuid";
        return "";
    }
    const std::string copy = dir.file("osal_user_tool");
    // The child runs as user 65534, which needs search permission on this folder to reach the
    // copy.
    chmod(dir.path().c_str(), 0755);
    // The mode is set last because changing the owner can clear the set-user-ID bit.
    if (qvtest::RunCommand("cp " + qvtest::ToolPath("osal_user_tool") + " " + copy) != 0 ||
        chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0) {
        reason = "cannot make the set-user-ID copy";
        return "";
    }
    // The run's scratch root lies where other accounts may pass.
    if (qvtest::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + copy) != 0) {
        // Recorded as a failure, unlike the reasons above: the caller's skip does not hide it, so
        // a badly placed scratch root is noticed.
        ADD_FAILURE() << "the test user cannot reach " << copy;
        reason = "the test user cannot reach the scratch folder";
        return "";
    }
    return copy;
}

// setpriv gives the child real and effective id 65534 and no extra groups; starting a
// set-user-ID-root program then raises only the effective id to 0. Error output is merged in, so
// abort texts can be compared too.
std::string asNobody(const std::string& program, const std::string& args, int* rc) {
    std::string out;
    *rc = qvtest::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " + program + " " + args + " 2>&1",
                             &out);
    return out;
}

TEST(CoUser, SetUserIdRootSwitchesAsTheUser) {
    qvtest::ScratchDir dir("suid");
    std::string reason;
    const std::string copy = setUidCopy(dir, reason);
    if (copy.empty()) GTEST_SKIP() << reason;
    int rc = -1;
    const std::string out = asNobody(copy, "switch", &rc);
    ASSERT_EQ(rc, 0) << out;
    // The pairs are real and effective id. The child starts as 65534 0, and initialize swaps them
    // to 0 65534, which keeps root within reach in the real id. A root switch swaps them back, and
    // a nested one changes nothing. The two pushes give 65534 0 and then 0 1 for daemon; the pops
    // undo them in reverse order, and a third pop finds nothing. An unknown user leaves the ids
    // alone.
    const char* expected[] = {
        "start 65534 0\n",   "capable 1\n",       "init 0 65534\n",    "rootswitch 1\n",
        "inroot 65534 0\n",  "nested-changed 0\n", "inroot2 65534 0\n", "after 0 65534\n",
        "push1 1\n",         "pushed1 65534 0\n", "push2 1\n",         "pushed2 0 1\n",
        "pop 1\n",           "popped1 65534 0\n", "pop 1\n",           "popped2 0 65534\n",
        "pop-empty 0\n",     "become-missing 0\n", "unchanged 0 65534\n", "become-root 1\n",
        "asroot 65534 0\n",
    };
    std::string want;
    for (const char* line : expected) want += line;
    EXPECT_EQ(out, want);
}

TEST(CoUser, DemandingRootWithoutItAbortsWithStatusOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the child as another user";
    qvtest::ScratchDir dir("plain");
    chmod(dir.path().c_str(), 0755);
    const std::string copy = dir.file("osal_user_tool");
    // Mode 0755 carries no set-user-ID bit, so both ids stay 65534 and root cannot be had.
    ASSERT_EQ(qvtest::RunCommand("cp " + qvtest::ToolPath("osal_user_tool") + " " + copy + " && chmod 0755 " + copy),
              0);
    ASSERT_EQ(qvtest::RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + copy), 0)
        << "the test user cannot reach " << copy;
    int rc = -1;
    const std::string out = asNobody(copy, "demand", &rc);
    EXPECT_EQ(rc, 1) << out;
    // The exact match also proves that the tool never got as far as printing its "survived" line.
    EXPECT_EQ(out, "Effective User ID not 0 (root) !\nAborting....\n");
}

}  // namespace

namespace {

// A user in 70 groups, from password and group files bound over the
// system's own in a mount namespace of the child.
TEST(CoUser, SeventyGroupsAreCutTo64WithAWarning) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    qvtest::ScratchDir dir("groups");
    std::string passwd = qvtest::ReadFile("/etc/passwd") + "qvmany:x:4242:4242::/nonexistent:/bin/false\n";
    std::string group = qvtest::ReadFile("/etc/group") + "qvmany:x:4242:\n";
    // Adds qvg1 to qvg70 with ids 5001 to 5070. With the primary group 4242 that makes 71 groups,
    // of which 64 are kept: qvmany and qvg1 to qvg63.
    for (int i = 1; i <= 70; ++i) group += "qvg" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":qvmany\n";
    ASSERT_TRUE(qvtest::WriteFile(dir.file("passwd"), passwd));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("group"), group));
    std::string out;
    // The bind mounts exist only in the child's namespace and vanish with it. The && chain keeps
    // the tool from running against the system's real files if a mount fails.
    const int rc = qvtest::RunCommand("unshare -m sh -c 'mount --bind " + dir.file("passwd") +
                                          " /etc/passwd && mount --bind " + dir.file("group") + " /etc/group && " +
                                          qvtest::ToolPath("osal_user_tool") + " groups qvmany' 2>&1",
                                      &out);
    if (rc != 0 && out.find("groups") == std::string::npos) GTEST_SKIP() << "no mount namespace: " << out;
    EXPECT_NE(out.find("More than 64 groups for user qvmany"), std::string::npos) << out;
    // The primary group first, then the first 63 of the supplementary ones.
    EXPECT_NE(out.find("groups 1 64 first qvmany last qvg63\n"), std::string::npos) << out;
}

}  // namespace
