// The forms a big document goes through without being held twice give the
// very bytes and trees of the forms they replace: a document printed in
// pieces (to a file) or in a block of its own size is the text printed
// whole, a text parsed in its own block reads as a copy of it does, nodes
// moved between documents are the nodes a copy would have made.
#include "nr_api_xml.h"
#include "nr_xml_writer.h"
#include "qv_parse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

// A text of `bytes` with what escaping and piece boundaries must get
// right: entities and entity-like runs ("&#x41;"), markup characters,
// control characters, line ends, multi-byte UTF-8.
std::string Awkward(size_t bytes, unsigned seed)
{
    static const char* const parts[] = {"frame ", "&", "&#x41;", "&#x", "<", ">", "\"", "'", "\t", "\n",
                                        "\xc3\xa9", "\xe2\x82\xac", ";", "#", "x", "  ", "&amp;", "]]>"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < bytes)
        text += parts[random() % (sizeof parts / sizeof parts[0])];
    return text;
}

// A job-like document: a small record, a big text, elements with texts and
// attributes, a CDATA section, a comment.
void Build(nrXml& xml, size_t bigBytes, unsigned seed)
{
    xml.CreateBasic();
    TiXmlElement* job = xml.AddItem(xml.Root(), "Job");
    ASSERT_NE(job, nullptr);
    TiXmlElement* info = xml.AddItem(job, "JobInfo");
    xml.AddValue(info, "Name", "big & <bold>");
    xml.AddValue(info, "Version", 7);
    xml.AddComment(job, "Task Specific Data");
    xml.AddValue(job, "JobDetails", Awkward(bigBytes, seed).c_str());
    TiXmlElement* frames = xml.AddItem(job, "Frames");
    for (int n = 0; n < 2000; ++n) {
        TiXmlElement* frame = xml.AddValue(frames, "Frame", Awkward(40, seed + n).c_str());
        xml.SetAttribute(frame, "n", n);
    }
    TiXmlText section("raw <x> &#x42;");
    section.SetCDATA(true);
    frames->InsertEndChild(section);
}

std::string FileOf(const nrXml& xml)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    const bool printed = xml.PrintFile(stream);
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    EXPECT_TRUE(printed);
    return text;
}

TEST(XmlBigForms, PiecesAndSizedPrintsAreTheWholePrint)
{
    for (size_t big : {size_t(0), size_t(1000), size_t(600) << 10, size_t(3) << 20}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(big) + " bytes, seed " + std::to_string(seed));
            nrXml xml;
            Build(xml, big, seed);
            const nrXmlDocument& document = *xml.GetDocument();
            std::string whole;
            ASSERT_TRUE(nrXmlFileText(document, whole));

            std::string joined;
            size_t pieces = 0;
            ASSERT_TRUE(nrXmlPrintFilePieces(document, [&](const std::string& piece) {
                // (A piece of text escapes to at most six bytes a byte.)
                EXPECT_LE(piece.size(), 8 * kXmlPrintPieceBytes);
                joined += piece;
                ++pieces;
                return true;
            }));
            EXPECT_EQ(joined, whole);
            if (big >= (size_t(3) << 20))
                EXPECT_GT(pieces, 8u);
            EXPECT_EQ(FileOf(xml), whole);

            std::string sized;
            ASSERT_TRUE(nrXmlFileTextSized(document, sized));
            EXPECT_EQ(sized, whole);
            EXPECT_LE(sized.capacity(), whole.size() + 64);

            std::string stream;
            ASSERT_TRUE(nrXmlStreamText(&document, stream));
            std::string streamSized;
            ASSERT_TRUE(nrXmlStreamTextSized(&document, streamSized));
            EXPECT_EQ(streamSized, stream);
            EXPECT_LE(streamSized.capacity(), stream.size() + 64);
            std::string own;
            ASSERT_TRUE(xml.StreamText(own));
            EXPECT_EQ(own, stream);
            CSimpleStream buffer;
            buffer.Init(1024);
            ASSERT_GT(xml.WriteBuffer(buffer), 0);
            EXPECT_EQ(std::string(buffer.Data(), buffer.Length()), stream);
        }
    }
}

TEST(XmlBigForms, APrintingInPiecesStopsWhenItsSinkRefuses)
{
    nrXml xml;
    Build(xml, size_t(2) << 20, 9);
    int taken = 0;
    EXPECT_FALSE(nrXmlPrintFilePieces(*xml.GetDocument(), [&](const std::string&) { return ++taken < 2; }));
    EXPECT_EQ(taken, 2);
    const nrXmlStreamPrinter::Sink refuse = [](const std::string&) { return false; };
    nrXmlStreamPrinter printer(&refuse);
    xml.GetDocument()->Accept(&printer);
    EXPECT_FALSE(printer.Finish());
}

TEST(XmlBigForms, ATextParsedInItsOwnBlockReadsAsACopyOfIt)
{
    nrXml source;
    Build(source, size_t(2) << 20, 5);
    std::string text;
    ASSERT_TRUE(nrXmlFileText(*source.GetDocument(), text));
    const std::string latin1 = "<a>caf\xe9 <b>x</b></a>";
    const std::string doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n<!ENTITY e \"x\">\n]>\n<a>t</a>";
    for (const std::string& original : {text, latin1, doctype, std::string("<a><b></a>"), std::string()}) {
        SCOPED_TRACE(original.substr(0, 40));
        nrXmlDocument copied;
        copied.Parse(original.c_str(), nullptr, TIXML_ENCODING_UTF8);
        nrXmlDocument taken;
        std::string handed = original;
        const bool read = taken.ParseTaking(handed, TIXML_ENCODING_UTF8) != nullptr;
        EXPECT_TRUE(handed.empty());
        EXPECT_EQ(read, !copied.Error());
        EXPECT_EQ(taken.Error(), copied.Error());
        if (copied.Error())
            continue;
        std::string a, b;
        nrXmlFileText(copied, a);
        nrXmlFileText(taken, b);
        EXPECT_EQ(b, a);
    }
    // The same through a record's load.
    nrXml loaded;
    ASSERT_TRUE(loaded.LoadText(std::string(text)));
    std::string again;
    nrXmlFileText(*loaded.GetDocument(), again);
    EXPECT_EQ(again, text);
}

TEST(XmlBigForms, MovedNodesAreTheNodesACopyMakes)
{
    nrXml details;
    ASSERT_TRUE(details.Parse("<?xml version=\"1.0\"?><Frames><Frame n=\"1\">a &amp; b</Frame><Frame n=\"2\"/>"
                              "</Frames>"));
    // The same job twice, a node already in its details, then the other
    // document's nodes copied into one and moved into the other: they
    // follow the node that was there.
    nrXml copied;
    Build(copied, 100, 1);
    nrXml moved;
    Build(moved, 100, 1);
    TiXmlNode* into = copied.ResetPath("/Job/JobDetails");
    TiXmlNode* target = moved.ResetPath("/Job/JobDetails");
    ASSERT_NE(into, nullptr);
    ASSERT_NE(target, nullptr);
    copied.AddValue(into, "Kept", "k");
    moved.AddValue(target, "Kept", "k");
    for (TiXmlNode* node = details.GetFirstChild(); node; node = details.GetNextSibling(node))
        copied.AddChild(into, node);

    EXPECT_TRUE(moved.AdoptChildren(target, details));
    EXPECT_TRUE(details.NoChildren());
    EXPECT_EQ(details.GetFirstChild(), nullptr);
    std::string a, b;
    nrXmlFileText(*copied.GetDocument(), a);
    nrXmlFileText(*moved.GetDocument(), b);
    EXPECT_EQ(b, a);
    for (TiXmlNode* node = target->FirstChild(); node; node = node->NextSibling())
        EXPECT_EQ(node->Parent(), target);
    EXPECT_EQ(target->LastChild()->NextSibling(), nullptr);

    // Into itself, or from a document with content set aside: refused.
    EXPECT_FALSE(moved.AdoptChildren(target, moved));
    EXPECT_FALSE(moved.AdoptChildren(nullptr, details));
    nrXml aside;
    Build(aside, 100, 2);
    ASSERT_TRUE(aside.SetAside("/Job/Frames"));
    ASSERT_TRUE(aside.HasSetAside());
    EXPECT_FALSE(moved.AdoptChildren(target, aside));
}

}  // namespace
