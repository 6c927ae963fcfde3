// The support functions of the CGI programs: the request's user, the web
// user whose rights count, the error element's bytes and the list split.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "CgiSupport.h"

namespace {

// Null removes the variable and "" sets it empty. The two differ: only without the variable does
// getRemoteUser fall back to the process's account.
void SetUser(const char* value)
{
    if (value)
        ::setenv("REMOTE_USER", value, 1);
    else
        ::unsetenv("REMOTE_USER");
}

// The login name of the account the test runs as.
std::string ProcessUser()
{
    // An id without an entry gives null; "unknown" is also what getRemoteUser answers then.
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : "unknown";
}

}  // namespace

TEST(CgiSupportTest, RemoteUserAndWebUser)
{
    // getRemoteUser returns the variable as it is, while webUserName takes what follows the last
    // backslash: "a\b\c" gives "c". If nothing follows it, as in "ann\", there is no web user.
    struct Case {
        const char* remoteUser;  // null: unset
        const char* remote;      // getRemoteUser; null: the process's user
        const char* web;         // webUserName; null: none
    } cases[] = {
        {"ann", "ann", "ann"},
        {"SITE\\ann", "SITE\\ann", "ann"},
        {"a\\b\\c", "a\\b\\c", "c"},
        {"ann\\", "ann\\", nullptr},
        {"", "", nullptr},
        {"../x", "../x", "../x"},
        {nullptr, nullptr, nullptr},
    };
    ::setenv("REQUEST_METHOD", "GET", 1);
    // REQUEST_METHOD is set during these cases, so the unset variable gives no web user at all,
    // although getRemoteUser still names the process's account.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remoteUser ? c.remoteUser : "(unset)");
        SetUser(c.remoteUser);
        EXPECT_EQ(getRemoteUser(), c.remote ? c.remote : ProcessUser());
        const auto web = webUserName();
        EXPECT_EQ(web.has_value(), c.web != nullptr);
        if (web && c.web)
            EXPECT_EQ(*web, c.web);
    }
    // Outside a web server the process's own user acts.
    ::unsetenv("REQUEST_METHOD");
    SetUser(nullptr);
    EXPECT_EQ(webUserName().value_or("(none)"), ProcessUser());
    ::setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
    // GATEWAY_INTERFACE alone is enough to count as running under a web server, and the process's
    // own user no longer stands in.
    EXPECT_FALSE(webUserName().has_value());
    ::unsetenv("GATEWAY_INTERFACE");
}

TEST(CgiSupportTest, UnknownEffectiveUserReadsUnknown)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take a user id the password database does not know";
    SetUser(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The user id is changed in a child, since the test process could not take root back
    // afterwards. The child leaves through _exit, so it does not run the exit handlers it shares
    // with the test program.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setresuid(54321, 54321, 54321) != 0)
            ::_exit(2);
        const std::string name = getRemoteUser();
        (void)!::write(fds[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buffer[64];
    // The loop ends at end of file, which comes only because the parent has closed its own writing
    // end above.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit status 2 means that the user id could not be changed; the name read would then prove
    // nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "unknown");
}

TEST(CgiSupportTest, ErrorElementBytes)
{
    // A null message gives the same empty element as "". Line breaks inside a message are kept.
    struct Case {
        const char* message;
        const char* expected;
    } cases[] = {
        {"Unknown mode", "\n<error>Unknown mode</error>\n\n"},
        {"a<b & \"c\" 'd'", "\n<error>a&lt;b &amp; &quot;c&quot; &apos;d&apos;</error>\n\n"},
        {"two\nlines", "\n<error>two\nlines</error>\n\n"},
        {"", "\n<error></error>\n\n"},
        {nullptr, "\n<error></error>\n\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        writeErrorResponse(c.message, out);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(CgiSupportTest, SplitString)
{
    // Each character of the delimiters separates by itself. Empty pieces are dropped and spaces
    // are kept, so "a, b" gives "a" and " b"; with no delimiters the text stays whole.
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> expected;
    } cases[] = {
        {"", ",", {}},
        {",,,", ",", {}},
        {",a,,b,", ",", {"a", "b"}},
        {"a, b", ",", {"a", " b"}},
        {"a:b", ",", {"a:b"}},
        {"abc", "", {"abc"}},
        {"a;b,c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The entry already there must survive: splitString appends to the list and does not clear
        // it.
        std::vector<std::string> pieces{"kept"};
        splitString(c.text, pieces, c.delimiters);
        std::vector<std::string> expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(pieces, expected);
    }
}
