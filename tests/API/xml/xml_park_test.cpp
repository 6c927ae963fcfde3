// A parked XML document (kept as its file text, its nodes freed) must be the
// document a load of that file gives, for every way of reaching it: reads,
// changes, copies, writing and saving to a file.
#include "nr_api_xml.h"
#include "nr_job.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Texts that take the writer's special forms: entities, a CDATA section,
// tabs and blanks kept in an element's text, an attribute, an empty element.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
    "<Job>\n"
    "    <JobInfo a=\"x&amp;y\">\n"
    "        <Name>a &lt;b&gt; &amp; c</Name>\n"
    "        <Params>f1\tf2  end</Params>\n"
    "        <Raw><![CDATA[&#x41; <raw>]]></Raw>\n"
    "        <Empty />\n"
    "    </JobInfo>\n"
    "    <!-- a note -->\n"
    "</Job>\n";

TEST(XmlPark, EveryUseReadsTheDocumentBack)
{
    nrXml loaded;
    ASSERT_TRUE(loaded.Parse(kDocument));
    const std::string printed = Print(loaded);

    struct Use {
        const char* name;
        std::function<void(nrXml&)> check;
    };
    const Use uses[] = {
        {"print", [&](nrXml& xml) { EXPECT_EQ(Print(xml), printed); }},
        {"path and value",
         [&](nrXml& xml) {
             std::string value;
             ASSERT_NE(xml.FindPath("/Job/JobInfo"), nullptr);
             EXPECT_TRUE(xml.GetValue(xml.GetCurrentNode(), "Params", value));
             EXPECT_EQ(value, "f1\tf2  end");
             EXPECT_STREQ(xml.GetAttribute(xml.GetCurrentNode(), "a"), "x&y");
         }},
        {"change", [&](nrXml& xml) {
             TiXmlNode* info = xml.FindPath("/Job/JobInfo");
             ASSERT_NE(info, nullptr);
             ASSERT_NE(xml.AddValue(info, "Added", 7), nullptr);
             int value = 0;
             EXPECT_TRUE(xml.GetValue(xml.FindPath("/Job/JobInfo"), "Added", &value));
             EXPECT_EQ(value, 7);
             EXPECT_NE(Print(xml), printed);
         }},
        {"copy of a parked one",
         [&](nrXml& xml) {
             nrXml copy(xml);
             EXPECT_EQ(Print(copy), printed);
             EXPECT_EQ(Print(xml), printed);
         }},
        {"document and root", [&](nrXml& xml) {
             ASSERT_NE(xml.GetDocument(), nullptr);
             EXPECT_FALSE(xml.NoChildren());
             EXPECT_NE(xml.Root()->FirstChildElement("Job"), nullptr);
         }},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        nrXml xml;
        ASSERT_TRUE(xml.Parse(kDocument));
        ASSERT_TRUE(xml.Park());
        EXPECT_TRUE(xml.IsParked());
        EXPECT_TRUE(xml.Park());   // twice is once
        use.check(xml);
        EXPECT_FALSE(xml.IsParked());
    }
}

TEST(XmlPark, ParkedJobRecordSavesAsTheLoadedOne)
{
    qvtest::ScratchDir dir("park");
    nrCJob2010 job;
    job.InitPluginData();
    job.SetName("parked");
    job.SetPlugin("Command Line Tool", 300);
    job.SetUser("u");
    job.SetDescription("text & <more>");
    ASSERT_TRUE(job.Save());
    TiXmlNode* details = job.ResetPath("/Job/JobDetails");
    ASSERT_NE(details, nullptr);
    details->InsertEndChild(TiXmlElement("cmdData"));
    const std::string before = Print(job);

    ASSERT_TRUE(job.Park());
    // The record's own fields stay; its document comes back as it was, and
    // a save writes into it (the plug-in's details kept).
    EXPECT_STREQ(job.Name(), "parked");
    EXPECT_EQ(Print(job), before);
    ASSERT_TRUE(job.Park());
    ASSERT_TRUE(job.SetDescription("changed"));
    ASSERT_TRUE(job.Save());
    EXPECT_NE(job.FindPath("/Job/JobDetails/cmdData"), nullptr);
    const std::string saved = Print(job);
    EXPECT_NE(saved.find("<Description>changed</Description>"), std::string::npos);

    // Written to a file while parked and loaded again: the same record.
    const std::string path = dir.file("parked.xml");
    ASSERT_TRUE(job.Park());
    ASSERT_TRUE(job.OpenWrite(path.c_str()));
    ASSERT_TRUE(job.Write());
    ASSERT_TRUE(job.Close());
    nrCJob2010 again;
    again.InitPluginData();
    ASSERT_TRUE(again.LoadJob(path.c_str()));
    EXPECT_STREQ(again.Description(), "changed");
    EXPECT_EQ(Print(again), saved);
}

// A document read as text (ReadText, LoadText) is the one OpenRead loads
// from the same file, also for a file with line ends of CR LF and a
// byte-order mark; a text parked as it came reads back as that document.
TEST(XmlPark, TextReadsAsTheFileLoads)
{
    qvtest::ScratchDir dir("text");
    std::string crlf;
    for (const char* p = kDocument; *p; ++p) {
        if (*p == '\n') crlf += '\r';
        crlf += *p;
    }
    const std::vector<std::pair<const char*, std::string>> files = {
        {"plain", kDocument}, {"CR LF", crlf}, {"byte-order mark", std::string("\xef\xbb\xbf") + kDocument}};
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        const std::string path = dir.file("doc.xml");
        ASSERT_TRUE(qvtest::WriteFile(path, bytes));
        nrXml opened;
        ASSERT_TRUE(opened.OpenRead(path.c_str()));
        ASSERT_TRUE(opened.Close());

        nrXml read;
        std::string text = "stale";
        ASSERT_TRUE(read.ReadText(path.c_str(), text));
        EXPECT_EQ(text, bytes);
        EXPECT_EQ(Print(read), Print(opened));

        nrXml parked;
        parked.ParkText(text);
        EXPECT_TRUE(parked.IsParked());
        EXPECT_EQ(Print(parked), Print(opened));
    }

    nrXml xml;
    std::string text;
    EXPECT_FALSE(xml.ReadText(dir.file("missing.xml").c_str(), text));
    EXPECT_TRUE(text.empty());
    ASSERT_TRUE(qvtest::WriteFile(dir.file("broken.xml"), "<Job><Name>cut"));
    EXPECT_FALSE(xml.ReadText(dir.file("broken.xml").c_str(), text));
    EXPECT_EQ(text, "<Job><Name>cut");
    EXPECT_FALSE(xml.LoadText(""));
    EXPECT_TRUE(xml.NoChildren());
    ASSERT_TRUE(xml.LoadText(kDocument));
    EXPECT_NE(xml.FindPath("/Job/JobInfo"), nullptr);
}

// A document taken over, parked or not, is the other's without a copy; the
// other is left empty and usable.
TEST(XmlPark, TakenDocumentIsTheOthersAndLeavesItEmpty)
{
    for (const bool parked : {false, true}) {
        SCOPED_TRACE(parked ? "parked" : "parsed");
        nrXml from;
        ASSERT_TRUE(from.Parse(kDocument));
        const std::string printed = Print(from);
        if (parked)
            ASSERT_TRUE(from.Park());
        ASSERT_NE(from.FindPath("/Job"), nullptr);
        if (parked)
            ASSERT_TRUE(from.Park());
        nrXml to;
        ASSERT_TRUE(to.Parse("<Other />"));
        to.TakeDocument(from);
        EXPECT_EQ(to.IsParked(), parked);
        EXPECT_EQ(to.GetCurrentNode(), nullptr);
        EXPECT_EQ(from.GetCurrentNode(), nullptr);
        EXPECT_FALSE(from.IsParked());
        EXPECT_TRUE(from.NoChildren());
        EXPECT_EQ(Print(to), printed);
        ASSERT_TRUE(from.Parse("<Again />"));
        EXPECT_NE(from.FindPath("/Again"), nullptr);
        to.TakeDocument(to);   // itself: nothing changes
        EXPECT_EQ(Print(to), printed);
    }
}

}  // namespace
