// Documents from outside: nesting is bounded before any recursive parse,
// the stored form stays a small multiple of what was sent, and a job made
// plain is read from the bytes its file holds, whatever CDATA sections,
// control characters or broken UTF-8 it was sent with.
#include "nr_api_xml.h"
#include "job_document.h"
#include "nr_job.h"
#include "nr_xml_depth.h"
#include "nr_xml_file.h"
#include "nr_xml_writer.h"
#include "qv_parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Nested(int levels, const std::string& name = "a")
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<" + name + ">";
    for (int i = 0; i < levels; ++i)
        text += "</" + name + ">";
    return text;
}

// What TinyXML's own file output makes of the document.
std::string TinyFile(const TiXmlDocument& document)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    document.SaveFile(stream);
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::string TinyStream(const TiXmlNode& node)
{
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    node.Accept(&printer);
    return printer.Str();
}

std::string FileOf(nrXml& xml)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    EXPECT_TRUE(xml.PrintFile(stream));
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// The document of a job of mallory's, as a client library sends it.
std::string MalloryJob()
{
    const std::string document = qvtest::CommandJobDocument("j", "mallory");
    EXPECT_FALSE(document.empty());
    return document;
}

// The job's text with `inserted` right after its "<Job>" tag.
std::string AfterJobTag(const std::string& inserted)
{
    std::string text = MalloryJob();
    const size_t at = text.find("<Job>");
    EXPECT_NE(at, std::string::npos);
    return text.insert(at + 5, inserted);
}

// A second JobInfo naming alice, laid out so that a section that holds it
// (after "]]", a control character and ">") prints, once the character is
// dropped, as the bytes its reading prints again.
const std::string kAliceInfo = "\n\n    <JobInfo>\n        <User>alice</User>\n    </JobInfo>";

}  // namespace

// 100 000 levels ran TinyXML's recursive parser off its stack. Every parse
// of the library now counts the levels first, the way the parser steps
// over the text, so that no construction of quotes, comments, sections or
// byte-order marks can hide levels from the count.
TEST(XmlOutside, NestingOverTheLimitIsRefusedBeforeTheParse)
{
    const std::string deep = Nested(kXmlMaxDepth + 1);
    const struct {
        const char* what;
        std::string text;
    } refused[] = {
        {"100 000 levels", Nested(100000)},
        {"one level over the limit", deep},
        {"after a declaration whose value holds '>' and '<!--'", "<?xml version='>' encoding='<!--'?>" + deep + "-->"},
        {"after a byte-order mark inside the declaration",
         "<?xml \xEF\xBB\xBFversion='>' <!-- ' ?>" + deep + "-->"},
        {"in a declaration written in capitals", "<?XML version='>'?><!--x-->" + deep},
        {"after a start tag whose value holds '>' and '<!--'", "<r x='><!--'>" + deep + "</r>-->"},
        {"after an unquoted value", "<r x=1>" + deep + "</r>"},
        {"after an unknown node and a CDATA section that holds '<!--'",
         "<r><!x -- ><![CDATA[<!--]]>" + deep + "</r>"},
        {"after a comment that holds '<![CDATA['", "<r><!--<![CDATA[-->" + deep + "</r>]]>"},
        {"with white space before the end tags' '>'",
         [] {
             std::string text;
             for (int i = 0; i <= kXmlMaxDepth; ++i)
                 text += "<a >";
             for (int i = 0; i <= kXmlMaxDepth; ++i)
                 text += "</a\n>";
             return text;
         }()},
        {"after broken UTF-8, which the parse reads as Latin-1", "<r>\xE0" + deep + "\xF0</r>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        nrXml xml;
        EXPECT_FALSE(xml.Parse(c.text.c_str()));
        EXPECT_TRUE(xml.GetDocument()->TooDeep());
        EXPECT_NE(std::string(xml.ErrorText()).find("deeper than 256 levels"), std::string::npos) << xml.ErrorText();
    }

    // What the parser does not take for elements is not counted.
    std::string hidden = "<r a='";
    for (int i = 0; i < 1000; ++i)
        hidden += "<c>";
    hidden += "'><!--" + Nested(1000) + "--><![CDATA[" + Nested(1000) + "]]>" + Nested(kXmlMaxDepth - 1) + "</r>";
    const struct {
        const char* what;
        std::string text;
    } taken[] = {
        {"the limit itself", Nested(kXmlMaxDepth)},
        {"levels in values, comments and sections", hidden},
        {"many shallow siblings", [] {
             std::string text = "<r>";
             for (int i = 0; i < 5000; ++i)
                 text += "<a><b/></a>";
             return text + "</r>";
         }()},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(c.what);
        nrXml xml;
        EXPECT_TRUE(xml.Parse(c.text.c_str())) << xml.ErrorText();
        EXPECT_FALSE(xml.GetDocument()->TooDeep());
    }

    // A file is read through the same parse.
    const std::string path = ::testing::TempDir() + "xml_outside_deep.xml";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    const std::string text = Nested(50000);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    nrXml fromFile;
    EXPECT_FALSE(fromFile.OpenRead(path.c_str()));
    fromFile.Close();
    EXPECT_TRUE(fromFile.GetDocument()->TooDeep());
    std::remove(path.c_str());
}

// The file form and the stream form are TinyXML's, byte for byte, for every
// document within the indentation levels: stored files and peers read as
// before.
TEST(XmlOutside, OrdinaryDocumentsPrintAsTinyXmlPrintsThem)
{
    const char* documents[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job><JobInfo a=\"x&amp;y\" b='q\"'>"
        "<Name>a &lt;b&gt; &amp; c \xc3\xa9</Name><Params>f1\tf2  end&#x0A;</Params><Raw><![CDATA[&#x41; <raw>]]></Raw>"
        "<Empty /><!-- note --></JobInfo><!-- a note --></Job>",
        "\xEF\xBB\xBF<?xml version=\"1.0\"?><a><b>t<c/>u</b><d><![CDATA[x]]>y</d></a>",
        "<!-- top --><a><b><c><d><e><f><g><h>deep</h><h2/></g></f></e></d></c></b></a><z/>",
        "<a><?pi x?><!x y><b>1</b>text</a>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        nrXmlDocument document;
        document.Parse(text, nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(document.Error());
        std::string file;
        nrXmlPrintFile(document, 0, file, document.ByteOrderMark());
        EXPECT_EQ(file, TinyFile(document));
        nrXmlStreamPrinter stream;
        document.Accept(&stream);
        EXPECT_EQ(stream.Str(), TinyStream(document));
    }
}

// 12 000 levels of 86 KB were stored as a file of 576 MB: each line's
// indent grew with its depth. Lines are indented by at most eight levels
// now, so whatever the depth the stored file stays within about ten times
// the bytes sent, and reads back as the document.
TEST(XmlOutside, TheStoredFormStaysASmallMultipleOfTheText)
{
    nrXml tooDeep;
    EXPECT_FALSE(tooDeep.Parse(Nested(12000).c_str()));
    EXPECT_TRUE(tooDeep.GetDocument()->TooDeep());

    std::string sent = "<Job>";
    for (int i = 0; i < 40; ++i)
        sent += Nested(kXmlMaxDepth - 1);
    sent += "<s>";
    for (int i = 0; i < 2000; ++i)
        sent += "<a/>";
    sent += "</s></Job>";
    nrXml xml;
    ASSERT_TRUE(xml.Parse(sent.c_str()));
    ASSERT_TRUE(nrMakePlain(xml));
    const std::string file = FileOf(xml);
    EXPECT_LE(file.size(), 11 * sent.size()) << file.size() << " bytes from " << sent.size();
    CSimpleStream stream;
    ASSERT_GT(xml.WriteBuffer(stream), 0);
    EXPECT_LE(static_cast<size_t>(stream.Length()), 11 * sent.size());
    nrXml reread;
    ASSERT_TRUE(reread.LoadText(file));
    EXPECT_EQ(FileOf(reread), file);
    TiXmlNode* node = reread.FindPath("/Job/a");
    int levels = 0;
    for (; node != nullptr && node->FirstChildElement("a") != nullptr; node = node->FirstChildElement("a"))
        ++levels;
    EXPECT_EQ(levels, kXmlMaxDepth - 2);
}

// The record of a job made plain is the record its file gives every later
// reader: a CDATA section becomes a text, so a section that hides a second
// JobInfo ("<![CDATA[]]\x01>" ... "<![CDATA[]]>", the control character
// dropped) is a text beside elements, which no file reads back as itself:
// the job is refused. Never does the file hold a JobInfo the record does
// not.
TEST(XmlOutside, AJobMadePlainIsTheJobItsFileHolds)
{
    const struct {
        const char* what;
        std::string text;
        bool taken;
        const char* user;   // of the record taken
    } cases[] = {
        {"a section hiding a JobInfo behind a control character",
         AfterJobTag("<![CDATA[]]\x01>" + kAliceInfo + "\n    <![CDATA[]]>"), false, nullptr},
        {"the same, the text ending as the next line begins",
         AfterJobTag("<![CDATA[]]\x01>" + kAliceInfo + "\n    ]]>"), false, nullptr},
        {"other control characters", AfterJobTag("<![CDATA[]]\x02\x1B>" + kAliceInfo + "]]>"), false, nullptr},
        {"broken UTF-8 in the section", AfterJobTag("<![CDATA[]]\xC0>" + kAliceInfo + "]]>"), false, nullptr},
        {"a section in a section", AfterJobTag("<![CDATA[<![CDATA[]]>" + kAliceInfo + "\n    <![CDATA[]]>]]>"), false,
         nullptr},
        {"a comment of the same", AfterJobTag("<!--]]>" + kAliceInfo + "\n    -->"), true, "mallory"},
        {"a section holding markup as a field's text",
         [] {
             std::string text = MalloryJob();
             const size_t at = text.find("<User>mallory</User>");
             return text.replace(at, 20, "<User><![CDATA[mallory</User><User>alice]]></User>");
         }(),
         true, "mallory</User><User>alice"},
        {"a section of blanks, which reads back as no text",
         [] {
             std::string text = MalloryJob();
             return text.insert(text.find("<User>"), "<Raw><![CDATA[   ]]></Raw>");
         }(),
         false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nrCJob record;
        ASSERT_TRUE(record.Parse(c.text.c_str())) << record.ErrorText();
        const bool taken = nrMakePlain(record) && record.Load();
        EXPECT_EQ(taken, c.taken);
        if (!taken)
            continue;
        EXPECT_STREQ(record.User(), c.user);
        const std::string file = FileOf(record);
        EXPECT_EQ(file.find("CDATA"), std::string::npos) << file;
        nrCJob stored;
        ASSERT_TRUE(stored.LoadText(file));
        ASSERT_TRUE(stored.Load());
        EXPECT_STREQ(stored.User(), record.User()) << file;
        EXPECT_EQ(FileOf(stored), file);
    }

    // Sections that carry only text are texts now, and empty ones nothing.
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<Job><Raw><![CDATA[</Job><x a='1'>&#x41;]]></Raw><Name><![CDATA[]]></Name></Job>"));
    ASSERT_TRUE(nrMakePlain(xml));
    EXPECT_EQ(FileOf(xml),
              "<Job>\n    <Raw>&lt;/Job&gt;&lt;x a=&apos;1&apos;&gt;&amp;#x41;</Raw>\n    <Name />\n</Job>\n");
}

namespace {

// The nodes TinyXML built for a document: every node under it and every
// attribute.
size_t TreeNodes(const TiXmlNode* node)
{
    size_t n = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        n += 1 + TreeNodes(child);
        if (const TiXmlElement* e = child->ToElement())
            for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
                ++n;
    }
    return n;
}

}  // namespace

// The count of the tree a text would make, taken before the parse, is never
// below what TinyXML builds of it: a text at the bound fits, one node more
// does not, whatever quotes, comments, sections or stray text it holds. The
// bounds hold for texts from clients (nrXml::ParseOutside) only.
TEST(XmlOutside, TheTreeATextWouldMakeIsCountedBeforeTheParse)
{
    const char* const texts[] = {
        "<a/>",
        "<a b=\"1\" c='2'>text<b/>more</a>",
        "<?xml version=\"1.0\"?>\n<!-- note -->\n<a>\n    <b>x</b>\n    <c d=\"&gt;\"/>\n</a>",
        "<a><![CDATA[<b/><c/>]]><!--<d/>--><?pi <e/>?><b>&amp;</b>  \n  </a>",
        "<a x=\">\" y='<b/>'>t<b>u</b>v<c/>w</a>",
        "<Job><JobDetails><cmdData><TaskList><Task><Params>{1\t1}</Params></Task></TaskList></cmdData>"
        "</JobDetails></Job>",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        TiXmlDocument tiny;
        tiny.Parse(text, nullptr, TIXML_ENCODING_UTF8);
        ASSERT_FALSE(tiny.Error()) << tiny.ErrorDesc();
        const size_t built = TreeNodes(&tiny);
        size_t counted = 0;
        while (nrXmlMeasure(text, std::strlen(text), kXmlMaxDepth, counted) == nrXmlShape::Large)
            ++counted;
        EXPECT_GE(counted, built);
        EXPECT_LE(counted, built + 8);   // texts of blanks are counted as TinyXML may keep them
    }

    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "<a b=\"1\"/>";
    many = "<x>" + many + "</x>";
    nrXmlTextLimits limits;
    limits.nodes = 150;
    nrXmlSetTextLimits(limits);
    nrXml bounded;
    EXPECT_FALSE(bounded.ParseOutside(many.c_str()));
    EXPECT_TRUE(bounded.GetDocument()->TooLarge());
    EXPECT_STREQ(bounded.ErrorText(),
                 "the document holds more than 150 elements, attributes and texts (MaxJobDocumentNodes)");
    limits.nodes = 0;
    limits.bytes = 1 << 20;
    nrXmlSetTextLimits(limits);
    EXPECT_TRUE(bounded.ParseOutside(many.c_str())) << bounded.ErrorText();
    const std::string big = "<x>" + std::string((1 << 20) + 1, 'y') + "</x>";
    EXPECT_FALSE(bounded.ParseOutside(big.c_str()));
    EXPECT_STREQ(bounded.ErrorText(), "the document is larger than 1 MiB (MaxJobDocumentMiB)");
    // Any other parse, and a file of the same text, is not bounded (what
    // the process reads of its own, or of its manager's replies).
    EXPECT_TRUE(bounded.Parse(big.c_str())) << bounded.ErrorText();
    const std::string path = ::testing::TempDir() + "/bounded.xml";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(big.c_str(), file);
    std::fclose(file);
    nrXml loaded;
    EXPECT_TRUE(loaded.OpenRead(path.c_str()));
    loaded.Close();
    std::remove(path.c_str());
    nrXmlSetTextLimits(nrXmlTextLimits());
}
