// Remote-call lines: the byte form of command and result lines, escaping,
// the readers' handling of short and odd lines, and the builder's growth.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "osal/CoException.h"
#include "rcApi/CoStringBuilder.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcResult.h"
#include "rcApi/rcValue.h"

using namespace Vennic;

namespace {

// Feeds a whole line; true when the reader saw its newline.
template <typename Reader>
bool feed(Reader& r, const std::string& bytes)
{
    bool done = false;
    for (char c : bytes) {
        EXPECT_FALSE(done) << "bytes after the newline";
        done = r.parse(c);
    }
    return done;
}

std::string commandLine(int mode, const char* id, const char* method, const std::string& arg)
{
    rcCommand c;
    c.setMode(mode);
    c.objectId.assign(id);
    c.method.assign(method);
    c.argument.text.assign(arg);
    return c.write();
}

}  // namespace

TEST(RcLines, CommandLinesAreWrittenByteForByte)
{
    struct Case {
        int mode;
        const char* id;
        const char* method;
        std::string arg;
        std::string line;
    } cases[] = {
        // The third blank is there also when the argument is empty.
        {rcCommand::SYNC, "0", "_ping", "", "sync 0 _ping \n"},
        {rcCommand::ASYNC, "12", "Close", "now", "async 12 Close now\n"},
        // newline, tab and backslash escaped; blanks and CR as they are
        {rcCommand::SYNC, "3", "Put", "a\nb\tc\\d", "sync 3 Put a\\nb\\tc\\\\d\n"},
        {rcCommand::SYNC, "3", "Put", " two  blanks \r", "sync 3 Put  two  blanks \r\n"},
        {7, "1", "m", "", "unknown 1 m \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(commandLine(c.mode, c.id, c.method, c.arg), c.line);
    }
}

TEST(RcLines, ValueStopsAtNulAndEscapesRoundTrip)
{
    rcValue v;
    v.text.assign(std::string("ab\0cd", 5));
    EXPECT_EQ(v.escapedValue(), "ab");

    const std::string plain = "x\\y\n\n\t\\\\end";
    rcValue w;
    w.text.assign(plain);
    std::string esc = w.escapedValue();
    EXPECT_EQ(esc, "x\\\\y\\n\\n\\t\\\\\\\\end");
    rcValue back;
    for (char c : esc) back.append(c);
    EXPECT_EQ(std::string(back.text.c_str()), plain);

    // Backslash before any other byte gives that byte: "\r" is the letter r.
    rcValue r;
    for (char c : std::string("\\r\\q\\\"")) r.append(c);
    EXPECT_EQ(std::string(r.text.c_str()), "rq\"");

    rcValue empty;
    EXPECT_EQ(empty.escapedValue(), "");
}

TEST(RcLines, CommandReaderSplitsOnTheFirstThreeBlanks)
{
    struct Case {
        std::string line;
        const char *mode, *id, *method, *arg;
        bool async;
    } cases[] = {
        {"sync 0 _ping \n", "sync", "0", "_ping", "", false},
        // no third blank: complete all the same, empty argument
        {"sync 0 _ping\n", "sync", "0", "_ping", "", false},
        // two blanks after the mode: empty id, the method is "5"
        {"sync  5 Name word\n", "sync", "", "5", "Name word", false},
        {"async 4 Set a  b \\n c\n", "async", "4", "Set", "a  b \n c", true},
        {"SYNC 1 m x\n", "SYNC", "1", "m", "x", true},
        {"syncx 1 m x\n", "syncx", "1", "m", "x", true},
        {"\n", "", "", "", "", true},
        {"sync 1 m a\rb\n", "sync", "1", "m", "a\rb", false},
        {"sync 1 m a\\\\b\\tc\\\\n\\n d\n", "sync", "1", "m", "a\\b\tc\\n\n d", false},
        {"nolineblanks\n", "nolineblanks", "", "", "", true},
    };
    rcCommand cmd;  // one reader, reused line after line as a connection does
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        cmd.reset();
        ASSERT_TRUE(feed(cmd, c.line));
        EXPECT_STREQ(cmd.mode.c_str(), c.mode);
        EXPECT_STREQ(cmd.objectId.c_str(), c.id);
        EXPECT_STREQ(cmd.method.c_str(), c.method);
        EXPECT_STREQ(cmd.argument.text.c_str(), c.arg);
        EXPECT_EQ(cmd.isAsync(), c.async);
        // The port's reader hands on what one read gave, up to the line's
        // end: in runs of any length, blanks and escapes at their edges,
        // the same fields.
        const std::string body = c.line.substr(0, c.line.size() - 1);
        for (size_t run = 1; run <= std::max<size_t>(body.size(), 1); ++run) {
            SCOPED_TRACE("runs of " + std::to_string(run));
            rcCommand runs;
            for (size_t at = 0; at < body.size(); at += run)
                runs.parse(body.data() + at, std::min(run, body.size() - at));
            ASSERT_TRUE(runs.parse('\n'));
            EXPECT_STREQ(runs.mode.c_str(), c.mode);
            EXPECT_STREQ(runs.objectId.c_str(), c.id);
            EXPECT_STREQ(runs.method.c_str(), c.method);
            EXPECT_STREQ(runs.argument.text.c_str(), c.arg);
        }
    }
}

TEST(RcLines, ResetForgetsAPendingEscape)
{
    // A line that ends in a lone backslash must not change the next line.
    rcCommand cmd;
    ASSERT_TRUE(feed(cmd, "sync 1 m abc\\\n"));
    EXPECT_STREQ(cmd.argument.text.c_str(), "abc");
    cmd.reset();
    ASSERT_TRUE(feed(cmd, "sync 1 m nope\n"));
    EXPECT_STREQ(cmd.argument.text.c_str(), "nope");

    rcResult res;
    ASSERT_TRUE(feed(res, "ok x\\\n"));
    res.reset();
    ASSERT_TRUE(feed(res, "ok n\n"));
    EXPECT_STREQ(res.value.text.c_str(), "n");
}

TEST(RcLines, ResultLines)
{
    rcResult out;
    out.setStatus(rcResult::OK);
    out.value.text.assign("1.500000");
    EXPECT_EQ(out.write(), "ok 1.500000\n");
    out.setStatus(rcResult::ERROR);
    out.value.text.assign("Unknown method: x\ny");
    EXPECT_EQ(out.write(), "error Unknown method: x\\ny\n");
    out.setStatus(rcResult::OK);
    out.value.text.assign("");
    EXPECT_EQ(out.write(), "ok \n");
    out.setStatus(9);
    EXPECT_EQ(out.status, "unknown");

    struct Case {
        std::string line;
        const char* status;
        const char* value;
        bool error;
    } cases[] = {
        {"ok\n", "ok", "", false},
        {"ok \n", "ok", "", false},
        {"okay fine\n", "okay", "fine", true},
        {"error Disk full\\tnow\n", "error", "Disk full\tnow", true},
        {"ok a b  c\n", "ok", "a b  c", false},
        {"OK x\n", "OK", "x", true},
    };
    rcResult in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        in.reset();
        ASSERT_TRUE(feed(in, c.line));
        EXPECT_EQ(in.status, c.status);
        EXPECT_STREQ(in.value.text.c_str(), c.value);
        EXPECT_EQ(in.isError(), c.error);
    }
}

TEST(RcLines, MethodNamesThatCannotBeFramedAreRefused)
{
    for (const char* bad : {"", "two words", "line\nbreak"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(commandLine(rcCommand::SYNC, "0", bad, "x"), "");
        EXPECT_FALSE(rcCommand::isValidMethodName(bad));
    }
    EXPECT_FALSE(rcCommand::isValidMethodName(nullptr));
    EXPECT_TRUE(rcCommand::isValidMethodName("_login"));
}

TEST(RcLines, BuilderGrowth)
{
    struct Case {
        size_t initial;
        size_t held;      // appended one byte at a time first
        size_t assigned;  // then assigned (0: not)
        size_t appended;  // then appended in one call (0: not)
        size_t size;      // expected capacity
    } cases[] = {
        {256, 0, 300, 0, 512},
        {256, 0, 511, 0, 768},   // 511 + 1 is a multiple: one unit more
        {256, 0, 254, 0, 256},
        {256, 0, 255, 0, 256},   // 255 bytes and the NUL fit
        {256, 0, 256, 0, 512},
        {256, 255, 0, 0, 256},
        {256, 256, 0, 0, 512},   // the 256th byte doubles it
        {256, 0, 0, 600, 1024},  // (256 + 600 + 1) / 256 + 1 = 4
        {1, 1, 0, 0, 2},
        {1, 2, 0, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial << "/" << c.held << "/" << c.assigned << "/"
                                        << c.appended);
        CoStringBuilder b(c.initial);
        for (size_t i = 0; i < c.held; ++i) b.appendChar('h');
        if (c.assigned) b.assign(std::string(c.assigned, 'a'));
        if (c.appended) b.append(std::string(c.appended, 'p'));
        EXPECT_EQ(b.size(), c.size);
        size_t len = c.assigned ? c.assigned : c.held;
        len += c.appended;
        EXPECT_EQ(b.length(), len);
        EXPECT_EQ(std::string(b.c_str()).size(), len);
    }

    CoStringBuilder g(256);
    g.assign("keep");
    g.grow(1);  // below 2 does nothing
    EXPECT_EQ(g.size(), 256u);
    g.grow(3);
    EXPECT_EQ(g.size(), 768u);
    EXPECT_STREQ(g.c_str(), "keep");
    g.clear();
    EXPECT_STREQ(g.c_str(), "");
    EXPECT_EQ(g.size(), 768u);  // capacity stays

    EXPECT_EQ(coRoundUp(0, 8), 0u);
    EXPECT_EQ(coRoundUp(1, 8), 8u);
    EXPECT_EQ(coRoundUp(16, 8), 16u);
}

TEST(RcLines, BuilderRefusesSizesThatWouldWrap)
{
    const size_t huge = std::numeric_limits<size_t>::max() / 2 + 10;
    CoStringBuilder b(huge / 2 > 0 ? 4096 : 1);
    b.assign("abc");
    // A growth factor whose product wraps is refused, and the builder keeps
    // its contents.
    EXPECT_THROW(b.grow(huge), CoException);
    EXPECT_STREQ(b.c_str(), "abc");
    EXPECT_EQ(b.size(), 4096u);
    // An allocation that cannot succeed throws the allocation message.
    try {
        b.grow(std::numeric_limits<size_t>::max() / 8192);
        FAIL() << "no exception";
    } catch (const CoException& e) {
        EXPECT_NE(std::string(e.getMessageEnd()).find("Unable to grow string buffer to"),
                  std::string::npos)
            << e.getMessageEnd();
    }
    EXPECT_STREQ(b.c_str(), "abc");
}
