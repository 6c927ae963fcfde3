/*
 * Keeps attribute values and text as strings and converts them through XmlTextValue whenever a
 * typed getter or setter is called. Changes to the children rest on two helpers: findChild locates
 * a present child by address, and canAdopt decides whether a new one may be linked. Both run
 * before the first change, so a refused call leaves the tree as it was. The child list and the
 * child's _parent must be updated together, because isOwned relies on _parent to prevent a second
 * owner.
 */
#include "xml/XmlElement.h"

#include <cstring>
#include <utility>
#include <vector>

#include "xml/XmlTextValue.h"

namespace Vennic {

// Does not unlink this element from its parent, so a linked child has to be released through
// removeChild or replaceChild; a direct delete would leave a dangling pointer in the parent's
// list.
XmlElement::~XmlElement()
{
    // Subtrees are released without recursion, so a deep tree built in
    // memory cannot exhaust the stack.
    std::vector<XmlElement*> pending(_children.begin(), _children.end());
    _children.clear();
    while (!pending.empty()) {
        XmlElement* element = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), element->_children.begin(), element->_children.end());
        // Emptied before the delete, so the nested destructor finds no children and goes no
        // deeper. With children b and c, where c holds d, c is popped, d joins pending, and c is
        // deleted as a leaf.
        element->_children.clear();
        delete element;
    }
    for (auto& entry : _attributes)
        delete entry.second;
}

void XmlElement::getText(int& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(unsigned int& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(float& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(double& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(long long& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(unsigned long long& value) const { XmlTextValue::read(_text, value); }
void XmlElement::getText(bool& value) const { XmlTextValue::read(_text, value); }

// The typed setters replace the whole text; none of them appends.
void XmlElement::setText(int value) { _text = XmlTextValue::write(value); }
void XmlElement::setText(unsigned int value) { _text = XmlTextValue::write(value); }
void XmlElement::setText(float value) { _text = XmlTextValue::write(value); }
void XmlElement::setText(double value) { _text = XmlTextValue::write(value); }
void XmlElement::setText(long long value) { _text = XmlTextValue::write(value); }
void XmlElement::setText(unsigned long long value) { _text = XmlTextValue::write(value); }

const XmlAttribute* XmlElement::findAttribute(const std::string& name) const
{
    auto found = _attributes.find(name);
    return found == _attributes.end() ? nullptr : found->second;
}

bool XmlElement::getAttribute(const std::string& name, std::string& value) const
{
    const XmlAttribute* attribute = findAttribute(name);
    if (!attribute)
        return false;
    value = attribute->value();
    return true;
}

bool XmlElement::getAttribute(const char* name, std::string& value) const
{
    // A null name is looked up as the empty name, since building a std::string from a null pointer
    // is undefined.
    return getAttribute(std::string(name ? name : ""), value);
}

std::string XmlElement::getAttribute(const std::string& name) const
{
    const XmlAttribute* attribute = findAttribute(name);
    // A missing attribute and one with an empty value both give an empty string here; the bool
    // overloads tell them apart.
    return attribute ? attribute->value() : std::string();
}

std::string XmlElement::getAttribute(const char* name) const
{
    return getAttribute(std::string(name ? name : ""));
}

namespace {

// Shared body of the typed getters: fetches the string, then converts it. The result says whether
// the attribute exists, not whether its text held a number.
template <typename T>
bool readAttribute(const XmlElement& element, const std::string& name, T& value)
{
    std::string text;
    if (!element.getAttribute(name, text))
        return false;
    XmlTextValue::read(text, value);
    return true;
}

std::string nameOf(const char* name)
{
    return name ? std::string(name) : std::string();
}

}  // namespace

bool XmlElement::getAttribute(const std::string& name, int& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const std::string& name, unsigned int& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const std::string& name, float& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const std::string& name, double& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const std::string& name, long long& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const std::string& name, unsigned long long& value) const { return readAttribute(*this, name, value); }
bool XmlElement::getAttribute(const char* name, int& value) const { return readAttribute(*this, nameOf(name), value); }
bool XmlElement::getAttribute(const char* name, unsigned int& value) const { return readAttribute(*this, nameOf(name), value); }
bool XmlElement::getAttribute(const char* name, float& value) const { return readAttribute(*this, nameOf(name), value); }
bool XmlElement::getAttribute(const char* name, double& value) const { return readAttribute(*this, nameOf(name), value); }
bool XmlElement::getAttribute(const char* name, long long& value) const { return readAttribute(*this, nameOf(name), value); }
bool XmlElement::getAttribute(const char* name, unsigned long long& value) const { return readAttribute(*this, nameOf(name), value); }

// Changes an existing XmlAttribute in place, so pointers to it stay valid. A new name may make the
// map rehash, which invalidates iterators taken from attributesBegin.
void XmlElement::setAttribute(const std::string& name, const std::string& value)
{
    auto found = _attributes.find(name);
    if (found != _attributes.end())
        found->second->setValue(value);
    else
        _attributes.emplace(name, new XmlAttribute(name, value));
}

// The numeric setters convert first and then use the string overload, so the rule of one entry per
// name is kept in one place.
void XmlElement::setAttribute(const std::string& name, int value) { setAttribute(name, XmlTextValue::write(value)); }
void XmlElement::setAttribute(const std::string& name, unsigned int value) { setAttribute(name, XmlTextValue::write(value)); }
void XmlElement::setAttribute(const std::string& name, double value) { setAttribute(name, XmlTextValue::write(value)); }
void XmlElement::setAttribute(const std::string& name, long long value) { setAttribute(name, XmlTextValue::write(value)); }
void XmlElement::setAttribute(const std::string& name, unsigned long long value) { setAttribute(name, XmlTextValue::write(value)); }

void XmlElement::removeAttribute(const std::string& name)
{
    auto found = _attributes.find(name);
    if (found == _attributes.end())
        return;
    // The map holds plain pointers, so erase alone would not release the attribute.
    delete found->second;
    _attributes.erase(found);
}

XmlElement* XmlElement::getChild(const char* name) const
{
    if (_children.empty() || !name)
        return nullptr;
    // Tested before the search, so "*" is a wildcard and not compared with the children's names.
    if (std::strcmp(name, "*") == 0)
        return _children.front();
    // Searches direct children only, in list order; of several with the same name the first wins.
    for (XmlElement* child : _children)
        if (child->getName() == name)
            return child;
    return nullptr;
}

// Decides whether child may be linked below this element. An unowned child can be an ancestor only
// as the top of this element's chain, because the ones between have a parent. If a holds b and b
// holds this element, the walk passes b, meets a and refuses it.
bool XmlElement::canAdopt(const XmlElement* child) const
{
    if (!child || child->isOwned())
        return false;
    // Needed before the shortcut below, which would otherwise let a childless element adopt
    // itself.
    if (child == this)
        return false;
    // Only an element with children can hold this one below it.
    if (child->_children.empty())
        return true;
    // Cheap during a parse: an element still open has no _parent yet, so the walk ends after one
    // step.
    for (const XmlElement* ancestor = this; ancestor; ancestor = ancestor->_parent)
        if (ancestor == child)
            return false;
    return true;
}

// Compares addresses, not names, in linear time. Null is never found, because canAdopt keeps null
// out of the list; replaceChild and removeChild therefore return false for a null child.
XmlElement::ChildList::iterator XmlElement::findChild(const XmlElement* child)
{
    for (auto it = _children.begin(); it != _children.end(); ++it)
        if (*it == child)
            return it;
    return _children.end();
}

bool XmlElement::appendChild(XmlElement* child)
{
    // On refusal the caller still owns child and has to release it.
    if (!canAdopt(child))
        return false;
    // Linked before _parent is set: if the list cannot grow and throws, child is not yet marked as
    // owned.
    _children.push_back(child);
    child->_parent = this;
    return true;
}

bool XmlElement::insertChild(XmlElement* child, XmlElement* before)
{
    // A null before means the end of the list.
    if (!before)
        return appendChild(child);
    auto position = findChild(before);
    if (position == _children.end() || !canAdopt(child))
        return false;
    // Goes in front of position: inserting b before c into a, c gives a, b, c.
    _children.insert(position, child);
    child->_parent = this;
    return true;
}

bool XmlElement::replaceChild(XmlElement* newChild, XmlElement* oldChild)
{
    auto position = findChild(oldChild);
    // Passing the same element as newChild and oldChild is refused, as it already has a parent; so
    // is a descendant of oldChild, which the delete below would destroy.
    if (position == _children.end() || !canAdopt(newChild))
        return false;
    *position = newChild;
    newChild->_parent = this;
    oldChild->_parent = nullptr;
    // Takes the whole old subtree with it, so pointers to oldChild or to elements below it are
    // invalid from here on.
    delete oldChild;
    return true;
}

// Deletes the child instead of handing it back, so the caller must not use the pointer after a
// true result. Elements further down than the direct children are not found.
bool XmlElement::removeChild(XmlElement* child)
{
    auto position = findChild(child);
    if (position == _children.end())
        return false;
    _children.erase(position);
    child->_parent = nullptr;
    delete child;
    return true;
}

}  // namespace Vennic
