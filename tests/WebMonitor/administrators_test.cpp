// The administrator list of the manager's node tree, and what the monitor
// does when the node tree cannot be reached.
#include "administrators.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "test_support.h"
#include "webmonitor.h"

namespace {

TEST(AdministratorsTest, ListedUsersOnly)
{
    const std::string info = "<info><version>1</version><administrators>admin,bob,,alice x</administrators></info>";
    const struct {
        std::string text;
        std::string user;
        bool admin;
    } cases[] = {
        {info, "admin", true},
        {info, "bob", true},
        {info, "alice", false},
        {info, "alice x", true},
        {info, "Bob", false},
        {info, "", false},
        {"<info><administrators>alice, bob</administrators></info>", "bob", false},
        {"<info><administrators>alice, bob</administrators></info>", " bob", true},
        {"<info><administrators></administrators></info>", "bob", false},
        {"<info></info>", "bob", false},
        {"<other><administrators>bob</administrators></other>", "bob", false},
        {"<info><administrators>bob", "bob", false},
        {"", "bob", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isListedAdministrator(c.text, c.user), c.admin) << c.text << " / " << c.user;
}

// The node tree's reply is outside input: a reply nested 100 000 levels
// deep (which ran the recursive reader off its stack) names nobody, and one
// of broken UTF-8 is read byte by byte.
TEST(AdministratorsTest, ARepliesNestingIsBoundedBeforeItIsRead)
{
    std::string deep = "<info><administrators>bob</administrators>";
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_FALSE(isListedAdministrator(deep, "bob"));
    EXPECT_TRUE(isListedAdministrator("<info><x>\xE0</x><administrators>bob</administrators></info>", "bob"));
}

// Standard error of this process into a file for the duration.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path)
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

TEST(AdministratorsTest, UnreachableNodeTreeGivesNoRightsAndOneLogLine)
{
    qvtest::ScratchDir dir("admin");
    // A manager host where nothing answers, on its manager port or its node
    // port.
    const std::string config = "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(qvtest::TestPort(5)) +
                               "</Port><NodePort>" + std::to_string(qvtest::TestPort(6)) + "</NodePort></WebMonitor>";
    qvtest::WriteFile(dir.file("monitorCGI.cfg"), config);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    ::setenv("REMOTE_USER", "CORP\\bob", 1);
    std::FILE* out = std::tmpfile();
    {
        StderrCapture capture(dir.file("stderr"));
        webmonitor monitor("webmonitor", out);
        EXPECT_FALSE(monitor.isAdministrator());
        EXPECT_FALSE(monitor.isAdministrator());  // asked once only
        EXPECT_EQ(monitor.userName(), "bob");
    }
    std::fclose(out);
    ASSERT_EQ(::chdir(cwd), 0);
    ::unsetenv("REMOTE_USER");
    const std::string log = qvtest::ReadFile(dir.file("stderr"));
    EXPECT_EQ(log.rfind("Unable to get VN administrator list on ", 0), 0u) << log;
    int lines = 0;
    for (std::size_t at = log.find("Unable to get VN administrator list"); at != std::string::npos;
         at = log.find("Unable to get VN administrator list", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1) << log;
}

}  // namespace
