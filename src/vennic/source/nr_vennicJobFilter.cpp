/*
 * Decides whether a job row passes an XML filter expression. The expression node is turned once
 * into a flat vector of terms that refer to each other by index, and each row is then evaluated
 * against those terms without touching the XML again. A node that is no operator becomes index -1,
 * which stands for the default of its place. A JobFilter copies the attribute values it needs, so
 * it does not depend on the document after construction.
 */
#include "nr_vennicJobFilter.h"

#include <strings.h>

#include <cstring>

#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_vennicXmlWriter.h"
#include "nr_xml_depth.h"

namespace nrVennic {
namespace {

enum class Kind { None, And, Or, Not };

Kind operatorOf(const TiXmlNode* node)
{
    if (node->Type() != TiXmlNode::TINYXML_ELEMENT)
        return Kind::None;
    const char* name = node->Value();
    if (::strcasecmp(name, "and") == 0)
        return Kind::And;
    if (::strcasecmp(name, "or") == 0)
        return Kind::Or;
    if (::strcasecmp(name, "not") == 0)
        return Kind::Not;
    return Kind::None;
}

// The row's field for each condition attribute, in the order they are tried.
struct Field {
    const char* attribute;
    const char* (*value)(const tag_QvlJobWList&);
};

// A Condition stores a position in this table, so the order here is also the order in which a
// term's conditions are tested. The state is compared by its name from jobStateName, not by its
// number.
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
constexpr size_t kFieldLimit = 256;

bool fieldEquals(const std::string& wanted, const tag_QvlJobWList& row, int field)
{
    if (wanted.size() > kFieldLimit)
        return false;
    const char* have = kFields[field].value(row);
    // The lengths are compared first, so memcmp reads no further than strnlen has already counted.
    // A prefix is no match: "ann" does not equal "anna".
    return ::strnlen(have, kFieldLimit) == wanted.size() && std::memcmp(have, wanted.data(), wanted.size()) == 0;
}

}  // namespace

bool filterTextFits(const char* text, std::size_t length)
{
    // The length is tested first, so an overlong text is refused without being measured.
    return length <= kMaxFilterBytes &&
           nrXmlMeasure(text, length, kXmlMaxDepth, kMaxFilterNodes) != nrXmlShape::Large;
}

TiXmlNode* findFilterExpression(nrXml& filter)
{
    TiXmlNode* root = filter.Root();
    TiXmlNode* first = root ? root->FirstChild() : nullptr;
    if (first == nullptr)
        return nullptr;
    TiXmlElement* comparison = first->FirstChildElement("Comparison");
    return comparison ? comparison->FirstChild() : nullptr;
}

JobFilter::JobFilter(TiXmlNode* expression)
{
    root_ = make(expression, 1);
}

// Builds the terms depth first and returns the index of the node's own term. The root is depth 1,
// so a node at depth 65 yields -1 and recursion stops there.
int JobFilter::make(TiXmlNode* node, int depth)
{
    if (node == nullptr || depth > kMaxFilterDepth)
        return -1;
    Term term;
    switch (operatorOf(node)) {
    case Kind::None:
        return -1;
    case Kind::Not:
        term.op = Op::Not;
        // Only the first child node counts for "not"; its later children and its attributes are
        // not read.
        if (const int operand = make(node->FirstChild(), depth + 1); operand >= 0)
            term.operands.push_back(operand);
        break;
    case Kind::And:
    case Kind::Or: {
        term.op = operatorOf(node) == Kind::And ? Op::And : Op::Or;
        const TiXmlElement* element = node->ToElement();
        for (int f = 0; f < static_cast<int>(sizeof kFields / sizeof kFields[0]); ++f)
            if (const char* wanted = element->Attribute(kFields[f].attribute))
                term.conditions.push_back(Condition{f, wanted});
        // An operand that gives the default of its place (false under "or",
        // true under "and") never decides: it is left out.
        for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            if (const int operand = make(child, depth + 1); operand >= 0)
                term.operands.push_back(operand);
        break;
    }
    }
    // Operands were added during the recursion, so their indices are lower than this one and
    // evaluation cannot loop. For an "and" holding one "or", the "or" is term 0 and the "and" is
    // term 1, which becomes root_.
    terms_.push_back(std::move(term));
    return static_cast<int>(terms_.size()) - 1;
}

// For <and user="ann"><not><or state="active"/></not></and>, a row of ann's in state "active"
// meets the user condition, the "or" gives true, the "not" turns it to false and the "and" fails.
bool JobFilter::evaluate(int index, const tag_QvlJobWList& row, bool def) const
{
    if (index < 0)
        return def;
    const Term& term = terms_[static_cast<size_t>(index)];
    switch (term.op) {
    case Op::Not:
        // A "not" without a usable operand evaluates index -1 with the default false, and so
        // passes every row.
        return !evaluate(term.operands.empty() ? -1 : term.operands.front(), row, false);
    case Op::Or:
        for (const Condition& c : term.conditions)
            if (fieldEquals(c.wanted, row, c.field))
                return true;
        for (int operand : term.operands)
            if (evaluate(operand, row, false))
                return true;
        // Reached also by an "or" with no conditions and no operands, which therefore passes no
        // row; an empty "and" passes every row.
        return false;
    case Op::And:
        for (const Condition& c : term.conditions)
            if (!fieldEquals(c.wanted, row, c.field))
                return false;
        for (int operand : term.operands)
            if (!evaluate(operand, row, true))
                return false;
        return true;
    }
    return def;
}

bool JobFilter::matches(const tag_QvlJobWList& row, bool def) const
{
    return evaluate(root_, row, def);
}

bool jobMatchesFilter(nrXml& /*filter*/, TiXmlNode* node, const tag_QvlJobWList& row, bool def)
{
    // Builds the terms anew on each call; for many rows, make one JobFilter and call matches on
    // it.
    return JobFilter(node).matches(row, def);
}

}  // namespace nrVennic
