// The debugging comments: their four item forms and the variable map, and
// values that try to end the comment.
#include "debug_comments.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugCommentsTest, ItemForms)
{
    // The string form has a line feed before its closing marker, which the bool and number forms
    // lack; the texts are compared to the character.
    EXPECT_EQ(debugComment("user", std::string("bob")), "\n<!-- \"user\" = \"bob\"\n -->\n");
    EXPECT_EQ(debugComment("admin", true), "\n<!-- \"admin\" = \"true\" -->\n");
    EXPECT_EQ(debugComment("admin", false), "\n<!-- \"admin\" = \"false\" -->\n");
    EXPECT_EQ(debugComment("page", -3L), "\n<!-- \"page\" = \"-3\" -->\n");
    EXPECT_EQ(debugComment("plain text"), "\n<!-- plain text -->\n");
    EXPECT_EQ(variablesComment({{"GETALLJOBS", "1"}, {"predicate", "user"}}),
              "\n<!-- \"GETALLJOBS\" = \"1\"\n\"predicate\" = \"user\"\n -->\n");
    EXPECT_EQ(variablesComment({}), "\n<!--  -->\n");
}

TEST(DebugCommentsTest, NoValueEndsTheComment)
{
    // "a---b" is here because its dashes overlap: splitting just the first pair would leave
    // another "--" behind.
    for (const std::string& value : {std::string("--><script>x</script>"), std::string("a---b"),
                                     std::string("-- >"), std::string("<!--")}) {
        // The value is tried as item value, as plain text, as item name and as both key and value
        // of the map, since each of these places needs the escaping.
        for (const std::string& out : {debugComment("v", value), debugComment(value), debugComment(value, true),
                                       variablesComment({{value, value}})}) {
            SCOPED_TRACE(out);
            // The opening "\n<!-- " is 6 characters and the closing " -->\n" is 5, hence 11. With
            // the comment's own marks cut off, a marker found in the rest must come from the
            // value.
            const std::string inner = out.substr(6, out.size() - 11);
            EXPECT_EQ(inner.find("--"), std::string::npos);
            EXPECT_EQ(inner.find('<'), std::string::npos);
            EXPECT_EQ(inner.find('>'), std::string::npos);
            EXPECT_EQ(out.substr(out.size() - 5), " -->\n");
        }
    }
}

}  // namespace
