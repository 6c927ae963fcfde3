// A parked XML document (kept as its file text, its nodes freed) must be the
// document a load of that file gives, for every way of reaching it: reads,
// changes, copies, writing and saving to a file.
#include "nr_api_xml.h"
#include "nr_job.h"
#include "nr_task.h"
#include "nr_xml_file.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// The document as its file holds it (PrintFile).
std::string FileText(const nrXml& xml)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr)
        return std::string();
    EXPECT_TRUE(xml.PrintFile(stream));
    std::fclose(stream);
    std::string text(buffer ? buffer : "", size);
    std::free(buffer);
    return text;
}

// Content set aside (a job's details, its task rows) is out of the tree but
// in every text of the document, byte for byte as before, in both of the
// writer's forms; a copy, a parked and read back document and a file keep
// it; reaching it by path puts it back into the tree.
TEST(XmlSetAside, EveryTextOfTheDocumentHoldsTheContentInPlace)
{
    struct Case {
        const char* name;
        const char* path;
        std::string document;
        bool stable = true;   // no text between elements
    };
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<Job>\n<JobInfo><Name>n</Name></JobInfo>\n";
    const Case cases[] = {
        {"elements with attributes and entities", "/Job/JobDetails",
         head + "<JobDetails><cmdData><Arguments a=\"x&amp;y\">{run &lt;1&gt;}</Arguments><TaskList>"
                "<Task><Params>{a\tb  c}</Params></Task><Task><Params>{d}</Params></Task><Task /></TaskList>"
                "</cmdData><Other/></JobDetails>\n<Trailer>t</Trailer>\n</Job>\n"},
        {"task rows behind a comment", "/Job/JobTasks",
         head + "<JobTasks><!-- hTask State --><Tasks>\n00000001 00000000 00000000 0 00000000 "
                "0000/00/00-00:00:00:0000-00 0\n</Tasks></JobTasks>\n</Job>\n"},
        {"text between elements", "/Job/JobDetails",
         head + "<JobDetails>lead<a>1</a>middle<b/>  tail  </JobDetails>\n</Job>\n", false},
        {"character data and a comment", "/Job/JobDetails",
         head + "<JobDetails><Raw><![CDATA[&#x41; <raw>]]></Raw><!-- note --><x><![CDATA[a]]>b</x></JobDetails>\n</Job>\n",
         false},
        {"deeper branch", "/Job/Deep/JobDetails",
         head + "<Deep><JobDetails><a><b><c>v</c></b></a></JobDetails><After/></Deep>\n</Job>\n"},
    };
    qvtest::ScratchDir dir("aside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrXml whole;
        ASSERT_TRUE(whole.Parse(c.document.c_str()));
        const std::string file = FileText(whole);
        // Content read back is the content a load of the file gives: the
        // same tree, but for the white space a file adds around texts that
        // sit between elements.
        nrXml reloaded;
        ASSERT_TRUE(reloaded.Parse(file.c_str()));
        const std::string buffer = Print(reloaded);
        if (c.stable) {
            EXPECT_EQ(buffer, Print(whole));
        }

        nrXml xml;
        ASSERT_TRUE(xml.Parse(c.document.c_str()));
        ASSERT_TRUE(xml.SetAside(c.path));
        ASSERT_TRUE(xml.HasSetAside());
        ASSERT_TRUE(xml.SetAside(c.path));   // twice is once
        // Out of the tree: a walk by hand finds one placeholder.
        TiXmlNode* holder = xml.Root()->FirstChildElement("Job");
        for (const char* step : {"Deep", "JobDetails", "JobTasks"}) {
            if (holder->FirstChildElement(step) != nullptr && std::string(c.path).find(step) != std::string::npos)
                holder = holder->FirstChildElement(step);
        }
        ASSERT_NE(holder->FirstChild(), nullptr);
        EXPECT_NE(holder->FirstChild()->ToComment(), nullptr);
        EXPECT_EQ(holder->FirstChild(), holder->LastChild());

        EXPECT_EQ(FileText(xml), file);
        EXPECT_EQ(Print(xml), buffer);
        nrXml copy(xml);
        EXPECT_EQ(FileText(copy), file);
        EXPECT_EQ(Print(copy), buffer);
        ASSERT_TRUE(xml.Park());
        EXPECT_EQ(FileText(xml), file);
        ASSERT_TRUE(xml.Park());
        EXPECT_EQ(Print(xml), buffer);
        const std::string path = dir.file("aside.xml");
        ASSERT_TRUE(nrReplaceXmlFile(xml, path.c_str()));
        EXPECT_EQ(qvtest::ReadFile(path), file);
        EXPECT_TRUE(xml.HasSetAside());

        // By path: back in the tree, and the document as it was.
        TiXmlNode* found = xml.FindPath(c.path);
        ASSERT_NE(found, nullptr);
        EXPECT_FALSE(xml.HasSetAside());
        EXPECT_EQ(xml.GetCurrentNode(), found);
        EXPECT_EQ(FileText(xml), FileText(reloaded));
        EXPECT_EQ(Print(xml), buffer);
        EXPECT_TRUE(copy.HasSetAside());
        ASSERT_NE(copy.FindPath(c.path), nullptr);
        EXPECT_EQ(Print(copy), buffer);
    }
}

// An element's text read slice after slice, each from where the last ended:
// the slices joined, or a failure message.
std::string Slices(nrXml& xml, const char* path, size_t count, size_t& total)
{
    std::string joined;
    size_t offset = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        std::string slice;
        if (!xml.ElementTextSlice(path, offset, count, slice, total))
            return "slice failed at " + std::to_string(offset);
        if (slice.size() > count)
            return "slice over its count at " + std::to_string(offset);
        joined += slice;
        offset += slice.size();
        if (offset >= total)
            return slice.empty() && total > 0 ? "empty slice at the end" : joined;
        if (slice.empty())
            return "no progress at " + std::to_string(offset);
        // The next slice begins on a character.
        std::string next;
        if (xml.ElementTextSlice(path, offset, 4, next, total) && !next.empty() &&
            (static_cast<unsigned char>(next[0]) & 0xC0) == 0x80)
            return "character cut at " + std::to_string(offset);
    }
    return "no end";
}

// The element's text as the file holds it: its first line's indentation to
// the line end after its end tag.
std::string ElementInFile(const std::string& file, const std::string& name)
{
    const size_t start = file.rfind('\n', file.find("<" + name)) + 1;
    const size_t close = file.find("</" + name + ">");
    const size_t end = close != std::string::npos ? close + name.size() + 3 : file.find("/>", start) + 2;
    return file.substr(start, end - start) + "\n";
}

// A slice of an element reads as the document's file holds the element,
// whether its content is set aside or in the tree: slices of any size join
// to that text, across the points where the packing starts afresh, none
// cuts a character, and the content stays aside.
TEST(XmlSetAside, SlicesOfAnElementJoinToItsTextInTheFile)
{
    std::string rows;
    for (int n = 1; n <= 30000; ++n)
        rows += "<Task><Params>{caf\xC3\xA9 \xE2\x82\xAC" + std::to_string(n) + " \xF0\x9F\x98\x80}</Params></Task>";
    const std::string big = "<Job><JobInfo><Name>n</Name></JobInfo><JobDetails><cmdData><Arguments a=\"x&amp;y\">"
                            "{run}</Arguments><TaskList>" + rows + "</TaskList><Raw><![CDATA[a\n   b]]></Raw>"
                            "</cmdData></JobDetails><JobTasks><Tasks>rows</Tasks></JobTasks></Job>";
    struct Case {
        const char* name;
        const char* path;
        std::string document;
    } const cases[] = {
        {"details of many rows", "/Job/JobDetails", big},
        {"one text", "/Job/JobDetails", "<Job><JobDetails>plain  words</JobDetails></Job>"},
        {"empty", "/Job/JobDetails", "<Job><JobDetails/></Job>"},
        {"deeper branch", "/Job/Deep/JobDetails", "<Job><Deep><JobDetails><a><b>v</b></a></JobDetails></Deep></Job>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrXml tree;
        ASSERT_TRUE(tree.Parse(c.document.c_str()));
        const std::string expected = ElementInFile(FileText(tree), "JobDetails");
        nrXml aside;
        ASSERT_TRUE(aside.Parse(c.document.c_str()));
        ASSERT_TRUE(aside.SetAside(c.path));
        for (size_t count : {size_t{4}, size_t{4093}, size_t{65536}, size_t{300000}, size_t{4} << 20}) {
            SCOPED_TRACE(count);
            const bool big = expected.size() > 100000;
            if (count < 4093 && big)
                continue;   // some ten thousand slices: the larger ones cover it
            size_t total = 0;
            // Content in the tree is printed whole for each slice (the
            // manager sets a large one aside): a few slices of it.
            if (count >= 65536 || !big) {
                EXPECT_EQ(Slices(tree, c.path, count, total), expected);
                EXPECT_EQ(total, expected.size());
            }
            EXPECT_EQ(Slices(aside, c.path, count, total), expected);
            EXPECT_EQ(total, expected.size());
        }
        // The whole text in pieces, as a digest of the content reads it:
        // the same bytes from the tree and from the content set aside,
        // which stays aside.
        for (nrXml* xml : {&tree, &aside}) {
            std::string joined;
            EXPECT_TRUE(xml->ElementTextPieces(c.path, [&joined](const char* data, size_t size) {
                joined.append(data, size);
                return true;
            }));
            EXPECT_EQ(joined, expected);
        }
        EXPECT_FALSE(aside.ElementTextPieces(c.path, [](const char*, size_t) { return false; }))
            << "a refusing reader ends the reading";
        EXPECT_EQ(aside.HasSetAside(), c.document != cases[1].document && c.document != cases[2].document);
        // Single slices: around the first point where the packing starts
        // afresh, at the end, and past it.
        for (size_t offset : {size_t{262143}, size_t{262144}, size_t{262145}, expected.size() - 1, expected.size(),
                              expected.size() + 5}) {
            std::string slice;
            size_t total = 0;
            ASSERT_TRUE(aside.ElementTextSlice(c.path, offset, 16, slice, total));
            const std::string want = offset < expected.size() ? expected.substr(offset, 16) : "";
            // A slice may stop short of a cut character; it is the text's
            // own bytes all the same.
            EXPECT_EQ(want.compare(0, slice.size(), slice), 0) << offset;
            EXPECT_GE(slice.size() + 3, std::min<size_t>(16, want.size())) << offset;
        }
    }
    nrXml none;
    ASSERT_TRUE(none.Parse("<Job><Other/></Job>"));
    std::string slice = "x";
    size_t total = 7;
    EXPECT_TRUE(none.ElementTextSlice("/Job/JobDetails", 0, 100, slice, total)) << "no element: an empty text";
    EXPECT_EQ(slice, "");
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(none.ElementTextPieces("/Job/JobDetails", [](const char*, size_t) { return false; }))
        << "no element: no pieces";
}

TEST(XmlSetAside, NothingToKeepAndResetPaths)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<Job><Text>only text</Text><Empty/><Full><a/></Full></Job>"));
    const std::string before = Print(xml);
    for (const char* path : {"/Job/Missing", "/Job/Text", "/Job/Empty", "/Nowhere/At/All"})
        EXPECT_TRUE(xml.SetAside(path)) << path;
    EXPECT_FALSE(xml.HasSetAside());
    EXPECT_EQ(Print(xml), before);
    // A reset of the element drops what was set aside with its content.
    ASSERT_TRUE(xml.SetAside("/Job/Full"));
    TiXmlNode* reset = xml.ResetPath("/Job/Full");
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->FirstChild(), nullptr);
    EXPECT_FALSE(xml.HasSetAside());
    EXPECT_NE(Print(xml).find("<Full />"), std::string::npos);
    // A new document forgets it.
    ASSERT_TRUE(xml.SetAside("/Job/Full") && xml.Parse("<Job><Full><b/></Full></Job>"));
    ASSERT_TRUE(xml.SetAside("/Job/Full"));
    ASSERT_TRUE(xml.Parse("<Other/>"));
    EXPECT_FALSE(xml.HasSetAside());
}

// A job record whose task rows and details are set aside loads its task
// table from them as before, and a record taken over carries them.
TEST(XmlSetAside, JobRecordLoadsItsTasksFromContentSetAside)
{
    nrCJob2010 job;
    job.InitPluginData();
    job.SetName("big");
    job.SetPlugin("Command Line Tool", 300);
    job.SetUser("u");
    for (uint32_t n = 1; n <= 3; ++n) {
        tagJOBTASKS task{};
        task.Task = n;
        task.State = n == 2 ? NR_TASK_COMPLETE : NR_TASK_WAITING;
        task.Elapsed = n == 2 ? 50 : 0;
        ASSERT_TRUE(job.Tasks()->AddTask(&task));
    }
    ASSERT_TRUE(job.Save());
    ASSERT_TRUE(job.Tasks()->SaveTaskState(job.ResetPath("/Job/JobTasks"), job));
    TiXmlNode* details = job.ResetPath("/Job/JobDetails");
    ASSERT_NE(details, nullptr);
    details->InsertEndChild(TiXmlElement("cmdData"));
    details->InsertEndChild(TiXmlElement("More"));
    const std::string before = Print(job);

    ASSERT_TRUE(job.SetAside("/Job/JobDetails"));
    ASSERT_TRUE(job.SetAside("/Job/JobTasks"));
    EXPECT_EQ(Print(job), before);
    // A save writes the record's values around what is set aside.
    ASSERT_TRUE(job.SetDescription("saved"));
    ASSERT_TRUE(job.Save());
    EXPECT_TRUE(job.HasSetAside());
    const std::string saved = Print(job);
    EXPECT_NE(saved.find("<Description>saved</Description>"), std::string::npos);
    EXPECT_NE(saved.find("<More />"), std::string::npos);
    EXPECT_NE(saved.find("00000002 00000002 00000032"), std::string::npos);
    nrCJob2010 taken;
    taken.InitPluginData();
    taken.TakeDocument(job);
    EXPECT_FALSE(job.HasSetAside());
    ASSERT_TRUE(taken.HasSetAside());
    ASSERT_TRUE(taken.Load());
    ASSERT_EQ(taken.Tasks()->TaskCount(), 3);
    EXPECT_EQ(taken.Tasks()->CompletedCount(), 1);
    EXPECT_EQ(taken.Tasks()->TaskTime(2), 50u);
    EXPECT_STREQ(taken.Description(), "saved");
    // A path through content set aside reaches into it.
    EXPECT_NE(taken.FindPath("/Job/JobDetails/More"), nullptr);
    EXPECT_FALSE(taken.HasSetAside());
    EXPECT_EQ(Print(taken), saved);
    ASSERT_TRUE(taken.SetAside("/Job/JobDetails"));
    TiXmlNode* added = taken.ResetPath("/Job/JobDetails/cmdData/Arguments");
    ASSERT_NE(added, nullptr);
    EXPECT_NE(Print(taken).find("<More />"), std::string::npos);
}

}  // namespace
