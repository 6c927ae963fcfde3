// The interface language from the Accept-Language header.
#include "accept_language.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AcceptLanguageTest, OrderOfItemsDecides)
{
    const struct {
        const char* value;
        UiLanguage expected;
    } cases[] = {
        {"fr-CH, fr;q=0.9, en;q=0.8", 2},
        {"fr-CH, fr;q=0.9", 2},
        {"de;q=0.5, en;q=1.0", 6},
        {"ja-JP", 4},  // the standard code
        {"ja", 4},
        {"ja-jp", 4},
        {"jp", 4},  // and the one older pages sent
        {"ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", 4},
        {"x, y;ja, ko", 5},   // the middle item is cut at ";"
        {"x;fr, ko", 2},      // the first item is tested whole
        {"ko, x, y;fr", 5},
        {"x, y, z;de", 6},    // so is the last
        {"en-fr", 1},
        {"zh-TW", 3},
        {"", 0},
        {",,,", 0},
        {"ko-KR,", 5},
        {"x,", 0},
        {",ko", 5},
        {" , de", 6},
        {"*", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(languageFromAcceptLanguage(c.value), c.expected) << c.value;
    EXPECT_EQ(languageFromAcceptLanguage(nullptr), 0);
}

TEST(AcceptLanguageTest, LongValuesAreReadOnlyInTheirFirst4095Characters)
{
    std::string value(5000, 'x');
    value += ",fr";
    EXPECT_EQ(languageFromAcceptLanguage(value.c_str()), 0);
    std::string early = "x," + std::string(4090, 'y') + ",de";  // ends within the limit
    EXPECT_EQ(languageFromAcceptLanguage(early.c_str()), 6);
}

}  // namespace
