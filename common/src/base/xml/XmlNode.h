// Nodes of a parsed XML tree: the common base with its name, an attribute
// (name and value) and a document type declaration (its name).
//
// Thread contract: a node is used by one thread at a time; a finished tree
// may be read from several threads when none of them changes it.
#pragma once

#include <string>

namespace Vennic {

class XmlNode {
public:
    explicit XmlNode(const std::string& name) : _name(name) {}
    virtual ~XmlNode() = default;

    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    const std::string& getName() const { return _name; }

private:
    std::string _name;
};

class XmlAttribute : public XmlNode {
public:
    XmlAttribute(const std::string& name, const std::string& value) : XmlNode(name), _value(value) {}
    ~XmlAttribute() override = default;

    std::string getValue() const { return _value; }
    const std::string& value() const { return _value; }
    void setValue(const std::string& value) { _value = value; }

private:
    std::string _value;
};

class XmlDocumentType : public XmlNode {
public:
    explicit XmlDocumentType(const std::string& name) : XmlNode(name) {}
    ~XmlDocumentType() override = default;
};

}  // namespace Vennic
