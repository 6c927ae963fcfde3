// nrVennic::xmlWrapper: a position in an XML document through which the node
// server reads metadata stream texts and reads and changes job documents.
// It does not own the document. Every failure throws nrVennic::Exception
// with the localized "XML syntax error" or "Unable to set XML metadata".
//
// Texts nested deeper than kMaxDepth elements are refused before they are
// parsed (the scan of nr_xml_depth.h, with a limit lower than the library's
// own, as the job-list filter is evaluated by recursion).
//
// Thread contract: one request's value object.
#pragma once

#include <string>
#include <vector>

#include "nr_api_xml.h"

namespace nrVennic {

class xmlWrapper {
public:
    static constexpr int kMaxDepth = 64;

    // The current node becomes the document node; a non-empty text is
    // parsed into the document first.
    xmlWrapper(nrXml& document, const char* text = nullptr);

    // The element at the slash path from the top level; refused when a step
    // is missing.
    TiXmlNode* findPath(const char* path);
    // The same, but a missing element leaves the current node and gives null.
    TiXmlNode* findPathIfPresent(const char* path);
    // The element at the path made to exist and empty; it becomes current.
    TiXmlNode* resetPath(const char* path);
    // A new child element under the current node (which does not move).
    void addValue(const char* name, const char* text);
    void addValue(const char* name, int value);
    // The first child element of that name under the current node: true and
    // its text, else false and `out` untouched.
    bool getText(const char* name, std::string& out);
    bool getInt(const char* name, int& out);
    // The same, moving the nodes instead of copying them: the other
    // document is left empty.
    void moveChildren(xmlWrapper& other);
    // The current node and its subtree, indented, appended to the stream.
    bool writeBranch(CSimpleStream& stream);

    TiXmlNode* current() const { return current_; }
    nrXml& document() { return document_; }

protected:
    // Rebinds to the document node (after the document was replaced).
    void rewind() { current_ = document_.Root(); }

private:
    nrXml& document_;
    TiXmlNode* current_;
};

// A list value of an inbound stream: split at every ",", nothing trimmed;
// an empty text gives no item, a leading, trailing or doubled comma an
// empty one.
std::vector<std::string> splitItems(const std::string& text);

}  // namespace nrVennic
