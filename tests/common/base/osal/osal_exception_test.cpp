// CoException: composing the message at its length limits, with and without
// the verbose switch, and the switch read from the environment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "osal/CoException.h"
#include "test_support.h"

using namespace Vennic;

namespace {

class VerboseGuard {
public:
    explicit VerboseGuard(bool on) : saved_(CoException::isVerbose()) { CoException::setVerbose(on); }
    ~VerboseGuard() { CoException::setVerbose(saved_); }

private:
    bool saved_;
};

CoException raised(const char* text, const char* file, int line, const char* fmt, const char* arg) {
    try {
        CoException(line, file).raise(text, fmt, arg);
    } catch (const CoException& e) {
        return e;
    }
    ADD_FAILURE() << "raise returned";
    return CoException(0, "");
}

TEST(CoException, PlainAndVerboseMessages) {
    {
        VerboseGuard v(false);
        CoException e = raised("No such file or directory", "/src/a.cpp", 42, "unlink %s", "/tmp/x");
        EXPECT_STREQ(e.what(), "No such file or directory");
        EXPECT_STREQ(e.getMessageEnd(), "unlink /tmp/x");
        // The detail sits behind the main text's terminator.
        EXPECT_EQ(e.getMessageEnd(), e.what() + std::strlen(e.what()) + 1);

        CoException bare = raised("text", "/src/a.cpp", 42, nullptr, nullptr);
        EXPECT_STREQ(bare.what(), "text");
        EXPECT_STREQ(bare.getMessageEnd(), "");
    }
    {
        VerboseGuard v(true);
        CoException e = raised("No such file or directory", "/src/a.cpp", 42, "unlink %s", "/tmp/x");
        EXPECT_STREQ(e.what(), "No such file or directory f:/src/a.cpp l:42 unlink /tmp/x");
        EXPECT_STREQ(e.getMessageEnd(), "unlink /tmp/x");

        CoException bare = raised("text", "/src/a.cpp", 7, nullptr, nullptr);
        EXPECT_STREQ(bare.what(), "text f:/src/a.cpp l:7");
        EXPECT_STREQ(bare.getMessageEnd(), "");
    }
    CoException empty(3, "f.cpp");
    EXPECT_STREQ(empty.what(), "");
    EXPECT_STREQ(empty.getMessageEnd(), "");
    CoException textOnly("only", 3, "f.cpp");
    EXPECT_STREQ(textOnly.what(), "only");
    EXPECT_EQ(textOnly.getLine(), 3);
}

struct LengthCase {
    int textLength;
    bool verbose;
    int kept;              // characters of the text that what() keeps
    const char* whatTail;  // what follows them in what()
    const char* messageEnd;
};

// The message array holds 1600 characters with its terminators; the detail
// format is "%s" with "dddd", the file "f.cpp", the line 9.
TEST(CoException, MessageLengthLimits) {
    const LengthCase cases[] = {
        {1596, false, 1596, "", "dd"},  // two detail characters fit
        {1597, false, 1597, "", "d"},   // room for one detail character
        {1598, false, 1598, "", ""},    // fewer than 3 left: no detail
        {1599, false, 1599, "", ""},
        {1600, false, 1599, "", ""},    // cut to 1599, no detail
        {1700, false, 1599, "", ""},
        {1570, true, 1570, " f:f.cpp l:9 dddd", "dddd"},
        {1597, true, 1597, " f", ""},   // the position does not fit: cut there, no detail
        {1599, true, 1599, "", ""},
        {1600, true, 1599, "", ""},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.textLength) + (c.verbose ? " verbose" : " plain"));
        VerboseGuard v(c.verbose);
        std::string text(c.textLength, 'x');
        CoException e = raised(text.c_str(), "f.cpp", 9, "%s", "dddd");
        EXPECT_EQ(std::string(e.what()), text.substr(0, c.kept) + c.whatTail);
        EXPECT_STREQ(e.getMessageEnd(), c.messageEnd);
    }
}

TEST(CoException, LongFileNameIsCutTo127) {
    std::string file(200, 'p');
    CoException e(1, file.c_str());
    EXPECT_EQ(std::string(e.getFile()), file.substr(0, 127));
    VerboseGuard v(true);
    CoException r = raised("t", file.c_str(), 5, nullptr, nullptr);
    EXPECT_EQ(std::string(r.what()), "t f:" + file.substr(0, 127) + " l:5");
}

TEST(CoException, CopiesKeepTheWholeMessage) {
    VerboseGuard v(false);
    CoException e = raised("main", "f.cpp", 1, "detail %s", "here");
    CoException copy(e);
    EXPECT_STREQ(copy.what(), "main");
    EXPECT_STREQ(copy.getMessageEnd(), "detail here");
    EXPECT_NE(copy.what(), e.what());
}

TEST(CoException, VerboseSwitchComesFromTheEnvironment) {
    struct Case {
        const char* env;
        const char* expected;
    } cases[] = {
        {"env -u TS_VERBOSE_EXCEPTIONS", "verbose=0\n"},
        {"env TS_VERBOSE_EXCEPTIONS=", "verbose=1\n"},
        {"env TS_VERBOSE_EXCEPTIONS=0", "verbose=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        std::string out;
        EXPECT_EQ(qvtest::RunCommand(std::string(c.env) + " " + qvtest::ToolPath("osal_env_tool") + " verbose", &out), 0);
        EXPECT_EQ(out, c.expected);
    }
}

}  // namespace
