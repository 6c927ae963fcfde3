// The text of the "jobtable" reply: every field of the table written and
// read back, a reader that takes fields by name, and texts that are no
// job table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nr_job_table.h"

namespace {

// Checks nrReadJobTable against texts made by nrWriteJobTableHead and nrWriteJobTableRow, and
// against texts spelled by hand. FullRow supplies a record with awkward texts and extreme numbers,
// and Table turns records into one text, the head first and then a line per record. The tests read
// such a text into a vector and compare bytes, so each record starts from zeroed memory. Where a
// vector already holds rows, the tests also check that a read replaces them and that a refusal
// empties it.
tag_QvlJobTable FullRow()
{
    tag_QvlJobTable row;
    std::memset(&row, 0, sizeof row);
    row.Handle = 0xFFFFFFFEu;
    row.State = JOBSTATE_IDLE;
    row.ServerUse = 2;
    row.Version = 2010;
    row.Flags = 0x80000005u;
    std::strcpy(row.Name, "tab\there, line\nbreak, cr\r and \\ backslash");
    std::strcpy(row.Description, "n\\t is no tab");
    // The last byte stays zero from the memset above, so the longest text that still has its
    // terminator is carried.
    std::memset(row.User, 'u', sizeof row.User - 1);   // a full field
    std::strcpy(row.Computer, "h\xC3\xB6st");
    std::strcpy(row.PlugName, "cmd");
    row.PlugVersion = 4000000000u;
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest value
    // cannot be spelled as one literal.
    row.Priority = -2147483647 - 1;
    row.NumberTasks = 2147483647;
    row.TasksCompleted = -1;
    row.ServerCount = 3;
    row.DependCount = 1;
    row.FailedServers = 2;
    row.AverageTime = 1234;
    // Second 60 here and day 1 of weekday 0 below show that times travel as plain numbers.
    row.LastUpdated = {2026, 12, 2, 15, 1, 2, 60, 999};
    row.Submitted = {1999, 1, 0, 1, 0, 0, 0, 0};
    row.Started = {4294967295u, 12, 6, 31, 23, 59, 59, 1};
    row.FolderError = 28;
    return row;
}

std::string Table(const std::vector<tag_QvlJobTable>& rows)
{
    std::string text;
    nrWriteJobTableHead(text);
    for (const tag_QvlJobTable& row : rows)
        nrWriteJobTableRow(row, text);
    return text;
}

}  // namespace

TEST(JobTableText, EveryFieldComesBackAsItWasWritten)
{
    const tag_QvlJobTable row = FullRow();
    tag_QvlJobTable empty;
    std::memset(&empty, 0, sizeof empty);
    // FullRow's name holds a raw line feed and a tab. Unescaped, the feed would make four line
    // ends instead of three, and the tab would shift the later values by one column.
    const std::string text = Table({row, empty});
    // One line per job under the head; the texts' breaks and tabs escaped.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    std::vector<tag_QvlJobTable> rows;
    ASSERT_TRUE(nrReadJobTable(text.data(), text.size(), rows));
    ASSERT_EQ(rows.size(), 2u);
    // Comparing field by field leaves out any padding between fields and lets the trace name the
    // field that differs.
    for (const nrJobTableField& field : kJobTableFields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&rows[0]) + field.offset,
                              reinterpret_cast<const char*>(&row) + field.offset, field.size),
                  0);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&rows[1]) + field.offset,
                              reinterpret_cast<const char*>(&empty) + field.offset, field.size),
                  0);
    }
    // The table names every field of the record once.
    size_t covered = 0;
    // The sizes are summed because sizeof the record may include padding. A field left out of the
    // list or entered twice changes the sum; the texts alone make 5 * 256 = 1280 bytes.
    for (const nrJobTableField& field : kJobTableFields)
        covered += field.size;
    EXPECT_EQ(covered, sizeof(tag_QvlJobTable::Handle) + sizeof(tag_QvlJobTable::State) +
                           sizeof(tag_QvlJobTable::ServerUse) + sizeof(tag_QvlJobTable::Version) +
                           sizeof(tag_QvlJobTable::Flags) + 5 * 256 + 4 + 4 * 5 + 4 * 2 + 4 * sizeof(tag_GTIME) +
                           sizeof(tag_QvlJobTable::FolderError));
}

TEST(JobTableText, FieldsAreTakenByNameAndUnknownOnesPassedOver)
{
    // The unknown column stands between the two known ones, so Handle is right only if its value
    // is skipped but still counted. In the second row that value is empty.
    const std::string text = "JobTable\tName\tFuture\tHandle\nalpha\tx\t17\nbeta\t\t18\n";
    std::vector<tag_QvlJobTable> rows;
    ASSERT_TRUE(nrReadJobTable(text.data(), text.size(), rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_STREQ(rows[0].Name, "alpha");
    EXPECT_EQ(rows[0].Handle, 17u);
    EXPECT_EQ(rows[0].Priority, 0);
    EXPECT_STREQ(rows[1].Name, "beta");
    EXPECT_EQ(rows[1].Handle, 18u);
    // An empty queue is the head alone.
    ASSERT_TRUE(nrReadJobTable("JobTable\tHandle\n", 16, rows));
    EXPECT_TRUE(rows.empty());
}

// A queue of many thousand jobs (megabytes of rows, whose pages the reader
// maps ahead): every row as written, and a table read into rows that held
// another leaves no old value in the fields it does not name.
TEST(JobTableText, ABigTableIsReadWholeIntoRowsThatHeldAnother)
{
    // Enough rows for the text to run to megabytes.
    constexpr uint32_t kJobs = 5000;
    std::vector<tag_QvlJobTable> written(kJobs, FullRow());
    for (uint32_t i = 0; i < kJobs; ++i) {
        written[i].Handle = i + 1;
        // FullRow's name is longer than "job-0". Its tail would stay behind the new terminator and
        // break the whole-record comparison.
        std::memset(written[i].Name, 0, sizeof written[i].Name);
        std::snprintf(written[i].Name, sizeof written[i].Name, "job-%u", i);
    }
    std::vector<tag_QvlJobTable> rows;
    const std::string full = Table(written);
    ASSERT_TRUE(nrReadJobTable(full.data(), full.size(), rows));
    ASSERT_EQ(rows.size(), kJobs);
    // Steps of 997 sample six rows, from 0 to 4985.
    for (uint32_t i = 0; i < kJobs; i += 997)
        EXPECT_EQ(std::memcmp(&rows[i], &written[i], sizeof rows[i]), 0) << i;

    // The handles now count down from 5000, so no row keeps its earlier handle: row 0 goes from 1
    // to 5000.
    std::string handles = "JobTable\tHandle\n";
    for (uint32_t i = 0; i < kJobs; ++i)
        handles += std::to_string(kJobs - i) + "\n";
    ASSERT_TRUE(nrReadJobTable(handles.data(), handles.size(), rows));
    ASSERT_EQ(rows.size(), kJobs);
    tag_QvlJobTable expected;
    for (uint32_t i = 0; i < kJobs; ++i) {
        // memset clears padding too, which the comparison of the whole record includes.
        std::memset(&expected, 0, sizeof expected);
        expected.Handle = kJobs - i;
        ASSERT_EQ(std::memcmp(&rows[i], &expected, sizeof expected), 0) << i;
    }
}

TEST(JobTableText, TextsThatAreNoJobTableAreRefused)
{
    // 256 characters fill the field and leave no room for the terminator.
    const std::string tooLong(256, 'n');
    // The number limits are missed by one: 4294967296 is 2^32, 65536 is 2^16, and the two Priority
    // values lie just outside the int extremes that FullRow carries.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another head", "JobList\tHandle\n1\n"},
        {"too few values", "JobTable\tHandle\tName\n1\n"},
        {"too many values", "JobTable\tHandle\n1\t2\n"},
        {"no number", "JobTable\tHandle\nx1\n"},
        {"negative unsigned", "JobTable\tHandle\n-1\n"},
        {"above 32 bits", "JobTable\tHandle\n4294967296\n"},
        {"above 16 bits", "JobTable\tState\n65536\n"},
        {"signed too small", "JobTable\tPriority\n-2147483649\n"},
        {"signed too big", "JobTable\tPriority\n2147483648\n"},
        {"empty number", "JobTable\tHandle\n\n"},
        {"short time", "JobTable\tStarted\n1,2,3\n"},
        {"long time", "JobTable\tStarted\n1,2,3,4,5,6,7,8,9\n"},
        {"bad escape", "JobTable\tName\na\\qb\n"},
        {"escape at the end", "JobTable\tName\nab\\\n"},
        {"text past its field", "JobTable\tName\n" + tooLong + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting with one row shows that a refusal empties the vector.
        std::vector<tag_QvlJobTable> rows(1);
        EXPECT_FALSE(nrReadJobTable(c.text.data(), c.text.size(), rows));
        EXPECT_TRUE(rows.empty());
    }
    // A NUL ends the text where it stands.
    const std::string cut("JobTable\tHandle\n5\n\0garbage\n", 26);
    std::vector<tag_QvlJobTable> rows;
    // The length of 26 was given when the string was built, so the NUL and "garbage" are inside
    // the range handed over.
    ASSERT_TRUE(nrReadJobTable(cut.data(), cut.size(), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Handle, 5u);
}
