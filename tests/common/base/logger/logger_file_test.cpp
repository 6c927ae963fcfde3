// Log files: header, repeat folding, the shared form, rotation (also when
// the rotation's own notice comes back into the writer), the console
// fall-back and the echo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fileUtil/CoFilePath.h"
#include "logger/CoMsgLogger.h"
#include "loggerBase/CoMsg.h"
#include "test_support.h"

using namespace Vennic;

namespace {

// The defaults give records with equal text the same source line, file and level, so they count as
// repeats even in verbose mode. Tests that need distinct records pass their own line numbers.
CoMsg record(const char* text, int line = 10, int level = CoMsg::NOTICE) {
    return CoMsg(text, "logger_file_test.cpp", line, level, "");
}

// The lines of a file after its three header lines.
std::vector<std::string> bodyLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = qvtest::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts as a line.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // A file with fewer than three lines is returned whole. Only the first three lines go, so "#"
    // lines written later by a rotation stay in the result.
    if (lines.size() >= 3) lines.erase(lines.begin(), lines.begin() + 3);
    return lines;
}

// Compares only the end because the start of a log line holds the time and other values that
// change from run to run. The size test comes first: without it the unsigned subtraction would
// wrap for a line shorter than the tail.
bool endsWith(const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(CoMsgLogger, HeaderAndRepeatFolding) {
    qvtest::ScratchDir dir("fold");
    // Only the last part of the program path names the file, so "/some/where/app" logs to app.log
    // in the given folder. The third argument is the number of files kept, the fourth the size
    // limit.
    CoMsgLogger writer("/some/where/app", dir.path().c_str(), 3, 10, -1, true);
    EXPECT_EQ(std::string(writer.getPath().c_str()), dir.file("app.log"));
    writer.initLogFile(true);
    const std::string text = qvtest::ReadFile(dir.file("app.log"));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(text.rfind("# Tollis app log file - 1.0\n# Started - (", 0), 0u) << text;
    EXPECT_NE(text.find("\n# Hostname - "), std::string::npos) << text;

    writer.post(record("I love my job."));  // the starting last record: folded
    // The first "same" ends the run before it: a count line for the one folded record is written,
    // then "same" itself. The next two are only counted, and "other" brings out "repeated 2 more
    // times" before its own line. Five posts thus give four lines.
    for (int i = 0; i < 3; ++i) writer.post(record("same"));
    writer.post(record("other"));
    const auto lines = bodyLines(dir.file("app.log"));
    ASSERT_EQ(lines.size(), 4u) << qvtest::ReadFile(dir.file("app.log"));
    EXPECT_TRUE(endsWith(lines[0], "Last entry repeated 1 more times."));
    EXPECT_TRUE(endsWith(lines[1], "same"));
    EXPECT_TRUE(endsWith(lines[2], "Last entry repeated 2 more times."));
    EXPECT_TRUE(endsWith(lines[3], "other"));
}

TEST(CoMsgLogger, VerboseFoldsOnlyTheSameLineAndSharedFoldsNothing) {
    qvtest::ScratchDir dir("verbose");
    // The verbose flag is process-wide, so the old value is kept to be put back for the tests that
    // follow.
    const bool verbose = CoMsg::isVerbose();
    CoMsg::setVerbose(true);
    {
        CoMsgLogger writer("v", dir.path().c_str(), 1, 10, -1, true);
        writer.initLogFile(true);
        writer.post(record("same", 1));
        writer.post(record("same", 2));
        writer.post(record("same", 2));
        writer.post(record("end", 3));
        const auto lines = bodyLines(dir.file("v.log"));
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_TRUE(endsWith(lines[2], "Last entry repeated 1 more times."));
    }
    CoMsg::setVerbose(verbose);

    CoMsgLogger shared("s", dir.path().c_str(), 1, 10, -1, true);
    shared.setShared(true);
    shared.initLogFile(true);
    for (int i = 0; i < 2; ++i) shared.post(record("again"));
    const auto lines = bodyLines(dir.file("s.log"));
    ASSERT_EQ(lines.size(), 2u);
    char prefix[16];
    // The process id is right-aligned in six columns, so 1234 gives "  1234:". Sixteen bytes hold
    // even the longest int with the colon and the terminator.
    std::snprintf(prefix, sizeof prefix, "%6d:", static_cast<int>(getpid()));
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_TRUE(endsWith(line, "again"));
    }
}

// Feeds records back into the writer, as the asynchronous logger does
// before its thread runs.
struct IntoWriter : CoMsg::Router {
    // Not owned. It has to be set before the router is installed, and the writer has to outlive
    // the installation.
    CoMsgLogger* writer;
    // A rotation posts its notice from inside the writer's own post(), so this call re-enters the
    // same writer on the same thread.
    void post(const CoMsg& msg) override { writer->post(msg); }
};

TEST(CoMsgLogger, ZeroLimitRotatesEveryRecordKeepingThreeFilesAndItsNoticeFollows) {
    qvtest::ScratchDir dir("rotate");
    // Three files means r.log, r.log.1 and r.log.2. With a limit of 0 one record is enough to fill
    // a file.
    CoMsgLogger writer("r", dir.path().c_str(), 3, 0, -1, true);
    IntoWriter router;
    router.writer = &writer;
    CoMsg::Router* previous = CoMsg::getRouter();
    CoMsg::setRouter(&router);
    writer.initLogFile(true);
    for (const char* text : {"one", "two", "three"}) writer.post(record(text));
    // Null stands for the default router, so that one is restored as null and any other by its
    // pointer. This must happen before the local router and writer are destroyed, or later records
    // would go to dead objects.
    CoMsg::setRouter(previous == CoMsg::getDefaultRouter() ? nullptr : previous);

    EXPECT_TRUE(CoFilePath(dir.file("r.log")).exists());
    EXPECT_TRUE(CoFilePath(dir.file("r.log.1")).exists());
    EXPECT_TRUE(CoFilePath(dir.file("r.log.2")).exists());
    EXPECT_FALSE(CoFilePath(dir.file("r.log.3")).exists());
    for (const char* file : {"r.log", "r.log.1", "r.log.2"})
        EXPECT_EQ(qvtest::ReadFile(dir.file(file)).rfind("# Tollis r log file - 1.0\n", 0), 0u) << file;
    // "three" filled r.log.1 (then rotated): the new live file starts with
    // the size line and the rotation's own notice, itself rotated on.
    const std::string older = qvtest::ReadFile(dir.file("r.log.1"));
    // "three" is found just one step back, closed by the size line: the notice that followed it
    // did not push it further on to r.log.2.
    EXPECT_NE(older.find("three\n# Log file maximum size reached. Log files rotated.\n"), std::string::npos)
        << older;
    const std::string live = qvtest::ReadFile(dir.file("r.log"));
    EXPECT_NE(live.find("# Log file maximum size reached. Log files rotated.\n"), std::string::npos) << live;
    EXPECT_NE(live.find("Rotating logs."), std::string::npos) << live;
}

TEST(CoMsgLogger, ChildModeNeverRotatesAndSharedZeroLimitEnds) {
    qvtest::ScratchDir dir("child");
    CoMsgLogger child("c", dir.path().c_str(), 3, 0, -1, true);
    child.initLogFile(true);
    // Set after the file is open. The limit of 0 would otherwise rotate at the first record; here
    // both records stay in c.log, with no size line between them, hence exactly two body lines.
    child.setChildMode();
    for (const char* text : {"a", "b"}) child.post(record(text));
    EXPECT_FALSE(CoFilePath(dir.file("c.log.1")).exists());
    EXPECT_EQ(bodyLines(dir.file("c.log")).size(), 2u);

    // Shared files fold nothing: the rotation's notice coming back into the
    // writer must still not rotate again and again.
    CoMsgLogger shared("sh", dir.path().c_str(), 2, 0, -1, true);
    shared.setShared(true);
    IntoWriter router;
    router.writer = &shared;
    CoMsg::Router* previous = CoMsg::getRouter();
    CoMsg::setRouter(&router);
    shared.initLogFile(true);
    // One post is enough: it fills the file, the rotation posts its notice, and the notice comes
    // back through the router. With only two files kept, a second rotation would push "once" out
    // of sh.log.1.
    shared.post(record("once"));
    CoMsg::setRouter(previous == CoMsg::getDefaultRouter() ? nullptr : previous);
    EXPECT_NE(qvtest::ReadFile(dir.file("sh.log")).find("Rotating logs."), std::string::npos);
    EXPECT_NE(qvtest::ReadFile(dir.file("sh.log.1")).find("once"), std::string::npos);
}

TEST(CoMsgLogger, MissingFolderOrALinkInPlaceOfTheFileMeansTheConsole) {
    qvtest::ScratchDir dir("console");
    // The link's target does not exist, so a writer that followed the link would create it. The
    // check after the loop looks for just that.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("linked.log").c_str()), 0);
    struct Row {
        std::string folder, name;
    } rows[] = {{dir.file("no/such/folder"), "gone"}, {dir.path(), "linked"}};
    for (const auto& r : rows) {
        CoMsgLogger writer(r.name.c_str(), r.folder.c_str(), 3, 10, -1, true);
        // Capturing starts before the file is opened, so that all the writer prints from then on
        // is caught, and ends before the checks, so that their failure messages reach the real
        // output.
        testing::internal::CaptureStdout();
        writer.initLogFile(true);
        writer.post(record("to the console"));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(writer.isConsole()) << r.name;
        EXPECT_NE(out.find("to the console"), std::string::npos) << out;
    }
    EXPECT_FALSE(CoFilePath(dir.file("elsewhere")).exists());  // the link was not followed
}

TEST(CoMsgLogger, EchoLevelSendsImportantRecordsToStandardOutputToo) {
    qvtest::ScratchDir dir("echo");
    CoMsgLogger writer("e", dir.path().c_str(), 1, 10, -1, true);
    writer.initLogFile(true);
    // Lower levels are more important: ERROR is 1 and NOTICE is 3, so an echo level of 1 passes
    // the error and holds back the notice.
    writer.setEchoLevel(CoMsg::ERROR);
    testing::internal::CaptureStdout();
    writer.post(record("an error", 1, CoMsg::ERROR));
    writer.post(record("a notice", 2, CoMsg::NOTICE));
    // No level is below 0, so -1 turns the echo off.
    writer.setEchoLevel(-1);
    writer.post(record("another error", 3, CoMsg::ERROR));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("an error"), std::string::npos) << out;
    EXPECT_EQ(out.find("a notice"), std::string::npos) << out;
    EXPECT_EQ(out.find("another error"), std::string::npos) << out;
    // The echo is an addition: all three records are in the file, whether echoed or not.
    EXPECT_EQ(bodyLines(dir.file("e.log")).size(), 3u);
}

}  // namespace

TEST(CoMsgLogger, AJoiningWriterAppendsToTheSharedFileWithoutRotatingIt) {
    qvtest::ScratchDir dir("join");
    CoMsgLogger first("app", dir.path().c_str(), 3, 10, -1, true);
    first.initLogFile(true);
    first.post(record("before sharing"));
    first.setShared(true);
    // A second writer of the same file (another process's, in a daemon):
    // appended to, never truncated or rotated, also with a size limit of 0.
    CoMsgLogger joined("app", dir.path().c_str(), 3, 0, -1, true);
    // Takes the place of initLogFile() for a file that already has its header. A second header
    // would show up as extra body lines in the count below.
    joined.joinSharedFile();
    joined.post(record("from the joined writer"));
    first.post(record("after sharing"));
    joined.post(record("joined again"));
    const auto lines = bodyLines(dir.file("app.log"));
    ASSERT_EQ(lines.size(), 4u) << qvtest::ReadFile(dir.file("app.log"));
    EXPECT_TRUE(endsWith(lines[0], "before sharing"));
    EXPECT_TRUE(endsWith(lines[1], "from the joined writer"));
    EXPECT_TRUE(endsWith(lines[2], "after sharing"));  // the first writer appends too
    EXPECT_TRUE(endsWith(lines[3], "joined again"));
    // The joined writer's lines carry the process id. Only the digits and the colon are looked
    // for, so the padding does not matter.
    EXPECT_NE(lines[1].find(std::to_string(::getpid()) + ":"), std::string::npos) << lines[1];
    EXPECT_FALSE(CoFilePath(dir.file("app.log.1").c_str()).exists());
}

TEST(CoMsgLogger, LinesAnotherWriterAddsBeforeTheFileIsSharedAreKept) {
    // A shutdown client may join the daemon's log and write before the
    // daemon has marked its file shared: the daemon's next lines go after
    // them, never over them.
    qvtest::ScratchDir dir("early");
    CoMsgLogger first("app", dir.path().c_str(), 3, 10, -1, true);
    first.initLogFile(true);
    first.post(record("first line of the daemon"));
    CoMsgLogger joined("app", dir.path().c_str(), 3, 0, -1, true);
    joined.joinSharedFile();
    joined.post(record("written by the client"));
    // The first writer was never told that the file is shared. If it wrote at the position where
    // its own last line ended, it would overwrite the client's line; three whole lines in order
    // show that it appends at the current end.
    first.post(record("the daemon goes on"));
    const auto lines = bodyLines(dir.file("app.log"));
    ASSERT_EQ(lines.size(), 3u) << qvtest::ReadFile(dir.file("app.log"));
    EXPECT_TRUE(endsWith(lines[0], "first line of the daemon"));
    EXPECT_TRUE(endsWith(lines[1], "written by the client"));
    EXPECT_TRUE(endsWith(lines[2], "the daemon goes on"));
}
