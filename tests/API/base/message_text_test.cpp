// Numbered messages formatted from the loaded resources.
#include "nr_message_text.h"
#include "nr_spath_imp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Format(size_t max, int id, ...)
{
    // Pre-filled so that a result of "(none) " alone proves the string was emptied when no text
    // was found.
    std::string out = "left over";
    va_list args;
    va_start(args, id);
    const bool found = nrFormatMessageV(id, args, out, max);
    va_end(args);
    return found ? out : "(none) " + out;
}

}  // namespace

TEST(MessageText, NothingWithoutResources)
{
    ASSERT_EQ(nrResManager(), nullptr);
    EXPECT_EQ(Format(kMessageTextMax, 1113, 7, "render-07"), "(none) ");
    EXPECT_EQ(nrMessageText(1113, 7, "render-07"), "");
}

TEST(MessageText, TextsAreFormattedAndCut)
{
    nrSPathImp paths;
    ASSERT_TRUE(paths.Init(NRPATH_OTHER, 0));
    nrResourceMgr* resources = nrResManager();
    ASSERT_NE(resources, nullptr);
    // The arguments below have to match this text, an int for %d and a C string for %s; a changed
    // resource stops the test before they are formatted.
    ASSERT_STREQ(resources->GetString(1113), "Task %d sent to server %s.");

    EXPECT_EQ(nrMessageText(1113, 7, "render-07"), "Task 7 sent to server render-07.");
    EXPECT_EQ(Format(kMessageTextMax, 1113, 7, "render-07"), "Task 7 sent to server render-07.");

    const std::string name(2000, 'n');
    // The 22 characters in front, 2000 of the name and the full stop make 2023. The limit counts
    // characters of the finished text: 10 leaves "Task 7 sen".
    const std::string whole = "Task 7 sent to server " + name + ".";
    EXPECT_EQ(nrMessageText(1113, 7, name.c_str()), whole.substr(0, kMessageTextMax));
    EXPECT_EQ(Format(kFormatWhole, 1113, 7, name.c_str()), whole);
    EXPECT_EQ(Format(10, 1113, 7, name.c_str()), "Task 7 sen");

    // A number without a text gives the resources' missing-message text.
    const std::string missing = resources->GetString(99999);
    EXPECT_EQ(nrMessageText(99999), missing);
}
