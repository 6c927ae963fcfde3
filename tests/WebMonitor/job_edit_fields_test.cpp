#include "job_edit_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

TEST(JobEditFields, LineEnds)
{
    EXPECT_EQ(normalizeLineEnds("a\r\nb\rc\nd\r\n\r"), "a\nb\nc\nd\n\n");
    EXPECT_EQ(normalizeLineEnds("\r\r\n"), "\n\n");
    EXPECT_EQ(normalizeLineEnds("plain"), "plain");
}

TEST(JobEditFields, NumbersFromTheForm)
{
    const struct {
        const char* text;
        std::int32_t current;
        std::optional<std::int32_t> nth;
    } nth[] = {
        {"0", 9, 1},           {"-5", 9, 1},        {"25", 9, 25},    {"", 9, 9},
        {"abc", 0, 1},         {" 7x", 9, 7},       {"2147483647", 1, 2147483647},
        {"2147483648", 1, std::nullopt},            {"-2147483649", 1, std::nullopt},
        {"99999999999999999999999", 1, std::nullopt},
    };
    for (const auto& c : nth)
        EXPECT_EQ(nthTaskFromText(c.text, c.current), c.nth) << '"' << c.text << '"';

    // The priority: no number reads as 0; a number outside 0-100 is refused.
    const struct {
        const char* text;
        std::optional<std::int32_t> priority;
    } priorities[] = {
        {"37", 37}, {"none", 0}, {"", 0}, {"0", 0}, {"100", 100}, {" 12x", 12},
        {"101", std::nullopt}, {"-1", std::nullopt}, {"500", std::nullopt}, {"9999999999", std::nullopt},
    };
    for (const auto& c : priorities)
        EXPECT_EQ(priorityFromText(c.text), c.priority) << '"' << c.text << '"';
    // The server limit: no number keeps the current one; 0 is no limit.
    const struct {
        const char* text;
        std::optional<std::int32_t> limit;
    } limits[] = {
        {"4", 4}, {"x", 2}, {"", 2}, {"0", 0}, {"2147483647", 2147483647},
        {"-1", std::nullopt}, {"2147483648", std::nullopt},
    };
    for (const auto& c : limits)
        EXPECT_EQ(serverLimitFromText(c.text, 2), c.limit) << '"' << c.text << '"';
}

TEST(JobEditFields, APostedFormOverTheValuesItWasPaintedWith)
{
    JobFormValues shown;
    shown.description = "old";
    shown.priority = "50";
    shown.serverLimit = "4";
    shown.allServers = true;
    shown.notifyFlags = 16 | 1;
    shown.emailTo = "old@example.org";
    const std::map<std::string, std::string> posted{{"jobDescription", "new\r\nline"},
                                                    {"jobPriority", "12"},
                                                    {"jobNotifyProgress", "on"},
                                                    {"jobEnableTaskBlocking", "ON"},
                                                    {"jobNotifyAlertEmailTo", ""}};
    const JobFormValues values = jobFormFromPost(
        [&](const char* name) -> std::optional<std::string> {
            const auto found = posted.find(name);
            return found == posted.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        shown);
    EXPECT_EQ(values.description, "new\nline");
    EXPECT_EQ(values.priority, "12");
    // A text field the post did not carry keeps its value; an empty one is
    // what the user left.
    EXPECT_EQ(values.serverLimit, "4");
    EXPECT_EQ(values.emailTo, "");
    // Boxes follow the post: a box left clear posts nothing.
    EXPECT_FALSE(values.allServers);
    EXPECT_TRUE(values.enableBlocks);
    // Failure cleared, Progress set, IncludeSummary kept.
    EXPECT_EQ(values.notifyFlags, 16u | 2u);
}

TEST(JobEditFields, FlagBitsSetOrClearedOthersKept)
{
    // Suspended (8) and other bits stay; the three form bits follow the boxes.
    EXPECT_EQ(jobFlagsFromForm(0x1808 | 4 | 0x20000, false, false, false), 0x8u | 0x20000u);
    EXPECT_EQ(jobFlagsFromForm(0x8, true, true, true), 0x1808u | 4u);
    EXPECT_EQ(jobFlagsFromForm(0x800, false, true, false), 0x1000u);
    EXPECT_EQ(notifyFlagsFromForm(16 | 1 | 8, false, true, false, false), 16u | 2u);
    EXPECT_EQ(notifyFlagsFromForm(0, true, false, true, true), 13u);
    EXPECT_TRUE(isTicked("on"));
    EXPECT_TRUE(isTicked("ON"));
    EXPECT_FALSE(isTicked(""));
    EXPECT_FALSE(isTicked("yes"));
}

TEST(JobEditFields, ListMoves)
{
    std::string assigned = "1_1:";
    std::string available = "2_2:3_3:";
    // Entries chosen in both lists all end up assigned, once each.
    moveListItems("1_1:3_3", assigned, available);
    EXPECT_EQ(assigned, "1_1:3_3:");
    EXPECT_EQ(available, "2_2:");
    // Nothing chosen moves nothing.
    moveListItems("", available, assigned);
    EXPECT_EQ(assigned, "1_1:3_3:");
    EXPECT_EQ(available, "2_2:");
}

}  // namespace
