// The request readers: query strings and form bodies decoded into the
// variable map, the command-line variables, and the error documents that end
// the program with status 1.
#include "cgi_input.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "body_pipe.h"

namespace {

// Sets (or, for nullptr, unsets) the CGI variables for one case and puts the
// old values back afterwards.
class CgiEnvironment {
public:
    // A null argument unsets its variable, so a case does not inherit a value from the shell that
    // runs the tests.
    CgiEnvironment(const char* method, const char* query, const char* type, const char* length)
    {
        set("REQUEST_METHOD", method);
        set("QUERY_STRING", query);
        set("CONTENT_TYPE", type);
        set("CONTENT_LENGTH", length);
    }
    // The variables had distinct names when saved, so the order of putting them back does not
    // matter.
    ~CgiEnvironment()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    void set(const char* name, const char* value)
    {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty optional marks a variable that was not set, as distinct from one set to an empty
    // text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using qvtest::BodyPipe;

struct QueryCase {
    const char* query;
    RequestVariables expected;
};

// Pairs are split before values are decoded, so %26 yields a "&" that separates nothing. A name
// has "+" turned into a blank but keeps its %41, while a value has both decoded. An item without
// "=" is dropped, an empty name is kept, and %00 ends the value. A repeated name joins with ":"
// unless the value so far is empty: x, then nothing, then z grows as "x", "x:", "x::z".
TEST(CgiInputTest, QueryStringsDecodeSplitAndJoin)
{
    const std::vector<QueryCase> cases = {
        {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"&&a=1&&b=2&;", {{"a", "1"}, {"b", "2"}}},
        {"name+x=a+b", {{"name x", "a b"}}},
        {"na%41me=1", {{"na%41me", "1"}}},
        {"a=%41%42", {{"a", "AB"}}},
        {"a=%zz", {{"a", "S"}}},
        {"a=x%00y", {{"a", "x"}}},
        {"a=%2B+%26%3d", {{"a", "+ &="}}},
        {"flag&=v", {{"", "v"}}},
        {"a=x&a=y", {{"a", "x:y"}}},
        {"a=&a=y", {{"a", "y"}}},
        {"a=x&a=", {{"a", "x:"}}},
        {"a=x&a=&a=z", {{"a", "x::z"}}},
        {"a=b=c", {{"a", "b=c"}}},
        // A trailing "%" with fewer than two characters after it stays.
        {"a=1%", {{"a", "1%"}}},
        {"a=1%4", {{"a", "1%4"}}},
        {"a=%4", {{"a", "%4"}}},
        {"", {}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.query);
        // GET and HEAD have to read the query alike, each starting from an empty map.
        for (const char* method : {"GET", "HEAD"}) {
            CgiEnvironment env(method, c.query, nullptr, nullptr);
            RequestVariables map;
            EXPECT_EQ(readCgiInput(map), std::nullopt);
            EXPECT_EQ(map, c.expected) << method;
        }
    }
}

TEST(CgiInputTest, MethodsWithoutInput)
{
    {
        // Run outside a web server: nothing is read, no error.
        CgiEnvironment env(nullptr, "a=1", nullptr, nullptr);
        RequestVariables map;
        EXPECT_EQ(readCgiInput(map), std::nullopt);
        EXPECT_TRUE(map.empty());
    }
    {
        // A GET whose QUERY_STRING is not set counts as a request without variables, not as an
        // error.
        CgiEnvironment env("GET", nullptr, nullptr, nullptr);
        RequestVariables map;
        EXPECT_EQ(readCgiInput(map), std::nullopt);
        EXPECT_TRUE(map.empty());
    }
}

// A null type or length means the variable is unset. An empty error means the request is accepted;
// the refused cases expect an empty map.
struct PostCase {
    const char* name;
    const char* method;
    const char* type;
    const char* length;
    std::string body;
    std::optional<std::string> error;
    RequestVariables expected;
};

TEST(CgiInputTest, PostBodiesAndRefusals)
{
    // The table keeps pointers into this string, so it has to outlive the cases.
    const std::string form = "application/x-www-form-urlencoded";
    const std::string noLength = "getcgivars(): No Content-Length was sent with the POST request.";
    const std::string badType = "getcgivars(): Unsupported Content-Type.";
    const std::string shortBody = "getcgivars(): Couldn't read CGI input from STDIN.";
    const std::string tooLong = "getcgivars(): Couldn't malloc for cgiinput.";
    // The length is read as a leading number: "  +3xyz" is 3, and "abc" counts as no length.
    // 16777217 is 16 * 1024 * 1024 + 1, one above the limit. The 23-digit values must not wrap
    // round into an acceptable length: the negative one is refused as missing, the positive one as
    // too long.
    const std::vector<PostCase> cases = {
        {"plain", "POST", form.c_str(), "7", "a=1&b=2", std::nullopt, {{"a", "1"}, {"b", "2"}}},
        {"upper-case type", "POST", "APPLICATION/X-WWW-FORM-URLENCODED", "3", "a=1", std::nullopt,
         {{"a", "1"}}},
        {"length with blanks and sign", "POST", form.c_str(), "  +3xyz", "a=1", std::nullopt,
         {{"a", "1"}}},
        {"body longer than the length", "POST", form.c_str(), "3", "a=1&b=2", std::nullopt,
         {{"a", "1"}}},
        {"NUL ends the body", "POST", form.c_str(), "7", std::string("a=1\0b=2", 7), std::nullopt,
         {{"a", "1"}}},
        {"type with a charset", "POST", "application/x-www-form-urlencoded; charset=UTF-8", "3",
         "a=1", badType, {}},
        {"multipart", "POST", "multipart/form-data", "3", "a=1", badType, {}},
        {"no type", "POST", nullptr, "3", "a=1", badType, {}},
        {"length 0", "POST", form.c_str(), "0", "", noLength, {}},
        {"no length", "POST", form.c_str(), nullptr, "a=1", noLength, {}},
        {"length without digits", "POST", form.c_str(), "abc", "a=1", noLength, {}},
        {"negative length", "POST", form.c_str(), "-5", "a=1", noLength, {}},
        {"huge negative length", "POST", form.c_str(), "-99999999999999999999999", "a=1", noLength,
         {}},
        {"length above 16 MiB", "POST", form.c_str(), "16777217", "a=1", tooLong, {}},
        {"huge length", "POST", form.c_str(), "99999999999999999999999", "a=1", tooLong, {}},
        {"body shorter than the length", "POST", form.c_str(), "10", "a=1", shortBody, {}},
        {"lower-case method", "get", nullptr, nullptr, "", "getcgivars(): Unsupported REQUEST_METHOD.",
         {}},
        {"PUT", "PUT", form.c_str(), "3", "a=1", "getcgivars(): Unsupported REQUEST_METHOD.", {}},
    };
    for (const PostCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The query is set for every case but appears in no expected map: a POST takes its
        // variables from the body alone.
        CgiEnvironment env(c.method, "fromquery=1", c.type, c.length);
        BodyPipe body(c.body);
        RequestVariables map;
        EXPECT_EQ(readCgiInput(map, body.fd()), c.error);
        EXPECT_EQ(map, c.expected);
    }
}

TEST(CgiInputTest, MebibyteBodyThroughAPipeArrivesWhole)
{
    // A pipe hands a large body over in many reads.
    const std::string value(1024 * 1024 - 2, 'x');
    // Two characters of name and "=" plus 1048574 of value make exactly 1048576 bytes, below the
    // 16 MiB limit. A reader that took one read for the whole body would fall short.
    const std::string bodyText = "v=" + value;
    const std::string length = std::to_string(bodyText.size());
    CgiEnvironment env("POST", nullptr, "application/x-www-form-urlencoded", length.c_str());
    BodyPipe body(bodyText);
    RequestVariables map;
    ASSERT_EQ(readCgiInput(map, body.fd()), std::nullopt);
    // Checked before map["v"] is used, which would itself insert an empty entry.
    ASSERT_EQ(map.count("v"), 1u);
    EXPECT_EQ(map["v"].size(), value.size());
    EXPECT_EQ(map["v"], value);
}

// Arguments differ from a query: "+" stays as it is, while %21 becomes "!". An argument without
// "=" adds nothing. The repeated x joins as "a+b!" and "S".
TEST(CgiInputTest, ArgumentsComeBeforeTheRequest)
{
    CgiEnvironment env("GET", "GETALLJOBS=2&LANG=FR", nullptr, nullptr);
    const char* argv[] = {"/cgi-bin/webmonitor", "GETALLJOBS=1", "noequals", "x=a+b%21", "x=%zz"};
    RequestVariables map;
    readArgumentVariables(map, 5, argv);
    EXPECT_EQ(map, (RequestVariables{{"GETALLJOBS", "1"}, {"x", "a+b!:S"}}));
    // The same map is passed on, so the request's value is appended to the argument's: "1" and
    // then "2" give "1:2".
    ASSERT_EQ(readCgiInput(map), std::nullopt);
    EXPECT_EQ(map, (RequestVariables{{"GETALLJOBS", "1:2"}, {"LANG", "FR"}, {"x", "a+b!:S"}}));
}

// The expected bytes fit plain arithmetic cut to eight bits, with letters counting on from A = 10.
// For "zz" that is 35 * 16 + 35 = 595, and 595 - 512 = 83, the letter S. For "G0" it is 16 * 16 +
// 0 = 256, which leaves 0.
TEST(CgiInputTest, HexPairsAreNotChecked)
{
    struct {
        char c1, c2;
        unsigned char expected;
    } const cases[] = {
        {'4', '1', 0x41}, {'f', 'F', 0xFF}, {'A', 'a', 0xAA}, {'0', '0', 0x00},
        {'z', 'z', 'S'},  {'G', '0', 0x00}, {'\x80', '0', 0x00}, {'\x90', '1', 0x01},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeHexPair(c.c1, c.c2), c.expected) << c.c1 << c.c2;
}

// Runs getcgivars in a child with standard output on a pipe; gives what the
// child printed and its exit status.
std::pair<std::string, int> runGetcgivars(const char* method, const char* type, const char* length,
                                          const std::string& bodyText)
{
    int out[2];
    if (::pipe(out) != 0)
        return {"", -1};
    ::fflush(stdout);
    // Standard output is flushed just before the fork; otherwise text still buffered here would be
    // copied into the child and turn up in the pipe.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        // Set in the child only, so the test process keeps its own environment.
        CgiEnvironment env(method, "a=1", type, length);
        int in[2];
        if (::pipe(in) != 0)
            ::_exit(90);
        // Nobody reads yet, so the body must fit into the pipe's buffer. The write end is closed
        // afterwards, so a reader asking for 10 bytes meets the end of input after 3 instead of
        // waiting.
        if (::write(in[1], bodyText.data(), bodyText.size()) < 0)
            ::_exit(91);
        ::close(in[1]);
        RequestVariables map;
        // On a refused request this call ends the process with its error document, so the "read"
        // line below appears only after success.
        getcgivars(map, in[0]);
        std::printf("read %zu\n", map.size());
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The end of input comes once no write end is open, which is why the parent closes its own
    // copy first.
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting comes after reading: a child blocked on a full pipe would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches no expected status.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CgiInputTest, ErrorDocumentsEndTheProgramWithStatusOne)
{
    const char* form = "application/x-www-form-urlencoded";
    struct {
        const char* method;
        const char* type;
        const char* length;
        const char* message;
    } const cases[] = {
        {"DELETE", nullptr, nullptr, "getcgivars(): Unsupported REQUEST_METHOD."},
        {"POST", "text/plain", "3", "getcgivars(): Unsupported Content-Type."},
        {"POST", form, "0", "getcgivars(): No Content-Length was sent with the POST request."},
        {"POST", form, "16777217", "getcgivars(): Couldn't malloc for cgiinput."},
        {"POST", form, "10", "getcgivars(): Couldn't read CGI input from STDIN."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto [text, status] = runGetcgivars(c.method, c.type, c.length, "a=1");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(text, std::string("Content-Type: text/plain\n\n") + c.message + "\n");
    }
    // An accepted request through the same helper shows that status 1 comes from the refusal and
    // not from the set-up.
    const auto [text, status] = runGetcgivars("POST", form, "3", "a=1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, "read 1\n");
}

}  // namespace
