// The HTML escaper and the URL encoder every page uses.
#include "html_text.h"

#include <string>

#include <gtest/gtest.h>

#include "cgi_input.h"

namespace {

TEST(HtmlTextTest, EscapesMarkupAndEverythingOutsideAscii)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain job 1", "plain job 1"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a\"b&c", "a&quot;b&amp;c"},
        {"&amp;", "&amp;amp;"},
        {"line\r\nnext\ttab", "line\r\nnext\ttab"},
        {"caf\xC3\xA9", "caf&#233;"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "&#26085;&#26412;"},
        {"\xF0\x9F\x98\x80", "&#128512;"},
        // Invalid UTF-8: a lone continuation byte, an overlong form, a
        // surrogate, a cut sequence at the end, a Latin-1 byte.
        {"a\x80z", "a&#65533;z"},
        {"\xC0\xAF", "&#65533;&#65533;"},
        {"\xED\xA0\x80", "&#65533;&#65533;&#65533;"},
        {"x\xE6\x97", "x&#65533;&#65533;"},
        {"\xE9t\xE9", "&#65533;t&#65533;"},
        {"\xF4\x90\x80\x80", "&#65533;&#65533;&#65533;&#65533;"},
        // Controls have no place in a page.
        {std::string("a\0b\x1B\x7F", 5), "a&#65533;b&#65533;&#65533;"},
        {"\xC2\x85", "&#65533;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeHtml(c.in), c.out) << c.in;
    }
}

TEST(HtmlTextTest, UrlEncodingKeepsOnlyUnreservedCharacters)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b&c=d;e+f/g?h#i%j", "a%20b%26c%3Dd%3Be%2Bf%2Fg%3Fh%23i%25j"},
        {"host\r\nSet-Cookie: x", "host%0D%0ASet-Cookie%3A%20x"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeUrlComponent(c.in), c.out) << c.in;
}

TEST(HtmlTextTest, EncodedValuesComeBackThroughTheRequestReader)
{
    // A link value built by the encoder reaches the next request unchanged,
    // whatever bytes it holds (NUL aside, which ends a value).
    std::string every;
    for (int c = 1; c < 256; ++c)
        every += static_cast<char>(c);
    for (const std::string& value : {every, std::string("a:b&c=d;e f+g%41"), std::string()}) {
        RequestVariables map;
        parseUrlEncodedInput(map, "x=" + encodeUrlComponent(value) + "&MGR=" +
                                      encodeUrlComponent("host&LANG=FR"));
        EXPECT_EQ(map["x"], value);
        EXPECT_EQ(map["MGR"], "host&LANG=FR");
        EXPECT_EQ(map.count("LANG"), 0u);
    }
}

}  // namespace
