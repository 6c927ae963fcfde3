// What the job list shows of a job apart from the page: state boxes, progress,
// remaining time, dates in English and German, task times, the priority
// scale, the rows of a page and the pager's window, the rights of the job
// commands and the handles they take.
#include "job_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "commands.h"
#include "nr_task.h"

namespace {

TEST(JobRowsTest, StateBoxes)
{
    const struct {
        std::optional<unsigned short> state;
        int failed;
        std::string background;
        int label;
    } cases[] = {
        {0, 0, "black", 53},  {0, 3, "black", 53},  {1, 0, "white", 54}, {1, 1, "red", 54},
        {2, 0, "green", 55},  {2, 2, "red", 55},    {3, 0, "yellow", 56}, {3, 5, "yellow", 56},
        {4, 0, "green", 57},  {4, 1, "red", 57},
        // A job whose servers have used their retries: "Failed" in red.
        {5, 0, "red", kFailedJobText}, {5, 2, "red", kFailedJobText},
        // The manager gave no state, or one it has no word for: "Unknown"
        // in gray, failed servers or not.
        {std::nullopt, 0, "gray", 153}, {std::nullopt, 2, "gray", 153}, {6, 1, "gray", 153}, {65535, 0, "gray", 153},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state ? std::to_string(*c.state) : "none");
        const StateBox box = jobStateBox(c.state, c.failed);
        EXPECT_EQ(box.background, c.background);
        EXPECT_EQ(box.labelKey, c.label);
    }
    const std::string cell = stateBoxCell(jobStateBox(3, 0), "Suspended");
    EXPECT_NE(cell.find("background-color:yellow; font-weight: bold; font-size:11px; color:black;\">Suspended</td>"),
              std::string::npos)
        << cell;
}

TEST(JobRowsTest, ProgressAndRemainingTime)
{
    EXPECT_EQ(progressText(0, 0), "0");
    EXPECT_EQ(progressText(5, 0), "0");
    EXPECT_EQ(progressText(1, 3), "33");
    EXPECT_EQ(progressText(2, 3), "67");
    EXPECT_EQ(progressText(3, 3), "100");
    EXPECT_EQ(remainingMilliseconds(10, 4, 1000, 2), 3000u);
    EXPECT_EQ(remainingMilliseconds(10, 4, 1000, 0), 0u);
    EXPECT_EQ(remainingMilliseconds(10, 10, 1000, 1), 0u);
    // A million tasks left at an hour each: beyond 32 bits.
    EXPECT_EQ(remainingMilliseconds(1000001, 1, 3600000, 1), 3600000000000ull);
    EXPECT_EQ(remainingMilliseconds(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max(), 1),
              4294967295ull * 2147483647ull);
}

TEST(JobRowsTest, DatesInEnglishAndOtherLanguages)
{
    const LanguageMap en = buildLanguageMapEN();
    const LanguageMap de = buildLanguageMapDE();
    const auto at = [](unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
        return tag_GTIME{year, month, 0, day, hour, minute, second, 0};
    };
    const std::wstring word = de.at(static_cast<LanguageKey>(154));
    const struct {
        tag_GTIME time;
        bool english;
        std::wstring text;
    } cases[] = {
        {at(2026, 3, 7, 14, 5, 9), true, L"03/07/2026 at 02:05:09 PM"},
        {at(2026, 3, 7, 0, 30, 0), true, L"03/07/2026 at 00:30:00 AM"},
        {at(2026, 3, 7, 12, 0, 0), true, L"03/07/2026 at 12:00:00 PM"},
        {at(2026, 3, 7, 11, 59, 59), true, L"03/07/2026 at 11:59:59 AM"},
        {at(2026, 12, 31, 23, 1, 2), true, L"12/31/2026 at 11:01:02 PM"},
        {at(2026, 3, 7, 14, 5, 9), false, L"07/03/2026 " + word + L" 14:05:09"},
        {at(0, 3, 7, 14, 5, 9), true, L"Unknown"},
        {at(0, 3, 7, 14, 5, 9), false, de.at(static_cast<LanguageKey>(153))},
        // Values no clock has still fit the text.
        {at(4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u), false,
         L"4294967295/4294967295/4294967295 " + word + L" 4294967295:4294967295:4294967295"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatDateTime(c.english ? en : de, c.english, c.time), c.text);
    // The German word between date and time.
    EXPECT_EQ(formatDateTime(de, false, at(2026, 3, 7, 14, 5, 9)), L"07/03/2026 um 14:05:09");
}

// The task table's time column: a running task shows the time it has run
// so far, a complete one its time, a waiting or failed one nothing (the
// manager leaves their field at 0, or at a time from an earlier run).
TEST(JobRowsTest, TaskTimesByState)
{
    const struct {
        std::uint32_t state;
        std::uint32_t ms;
        std::string text;
    } cases[] = {
        {NR_TASK_ASSIGNED, 3723000, "01:02:03"}, {NR_TASK_ASSIGNED, 0, "00:00:00"},
        {NR_TASK_ASSIGNED, 400, "00:00:01"},     {NR_TASK_COMPLETE, 59999, "00:00:59"},
        {NR_TASK_COMPLETE, 4294967295u, "1193:02:47"},
        {NR_TASK_WAITING, 0, ""},                {NR_TASK_WAITING, 5000, ""},
        {NR_TASK_SKIPPED, 5000, ""},             {7, 5000, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(taskElapsedText(c.state, c.ms), c.text) << c.state << " " << c.ms;
}

// One priority scale on every page: the number, 0 the highest, as the edit
// form offers it; the highest is no word of its own in any language.
TEST(JobRowsTest, OnePriorityScale)
{
    for (const std::int32_t p : {0, 1, 50, 100, -3, 250})
        EXPECT_EQ(priorityText(p), std::to_string(p));
    // The form: 0 to 100 in order, the job's own marked, once.
    const std::string options = priorityOptions("0");
    EXPECT_EQ(options.rfind("<option selected>0</option><option>1</option>", 0), 0u) << options.substr(0, 80);
    EXPECT_NE(options.find("<option>99</option><option>100</option>"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = options.find("<option"); at != std::string::npos; at = options.find("<option", at + 1))
        ++count;
    EXPECT_EQ(count, 101u);
    const std::string fifty = priorityOptions("50");
    EXPECT_NE(fifty.find("<option>49</option><option selected>50</option><option>51</option>"), std::string::npos);
    EXPECT_EQ(fifty.find("selected"), fifty.rfind("selected"));
    // A priority off the scale is offered as it is, marked, ahead of the
    // scale, so a save for another field keeps it (and is refused for it)
    // rather than taking 0; a text from the form comes back escaped.
    for (const std::string off : {"250", "-3"}) {
        const std::string list = priorityOptions(off);
        EXPECT_EQ(list.rfind("<option selected>" + off + "</option><option>0</option>", 0), 0u) << off;
        EXPECT_EQ(list.find("selected"), list.rfind("selected")) << off;
    }
    EXPECT_EQ(priorityOptions("<b>").rfind("<option selected>&lt;b&gt;</option>", 0), 0u);
    EXPECT_EQ(priorityOptions("").find("selected"), std::string::npos);
}

TEST(JobRowsTest, RowsOfAPage)
{
    const struct {
        int page;
        int kept;
        int shown;
        int first;
        int end;
    } cases[] = {
        {1, 20, 1, 0, 20}, {1, 21, 1, 0, 20}, {2, 21, 2, 20, 21}, {3, 45, 3, 40, 45}, {4, 45, 4, 45, 45},
        {5, 30, 5, 30, 30},
        // Below 1: page 1, never rows before the first.
        {0, 45, 1, 0, 20}, {-3, 45, 1, 0, 20}, {std::numeric_limits<int>::min(), 45, 1, 0, 20},
        {std::numeric_limits<int>::max(), 45, std::numeric_limits<int>::max(), 45, 45}, {1, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        const PageRange r = jobPageRange(c.page, c.kept);
        EXPECT_EQ(r.page, c.shown) << c.page;
        EXPECT_EQ(r.first, c.first) << c.page;
        EXPECT_EQ(r.end, c.end) << c.page;
    }
}

TEST(JobRowsTest, PagerWindows)
{
    const struct {
        int page;
        int pages;
        int lo;
        int hi;
        bool shown;
        bool previous;
        bool next;
        bool first;
        bool last;
    } cases[] = {
        {1, 1, 1, 1, false, false, false, false, false},  {1, 2, 1, 2, true, false, true, false, false},
        {2, 2, 1, 2, true, true, false, false, false},    {1, 5, 1, 5, true, false, true, false, false},
        {2, 20, 1, 9, true, true, true, false, true},     {1, 20, 1, 9, true, false, true, false, true},
        {10, 20, 6, 14, true, true, true, true, true},    {20, 20, 12, 20, true, true, false, true, false},
        {5, 2, 1, 2, true, true, false, false, false},    {3, 3, 1, 3, true, true, false, false, false},
        {1, 500, 1, 9, true, false, true, false, true},   {500, 500, 492, 500, true, true, false, true, false},
        {5, 10, 1, 9, true, true, true, false, true},     {6, 10, 2, 10, true, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " of " + std::to_string(c.pages));
        const PagerWindow w = pagerWindow(c.page, c.pages);
        EXPECT_EQ(w.lo, c.lo);
        EXPECT_EQ(w.hi, c.hi);
        EXPECT_EQ(w.shown, c.shown);
        EXPECT_EQ(w.previous, c.previous);
        EXPECT_EQ(w.next, c.next);
        EXPECT_EQ(w.first, c.first);
        EXPECT_EQ(w.last, c.last);
    }
}

TEST(JobRowsTest, RightsOfTheJobCommands)
{
    // Who asks: owner, other user, administrator, no login.
    struct Who {
        const char* name;
        bool authenticated;
        bool administrator;
        std::string user;
    };
    const Who who[] = {{"owner", true, false, "alice"},
                       {"other", true, false, "bob"},
                       {"admin", true, true, "admin"},
                       {"none", false, false, ""}};
    const struct {
        int opcode;
        bool allowed[4];
    } cases[] = {
        {kCmdJobActivate, {true, true, true, false}}, {kCmdJobSuspend, {true, true, true, false}},
        {kCmdJobRestart, {true, true, true, false}},  {kCmdJobClone, {true, false, true, false}},
        {kCmdJobArchive, {true, false, true, false}}, {kCmdJobDelete, {true, false, true, false}},
        {kCmdActArch, {true, false, true, false}},    {kCmdDelArch, {true, false, true, false}},
        {kCmdGetAllJobs, {false, false, false, false}},
    };
    for (const auto& c : cases)
        for (int w = 0; w < 4; ++w)
            EXPECT_EQ(mayRunJobCommand(c.opcode, who[w].authenticated, who[w].administrator, who[w].user, "alice"),
                      c.allowed[w])
                << getStrFromOpCode(c.opcode) << " by " << who[w].name;
    // An owner is compared exactly; an empty user owns nothing, not even a
    // job without an owner.
    EXPECT_FALSE(mayRunJobCommand(kCmdJobDelete, true, false, "Alice", "alice"));
    EXPECT_FALSE(mayRunJobCommand(kCmdJobDelete, true, false, "", ""));
}

TEST(JobRowsTest, HandlesFromRequestValues)
{
    const struct {
        const char* value;
        std::uint32_t handle;
    } cases[] = {
        {"0000001A", 0x1A}, {"1a", 0x1A}, {"FFFFFFFF", 0xFFFFFFFFu}, {"00000000", 0}, {"", 0},
        {"100000000", 0},   {"0x1A", 0},  {"1A ", 0},                {"-1", 0},       {"1A;x", 0}, {"zz", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handleFromValue(c.value), c.handle) << c.value;
}

}  // namespace
