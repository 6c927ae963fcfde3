/*
 * Runs the parser from within construction and keeps the resulting tree. The constructors supply a
 * stream to parse, which records the outcome in _valid, while the builder delivers the root
 * through setRootElement.
 */
#include "xml/XmlDocument.h"

#include <cstring>
#include <sstream>
#include <string>

#include "xml/XmlDocumentBuilder.h"
#include "xml/XmlParser.h"

namespace Vennic {

XmlDocument::XmlDocument(std::istream& input)
{
    parse(input);
}

XmlDocument::XmlDocument(const char* text) : _valid(true)
{
    if (!text || !*text)
        return;
    std::istringstream input{std::string(text)};
    parse(input);
}

XmlDocument::~XmlDocument()
{
    delete _documentType;
    delete _root;
}

void XmlDocument::parse(std::istream& input)
{
    try {
        // Declared inside the try block, so on an exception the builder releases its unfinished
        // elements before the handler deletes what the document already holds.
        XmlDocumentBuilder builder(this);
        _valid = XmlParser::parse(builder, input);
    } catch (...) {
        // Out of memory: the constructor does not complete, so nothing else
        // would release what was handed over.
        delete _documentType;
        delete _root;
        throw;
    }
}

void XmlDocument::setRootElement(XmlElement* root)
{
    if (_root)
        _root->setOwnedByDocument(false);
    // The old root loses its mark before the new one gains it, so setting the same root again
    // leaves it marked.
    _root = root;
    if (_root)
        _root->setOwnedByDocument(true);
}

XmlElement* XmlDocument::findElement(const char* name) const
{
    return _root ? _root->getChild(name) : nullptr;
}

}  // namespace Vennic
