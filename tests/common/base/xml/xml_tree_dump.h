// A compact, deterministic picture of a parsed tree for comparisons:
//   name{attr=value,...}'text'(child child ...)
// with attributes sorted by name, braces, quotes and parentheses only when
// there is something in them, and bytes outside printable ASCII as \xNN.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"

namespace xmltest {

inline std::string visible(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

inline std::string dump(const Vennic::XmlElement* element)
{
    if (!element)
        return "-";
    std::string out = visible(element->getName());
    std::map<std::string, std::string> attributes;
    for (auto it = element->attributesBegin(); it != element->attributesEnd(); ++it)
        attributes[it->first] = it->second->getValue();
    if (!attributes.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [name, value] : attributes) {
            out += (first ? "" : ",") + visible(name) + "=" + visible(value);
            first = false;
        }
        out += '}';
    }
    if (!element->getText().empty())
        out += "'" + visible(element->getText()) + "'";
    if (element->getNumChildren() > 0) {
        out += '(';
        bool first = true;
        for (auto it = element->childrenBegin(); it != element->childrenEnd(); ++it) {
            out += (first ? "" : " ") + dump(*it);
            first = false;
        }
        out += ')';
    }
    return out;
}

// The document: "!name " for a document type declaration, then the root.
inline std::string dump(const Vennic::XmlDocument& document)
{
    std::string out;
    if (document.getDocumentType())
        out = "!" + document.getDocumentType()->getName() + " ";
    return out + dump(document.getRootElement());
}

}  // namespace xmltest
