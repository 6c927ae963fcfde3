/*
 * Keeps a current node inside an XML document owned by the caller, and reads or adds child values
 * relative to it. Construction parses the text, if there is one, and starts at the document node;
 * the path methods then move the position, and the value methods work from wherever it stands.
 * Failed parses, required paths and additions throw, while optional lookups report by null or
 * false and leave the position alone.
 */
#include "nr_vennicXmlWrapper.h"

#include <cstdlib>
#include <cstring>

#include "g_util.h"
#include "nr_vennicException.h"
#include "nr_vennicMessages.h"
#include "nr_xml_depth.h"

namespace nrVennic {

std::vector<std::string> splitItems(const std::string& text)
{
    std::vector<std::string> items;
    if (text.empty())
        return items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // The rest after the last comma is always an item, so "a," gives "a" and "".
        if (comma == std::string::npos) {
            items.push_back(text.substr(start));
            return items;
        }
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

xmlWrapper::xmlWrapper(nrXml& document, const char* text) : document_(document), current_(nullptr)
{
    // With no text the document is used as it stands, which lets a wrapper be put over one that is
    // already filled.
    if (text && *text) {
        // The stream's own, lower limit (the filter evaluator walks no
        // deeper); the parse applies the library's to every text.
        if (nrXmlNestingExceeds(text, std::strlen(text), kMaxDepth))
            refuse(nrVennicMsg::XMLSyntaxErrorStr);
        if (!document_.ParseOutside(text) || document_.Error()) {
            // Beyond the bounds of documents from outside: the bound is
            // named, so that the writer knows what to change.
            if (document_.GetDocument()->TooLarge())
                throw Exception(std::string("The document is refused: ") + document_.GetDocument()->TooLargeText());
            refuse(nrVennicMsg::XMLSyntaxErrorStr);
        }
    }
    current_ = document_.Root();
}

TiXmlNode* xmlWrapper::findPath(const char* path)
{
    TiXmlNode* node = findPathIfPresent(path);
    if (!node)
        refuse(nrVennicMsg::XMLSyntaxErrorStr);
    return node;
}

TiXmlNode* xmlWrapper::findPathIfPresent(const char* path)
{
    TiXmlNode* node = document_.FindPath(path);
    // Moves only on success, so a caller can try an optional path and go on reading from the old
    // position.
    if (node)
        current_ = node;
    return node;
}

TiXmlNode* xmlWrapper::resetPath(const char* path)
{
    TiXmlNode* node = document_.ResetPath(path);
    if (!node)
        refuse(nrVennicMsg::XMLSyntaxErrorStr);
    current_ = node;
    return node;
}

void xmlWrapper::addValue(const char* name, const char* text)
{
    if (!current_ || !document_.AddValue(current_, name, text))
        refuse(nrVennicMsg::SetXMLFailedStr);
}

void xmlWrapper::addValue(const char* name, int value)
{
    if (!current_ || !document_.AddValue(current_, name, value))
        refuse(nrVennicMsg::SetXMLFailedStr);
}

// Element text as a reader takes it: white space at both ends removed and
// every run of white space inside reduced to one blank.
bool xmlWrapper::getText(const char* name, std::string& out)
{
    std::string raw;
    if (!current_ || !document_.GetValue(current_, name, raw))
        return false;
    std::string text;
    text.reserve(raw.size());
    bool blank = false;
    for (char c : raw) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Remembers a gap only once text has begun, and the blank is added only when another
            // character follows. So leading and trailing white space vanish, and " a \n b "
            // becomes "a b".
            blank = !text.empty();
            continue;
        }
        if (blank)
            text += ' ';
        blank = false;
        text += c;
    }
    out = std::move(text);
    return true;
}

bool xmlWrapper::getInt(const char* name, int& out)
{
    std::string text;
    if (!getText(name, text))
        return false;
    // True means that the element exists, not that it holds a number: "12x" gives 12 and "x" gives
    // 0.
    out = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

void xmlWrapper::moveChildren(xmlWrapper& other)
{
    if (!current_)
        return;
    if (!document_.AdoptChildren(current_, other.document_))
        refuse(nrVennicMsg::SetXMLFailedStr);
    // The other wrapper's position may point at a node that has just moved here, so it is set back
    // to its own document node.
    other.rewind();
}

bool xmlWrapper::writeBranch(CSimpleStream& stream)
{
    return current_ && document_.WriteBranch(stream, current_);
}

}  // namespace nrVennic
