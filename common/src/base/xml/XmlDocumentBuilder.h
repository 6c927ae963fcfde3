// Turns the parser's callbacks into the element tree of an XmlDocument:
// keeps the elements whose end tag is still to come, attaches attributes
// and text to the innermost one, links each finished element under its
// parent and hands the root to the document once its end tag is accepted.
// It also checks what the grammar leaves open: the version is "1.0" and
// every end tag names the element it closes.
//
// Ownership: the elements it has started and not handed over are its own;
// its destructor releases them, so a failed parse leaves nothing behind.
//
// Thread contract: one builder per parse, used by the parsing thread only.
#pragma once

#include <string>
#include <vector>

#include "xml/XmlParserProtocol.h"

namespace Vennic {

class XmlDocument;
class XmlElement;

class XmlDocumentBuilder : public XmlParserProtocol {
public:
    explicit XmlDocumentBuilder(XmlDocument* document);
    ~XmlDocumentBuilder() override;

    XmlDocumentBuilder(const XmlDocumentBuilder&) = delete;
    XmlDocumentBuilder& operator=(const XmlDocumentBuilder&) = delete;

    void setDocument(XmlDocument* document);

    bool xmlVersion(const std::string& version) override;
    bool documentType(const std::string& name) override;
    bool startElement(const std::string& name) override;
    bool endEmptyElement() override;
    bool startTagEnd() override;
    bool endElement(const std::string& name) override;
    bool addAttribute(const std::string& name, const std::string& value) override;
    bool textData(const std::string& text) override;
    bool characterData(const std::string& text) override;

private:
    XmlElement* target() const;
    void closeTop();

    XmlDocument* _document;
    std::vector<XmlElement*> _open;  // started below the root, innermost last
    XmlElement* _root = nullptr;
    bool _rootHandedOver = false;
};

}  // namespace Vennic
