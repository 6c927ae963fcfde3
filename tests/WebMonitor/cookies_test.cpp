// The cookies: exact names, encoded values, the context cookies a command
// writes and the colon-separated list texts.
#include "cookies.h"

#include <gtest/gtest.h>

#include "commands.h"

namespace {

TEST(CookiesTest, NamesAreComparedExactlyAndValuesDecoded)
{
    // One name ends in PREDICATE and another begins with it, and both stand before the real
    // cookie, so a plain text search would return the wrong value. The last pair follows its
    // semicolon without a space and must still be found.
    const std::string header = "XPREDICATE=no; PREDICATE-PARAMS=p%3Bq; PREDICATE=user;CONTEXT-OP=GETALLSERVERS";
    EXPECT_EQ(findCookie(header, "PREDICATE"), "user");
    EXPECT_EQ(findCookie(header, "PREDICATE-PARAMS"), "p;q");
    EXPECT_EQ(findCookie(header, "CONTEXT-OP"), "GETALLSERVERS");
    EXPECT_EQ(findCookie(header, "CONTEXT"), std::nullopt);
    EXPECT_EQ(findCookie(header, "REDICATE"), std::nullopt);
    EXPECT_EQ(findCookie("", "PREDICATE"), std::nullopt);
    // A bare name without "=" counts as no cookie, whereas "PREDICATE=" is a cookie with an empty
    // value. Callers can tell the two apart by the optional.
    EXPECT_EQ(findCookie("PREDICATE", "PREDICATE"), std::nullopt);
    EXPECT_EQ(findCookie("PREDICATE=", "PREDICATE"), "");
}

TEST(CookiesTest, WrittenValuesCannotBreakTheHeader)
{
    EXPECT_EQ(setCookieLine("PREDICATE", "user:jobName:"), "Set-Cookie: PREDICATE=user%3AjobName%3A\n");
    const std::string line = setCookieLine("PREDICATE-PARAMS", "a\r\nSet-Cookie: X=1; b");
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // The one line feed allowed is the line's own end. A second one would start a new header line
    // made from the value.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find(';'), std::string::npos);
    // What is written comes back as it was.
    const std::string value = line.substr(line.find('=') + 1, line.size() - line.find('=') - 2);
    // The value was cut out between the first "=" and the closing line feed; these two characters
    // account for the 2 subtracted from the length.
    EXPECT_EQ(findCookie("PREDICATE-PARAMS=" + value, "PREDICATE-PARAMS"), "a\r\nSet-Cookie: X=1; b");
    // The attributes are appended unencoded, so the caller has to supply the leading "; " itself.
    EXPECT_EQ(setCookieLine(kCookieFormToken, "ab", "; HttpOnly; SameSite=Strict"),
              "Set-Cookie: FORM-TOKEN=ab; HttpOnly; SameSite=Strict\n");
}

TEST(CookiesTest, ContextCookiesOfDispatchedCommands)
{
    const struct {
        const char* name;
        int opcode;
        std::string value;
        RequestVariables variables;
        std::string header;
        std::string lines;
        // For GETALLJOBS the page comes from the command's value: "2x" gives 2, and "abc" gives
        // none even though the cookie says 4. JOBDELETE has a handle as its value, so its page is
        // taken from the CONTEXT-PAGE cookie.
        std::optional<int> page;
    } cases[] = {
        {"page 3", kCmdGetAllJobs, "3", {}, "",
         "Set-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=3\n", 3},
        {"page no number", kCmdGetAllJobs, "abc", {}, "CONTEXT-PAGE=4", "Set-Cookie: CONTEXT-OP=GETALLJOBS\n",
         std::nullopt},
        {"page 2x", kCmdGetAllJobs, "2x", {}, "", "Set-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=2x\n",
         2},
        {"changed filter", kCmdGetAllJobs, "3", {{"predicate", "user"}}, "PREDICATE=jobName",
         "Set-Cookie: PREDICATE=user\nSet-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=1\n", 1},
        {"same filter", kCmdGetAllJobs, "3", {{"predicate", "user"}}, "PREDICATE=user",
         "Set-Cookie: PREDICATE=user\nSet-Cookie: CONTEXT-OP=GETALLJOBS\nSet-Cookie: CONTEXT-PAGE=3\n", 3},
        {"job command keeps the page", kCmdJobDelete, "0000002A", {}, "CONTEXT-PAGE=5",
         "Set-Cookie: CONTEXT-OP=GETALLJOBS\n", 5},
        {"details", kCmdGetJobDetails, "0000002A", {}, "",
         "Set-Cookie: CONTEXT-OP=GETJOBDETAILS\nSet-Cookie: CONTEXT-VALUE=0000002A\n", std::nullopt},
        {"archive command", kCmdDelArch, "1", {}, "", "Set-Cookie: CONTEXT-OP=GETARCHIVEJOBS\n", std::nullopt},
        {"reset index", kCmdResetIndex, "1_2", {}, "", "Set-Cookie: CONTEXT-OP=GETSERVERDETAILS\n", std::nullopt},
        {"delete server", kCmdDelServer, "1_2", {}, "", "Set-Cookie: CONTEXT-OP=GETALLSERVERS\n", std::nullopt},
        {"no command", kCmdNone, "v", {}, "", "Set-Cookie: CONTEXT-OP=\nSet-Cookie: CONTEXT-VALUE=v\n",
         std::nullopt},
        // The pane's own frame: Refresh keeps replaying the content page.
        {"search pane", kCmdSearchPane, "servers", {}, "CONTEXT-OP=GETALLSERVERS; CONTEXT-PAGE=4", "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter in the variables is compared with the PREDICATE cookie of the incoming
        // header. Going from jobName to user turns the requested page 3 into page 1, because the
        // old page number belongs to another selection; an unchanged filter keeps page 3.
        const ContextCookies out = contextCookiesFor(c.opcode, c.value, c.variables, c.header);
        EXPECT_EQ(out.lines, c.lines);
        EXPECT_EQ(out.page, c.page);
    }
}

TEST(CookiesTest, ListTexts)
{
    std::string list = "b:a:";
    // Adding sorts the list and drops duplicates, so an item already present still changes "b:a:"
    // into "a:b:".
    addListItems(list, {"a"});
    EXPECT_EQ(list, "a:b:");
    addListItems(list, {"c"});
    EXPECT_EQ(list, "a:b:c:");
    list = "a:b:a:";
    // Removal takes out both copies of "a", not just the first.
    removeListItems(list, {"a"});
    EXPECT_EQ(list, "b:");
    std::string out = "unchanged";
    // Empty items are not counted: in "a::b" the item at index 1 is "b". Index 2 is past the end,
    // which returns false and leaves the output string as it was.
    EXPECT_TRUE(getListItem("a::b", out, 1));
    EXPECT_EQ(out, "b");
    EXPECT_FALSE(getListItem("a::b", out, 2));
    EXPECT_EQ(out, "b");
    EXPECT_EQ(splitList("::"), std::vector<std::string>{});
    EXPECT_EQ(joinList({}), "");
    // Many at once: the same list as adding and removing them one by one.
    list = "d:b:";
    addListItems(list, {"c", "a", "b", "c"});
    EXPECT_EQ(list, "a:b:c:d:");
    // Removing "x", which the list does not hold, is no error and has no effect on the others.
    removeListItems(list, {"b", "d", "x"});
    EXPECT_EQ(list, "a:c:");
    addListItems(list, {});
    EXPECT_EQ(list, "a:c:");
}

}  // namespace
