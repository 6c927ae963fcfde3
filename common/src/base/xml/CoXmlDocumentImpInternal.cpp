/*
 * Implements element handles, child iteration and documents over XmlElement and XmlDocument. A
 * handle is a plain pointer to a tree node that it does not own, so binding one handle to another
 * shares the node, and a change made through one shows through the other. Operations that receive
 * a handle cast it to the built-in kind first and then work on the node behind it. A document is
 * parsed at most once into a tree; parse also makes the root handle that getRootElement hands out,
 * and until then lookups find nothing.
 */
#include "xml/CoXmlDocumentImpInternal.h"

#include "osal/CoAssert.h"
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "xml/XmlDocument.h"
#include "loggerBase/CoMsg.h"

namespace Vennic {

// ---- element handle -------------------------------------------------------

CoXmlElementImpInternal* CoXmlElementImpInternal::builtIn(CoXmlElementImp* imp)
{
    // The cast gives null both for a null pointer and for a handle of another kind, so callers
    // need a single test. It does not tell whether the handle is bound; elementOf does.
    return dynamic_cast<CoXmlElementImpInternal*>(imp);
}

XmlElement* CoXmlElementImpInternal::elementOf(const CoXmlElementImp* imp)
{
    const auto* internal = dynamic_cast<const CoXmlElementImpInternal*>(imp);
    return internal ? internal->_element : nullptr;
}

void CoXmlElementImpInternal::bind(const CoXmlElementImp* other)
{
    // An unbound built-in handle is a proper source: its null pointer is copied and unbinds this
    // handle. Only a null handle or one of another kind leaves the present binding alone.
    if (const auto* internal = dynamic_cast<const CoXmlElementImpInternal*>(other))
        _element = internal->_element;
}

std::string CoXmlElementImpInternal::getName()
{
    return _element ? _element->getName() : std::string();
}

int CoXmlElementImpInternal::getNumAttributes()
{
    return _element ? _element->getNumAttributes() : 0;
}

const XmlAttribute* CoXmlElementImpInternal::attributeAt(int index) const
{
    // Valid positions run from 0 to the count less one: with three attributes, index 2 gives the
    // last one and index 3 returns null before the iterator could pass the end.
    if (!_element || index < 0 || index >= _element->getNumAttributes())
        return nullptr;
    auto it = _element->attributesBegin();
    // The iterator walks from the first entry on every call, so reading all attributes by index
    // takes quadratic time.
    std::advance(it, index);
    return it->second;
}

bool CoXmlElementImpInternal::getAttributeName(int index, std::string& name)
{
    // When there is no such attribute the caller's string keeps its old content, so the result has
    // to be tested.
    const XmlAttribute* attribute = attributeAt(index);
    if (attribute)
        name = attribute->getName();
    return attribute != nullptr;
}

bool CoXmlElementImpInternal::getAttributeValue(int index, std::string& value)
{
    const XmlAttribute* attribute = attributeAt(index);
    if (attribute)
        value = attribute->getValue();
    return attribute != nullptr;
}

std::string CoXmlElementImpInternal::getAttribute(const std::string& name)
{
    return _element ? _element->getAttribute(name) : std::string();
}

std::string CoXmlElementImpInternal::getAttribute(const char* name)
{
    // A null name is looked up as an empty one, because building a std::string from a null pointer
    // is undefined behaviour.
    return getAttribute(std::string(name ? name : ""));
}

// Shared body of the typed getters: the type of value selects the overload of
// XmlElement::getAttribute. An unbound handle gives false and leaves value untouched.
template <typename T>
bool CoXmlElementImpInternal::readAttribute(const std::string& name, T& value)
{
    return _element && _element->getAttribute(name, value);
}

bool CoXmlElementImpInternal::getAttribute(const std::string& name, int& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, unsigned int& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, double& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, float& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, std::string& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, long long& value) { return readAttribute(name, value); }
bool CoXmlElementImpInternal::getAttribute(const std::string& name, unsigned long long& value) { return readAttribute(name, value); }

namespace {

// Lets the const char* getters below reach readAttribute, which takes a std::string, without
// building one from a null pointer.
std::string nameOf(const char* name)
{
    return name ? std::string(name) : std::string();
}

// The composed text of an element's descendants: each child on a line of
// its own, indented four spaces a level, then its own descendants; a line
// feed after the last child of every level. Walked without recursion.
std::string composedText(const XmlElement& element)
{
    // One open level of the walk: the next child to visit and the end of its list. The iterators
    // point into the live child lists, so the tree must not change during the walk.
    struct Level {
        XmlElement::ChildList::const_iterator next, end;
    };
    std::string text;
    // An element without children gives an empty text, without the line feed that closing a level
    // would add.
    if (element.getNumChildren() == 0)
        return text;
    // The stack size is the depth, so direct children are indented by 4 spaces and grandchildren
    // by 8. Children with texts 1 and 2 give a line feed, 4 spaces, 1, a line feed, 4 spaces, 2
    // and a closing line feed.
    std::vector<Level> levels{{element.childrenBegin(), element.childrenEnd()}};
    while (!levels.empty()) {
        // The push at the end of the loop can move the vector's storage and invalidate this
        // reference, so it is fetched again on each pass and must not be used after the push.
        Level& level = levels.back();
        if (level.next == level.end) {
            // Every level closes with a line feed of its own.
            text += '\n';
            levels.pop_back();
            continue;
        }
        // Stepping on before going down makes the walk resume at the next sibling once the child's
        // own level is popped.
        const XmlElement* child = *level.next++;
        text += '\n';
        text.append(4 * levels.size(), ' ');
        text += child->getText();
        // A childless child opens no level and so adds no closing line feed of its own.
        if (child->getNumChildren() > 0)
            levels.push_back({child->childrenBegin(), child->childrenEnd()});
    }
    return text;
}

}  // namespace

bool CoXmlElementImpInternal::getAttribute(const char* name, int& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, unsigned int& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, double& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, float& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, std::string& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, long long& value) { return readAttribute(nameOf(name), value); }
bool CoXmlElementImpInternal::getAttribute(const char* name, unsigned long long& value) { return readAttribute(nameOf(name), value); }

// On an unbound handle the setters drop the value without a log line, unlike removeAttribute and
// appendChild, which report it.
void CoXmlElementImpInternal::setAttribute(const std::string& name, const std::string& value) { if (_element) _element->setAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, int value) { if (_element) _element->setAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, unsigned int value) { if (_element) _element->setAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, double value) { if (_element) _element->setAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, long long value) { if (_element) _element->setAttribute(name, value); }
void CoXmlElementImpInternal::setAttribute(const std::string& name, unsigned long long value) { if (_element) _element->setAttribute(name, value); }

// The element's own text wins; the composed text of the descendants is used only when that is
// empty. A bound element with neither still returns true with an empty string, so true means
// bound, not that text was found.
bool CoXmlElementImpInternal::getText(std::string& text)
{
    if (!_element)
        return false;
    text = _element->getText();
    if (text.empty())
        text = composedText(*_element);
    return true;
}

// The buffer is not written, so the caller must not read it after this call.
bool CoXmlElementImpInternal::getText(char*, size_t)
{
    CO_MSG_ERROR("Unimplemented.");
    return false;
}

template <typename T>
bool CoXmlElementImpInternal::readText(T& value)
{
    // The result tells only whether the handle is bound, whereas readAttribute passes on the
    // element's own answer.
    if (!_element)
        return false;
    _element->getText(value);
    return true;
}

bool CoXmlElementImpInternal::getText(int& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(unsigned int& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(float& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(double& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(long long& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(unsigned long long& value) { return readText(value); }
bool CoXmlElementImpInternal::getText(bool& value) { return readText(value); }

void CoXmlElementImpInternal::setText(const std::string& value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(int value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(unsigned int value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(float value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(double value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(long long value) { if (_element) _element->setText(value); }
void CoXmlElementImpInternal::setText(unsigned long long value) { if (_element) _element->setText(value); }

void CoXmlElementImpInternal::removeAttribute(const std::string& name)
{
    if (!_element) {
        CO_MSG_ERROR("Attribute not removed. Bad element.");
        return;
    }
    _element->removeAttribute(name);
}

int CoXmlElementImpInternal::getNumChildren()
{
    return _element ? _element->getNumChildren() : 0;
}

bool CoXmlElementImpInternal::insertChild(CoXmlElementImp* child, CoXmlElementImp* before)
{
    if (!_element || !builtIn(child) || !builtIn(before))
        return false;
    // An unbound child would leave an empty entry in the tree.
    XmlElement* element = elementOf(child);
    if (!element)
        return false;
    // The position handle must be built-in but may be unbound, in which case
    // XmlElement::insertChild receives a null position.
    return _element->insertChild(element, elementOf(before));
}

bool CoXmlElementImpInternal::replaceChild(CoXmlElementImp* newChild, CoXmlElementImp* oldChild)
{
    if (!_element || !builtIn(newChild) || !builtIn(oldChild))
        return false;
    XmlElement* element = elementOf(newChild);
    XmlElement* old = elementOf(oldChild);
    // Unlike in insertChild, both handles must be bound here.
    if (!element || !old)
        return false;
    return _element->replaceChild(element, old);
}

bool CoXmlElementImpInternal::removeChild(CoXmlElementImp* child)
{
    if (!_element || !builtIn(child))
        return false;
    XmlElement* element = elementOf(child);
    return element && _element->removeChild(element);
}

void CoXmlElementImpInternal::appendChild(CoXmlElementImp* child)
{
    if (!_element) {
        CO_MSG_ERROR("Cannot append child element to bad Parant element.");
        return;
    }
    // elementOf gives null for a null, foreign or unbound child alike, so one test covers all
    // three. With no return value, the log is the only sign of a failure.
    XmlElement* element = elementOf(child);
    if (!element || !_element->appendChild(element))
        CO_MSG_ERROR("Cannot append bad child element.");
}

bool CoXmlElementImpInternal::getChild(CoXmlElementImp* out, const char* name)
{
    CoXmlElementImpInternal* target = builtIn(out);
    if (!_element || !target)
        return false;
    XmlElement* found = _element->getChild(name);
    if (!found)
        return false;
    // Assigned only after the lookup has succeeded, so a miss keeps the old binding. It also lets
    // a caller pass this same handle as out to step down the tree in place.
    target->_element = found;
    return true;
}

CoXmlElementImpIterator* CoXmlElementImpInternal::getChildIterator()
{
    // No reference to the iterator is kept here, so the caller has to delete it. It takes its
    // position from the element bound now; rebinding this handle later does not redirect it.
    return new CoXmlElementImpInternalIterator(this);
}

bool CoXmlElementImpInternal::writeFile(const char*)
{
    CO_MSG_ERROR("Writing XML file is not implemented.");
    return false;
}

// ---- child iterator -------------------------------------------------------

CoXmlElementImpInternalIterator::CoXmlElementImpInternalIterator(const CoXmlElementImp* parent)
{
    if (XmlElement* element = CoXmlElementImpInternal::elementOf(parent)) {
        _next = element->childrenBegin();
        _end = element->childrenEnd();
    } else {
        // Equal iterators make the first call of next return false.
        _next = _end;
    }
}

bool CoXmlElementImpInternalIterator::next(CoXmlElementImp* out)
{
    CoXmlElementImpInternal* target = CoXmlElementImpInternal::builtIn(out);
    // Testing the target before stepping means that an unusable out does not use up a child.
    if (_next == _end || !target)
        return false;
    // The temporary handle only carries the node into bind; its destruction leaves the node alone,
    // since handles own nothing.
    CoXmlElementImpInternal current(*_next++);
    target->bind(&current);
    return true;
}

// ---- document -------------------------------------------------------------

CoXmlDocumentImpInternal::CoXmlDocumentImpInternal() = default;

CoXmlDocumentImpInternal::~CoXmlDocumentImpInternal()
{
    // Members are destroyed in reverse order of declaration, which would free _document first. The
    // explicit resets drop the root handle while the tree it points into still exists.
    _root.reset();
    _document.reset();
}

void CoXmlDocumentImpInternal::parse(const char* source, InputType type)
{
    CO_ASSERT(type == XML_FILENAME || type == XML_BUFFER);
    // A document that was built but is not valid also counts as parsed. If building it threw,
    // _document is still null and another parse is accepted.
    if (_document) {
        CO_MSG_ERROR("Xml document cannot be parsed twice");
        return;
    }
    if (!source || !*source) {
        CO_MSG_ERROR(type == XML_FILENAME ? "Cannot parse file. Bad file name." : "Cannot parse empty buffer.");
        return;
    }
    try {
        std::unique_ptr<XmlDocument> document;
        if (type == XML_FILENAME) {
            // A file that does not open reads as empty input: the parse
            // fails and the document is kept, not valid.
            std::ifstream input(source, std::ios::in);
            document = std::make_unique<XmlDocument>(input);
        } else {
            document = std::make_unique<XmlDocument>(source);
        }
        // Stored only once construction has succeeded, so an exception from the parser leaves no
        // half-built document behind.
        _document = std::move(document);
        // The handle is made even when the document is not valid, so a non-null _root does not
        // prove a good parse.
        _root = std::make_unique<CoXmlElementImpInternal>(_document->getRootElement());
    } catch (const std::exception& e) {
        CO_MSG_ERROR("Cannot parse requested xml document : %s", e.what());
    }
}

bool CoXmlDocumentImpInternal::isValid()
{
    return _document && _document->isValid();
}

void CoXmlDocumentImpInternal::setRootElement(CoXmlElementImp* element)
{
    // Only the root handle is rebound. getRootElement then leads to the new element, while
    // getElement goes on searching _document. Before a parse there is no handle and the call does
    // nothing.
    if (_root)
        _root->bind(element);
}

CoXmlElementImp* CoXmlDocumentImpInternal::getRootElement()
{
    // The document keeps ownership of the handle: callers bind to it and must not delete it.
    return _root.get();
}

bool CoXmlDocumentImpInternal::getElement(CoXmlElementImp* out, const char* name)
{
    CoXmlElementImpInternal* target = CoXmlElementImpInternal::builtIn(out);
    if (!_document || !target)
        return false;
    // The search runs on the parsed document, not on the root handle; a miss leaves out as it was.
    XmlElement* found = _document->findElement(name);
    if (!found)
        return false;
    CoXmlElementImpInternal bound(found);
    target->bind(&bound);
    return true;
}

}  // namespace Vennic
