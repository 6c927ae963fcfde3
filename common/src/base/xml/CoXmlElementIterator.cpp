/*
 * Holds the child iterator created by the parent's handle, forwards each step to it and deletes it
 * at the end.
 */
#include "xml/CoXmlElementIterator.h"

namespace Vennic {

CoXmlElementIterator::CoXmlElementIterator(const CoXmlElement& parent)
    : _imp(parent._xmlElementImp->getChildIterator())
{
}

CoXmlElementIterator::~CoXmlElementIterator()
{
    delete _imp;
}

bool CoXmlElementIterator::next(CoXmlElement& child)
{
    return _imp->next(child._xmlElementImp);
}

}  // namespace Vennic
