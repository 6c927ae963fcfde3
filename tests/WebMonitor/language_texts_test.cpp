// The interface text maps: every id 0 to 235 once, in every language, with
// texts that pages can write unescaped.
#include "language_texts.h"

#include <cwctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// Well-formed character references: "&name;" or "&#digits;"; a bare "&"
// only with a blank after it.
bool ReferencesWellFormed(const std::wstring& text, std::string* why)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'&')
            continue;
        if (i + 1 < text.size() && text[i + 1] == L' ')
            continue;
        const std::size_t end = text.find(L';', i);
        if (end == std::wstring::npos || end == i + 1) {
            *why = "unended reference";
            return false;
        }
        const std::wstring body = text.substr(i + 1, end - i - 1);
        bool ok = true;
        if (body[0] == L'#') {
            ok = body.size() > 1;
            for (std::size_t k = 1; k < body.size(); ++k)
                ok = ok && std::iswdigit(body[k]);
        } else {
            for (const wchar_t c : body)
                ok = ok && std::iswalnum(c);
        }
        if (!ok) {
            *why = "bad reference";
            return false;
        }
        i = end;
    }
    return true;
}

struct Builder {
    const char* name;
    LanguageMap (*build)();
    const wchar_t* code;
    UiLanguage language;
};

const Builder kBuilders[] = {
    {"EN", buildLanguageMapEN, L"EN", 1}, {"FR", buildLanguageMapFR, L"FR", 2},
    {"DE", buildLanguageMapDE, L"DE", 6}, {"JP", buildLanguageMapJP, L"JP", 4},
    {"ZH", buildLanguageMapZH, L"ZH", 3}, {"KO", buildLanguageMapKO, L"KO", 5},
};

TEST(LanguageTextsTest, EveryMapHoldsEveryIdWithTextsPagesCanWriteUnescaped)
{
    const std::set<int> confirmations = {69, 122, 124, 128, 130, 132, 134, 136, 199, 200, 219};
    for (const Builder& b : kBuilders) {
        SCOPED_TRACE(b.name);
        const LanguageMap map = b.build();
        ASSERT_EQ(map.size(), 236u);
        EXPECT_EQ(map.begin()->first, 0);
        EXPECT_EQ(map.rbegin()->first, 235);
        EXPECT_EQ(std::wstring(map.at(kLanguageCode)), b.code);
        EXPECT_EQ(languageFromCode(languageInfo(b.language).contentLanguage), 1)
            << "lower-case codes are no LANG value";
        for (const auto& [id, text] : map) {
            ASSERT_NE(text, nullptr) << id;
            const std::wstring t(text);
            for (const wchar_t c : t) {
                EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "id " << id << " char " << static_cast<int>(c);
                EXPECT_TRUE(c != L'"' && c != L'<' && c != L'>') << "id " << id;
            }
            std::string why;
            EXPECT_TRUE(ReferencesWellFormed(t, &why)) << "id " << id << ": " << why;
            if (confirmations.count(id)) {
                EXPECT_EQ(t.find(L'\''), std::wstring::npos) << "id " << id;
                EXPECT_EQ(t.find(L"&#39;"), std::wstring::npos) << "id " << id;
                EXPECT_EQ(t.find(L"&apos;"), std::wstring::npos) << "id " << id;
            }
        }
    }
}

TEST(LanguageTextsTest, TextsOutliveTheMapAndKnownIdsHoldTheirWords)
{
    const wchar_t* cannotConnect = nullptr;
    {
        const LanguageMap map = buildLanguageMapEN();
        cannotConnect = map.at(static_cast<LanguageKey>(152));
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(1))), L"Jobs");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(6))), L"About");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(207))), L"Apply & Restart");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(235))), L"Login");
    }
    EXPECT_EQ(std::wstring(cannotConnect), L"Cannot connect to manager");
}

TEST(LanguageTextsTest, HeaderDeclarationsPerLanguage)
{
    const struct {
        UiLanguage language;
        const char* contentLanguage;
        const char* charset;
        const wchar_t* code;
    } cases[] = {
        {0, "en", "iso-8859-1", L"EN"},  {1, "en", "iso-8859-1", L"EN"}, {2, "fr", "ISO-8859-1", L"FR"},
        {3, "zh", "GB2312", L"ZH"},      {4, "jp", "Shift-JIS", L"JP"},  {5, "ko", "Hangul", L"KO"},
        {6, "de", "ISO-8859-2", L"DE"},  {7, "en", "iso-8859-1", L"EN"}, {-1, "en", "iso-8859-1", L"EN"},
    };
    for (const auto& c : cases) {
        const LanguageInfo& info = languageInfo(c.language);
        EXPECT_STREQ(info.contentLanguage, c.contentLanguage) << c.language;
        EXPECT_STREQ(info.charset, c.charset) << c.language;
        EXPECT_EQ(std::wstring(info.build().at(kLanguageCode)), c.code) << c.language;
    }
    EXPECT_EQ(languageFromCode("FR"), 2);
    EXPECT_EQ(languageFromCode("DE"), 6);
    EXPECT_EQ(languageFromCode("fr"), 1);
    EXPECT_EQ(languageFromCode("FRA"), 1);
    EXPECT_EQ(languageFromCode(nullptr), 1);
}

}  // namespace
