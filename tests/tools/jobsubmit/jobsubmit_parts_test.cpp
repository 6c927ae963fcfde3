// jobsubmit's parts called directly: the generated task table, the task list
// and job parameter readers (whatever the block sizes), the option-file
// tokenizer and what the parser leaves in the record, and the order of the
// signal watch's steps.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cancel_signals.h"
#include "submit_options.h"
#include "test_support.h"
#include "text_readers.h"

namespace {

using Rows = std::vector<std::string>;

// Row n starts at tpStart + n * tpJump and ends tpJump - 1 later: start 10, jump 5 gives 10 to 14,
// then 15 to 19. In the large case the first row ends at 2147483647 + 2147483647 - 1 = 4294967293,
// which no 32-bit type holding the inputs could carry, so the sums must be widened before they are
// added.
TEST(JobSubmitGeneratedTable, RowsHoldFirstAndLastNumberOfEachRangeIn64Bits)
{
    struct Row {
        int32_t start, jump, count;
        Rows rows;
    };
    const Row cases[] = {
        {10, 5, 3, {"10\t14", "15\t19", "20\t24"}},
        {1, 1, 3, {"1\t1", "2\t2", "3\t3"}},
        // Past 2^31: printed exactly, never wrapped.
        {2147483647, 2147483647, 3,
         {"2147483647\t4294967293", "4294967294\t6442450940", "6442450941\t8589934587"}},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.start);
        SubmitOptions options;
        options.setDefaults();
        options.tpStart = c.start;
        options.tpJump = c.jump;
        options.numTasks = c.count;
        ASSERT_TRUE(readTaskList(options));
        // The cast views the list as a plain vector of strings, so both sides of the comparison
        // have the same type.
        EXPECT_EQ(static_cast<const Rows&>(options.taskRows), c.rows);
        EXPECT_TRUE(options.taskNames.empty());
    }
}

TEST(JobSubmitGeneratedTable, CountOutsideOneToTheQueueLimitBuildsNoRow)
{
    // The values stand just outside both ends of the range, plus one negative count. Each must
    // fail before a row is built, and the message repeats the count as it was given, sign
    // included.
    for (const int32_t count : {0, -1, SubmitOptions::kMaxTasks + 1}) {
        SCOPED_TRACE(count);
        SubmitOptions options;
        options.setDefaults();
        options.numTasks = count;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readTaskList(options));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "Error: Job can not trigger " + std::to_string(count) +
                           " tasks. Make sure the task list file is not empty or that -numTasks "
                           "is valid\n");
        EXPECT_TRUE(options.taskRows.empty());
    }
}

// Feeds the text whole and one byte at a time; both must agree.
struct TaskRead {
    // True only when every feed and the closing finish succeeded.
    bool ok;
    Rows rows;
    Rows names;
    ReaderError error;
};

// Reads the text twice and returns the result of the whole read. The two reads are compared here
// on success, rows, names and message code; the error's row, columns and characters are left for
// the caller to check on the returned copy. A reader that looked ahead within its block for the LF
// after a CR would differ between the two.
TaskRead ReadTasks(const std::string& text, int nameColumn, int maxRows = 1000000)
{
    TaskRead whole{};
    {
        TaskListReader reader(nameColumn, 255, maxRows);
        // finish is needed even after a good feed, as a last line without a line end is completed
        // only there. It is skipped once feed has failed.
        whole.ok = reader.feed(text.data(), text.size()) && reader.finish();
        whole.rows = reader.rows();
        whole.names = reader.names();
        whole.error = reader.error();
    }
    TaskListReader bytewise(nameColumn, 255, maxRows);
    bool ok = true;
    // The short circuit stops feeding at the first failure, so the error compared below is the one
    // that stopped the read.
    for (char c : text) ok = ok && bytewise.feed(&c, 1);
    ok = ok && bytewise.finish();
    EXPECT_EQ(ok, whole.ok);
    EXPECT_EQ(bytewise.rows(), whole.rows);
    EXPECT_EQ(bytewise.names(), whole.names);
    EXPECT_EQ(bytewise.error().message, whole.error.message);
    return whole;
}

TEST(JobSubmitTaskListReader, CrLfAndLfFilesGiveTheSameRows)
{
    const TaskRead lf = ReadTasks("a\tb\n\nc\td\n", 2);
    const TaskRead crlf = ReadTasks("a\tb\r\n\r\nc\td\r\n", 2);
    // The text ends in a CR with no LF after it. That CR is dropped as part of the line end, which
    // the reader can settle only in finish.
    const TaskRead crEnd = ReadTasks("a\tb\r\n\r\nc\td\r", 2);
    ASSERT_TRUE(lf.ok);
    // The blank line between the two gives no row, in either line-end style.
    EXPECT_EQ(lf.rows, (Rows{"a\tb", "c\td"}));
    EXPECT_EQ(lf.names, (Rows{"b", "d"}));
    EXPECT_EQ(crlf.rows, lf.rows);
    EXPECT_EQ(crlf.names, lf.names);
    EXPECT_EQ(crEnd.rows, lf.rows);
    // A carriage return anywhere else is a byte of its cell.
    EXPECT_EQ(ReadTasks("a\r\rb\r\n", -1).rows, (Rows{"a\r\rb"}));
    // Only the CR directly before the LF belongs to the line end; the one before it stays in the
    // cell.
    EXPECT_EQ(ReadTasks("a\r\r\n", -1).rows, (Rows{"a\r"}));
}

TEST(JobSubmitTaskListReader, EveryTabStartsACellAsTheAdapterCountsThem)
{
    // A row that begins with a tab has an empty first cell.
    const TaskRead t = ReadTasks("\tfoo\tbar\n\tx\ty\n", 2);
    ASSERT_TRUE(t.ok);
    // Name columns count from 1. The first row splits into an empty cell, foo and bar, so column 2
    // is foo.
    EXPECT_EQ(t.names, (Rows{"foo", "x"}));
    // The same leading tab makes column 1 an empty cell, which is refused as a name rather than
    // skipped in favour of foo.
    const TaskRead empty = ReadTasks("\tfoo\n", 1);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error.message, SubmitMessage::TaskNameEmpty);
    const TaskRead mixed = ReadTasks("a\tb\n\tb\tc\n", -1);
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.error.message, SubmitMessage::TaskColumnCount);
    EXPECT_EQ(mixed.error.row, 2);
    // The count reported is the one set by the first row: "a\tb" has 2 cells, while the refused
    // second row has 3.
    EXPECT_EQ(mixed.error.columns, 2);
}

TEST(JobSubmitTaskListReader, NameAndLengthErrorsNameTheRow)
{
    struct Row {
        const char* text;
        int nameColumn;
        int message;
        // Counts rows, not lines of the file: in the first case the bad name is on the third line,
        // but the blank line before it is not counted, so row 2 is expected.
        int row;
        // The offending characters in order of first appearance, separated by blanks: "a,b:c,d"
        // holds two commas and a colon and gives ", :".
        const char* characters;
    };
    // One byte over the 255 that ReadTasks allows. It is a named string because the table below
    // keeps only its c_str pointer, which must stay valid through the loop.
    const std::string longRow = std::string(256, 'x') + "\n";
    const Row cases[] = {
        {"ok\t1\n\nx\tshot/12\n", 2, SubmitMessage::TaskNameInvalid, 2, "/"},
        // Every forbidden character is named, each once.
        {"a,b:c,d\t1\n", 1, SubmitMessage::TaskNameInvalid, 1, ", :"},
        {"a|b\t1\n", 1, SubmitMessage::TaskNameInvalid, 1, "|"},
        {"x\t\n", 2, SubmitMessage::TaskNameEmpty, 1, ""},
        {"a\tb\n", 3, SubmitMessage::TaskNameIndexTooBig, 1, ""},
        {longRow.c_str(), -1, SubmitMessage::TaskRowTooLong, 1, ""},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.text);
        const TaskRead t = ReadTasks(c.text, c.nameColumn);
        EXPECT_FALSE(t.ok);
        EXPECT_EQ(t.error.message, c.message);
        if (c.message != SubmitMessage::TaskNameIndexTooBig) {
            EXPECT_EQ(t.error.row, c.row);
        }
        EXPECT_EQ(t.error.characters, c.characters);
    }
    // 255 bytes, and 255 bytes before a CR LF, are still rows.
    EXPECT_TRUE(ReadTasks(std::string(255, 'x'), -1).ok);
    // The row has 256 bytes before the LF, but the CR is not counted against the limit. Fed byte
    // by byte, the reader cannot refuse at the 256th byte until it knows what follows that CR.
    EXPECT_TRUE(ReadTasks(std::string(255, 'x') + "\r\n", -1).ok);
}

TEST(JobSubmitTaskListReader, RowsPastTheLimitAreCountedNotKept)
{
    TaskListReader reader(-1, 255, 3);
    const std::string text = "1\n2\n\n3\n4\n5";
    ASSERT_TRUE(reader.feed(text.data(), text.size()));
    ASSERT_TRUE(reader.finish());
    // Five lines hold text; the blank one is not counted, and the last, with no line end, is
    // counted by finish.
    EXPECT_EQ(reader.rowCount(), 5);
    // Passing the limit of 3 also drops the rows read before it, so a caller must look at rowCount
    // to tell this from an empty list.
    EXPECT_TRUE(reader.rows().empty());
}

TEST(JobSubmitTaskListStage, MoreTasksThanTheQueueTakesEndsTheStage)
{
    qvtest::ScratchDir dir("jobsubmit-parts");
    std::string text;
    // The loop runs from 0 through kMaxTasks + 1, so it writes kMaxTasks + 2 lines. The message
    // below must give that full total, 1000002, which shows that counting goes on after the limit
    // is passed.
    for (int i = 0; i <= SubmitOptions::kMaxTasks + 1; ++i) text += "1\n";
    ASSERT_TRUE(qvtest::WriteFile(dir.file("big.txt"), text));
    SubmitOptions options;
    options.setDefaults();
    options.taskList = dir.file("big.txt");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readTaskList(options));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this checks the prefix of the message.
    EXPECT_EQ(err.rfind("Error: Job can not trigger 1000002 tasks.", 0), 0u) << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(options.taskRows.empty());
}

// A NUL byte, which no task or parameter can carry, stops both stages with
// the file and the line it is on, wherever it stands in the line and in
// whatever rows past the limit.
TEST(JobSubmitTableStages, ANulByteIsRefusedWithTheFileAndLine)
{
    struct Case {
        bool taskList;
        // Built with an explicit length, since a string made from a bare literal would end at the
        // first NUL.
        std::string text;
        std::string message;  // with FILE for the file's path
    } const cases[] = {
        {true, std::string("a\t1\nb\0\t2\n", 9), "Task file error : Line 2 of 'FILE' holds a NUL byte\n"},
        {true, std::string("\0", 1), "Task file error : Line 1 of 'FILE' holds a NUL byte\n"},
        {true, std::string("a\t1\n\nb\t\0", 9), "Task file error : Line 2 of 'FILE' holds a NUL byte\n"},
        {false, std::string("n\tv\0\n", 6), "Job parameter file error : Line 1 of 'FILE' holds a NUL byte\n"},
        {false, std::string("n\tv\r\n\0m\tw\n", 11),
         "Job parameter file error : Line 2 of 'FILE' holds a NUL byte\n"},
    };
    qvtest::ScratchDir dir("jobsubmit-parts");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string path = dir.file(c.taskList ? "tasks.txt" : "params.txt");
        ASSERT_TRUE(qvtest::WriteFile(path, c.text));
        SubmitOptions options;
        options.setDefaults();
        (c.taskList ? options.taskList : options.jobParamFile) = path;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.taskList ? readTaskList(options) : readJobParams(options));
        const std::string err = testing::internal::GetCapturedStderr();
        // The text is not checked, but the capture must be ended before the next pass starts
        // another.
        testing::internal::GetCapturedStdout();
        std::string expected = c.message;
        expected.replace(expected.find("FILE"), 4, path);
        EXPECT_EQ(err, expected);
        EXPECT_TRUE(options.taskRows.empty());
    }
    // Counting past the row limit still finds it.
    TaskListReader reader(-1, 255, 1);
    // The limit is 1 and the NUL is in the third row, so the reader must still examine bytes of
    // rows it no longer keeps.
    const std::string text("1\n2\n3\0\n", 7);
    EXPECT_FALSE(reader.feed(text.data(), text.size()) && reader.finish());
    EXPECT_EQ(reader.error().message, SubmitMessage::TaskListNulByte);
}

// Names and values are parallel lists, one entry per line that is not blank. A line must have
// exactly two cells, each from 1 to 255 bytes: 256 bytes of name are refused, while 255 bytes of
// value before a CR LF are read. A CR that does not end a line stays in its cell, so "\ra" is a
// name.
TEST(JobSubmitJobParamReader, PairsNamesAndValuesLineByLine)
{
    struct Row {
        std::string text;
        int message;  // 0: read
        Rows names;
        Rows values;
        int row;
    };
    const Row cases[] = {
        {"a\t1\nb\tx y", 0, {"a", "b"}, {"1", "x y"}, 0},
        {"\n\ra\t1\r\n\r\n\n", 0, {"\ra"}, {"1"}, 0},
        {"", 0, {}, {}, 0},
        {"a\t1\r", 0, {"a"}, {"1"}, 0},
        {"a\t1\nb\n", SubmitMessage::JobParamColumns, {}, {}, 2},
        {"a\t1\t2\n", SubmitMessage::JobParamColumns, {}, {}, 1},
        {"a\t", SubmitMessage::JobParamValueLength, {}, {}, 1},
        {"\t1\n", SubmitMessage::JobParamNameLength, {}, {}, 1},
        {std::string(256, 'n') + "\t1\n", SubmitMessage::JobParamNameLength, {}, {}, 1},
        {"a\t" + std::string(255, 'v') + "\r\n", 0, {"a"}, {std::string(255, 'v')}, 0},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.text);
        // The first size takes the text in one block, the second one byte at a time. Adding 1
        // keeps the block size above zero for the empty text, for which only finish is called.
        for (const size_t block : {c.text.size() + 1, size_t{1}}) {
            JobParamReader reader(255);
            bool ok = true;
            for (size_t i = 0; i < c.text.size() && ok; i += block)
                ok = reader.feed(c.text.data() + i, std::min(block, c.text.size() - i));
            ok = ok && reader.finish();
            EXPECT_EQ(ok, c.message == 0);
            EXPECT_EQ(reader.error().message, c.message);
            if (c.message == 0) {
                EXPECT_EQ(reader.names(), c.names);
                EXPECT_EQ(reader.values(), c.values);
            } else {
                EXPECT_EQ(reader.error().row, c.row);
            }
        }
    }
}

// Blanks, tabs and line ends separate tokens, and a line end also closes a quote left open. Five
// quotes read as one that opens, then two pairs that each stand for a quote, giving a token of two
// quotes. With four, the last one closes the token, which holds a single quote.
TEST(JobSubmitOptionTokenizer, BlanksQuotesAndLineEnds)
{
    struct Row {
        const char* text;
        Rows tokens;
    };
    const Row cases[] = {
        {"-jobName  a\tb\r\nc", {"-jobName", "a", "b", "c"}},
        {"-description \"two  words\" x", {"-description", "two  words", "x"}},
        {"\"open quote\nnext", {"open quote", "next"}},
        {"a\"b c\"d", {"ab cd"}},
        // An empty quoted part is an empty argument; two quotes inside a
        // quoted part stand for one, backslashes are ordinary.
        {"\"\" '' \"\"x", {"", "''", "x"}},
        {"\"say \"\"hi\"\" \\ $HOME %%\" \"\"\"\"", {"say \"hi\" \\ $HOME %%", "\""}},
        {"\"\"\"\"\"", {"\"\""}},
        {"", {}},
        {"\xff\x01 \xc3\xa9", {"\xff\x01", "\xc3\xa9"}},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizeOptionText(c.text), c.tokens);
    }
}

// Runs the parser on a fresh record, with the program name put first as in a real argv. A null
// return means parseCommandLine returned false; a value that cannot be read can still give a
// non-null return, with the failure in parseOk and parseMessage, so tests of bad values must look
// there.
SubmitOptions* Parse(SubmitOptions& options, const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"jobsubmit"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    options.setDefaults();
    testing::internal::CaptureStdout();
    const bool ok = options.parseCommandLine(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    return ok ? &options : nullptr;
}

TEST(JobSubmitParser, OnlyAnExecutableLeavesTheDefaults)
{
    SubmitOptions o;
    // The -x comes after the executable, so it is left as an argument of the job and not read as
    // an option of jobsubmit.
    ASSERT_NE(Parse(o, {"job.sh", "-x"}), nullptr);
    EXPECT_TRUE(o.parseOk);
    EXPECT_EQ(o.parseMessage, SubmitMessage::DoneParsing);
    EXPECT_EQ(o.jobName, "jobSubmit");
    EXPECT_EQ(o.priority, "50");
    EXPECT_EQ(o.timeout, 60);
    EXPECT_EQ(o.numTasks, 1);
    EXPECT_EQ(o.tpStart, 1);
    EXPECT_EQ(o.tpJump, 1);
    EXPECT_EQ(o.taskNameColumn, -1);
    EXPECT_EQ(o.serverCount, 0);
    EXPECT_FALSE(o.archiveOnCompletion || o.deleteOnCompletion || o.emailCompletion);
    EXPECT_EQ(o.archiveDays, 0);
    EXPECT_EQ(o.executable, "\"job.sh\"");
    EXPECT_EQ(o.description, "Calling: \"job.sh\"");
    // Index of the executable in the argument list, where the program name is item 0. The count
    // below includes that name: jobsubmit, job.sh and -x make 3.
    EXPECT_EQ(o.stopIndex, 1);
    EXPECT_EQ(o.argumentCount, 3);
    EXPECT_EQ(o.stopArgument, "job.sh");
}

TEST(JobSubmitParser, LongValuesKeepEveryByte)
{
    const std::string longName(5000, 'n');
    const std::string longDescription = std::string(3000, 'd') + "\xc3\xa9";
    SubmitOptions o;
    ASSERT_NE(Parse(o, {"-jobName:" + longName, "-description", longDescription, "job.sh",
                        std::string(2500, 'p')}),
              nullptr);
    EXPECT_EQ(o.jobName, longName);
    EXPECT_EQ(o.description, longDescription);
    // "-jobName:" and its value are split into two items, so the list runs jobsubmit, -jobName,
    // name, -description, text, job.sh, and the long argument is item 6, the last.
    EXPECT_EQ(o.arguments.item(6), std::string(2500, 'p'));
    EXPECT_THROW(o.arguments.item(7), std::out_of_range);
}

TEST(JobSubmitParser, OptionFileTokensGoInPlaceInFileOrder)
{
    qvtest::ScratchDir dir("jobsubmit-parts");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("a.txt"), "-jobName a -numTasks:7"));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("b.txt"), "-jobName b @ignored.txt"));
    SubmitOptions o;
    // Files are separated by semicolons, and the trailing one names no further file.
    ASSERT_NE(Parse(o, {"-cmdFile", dir.file("a.txt") + ";" + dir.file("b.txt") + ";", "-attach",
                        "job.sh"}),
              nullptr);
    const Rows expected = {"jobsubmit", "-cmdFile", dir.file("a.txt") + ";" + dir.file("b.txt") + ";",
                           "-jobName", "a", "-numTasks", "7", "-jobName", "b", "-cmdFile",
                           "ignored.txt", "-attach", "job.sh"};
    // The -cmdFile option and its value stay in the list, with the tokens of both files directly
    // after them. "-numTasks:7" is split in two, and "@ignored.txt" becomes -cmdFile and its
    // value.
    EXPECT_EQ(static_cast<const Rows&>(o.arguments), expected);
    // Both files set the name; the later one wins.
    EXPECT_EQ(o.jobName, "b");
    EXPECT_EQ(o.numTasks, 7);
    EXPECT_EQ(o.cmdFile, "ignored.txt");  // consumed, not read
    EXPECT_TRUE(o.attach);
    // Counted in the expanded list: job.sh is item 12 there, though it was the fourth argument
    // given.
    EXPECT_EQ(o.stopIndex, 12);
    EXPECT_EQ(o.description, "Calling attached executable: \"job.sh\"");
}

// Leading blanks and a plus sign are accepted, and reading stops at the first character that is no
// digit, so "10x" gives 10. A value outside 32 bits is refused, not wrapped. Ten digits with
// leading zeros pass but eleven do not, though both spell 7. The negative timeout -5 is stored as
// -1.
TEST(JobSubmitParser, IntegerValuesReadAsTheScanFormatReadsThem)
{
    struct Row {
        const char* value;
        bool ok;
        int32_t stored;
    };
    const Row cases[] = {
        {"10x", true, 10},         {" +7", true, 7},          {" -5", true, -1},
        {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"-2147483649", false, 0},
        {"abc", false, 0},         {"", false, 0},
        {"0000000007", true, 7},   {"00000000007", false, 0},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.value);
        SubmitOptions o;
        // Parse returns the record even for the refused values; only parseOk tells them apart.
        ASSERT_NE(Parse(o, {"-timeout", c.value, "job.sh"}), nullptr);
        EXPECT_EQ(o.parseOk, c.ok);
        if (c.ok) {
            EXPECT_EQ(o.timeout, c.stored);
        } else {
            EXPECT_EQ(o.parseMessage, SubmitMessage::MissingParameter);
        }
    }
}

TEST(JobSubmitStringList, SetItemReplacesOneOrAppends)
{
    StringList list;
    list.push_back("a");
    list.push_back("b");
    list.push_back("c");
    list.setItem(1, "B");
    list.setItem(3, "d");
    // The list has four items by now, so index 9 is past its end: the item is appended as the
    // fifth, with no empty items put in between.
    list.setItem(9, "e");
    EXPECT_EQ(static_cast<const Rows&>(list), (Rows{"a", "B", "c", "d", "e"}));
}

// The watch thread cuts the call that waits when a signal comes; the main
// thread, seeing the cancel, removes the job over a new connection. The cut
// must have run before that removal starts, or it may land on the removal's
// own call (a slow watch thread on a busy host). Run in a child of its own:
// the watch and its signal state last for the process.
TEST(JobSubmitCancelWatch, TheRemovalStartsOnlyAfterTheWaitingCallWasCut)
{
    // The child reports through its exit status: 0 when the cancel was seen and the cut had
    // finished once awaitCancelAbort returned, otherwise 1. The loop gives the signal about two
    // seconds to arrive, so a lost signal fails the test and does not hang it. The empty pattern
    // accepts whatever the child writes to stderr.
    EXPECT_EXIT(
        {
            startCancelWatch();
            std::atomic<bool> cut{false};
            setCancelAbort([&cut] {
                // Holds the cut back long enough for the main thread to see the cancel and reach
                // awaitCancelAbort first. If that call did not wait, cut would still be false when
                // it is read.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                cut = true;
            });
            ::kill(::getpid(), SIGINT);
            for (int i = 0; i < 2000 && !cancelRequested; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            awaitCancelAbort();
            const bool inOrder = cancelRequested && cut.load();
            claimRunEnd();
            std::_Exit(inOrder ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
