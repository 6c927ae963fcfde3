// Escaping, state names and the time and duration texts of the outbound
// metadata streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "g_time.h"
#include "nr_server.h"
#include "nr_vennicFormats.h"
#include "nr_vennicWriters.h"
#include "nr_vennicXmlWriter.h"

namespace {

// Where a value is written decides its escaping: a double quote would end an attribute, but is
// plain text inside an element.
enum class EscapeSet { Element, Attribute };

// The value as the writer puts it into an element or an attribute.
std::string escaped(const char* value, EscapeSet set)
{
    // A new writer for each value means its text holds nothing else, which the fixed offsets below
    // rely on.
    nrVennic::xmlWriter writer;
    if (set == EscapeSet::Element) {
        writer.addElement("e", value, true);
        const std::string& t = writer.str();
        // Three characters go from the front and five from the back. An empty value gives eight
        // characters in all, which leaves an empty string.
        return t.substr(3, t.size() - 3 - 5);  // "<e>" ... "</e>\n"
    }
    // The start tag is left open for attributes, so no ">" has been written yet when the text is
    // read, and only the closing quote has to be cut from the end.
    writer.openElement("e", true, false);
    writer.addAttribute("a", value, true);
    const std::string& t = writer.str();
    return t.substr(6, t.size() - 6 - 1);  // "<e a=\"" ... "\""
}

TEST(StreamFormats, EscapingSets)
{
    // Only the double quote differs between the two columns. An apostrophe is left alone in both,
    // text that is already escaped is escaped again, and UTF-8 bytes, tabs and line breaks pass
    // through.
    struct Case {
        const char* value;
        const char* element;
        const char* attribute;
    } const cases[] = {
        {"<&\"'", "&lt;&amp;\"'", "&lt;&amp;&quot;'"},
        {"plain text", "plain text", "plain text"},
        {"", "", ""},
        {"a<b>c", "a&lt;b&gt;c", "a&lt;b&gt;c"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        {"\"><script>", "\"&gt;&lt;script&gt;", "&quot;&gt;&lt;script&gt;"},
        {"trailing&", "trailing&amp;", "trailing&amp;"},
        {"caf\xc3\xa9\t\n", "caf\xc3\xa9\t\n", "caf\xc3\xa9\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(escaped(c.value, EscapeSet::Element), c.element);
        EXPECT_EQ(escaped(c.value, EscapeSet::Attribute), c.attribute);
    }
    nrVennic::xmlWriter verbatim;
    verbatim.addElement("e", "<b>&\"", false);
    EXPECT_EQ(verbatim.str(), "<e><b>&\"</e>\n") << "without the flag the value is copied";
}

TEST(StreamFormats, StateNames)
{
    const char* const jobs[] = {"complete", "waiting", "active", "suspended", "idle", "failed", "unknown"};
    const char* const servers[] = {"absent", "idle", "active", "error", "suspended", "unknown"};
    const char* const tasks[] = {"waiting", "active", "complete", "error", ""};
    // The last code in each of these loops lies past the named states and checks the fallback:
    // "unknown" for jobs and servers, an empty string for tasks.
    for (unsigned short code = 0; code < 7; ++code)
        EXPECT_STREQ(nrVennic::jobStateName(code), jobs[code]) << code;
    for (unsigned short code = 0; code < 6; ++code)
        EXPECT_STREQ(nrVennic::serverStateName(code), servers[code]) << code;
    for (int code = 0; code < 5; ++code)
        EXPECT_STREQ(nrVennic::taskStateStr(code), tasks[code]) << code;
    EXPECT_STREQ(nrVennic::jobStateName(0xFFFF), "unknown");
    nrCServer server;
    server.Server()->CurStatus = 3;
    EXPECT_STREQ(nrVennic::serverStateStr(server), "error");
    EXPECT_STREQ(nrVennic::serverStateName(0xFFFFFFFFu), "unknown");
    EXPECT_STREQ(nrVennic::taskStateStr(-1), "");

    // Codes 1 and 2 share one text, as do 3 and 4, so the code cannot be recovered from the name.
    const char* const completion[] = {"leave", "delete", "delete", "archive", "archive", "default"};
    for (uint32_t code = 0; code < 6; ++code)
        EXPECT_STREQ(nrVennic::onJobCompletionStr(code), completion[code]) << code;
    EXPECT_STREQ(nrVennic::onJobCompletionStr(0xFFFFFFFFu), "default");
}

TEST(StreamFormats, TimeTexts)
{
    // The third field, 6, does not show up in the texts below; the day is the fourth field, 5.
    tag_GTIME t{2026, 3, 6, 5, 14, 7, 9, 45};
    char buf[256];
    EXPECT_STREQ(nrVennic::formatGTime(&t, buf, sizeof buf), "2026-03-05 14:07:09");
    // Eleven bytes hold the ten characters of the date and the terminating null.
    EXPECT_STREQ(nrVennic::formatGTime(&t, buf, 11), "2026-03-05") << "cut to the buffer";
    EXPECT_STREQ(nrVennic::formatGTime(nullptr, buf, sizeof buf), "");
    char text[nrVennic::kTaskTimeTextSize];
    EXPECT_STREQ(nrVennic::formatTaskStartTime(t, text), "2026-03-05 14:07:09.045");
    tag_GTIME zero{};
    EXPECT_STREQ(nrVennic::formatTaskStartTime(zero, text), "0000-00-00 00:00:00.000");
    // The longest possible text: seven printed fields of ten digits and six separators make 76
    // characters, which must fit kTaskTimeTextSize with the terminating null.
    tag_GTIME widest{0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_STREQ(nrVennic::formatTaskStartTime(widest, text),
                 "4294967295-4294967295-4294967295 4294967295:4294967295:4294967295.4294967295");

    // 3723004 ms is 3600000 + 120000 + 3000 + 4, so 01:02:03.004. Hours do not wrap into days and
    // grow past two digits, up to 596 for the largest int32_t.
    struct Case {
        int32_t ms;
        const char* text;
    } const durations[] = {
        {0, "00:00:00.000"},
        {3723004, "01:02:03.004"},
        {360000000, "100:00:00.000"},
        {59999, "00:00:59.999"},
        {2147483647, "596:31:23.647"},
    };
    for (const Case& c : durations)
        EXPECT_STREQ(nrVennic::formatElapsed(c.ms, text), c.text) << c.ms;
}

TEST(StreamFormats, WriterShapesAndSharedValues)
{
    nrVennic::xmlWriter plain;
    // The last flag puts a line break after the start tag, as info has it and server does not. End
    // tags are followed by one in either case.
    plain.openElement("info", false, true);
    plain.openElement("server", true, false);
    plain.addElement("name", "s", false);
    plain.closeElement("server");
    plain.openElement("job", true, false);
    plain.addAttributeInt("id", 7);
    // An element without content is still written as a start and an end tag, not in the short
    // form.
    plain.closeElement("job");
    plain.addElementInt("n", -1);
    plain.closeElement("info");
    EXPECT_EQ(plain.str(), "<info>\n<server><name>s</name>\n</server>\n<job id=\"7\"></job>\n<n>-1</n>\n</info>\n");

    // The shared values take the writer's own form.
    nrVennic::xmlAttribWriter attributes;
    attributes.openElement("job", true, false);
    // The largest 32-bit value shows that the number is written unsigned and does not turn into
    // -1.
    nrVennic::addUnsigned(attributes, "max", 4294967295u);
    tag_GTIME submitted{2026, 12, 1, 14, 8, 0, 0, 0};
    tag_GTIME old{1900, 1, 0, 1, 0, 0, 0, 0};
    tag_GTIME ended{2026, 12, 1, 14, 9, 15, 0, 500};
    nrVennic::addTimes(attributes, &submitted, nullptr, &ended);
    // A start time in the year 1900 adds nothing to the output, like a null pointer or the
    // all-zero time below.
    nrVennic::addTimes(attributes, nullptr, &old, nullptr);
    tag_GTIME zero{};
    nrVennic::addTimes(attributes, &zero, nullptr, nullptr);
    attributes.closeElement("job");
    // The expected seconds come from the library's own conversion, so the test pins where the
    // value goes and not the number itself.
    const std::string sub = std::to_string(gGTIME2Seconds(&submitted));
    const std::string end = std::to_string(gGTIME2Seconds(&ended));
    EXPECT_EQ(attributes.str(), "<job max=\"4294967295\" submittedTimeSec=\"" + sub +
                                    "\" submittedTime=\"2026-12-14 08:00:00\" endTimeSec=\"" + end +
                                    "\" endTime=\"2026-12-14 09:15:00\"></job>\n");

    nrVennic::xmlTagWriter elements;
    // The same helper with the other writer gives one element per value, each on its own line,
    // where the attribute writer kept them inside the job tag.
    nrVennic::addTimes(elements, nullptr, &submitted, nullptr);
    EXPECT_EQ(elements.str(), "<startTimeSec>" + sub + "</startTimeSec>\n<startTime>2026-12-14 08:00:00</startTime>\n");
}

}  // namespace
