// The server pages' cells and schedule grid, worked out apart from a page.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server_rows.h"

namespace {

// Counts occurrences that do not overlap, since each search resumes past the end of the last
// match. The part must not be empty, or the search would stay at one position and never end.
int Count(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST(ServerRowsTest, StateBoxByStateAndSchedule)
{
    struct Case {
        std::uint32_t status;
        bool available;
        const char* background;
        const char* color;
        int label;
    };
    // The colours follow the status alone, while an unavailable schedule replaces the label:
    // status 1 stays yellow but its label goes from 108 to 113. Statuses 4 and 7 share their
    // colours and differ only in label.
    const Case cases[] = {
        {0, true, "gray", "black", 109},   {1, true, "yellow", "black", 108}, {2, true, "green", "silver", 110},
        {3, true, "red", "silver", 111},   {4, true, "gray", "black", 112},   {7, true, "gray", "black", 114},
        {1, false, "yellow", "black", 113}, {7, false, "gray", "black", 113},
    };
    for (const Case& c : cases) {
        const StateBox box = serverStateBox(c.status, c.available);
        EXPECT_STREQ(box.background, c.background) << c.status;
        EXPECT_STREQ(box.color, c.color) << c.status;
        EXPECT_EQ(box.labelKey, c.label) << c.status << " available " << c.available;
    }
}

TEST(ServerRowsTest, DiskAndMemoryUnits)
{
    // The figure is in KiB, so 1572864 / 1048576 gives 1.5. The largest 32-bit value falls just
    // short of 4096 and reaches it by rounding to one decimal.
    EXPECT_EQ(diskSpaceCell(1572864), "<td nowrap>1.5 GB</td>");
    EXPECT_EQ(diskSpaceCell(0), "<td nowrap>0.0 GB</td>");
    EXPECT_EQ(diskSpaceCell(4294967295u), "<td nowrap>4096.0 GB</td>");

    struct Case {
        float memoryF;
        std::uint32_t memory;
        const char* cell;
    };
    // A positive float figure wins over the 32-bit one, as 1048576.0 does over 5; zero or a
    // negative one falls back to it. The unit is chosen before rounding: 1073741823 is one byte
    // short of a GB, so it stays in MB and prints as 1024.00.
    const Case cases[] = {
        {0.0f, 524288, "<td nowrap>524288.000000 B</td>"},
        {1048576.0f, 5, "<td nowrap>1.00 MB</td>"},
        {1073741824.0f, 0, "<td nowrap>1.00 GB</td>"},
        {0.0f, 1073741823u, "<td nowrap>1024.00 MB</td>"},
        {8589934592.0f, 0, "<td nowrap>8.00 GB</td>"},  // above what 32 bits hold
        {-1.0f, 2097152, "<td nowrap>2.00 MB</td>"},     // no float figure: the 32-bit one
        {0.0f, 0, "<td nowrap>0.000000 B</td>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(memoryCell(c.memoryF, c.memory), c.cell) << c.memoryF << " " << c.memory;
}

// The day names start with Sunday to match the grid's day index, where 0 is Sunday.
ScheduleLabels Labels()
{
    return {"AM", "PM", "Date/Time", {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}};
}

// Collects the visible button texts in page order, not the numbers in their names. The pattern
// needs the name to be the button's last attribute.
std::vector<std::string> HourLabels(const std::string& grid)
{
    static const std::regex label("name=\"hour[0-9]+\">([0-9]+)</button>");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(grid.begin(), grid.end(), label); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

TEST(ServerRowsTest, GridHourLabelsByLanguage)
{
    const std::uint32_t days[7] = {};
    // The third argument picks the clock: true gives two runs of 12, 1 to 11 under AM and PM,
    // false gives 1 to 24.
    const std::string english = scheduleGrid(days, false, true, Labels());
    const std::string german = scheduleGrid(days, false, false, Labels());
    EXPECT_EQ(Count(english, "<th colspan=\"12\">AM</th><th colspan=\"12\">PM</th>"), 1);
    EXPECT_EQ(Count(german, ">AM<"), 0);
    const std::vector<std::string> twelve = HourLabels(english);
    const std::vector<std::string> expectTwelve = {"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                                                   "12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    EXPECT_EQ(twelve, expectTwelve);
    const std::vector<std::string> full = HourLabels(german);
    // Stops the test here on a wrong size, because the loop below indexes 24 entries.
    ASSERT_EQ(full.size(), 24u);
    for (int h = 0; h < 24; ++h)
        EXPECT_EQ(full[h], std::to_string(h + 1));
}

TEST(ServerRowsTest, GridTicksTheAllowedHoursAndDisablesWhenReadOnly)
{
    std::uint32_t days[7] = {};
    // Bit h of a day's mask allows hour h, so 0x00FF0000 sets bits 16 to 23.
    days[1] = 0x00FF0000u;  // Monday 16-23
    days[0] = 1u;           // Sunday 0
    const std::string grid = scheduleGrid(days, true, true, Labels());
    for (int d = 0; d < 7; ++d) {
        for (int h = 0; h < 24; ++h) {
            const bool on = (d == 1 && h >= 16) || (d == 0 && h == 0);
            // The whole tag up to the cell's end is compared, so a stray or absent tick makes the
            // count 0. The quote closing the name keeps row1_1 from matching row1_16.
            const std::string box = "<input name=\"row" + std::to_string(d) + "_" + std::to_string(h) +
                                    "\" type=\"checkbox\"" + (on ? " checked=\"checked\"" : "") +
                                    " disabled=\"disabled\"></td>";
            EXPECT_EQ(Count(grid, box), 1) << d << "_" << h;
        }
    }
    // 24 hour buttons, 7 day buttons and 168 boxes, each disabled.
    EXPECT_EQ(Count(grid, "disabled=\"disabled\""), 24 + 7 + 168);
    const std::string editable = scheduleGrid(days, false, true, Labels());
    EXPECT_EQ(Count(editable, "disabled"), 0);
    // Eight Monday hours and one Sunday hour make 9.
    EXPECT_EQ(Count(editable, "checked=\"checked\""), 9);
}

TEST(ServerRowsTest, GridButtonsReachTheirBoxesThroughTheirForm)
{
    const std::uint32_t days[7] = {};
    const std::string grid = scheduleGrid(days, false, true, Labels());
    // A bare "row0_3.checked" resolves only in old browsers.
    EXPECT_FALSE(std::regex_search(grid, std::regex("[^'a-z]row[0-9]+_[0-9]+\\.checked")));
    // Each hour and day button looks up its own form once.
    EXPECT_EQ(Count(grid, "var f = this.form;"), 24 + 7);
    // The hour-5 button sets the seven boxes of hour 5; the Tuesday button
    // the 24 boxes of Tuesday.
    static const std::regex hour5("onClick=\"([^\"]*)\" name=\"hour5\"");
    std::smatch m;
    // The match points into the grid string, which must therefore outlive it. Group 1 is one
    // button's handler, as the pattern cannot cross a double quote.
    ASSERT_TRUE(std::regex_search(grid, m, hour5));
    for (int d = 0; d < 7; ++d)
        EXPECT_EQ(Count(m[1].str(), "f.elements['row" + std::to_string(d) + "_5'].checked = val;"), 1);
    // The match is case-sensitive: day buttons spell the attribute onclick, hour buttons onClick.
    static const std::regex day2("onclick=\"([^\"]*)\" name=\"day2\">Tuesday<");
    ASSERT_TRUE(std::regex_search(grid, m, day2));
    EXPECT_EQ(Count(m[1].str(), "f.elements['row2_"), 25);  // its hour-0 box read, then 24 set
    // The grid is one table row of the surrounding table, whole.
    EXPECT_EQ(Count(grid, "<table"), Count(grid, "</table>"));
    EXPECT_EQ(Count(grid, "<tr"), Count(grid, "</tr>"));
}

}  // namespace
