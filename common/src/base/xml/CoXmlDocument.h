// CoXmlDocument: one XML document read from a file or from a text held in
// memory, in the library's XML dialect, by the library's own parser. The
// reader never throws: a document that failed to parse is not valid, and
// the reason is in the message log.
//
// Usage: construct from a file name with XML_FILENAME and flags 0, stop when
// isValid is false, getRootElement into a CoXmlElement, read its name and
// attributes and walk its children with a CoXmlElementIterator.
//
// The document owns its tree; handles bound into it dangle once it is
// destroyed.
//
// Thread contract: documents may be constructed (parsed) in several threads
// at the same time; a finished document may be read from several threads
// when none of them changes it.
#pragma once

#include <string>

#include "xml/CoXmlElement.h"
#include "xml/CoXmlElementImp.h"
#include "xml/CoXmlElementIterator.h"

namespace Vennic {

class CoXmlDocument {
public:
    using InputType = CoXmlDocumentImp::InputType;
    static constexpr InputType XML_FILENAME = CoXmlDocumentImp::XML_FILENAME;
    static constexpr InputType XML_BUFFER = CoXmlDocumentImp::XML_BUFFER;

    CoXmlDocument();
    // Bit 0 of flags enables the implementation's option; a null or empty
    // source parses nothing.
    CoXmlDocument(const char* source, InputType type, int flags = 0);
    CoXmlDocument(const std::string& source, InputType type, int flags = 0);
    ~CoXmlDocument();

    CoXmlDocument(const CoXmlDocument&) = delete;
    CoXmlDocument& operator=(const CoXmlDocument&) = delete;

    bool isValid();
    // False (out unchanged) when nothing was parsed. After a parse that
    // failed part-way the result is true with out unbound: test isValid.
    bool getRootElement(CoXmlElement& out);
    void setRootElement(const CoXmlElement& element);
    // The first child of the root with that name ("*": the first child).
    bool getElement(CoXmlElement& out, const char* name);
    bool getElement(CoXmlElement& out, const std::string& name);

private:
    void open(const char* source, InputType type, int flags);

    CoXmlDocumentImp* _imp;
};

}  // namespace Vennic
