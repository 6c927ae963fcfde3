#include "nr_vennicJobFilter.h"

#include <strings.h>

#include <cstring>

#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_vennicXmlWriter.h"

namespace nrVennic {
namespace {

enum class Op { None, And, Or, Not };

Op operatorOf(const TiXmlNode* node)
{
    if (node->Type() != TiXmlNode::TINYXML_ELEMENT)
        return Op::None;
    const char* name = node->Value();
    if (::strcasecmp(name, "and") == 0)
        return Op::And;
    if (::strcasecmp(name, "or") == 0)
        return Op::Or;
    if (::strcasecmp(name, "not") == 0)
        return Op::Not;
    return Op::None;
}

// The row's field for each condition attribute, in the order they are tried.
struct Field {
    const char* attribute;
    const char* (*value)(const tag_QvlJobWList&);
};

const Field kFields[] = {
    {"name", [](const tag_QvlJobWList& r) -> const char* { return r.Name; }},
    {"user", [](const tag_QvlJobWList& r) -> const char* { return r.User; }},
    {"host", [](const tag_QvlJobWList& r) -> const char* { return r.Computer; }},
    {"hostUUID", [](const tag_QvlJobWList& r) -> const char* { return r.VennicClientHostUUID; }},
    {"pluginName", [](const tag_QvlJobWList& r) -> const char* { return r.PlugName; }},
    {"state", [](const tag_QvlJobWList& r) -> const char* { return jobStateName(r.State); }},
};

// The row fields are fixed arrays; compare within them even when a row
// lacks its terminator.
bool fieldEquals(const char* wanted, const tag_QvlJobWList& row, const Field& field)
{
    const char* have = field.value(row);
    size_t limit = 256;
    return ::strnlen(have, limit) == std::strlen(wanted) &&
           std::strncmp(have, wanted, limit) == 0;
}

bool matches(TiXmlNode* node, const tag_QvlJobWList& row, bool def, int depth)
{
    if (node == nullptr || depth > kMaxFilterDepth)
        return def;
    switch (operatorOf(node)) {
    case Op::Not:
        return !matches(node->FirstChild(), row, false, depth + 1);
    case Op::Or: {
        const TiXmlElement* element = node->ToElement();
        for (const Field& f : kFields) {
            const char* wanted = element->Attribute(f.attribute);
            if (wanted != nullptr && fieldEquals(wanted, row, f))
                return true;
        }
        for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            if (matches(child, row, false, depth + 1))
                return true;
        return false;
    }
    case Op::And: {
        const TiXmlElement* element = node->ToElement();
        for (const Field& f : kFields) {
            const char* wanted = element->Attribute(f.attribute);
            if (wanted != nullptr && !fieldEquals(wanted, row, f))
                return false;
        }
        for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            if (!matches(child, row, true, depth + 1))
                return false;
        return true;
    }
    case Op::None:
        break;
    }
    return def;
}

}  // namespace

TiXmlNode* findFilterExpression(nrXml& filter)
{
    TiXmlNode* root = filter.Root();
    TiXmlNode* first = root ? root->FirstChild() : nullptr;
    if (first == nullptr)
        return nullptr;
    TiXmlElement* comparison = first->FirstChildElement("Comparison");
    return comparison ? comparison->FirstChild() : nullptr;
}

bool jobMatchesFilter(nrXml& /*filter*/, TiXmlNode* node, const tag_QvlJobWList& row, bool def)
{
    return matches(node, row, def, 1);
}

}  // namespace nrVennic
