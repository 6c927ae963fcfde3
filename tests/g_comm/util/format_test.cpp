// printf-style formatting into strings: whole, and cut as a fixed buffer
// cuts.
#include <string>

#include <gtest/gtest.h>

#include "g_format.h"

namespace {

std::string Cut(size_t max, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = gFormatV(format, args, max);
    va_end(args);
    return out;
}

}  // namespace

TEST(Format, WholeTextsOfEveryLength)
{
    // Around the first attempt's buffer: the second pass must take over.
    for (size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 5000u}) {
        SCOPED_TRACE(length);
        const std::string word(length, 'w');
        EXPECT_EQ(gFormat("<%s>%d", word.c_str(), 42), "<" + word + ">42");
    }
    EXPECT_EQ(gFormat("%s", ""), "");
    EXPECT_EQ(gFormat("a%cb", 0), std::string("a\0b", 3)) << "whole keeps every byte";
}

TEST(Format, LimitCutsAsAFixedBuffer)
{
    const struct {
        size_t max;
        const char* text;
        const char* expected;
    } cases[] = {
        {5, "abc", "abc"},    {5, "abcde", "abcde"}, {5, "abcdef", "abcde"},
        {0, "abc", ""},       {1023, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " " + c.text);
        EXPECT_EQ(Cut(c.max, "%s", c.text), c.expected);
    }
    const std::string longText(3000, 'x');
    EXPECT_EQ(Cut(1023, "%s!", longText.c_str()), std::string(1023, 'x'));
    // A zero byte ends the text, as it ends a C string in a buffer.
    EXPECT_EQ(Cut(10, "a%cb", 0), "a");
    EXPECT_EQ(Cut(10, nullptr), "");
}
