#include "language_texts.h"

#include <cstring>

namespace {

const wchar_t* const kEnglishTexts[] = {
#include "language_texts_en.inc"
};
static_assert(sizeof kEnglishTexts / sizeof kEnglishTexts[0] == kLastLanguageKey + 1,
              "one English text per id");

LanguageMap buildWithCode(const wchar_t* code)
{
    LanguageMap map;
    for (int id = 0; id <= kLastLanguageKey; ++id)
        map.emplace(static_cast<LanguageKey>(id), kEnglishTexts[id]);
    map[kLanguageCode] = code;
    return map;
}

}  // namespace

LanguageMap buildLanguageMapEN() { return buildWithCode(L"EN"); }
LanguageMap buildLanguageMapFR() { return buildWithCode(L"FR"); }
LanguageMap buildLanguageMapDE() { return buildWithCode(L"DE"); }
LanguageMap buildLanguageMapJP() { return buildWithCode(L"JP"); }
LanguageMap buildLanguageMapZH() { return buildWithCode(L"ZH"); }
LanguageMap buildLanguageMapKO() { return buildWithCode(L"KO"); }

const LanguageInfo& languageInfo(UiLanguage language)
{
    static const LanguageInfo english{"en", "iso-8859-1", buildLanguageMapEN};
    static const LanguageInfo others[] = {
        {"fr", "ISO-8859-1", buildLanguageMapFR},  // 2
        {"zh", "GB2312", buildLanguageMapZH},      // 3
        {"jp", "Shift-JIS", buildLanguageMapJP},   // 4
        {"ko", "Hangul", buildLanguageMapKO},      // 5
        {"de", "ISO-8859-2", buildLanguageMapDE},  // 6
    };
    if (language >= 2 && language <= 6)
        return others[language - 2];
    return english;
}

UiLanguage languageFromCode(const char* code)
{
    static const struct {
        const char* code;
        UiLanguage language;
    } codes[] = {{"EN", 1}, {"FR", 2}, {"ZH", 3}, {"JP", 4}, {"KO", 5}, {"DE", 6}};
    if (code != nullptr)
        for (const auto& c : codes)
            if (std::strcmp(code, c.code) == 0)
                return c.language;
    return 1;
}
