// What a reader of a parsed XML tree can see, as one text: every node below
// a node, in order, with its kind (a text marked as a character-data section
// or not), its value and, for an element, its attributes and its own nodes.
// Two trees that give the same text are the same to every reader; the text
// is made without printing the tree again. Shared by the tests and the fuzz
// targets (header only).
#pragma once

#include <tinyxml.h>

#include <string>

namespace qvtest {

inline void XmlShape(const TiXmlNode* node, std::string& out)
{
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        out += std::to_string(child->Type());
        if (const TiXmlText* text = child->ToText())
            out += text->CDATA() ? "C" : "T";
        out += '[';
        out += child->ValueStr();
        if (const TiXmlElement* element = child->ToElement()) {
            for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
                out += " " + a->NameTStr() + "=" + a->ValueStr();
            out += '{';
            XmlShape(child, out);
            out += '}';
        }
        out += ']';
    }
}

}  // namespace qvtest
