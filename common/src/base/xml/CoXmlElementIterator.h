// CoXmlElementIterator: walks the children of an element in document order,
// binding a caller's handle to each in turn. An unbound parent gives an
// iterator that yields nothing. Removing children of the parent while the
// iterator is in use is a caller error.
//
// Thread contract: one thread at a time.
#pragma once

#include "xml/CoXmlElement.h"

namespace Vennic {

class CoXmlElementIterator {
public:
    explicit CoXmlElementIterator(const CoXmlElement& parent);
    ~CoXmlElementIterator();

    CoXmlElementIterator(const CoXmlElementIterator&) = delete;
    CoXmlElementIterator& operator=(const CoXmlElementIterator&) = delete;

    // Binds child to the next child element; false at the end (child
    // unchanged).
    bool next(CoXmlElement& child);

private:
    CoXmlElementImpIterator* _imp;
};

}  // namespace Vennic
