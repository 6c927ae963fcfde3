// The job-list filter: a small XML expression language of "and", "or" and
// "not" over six fields of a wide job row. A filter text reads
//   <AnyRoot><Comparison><and user="ann" state="active">...</and></Comparison></AnyRoot>
// Operator names are compared without regard to case; the field attributes
// "name", "user", "host", "hostUUID", "pluginName" and "state" are exact
// names, compared with the row's field byte for byte. Any other node
// evaluates to the default of its place.
//
// A filter's cost is bounded before it is parsed: at most kMaxFilterBytes
// of text making at most kMaxFilterNodes nodes (elements, attributes and
// texts, as nrXmlMeasure counts them). Its expression is made into a
// JobFilter once, so that each job costs a few comparisons per term, never
// a walk of the document's attribute lists.
//
// Thread contract: no shared state; a document or JobFilter is used by one
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class TiXmlNode;
class nrXml;
struct tag_QvlJobWList;

namespace nrVennic {

// Deepest nesting the evaluator walks; the stream text check refuses deeper
// texts before they are parsed.
constexpr int kMaxFilterDepth = 64;
// The longest filter text, and the most nodes it may make.
constexpr std::size_t kMaxFilterBytes = 64 * 1024;
constexpr std::size_t kMaxFilterNodes = 1024;

// True when the text is within kMaxFilterBytes and kMaxFilterNodes (a text
// nested too deep counts as within: the parse refuses it).
bool filterTextFits(const char* text, std::size_t length);

// The expression node of a parsed filter: the first child node of the first
// "Comparison" element under the document's first node; null when any step
// is missing (the filter then passes every job).
TiXmlNode* findFilterExpression(nrXml& filter);

// An expression made ready for many rows: its operators, their field
// conditions (values read once) and their operands, down to
// kMaxFilterDepth levels.
class JobFilter {
public:
    // `expression` may be null (every row then gets the default).
    explicit JobFilter(TiXmlNode* expression);
    // Whether `row` passes; `def` when the expression gives no answer of
    // its own (none, or a node that is no operator).
    bool matches(const tag_QvlJobWList& row, bool def) const;

private:
    enum class Op { And, Or, Not };
    struct Condition {
        int field;  // index into the row fields
        std::string wanted;
    };
    struct Term {
        Op op;
        std::vector<Condition> conditions;  // of "and" and "or"
        std::vector<int> operands;          // terms; "not" has at most one
    };
    // The term of `node`, -1 for one that gives the default of its place.
    int make(TiXmlNode* node, int depth);
    bool evaluate(int term, const tag_QvlJobWList& row, bool def) const;

    std::vector<Term> terms_;
    int root_ = -1;
};

// Whether `row` passes the expression `node`; a null node gives `def`.
bool jobMatchesFilter(nrXml& filter, TiXmlNode* node, const tag_QvlJobWList& row, bool def);

}  // namespace nrVennic
