// The built-in implementation of the XML facades, over the tree that the
// library's own parser builds: the document (parse, root handle, lookup of
// the root's children), the element handle (bound to at most one
// XmlElement, with fixed answers when unbound) and the child iterator.
//
// Only built-in implementations work together: an operation that receives
// another CoXmlElementImp (to bind to it, to link it, to fill it in) does
// nothing with a null one or one of another kind.
//
// Thread contract: as the facades: one thread at a time per object.
#pragma once

#include <memory>

#include "xml/CoXmlElementImp.h"
#include "xml/XmlElement.h"

namespace Vennic {

class XmlDocument;

class CoXmlElementImpInternal : public CoXmlElementImp {
public:
    CoXmlElementImpInternal() = default;
    explicit CoXmlElementImpInternal(XmlElement* element) : _element(element) {}
    ~CoXmlElementImpInternal() override = default;

    // The element behind a built-in handle; null for an unbound handle or
    // one that is not built-in.
    static XmlElement* elementOf(const CoXmlElementImp* imp);
    static CoXmlElementImpInternal* builtIn(CoXmlElementImp* imp);
    XmlElement* element() const { return _element; }

    void bind(const CoXmlElementImp* other) override;
    std::string getName() override;
    int getNumAttributes() override;
    bool getAttributeName(int index, std::string& name) override;
    bool getAttributeValue(int index, std::string& value) override;
    std::string getAttribute(const std::string& name) override;
    std::string getAttribute(const char* name) override;
    bool getAttribute(const std::string& name, int& value) override;
    bool getAttribute(const std::string& name, unsigned int& value) override;
    bool getAttribute(const std::string& name, double& value) override;
    bool getAttribute(const std::string& name, float& value) override;
    bool getAttribute(const std::string& name, std::string& value) override;
    bool getAttribute(const std::string& name, long long& value) override;
    bool getAttribute(const std::string& name, unsigned long long& value) override;
    bool getAttribute(const char* name, int& value) override;
    bool getAttribute(const char* name, unsigned int& value) override;
    bool getAttribute(const char* name, double& value) override;
    bool getAttribute(const char* name, float& value) override;
    bool getAttribute(const char* name, std::string& value) override;
    bool getAttribute(const char* name, long long& value) override;
    bool getAttribute(const char* name, unsigned long long& value) override;
    void setAttribute(const std::string& name, const std::string& value) override;
    void setAttribute(const std::string& name, int value) override;
    void setAttribute(const std::string& name, unsigned int value) override;
    void setAttribute(const std::string& name, double value) override;
    void setAttribute(const std::string& name, long long value) override;
    void setAttribute(const std::string& name, unsigned long long value) override;
    bool getText(std::string& text) override;
    bool getText(char* buffer, size_t size) override;
    bool getText(int& value) override;
    bool getText(unsigned int& value) override;
    bool getText(float& value) override;
    bool getText(double& value) override;
    bool getText(long long& value) override;
    bool getText(unsigned long long& value) override;
    bool getText(bool& value) override;
    void setText(const std::string& value) override;
    void setText(int value) override;
    void setText(unsigned int value) override;
    void setText(float value) override;
    void setText(double value) override;
    void setText(long long value) override;
    void setText(unsigned long long value) override;
    void removeAttribute(const std::string& name) override;
    int getNumChildren() override;
    bool insertChild(CoXmlElementImp* child, CoXmlElementImp* before) override;
    bool replaceChild(CoXmlElementImp* newChild, CoXmlElementImp* oldChild) override;
    bool removeChild(CoXmlElementImp* child) override;
    void appendChild(CoXmlElementImp* child) override;
    bool getChild(CoXmlElementImp* out, const char* name) override;
    CoXmlElementImpIterator* getChildIterator() override;
    bool writeFile(const char* fileName) override;

private:
    // The attribute at a position of the map's order, or null.
    const XmlAttribute* attributeAt(int index) const;
    template <typename T>
    bool readAttribute(const std::string& name, T& value);
    template <typename T>
    bool readText(T& value);

    XmlElement* _element = nullptr;
};

class CoXmlElementImpInternalIterator : public CoXmlElementImpIterator {
public:
    explicit CoXmlElementImpInternalIterator(const CoXmlElementImp* parent);
    ~CoXmlElementImpInternalIterator() override = default;

    bool next(CoXmlElementImp* out) override;

private:
    XmlElement::ChildList::const_iterator _next;
    XmlElement::ChildList::const_iterator _end;
};

class CoXmlDocumentImpInternal : public CoXmlDocumentImp {
public:
    CoXmlDocumentImpInternal();
    ~CoXmlDocumentImpInternal() override;

    CoXmlDocumentImpInternal(const CoXmlDocumentImpInternal&) = delete;
    CoXmlDocumentImpInternal& operator=(const CoXmlDocumentImpInternal&) = delete;

    void parse(const char* source, InputType type) override;
    bool isValid() override;
    void setRootElement(CoXmlElementImp* element) override;
    CoXmlElementImp* getRootElement() override;
    bool getElement(CoXmlElementImp* out, const char* name) override;

    // The parsed document, null before a parse (for the library's tests).
    XmlDocument* document() const { return _document.get(); }

private:
    std::unique_ptr<CoXmlElementImpInternal> _root;
    std::unique_ptr<XmlDocument> _document;
};

}  // namespace Vennic
