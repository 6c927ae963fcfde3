// The job-list filter: a small XML expression language of "and", "or" and
// "not" over six fields of a wide job row. A filter text reads
//   <AnyRoot><Comparison><and user="ann" state="active">...</and></Comparison></AnyRoot>
// Operator names are compared without regard to case; the field attributes
// "name", "user", "host", "hostUUID", "pluginName" and "state" are exact
// names, compared with the row's field byte for byte. Any other node
// evaluates to the default of its place.
//
// Thread contract: no shared state; a document is used by one thread.
#pragma once

class TiXmlNode;
class nrXml;
struct tag_QvlJobWList;

namespace nrVennic {

// Deepest nesting the evaluator walks; the stream text check refuses deeper
// texts before they are parsed.
constexpr int kMaxFilterDepth = 64;

// The expression node of a parsed filter: the first child node of the first
// "Comparison" element under the document's first node; null when any step
// is missing (the filter then passes every job).
TiXmlNode* findFilterExpression(nrXml& filter);

// Whether `row` passes the expression `node`; a null node gives `def`.
bool jobMatchesFilter(nrXml& filter, TiXmlNode* node, const tag_QvlJobWList& row, bool def);

}  // namespace nrVennic
