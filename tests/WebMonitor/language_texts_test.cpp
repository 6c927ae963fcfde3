// The interface text maps: every id once, in every language, with texts
// that pages can write unescaped.
#include "language_texts.h"

#include <algorithm>
#include <cwctype>
#include <functional>
#include <vector>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "translation_rules.h"

namespace {

// Well-formed character references: "&name;" or "&#digits;"; a bare "&"
// only with a blank after it.
bool ReferencesWellFormed(const std::wstring& text, std::string* why)
{
    // Stops at the first bad reference and leaves its reason in *why; *why is not touched when the
    // text passes. Characters other than '&' are skipped, so a ';' with no '&' before it is
    // accepted.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'&')
            continue;
        // Lets "Apply & Restart" through. An '&' as the last character does not get this
        // exemption: no character follows it, no ';' is found after it, and it is reported as
        // unended.
        if (i + 1 < text.size() && text[i + 1] == L' ')
            continue;
        // The search takes the nearest ';' however far away it is, so "&a b;" gets past this step
        // and fails later on the blank in its body. Refusing "&;" here also guarantees that body
        // holds at least one character, which the body[0] test relies on.
        const std::size_t end = text.find(L';', i);
        if (end == std::wstring::npos || end == i + 1) {
            *why = "unended reference";
            return false;
        }
        const std::wstring body = text.substr(i + 1, end - i - 1);
        bool ok = true;
        if (body[0] == L'#') {
            // "&#;" fails because nothing follows the '#'. Only decimal digits pass after it, so a
            // hexadecimal reference such as "&#x41;" is refused at the 'x'.
            ok = body.size() > 1;
            for (std::size_t k = 1; k < body.size(); ++k)
                ok = ok && std::iswdigit(body[k]);
        } else {
            // Only the shape of a name is checked here, not whether a browser knows it. For the
            // translated maps, referenceAllowed in Rules() narrows the names to a fixed list.
            for (const wchar_t c : body)
                ok = ok && std::iswalnum(c);
        }
        if (!ok) {
            *why = "bad reference";
            return false;
        }
        // Goes on from the ';', and the loop's ++i then steps past it. The reference has been
        // judged as a whole, so its body is not scanned again.
        i = end;
    }
    return true;
}

// Ties a language's map to the code text it must hold at kLanguageCode and to its number for
// languageInfo. The name only labels failures.
struct Builder {
    const char* name;
    LanguageMap (*build)();
    const wchar_t* code;
    UiLanguage language;
};

// The numbers do not follow the order of the rows: DE is 6, JP 4, ZH 3 and KO 5. They must agree
// with the table in HeaderDeclarationsPerLanguage, which checks the same numbers through
// languageInfo.
const Builder kBuilders[] = {
    {"EN", buildLanguageMapEN, L"EN", 1}, {"FR", buildLanguageMapFR, L"FR", 2},
    {"DE", buildLanguageMapDE, L"DE", 6}, {"JP", buildLanguageMapJP, L"JP", 4},
    {"ZH", buildLanguageMapZH, L"ZH", 3}, {"KO", buildLanguageMapKO, L"KO", 5},
};

// Checks each map on its own, with no comparison between languages; the TranslatedTextsTest cases
// do that. A failed ASSERT leaves the whole test, so the languages after the failing one are then
// not looked at.
TEST(LanguageTextsTest, EveryMapHoldsEveryIdWithTextsPagesCanWriteUnescaped)
{
    // Ids whose texts must also be free of apostrophes, in whichever of the three spellings tested
    // below. A new id of this kind has to be added here by hand, or its apostrophes go unnoticed.
    const std::set<int> confirmations = {69, 122, 124, 128, 130, 132, 134, 136, 199, 200, 219};
    for (const Builder& b : kBuilders) {
        SCOPED_TRACE(b.name);
        const LanguageMap map = b.build();
        // Works together with the two checks of the first and last key. With unique keys in
        // ascending order, kLastLanguageKey + 1 entries running from 0 to kLastLanguageKey leave
        // no room for a gap, so a forgotten id shows up as a wrong size.
        ASSERT_EQ(map.size(), static_cast<std::size_t>(kLastLanguageKey) + 1);
        EXPECT_EQ(map.begin()->first, 0);
        EXPECT_EQ(map.rbegin()->first, kLastLanguageKey);
        EXPECT_EQ(std::wstring(map.at(kLanguageCode)), b.code);
        // contentLanguage is a lower-case code such as "fr", and an unknown code falls back to 1,
        // English. For a translated language a match that ignored case would give its own number,
        // 2 for "fr", and fail here. For English the answer is 1 either way.
        EXPECT_EQ(languageFromCode(languageInfo(b.language).contentLanguage), 1)
            << "lower-case codes are no LANG value";
        for (const auto& [id, text] : map) {
            // Must come before the wstring is built, since constructing one from a null pointer is
            // undefined behaviour.
            ASSERT_NE(text, nullptr) << id;
            const std::wstring t(text);
            for (const wchar_t c : t) {
                // Only printable ASCII may stand in a text; accented and Asian characters have to
                // be written as references. DecodedTexts in language_check.h depends on this: it
                // narrows each character to one byte and has python3 read the result as ASCII.
                EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "id " << id << " char " << static_cast<int>(c);
                // A double quote would end an attribute value the text is written into, and an
                // angle bracket could open or close a tag.
                EXPECT_TRUE(c != L'"' && c != L'<' && c != L'>') << "id " << id;
            }
            std::string why;
            EXPECT_TRUE(ReferencesWellFormed(t, &why)) << "id " << id << ": " << why;
            if (confirmations.count(id)) {
                // A browser turns "&#39;" and "&apos;" back into an apostrophe, so looking for the
                // plain character alone would miss those two.
                EXPECT_EQ(t.find(L'\''), std::wstring::npos) << "id " << id;
                EXPECT_EQ(t.find(L"&#39;"), std::wstring::npos) << "id " << id;
                EXPECT_EQ(t.find(L"&apos;"), std::wstring::npos) << "id " << id;
            }
        }
    }
}

TEST(LanguageTextsTest, TextsOutliveTheMapAndKnownIdsHoldTheirWords)
{
    // Declared outside the inner block so that the pointer is still there once the map has been
    // destroyed.
    const wchar_t* cannotConnect = nullptr;
    {
        const LanguageMap map = buildLanguageMapEN();
        // Copies the pointer, not the characters. The read after the block is valid only because
        // the text's storage does not belong to the map; a map that owned its strings would leave
        // this pointer dangling.
        cannotConnect = map.at(static_cast<LanguageKey>(152));
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(1))), L"Jobs");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(6))), L"About");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(207))), L"Apply & Restart");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(235))), L"Login");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(127))), L"Unable to delete the archived job.");
    }
    EXPECT_EQ(std::wstring(cannotConnect), L"Cannot connect to manager");
}

// Covers the numbers 1 to 6 and, with 0, 7 and -1, both sides of that range, which must give the
// English declarations instead of failing.
TEST(LanguageTextsTest, HeaderDeclarationsPerLanguage)
{
    const struct {
        UiLanguage language;
        const char* contentLanguage;
        const char* charset;
        const wchar_t* code;
    } cases[] = {
        {0, "en", "iso-8859-1", L"EN"},  {1, "en", "iso-8859-1", L"EN"}, {2, "fr", "ISO-8859-1", L"FR"},
        {3, "zh", "GB2312", L"ZH"},      {4, "ja", "Shift_JIS", L"JP"},  {5, "ko", "EUC-KR", L"KO"},
        {6, "de", "ISO-8859-2", L"DE"},  {7, "en", "iso-8859-1", L"EN"}, {-1, "en", "iso-8859-1", L"EN"},
    };
    for (const auto& c : cases) {
        const LanguageInfo& info = languageInfo(c.language);
        EXPECT_STREQ(info.contentLanguage, c.contentLanguage) << c.language;
        EXPECT_STREQ(info.charset, c.charset) << c.language;
        // Goes through the build function stored in the info itself, so an entry with the right
        // headers but another language's map is caught.
        EXPECT_EQ(std::wstring(info.build().at(kLanguageCode)), c.code) << c.language;
    }
    EXPECT_EQ(languageFromCode("FR"), 2);
    EXPECT_EQ(languageFromCode("DE"), 6);
    // Codes match only in full and in upper case: "fr" fails on case, and "FRA" shows that a
    // matching start is not enough. A null pointer is accepted as well and, like any unknown code
    // here, means English.
    EXPECT_EQ(languageFromCode("fr"), 1);
    EXPECT_EQ(languageFromCode("FRA"), 1);
    EXPECT_EQ(languageFromCode(nullptr), 1);
}


// What each translated map must look like beside the English one.
struct LanguageRules {
    // Also the key handed to SameAsEnglish and the value the French exceptions compare with, so it
    // has to be the code itself and not a free label.
    const char* name;
    LanguageMap (*build)();
    // This set and the three after it are exact lists, checked in both directions: a listed id
    // must have the property and an id not listed must not. Changing a translation can therefore
    // call for a change here in either direction.
    std::set<int> empty;
    std::set<int> leadingBlank;
    std::set<int> trailingBlank;
    std::set<int> withoutReference;  // Asian maps: every other text holds one
    // Whether one character reference (the text between '&' and ';') may
    // stand in the text of an id.
    std::function<bool(int id, const std::wstring& ref)> referenceAllowed;
};

// Accepts '#' and exactly five decimal digits whose value lies in one of the blocks, both ends
// included. For "#12472" the value is 0x30B8, which falls within 0x30A0 to 0x30FF, so the katakana
// block accepts it. A named reference or one with four digits is refused whatever the blocks are.
bool FiveDigitsIn(const std::wstring& ref, std::initializer_list<std::pair<long, long>> blocks)
{
    if (ref.size() != 6 || ref[0] != L'#')
        return false;
    for (std::size_t i = 1; i < ref.size(); ++i)
        if (!std::iswdigit(ref[i]))
            return false;
    // Cannot throw: the checks above leave exactly five digits, which fit in a long.
    const long cp = std::stol(std::wstring(ref.substr(1)));
    for (const auto& [lo, hi] : blocks)
        if (cp >= lo && cp <= hi)
            return true;
    return false;
}

// Names are case-sensitive, so "eacute" and "Eacute" are separate entries. A French text that
// needs another accented letter fails until its name is added.
const std::set<std::wstring> kFrenchNamed = {L"eacute", L"egrave", L"agrave", L"acirc",
                                              L"ecirc",  L"Eacute", L"Ecirc", L"Agrave"};
// Holds "Uuml" but no other capital umlaut, so a German text starting with "&Auml;" is refused
// until that name is added.
const std::set<std::wstring> kGermanNamed = {L"auml", L"ouml", L"uuml", L"Uuml", L"szlig"};

std::vector<LanguageRules> Rules()
{
    // The sets are filled by position: empty, leadingBlank, trailingBlank, withoutReference. Two
    // of them swapped would still compile, so a new language must keep this order.
    return {
        {"FR", buildLanguageMapFR,
         {155, 156, 188},
         {30},
         {144, 145, 178},
         {},
         [](int id, const std::wstring& ref) {
             // 8217 is the right single quotation mark, used as the apostrophe in
             // "l&#8217;ordinateur". It is tied to four ids, and a new French text with an elision
             // must be added to them. Other numeric references fall through to kFrenchNamed, which
             // holds names only, and fail.
             if (ref == L"#8217")
                 return id == 65 || id == 86 || id == 146 || id == 169;
             return kFrenchNamed.count(ref) == 1;
         }},
        {"DE", buildLanguageMapDE,
         {188},
         {30},
         {144, 145, 178},
         {},
         [](int, const std::wstring& ref) { return kGermanNamed.count(ref) == 1; }},
        {"JP", buildLanguageMapJP,
         {188},
         {30},
         {144, 145},
         {0, 101, 145, 154, 155, 156, 157, 158, 176, 188, 227},
         [](int, const std::wstring& ref) {
             // The blocks are the common kanji, hiragana, katakana, and the ideographic comma and
             // full stop. The long vowel mark in "&#12540;" is 0x30FC and so counts as katakana.
             return FiveDigitsIn(ref, {{0x4E00, 0x9FFF}, {0x3040, 0x309F}, {0x30A0, 0x30FF}, {0x3001, 0x3002}});
         }},
        {"ZH", buildLanguageMapZH,
         {188},
         {30},
         {144, 145},
         {0, 101, 145, 188, 227},
         [](int, const std::wstring& ref) { return FiveDigitsIn(ref, {{0x4E00, 0x9FFF}, {0x3002, 0x3002}}); }},
        {"KO", buildLanguageMapKO,
         {188},
         {30},
         {144, 145, 178},
         {0, 101, 145, 154, 155, 156, 157, 158, 176, 188, 227},
         [](int, const std::wstring& ref) { return FiveDigitsIn(ref, {{0xAC00, 0xD7A3}}); }},
    };
}

// The references of a text; a bare "& " is returned as the empty name.
std::vector<std::wstring> ReferencesOf(const std::wstring& text)
{
    std::vector<std::wstring> refs;
    // The search resumes right after the '&', not after the ';', so an '&' inside a broken
    // reference is seen too: "&a&b;" gives "a&b" and then "b". An '&' with no ';' after it adds
    // nothing here; ReferencesWellFormed is what reports it.
    for (std::size_t i = text.find(L'&'); i != std::wstring::npos; i = text.find(L'&', i + 1)) {
        const std::size_t end = text.find(L';', i);
        // Has to be asked before the ';' is used. In "Appliquer & Red&eacute;marrer" the first '&'
        // would otherwise pair with the ';' of "&eacute;" and yield " Red&eacute" as a name.
        if (i + 1 < text.size() && text[i + 1] == L' ')
            refs.emplace_back();
        else if (end != std::wstring::npos)
            refs.push_back(text.substr(i + 1, end - i - 1));
    }
    return refs;
}

// Compares each translated map with the English one id by id. The expectations have the form
// "property == listed", so they fail both for a text that breaks a rule and for a listed exception
// that no longer applies.
TEST(TranslatedTextsTest, EachMapKeepsItsLanguagesRulesAgainstTheEnglishMap)
{
    const LanguageMap english = buildLanguageMapEN();
    for (const LanguageRules& rules : Rules()) {
        SCOPED_TRACE(rules.name);
        const LanguageMap map = rules.build();
        ASSERT_EQ(map.size(), english.size());
        for (const auto& [id, text] : map) {
            const std::wstring t(text);
            const std::wstring en(english.at(id));
            if (id == kLanguageCode)
                continue;
            // Catches an untranslated text, and also an id still listed in SameAsEnglish after its
            // text was translated. The list must stay exact because EnglishLeftBehind skips its
            // ids when it looks for English words on a page. Narrowing the text for the message
            // loses nothing, as the texts are ASCII.
            EXPECT_EQ(t == en, qvweb::SameAsEnglish(rules.name).count(id) == 1)
                << "id " << id << ": " << std::string(t.begin(), t.end());
            EXPECT_EQ(t.empty(), rules.empty.count(id) == 1) << "id " << id;
            // The emptiness test guards front() and back(), which are undefined on an empty
            // string. An empty text thus counts as having no blank at either end.
            EXPECT_EQ(!t.empty() && t.front() == L' ', rules.leadingBlank.count(id) == 1) << "id " << id;
            EXPECT_EQ(!t.empty() && t.back() == L' ', rules.trailingBlank.count(id) == 1) << "id " << id;
            const std::vector<std::wstring> refs = ReferencesOf(t);
            for (const std::wstring& ref : refs) {
                const bool bareAmpersand = ref.empty();
                if (bareAmpersand) {
                    // ReferencesOf gives an empty name for a bare '&'. One translated text may
                    // hold it, the French "Appliquer & Red&eacute;marrer"; the others have to word
                    // it differently, as the German does with "und".
                    EXPECT_TRUE(std::string(rules.name) == "FR" && id == 207) << "bare & in id " << id;
                } else {
                    EXPECT_TRUE(rules.referenceAllowed(id, ref))
                        << "id " << id << " &" << std::string(ref.begin(), ref.end()) << ";";
                }
            }
            // An empty set switches the check off, as for French and German, where many words need
            // no reference. For the Asian maps a text without one is a sign that it was not
            // translated, unless its id is listed.
            if (!rules.withoutReference.empty()) {
                EXPECT_EQ(refs.empty(), rules.withoutReference.count(id) == 1) << "id " << id;
            }
        }
        // Every language but the French keeps the English separator and
        // product name; the French has its own.
        const bool french = std::string(rules.name) == "FR";
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(227))),
                  french ? L"--------------" : L"------------");
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(101))), french ? L"API Quorvel" : L"Quorvel API");
    }
}

TEST(TranslatedTextsTest, ChineseFullStopEndsExactlyTheSentencesThatEndWithOneInEnglish)
{
    const LanguageMap english = buildLanguageMapEN();
    const LanguageMap chinese = buildLanguageMapZH();
    // 12290 is 0x3002, the ideographic full stop. It is searched for in its written form, because
    // the maps hold references and not the characters.
    const std::wstring stop = L"&#12290;";
    for (const auto& [id, text] : chinese) {
        const std::wstring t(text);
        const std::wstring en(english.at(id));
        const bool endsWithStop = t.size() >= stop.size() && t.compare(t.size() - stop.size(), stop.size(), stop) == 0;
        // Id 176 is exempt: whatever its English text ends with, the Chinese one must not end with
        // this stop.
        EXPECT_EQ(endsWithStop, !en.empty() && en.back() == L'.' && id != 176) << "id " << id;
        // find gives the first occurrence, so requiring it to be the one at the end also rules out
        // a second stop earlier in the text. A text that does not end with the stop must not hold
        // it at all.
        EXPECT_EQ(t.find(stop), endsWithStop ? t.size() - stop.size() : std::wstring::npos) << "id " << id;
        EXPECT_EQ(t.find(L'.'), std::wstring::npos) << "id " << id;
    }
}

// In the Japanese, Chinese and Korean maps Latin letters and digits stand
// only in the few texts that keep a Latin word, the priority range or the
// texts that need no translation: no English word is left untranslated.
TEST(TranslatedTextsTest, AsianTextsKeepLatinLettersOnlyWhereTheyBelong)
{
    // Left non-const because the loop below adds the shared ids in names to each latin set.
    struct {
        const char* name;
        LanguageMap (*build)();
        std::set<int> latin;
    } cases[] = {
        {"JP", buildLanguageMapJP, {0, 30, 41, 42, 43, 44, 68, 85, 88, 101, 139, 155, 156, 157, 158, 176}},
        {"ZH", buildLanguageMapZH, {0, 30, 40, 68, 85, 88, 101, 139}},
        {"KO", buildLanguageMapKO, {0, 30, 40, 68, 85, 88, 101, 139, 155, 156, 157, 158, 176}},
    };
    // Texts that name the product, its maker, Linux or the libraries it
    // holds, in every one of them.
    const std::set<int> names = {kBannerSubtitleText, kLegalNoticeText, kLicenceText,    kTrademarkText,
                                 kZlibLicenceText,    kBsdLicenceText,  kLoginErrorText, kMonitorNotLoadedText};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.latin.insert(names.begin(), names.end());
        for (const auto& [id, text] : c.build()) {
            std::wstring t(text);
            // References are cut out first, since their names and digits would themselves count as
            // Latin. After an erase, i already points at what followed the ';', so the search goes
            // on from i without skipping anything. "IP &#12450;&#12489;&#12524;&#12473;" shrinks
            // to "IP ", which still has Latin letters, and so id 85 is listed.
            for (std::size_t i = t.find(L'&'); i != std::wstring::npos; i = t.find(L'&', i))
                t.erase(i, t.find(L';', i) - i + 1);
            // Digits count as well as letters. That alone would put id 30 in the lists: its
            // priority range keeps "0=" and "100=" once the references are gone.
            const bool hasLatin =
                std::any_of(t.begin(), t.end(), [](wchar_t ch) { return std::iswalnum(ch) != 0; });
            EXPECT_EQ(hasLatin, c.latin.count(id) == 1) << "id " << id;
        }
    }
}

// The job commands a user picks from are told apart in every language:
// suspending a job is not cancelling it, deleting it or restarting it.
TEST(TranslatedTextsTest, TheJobCommandsAreToldApart)
{
    // Clone, Activate (resume), Suspend, Restart, Archive, Delete, Cancel.
    const int commands[] = {70, 129, 131, 133, 135, 137, 208};
    for (const Builder& b : kBuilders) {
        SCOPED_TRACE(b.name);
        const LanguageMap map = b.build();
        // Holds the text itself and not the pointer, so equal words are found even when stored
        // apart. insert reports false for a word already present, and the id in the message is the
        // later one of the pair. The set starts anew for each language.
        std::set<std::wstring> words;
        for (const int id : commands)
            EXPECT_TRUE(words.insert(map.at(static_cast<LanguageKey>(id))).second) << "id " << id;
    }
    // Japanese "&#20013;&#27490;" is calling off for good: no text of a
    // suspension (or any other) uses it.
    for (const auto& [id, text] : buildLanguageMapJP())
        EXPECT_EQ(std::wstring(text).find(L"&#20013;&#27490;"), std::wstring::npos) << "id " << id;
}

// Pins chosen texts exactly as the maps store them, with references left undecoded. Blanks count
// too: id 178 ends with one in French, German and Korean but not in Chinese, in line with the
// trailingBlank sets in Rules(). A reworded translation must be changed here as well.
TEST(TranslatedTextsTest, RowsEachLanguageMustHold)
{
    const struct {
        LanguageMap (*build)();
        int id;
        const wchar_t* text;
    } rows[] = {
        {buildLanguageMapFR, 0, L"FR"},
        {buildLanguageMapFR, 5, L"Journal du manager"},
        {buildLanguageMapFR, 30, L" ( 0=Haute, 100=Basse )"},
        {buildLanguageMapFR, 53, L"Compl&eacute;t&eacute;"},
        {buildLanguageMapFR, 65, L"Erreur lors de l&#8217;application des propri&eacute;t&eacute;s du travail."},
        {buildLanguageMapFR, 86, L"Nom de l&#8217;ordinateur"},
        {buildLanguageMapFR, 114, L"N/D"},
        {buildLanguageMapFR, 144, L"Sur le serveur "},
        {buildLanguageMapFR, 146, L"En attente d&#8217;ex&eacute;cution"},
        {buildLanguageMapFR, 148, L"Compl&eacute;t&eacute;e"},
        {buildLanguageMapFR, 155, L""},
        {buildLanguageMapFR, 157, L"AM"},
        {buildLanguageMapFR, 178, L"Ne peut pas charger le travail num&eacute;ro "},
        {buildLanguageMapFR, 207, L"Appliquer & Red&eacute;marrer"},
        {buildLanguageMapDE, 0, L"DE"},
        {buildLanguageMapDE, 1, L"Auftr&auml;ge"},
        {buildLanguageMapDE, 30, L" ( 0=H&ouml;chste, 100=Niedrigste)"},
        {buildLanguageMapDE, 113, L"Nicht verf&uuml;gbar"},
        {buildLanguageMapDE, 144, L"Auf Server "},
        {buildLanguageMapDE, 149, L"Fehlgeschlagen"},
        {buildLanguageMapDE, 155, L"AM"},
        {buildLanguageMapDE, 178, L"Fehler beim Laden des Auftragshandle "},
        {buildLanguageMapDE, 207, L"&Uuml;bernehmen und neu starten"},
        {buildLanguageMapJP, 0, L"JP"},
        {buildLanguageMapJP, 1, L"&#12472;&#12519;&#12502;"},
        {buildLanguageMapJP, 30, L" ( 0=&#39640;&#12356;, 100=&#20302;&#12356;)"},
        {buildLanguageMapJP, 41, L"E&#12513;&#12540;&#12523;&#12434;&#36865;&#20449;"},
        {buildLanguageMapJP, 68,
         L"&#12456;&#12521;&#12540; : &#28961;&#21177;&#12394;&#12472;&#12519;&#12502;ID&#12391;&#12377;&#12290;"},
        {buildLanguageMapJP, 85, L"IP &#12450;&#12489;&#12524;&#12473;"},
        {buildLanguageMapJP, 88, L"CPU&#12398;&#25968;"},
        {buildLanguageMapJP, 139, L"&#12479;&#12473;&#12463;ID"},
        {buildLanguageMapJP, 154, L":"},
        {buildLanguageMapJP, 207, L"&#36969;&#29992;&#12392;&#20877;&#38283;&#22987;"},
        // Suspending is pausing (&#19968;&#26178;&#20572;&#27490;), never
        // stopping for good (&#20013;&#27490;, cancel): the command, the
        // states and the questions.
        {buildLanguageMapJP, 131, L"&#19968;&#26178;&#20572;&#27490;"},
        {buildLanguageMapJP, 56, L"&#19968;&#26178;&#20572;&#27490;&#20013;"},
        {buildLanguageMapJP, 112, L"&#19968;&#26178;&#20572;&#27490;&#20013;"},
        {buildLanguageMapJP, 130, L"&#12472;&#12519;&#12502;&#12434;&#19968;&#26178;&#20572;&#27490;&#12375;&#12414;&#12377;&#12363;?"},
        {buildLanguageMapZH, 0, L"ZH"},
        {buildLanguageMapZH, 30, L" ( 0=&#26368;&#39640;, 100=&#26368;&#20302; )"},
        // Progress (&#36827;&#24230;), as the English says, not completion.
        {buildLanguageMapZH, 40, L"&#27599; N &#20010;&#20219;&#21153;&#36890;&#30693;&#36827;&#24230;"},
        {buildLanguageMapZH, 66, L"&#38169;&#35823;: &#20316;&#19994;&#35774;&#32622;&#26159;&#21482;&#35835;&#30340;"},
        {buildLanguageMapZH, 68, L"&#38169;&#35823;:&#26080;&#25928;&#30340;&#20316;&#19994;Id&#12290;"},
        {buildLanguageMapZH, 114, L"&#19981;&#21487;&#29992;"},
        {buildLanguageMapZH, 144, L"&#26381;&#21153;&#22120; "},
        {buildLanguageMapZH, 157, L"&#19978;&#21320;"},
        // The job handle is a handle (19), not a "control point".
        {buildLanguageMapZH, 178, L"&#21152;&#36733;&#20316;&#19994;&#21477;&#26564;&#26102;&#20986;&#38169;"},
        {buildLanguageMapZH, 200,
         L"&#26159;&#21542;&#30830;&#23450;&#35201;&#21024;&#38500;&#27492;&#26381;&#21153;&#22120;?&#27880;&#24847;"
         L"&#20316;&#19994;&#21382;&#21490;&#35760;&#24405;&#23558;&#21463;&#24433;&#21709;&#12290;"},
        {buildLanguageMapKO, 0, L"KO"},
        {buildLanguageMapKO, 30, L" (0=&#44032;&#51109; &#45458;&#51020;, 100=&#44032;&#51109; &#45230;&#51020;)"},
        {buildLanguageMapKO, 40,
         L"N&#48264;&#51704; &#53468;&#49828;&#53356;&#47560;&#45796; &#51652;&#54665;&#47456; &#50508;&#47548;"},
        {buildLanguageMapKO, 68,
         L"&#50724;&#47448;: &#51096;&#47803;&#46108; &#51089;&#50629; Id&#51077;&#45768;&#45796;."},
        {buildLanguageMapKO, 113, L"&#49324;&#50857;&#54624; &#49688; &#50630;&#51020;"},
        {buildLanguageMapKO, 144, L"&#49436;&#48260; "},
        {buildLanguageMapKO, 154, L","},
        {buildLanguageMapKO, 178,
         L"&#51089;&#50629; &#54648;&#46308;&#51012; &#47196;&#46300;&#54616;&#45716; &#46041;&#50504; "
         L"&#50724;&#47448;&#44032; &#48156;&#49373;&#54664;&#49845;&#45768;&#45796;. "},
        {buildLanguageMapKO, 207, L"&#51201;&#50857; &#48143; &#45796;&#49884; &#49884;&#51089;"},
    };
    for (const auto& row : rows) {
        const LanguageMap map = row.build();
        // A row knows its language only by its build function, so the code for the failure message
        // is read from the map itself.
        const std::wstring code = map.at(kLanguageCode);
        EXPECT_EQ(std::wstring(map.at(static_cast<LanguageKey>(row.id))), row.text)
            << std::string(code.begin(), code.end()) << " id " << row.id;
    }
}

}  // namespace
