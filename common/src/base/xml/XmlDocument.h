// The parsed form of one XML document: its optional document type node, its
// root element and whether the parse succeeded. Constructing it runs the
// parser with an XmlDocumentBuilder as the callback object.
//
// Ownership: the document owns its document type node and its root element
// (and so the whole tree). Elements built by a parse that failed before the
// root was complete are released when the parse ends.
//
// Thread contract: one thread builds a document; several documents may be
// built at the same time in different threads.
#pragma once

#include <istream>

#include "xml/XmlElement.h"
#include "xml/XmlNode.h"

namespace Vennic {

class XmlDocument {
public:
    explicit XmlDocument(std::istream& input);
    // A null or empty text gives an empty document that counts as valid.
    explicit XmlDocument(const char* text);
    ~XmlDocument();

    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    bool isValid() const { return _valid; }

    XmlDocumentType* getDocumentType() const { return _documentType; }
    // Replacing the node or the root hands the old one back to the caller.
    void setDocumentType(XmlDocumentType* documentType) { _documentType = documentType; }
    XmlElement* getRootElement() const { return _root; }
    void setRootElement(XmlElement* root);

    // The first child of the root with that name ("*": the first child).
    XmlElement* findElement(const char* name) const;

private:
    void parse(std::istream& input);

    XmlDocumentType* _documentType = nullptr;
    XmlElement* _root = nullptr;
    bool _valid = false;
};

}  // namespace Vennic
