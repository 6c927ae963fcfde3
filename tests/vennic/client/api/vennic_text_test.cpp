// The comma tokenizer and the conversions between UTF-8 and the process
// locale, under C, C.UTF-8 and an ISO-8859-1 locale that the set-up
// generates with localedef.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VennicBaseInterface.h"
#include "test_support.h"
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
        // A generated ISO-8859-1 locale in the scratch root, found through
        // LOCPATH; the machine's own locales are not touched.
        dir_ = new qvtest::ScratchDir("locales");
        std::string target = dir_->file("en_US.ISO-8859-1");
        latin1Ok_ = qvtest::RunCommand("localedef -i en_US -f ISO-8859-1 '" + target + "' >/dev/null 2>&1") <= 1;
        setenv("LOCPATH", dir_->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("LOCPATH");
        delete dir_;
        dir_ = nullptr;
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

    static void useLatin1()
    {
        ASSERT_TRUE(latin1Ok_) << "localedef could not generate the ISO-8859-1 locale";
        ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);
    }

    static qvtest::ScratchDir* dir_;
    static bool latin1Ok_;
};
qvtest::ScratchDir* VennicLocaleTest::dir_ = nullptr;
bool VennicLocaleTest::latin1Ok_ = false;

TEST_F(VennicLocaleTest, Utf8LocaleLeavesEverythingAlone)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::string invalid = "a\x80\xff" "b";
    std::string copy = invalid;
    convertUtf8ToLocale(copy);
    EXPECT_EQ(copy, invalid);
    EXPECT_EQ(convertLocaleToUtf8(invalid.c_str()), invalid);
}

TEST_F(VennicLocaleTest, AsciiLocaleReplacesWhatItCannotShow)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    vtest::MsgCapture log;
    std::string text = "caf\xC3\xA9s";
    convertUtf8ToLocale(text);
    EXPECT_EQ(text, "caf?s");
    EXPECT_EQ(log.count("Cannot convert Unicode character 0xe9 to locale C"), 1) << log.all();
    EXPECT_EQ(log.count("Source UTF8: c3 a9 73 00"), 1) << log.all();
    EXPECT_EQ(convertLocaleToUtf8("plain ascii"), "plain ascii");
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

TEST_F(VennicLocaleTest, InvalidLeadByteEndsTheText)
{
    useLatin1();
    vtest::MsgCapture log;
    std::string text = "\x80" "abc";
    convertUtf8ToLocale(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(log.count("Invalid UTF8 character in string: 80 61 62 63"), 1) << log.all();

    // A sequence cut by the end of the text stops there, with the bytes
    // that follow it shown as 00.
    std::string cut = "ok\xE2\x82";
    convertUtf8ToLocale(cut);
    EXPECT_EQ(cut, "ok");
    EXPECT_EQ(log.count("Invalid UTF8 character in string: e2 82 00 00"), 1) << log.all();
}

// The warning shows the four bytes at the failing position; bytes past the
// end of the text are shown as 00, never read (AddressSanitizer watches the
// heap copy).
TEST_F(VennicLocaleTest, LocaleToUtf8WarningStaysInsideTheText)
{
    // The C locale takes a byte above 0x7f as invalid.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    vtest::MsgCapture log;
    std::string heap = "ab\xC3";
    char* exact = static_cast<char*>(std::malloc(heap.size() + 1));
    std::memcpy(exact, heap.c_str(), heap.size() + 1);
    std::string out = convertLocaleToUtf8(exact);
    std::free(exact);
    EXPECT_EQ(out, "ab?");
    EXPECT_EQ(log.count("Invalid character for locale C: c3 00 00 00"), 1) << log.all();
}
