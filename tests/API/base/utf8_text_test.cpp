// Texts going into documents as UTF-8: the repair of bytes that are not
// UTF-8 (as a table), and the documents built from such texts or read from
// files that hold them, which every reader must read the same.
#include "nr_utf8_text.h"

#include "nr_api_xml.h"
#include "nr_job.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RepairCase {
    const char* what;
    std::string in;
    std::string out;   // nrXmlSafeText
};

const std::vector<RepairCase>& RepairCases()
{
    static const std::vector<RepairCase> cases = {
        {"empty", "", ""},
        {"ASCII", "render shot 12 <&>", "render shot 12 <&>"},
        {"tab, LF and CR kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other controls left out", "a\x01" "b\x1f" "c\x7f", "abc\x7f"},
        {"two, three and four bytes", "\xc3\xbc \xe6\x97\xa5 \xf0\x9f\x8e\xac", "\xc3\xbc \xe6\x97\xa5 \xf0\x9f\x8e\xac"},
        {"the edges of each length", "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
         "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {"a Latin-1 name ending in e acute", "caf\xe9", "caf\xc3\xa9"},
        {"Latin-1 letters inside", "Z\xfcrich M\xfcller", "Z\xc3\xbcrich M\xc3\xbcller"},
        {"a lead byte before a '<'", "a\xc3<b", "a\xc3\x83<b"},
        {"a lead byte before a control", "\xc3\x01\xa9", "\xc3\x83\xc2\xa9"},
        {"a lone continuation byte", "x\x80y", "x\xc2\x80y"},
        {"a character cut at the end", "ab\xf0\x9f\x98", "ab\xc3\xb0\xc2\x9f\xc2\x98"},
        {"overlong forms", "\xc0\xaf \xe0\x80\xaf", "\xc3\x80\xc2\xaf \xc3\xa0\xc2\x80\xc2\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"bytes that never begin a character", "\xf5\xff\xfe", "\xc3\xb5\xc3\xbf\xc3\xbe"},
        {"good and bad side by side", "\xc3\xa9\xe9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9"},
    };
    return cases;
}

TEST(Utf8Text, RepairTable)
{
    for (const RepairCase& c : RepairCases()) {
        SCOPED_TRACE(c.what);
        const std::string out = nrXmlSafeText(c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(nrIsUtf8(out));
        EXPECT_EQ(nrXmlSafeText(out), out) << "a repaired text stays as it is";
        // A text is UTF-8 exactly when the repair (controls aside) leaves it.
        std::string kept;
        nrAppendUtf8(kept, c.in);
        EXPECT_EQ(nrIsUtf8(c.in), kept == c.in);
    }
}

TEST(Utf8Text, LengthOfTheFirstCharacter)
{
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0}, {"a", 1}, {"\xc3\xa9x", 2}, {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
        {"\xc3", 0}, {"\xe2\x82", 0}, {"\x80", 0}, {"\xc1\xbf", 0}, {"\xed\xbf\xbf", 0}, {"\xf4\x90\x80\x80", 0},
        {"\xe2\x28\xa1", 0},
    };
    for (const auto& [text, length] : cases)
        EXPECT_EQ(nrUtf8Length(text), length) << testing::PrintToString(text);
    // Long ASCII runs with one bad byte at every place of an eight-byte word.
    for (size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        text[at] = '\xe9';
        EXPECT_FALSE(nrIsUtf8(text)) << at;
        text[at] = 'b';
        EXPECT_TRUE(nrIsUtf8(text));
    }
}

std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    EXPECT_GT(xml.WriteBuffer(stream), 0);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

// A job whose name, description and details hold Latin-1 bytes: the text the
// client sends is UTF-8, reads back with every element (xmllint agrees), and
// the name is the same characters.
TEST(Utf8Text, JobBuiltFromLatin1TextsReadsBackWhole)
{
    nrCJob job;
    job.InitPluginData();
    job.SetPlugin("CmdLine", 3);
    job.SetName("caf\xe9");
    job.SetDescription("r\xe9sum\xe9");
    job.SetUser("user\xe9");
    ASSERT_TRUE(job.Save());
    ASSERT_NE(job.AddItem(job.ResetPath("/Job/JobDetails"), "Note", "last byte \xe9"), nullptr);
    job.SetAttribute(job.FindPath("/Job/JobDetails"), "mark", "\xe9");
    const std::string text = Print(job);
    EXPECT_TRUE(nrIsUtf8(text));

    qvtest::ScratchDir dir("utf8");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("job.xml"), text));
    EXPECT_EQ(qvtest::RunCommand("xmllint --noout '" + dir.file("job.xml") + "' 2>&1"), 0) << text;

    nrCJob back;
    ASSERT_TRUE(back.Parse(text.c_str())) << back.ErrorText();
    ASSERT_TRUE(back.Load());
    EXPECT_STREQ(back.Name(), "caf\xc3\xa9");
    EXPECT_STREQ(back.Job()->Description, "r\xc3\xa9sum\xc3\xa9");
    EXPECT_STREQ(back.Job()->User, "user\xc3\xa9");
    std::string note;
    ASSERT_TRUE(back.GetValue(back.FindPath("/Job/JobDetails"), "Note", note));
    EXPECT_EQ(note, "last byte \xc3\xa9");
    EXPECT_STREQ(back.GetAttribute(back.FindPath("/Job/JobDetails"), "mark"), "\xc3\xa9");
}

// A description stored before texts were made UTF-8 holds the raw byte
// right before "</Name>": it loads, with the byte read as Latin-1 and every
// element after it in place, from a file and from a text.
TEST(Utf8Text, DocumentWrittenBeforeLoads)
{
    nrCJob job;
    job.InitPluginData();
    job.SetPlugin("CmdLine", 3);
    job.SetName("NAME_HERE");
    job.SetDescription("after the name");
    ASSERT_TRUE(job.Save());
    std::string text = Print(job);
    text.replace(text.find("NAME_HERE"), 9, "caf\xe9");
    ASSERT_FALSE(nrIsUtf8(text));

    qvtest::ScratchDir dir("utf8");
    const std::string path = dir.file("job.xml");
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    nrCJob fromFile;
    ASSERT_TRUE(fromFile.LoadJob(path.c_str())) << fromFile.ErrorText();
    nrCJob fromText;
    ASSERT_TRUE(fromText.Parse(text.c_str())) << fromText.ErrorText();
    ASSERT_TRUE(fromText.Load());
    for (nrCJob* read : {&fromFile, &fromText}) {
        EXPECT_STREQ(read->Name(), "caf\xc3\xa9");
        EXPECT_STREQ(read->Job()->Description, "after the name");
    }
    // Parked and read back on first use, as the manager keeps a loaded job.
    nrCJob parked;
    parked.ParkText(text);
    ASSERT_TRUE(parked.Load());
    EXPECT_STREQ(parked.Name(), "caf\xc3\xa9");
    EXPECT_TRUE(nrIsUtf8(Print(parked)));
}

}  // namespace
