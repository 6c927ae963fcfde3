// The task error reader over job log texts in the manager's own format.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "job_log_text.h"
#include "nr_vennicTaskErrors.h"

namespace {

using Entries = std::vector<std::pair<int, std::string>>;

const char kStamp[] = "2026/12/14 08:00:00 ";  // 19 characters and the blank

// The std::string in the middle is needed because two character arrays cannot be added. The
// entry's body starts at offset 24, after the 20 characters of the stamp and "ERR ".
std::string errLine(const std::string& body) { return kStamp + std::string("ERR ") + body + "\n"; }
// The END marker stands 20 characters after the line feed of the entry it closes. Stepping back by
// the length of the stamp therefore ends the error text just behind that line feed: "T\n" and not
// "T".
std::string endLine() { return errLine("END"); }
std::string infoLine(const std::string& body) { return kStamp + std::string("INF ") + body + "\n"; }

// Every entry a caller loop reads: it stops at the first false.
Entries collect(const std::string& log)
{
    Entries out;
    // The reader moves this pointer forward itself, so the loop only passes the same variables
    // again. The log must stay alive and unchanged meanwhile.
    const char* cursor = log.c_str();
    int task = -1;
    std::string entry;
    while (nrVennic::nextTaskError(cursor, task, entry)) {
        out.emplace_back(task, entry);
        // Every entry takes up many characters, so there can never be more entries than
        // characters. Passing that count means the cursor has stopped moving.
        if (out.size() > log.size())
            break;  // a loop that never ends is a fault of its own
    }
    return out;
}

// A log text and the entries the loop must give for it, with 0 as the task of an entry that
// belongs to no task.
struct Case {
    const char* name;
    std::string log;
    Entries expected;
};

TEST(TaskErrorReader, ReadsEntriesAsTheCallersLoopDoes)
{
    const std::string longName(1500, 'n');
    // The cases that expect nothing show that the first unreadable error entry ends the loop, even
    // when a good one follows. The 40 dots in the last two lift the text over the minimum length,
    // so it is the broken entry that stops the reader and not the short text.
    const Case cases[] = {
        {"one entry closed by its END entry keeps the line feed",
         infoLine("Job started") + errLine("TS:00000017 SR:S ER:T") + endLine(),
         {{17, "S T\n"}}},
        {"without an END entry the text ends at its line feed",
         errLine("TS:00000017 SR:S ER:T") + infoLine("still running"),
         {{17, "S T"}}},
        {"only the second entry has an END: the first ends at its line feed",
         errLine("TS:00000002 SR:alpha ER:first failure") +
             errLine("TS:00000005 SR:beta ER:second failure") + endLine(),
         {{2, "alpha first failure"}, {5, "beta second failure\n"}}},
        {"both entries closed",
         errLine("TS:00000002 SR:alpha ER:one") + endLine() + errLine("TS:00000002 SR:alpha ER:two") +
             endLine(),
         {{2, "alpha one\n"}, {2, "alpha two\n"}}},
        {"eight minus signs are the entry of no task",
         errLine("TS:-------- SR:S ER:job error") + endLine(),
         {{0, "S job error\n"}}},
        {"an empty server name",
         errLine("TS:00000003 SR: ER:no server") + endLine(),
         {{3, " no server\n"}}},
        {"an error text over two lines",
         errLine("TS:00000004 SR:S ER:line one\nline two") + endLine(),
         {{4, "S line one\nline two\n"}}},
        {"an END marker closer than 20 characters ends the entry at its line feed",
         errLine("TS:00000006 SR:S ER:x ERR END y") + infoLine("padding padding padding"),
         {{6, "S x ERR END y"}}},
        {"an END marker right at the text's start",
         errLine("TS:00000006 SR:S ER:ERR END") + infoLine("padding padding padding"),
         {{6, "S ERR END"}}},
        {"a server name of 1500 characters is cut to 1023",
         errLine("TS:00000007 SR:" + longName + " ER:boom") + endLine(),
         {{7, std::string(1023, 'n') + " boom\n"}}},
        {"an ordinary error entry first stops the loop",
         errLine("disk full") + errLine("TS:00000001 SR:S ER:T") + endLine(),
         {}},
        {"a task number of nine digits stops the loop",
         errLine("TS:000000017 SR:S ER:T") + endLine(),
         {}},
        {"a server name with a blank stops the loop",
         errLine("TS:00000001 SR:my server ER:T") + endLine(),
         {}},
        {"an entry cut off after its task field",
         std::string(40, '.') + "ERR TS:000",
         {}},
        {"an error text with neither END nor line feed",
         std::string(40, '.') + "ERR TS:00000001 SR:S ER:no end",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect(c.log), c.expected);
    }
}

TEST(TaskErrorReader, CursorRulesAtTheEnds)
{
    int task = 99;
    std::string entry = "kept";

    // One character short of the 40 that the reader needs before it looks for an entry at all.
    const std::string short39(39, 'E');
    const char* cursor = short39.c_str();
    EXPECT_FALSE(nrVennic::nextTaskError(cursor, task, entry));
    EXPECT_EQ(cursor, short39.c_str()) << "fewer than 40 characters leave the cursor";

    // 36 and 37 characters make 73, long enough to be searched, so this reaches the other way to
    // fail: no error entry anywhere.
    const std::string noErr = infoLine("Job started") + infoLine("Job complete");
    cursor = noErr.c_str();
    EXPECT_FALSE(nrVennic::nextTaskError(cursor, task, entry));
    EXPECT_EQ(cursor, nullptr) << "no further ERR: the cursor becomes null";
    EXPECT_FALSE(nrVennic::nextTaskError(cursor, task, entry)) << "a null cursor reads nothing";
    // The three failed calls above have not touched the caller's string.
    EXPECT_EQ(entry, "kept");

    // Without an END entry the cursor stays at the error text's first
    // character; with one it passes into the END marker.
    const std::string open = errLine("TS:00000017 SR:S ER:T") + infoLine("more");
    cursor = open.c_str();
    ASSERT_TRUE(nrVennic::nextTaskError(cursor, task, entry));
    EXPECT_EQ(*cursor, 'T');
    // The offset is 44: 24 up to the body, 12 for the task field with its blank, 5 for "SR:S " and
    // 3 for "ER:".
    EXPECT_EQ(cursor - open.c_str(), static_cast<long>(open.find("ER:T") + 3));

    const std::string closed = errLine("TS:00000017 SR:S ER:T") + endLine();
    cursor = closed.c_str();
    ASSERT_TRUE(nrVennic::nextTaskError(cursor, task, entry));
    // The marker starts at 46 + 20 = 66 and the cursor stops at 69, behind its "ERR". Left in
    // front of it, the next call would take the END entry for an ordinary error and stop the loop
    // there.
    EXPECT_EQ(cursor - closed.c_str(), static_cast<long>(closed.rfind("ERR END") + 3));
    // Only " END\n" is left, 5 characters, which is below the minimum.
    EXPECT_FALSE(nrVennic::nextTaskError(cursor, task, entry));
}

// The node tree reads the same task errors from a compacted job log as from
// the log it was made from.
TEST(TaskErrorReader, ACompactedLogGivesTheSameEntries)
{
    const std::string log = qvmgr::JobLogWithBlocksAndErrors();
    const std::string compacted = qvmgr::CompactedJobLog(log);
    ASSERT_FALSE(compacted.empty());
    const Entries before = collect(log);
    // Guards the comparison at the end: two empty lists would be equal as well and prove nothing.
    ASSERT_EQ(before.size(), 5u);   // the job error counts as task 0
    EXPECT_EQ(before[0], (std::pair<int, std::string>{2, "node1 exit code 1\n"}));
    EXPECT_EQ(collect(compacted), before);
}

}  // namespace
