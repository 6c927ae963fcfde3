// Tests of the XML document object: path lookup and creation, typed values,
// parsing (DOCTYPE, malformed input), bounded reads, files and printing.
#include "nr_api_xml.h"
#include "qv_parse.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

// Drives nrXml through its public calls and compares what comes back, mostly as printed text:
// Print turns a document into a string without a file, so that two documents can be compared
// whole. The tests build their own nrXml objects, by Parse, by ResetPath or from a file in a
// scratch folder, and share no state. A document holds a current node that FindPath and ResetPath
// move, so the order of lookups matters wherever GetCurrentNode is checked. The file tests write
// between OpenWrite and Close, then read the result as raw bytes, through nrXml again or with
// xmllint.
std::string Print(const nrXml& xml)
{
    CSimpleStream stream;
    xml.WriteBuffer(stream);
    return stream.Data();
}

// Runs the real xmllint on a file; 0 when it accepts the document.
int Xmllint(const std::string& path)
{
    // The path stands between single quotes for the shell, so it must not contain one itself. The
    // option --noout keeps the document out of the output, and 2>&1 leaves xmllint's messages
    // there in its place.
    return qvtest::RunCommand("xmllint --noout '" + path + "' 2>&1");
}

// xmllint is run on a path, so the text goes through a scratch file first. A failed write marks
// the test as failed but does not leave the function, because EXPECT_TRUE goes on where
// ASSERT_TRUE would return.
bool XmllintAcceptsText(const std::string& text)
{
    qvtest::ScratchDir dir("lint");
    std::string path = dir.file("doc.xml");
    EXPECT_TRUE(qvtest::WriteFile(path, text));
    return Xmllint(path) == 0;
}

// Lets the tables hold nodes as plain text. Null and the document node get names with parentheses,
// which no XML element can have, so they cannot be mistaken for an element that was found.
const char* NameOf(TiXmlNode* node)
{
    if (!node)
        return "(null)";
    return node->Type() == TiXmlNode::TINYXML_DOCUMENT ? "(document)" : node->Value();
}

// ---------------------------------------------------------------------------
// Paths

const char kPathDoc[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<A><B><C>text</C></B><!--B--><D>B</D></A>\n";

// The two results are kept apart because a failed search still moves the current node: "/A/B/X"
// returns null and leaves the current node on B, the last step that matched.
struct PathCase {
    const char* path;
    const char* found;     // name of the node returned
    const char* current;   // name of the current node afterwards
};

TEST(XmlPath, FindPathTable)
{
    // Must be declared before the table and live as long as it does, since a row keeps the pointer
    // from c_str().
    std::string longStep = "/A/" + std::string(300, 'x');
    const PathCase cases[] = {
        {"/A", "A", "A"},
        {"/A/B/C", "C", "C"},
        {"/A/", "A", "A"},                 // trailing slash ends the walk
        {"/A/X", "(null)", "A"},           // stays on the last node found
        {"/A/B/X", "(null)", "B"},
        {"/X", "(null)", "(document)"},
        {"A", "(document)", "(document)"}, // no leading slash: no steps
        {"", "(document)", "(document)"},
        {"/A//B", "(null)", "A"},          // an empty step matches nothing
        {"/A/D/B", "(null)", "D"},         // the text "B" is not a path step
        {longStep.c_str(), "(null)", "A"}, // a step that does not fit
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh document for each row makes the current node checked below the work of this
        // row's search alone.
        nrXml xml;
        ASSERT_TRUE(xml.Parse(kPathDoc));
        EXPECT_STREQ(NameOf(xml.FindPath(c.path)), c.found);
        EXPECT_STREQ(NameOf(xml.GetCurrentNode()), c.current);
    }
}

// Covers the two kinds of empty document: one never filled, where the current node stays null, and
// one emptied by DeleteItem, where it rests on the root. A failed search changes neither.
TEST(XmlPath, FindPathOnEmptyDocumentKeepsCurrentNode)
{
    nrXml xml;
    EXPECT_EQ(xml.FindPath("/A"), nullptr);
    EXPECT_EQ(xml.GetCurrentNode(), nullptr);

    ASSERT_TRUE(xml.Parse("<A/>"));
    TiXmlNode* a = xml.FindPath("/A");
    ASSERT_NE(a, nullptr);
    // The pointer a is dead after this call. The current node was on it too, so DeleteItem has to
    // move it to the root, or the next use of the current node would reach a removed element.
    ASSERT_TRUE(xml.DeleteItem(xml.Root(), a));  // the current node goes with it
    EXPECT_EQ(xml.GetCurrentNode(), xml.Root());
    EXPECT_TRUE(xml.NoChildren());
    EXPECT_EQ(xml.FindPath("/A"), nullptr);
    EXPECT_EQ(xml.GetCurrentNode(), xml.Root());
}

// ResetPath creates the missing steps, empties the last one and makes it the current node. The
// pointers are compared, not just the names, because callers may go on using a node they got
// earlier: an existing element has to stay the same object.
TEST(XmlPath, ResetPathCreatesEmptiesAndAppends)
{
    nrXml xml;
    TiXmlNode* b = xml.ResetPath("/A/B");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->Value(), "B");
    EXPECT_EQ(xml.GetCurrentNode(), b);
    TiXmlNode* a = xml.FindPath("/A");
    ASSERT_NE(a, nullptr);

    xml.AddValue(b, "X", 1);
    xml.AddComment(b, "note");
    xml.AddText(b, "loose");
    ASSERT_FALSE(b->NoChildren());

    // Again: B is emptied in place (elements, comments and texts alike) and
    // A is kept.
    EXPECT_EQ(xml.ResetPath("/A/B"), b);
    EXPECT_TRUE(b->NoChildren());
    EXPECT_EQ(xml.FindPath("/A"), a);

    // A second section of the same parent goes after the first.
    TiXmlNode* c = xml.ResetPath("/A/C");
    ASSERT_NE(c, nullptr);
    // The chain is followed to its end: B first, then C, then nothing. This proves the order and
    // also that the repeated ResetPath on "/A/B" made no second B.
    EXPECT_EQ(a->FirstChild(), b);
    EXPECT_EQ(b->NextSibling(), c);
    EXPECT_EQ(c->NextSibling(), nullptr);
}

// The first step is a valid name in all the paths, so it is the second that is refused: for a
// blank, a leading digit, a "<" or its length. The test asks for null and no trace of the bad
// name; it does not say whether A itself was created.
TEST(XmlPath, ResetPathRefusesWhatXmlCannotName)
{
    const std::string longStep = "/A/" + std::string(300, 'x');
    const char* paths[] = {"/A/bad name", "/A/1st", "/A/a<b", longStep.c_str()};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        nrXml xml;
        EXPECT_EQ(xml.ResetPath(path), nullptr);
        EXPECT_EQ(Print(xml).find("bad"), std::string::npos);
        EXPECT_EQ(xml.FindPath("/A/1st"), nullptr);
    }
}

// The path forms look up the parent and do not create it, unlike ResetPath: "/A/X" gives null.
// After a success the current node is the parent B, not the new Entry, so a second AddItem by node
// could go on from there.
TEST(XmlPath, AddItemAndCommentByPath)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<A><B/></A>"));
    TiXmlElement* item = xml.AddItem("/A/B", "Entry");
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(NameOf(xml.GetCurrentNode()), "B");
    EXPECT_EQ(item->Parent(), xml.FindPath("/A/B"));
    EXPECT_EQ(xml.AddItem("/A/X", "Entry"), nullptr);
    EXPECT_TRUE(xml.AddComment("/A", "c"));
    EXPECT_FALSE(xml.AddComment("/Z", "c"));
}

// ParseNode takes one step from the cursor into the buffer behind PathStep and moves the cursor on
// to the next slash. From "/One/Two/" it yields One, then Two, and then false at the last slash
// because no name follows. A cursor that is not on a slash yields false at once.
TEST(XmlPath, ParseNodeSteps)
{
    nrXml xml;
    const char* cursor = "/One/Two/";
    ASSERT_TRUE(xml.ParseNode(&cursor));
    EXPECT_STREQ(xml.PathStep(), "One");
    ASSERT_TRUE(xml.ParseNode(&cursor));
    EXPECT_STREQ(xml.PathStep(), "Two");
    EXPECT_FALSE(xml.ParseNode(&cursor));  // trailing slash
    cursor = "One";
    EXPECT_FALSE(xml.ParseNode(&cursor));
    cursor = nullptr;
    EXPECT_FALSE(xml.ParseNode(&cursor));
    EXPECT_FALSE(xml.ParseNode(nullptr));

    // A step longer than the buffer is cut and terminated inside it.
    std::string path = "/" + std::string(400, 'y');
    cursor = path.c_str();
    ASSERT_TRUE(xml.ParseNode(&cursor));
    // Of the 400 characters, kPathSize - 1 are kept and the last place goes to the terminator.
    // ParseNode itself reports success for such a cut step, so whoever matches names has to deal
    // with the length.
    EXPECT_EQ(std::strlen(xml.PathStep()), nrXml::kPathSize - 1);
}

// ---------------------------------------------------------------------------
// Typed values

struct ValueCase {
    // Used for the failure trace. The element's name is written again in both lambdas of a row,
    // and the two must agree or the value is not found.
    const char* name;
    std::function<TiXmlElement*(nrXml&, TiXmlNode*)> add;
    // Compared with GetElementText on the tree, so this is the value before escaping: "a<b" stands
    // here as it is, not as an entity.
    const char* text;                                    // as written
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves this lambda and not
    // the test, so the remaining rows still run.
    std::function<void(nrXml&, TiXmlNode*)> checkRead;   // reads it back
};

// The parts are chosen to show the zero padding and have no zero among them: month 3 is written as
// "03", millisecond 45 as "0045" and day of week 6 as "06", which gives
// "2016/03/05-14:07:09:0045-06".
tag_GTIME SampleTime()
{
    tag_GTIME t{};
    t.year = 2016;
    t.month = 3;
    t.day = 5;
    t.hour = 14;
    t.minute = 7;
    t.second = 9;
    t.millisecond = 45;
    t.dayOfWeek = 6;
    return t;
}

// Works in two passes over one table. The first writes all values under one section and checks
// their text; the second parses the printed document and reads them back, so a value must also
// survive escaping and parsing. Element names have to differ between rows, as they share a parent.
TEST(XmlValues, TypedRoundTripThroughText)
{
    // Eight bytes become sixteen upper-case hex digits. The leading 0x00 and the final 0x07 show
    // that each byte keeps two digits.
    const tag_GMAC mac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}};
    // The casts choose the AddValue overload: -25536 would otherwise be an int, and a bare nullptr
    // has no type to choose by. The unsigned values are the largest for 16 and 32 bits and would
    // turn negative if handled as signed. 0.5 and 2.25 are exact in binary, so no rounding blurs
    // the comparison. The bool targets start as the opposite of what is expected.
    const ValueCase cases[] = {
        {"Int", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Int", -5); }, "-5",
         [](nrXml& x, TiXmlNode* p) { int v = 0; ASSERT_TRUE(x.GetValue(p, "Int", &v)); EXPECT_EQ(v, -5); }},
        {"Long", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Long", -70000L); }, "-70000",
         [](nrXml& x, TiXmlNode* p) { long v = 0; ASSERT_TRUE(x.GetValue(p, "Long", &v)); EXPECT_EQ(v, -70000L); }},
        {"Short", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Short", static_cast<short>(-25536)); }, "-25536",
         [](nrXml& x, TiXmlNode* p) { short v = 0; ASSERT_TRUE(x.GetValue(p, "Short", &v)); EXPECT_EQ(v, -25536); }},
        {"UShort", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "UShort", static_cast<unsigned short>(65535)); }, "65535",
         [](nrXml& x, TiXmlNode* p) { unsigned short v = 0; ASSERT_TRUE(x.GetValue(p, "UShort", &v)); EXPECT_EQ(v, 65535); }},
        {"UInt", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "UInt", 4294967295u); }, "4294967295",
         [](nrXml& x, TiXmlNode* p) { unsigned v = 0; ASSERT_TRUE(x.GetValue(p, "UInt", &v)); EXPECT_EQ(v, 4294967295u); }},
        {"Float", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Float", 0.5f); }, "0.500000",
         [](nrXml& x, TiXmlNode* p) { float v = 0; ASSERT_TRUE(x.GetValue(p, "Float", &v)); EXPECT_FLOAT_EQ(v, 0.5f); }},
        {"Double", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Double", 2.25); }, "2.250000",
         [](nrXml& x, TiXmlNode* p) { double v = 0; ASSERT_TRUE(x.GetValue(p, "Double", &v)); EXPECT_DOUBLE_EQ(v, 2.25); }},
        {"True", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "True", true); }, "Yes",
         [](nrXml& x, TiXmlNode* p) { bool v = false; ASSERT_TRUE(x.GetValue(p, "True", &v)); EXPECT_TRUE(v); }},
        {"False", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "False", false); }, "No",
         [](nrXml& x, TiXmlNode* p) { bool v = true; ASSERT_TRUE(x.GetValue(p, "False", &v)); EXPECT_FALSE(v); }},
        {"Text", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Text", "a<b & \"c\" 'd'"); }, "a<b & \"c\" 'd'",
         [](nrXml& x, TiXmlNode* p) { std::string v; ASSERT_TRUE(x.GetValue(p, "Text", v)); EXPECT_EQ(v, "a<b & \"c\" 'd'"); }},
        {"Null", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Null", static_cast<const char*>(nullptr)); }, "",
         [](nrXml& x, TiXmlNode* p) { std::string v = "old"; ASSERT_TRUE(x.GetValue(p, "Null", v)); EXPECT_EQ(v, ""); }},
        {"Mac", [mac](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Mac", mac); }, "001A2B3C4D5EA107",
         [mac](nrXml& x, TiXmlNode* p) { tag_GMAC v{}; ASSERT_TRUE(x.GetValue(p, "Mac", &v)); EXPECT_EQ(0, std::memcmp(&v, &mac, sizeof v)); }},
        {"Time", [](nrXml& x, TiXmlNode* p) { return x.AddValue(p, "Time", SampleTime()); }, "2016/03/05-14:07:09:0045-06",
         [](nrXml& x, TiXmlNode* p) {
             tag_GTIME v{};
             tag_GTIME want = SampleTime();
             ASSERT_TRUE(x.GetValue(p, "Time", &v));
             // One comparison covers the whole record. A part that the read passed over would
             // still be zero in v and differ, because SampleTime sets none of its parts to zero.
             EXPECT_EQ(0, std::memcmp(&v, &want, sizeof v));
         }},
    };

    nrXml writer;
    TiXmlNode* section = writer.ResetPath("/Values");
    ASSERT_NE(section, nullptr);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlElement* element = c.add(writer, section);
        ASSERT_NE(element, nullptr);
        const char* text = writer.GetElementText(element);
        // An element without text gives null here, as the "Null" row does, and EXPECT_STREQ treats
        // null and "" as different; hence the substitution.
        EXPECT_STREQ(text ? text : "", c.text);
    }

    // Read back from a document parsed from the printed text.
    nrXml reader;
    // The printed string is a temporary, but it lives to the end of the full statement, so the
    // pointer is good for the whole of Parse.
    ASSERT_TRUE(reader.Parse(Print(writer).c_str())) << reader.ErrorText();
    TiXmlNode* read = reader.FindPath("/Values");
    ASSERT_NE(read, nullptr);
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.checkRead(reader, read);
    }
}

// The return value says whether the element exists, not whether its text makes sense. A missing
// element gives false and leaves the caller's default in place; an empty one gives true and
// overwrites it with zero or "".
TEST(XmlValues, MissingElementLeavesTargetEmptyElementReadsZero)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<R><Empty/><N>12abc</N></R>"));
    TiXmlNode* r = xml.FindPath("/R");
    ASSERT_NE(r, nullptr);

    int i = 77;
    EXPECT_FALSE(xml.GetValue(r, "Missing", &i));
    EXPECT_EQ(i, 77);
    EXPECT_TRUE(xml.GetValue(r, "Empty", &i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(xml.GetValue(r, "N", &i));
    // Reading stops at the first character that is not part of a number, so "12abc" counts as 12
    // and is not reported as an error.
    EXPECT_EQ(i, 12);

    tag_GTIME t = SampleTime();
    EXPECT_FALSE(xml.GetValue(r, "Missing", &t));
    EXPECT_EQ(t.year, 2016u);

    char buffer[8] = "keep";
    EXPECT_FALSE(xml.GetValue(r, "Missing", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "keep");
    EXPECT_TRUE(xml.GetValue(r, "Empty", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "");

    // A null parent reads nothing rather than crashing.
    EXPECT_FALSE(xml.GetValue(nullptr, "N", &i));
}

TEST(XmlValues, BooleanReadingTable)
{
    // In these rows the first character decides: y, Y or 1 means true. That makes "10" true but
    // "-1" false, and the word "true" is false as well, so a flag has to be written as Yes to be
    // read back.
    struct { const char* text; bool value; } cases[] = {
        {"Yes", true}, {"yes", true}, {"y", true}, {"Y", true}, {"1", true}, {"10", true},
        {"No", false}, {"true", false}, {"TRUE", false}, {"0", false}, {"", false}, {"-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        nrXml xml;
        std::string doc = std::string("<R><B>") + c.text + "</B></R>";
        ASSERT_TRUE(xml.Parse(doc.c_str()));
        // Starts as the opposite of the expected value, so a read that returned true without
        // setting the target would be noticed.
        bool value = !c.value;
        ASSERT_TRUE(xml.GetValue(xml.FindPath("/R"), "B", &value));
        EXPECT_EQ(value, c.value);
    }
}

TEST(XmlValues, AttributesAndFlags)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<R e='' y='Yes' n='No' num='42' junk='abc'>t</R>"));
    TiXmlNode* r = xml.FindPath("/R");
    ASSERT_NE(r, nullptr);

    // An empty attribute: GetFlags says "not there", GetAttribute reads false.
    bool flag = true;
    // The flag is still true from its declaration, which proves that GetFlags left it alone.
    // GetAttribute then sets it to false for the same empty attribute, so the two calls cannot be
    // exchanged where the caller relies on a default.
    EXPECT_FALSE(xml.GetFlags(r, "e", &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(xml.GetAttribute(r, "e", flag));
    EXPECT_FALSE(flag);

    EXPECT_TRUE(xml.GetFlags(r, "y", &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(xml.GetAttribute(r, "n", flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(xml.GetFlags(r, "absent", &flag));
    EXPECT_FALSE(xml.GetAttribute(r, "absent", flag));

    int number = -1;
    EXPECT_TRUE(xml.GetAttribute(r, "num", number));
    EXPECT_EQ(number, 42);
    // An attribute that is present but not numeric reads as 0 with success, while an absent one
    // keeps the 5 set below. A caller that must tell "abc" from "0" has to read the text.
    EXPECT_TRUE(xml.GetAttribute(r, "junk", number));
    EXPECT_EQ(number, 0);
    number = 5;
    EXPECT_FALSE(xml.GetAttribute(r, "absent", number));
    EXPECT_EQ(number, 5);

    // Not an element: nothing read, nothing set.
    TiXmlNode* text = r->FirstChild();
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(xml.GetFlags(text, "y", &flag));
    EXPECT_EQ(xml.GetAttribute(text, "y"), nullptr);
    // A text node has no attributes, so the call must do nothing. The lines after it set
    // attributes on a real element through the text, int and bool overloads; the bool is written
    // as "Yes", as it is for element values.
    xml.SetAttribute(text, "z", 1);
    xml.SetAttribute(r, "s", "v");
    xml.SetAttribute(r, "i", -3);
    xml.SetAttribute(r, "b", true);
    EXPECT_STREQ(xml.GetAttribute(r, "s"), "v");
    EXPECT_STREQ(xml.GetAttribute(r, "i"), "-3");
    EXPECT_STREQ(xml.GetAttribute(r, "b"), "Yes");
}

// ---------------------------------------------------------------------------
// Bounded reads

TEST(XmlBounded, TextIsCutToTheBufferAndTerminated)
{
    // The size counts the terminator. With size 4 there is room for three bytes: "abcdef" becomes
    // "abc", and of three two-byte letters one fits, since the second would be cut after its first
    // byte. The three-byte euro sign after "a" needs 4 bytes and the terminator, so it fits at 5
    // and is dropped whole at 4.
    struct { const char* text; size_t size; const char* want; } cases[] = {
        {"abcdef", 4, "abc"},
        {"abc", 4, "abc"},                               // exact fit
        {"abc", 1, ""},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},     // never half a character
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 5, "\xC3\xA9\xC3\xA9"},
        {"a\xE2\x82\xAC", 5, "a\xE2\x82\xAC"},           // euro sign fits exactly
        {"a\xE2\x82\xAC", 4, "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SCOPED_TRACE(c.size);
        nrXml xml;
        std::string doc = std::string("<R><T>") + c.text + "</T></R>";
        ASSERT_TRUE(xml.Parse(doc.c_str()));
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        ASSERT_TRUE(xml.GetValue(xml.FindPath("/R"), "T", buffer, c.size));
        EXPECT_STREQ(buffer, c.want);
        // Bytes from c.size on must still hold the filler. Those before it belong to the read,
        // including any behind the terminator, and are not checked.
        for (size_t i = c.size; i < sizeof(buffer); ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
}

TEST(XmlBounded, LongTextFromOutsideStaysInside)
{
    std::string longText(5000, 'z');
    nrXml xml;
    std::string doc = "<R><Name>" + longText + "</Name></R>";
    ASSERT_TRUE(xml.Parse(doc.c_str()));
    struct {
        char name[256];
        // Stands directly behind name, as char arrays need no padding, so a write of even one byte
        // too many would change it.
        char guard[16];
    } record;
    std::memset(record.guard, 'G', sizeof(record.guard));
    ASSERT_TRUE(xml.GetValue(xml.FindPath("/R"), "Name", record.name, sizeof(record.name)));
    EXPECT_EQ(std::strlen(record.name), 255u);
    EXPECT_EQ(std::string(record.guard, sizeof(record.guard)), std::string(16, 'G'));

    char none[4] = "old";
    // With size 0 there is no room even for the terminator, so the read is refused and the buffer
    // keeps its old text, rather than being reported as an empty value.
    EXPECT_FALSE(xml.GetValue(xml.FindPath("/R"), "Name", none, 0));
    EXPECT_STREQ(none, "old");
    EXPECT_FALSE(xml.GetValue(xml.FindPath("/R"), "Name", nullptr, 10));
}

// ---------------------------------------------------------------------------
// Parsing

TEST(XmlParse, DoctypeHandling)
{
    const std::string plain = "<?xml version='1.0'?>\n<Root><A>1</A></Root>\n";
    nrXml reference;
    ASSERT_TRUE(reference.Parse(plain.c_str()));
    // The DOCTYPE is not part of what is kept: a document with one has to print exactly as this
    // one without it.
    const std::string want = Print(reference);

    // In the second row an "X" stands between the end of the subset and the root. It must vanish
    // from the printed text, so what is skipped reaches past the "]>" itself. The two rows without
    // an end to the subset fail instead of being read as far as they go.
    struct { const char* name; std::string text; bool parses; } cases[] = {
        {"internal subset",
         "<?xml version='1.0'?>\n<!DOCTYPE Root [\n<!ELEMENT Root (A)>\n<!ELEMENT A (#PCDATA)>\n]>\n"
         "<Root><A>1</A></Root>\n",
         true},
        {"subset end without line feed",
         "<?xml version='1.0'?>\n<!DOCTYPE Root [\n]>X<Root><A>1</A></Root>\n", true},
        {"no end of the subset", "<?xml version='1.0'?>\n<!DOCTYPE Root [\n<Root><A>1</A></Root>\n", false},
        {"no line after the doctype", "<?xml version='1.0'?>\n<!DOCTYPE Root [", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nrXml xml;
        // Gives the document earlier content, so that a failed parse can be seen to clear it.
        ASSERT_TRUE(xml.Parse("<Old/>"));
        EXPECT_EQ(xml.Parse(c.text.c_str()), c.parses);
        EXPECT_EQ(xml.Error(), !c.parses);
        if (c.parses)
            EXPECT_EQ(Print(xml), want);
        else
            EXPECT_TRUE(xml.NoChildren());  // nothing kept, not even <Old/>
    }

    // A DOCTYPE that does not open the second line is left to TinyXML.
    nrXmlDocument doc;
    // sizeof counts the terminator, hence the - 1 when the length is passed on. HasDTD says no
    // because the DOCTYPE is on the first line here, and Parse still accepts the text.
    const char firstLine[] = "<!DOCTYPE Root>\n<Root/>";
    EXPECT_FALSE(doc.HasDTD(firstLine, sizeof(firstLine) - 1));
    nrXml xml;
    EXPECT_TRUE(xml.Parse(firstLine));
    EXPECT_NE(xml.FindPath("/Root"), nullptr);
}

TEST(XmlParse, MalformedDocumentsFail)
{
    // The rows go from no markup at all, through tags left open or closed in the wrong order and
    // an unfinished attribute, to text outside the root. The last ones would look complete to a
    // parser that stopped after the first element.
    const char* cases[] = {
        "",
        "   \n",
        "plain text",
        "<A>",
        "<A></B>",
        "<A><B></A>",
        "<A x='1></A>",
        "<A/>trailing text",
        "<A/><B/>junk<C/>",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        nrXml xml;
        EXPECT_FALSE(xml.Parse(text));
        EXPECT_TRUE(xml.Error());
        EXPECT_STRNE(xml.ErrorText(), "");
    }
    // A later good parse clears the error and the old content.
    nrXml xml;
    // The failed parse comes first on purpose: its error flag and the half-read A must both be
    // gone after the good one.
    EXPECT_FALSE(xml.Parse("<A>"));
    EXPECT_TRUE(xml.Parse("<B/>"));
    EXPECT_FALSE(xml.Error());
    EXPECT_EQ(xml.FindPath("/A"), nullptr);
    EXPECT_NE(xml.FindPath("/B"), nullptr);
    EXPECT_FALSE(xml.Parse(nullptr));
}

// What a document reads from its prolog must read again once written: a
// DOCTYPE or other "<!...>" and a comment over several lines are dropped
// (printed, they could put "<!DOCTYPE" at the start of the second line and
// fail the DOCTYPE rule), and a declaration whose values would print into
// one that does not parse is refused.
TEST(XmlParse, PrologSurvivesItsOwnWrite)
{
    const char* kept[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><!DOCTYPE Root><Root><A>1</A></Root>",
        "<?xml version='1.0'?><!-- c --><!DOCTYPE Root SYSTEM \"r.dtd\"><Root><A>1</A></Root>",
        "<!DOCTYPE Root>\n<Root><A>1</A></Root>",
        "\n<!\n<!DOCTYPEn\nTYPEn\n\n>\n<Root><A>1</A></Root>",
        "\n<!--a\n<!DOCTYPE Root-->\n<Root><A>1</A></Root>",
    };
    for (const char* text : kept) {
        SCOPED_TRACE(text);
        nrXml xml;
        ASSERT_TRUE(xml.Parse(text));
        const std::string printed = Print(xml);
        EXPECT_EQ(printed.find("DOCTYPE"), std::string::npos) << printed;
        nrXml again;
        ASSERT_TRUE(again.Parse(printed.c_str())) << printed;
        // The second print has to equal the first, so one round of writing settles the form and
        // repeated load and save cycles do not change the document further.
        EXPECT_EQ(Print(again), printed);
        EXPECT_NE(again.FindPath("/Root/A"), nullptr);
    }
    // The writer puts declaration values between double quotes. A value such as 1"0, legal to read
    // between single quotes, would be written as "1"0" and end after the 1. Refusing it at load
    // keeps such a document from being saved in a form that cannot be loaded.
    const char* refused[] = {
        "<?xml version=\"2.0\" encoding='UTF-7\" standalone=\"6</Handle>\n    <yes\" ?>\n<Root/>",
        "<?xml version='1\"0'?><Root/>",
        "<?xml version=\"1.0\" encoding=\"UTF 8\"?><Root/>",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        nrXml xml;
        EXPECT_FALSE(xml.Parse(text));
        EXPECT_TRUE(xml.Error());
        EXPECT_TRUE(xml.NoChildren());
    }
}

// A UTF-8 lead byte among the last bytes of a text (a cut upload, a damaged
// file) must not carry the parser past the text's end: behind the
// terminator lie bytes that would complete the document.
TEST(XmlParse, CutUtf8SequenceAtTheEndStaysInsideTheText)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Job><Version>2";
    // Each tail lacks one or more bytes of its character: D0 announces two bytes, E2 three and F0
    // four.
    const char* tails[] = {"\xD0", "\xE2\x82", "\xF0\x9F\x98", "\xE2", "\xF0"};
    for (const char* tail : tails) {
        std::string text = head + tail;
        SCOPED_TRACE(text);
        // c_str() hands over all these bytes, but the text ends at the first zero. A parser that
        // stepped two bytes for D0 would jump over that zero, land on "</Version></Job>" and
        // accept the document, so a success here means it read too far. The zeros at the end stop
        // one that does.
        std::string memory = text + '\0' + "</Version></Job>" + std::string(4, '\0');
        nrXml xml;
        EXPECT_FALSE(xml.Parse(memory.c_str()));
        EXPECT_TRUE(xml.Error());
    }
    // The same lead bytes inside a complete document are just text.
    nrXml xml;
    ASSERT_TRUE(xml.Parse((head + "\xD0\xB0</Version></Job>").c_str()));
    CStrParse value;
    ASSERT_TRUE(xml.GetValue(xml.FindPath("/Job"), "Version", value));
    EXPECT_STREQ(value.Data(), "2\xD0\xB0");
}

// ---------------------------------------------------------------------------
// Files, printing and copies

TEST(XmlFiles, WriteReadAndLint)
{
    qvtest::ScratchDir dir;
    const std::string path = dir.file("doc.xml");
    {
        // The block ends the writer's life before the file is examined, so the checks below depend
        // on the file alone.
        nrXml xml;
        ASSERT_TRUE(xml.CreateBasic());
        TiXmlNode* root = xml.ResetPath("/Doc");
        xml.AddValue(root, "Name", "Smith & <Sons>");
        xml.AddValue(root, "Count", 3);
        // XML forbids "--" inside a comment and a "-" just before its end. The text has both, so
        // xmllint accepts the file only if they were altered on the way.
        xml.AddComment(root, "a -- b -");
        xml.SetAttribute(root, "ok", true);
        ASSERT_TRUE(xml.OpenWrite(path.c_str()));
        EXPECT_STREQ(xml.FilePath(), path.c_str());
        ASSERT_TRUE(xml.Write());
        ASSERT_TRUE(xml.Close());
    }
    EXPECT_EQ(Xmllint(path), 0) << qvtest::ReadFile(path);
    std::string text = qvtest::ReadFile(path);
    // rfind with position 0 can match only at the start, so this asks whether the file begins with
    // the declaration from CreateBasic.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n    <Name>Smith &amp; &lt;Sons&gt;</Name>\n"), std::string::npos) << text;

    nrXml back;
    ASSERT_TRUE(back.OpenRead(path.c_str()));
    // Closes the file but not the document: the tree stays loaded and is read below.
    back.Close();
    std::string name;
    ASSERT_TRUE(back.GetValue(back.FindPath("/Doc"), "Name", name));
    EXPECT_EQ(name, "Smith & <Sons>");

    // The constructor from a file loads it.
    nrXml loaded(path.c_str());
    EXPECT_NE(loaded.FindPath("/Doc"), nullptr);
}

TEST(XmlFiles, ByteOrderMarkIsReadAndWrittenBack)
{
    qvtest::ScratchDir dir;
    const std::string in = dir.file("bom.xml");
    const std::string out = dir.file("out.xml");
    ASSERT_TRUE(qvtest::WriteFile(in, "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<R><A>\xC3\xA9</A></R>\r\n"));
    nrXml xml;
    ASSERT_TRUE(xml.OpenRead(in.c_str())) << xml.ErrorText();
    ASSERT_TRUE(xml.Close());
    char text[8];
    ASSERT_TRUE(xml.GetValue(xml.FindPath("/R"), "A", text, sizeof(text)));
    EXPECT_STREQ(text, "\xC3\xA9");
    ASSERT_TRUE(xml.OpenWrite(out.c_str()));
    ASSERT_TRUE(xml.Write());
    ASSERT_TRUE(xml.Close());
    // The mark is remembered with the document: it came in with OpenRead, survived the Close and
    // goes out again with Write, ahead of the declaration. A caller does not ask for it.
    EXPECT_EQ(qvtest::ReadFile(out).rfind("\xEF\xBB\xBF<?xml", 0), 0u);
    EXPECT_EQ(Xmllint(out), 0);
}

// A constructor has no return value to report a failed load, so it throws nrApiError, with the
// same code for a missing file and a malformed one. OpenRead and OpenWrite return false for such
// failures.
TEST(XmlFiles, ConstructionFromABadFileThrowsByValue)
{
    qvtest::ScratchDir dir;
    const std::string broken = dir.file("broken.xml");
    ASSERT_TRUE(qvtest::WriteFile(broken, "<A><B></A>"));
    const std::string cases[] = {dir.file("missing.xml"), broken};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        try {
            nrXml xml(path.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const nrApiError& e) {
            EXPECT_EQ(e.Code(), NRAPI_ERR_LOAD);
        }
    }
    nrXml xml;
    EXPECT_FALSE(xml.OpenRead(dir.file("missing.xml").c_str()));
    // A folder opens for reading but holds no document: refused, not read
    // (its "length" had the reader allocate without bound).
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + dir.file("folder.xml") + "'"), 0);
    EXPECT_FALSE(xml.OpenRead(dir.file("folder.xml").c_str()));
    EXPECT_FALSE(xml.OpenRead("/dev/null"));
    EXPECT_FALSE(xml.OpenWrite(dir.file("no/such/dir.xml").c_str()));
    // The OpenWrite before it failed, so no file is open and Write has to refuse.
    EXPECT_FALSE(xml.Write());  // nothing open
    // The last part of this path has 300 characters, more than the 255 bytes that common Linux
    // file systems allow for a name.
    std::string tooLong = dir.path() + "/" + std::string(300, 'n');
    EXPECT_FALSE(xml.OpenWrite(tooLong.c_str()));
}

TEST(XmlFiles, WhatXmlCannotCarryIsKeptOut)
{
    qvtest::ScratchDir dir;
    const std::string path = dir.file("odd.xml");
    nrXml xml;
    xml.CreateBasic();
    TiXmlNode* root = xml.ResetPath("/Doc");
    ASSERT_NE(root, nullptr);
    // Control characters, a text that looks like a character reference, a
    // comment with "--", an attribute with a control character.
    xml.AddValue(root, "Ctl", "a\x01" "b\x1f" "c\td");
    // Looks like a reference to "A" followed by a broken one. It has to come back as these very
    // characters, so it may be neither decoded nor rejected on the way through the file.
    xml.AddValue(root, "Ref", "&#x41; and &#xZZ");
    // Joins a reference look-alike with "]]>", which ends a CDATA section, so one such section
    // around the whole text would not carry it. This value is covered by the xmllint check and not
    // read back.
    xml.AddValue(root, "Both", "&#x41; ]]>");
    xml.AddText(root, "x\x02y");
    xml.AddComment(root, "--x--");
    xml.SetAttribute(root, "at", "v\x03w");
    // Names are refused where values are repaired: dropping a character from a value keeps its
    // sense, but an element under a changed name would not be found again.
    EXPECT_EQ(xml.AddValue(root, "bad name", 1), nullptr);
    EXPECT_EQ(xml.AddItem(root, ""), nullptr);
    ASSERT_TRUE(xml.OpenWrite(path.c_str()));
    ASSERT_TRUE(xml.Write());
    ASSERT_TRUE(xml.Close());
    EXPECT_EQ(Xmllint(path), 0) << qvtest::ReadFile(path);

    nrXml back;
    ASSERT_TRUE(back.OpenRead(path.c_str())) << back.ErrorText();
    back.Close();
    TiXmlNode* doc = back.FindPath("/Doc");
    std::string v;
    ASSERT_TRUE(back.GetValue(doc, "Ctl", v));
    // The bytes 01 and 1F are gone, while the tab, which XML allows, is kept.
    EXPECT_EQ(v, "abc\td");
    ASSERT_TRUE(back.GetValue(doc, "Ref", v));
    EXPECT_EQ(v, "&#x41; and &#xZZ");
    EXPECT_STREQ(back.GetAttribute(doc, "at"), "vw");
}

TEST(XmlFiles, BufferPrintingAndBranches)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<R><P><X>1</X><Y a='2'/></P><E/><T>only</T></R>"));

    CSimpleStream stream;
    int result = xml.WriteBuffer(stream);
    // The result counts the terminator as well, so it is one more than the stream's length and
    // never 0 for a document that was written.
    EXPECT_EQ(result, stream.Length() + 1);
    EXPECT_EQ(std::string(stream.Data()),
              "<R>\n    <P>\n        <X>1</X>\n        <Y a=\"2\" />\n    </P>\n    <E />\n"
              "    <T>only</T>\n</R>\n");
    EXPECT_TRUE(XmllintAcceptsText(stream.Data()));

    CSimpleStream branch;
    ASSERT_TRUE(xml.WriteBranch(branch, xml.FindPath("/R/P")));
    // The indentation starts at zero for the branch, although P lies one level down in the
    // document.
    EXPECT_EQ(std::string(branch.Data()), "<P>\n    <X>1</X>\n    <Y a=\"2\" />\n</P>\n");
    EXPECT_FALSE(xml.WriteBranch(branch, nullptr));

    // Content means what stands between an element's tags. For P that includes the line break
    // after its start tag, for T the bare text, and for an element without children nothing. The
    // string starts as "old", so the empty rows also prove that it is cleared.
    struct { const char* path; const char* content; } cases[] = {
        {"/R/P", "\n    <X>1</X>\n    <Y a=\"2\" />\n"},
        {"/R/T", "only"},
        {"/R/E", ""},
        {"/R/P/Y", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string content = "old";
        ASSERT_TRUE(xml.WriteBranchContent(xml.FindPath(c.path), content));
        EXPECT_EQ(content, c.content);
    }
    std::string content;
    EXPECT_FALSE(xml.WriteBranchContent(nullptr, content));

    // Into the open file: a new element holding copies of the child elements.
    qvtest::ScratchDir dir;
    const std::string path = dir.file("branch.xml");
    ASSERT_TRUE(xml.OpenWrite(path.c_str()));
    // This overload writes to the open file: P's children go out under the new name Private. The
    // refused call after it must add nothing, which the exact comparison of the file confirms.
    ASSERT_TRUE(xml.WriteBranchContent(xml.FindPath("/R/P"), "Private"));
    EXPECT_FALSE(xml.WriteBranchContent(nullptr, "Private"));
    ASSERT_TRUE(xml.Close());
    EXPECT_EQ(qvtest::ReadFile(path), "<Private>\n    <X>1</X>\n    <Y a=\"2\" />\n</Private>\n");
    EXPECT_EQ(Xmllint(path), 0);
}

TEST(XmlFiles, CopiesTakeTheTreeOnly)
{
    qvtest::ScratchDir dir;
    nrXml source;
    ASSERT_TRUE(source.Parse("<R><A>1</A></R>"));
    ASSERT_TRUE(source.OpenWrite(dir.file("s.xml").c_str()));
    // Moves the source's current node off null, so the null found in the copy shows that the
    // position is not taken over with the tree.
    source.FindPath("/R/A");

    nrXml copy(source);
    EXPECT_EQ(Print(copy), Print(source));
    EXPECT_EQ(copy.GetCurrentNode(), nullptr);
    EXPECT_FALSE(copy.Write());  // the file stays with the source
    // Succeeds because the copy did not take or close the source's file.
    EXPECT_TRUE(source.Close());

    // The copy is deep: changing it leaves the source alone.
    copy.AddValue(copy.FindPath("/R"), "B", 2);
    EXPECT_EQ(source.FindPath("/R/B"), nullptr);

    nrXml assigned;
    ASSERT_TRUE(assigned.Parse("<Other/>"));
    assigned = source;
    EXPECT_EQ(Print(assigned), Print(source));
    // Copying a document onto itself must leave it whole; clearing the target before reading the
    // source would lose the tree.
    assigned.Copy(assigned);
    EXPECT_EQ(Print(assigned), Print(source));

    // OpenWrite with a second document writes that document.
    nrXml writer;
    ASSERT_TRUE(writer.OpenWrite(dir.file("w.xml").c_str(), &copy));
    ASSERT_TRUE(writer.Write());
    ASSERT_TRUE(writer.Close());
    nrXml back(dir.file("w.xml").c_str());
    // B was added to the copy alone, so finding it proves that the second argument was written and
    // not the writer's own empty document.
    EXPECT_NE(back.FindPath("/R/B"), nullptr);

    back.ResetXml();
    EXPECT_TRUE(back.NoChildren());
    EXPECT_EQ(back.GetCurrentNode(), nullptr);
}

TEST(XmlTree, NodeHelpers)
{
    nrXml xml;
    ASSERT_TRUE(xml.Parse("<R>lead<A/><!--c--><B>t</B></R>"));
    TiXmlNode* r = xml.FindPath("/R");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(xml.GetFirstChild(), r);
    // Looks at the first child and does not search on: the text "lead" makes it null although A
    // follows.
    EXPECT_EQ(xml.GetFirstNoneTextChild(r), nullptr);  // first child is text
    TiXmlNode* a = xml.FindElement(r, "A");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(xml.IsElement(a));
    EXPECT_FALSE(xml.IsElement(xml.GetFirstChild(r)));
    EXPECT_FALSE(xml.IsElement(nullptr));
    EXPECT_EQ(xml.FindElement("R", nullptr), r);
    // The comment matches because its text is its node value. Code that needs an element has to
    // ask IsElement about the result.
    EXPECT_NE(xml.FindElement(r, "c"), nullptr);  // any kind of node
    EXPECT_STREQ(xml.GetElementText(xml.FindElement(r, "B")), "t");
    EXPECT_EQ(xml.GetElementText(a), nullptr);
    EXPECT_STREQ(xml.GetNodeValue(a), "A");
    EXPECT_EQ(xml.GetNodeValue(nullptr), nullptr);
    EXPECT_EQ(xml.GetNextSibling(nullptr), nullptr);

    // Adds a copy of B below A and leaves B where it is, so the returned pointer, not the one
    // passed in, is the new node.
    TiXmlNode* copy = xml.AddChild(a, xml.FindElement(r, "B"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(xml.GetElementText(copy), "t");
    EXPECT_EQ(xml.AddChild(nullptr, a), nullptr);

    // DeleteItem checks that the node is a direct child of the given parent. The copy lies under
    // A, a grandchild of R, so this call refuses it, and the pointer is still good for the next
    // line.
    EXPECT_FALSE(xml.DeleteItem(r, copy));  // not a child of R
    EXPECT_TRUE(xml.DeleteItem(a, copy));
    EXPECT_TRUE(a->NoChildren());
    EXPECT_EQ(xml.AddItem(static_cast<TiXmlNode*>(nullptr), "X"), nullptr);
    EXPECT_FALSE(xml.AddComment(static_cast<TiXmlNode*>(nullptr), "c"));
}

}  // namespace
