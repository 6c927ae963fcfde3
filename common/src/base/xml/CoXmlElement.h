// CoXmlElement: a handle on one element of a CoXmlDocument's tree, through
// which a caller reads (and, in memory only, changes) the element's name,
// attributes, text and children. A handle is bound to one element or
// unbound; it never owns the element, and it dangles once its document is
// destroyed. Getters of an unbound handle return false, 0 or the empty text
// and its setters do nothing.
//
// Typed getters return false only when the attribute (or the element) is
// missing; they read decimal, and hexadecimal when the decimal reading is 0
// ("0x10" reads 16, "abc" 2748, "1f" 1). getChild ("*") takes the first
// child. Copying a handle binds the copy to the same element.
//
// Thread contract: one thread at a time per handle; a tree that nobody
// changes may be read through handles in several threads.
#pragma once

#include <cstddef>
#include <string>

#include "xml/CoXmlElementImp.h"

namespace Vennic {

class CoXmlDocument;
class CoXmlElementIterator;

class CoXmlElement {
public:
    CoXmlElement();
    CoXmlElement(const CoXmlElement& other);
    CoXmlElement& operator=(const CoXmlElement& other);
    ~CoXmlElement();

    void bind(CoXmlElementImp* other);
    std::string getName();
    int getNumAttributes();
    bool getAttributeName(int index, std::string& name);
    bool getAttributeValue(int index, std::string& value);
    std::string getAttribute(const std::string& name);
    std::string getAttribute(const char* name);
    bool getAttribute(const std::string& name, int& value);
    bool getAttribute(const std::string& name, unsigned int& value);
    bool getAttribute(const std::string& name, double& value);
    bool getAttribute(const std::string& name, float& value);
    bool getAttribute(const std::string& name, std::string& value);
    bool getAttribute(const std::string& name, long long& value);
    bool getAttribute(const std::string& name, unsigned long long& value);
    bool getAttribute(const char* name, int& value);
    bool getAttribute(const char* name, unsigned int& value);
    bool getAttribute(const char* name, double& value);
    bool getAttribute(const char* name, float& value);
    bool getAttribute(const char* name, std::string& value);
    bool getAttribute(const char* name, long long& value);
    bool getAttribute(const char* name, unsigned long long& value);
    void setAttribute(const std::string& name, const std::string& value);
    void setAttribute(const std::string& name, int value);
    void setAttribute(const std::string& name, unsigned int value);
    void setAttribute(const std::string& name, double value);
    void setAttribute(const std::string& name, long long value);
    void setAttribute(const std::string& name, unsigned long long value);
    // The element's own text, or when it has none the composed text of its
    // descendants (each on a line of its own, indented four spaces a level).
    bool getText(std::string& text);
    // Not implemented: logs "Unimplemented." and returns false.
    bool getText(char* buffer, size_t size);
    bool getText(int& value);
    bool getText(unsigned int& value);
    bool getText(float& value);
    bool getText(double& value);
    bool getText(long long& value);
    bool getText(unsigned long long& value);
    bool getText(bool& value);
    void setText(const std::string& value);
    void setText(int value);
    void setText(unsigned int value);
    void setText(float value);
    void setText(double value);
    void setText(long long value);
    void setText(unsigned long long value);
    void removeAttribute(const std::string& name);
    int getNumChildren();
    // The tree changes below refuse an unbound child, and one that already
    // belongs to a tree (false, or a logged message for appendChild).
    bool insertChild(CoXmlElement& child, CoXmlElement& before);
    bool replaceChild(CoXmlElement& newChild, CoXmlElement& oldChild);
    bool removeChild(CoXmlElement& child);
    void appendChild(CoXmlElement& child);
    bool getChild(CoXmlElement& out, const char* name);
    bool getChild(CoXmlElement& out, const std::string& name);
    CoXmlElementImpIterator* getChildIterator();
    // Not implemented: logs "Writing XML file is not implemented." and
    // returns false.
    bool writeFile(const char* fileName);

private:
    friend class CoXmlDocument;
    friend class CoXmlElementIterator;

    CoXmlElementImp* _xmlElementImp;
};

}  // namespace Vennic
