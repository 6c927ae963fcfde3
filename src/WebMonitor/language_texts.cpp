/*
 * Holds the interface texts of six languages as constant arrays indexed by text id and turns them
 * into maps on request. A caller gets from a language code to a number, from the number to a
 * LanguageInfo, and through its build pointer to a freshly made map. Unknown codes and numbers
 * both end at English.
 */
#include "language_texts.h"

#include <cstring>
#include <iterator>

namespace {

// An entry's position is its text id, so the order within the included list matters.
const wchar_t* const kEnglishTexts[] = {
#include "language_texts_en.inc"
};
// A missing or surplus entry stops the build; two swapped entries keep the count and pass
// unnoticed.
static_assert(std::size(kEnglishTexts) == kLastLanguageKey + 1, "one English text per id");

const wchar_t* const kFrenchTexts[] = {
#include "language_texts_fr.inc"
};
static_assert(std::size(kFrenchTexts) == kLastLanguageKey + 1, "one French text per id");

const wchar_t* const kGermanTexts[] = {
#include "language_texts_de.inc"
};
static_assert(std::size(kGermanTexts) == kLastLanguageKey + 1, "one German text per id");

const wchar_t* const kJapaneseTexts[] = {
#include "language_texts_jp.inc"
};
static_assert(std::size(kJapaneseTexts) == kLastLanguageKey + 1, "one Japanese text per id");

const wchar_t* const kChineseTexts[] = {
#include "language_texts_zh.inc"
};
static_assert(std::size(kChineseTexts) == kLastLanguageKey + 1, "one Chinese text per id");

const wchar_t* const kKoreanTexts[] = {
#include "language_texts_ko.inc"
};
static_assert(std::size(kKoreanTexts) == kLastLanguageKey + 1, "one Korean text per id");

// Taking the array by reference to its exact size makes a table of another length fail to compile.
LanguageMap buildFrom(const wchar_t* const (&texts)[kLastLanguageKey + 1])
{
    LanguageMap map;
    // Ids rise, so the end of the map is the right hint for each insertion and no search is
    // needed.
    for (int id = 0; id <= kLastLanguageKey; ++id)
        map.emplace_hint(map.end(), static_cast<LanguageKey>(id), texts[id]);
    return map;
}

}  // namespace

// Plain functions without parameters, so that their addresses fit LanguageInfo's build pointer.
LanguageMap buildLanguageMapEN() { return buildFrom(kEnglishTexts); }
LanguageMap buildLanguageMapFR() { return buildFrom(kFrenchTexts); }
LanguageMap buildLanguageMapDE() { return buildFrom(kGermanTexts); }
LanguageMap buildLanguageMapJP() { return buildFrom(kJapaneseTexts); }
LanguageMap buildLanguageMapZH() { return buildFrom(kChineseTexts); }
LanguageMap buildLanguageMapKO() { return buildFrom(kKoreanTexts); }

const LanguageInfo& languageInfo(UiLanguage language)
{
    static const LanguageInfo english{"en", "iso-8859-1", buildLanguageMapEN};
    // Rows must stay in language number order from 2 on, since the lookup subtracts 2: German, 6,
    // is others[4].
    static const LanguageInfo others[] = {
        {"fr", "ISO-8859-1", buildLanguageMapFR},  // 2
        {"zh", "GB2312", buildLanguageMapZH},      // 3
        // Japanese and Korean by their standard names, which browsers
        // know ("jp" is no language code, "Hangul" no character set).
        {"ja", "Shift_JIS", buildLanguageMapJP},   // 4
        {"ko", "EUC-KR", buildLanguageMapKO},      // 5
        {"de", "ISO-8859-2", buildLanguageMapDE},  // 6
    };
    if (language >= 2 && language <= 6)
        return others[language - 2];
    return english;
}

UiLanguage languageFromCode(const char* code)
{
    // These codes differ from the declared content languages: "JP" selects Japanese, whereas "ja"
    // falls through to English.
    static const struct {
        const char* code;
        UiLanguage language;
    } codes[] = {{"EN", 1}, {"FR", 2}, {"ZH", 3}, {"JP", 4}, {"KO", 5}, {"DE", 6}};
    // strcmp must not receive a null pointer; a null code therefore gives English.
    if (code != nullptr)
        for (const auto& c : codes)
            if (std::strcmp(code, c.code) == 0)
                return c.language;
    return 1;
}
