// The callbacks the XML parser drives, in document order, each as soon as
// the last token of its part of the grammar has been read. Every operation
// returns true to let the parse go on; false stops it as a failure.
#pragma once

#include <string>

namespace Vennic {

class XmlParserProtocol {
public:
    virtual ~XmlParserProtocol() = default;

    virtual bool xmlVersion(const std::string& version) = 0;
    virtual bool documentType(const std::string& name) = 0;
    virtual bool startElement(const std::string& name) = 0;
    virtual bool endEmptyElement() = 0;
    virtual bool startTagEnd() = 0;
    virtual bool endElement(const std::string& name) = 0;
    virtual bool addAttribute(const std::string& name, const std::string& value) = 0;
    virtual bool textData(const std::string& text) = 0;
    virtual bool characterData(const std::string& text) = 0;
};

}  // namespace Vennic
