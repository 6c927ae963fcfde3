// The parameter set of the media-tree CGI programs: command-line pairs and
// the CGI request decoded and joined by name, and every way a request's
// input can be refused (the message goes to standard error, the command-line
// pairs stay).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CgiParams.h"

#include "body_pipe.h"

namespace {

// Sets the CGI variables of one case and removes them afterwards.
class CgiEnvironment {
public:
    // A null argument removes the variable instead of leaving it, so a value inherited from the
    // caller or an earlier case cannot take part.
    CgiEnvironment(const char* method, const char* query = nullptr, const char* type = nullptr,
                   const char* length = nullptr)
    {
        set("REQUEST_METHOD", method);
        set("QUERY_STRING", query);
        set("CONTENT_TYPE", type);
        set("CONTENT_LENGTH", length);
    }
    // The variables are removed, not set back to what they were before the constructor ran.
    ~CgiEnvironment()
    {
        for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE", "CONTENT_LENGTH"})
            ::unsetenv(name);
    }

private:
    static void set(const char* name, const char* value)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
};

using qvtest::BodyPipe;

// The variables are set for the length of this call. An empty message from parseCgiInput means
// that the input was accepted.
RequestVariables FromQuery(const char* query)
{
    CgiEnvironment env("GET", query);
    RequestVariables map;
    EXPECT_EQ(CgiParams::parseCgiInput(map), "");
    return map;
}

}  // namespace

TEST(CgiParamsTest, QueryStringsDecodeAndJoin)
{
    // Both "&" and ";" separate pairs, and a piece without "=" is dropped. Names turn "+" into a
    // space but keep "%20" as it stands. Bad hex digits are not refused: counting on from A as 10,
    // Z is 35, and 35 * 16 + 35 = 595 leaves 83, the letter S, in one byte. A decoded zero byte
    // ends the value. Repeated names are joined with ":" once the stored value is not empty, so
    // "a=&a=2" gives "2" but "a=1&a=" gives "1:".
    struct Case {
        const char* query;
        RequestVariables expected;
    } cases[] = {
        {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        {"&&a=1;;", {{"a", "1"}}},
        {"flag&a=1", {{"a", "1"}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=x+y", {{"a", "x y"}}},
        {"a=x%2By", {{"a", "x+y"}}},
        {"a=%41%62", {{"a", "Ab"}}},
        {"a=%4a%4A", {{"a", "JJ"}}},
        {"a=%ZZ", {{"a", "S"}}},
        {"a=1%00b", {{"a", "1"}}},
        {"a%20b=1", {{"a%20b", "1"}}},
        {"a+b=1", {{"a b", "1"}}},
        {"a=1&a=2", {{"a", "1:2"}}},
        {"a=&a=2", {{"a", "2"}}},
        {"a=1&a=", {{"a", "1:"}}},
        {"a=1&a=&a=2", {{"a", "1::2"}}},
        // A "%" too near the end stays as it is; nothing past the end is read.
        {"a=%", {{"a", "%"}}},
        {"a=%4", {{"a", "%4"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(FromQuery(c.query), c.expected);
    }
}

TEST(CgiParamsTest, CommandLineComesFirstAndKeepsPlus)
{
    CgiEnvironment env("GET", "a=2&host=h%3A1");
    // The first entry is the program's name and is no pair. "noequals" has no "=" and adds
    // nothing, while "=e" is stored under the empty name.
    const char* argv[] = {"/cgi-bin/nodemeta", "a=1", "p=x+y", "q=%41", "r=1&b=2", "noequals", "=e"};
    const CgiParams params(7, argv);
    // The command line gives 1 and the query string 2, joined in that order.
    EXPECT_EQ(params.get("a"), "1:2");
    EXPECT_EQ(params.get("p"), "x+y");
    EXPECT_EQ(params.get("q"), "A");
    // An argument is one pair, so "&" does not split it and no "b" comes into being. Percent signs
    // are decoded as in a query, but "+" stays.
    EXPECT_EQ(params.get("r"), "1&b=2");
    EXPECT_FALSE(params.has("b"));
    EXPECT_EQ(params.get(""), "e");
    EXPECT_EQ(params.get("host"), "h:1");
    // Absent and empty both read as empty; only has() tells them apart.
    const char* argv2[] = {"prog", "empty="};
    const CgiParams other(2, argv2);
    EXPECT_EQ(other.get("empty"), "");
    EXPECT_TRUE(other.has("empty"));
    EXPECT_EQ(other.get("missing"), "");
    EXPECT_FALSE(other.has("missing"));
}

TEST(CgiParamsTest, WithoutRequestMethodOnlyTheCommandLineCounts)
{
    ::unsetenv("REQUEST_METHOD");
    ::setenv("QUERY_STRING", "b=2", 1);
    // The query string is set, yet without a request method it is not read, and this is no error.
    RequestVariables map;
    EXPECT_EQ(CgiParams::parseCgiInput(map), "");
    EXPECT_TRUE(map.empty());
    ::unsetenv("QUERY_STRING");
}

TEST(CgiParamsTest, RefusedInputsKeepTheCommandLinePairs)
{
    // The method is compared with its case, so "get" is refused. A content type with a charset
    // after it is refused as well. A length that is missing, zero, negative or no number counts as
    // not sent. 16777217 is one byte above 16 MiB (16 * 1048576) and is refused although the body
    // has only three bytes.
    struct Case {
        const char* method;
        const char* type;
        const char* length;
        const char* body;
        const char* message;  // prefix of the message
    } cases[] = {
        {"get", nullptr, nullptr, "", "Unsupported request method."},
        {"PUT", nullptr, nullptr, "", "Unsupported request method."},
        {"POST", nullptr, "3", "a=1", "Unsupported content type."},
        {"POST", "text/plain", "3", "a=1", "Unsupported content type."},
        {"POST", "application/x-www-form-urlencoded; charset=UTF-8", "3", "a=1", "Unsupported content type."},
        {"POST", "application/x-www-form-urlencoded", nullptr, "a=1", "No content length was sent with the POST request"},
        {"POST", "application/x-www-form-urlencoded", "0", "a=1", "No content length was sent with the POST request"},
        {"POST", "application/x-www-form-urlencoded", "abc", "a=1", "No content length was sent with the POST request"},
        {"POST", "application/x-www-form-urlencoded", "-1", "a=1", "No content length was sent with the POST request"},
        {"POST", "application/x-www-form-urlencoded", "99999999999999999999", "a=1", "Out of memory"},
        {"POST", "application/x-www-form-urlencoded", "16777217", "a=1", "Out of memory"},
        // Fewer bytes than declared: refused whole, not stored cut.
        {"POST", "application/x-www-form-urlencoded", "10", "a=1", "Unable to read CGI input: "},
        {"POST", "application/x-www-form-urlencoded", "3", "", "Unable to read CGI input: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.type ? c.type : "-") + " " + (c.length ? c.length : "-"));
        // The query string is set in these cases too, so the final comparison also shows that a
        // refused request adds none of its pairs.
        CgiEnvironment env(c.method, "q=1", c.type, c.length);
        BodyPipe body(c.body);
        RequestVariables map{{"cmd", "kept"}};
        const std::string message = CgiParams::parseCgiInput(map, body.fd());
        // rfind from position 0 finds the text only at the very start, so this is a prefix test.
        // Some messages go on after the part listed here.
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_EQ(map, (RequestVariables{{"cmd", "kept"}}));
    }
}

TEST(CgiParamsTest, PostBodiesAreReadWhole)
{
    struct Case {
        const char* type;
        std::string length;
        std::string body;
        RequestVariables expected;
    };
    // At 1048576 bytes the body cannot pass through the pipe in one piece, so the reader has to go
    // on after a short read.
    const std::string big(1 << 20, 'x');  // far above a pipe's buffer
    const Case cases[] = {
        {"Application/X-WWW-Form-Urlencoded", "3", "a=1", {{"a", "1"}}},
        // The number is read up to its first non-digit.
        {"application/x-www-form-urlencoded", "12abc", "a=1&b=22&c=3", {{"a", "1"}, {"b", "22"}, {"c", "3"}}},
        // Bytes after the declared length are not read.
        {"application/x-www-form-urlencoded", "3", "a=1&b=2", {{"a", "1"}}},
        {"application/x-www-form-urlencoded", std::to_string(big.size() + 2), "v=" + big, {{"v", big}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // A POST takes its pairs from the body alone: "q" is in none of the expected sets.
        CgiEnvironment env("POST", "q=ignored", c.type, c.length.c_str());
        BodyPipe body(c.body);
        RequestVariables map;
        EXPECT_EQ(CgiParams::parseCgiInput(map, body.fd()), "");
        // Compared inside EXPECT_TRUE, a failure does not print the megabyte of the last case.
        EXPECT_TRUE(map == c.expected);
    }
}

TEST(CgiParamsTest, ConstructorWritesTheProblemToStandardError)
{
    CgiEnvironment env("DELETE");
    // The capture has to start before the constructor runs, because the message is written there.
    testing::internal::CaptureStderr();
    const char* argv[] = {"prog", "a=1"};
    const CgiParams params(2, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported request method.\n");
    EXPECT_EQ(params.get("a"), "1");
}

TEST(CgiParamsTest, AppendQueryPieces)
{
    // Each piece brings its own leading "&", so the result starts with one. Numbers keep six
    // significant digits, which turns 1e7 into "1e+07", and texts are added without encoding.
    CgiParams params;
    params.appendQuery("depth", 3);
    params.appendQuery("x", 0.1f);
    params.appendQuery("y", 1e7f);
    params.appendQuery("label", "a b&c");
    EXPECT_EQ(params.query(), "&depth=3&x=0.1&y=1e+07&label=a b&c");
    // A piece of a number is cut at 255 characters.
    CgiParams longName;
    // Whole, the piece would have 1 + 300 + 2 = 303 characters. The cut at 255 falls inside the
    // name, so "=5" is lost.
    longName.appendQuery(std::string(300, 'n').c_str(), 5);
    EXPECT_EQ(longName.query().size(), 255u);
}
