// nr_xml_depth.h: how deep a text nests its elements, found without
// parsing it.
//
// TinyXML reads an element's content by calling itself for each child
// element (and frees, copies and prints trees the same way), so a text
// nested deeply enough runs it off the end of its stack: 100 000 levels of
// "<a>" crash any reader. Every parse of outside bytes therefore asks
// nrXmlNestingExceeds first and refuses a text that nests deeper than
// kXmlMaxDepth, before the parser sees it.
//
// The scan steps over the text the way TinyXML's parser does: the same
// node kinds recognised at the same bytes (a declaration opened by "<?xml"
// in any case, whose quoted values may hold '>'; comments to the first
// "-->", CDATA sections to the first "]]>"; other "<!" and "<?" nodes and
// "<" before anything but a letter or '_' as unknown nodes to the first
// '>'; start tags whose quoted attribute values may hold '>'; white space
// including the byte-order marks TinyXML skips), so that no construction
// of quotes, comments or marks can hide an element from it. It counts an
// element open from its start tag to the "</" that TinyXML takes for its
// end; where the parser would stop on an error the scan may go on, which
// costs nothing. It runs over the text once, with no recursion and no
// memory of its own.
//
// The text must be what TinyXML parses: valid UTF-8 (nrXmlDocument::Parse
// makes it so), or a text read byte by byte when `utf8` is false (TinyXML's
// legacy encoding, where byte-order marks are no white space).
//
// Everything here is inline so that the library, the adapters and the
// tests take the same code without a new export.
//
// Thread contract: none; the text belongs to the caller.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <tinyxml.h>

#include "g_xml_tags.h"

// The deepest nesting a document from outside may have. Job documents nest
// some eight levels (Job, JobDetails, details, cmdData, TaskList, Task,
// Params) and the records and configuration files fewer; a plug-in's own
// details add a few more. 256 leaves room for any such document, and is
// shallow enough that every thread's stack holds TinyXML's recursion over
// it many times (a level takes under 200 bytes of stack).
constexpr int kXmlMaxDepth = 256;

// The reason a reader gives for such a text.
inline const char* nrXmlTooDeepText()
{
    static const std::string text =
        "the document nests elements deeper than " + std::to_string(kXmlMaxDepth) + " levels";
    return text.c_str();
}

namespace nr_xml_depth_detail {

// Byte classes, in one table: white space as TinyXML's IsWhiteSpace takes
// it (isspace in the C locale), TinyXML's IsAlpha (a letter, or any byte
// from 127 on) and the bytes of a name (those, digits, '_', '-', '.', ':').
enum : unsigned char { kSpace = 1, kAlpha = 2, kName = 4 };

struct ByteClasses {
    unsigned char of[256] = {};
    constexpr ByteClasses()
    {
        for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
            of[c] = kSpace;
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 127;
            if (letter)
                of[c] = kAlpha | kName;
            if ((c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':')
                of[c] = kName;
        }
    }
};

inline constexpr ByteClasses kClasses{};

inline bool IsSpace(char c)
{
    return (kClasses.of[static_cast<unsigned char>(c)] & kSpace) != 0;
}

inline bool IsAlpha(char c)
{
    return (kClasses.of[static_cast<unsigned char>(c)] & kAlpha) != 0;
}

inline bool IsNameChar(char c)
{
    return (kClasses.of[static_cast<unsigned char>(c)] & kName) != 0;
}

inline bool Starts(const char* p, const char* end, const char* what)
{
    const size_t n = std::strlen(what);
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, what, n) == 0;
}

inline bool StartsNoCase(const char* p, const char* end, const char* what)
{
    const size_t n = std::strlen(what);
    if (static_cast<size_t>(end - p) < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(p[i])) != std::tolower(static_cast<unsigned char>(what[i])))
            return false;
    return true;
}

// TinyXML's SkipWhiteSpace: white space and, in UTF-8, the three byte
// sequences EF BB BF, EF BF BE and EF BF BF.
inline const char* SkipSpace(const char* p, const char* end, bool utf8)
{
    while (p < end) {
        if (utf8 && end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xEF) {
            const unsigned char b1 = static_cast<unsigned char>(p[1]);
            const unsigned char b2 = static_cast<unsigned char>(p[2]);
            if ((b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF))) {
                p += 3;
                continue;
            }
        }
        if (!IsSpace(*p))
            break;
        ++p;
    }
    return p;
}

// Past the first `what` at or after p; `end` when there is none.
inline const char* Past(const char* p, const char* end, const char* what)
{
    const size_t n = std::strlen(what);
    for (; static_cast<size_t>(end - p) >= n; ++p) {
        p = static_cast<const char*>(std::memchr(p, what[0], static_cast<size_t>(end - p)));
        if (p == nullptr || static_cast<size_t>(end - p) < n)
            return end;
        if (std::memcmp(p, what, n) == 0)
            return p + n;
    }
    return end;
}

inline const char* PastChar(const char* p, const char* end, char c)
{
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    return found ? static_cast<const char*>(found) + 1 : end;
}

// TinyXML's attribute: name, '=', a quoted value (to the same quote) or an
// unquoted one (to white space, '/' or '>'). Null where the parser fails.
inline const char* Attribute(const char* p, const char* end, bool utf8)
{
    p = SkipSpace(p, end, utf8);
    if (p >= end || !(IsAlpha(*p) || *p == '_'))
        return nullptr;
    while (p < end && IsNameChar(*p))
        ++p;
    p = SkipSpace(p, end, utf8);
    if (p >= end || *p != '=')
        return nullptr;
    p = SkipSpace(p + 1, end, utf8);
    if (p >= end)
        return nullptr;
    if (*p == '"' || *p == '\'') {
        const char* close = static_cast<const char*>(std::memchr(p + 1, *p, static_cast<size_t>(end - p - 1)));
        return close ? close + 1 : nullptr;
    }
    while (p < end && !IsSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '"' || *p == '\'')
            return nullptr;
        ++p;
    }
    return p;
}

// TinyXML's declaration, from just after "<?xml": values of "version",
// "encoding" and "standalone" read as attributes, anything else stepped
// over to white space or '>', ended by a '>'. Null where the parser fails.
inline const char* Declaration(const char* p, const char* end, bool utf8)
{
    while (p < end) {
        if (*p == '>')
            return p + 1;
        p = SkipSpace(p, end, utf8);
        if (p >= end)
            return nullptr;
        if (StartsNoCase(p, end, "version") || StartsNoCase(p, end, "encoding") ||
            StartsNoCase(p, end, "standalone")) {
            p = Attribute(p, end, utf8);
            if (p == nullptr)
                return nullptr;
        } else {
            while (p < end && *p != '>' && !IsSpace(*p))
                ++p;
        }
    }
    return nullptr;
}

}  // namespace nr_xml_depth_detail

namespace nr_xml_depth_detail {

// One walk over the text as TinyXML reads it: true when it opens elements
// more than `depthLimit` deep, or makes more than `nodeLimit` nodes
// (elements, attributes, texts, comments, declarations and unknown nodes;
// a text is counted for each stretch between two nodes that holds more
// than white space, as TinyXML makes one), `tooMany` telling which.
// `counted`, when given, receives the nodes counted where the walk stopped.
inline bool ScanExceeds(const char* text, size_t size, int depthLimit, size_t nodeLimit, bool utf8, bool& tooMany,
                        size_t* counted = nullptr)
{
    namespace d = nr_xml_depth_detail;
    tooMany = false;
    const char* p = text;
    const char* const end = text + size;
    int depth = 0;
    size_t scratch = 0;
    size_t& nodes = counted != nullptr ? *counted : scratch;
    nodes = 0;
    const auto count = [&](size_t n) {
        nodes += n;
        tooMany = nodes > nodeLimit;
        return tooMany;
    };
    while (p < end) {
        const char* const from = p;
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (p == nullptr)
            p = end;
        if (d::SkipSpace(from, p, utf8) < p && count(1))
            return true;
        if (p == end)
            return false;
        if (count(1))
            return true;
        const char next = p + 1 < end ? p[1] : '\0';
        if (next == '?' && d::StartsNoCase(p, end, "<?xml")) {
            p = d::Declaration(p + 5, end, utf8);
        } else if (next == '!' && d::Starts(p, end, "<!--")) {
            p = d::Past(p + 4, end, "-->");
        } else if (next == '!' && d::Starts(p, end, "<![CDATA[")) {
            p = d::Past(p + 9, end, "]]>");
        } else if (depth > 0 && next == '/') {
            // The end of the open element: its name, white space and '>'
            // (a wrong name stops the parser).
            --nodes;   // no node of its own
            --depth;
            p += 2;
            while (p < end && d::IsNameChar(*p))
                ++p;
            p = d::SkipSpace(p, end, utf8);
            if (p >= end || *p != '>')
                return false;
            ++p;
        } else if (d::IsAlpha(next) || next == '_') {
            // A start tag: the name, then attributes to "/>" or '>'.
            p += 1;
            while (p < end && d::IsNameChar(*p))
                ++p;
            for (;;) {
                p = d::SkipSpace(p, end, utf8);
                if (p >= end)
                    return false;
                if (*p == '/') {
                    if (p + 1 >= end || p[1] != '>')
                        return false;
                    p += 2;
                    break;
                }
                if (*p == '>') {
                    if (++depth > depthLimit)
                        return true;
                    ++p;
                    break;
                }
                p = d::Attribute(p, end, utf8);
                if (p == nullptr)
                    return false;
                if (count(1))
                    return true;
            }
        } else {
            p = d::PastChar(p + 1, end, '>');   // an unknown node
        }
        if (p == nullptr)
            return false;
    }
    return false;
}

}  // namespace nr_xml_depth_detail

// True when the text opens elements more than `limit` deep as TinyXML
// reads it; false for any shallower text, well-formed or not.
inline bool nrXmlNestingExceeds(const char* text, size_t size, int limit = kXmlMaxDepth, bool utf8 = true)
{
    bool tooMany = false;
    return nr_xml_depth_detail::ScanExceeds(text, size, limit, static_cast<size_t>(-1), utf8, tooMany);
}

// The same walk with a bound on the tree it would build: Deep when the
// text nests deeper than `depthLimit`, Large when it makes more than
// `nodeLimit` nodes (see ScanExceeds), Fits otherwise. It costs one pass
// over the text and no memory, so a text is measured before a node of it
// is made.
enum class nrXmlShape { Fits, Deep, Large };

// `nodes`, when given, receives the nodes the tree would hold (as far as
// the walk went).
inline nrXmlShape nrXmlMeasure(const char* text, size_t size, int depthLimit, size_t nodeLimit, bool utf8 = true,
                               size_t* nodes = nullptr)
{
    bool tooMany = false;
    if (!nr_xml_depth_detail::ScanExceeds(text, size, depthLimit, nodeLimit, utf8, tooMany, nodes))
        return nrXmlShape::Fits;
    return tooMany ? nrXmlShape::Large : nrXmlShape::Deep;
}

// True when every byte from 0xC0 to 0xF7 is followed by the continuation
// bytes (0x80 to 0xBF) of its character and no byte is zero: the bytes the
// tag walk takes (g_xml_tags.h). TinyXML reading UTF-8 takes a lead byte's
// whole length whatever follows, so in a text where this does not hold it
// can step over a '<' that the scan counts, or past the end.
inline bool nrXmlLeadBytesWhole(const char* text, size_t size)
{
    size_t checked = 0;
    return g_xml_tags_detail::PlainBytes(text, size, checked, size);
}

// For readers of outside XML that use a TinyXML document of their own
// rather than nrXml (the CGI programs, the web monitor): the text parsed
// as UTF-8 when its characters are whole, byte by byte otherwise, after the
// scan above; a text nested deeper than `limit` is a parse error and is
// never parsed. True when it parsed.
inline bool nrXmlParseBounded(TiXmlDocument& document, const std::string& text, int limit = kXmlMaxDepth)
{
    document.Clear();
    document.ClearError();
    const std::string whole(text.c_str());   // TinyXML reads to the first zero byte
    const bool utf8 = nrXmlLeadBytesWhole(whole.data(), whole.size());
    if (nrXmlNestingExceeds(whole.data(), whole.size(), limit, utf8)) {
        document.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    document.Parse(whole.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
    return !document.Error();
}

// The same for a file, read whole; false when it cannot be read.
inline bool nrXmlLoadFileBounded(TiXmlDocument& document, const char* path, int limit = kXmlMaxDepth)
{
    std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr)
        return false;
    std::string text;
    char piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, file)) > 0)
        text.append(piece, n);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed && nrXmlParseBounded(document, text, limit);
}
