// A record's document replaced whole on disk holds the very bytes that
// OpenWrite, Write and Close put there, and a failure leaves the old file.
#include "nr_api_xml.h"
#include "nr_xml_file.h"
#include "qv_parse.h"
#include "test_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The writer's special forms: a declaration, entities, CDATA, kept blanks,
// an attribute, an empty element, a comment and text beyond ASCII.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<Job>\n"
    "    <JobInfo a=\"x&amp;y\">\n"
    "        <Name>a &lt;b&gt; &amp; c \xc3\xa9</Name>\n"
    "        <Params>f1\tf2  end</Params>\n"
    "        <Raw><![CDATA[&#x41; <raw>]]></Raw>\n"
    "        <Empty />\n"
    "    </JobInfo>\n"
    "    <!-- a note -->\n"
    "</Job>\n";

std::string WrittenByOpenWrite(nrXml& xml, const std::string& path)
{
    EXPECT_TRUE(xml.OpenWrite(path.c_str()));
    EXPECT_TRUE(xml.Write());
    EXPECT_TRUE(xml.Close());
    return qvtest::ReadFile(path);
}

}  // namespace

TEST(XmlFile, ReplacedFileHoldsTheBytesOfOpenWrite)
{
    qvtest::ScratchDir dir("xmlfile");
    struct Case {
        const char* what;
        std::string text;
    } const cases[] = {
        {"declared document", kDocument},
        {"with a byte-order mark", std::string("\xef\xbb\xbf") + kDocument},
        {"bare element", "<Groups/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nrXml xml;
        ASSERT_TRUE(xml.Parse(c.text.c_str()));
        const std::string expected = WrittenByOpenWrite(xml, dir.file("reference.xml"));
        ASSERT_FALSE(expected.empty());

        const std::string target = dir.file("job.xml");
        ASSERT_TRUE(qvtest::WriteFile(target, "an older, longer description of the job\n"));
        bool opened = false;
        ASSERT_TRUE(nrReplaceXmlFile(xml, target.c_str(), &opened));
        EXPECT_TRUE(opened);
        EXPECT_EQ(qvtest::ReadFile(target), expected);
    }
}

TEST(XmlFile, FailureTellsOpenFromLaterStepsAndKeepsTheOldFile)
{
    qvtest::ScratchDir dir("xmlfail");
    nrXml xml;
    ASSERT_TRUE(xml.Parse(kDocument));

    bool opened = true;
    EXPECT_FALSE(nrReplaceXmlFile(xml, dir.file("missing/job.xml").c_str(), &opened));
    EXPECT_FALSE(opened) << "no temporary could be made in a folder that is not there";

    // A folder where the file should go: written, but not renamed over it.
    const std::string folder = dir.file("job.xml");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    opened = false;
    EXPECT_FALSE(nrReplaceXmlFile(xml, folder.c_str(), &opened));
    EXPECT_TRUE(opened);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    EXPECT_FALSE(nrReplaceXmlFile(xml, nullptr));
}

// A document from outside is brought into the plain form that the system's
// files hold and their fast readers walk: elements, attributes, texts
// (CDATA made plain text) and the declaration on top; texts without the control characters
// that the writer leaves out of every record. What a file cannot carry back
// is refused.
TEST(XmlFile, ADocumentFromOutsideIsMadePlain)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<?xml version=\"1.0\" ?>\n<!-- top -->\n"
                          "<Job a=\"1\"><!--><JobTasks>--><Info><?x><Name>n</Name><!--?>--></Info>"
                          "<Raw><![CDATA[</Job>]]></Raw><:a b='><?xml version=\"1.0\"?><Text b=\"x\x02y\">t\x01 &amp; u</Text>"
                          "</Job>"));
    ASSERT_TRUE(nrMakePlain(xml));
    CSimpleStream stream;
    ASSERT_GT(xml.WriteBuffer(stream), 0);
    EXPECT_EQ(std::string(stream.Data()),
              "<?xml version=\"1.0\" ?>\n"
              "<Job a=\"1\">\n"
              "    <Info>\n"
              "        <Name>n</Name>\n"
              "    </Info>\n"
              "    <Raw>&lt;/Job&gt;</Raw>\n"
              "    <Text b=\"xy\">t &amp; u</Text>\n"
              "</Job>\n");

    // A text beside an element is written with the next line's indent and
    // would read back as another text: refused, whether or not the walk
    // could take it apart.
    for (const char* text : {"<Job><Name>x<b/></Name></Job>", "<Job><Name><b/>x</Name></Job>",
                             "<Job><JobDetails>x<!-- y --><b/></JobDetails></Job>"}) {
        SCOPED_TRACE(text);
        nrXml outside;
        ASSERT_TRUE(outside.Parse(text));
        EXPECT_FALSE(nrMakePlain(outside));
    }
}
