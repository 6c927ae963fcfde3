// The command vocabulary and the links that carry a command back.
#include "commands.h"

#include <gtest/gtest.h>

#include "cgi_input.h"

namespace {

// Lookup ignores case, since "getAllJobs" is found too, but it takes the name whole: one letter
// more or one less gives kCmdNone.
TEST(CommandsTest, NamesAndOpcodesMatchBothWays)
{
    EXPECT_EQ(getOpCodeFromStr("GETALLJOBS"), kCmdGetAllJobs);
    EXPECT_EQ(getOpCodeFromStr("getAllJobs"), kCmdGetAllJobs);
    EXPECT_EQ(getOpCodeFromStr("predicate"), kCmdNone);
    EXPECT_EQ(getOpCodeFromStr(""), kCmdNone);
    EXPECT_EQ(getOpCodeFromStr("GETALLJOBSX"), kCmdNone);
    EXPECT_EQ(getOpCodeFromStr("GETALLJOB"), kCmdNone);
    EXPECT_STREQ(getStrFromOpCode(0), "");
    EXPECT_STREQ(getStrFromOpCode(23), "DELSERVER");
    // The loop starts at 0, whose empty name must lead back to 0, so kCmdNone is covered along
    // with the commands up to kCmdDelServer.
    for (int op = 0; op <= kCmdDelServer; ++op)
        EXPECT_EQ(getOpCodeFromStr(getStrFromOpCode(op)), op);
}

TEST(CommandsTest, LinksCarryLanguageAndManagerWhole)
{
    const LinkContext plain{"webmonitor", "EN", 3234, "localhost"};
    EXPECT_EQ(buildCommandUrl(plain, kCmdGetJobDetails, "0000002A"),
              "/cgi-bin/webmonitor?LANG=EN&MGRPORT=3234&MGR=localhost&GETJOBDETAILS=0000002A");
    EXPECT_EQ(buildCommandUrlNumber(plain, kCmdGetAllJobs, 2),
              "/cgi-bin/webmonitor?LANG=EN&MGRPORT=3234&MGR=localhost&GETALLJOBS=2");

    // A host or value with separators cannot add variables to the link, and
    // a long one is not cut.
    const std::string longHost(300, 'h');
    // Put into the link unescaped, this host would be read back as a shorter MGR plus a GETALLJOBS
    // variable, and the comparison of the whole map below would fail.
    const LinkContext odd{"webmonitor", "FR", 0, longHost + "&GETALLJOBS=9"};
    const std::string url = buildCommandUrl(odd, kCmdGetServerDetails, "1_2&x=\"<y>\r\n");
    EXPECT_GT(url.size(), 300u);
    const std::string query = url.substr(url.find('?') + 1);
    RequestVariables map;
    parseUrlEncodedInput(map, query);
    EXPECT_EQ(map, (RequestVariables{{"GETSERVERDETAILS", "1_2&x=\"<y>\r\n"},
                                     {"LANG", "FR"},
                                     {"MGR", longHost + "&GETALLJOBS=9"},
                                     {"MGRPORT", "0"}}));
    // Parsing alone would accept some raw characters, so the link text is searched as well: a
    // quote or line break left in it could end an HTML attribute or a header line.
    EXPECT_EQ(url.find_first_of("\"<> \r\n"), std::string::npos);
}

}  // namespace
