/*
 * Gives callers an element object that can be copied and assigned freely, while the work is done
 * by the CoXmlElementImpInternal that each object allocates for itself. The other methods forward
 * to that handle, and those taking further elements unwrap their handles first. Copies get a
 * handle of their own but share the tree node, so no subtree is duplicated and an edit through one
 * copy shows in the others.
 */
#include "xml/CoXmlElement.h"

#include "osal/CoAssert.h"

#include "xml/CoXmlDocumentImpInternal.h"

namespace Vennic {

// A new element is unbound: reads give empty or zero answers and setters do nothing until bind, or
// a lookup that fills this object, gives it a node.
CoXmlElement::CoXmlElement() : _xmlElementImp(new CoXmlElementImpInternal())
{
    CO_ASSERT(_xmlElementImp);
}

// Delegating to the default constructor provides the handle that bind needs. It also counts the
// object as constructed, so the destructor would free the handle if bind threw.
CoXmlElement::CoXmlElement(const CoXmlElement& other) : CoXmlElement()
{
    _xmlElementImp->bind(other._xmlElementImp);
}

CoXmlElement& CoXmlElement::operator=(const CoXmlElement& other)
{
    // Without this test, self-assignment would delete the very handle that bind reads from below.
    if (this != &other) {
        delete _xmlElementImp;
        // bind ignores a source it cannot use, so starting from a fresh handle leaves this element
        // unbound in that case instead of attached to its former node.
        _xmlElementImp = new CoXmlElementImpInternal();
        _xmlElementImp->bind(other._xmlElementImp);
    }
    return *this;
}

CoXmlElement::~CoXmlElement()
{
    // Frees the handle only; the tree node it was bound to is not touched.
    delete _xmlElementImp;
}

// The argument is only read for its node; the caller keeps ownership of it.
void CoXmlElement::bind(CoXmlElementImp* other) { _xmlElementImp->bind(other); }
std::string CoXmlElement::getName() { return _xmlElementImp->getName(); }
int CoXmlElement::getNumAttributes() { return _xmlElementImp->getNumAttributes(); }
// With two attributes, indexes 0 and 1 succeed; 2 or -1 returns false and leaves the string
// unchanged.
bool CoXmlElement::getAttributeName(int index, std::string& name) { return _xmlElementImp->getAttributeName(index, name); }
bool CoXmlElement::getAttributeValue(int index, std::string& value) { return _xmlElementImp->getAttributeValue(index, value); }
// An unbound element gives an empty string here, which looks the same as an empty value. The
// overloads with an output parameter return false for it.
std::string CoXmlElement::getAttribute(const std::string& name) { return _xmlElementImp->getAttribute(name); }
std::string CoXmlElement::getAttribute(const char* name) { return _xmlElementImp->getAttribute(name); }
bool CoXmlElement::getAttribute(const std::string& name, int& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, unsigned int& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, double& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, float& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, std::string& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, long long& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const std::string& name, unsigned long long& value) { return _xmlElementImp->getAttribute(name, value); }
// The const char* forms accept null, which the implementation looks up as an empty name.
bool CoXmlElement::getAttribute(const char* name, int& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, unsigned int& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, double& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, float& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, std::string& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, long long& value) { return _xmlElementImp->getAttribute(name, value); }
bool CoXmlElement::getAttribute(const char* name, unsigned long long& value) { return _xmlElementImp->getAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, const std::string& value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, int value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, unsigned int value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, double value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, long long value) { _xmlElementImp->setAttribute(name, value); }
void CoXmlElement::setAttribute(const std::string& name, unsigned long long value) { _xmlElementImp->setAttribute(name, value); }
// Falls back to the indented text of the descendants when the element has no text of its own.
bool CoXmlElement::getText(std::string& text) { return _xmlElementImp->getText(text); }
// The implementation only logs an error and returns false; the std::string overload is the one
// that delivers text.
bool CoXmlElement::getText(char* buffer, size_t size) { return _xmlElementImp->getText(buffer, size); }
// For the numeric and bool forms, true means that the element is bound.
bool CoXmlElement::getText(int& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(unsigned int& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(float& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(double& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(long long& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(unsigned long long& value) { return _xmlElementImp->getText(value); }
bool CoXmlElement::getText(bool& value) { return _xmlElementImp->getText(value); }
void CoXmlElement::setText(const std::string& value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(int value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(unsigned int value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(float value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(double value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(long long value) { _xmlElementImp->setText(value); }
void CoXmlElement::setText(unsigned long long value) { _xmlElementImp->setText(value); }
void CoXmlElement::removeAttribute(const std::string& name) { _xmlElementImp->removeAttribute(name); }
int CoXmlElement::getNumChildren() { return _xmlElementImp->getNumChildren(); }
// An unbound element can be passed as before, but child must be bound or nothing is inserted.
bool CoXmlElement::insertChild(CoXmlElement& child, CoXmlElement& before) { return _xmlElementImp->insertChild(child._xmlElementImp, before._xmlElementImp); }
bool CoXmlElement::replaceChild(CoXmlElement& newChild, CoXmlElement& oldChild) { return _xmlElementImp->replaceChild(newChild._xmlElementImp, oldChild._xmlElementImp); }
bool CoXmlElement::removeChild(CoXmlElement& child) { return _xmlElementImp->removeChild(child._xmlElementImp); }
// A failure is only logged; callers that need a result can use insertChild.
void CoXmlElement::appendChild(CoXmlElement& child) { _xmlElementImp->appendChild(child._xmlElementImp); }
// Parent and out may be the same object, which moves it down to the child found.
bool CoXmlElement::getChild(CoXmlElement& out, const char* name) { return _xmlElementImp->getChild(out._xmlElementImp, name); }
bool CoXmlElement::getChild(CoXmlElement& out, const std::string& name) { return _xmlElementImp->getChild(out._xmlElementImp, name.c_str()); }
// Returns a newly allocated iterator that the caller must delete.
CoXmlElementImpIterator* CoXmlElement::getChildIterator() { return _xmlElementImp->getChildIterator(); }
// No file is written: the implementation logs an error and returns false.
bool CoXmlElement::writeFile(const char* fileName) { return _xmlElementImp->writeFile(fileName); }

}  // namespace Vennic
