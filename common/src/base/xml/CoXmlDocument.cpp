/*
 * Passes each call on to one CoXmlDocumentImpInternal, allocated by the constructor and deleted by
 * the destructor. The two constructors that take a source share open, which filters the input
 * before parse sees it. Lookups send the handle inside the caller's CoXmlElement down to be
 * rebound, so no new element objects are made.
 */
#include "xml/CoXmlDocument.h"

#include "xml/CoXmlDocumentImpInternal.h"
#include "loggerBase/CoMsg.h"

namespace Vennic {

CoXmlDocument::CoXmlDocument() : _imp(new CoXmlDocumentImpInternal()) {}

CoXmlDocument::CoXmlDocument(const char* source, InputType type, int flags)
    : _imp(new CoXmlDocumentImpInternal())
{
    open(source, type, flags);
}

CoXmlDocument::CoXmlDocument(const std::string& source, InputType type, int flags)
    : _imp(new CoXmlDocumentImpInternal())
{
    open(source.c_str(), type, flags);
}

CoXmlDocument::~CoXmlDocument()
{
    delete _imp;
}

void CoXmlDocument::open(const char* source, InputType type, int flags)
{
    // Only bit 0 counts: flags 3 enables the option as 1 does, flags 2 does not.
    if (flags & 1)
        _imp->enableOption();
    // Returning here keeps an empty source silent; parse would log an error for it.
    if (!source || !*source)
        return;
    if (type != XML_FILENAME && type != XML_BUFFER) {
        CO_MSG_ERROR("Unknown xml document type.");
        return;
    }
    _imp->parse(source, type);
}

bool CoXmlDocument::isValid()
{
    return _imp->isValid();
}

bool CoXmlDocument::getRootElement(CoXmlElement& out)
{
    CoXmlElementImp* root = _imp->getRootElement();
    if (!root)
        return false;
    out._xmlElementImp->bind(root);
    return true;
}

void CoXmlDocument::setRootElement(const CoXmlElement& element)
{
    _imp->setRootElement(element._xmlElementImp);
}

bool CoXmlDocument::getElement(CoXmlElement& out, const char* name)
{
    return _imp->getElement(out._xmlElementImp, name);
}

bool CoXmlDocument::getElement(CoXmlElement& out, const std::string& name)
{
    return _imp->getElement(out._xmlElementImp, name.c_str());
}

}  // namespace Vennic
