/*
 * Builds the tree from the inside out: an element is linked to its parent when it closes, not when
 * it starts. For an element a holding an empty b, startElement makes a the _root and puts b on
 * _open; endEmptyElement then pops b and appends it to a, and endElement for a gives the tree to
 * the document. A callback that returns false leaves its unfinished elements to the destructor.
 */
#include "xml/XmlDocumentBuilder.h"

#include "osal/CoAssert.h"

#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"
#include "loggerBase/CoMsg.h"
#include "xml/XmlNode.h"

namespace Vennic {

XmlDocumentBuilder::XmlDocumentBuilder(XmlDocument* document) : _document(document) {}

XmlDocumentBuilder::~XmlDocumentBuilder()
{
    // What a failed parse started and never handed over.
    for (XmlElement* element : _open)
        delete element;
    // Once the document has the root, deleting it here as well would release it twice.
    if (!_rootHandedOver)
        delete _root;
}

void XmlDocumentBuilder::setDocument(XmlDocument* document)
{
    CO_ASSERT(document);
    _document = document;
}

XmlElement* XmlDocumentBuilder::target() const
{
    // With _open empty the innermost element is the root, or null before the first startElement;
    // addAttribute, textData and characterData test for that null.
    return _open.empty() ? _root : _open.back();
}

void XmlDocumentBuilder::closeTop()
{
    XmlElement* element = _open.back();
    // Popped before target() is asked, so that target() yields the parent and not the element
    // itself, which appendChild would refuse.
    _open.pop_back();
    target()->appendChild(element);
}

bool XmlDocumentBuilder::xmlVersion(const std::string& version)
{
    if (version == "1.0")
        return true;
    CO_MSG_ERROR("Xml version not supported");
    return false;
}

bool XmlDocumentBuilder::documentType(const std::string& name)
{
    delete _document->getDocumentType();
    _document->setDocumentType(new XmlDocumentType(name));
    return true;
}

bool XmlDocumentBuilder::startElement(const std::string& name)
{
    auto* element = new XmlElement(name);
    if (!_root)
        _root = element;
    else
        _open.push_back(element);
    return true;
}

bool XmlDocumentBuilder::endEmptyElement()
{
    if (!_open.empty()) {
        closeTop();
        return true;
    }
    _document->setRootElement(_root);
    _rootHandedOver = true;
    return true;
}

bool XmlDocumentBuilder::startTagEnd()
{
    // Nothing to do: the element stays the target for text and children until its end tag.
    return true;
}

bool XmlDocumentBuilder::endElement(const std::string& name)
{
    if (!_open.empty()) {
        // End tags must arrive in reverse order of the start tags: with b open inside a, an end
        // tag for a is refused here.
        if (_open.back()->getName() != name) {
            CO_MSG_DEBUG("Xml Syntax error : %s", ("\"" + name + "\" is not the top of the stack").c_str());
            return false;
        }
        closeTop();
        return true;
    }
    if (!_root || _root->getName() != name) {
        CO_MSG_DEBUG("Xml Syntax error : %s", ("\"" + name + "\" is not the root").c_str());
        return false;
    }
    _document->setRootElement(_root);
    _rootHandedOver = true;
    return true;
}

bool XmlDocumentBuilder::addAttribute(const std::string& name, const std::string& value)
{
    XmlElement* element = target();
    if (!element) {
        CO_MSG_DEBUG("Xml Syntax error : Failed to add attribute to element stack or to root node");
        return false;
    }
    // A repeated name overwrites the earlier value, so the last one stays.
    element->setAttribute(name, value);
    return true;
}

bool XmlDocumentBuilder::textData(const std::string& text)
{
    XmlElement* element = target();
    if (!element) {
        CO_MSG_DEBUG("Xml Syntax error : Failed to set element's text data");
        return false;
    }
    // Adds to the text gathered so far: "a" and then "b" gives "ab".
    element->appendText(text);
    return true;
}

bool XmlDocumentBuilder::characterData(const std::string& text)
{
    XmlElement* element = target();
    if (!element) {
        CO_MSG_DEBUG("Xml Syntax error : Failed to set element's character data");
        return false;
    }
    // Replaces the text gathered so far, where textData would extend it.
    element->setText(text);
    return true;
}

}  // namespace Vennic
