// The comma tokenizer and the conversions between UTF-8 and the process
// locale, under C, POSIX, C.UTF-8 and ISO-8859-1, ASCII and EUC-JP locales
// that the set-up generates with localedef.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VennicBaseInterface.h"
#include "test_support.h"
#include "../../vennic_names.h"
#include "../../../common/base/rcApi/msg_capture.h"

namespace {

std::vector<std::string> walk(std::string& text, std::vector<bool>* nulls = nullptr)
{
    std::vector<std::string> tokens;
    VennicTokenizer t(text.data(), ',');
    while (const char* tok = t.next()) tokens.emplace_back(tok);
    if (nulls) nulls->push_back(t.next() == nullptr);
    return tokens;
}

}  // namespace

TEST(VennicTokenizerTest, TableAndInputRestored)
{
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",", {"", ""}},
        {"", {}},                 {"abc", {"abc"}}, {",a,", {"", "a", ""}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        std::string text = c.text;
        std::vector<bool> nulls;
        EXPECT_EQ(walk(text, &nulls), c.tokens);
        EXPECT_TRUE(nulls[0]) << "a finished walk keeps answering null";
        EXPECT_EQ(text, c.text) << "the input holds its bytes again";
    }
}

TEST(VennicTokenizerTest, AbandonedWalkLeavesItsCut)
{
    std::string text = "one,two";
    VennicTokenizer t(text.data(), ',');
    EXPECT_STREQ(t.next(), "one");
    EXPECT_EQ(text[3], '\0');
}

class VennicLocaleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Locales generated in the scratch root, found through LOCPATH; the
        // machine's own locales are not touched.
        dir_ = new qvtest::ScratchDir("locales");
        for (const char* spec : {"en_US ISO-8859-1", "en_US ANSI_X3.4-1968", "ja_JP EUC-JP"}) {
            const std::string text = spec;
            const std::string input = text.substr(0, text.find(' ')), charset = text.substr(text.find(' ') + 1);
            made_.push_back(qvtest::RunCommand("localedef -i " + input + " -f " + charset + " '" +
                                               dir_->file(input + "." + charset) + "' >/dev/null 2>&1") <= 1);
        }
        setenv("LOCPATH", dir_->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("LOCPATH");
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

    static void use(const char* name, int made)
    {
        ASSERT_TRUE(made_.at(made)) << "localedef could not generate " << name;
        ASSERT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
    }
    static void useLatin1() { use("en_US.ISO-8859-1", 0); }
    static void useAscii() { use("en_US.ANSI_X3.4-1968", 1); }
    static void useEucJp() { use("ja_JP.EUC-JP", 2); }

    static qvtest::ScratchDir* dir_;
    static std::vector<bool> made_;
};
qvtest::ScratchDir* VennicLocaleTest::dir_ = nullptr;
std::vector<bool> VennicLocaleTest::made_;

// UTF-8 locales and the locale of a program started with none pass every
// name byte for byte, stray bytes included, whatever the locale's name.
TEST_F(VennicLocaleTest, Utf8AndStartLocalesLeaveEverythingAlone)
{
    std::vector<std::string> texts(std::begin(vtest::kNamesInEveryLanguage), std::end(vtest::kNamesInEveryLanguage));
    texts.push_back("a\x80\xff" "b");
    texts.push_back("caf\xE9");
    for (const char* locale : {"C", "POSIX", "C.UTF-8", "C.utf8"}) {
        ASSERT_NE(std::setlocale(LC_CTYPE, locale), nullptr) << locale;
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(locale) + " " + text);
            std::string copy = text;
            convertUtf8ToLocale(copy);
            EXPECT_EQ(copy, text);
            EXPECT_EQ(convertLocaleToUtf8(text.c_str()), text);
        }
    }
}

// A locale of another character set: its texts are converted both ways, and
// what it can hold comes back as it went.
TEST_F(VennicLocaleTest, JapaneseLocaleConvertsBothWays)
{
    useEucJp();
    // "日本" in EUC-JP.
    EXPECT_EQ(convertLocaleToUtf8("\xC6\xFC\xCB\xDC-01"), "\xE6\x97\xA5\xE6\x9C\xAC-01");
    const std::string names[] = {vtest::kNamesInEveryLanguage[2], "\xE6\x97\xA5\xE6\x9C\xAC-01",
                                 "Gr\xC3\xB6\xC3\x9F" "e"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string local = name;
        convertUtf8ToLocale(local);
        EXPECT_NE(local, name) << "the locale's bytes differ from UTF-8";
        EXPECT_EQ(convertLocaleToUtf8(local.c_str()), name);
    }
}

TEST_F(VennicLocaleTest, AsciiLocaleReplacesWhatItCannotShow)
{
    useAscii();
    vtest::MsgCapture log;
    std::string text = "caf\xC3\xA9s";
    convertUtf8ToLocale(text);
    EXPECT_EQ(text, "caf?s");
    EXPECT_EQ(log.count("Cannot convert Unicode character 0xe9 to locale en_US.ANSI_X3.4-1968"), 1) << log.all();
    EXPECT_EQ(log.count("Source UTF8: c3 a9 73 00"), 1) << log.all();
    EXPECT_EQ(convertLocaleToUtf8("plain ascii"), "plain ascii");
    // Every character of a name keeps its place: nothing after the first
    // one the locale lacks is lost.
    std::string name = vtest::kNamesInEveryLanguage[1];
    convertUtf8ToLocale(name);
    EXPECT_EQ(name, "Gr??e-??-01");
}

TEST_F(VennicLocaleTest, Latin1BothWays)
{
    useLatin1();
    EXPECT_EQ(convertLocaleToUtf8("\xE9"), "\xC3\xA9");
    EXPECT_EQ(convertLocaleToUtf8("Ren\xE9" "e"), "Ren\xC3\xA9" "e");
    std::string back = "\xC3\xA9t\xC3\xA9";
    convertUtf8ToLocale(back);
    EXPECT_EQ(back, "\xE9t\xE9");
    // A character beyond Latin-1 becomes '?'.
    std::string euro = "1\xE2\x82\xAC";
    convertUtf8ToLocale(euro);
    EXPECT_EQ(euro, "1?");
}

// Bytes that are not UTF-8 (a name an older client wrote in Latin-1, a
// name cut inside a character) are read as Latin-1 and the rest of the
// text follows them.
TEST_F(VennicLocaleTest, StrayBytesAreLatin1AndTheTextGoesOn)
{
    useLatin1();
    vtest::MsgCapture log;
    std::string text = "\x80" "abc";
    convertUtf8ToLocale(text);
    EXPECT_EQ(text, "\x80" "abc");
    EXPECT_EQ(log.count("Invalid UTF8 character in string: 80 61 62 63"), 1) << log.all();

    // A sequence cut by the end of the text: the bytes that follow it are
    // shown as 00.
    std::string cut = "ok\xE2\x82";
    convertUtf8ToLocale(cut);
    EXPECT_EQ(cut, "ok\xE2\x82");
    EXPECT_EQ(log.count("Invalid UTF8 character in string: e2 82 00 00"), 1) << log.all();

    // Overlong forms and surrogates are no characters either.
    for (const char* bad : {"a\xC0\xAFz", "a\xED\xA0\x80z"}) {
        std::string t = bad;
        convertUtf8ToLocale(t);
        EXPECT_EQ(t, bad);
    }
    std::string mixed = "caf\xE9 \xC3\xA9t\xC3\xA9";
    convertUtf8ToLocale(mixed);
    EXPECT_EQ(mixed, "caf\xE9 \xE9t\xE9");
}

// The warning shows the four bytes at the failing position; bytes past the
// end of the text are shown as 00, never read (AddressSanitizer watches the
// heap copy).
TEST_F(VennicLocaleTest, LocaleToUtf8WarningStaysInsideTheText)
{
    // The ASCII locale takes a byte above 0x7f as invalid.
    useAscii();
    vtest::MsgCapture log;
    const auto convertExact = [](const std::string& text) {
        char* exact = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(exact, text.c_str(), text.size() + 1);
        std::string out = convertLocaleToUtf8(exact);
        std::free(exact);
        return out;
    };
    EXPECT_EQ(convertExact("ab\xC3" "cd"), "ab\xC3\x83" "cd");
    EXPECT_EQ(convertExact("ab\xC3"), "ab\xC3\x83");
    EXPECT_EQ(log.count("Invalid character for locale en_US.ANSI_X3.4-1968: c3 63 64 00"), 1) << log.all();
    EXPECT_EQ(log.count("Invalid character for locale en_US.ANSI_X3.4-1968: c3 00 00 00"), 1) << log.all();
}
