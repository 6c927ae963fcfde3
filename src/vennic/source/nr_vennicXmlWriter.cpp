/*
 * Builds XML text by plain appends to one string. Start tags, attributes, element values and end
 * tags each append their piece, and the flag tagOpen_ tells whether a start tag still lacks its
 * closing bracket. Opening or closing an element settles that flag first, so attributes have to be
 * added right after an open with keepOpen. Names and nesting are taken as the caller gives them.
 */
#include "nr_vennicXmlWriter.h"

#include <cassert>
#include <cstdio>
#include <cstring>

namespace nrVennic {
namespace {

// Appends the value with each character of `set` replaced by its reference.
void appendEscaped(std::string& out, const char* value, const char* set)
{
    // Each source character is looked at once, so an ampersand just written is not escaped again:
    // a&b becomes a&amp;b.
    for (const char* p = value; *p;) {
        std::size_t run = std::strcspn(p, set);
        out.append(p, run);
        p += run;
        if (!*p)
            break;
        switch (*p) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        default: out += *p; break;
        }
        ++p;
    }
}

}  // namespace

void xmlWriter::add(const char*, const char*, bool)
{
    assert(false && "xmlWriter::add on a plain writer");
}

void xmlWriter::openElement(const char* name, bool keepOpen, bool lineBreak)
{
    if (tagOpen_) {
        text_ += '>';
        tagOpen_ = false;
    }
    text_ += '<';
    text_ += name;
    // The early return leaves lineBreak without effect when keepOpen is set.
    if (keepOpen) {
        tagOpen_ = true;
        return;
    }
    text_ += '>';
    if (lineBreak)
        text_ += '\n';
}

void xmlWriter::closeElement(const char* name)
{
    if (tagOpen_) {
        text_ += '>';
        tagOpen_ = false;
    }
    text_ += "</";
    text_ += name;
    text_ += ">\n";
}

void xmlWriter::addAttribute(const char* name, const char* value, bool escape)
{
    text_ += ' ';
    text_ += name;
    text_ += "=\"";
    if (escape)
        appendEscaped(text_, value, "\"<>&");
    else
        text_ += value;
    text_ += '"';
}

void xmlWriter::addAttributeInt(const char* name, int value)
{
    // Room for the longest 32-bit value, -2147483648: 11 characters and the terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    addAttribute(name, buffer, false);
}

void xmlWriter::addElement(const char* name, const char* value, bool escape)
{
    openElement(name, false, false);
    if (escape)
        appendEscaped(text_, value, "<>&");
    else
        text_ += value;
    closeElement(name);
}

void xmlWriter::addElementInt(const char* name, int value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    addElement(name, buffer, false);
}

const char* jobStateName(unsigned short state)
{
    static const char* const names[] = {"complete", "waiting", "active", "suspended", "idle", "failed"};
    // Six names, so 5 gives "failed" and 6 gives "unknown"; the type is unsigned, so one bound is
    // enough.
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

}  // namespace nrVennic
