// The streaming XML writer's layout, byte for byte: late ">", one element per
// line, tabs per level, mixed content, escaping; and its two checks, which
// hold in every build.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>

#include "CoXmlWriter.h"

TEST(CoXmlWriterTest, Layouts)
{
    // A closed element ends its line, and a start tag begins a new line only if the last one has
    // not just been ended by an end tag. The very first tag therefore follows a line break.
    struct Case {
        const char* name;
        std::function<void(CoXmlWriter&)> write;
        const char* expected;
    } cases[] = {
        {"text element",
         [](CoXmlWriter& w) {
             w.openElement("error");
             w.addText("boom", true);
             w.close();
         },
         "\n<error>boom</error>\n"},
        {"closed after attributes",
         [](CoXmlWriter& w) {
             w.openElement("node");
             w.addAttrib("a", "1", false);
             // A null value is written as an empty attribute and is not left out.
             w.addAttrib("b", nullptr, true);
             w.close();
         },
         "\n<node a=\"1\" b=\"\"></node>\n"},
        {"nested",
         [](CoXmlWriter& w) {
             // The end tag of node follows its start tag directly, but that of response stands on
             // a line of its own because a child came before it.
             w.openElement("response");
             w.openElement("node");
             w.addAttrib("host", "h", true);
             w.close();
             w.close();
         },
         "\n<response>\n\t<node host=\"h\"></node>\n</response>\n"},
        {"null text writes only the >",
         [](CoXmlWriter& w) {
             w.openElement("e");
             w.addText(nullptr, true);
             w.addText("a", false);
             w.addText("b", false);
             w.close();
         },
         "\n<e>ab</e>\n"},
        {"start tag after text",
         [](CoXmlWriter& w) {
             // Text does not keep the child on its line: a line break and the tabs of the child's
             // level come first.
             w.openElement("p");
             w.addText("t", false);
             w.openElement("c");
             w.close();
             w.close();
         },
         "\n<p>t\n\t<c></c>\n</p>\n"},
        {"text after a child, then a start tag on the same line",
         [](CoXmlWriter& w) {
             // After the end of c the line is already new, so "t" starts it. The start tag of d
             // then adds its tab but no line break.
             w.openElement("p");
             w.openElement("c");
             w.close();
             w.addText("t", false);
             w.openElement("d");
             w.close();
             w.addText("u", false);
             w.close();
         },
         "\n<p>\n\t<c></c>\nt\t<d></d>\nu</p>\n"},
        {"end tag after text after a child, one level down",
         [](CoXmlWriter& w) {
             // The end tag of p gets the tab of its level even after the text. In the case before,
             // p stands at level 0, where no tab would show.
             w.openElement("r");
             w.openElement("p");
             w.openElement("c");
             w.close();
             w.addText("t", false);
             w.close();
             w.close();
         },
         "\n<r>\n\t<p>\n\t\t<c></c>\nt\t</p>\n</r>\n"},
        {"escaping",
         [](CoXmlWriter& w) {
             // The last argument chooses escaping: "raw" passes "<&" through unchanged. A line
             // break in escaped text stays a line break.
             w.openElement("e");
             w.addAttrib("v", "<a & \"b\" 'c'>", true);
             w.addAttrib("raw", "<&", false);
             w.addText("x<y>&\"'\n", true);
             w.close();
         },
         "\n<e v=\"&lt;a &amp; &quot;b&quot; &apos;c&apos;&gt;\" raw=\"<&\">x&lt;y&gt;&amp;&quot;&apos;\n</e>\n"},
        {"names as given",
         [](CoXmlWriter& w) {
             w.openElement("a b<");
             w.addAttrib("x y", "1", true);
             w.close();
         },
         "\n<a b< x y=\"1\"></a b<>\n"},
        {"two writers one after the other",
         [](CoXmlWriter& w) {
             // A single writer writes both elements here. It accepts a second outermost element
             // once the first is closed, and no empty line comes between them.
             w.openElement("n");
             w.close();
             w.openElement("n");
             w.close();
         },
         "\n<n></n>\n<n></n>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream and writer for each case start again at level 0, so no case depends on the
        // one before.
        std::ostringstream out;
        CoXmlWriter writer(out);
        c.write(writer);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(CoXmlWriterTest, MisuseIsRefusedInEveryBuild)
{
    std::ostringstream out;
    CoXmlWriter writer(out);
    EXPECT_THROW(writer.close(), std::logic_error);
    // No element is open yet, so there is no start tag that could take the attribute.
    EXPECT_THROW(writer.addAttrib("a", "1", true), std::logic_error);
    writer.openElement("e");
    writer.addText("t", false);
    // The text has already written the ">" of the start tag, so an attribute would land in the
    // content.
    EXPECT_THROW(writer.addAttrib("a", "1", true), std::logic_error);
    writer.close();
    EXPECT_THROW(writer.close(), std::logic_error);
    // The refused calls have left no bytes behind, and the writer went on working after them.
    EXPECT_EQ(out.str(), "\n<e>t</e>\n");
}
