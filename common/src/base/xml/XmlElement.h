// An element of a parsed XML tree: its name, its attributes (a hash map by
// name, at most one entry per name, iterated in map order), its children
// (in document order for a parsed tree) and one text.
//
// Ownership: an element owns its attributes and its children; deleting it
// deletes its whole subtree. An element has at most one owner: a parent, or
// the document that holds it as its root. Linking an element that already
// has one (or that would become its own ancestor) is refused, so a subtree
// is never owned twice.
//
// Thread contract: not thread safe; a finished tree may be read from several
// threads when none of them changes it.
#pragma once

#include <list>
#include <string>
#include <unordered_map>

#include "xml/XmlNode.h"

namespace Vennic {

class XmlElement : public XmlNode {
public:
    using AttributeMap = std::unordered_map<std::string, XmlAttribute*>;
    using ChildList = std::list<XmlElement*>;

    explicit XmlElement(const std::string& name) : XmlNode(name) {}
    ~XmlElement() override;

    // Text.
    const std::string& getText() const { return _text; }
    void setText(const std::string& text) { _text = text; }
    void appendText(const std::string& text) { _text += text; }

    // Text read as a value; every reading stores a result except the float
    // one on a text that holds no number.
    void getText(int& value) const;
    void getText(unsigned int& value) const;
    void getText(float& value) const;
    void getText(double& value) const;
    void getText(long long& value) const;
    void getText(unsigned long long& value) const;
    void getText(bool& value) const;

    void setText(int value);
    void setText(unsigned int value);
    void setText(float value);
    void setText(double value);
    void setText(long long value);
    void setText(unsigned long long value);

    // Attributes. The typed getters return false (value unchanged) when the
    // attribute is missing.
    int getNumAttributes() const { return static_cast<int>(_attributes.size()); }
    bool getAttribute(const std::string& name, std::string& value) const;
    bool getAttribute(const char* name, std::string& value) const;
    std::string getAttribute(const std::string& name) const;
    std::string getAttribute(const char* name) const;
    bool getAttribute(const std::string& name, int& value) const;
    bool getAttribute(const std::string& name, unsigned int& value) const;
    bool getAttribute(const std::string& name, float& value) const;
    bool getAttribute(const std::string& name, double& value) const;
    bool getAttribute(const std::string& name, long long& value) const;
    bool getAttribute(const std::string& name, unsigned long long& value) const;
    bool getAttribute(const char* name, int& value) const;
    bool getAttribute(const char* name, unsigned int& value) const;
    bool getAttribute(const char* name, float& value) const;
    bool getAttribute(const char* name, double& value) const;
    bool getAttribute(const char* name, long long& value) const;
    bool getAttribute(const char* name, unsigned long long& value) const;

    void setAttribute(const std::string& name, const std::string& value);
    void setAttribute(const std::string& name, int value);
    void setAttribute(const std::string& name, unsigned int value);
    void setAttribute(const std::string& name, double value);
    void setAttribute(const std::string& name, long long value);
    void setAttribute(const std::string& name, unsigned long long value);
    void removeAttribute(const std::string& name);

    AttributeMap::const_iterator attributesBegin() const { return _attributes.begin(); }
    AttributeMap::const_iterator attributesEnd() const { return _attributes.end(); }

    // Children. getChild ("*") is the first child.
    int getNumChildren() const { return static_cast<int>(_children.size()); }
    XmlElement* getChild(const char* name) const;
    // appendChild, insertChild and replaceChild take ownership of the new
    // child; they refuse (false, nothing changed) a null child, one that
    // already has an owner, and this element or one of its ancestors.
    bool appendChild(XmlElement* child);
    bool insertChild(XmlElement* child, XmlElement* before);
    bool replaceChild(XmlElement* newChild, XmlElement* oldChild);
    bool removeChild(XmlElement* child);

    ChildList::const_iterator childrenBegin() const { return _children.begin(); }
    ChildList::const_iterator childrenEnd() const { return _children.end(); }

    // Ownership marks (see the top of this file).
    bool isOwned() const { return _parent != nullptr || _ownedByDocument; }
    XmlElement* getParent() const { return _parent; }
    void setOwnedByDocument(bool owned) { _ownedByDocument = owned; }

private:
    const XmlAttribute* findAttribute(const std::string& name) const;
    bool canAdopt(const XmlElement* child) const;
    ChildList::iterator findChild(const XmlElement* child);

    AttributeMap _attributes;
    ChildList _children;
    std::string _text;
    XmlElement* _parent = nullptr;
    bool _ownedByDocument = false;
};

}  // namespace Vennic
