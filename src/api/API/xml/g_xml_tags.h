// g_xml_tags.h: the tags of a large XML text, in order, without parsing it.
//
// gWalkXmlTags steps from tag to tag and tells a visitor of each start and
// end tag where it lies and how deep it is; it builds nothing. Readers of
// files too large to parse whole use it to find the parts they need (the
// adapter's task index, the server's job reception) and parse those only.
//
// A walk and the parser must see the same elements, or the part a reader
// cuts out is not the part the parser would have given it. So the walk
// takes apart only the plain form that the job files are written in:
//   - start tags whose name begins with a letter, '_' or a byte from 0x7F
//     on and goes on with those, digits, '-', '.' and ':', followed by
//     white space, "/>" or ">", and attribute values in quotes, no two
//     attributes of a tag of the same name;
//   - in texts and attribute values, a '&' only as one of the five named
//     references ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;") or as a
//     character reference ("&#" digits ";" or "&#x" hexadecimal digits
//     ";", at most seven of them) of a character XML allows: what the
//     library's writer puts there. The parser refuses a broken reference
//     and reads an unknown one as text, so the walk declines both;
//   - end tags "</name>" (white space allowed before the ">");
//   - comments, from "<!--" to the first "-->" after those four bytes;
//   - CDATA sections, to the first "]]>";
//   - one XML declaration as the text's first markup, of version, encoding
//     and standalone values made of letters, digits, '.', '_' and '-';
//   - text holding no zero byte and no byte that a multi-byte character
//     would take along (each lead byte from 0xC0 to 0xF7 is followed by
//     as many bytes from 0x80 to 0xBF as its character needs).
// On anything else (another "<!" or "<?" node, a tag the parser keeps as
// an unknown node, a tag, comment or section left open, an end tag that
// does not match the open element) it declines with false, so that the
// caller reads the text with the parser instead.
//
// Everything here is inline: the library, the adapter and the tests take
// the same code without a new export.
//
// Thread contract: none of its own; the text and the visitor belong to the
// calling thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

// What a visitor answers for each tag: go on, the walk is done (true), or
// the text is not what the visitor reads (false).
enum class gXmlStep { Go, Done, Fail };

namespace g_xml_tags_detail {

inline bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

inline bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool IsNameStart(char c)
{
    return IsLetter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x7F;
}

inline bool IsNameChar(char c)
{
    return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.' || c == ':';
}

inline bool StartsWith(const char* text, size_t size, size_t at, const char* what)
{
    const size_t n = std::strlen(what);
    return at + n <= size && std::memcmp(text + at, what, n) == 0;
}

// Moves `at` past the first `end` that begins `from` bytes after `at`.
inline bool SkipPast(const char* text, size_t size, size_t& at, size_t from, const char* end)
{
    const std::string_view rest(text + at, size - at);
    const size_t found = rest.find(end, from);
    if (found == std::string_view::npos)
        return false;
    at += found + std::strlen(end);
    return true;
}

// The bytes [from, to) hold no zero byte and every multi-byte lead byte
// has its continuation bytes (which may run past `to`). `checked` becomes
// the offset where the next check starts.
inline bool PlainBytes(const char* text, size_t size, size_t& checked, size_t to)
{
    size_t i = checked;
    while (i < to) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return false;
        if (c < 0xC0 || c > 0xF7) {
            ++i;
            continue;
        }
        const size_t more = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (i + more >= size)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    checked = i;
    return true;
}

// The length of the reference of the plain form at `at` (a '&') before
// `to`; 0 when there is none.
inline size_t ReferenceLength(const char* text, size_t at, size_t to)
{
    const char next = at + 1 < to ? text[at + 1] : '\0';
    if (next != '#') {
        const char* named = next == 'a'   ? (at + 2 < to && text[at + 2] == 'm' ? "&amp;" : "&apos;")
                            : next == 'l' ? "&lt;"
                            : next == 'g' ? "&gt;"
                            : next == 'q' ? "&quot;"
                                          : nullptr;
        return named && StartsWith(text, to, at, named) ? std::strlen(named) : 0;
    }
    size_t i = at + 2;
    const bool hex = i < to && text[i] == 'x';   // the parser knows no "&#X"
    if (hex)
        ++i;
    unsigned long value = 0;
    size_t digits = 0;
    for (; i < to && digits <= 7; ++i, ++digits) {
        const char c = text[i];
        int digit = -1;
        if (IsDigit(c))
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
    }
    if (digits == 0 || digits > 7 || i >= to || text[i] != ';')
        return 0;
    const bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                         (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
    return allowed ? i + 1 - at : 0;
}

// Every '&' in the text [from, to) (a text or an attribute value) begins a
// reference of the plain form.
inline bool PlainReferences(const char* text, size_t from, size_t to)
{
    while (from < to) {
        const void* amp = std::memchr(text + from, '&', to - from);
        if (!amp)
            return true;
        const size_t at = static_cast<size_t>(static_cast<const char*>(amp) - text);
        const size_t length = ReferenceLength(text, at, to);
        if (length == 0)
            return false;
        from = at + length;
    }
    return true;
}

// No two of the names are the same.
inline bool DistinctNames(std::vector<std::string_view>& names)
{
    if (names.size() < 2)
        return true;
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// A name of the plain form at `from`; empty when there is none.
inline std::string_view NameAt(const char* text, size_t size, size_t from)
{
    if (from >= size || !IsNameStart(text[from]))
        return {};
    size_t end = from + 1;
    while (end < size && IsNameChar(text[end]))
        ++end;
    return std::string_view(text + from, end - from);
}

inline size_t SkipSpace(const char* text, size_t size, size_t at)
{
    while (at < size && IsSpace(text[at]))
        ++at;
    return at;
}

// The rest of a start tag after its name: attributes `name = "value"` or
// `name = 'value'`, each after white space, of names not used before in
// the tag and values of plain references, then "/>" or ">". `after` is the
// offset past the ">", `empty` tells a "/>" ending. `names` is room for
// the attribute names.
inline bool StartTagEnd(const char* text, size_t size, size_t at, size_t& after, bool& empty,
                        std::vector<std::string_view>& names)
{
    names.clear();
    for (;;) {
        const size_t spaced = SkipSpace(text, size, at);
        if (spaced >= size)
            return false;
        if (text[spaced] == '>' || text[spaced] == '/') {
            empty = text[spaced] == '/';
            const size_t close = spaced + (empty ? 1 : 0);
            if (close >= size || text[close] != '>')
                return false;
            after = close + 1;
            return DistinctNames(names);
        }
        if (spaced == at)
            return false;   // an attribute needs white space before it
        const std::string_view name = NameAt(text, size, spaced);
        if (name.empty())
            return false;
        size_t i = SkipSpace(text, size, spaced + name.size());
        if (i >= size || text[i] != '=')
            return false;
        i = SkipSpace(text, size, i + 1);
        if (i >= size || (text[i] != '"' && text[i] != '\''))
            return false;
        const void* close = std::memchr(text + i + 1, text[i], size - i - 1);
        if (!close)
            return false;
        at = static_cast<size_t>(static_cast<const char*>(close) - text) + 1;
        if (!PlainReferences(text, i + 1, at - 1))
            return false;
        names.push_back(name);
    }
}

// The XML declaration at `at` in the plain form; `after` is the offset past
// its "?>".
inline bool DeclarationEnd(const char* text, size_t size, size_t at, size_t& after)
{
    size_t i = at + 5;   // "<?xml"
    for (;;) {
        const size_t spaced = SkipSpace(text, size, i);
        if (StartsWith(text, size, spaced, "?>")) {
            after = spaced + 2;
            return true;
        }
        if (spaced == i)
            return false;
        size_t end = spaced;
        while (end < size && IsLetter(text[end]))
            ++end;
        const std::string_view name(text + spaced, end - spaced);
        if (name != "version" && name != "encoding" && name != "standalone")
            return false;
        i = SkipSpace(text, size, end);
        if (i >= size || text[i] != '=')
            return false;
        i = SkipSpace(text, size, i + 1);
        if (i >= size || (text[i] != '"' && text[i] != '\''))
            return false;
        const char quote = text[i++];
        while (i < size && (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == '.' || text[i] == '_' ||
                            text[i] == '-'))
            ++i;
        if (i >= size || text[i] != quote)
            return false;
        ++i;
    }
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
// what is not of the plain form above.
template <class Visitor>
bool gWalkXmlTags(const char* text, size_t size, Visitor& visitor)
{
    namespace d = g_xml_tags_detail;
    std::vector<std::string_view> open;
    std::vector<std::string_view> names;
    size_t at = 0;
    size_t checked = 0;
    bool markupSeen = false;
    while (at < size) {
        const void* lt = std::memchr(text + at, '<', size - at);
        if (!lt)
            return false;
        const size_t textFrom = at;
        at = static_cast<size_t>(static_cast<const char*>(lt) - text);
        if (!d::PlainReferences(text, textFrom, at))
            return false;
        const bool first = !markupSeen;
        markupSeen = true;
        size_t after = at;
        if (d::StartsWith(text, size, at, "<!--")) {
            if (!d::SkipPast(text, size, after, 4, "-->") || !d::PlainBytes(text, size, checked, after))
                return false;
            at = after;
            continue;
        }
        if (d::StartsWith(text, size, at, "<![CDATA[")) {
            if (!d::SkipPast(text, size, after, 9, "]]>") || !d::PlainBytes(text, size, checked, after))
                return false;
            at = after;
            continue;
        }
        if (first && d::StartsWith(text, size, at, "<?xml")) {
            if (!d::DeclarationEnd(text, size, at, after) || !d::PlainBytes(text, size, checked, after))
                return false;
            at = after;
            continue;
        }
        const bool closing = d::StartsWith(text, size, at, "</");
        const size_t nameFrom = at + (closing ? 2 : 1);
        const std::string_view name = d::NameAt(text, size, nameFrom);
        if (name.empty())
            return false;   // "<!", "<?" and the parser's unknown nodes
        bool empty = false;
        if (closing) {
            after = d::SkipSpace(text, size, nameFrom + name.size());
            if (after >= size || text[after] != '>')
                return false;
            ++after;
        } else if (!d::StartTagEnd(text, size, nameFrom + name.size(), after, empty, names)) {
            return false;
        }
        if (!d::PlainBytes(text, size, checked, after))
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
