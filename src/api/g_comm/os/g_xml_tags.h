// g_xml_tags.h: the tags of a large XML text, in order, without parsing it.
//
// gWalkXmlTags steps from tag to tag and tells a visitor of each start and
// end tag where it lies and how deep it is; it builds nothing. Readers of
// files too large to parse whole use it to find the parts they need (the
// adapter's task index, the server's job reception) and parse those only.
// It steps over comments, CDATA sections and processing instructions, and
// minds quoted attribute values; it stops with false at what it does not
// take apart (a "<!" declaration, a tag or comment left open, an end tag
// that does not match the open element), so that the caller can fall back
// to the parser.
//
// Everything here is inline: the library, the adapter and the tests take
// the same code without a new export.
//
// Thread contract: none of its own; the text and the visitor belong to the
// calling thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

// What a visitor answers for each tag: go on, the walk is done (true), or
// the text is not what the visitor reads (false).
enum class gXmlStep { Go, Done, Fail };

namespace g_xml_tags_detail {

inline bool IsNameEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

inline bool StartsWith(const char* text, size_t size, size_t at, const char* what)
{
    const size_t n = std::strlen(what);
    return at + n <= size && std::memcmp(text + at, what, n) == 0;
}

// Moves `at` past the first `end` after the two bytes at `at`.
inline bool SkipPast(const char* text, size_t size, size_t& at, const char* end)
{
    const std::string_view rest(text + at, size - at);
    const size_t found = rest.find(end, 2);
    if (found == std::string_view::npos)
        return false;
    at += found + std::strlen(end);
    return true;
}

// Past the tag's ">", minding quoted attribute values; `empty` tells a "/>"
// ending.
inline bool TagEnd(const char* text, size_t size, size_t from, size_t& after, bool& empty)
{
    char quote = 0;
    for (size_t i = from; i < size; ++i) {
        const char c = text[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            empty = i > from && text[i - 1] == '/';
            after = i + 1;
            return true;
        }
    }
    return false;
}

inline std::string_view NameAt(const char* text, size_t size, size_t from)
{
    size_t end = from;
    while (end < size && !IsNameEnd(text[end]))
        ++end;
    return std::string_view(text + from, end - from);
}

}  // namespace g_xml_tags_detail

// Calls, in text order,
//   visitor.Open(name, depth, at, after, empty)  for a start tag, and
//   visitor.Close(name, depth, at, after)        for an end tag,
// each answering a gXmlStep. `at` is the offset of the tag's "<", `after`
// the offset just past its ">"; `depth` counts the elements open around the
// tag (for an end tag: once its element has closed, so an element's start
// and end tag have the same depth). An empty element ("<a/>") has a start
// tag only, with `empty` set. True when the visitor answered Done; false
// when it answered Fail, when the text ended first or when the walk met
// what it does not take apart.
template <class Visitor>
bool gWalkXmlTags(const char* text, size_t size, Visitor& visitor)
{
    namespace d = g_xml_tags_detail;
    std::vector<std::string_view> open;
    size_t at = 0;
    while (at < size) {
        const void* lt = std::memchr(text + at, '<', size - at);
        if (!lt)
            return false;
        at = static_cast<size_t>(static_cast<const char*>(lt) - text);
        if (d::StartsWith(text, size, at, "<!--")) {
            if (!d::SkipPast(text, size, at, "-->"))
                return false;
            continue;
        }
        if (d::StartsWith(text, size, at, "<![CDATA[")) {
            if (!d::SkipPast(text, size, at, "]]>"))
                return false;
            continue;
        }
        if (d::StartsWith(text, size, at, "<?")) {
            if (!d::SkipPast(text, size, at, "?>"))
                return false;
            continue;
        }
        if (d::StartsWith(text, size, at, "<!"))
            return false;   // a declaration of its own: left to the parser
        const bool closing = d::StartsWith(text, size, at, "</");
        const size_t nameFrom = at + (closing ? 2 : 1);
        const std::string_view name = d::NameAt(text, size, nameFrom);
        size_t after = 0;
        bool empty = false;
        if (name.empty() || !d::TagEnd(text, size, nameFrom + name.size(), after, empty))
            return false;
        gXmlStep step;
        if (closing) {
            if (open.empty() || open.back() != name)
                return false;
            open.pop_back();
            step = visitor.Close(name, open.size(), at, after);
        } else {
            step = visitor.Open(name, open.size(), at, after, empty);
            if (!empty)
                open.push_back(name);
        }
        if (step != gXmlStep::Go)
            return step == gXmlStep::Done;
        at = after;
    }
    return false;
}
