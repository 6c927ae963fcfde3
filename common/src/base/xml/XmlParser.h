// The parser of the library's XML dialect: a reduced XML 1.0 over bytes
// (an optional version-only declaration, at most one simple document type
// declaration, one root element, comments, CDATA sections, the five named
// and the numeric character references up to 255, no namespaces, no
// processing instructions, no DTD subsets). It checks the token sequence
// against the grammar and drives an XmlParserProtocol in document order.
//
// Elements nest at most kMaxDepth levels: an element one level deeper
// fails the parse with "parser stack overflow". The parser keeps its open
// elements in a counter, never in recursion, so any depth of input is safe.
//
// Failures are logged: "xmlParser - yyerror()" at debug level, then
// "Syntax error : %s" at error level with "syntax error" or "parser stack
// overflow"; a callback that returns false stops the parse without a report.
//
// Thread contract: thread safe. Every parse has its own scanner state, so
// parses may run at the same time in several threads. Bytes that no scanner
// rule takes are written to the echo output (standard output unless set
// otherwise); setOutput may be called from any thread and applies to the
// parses that start after it.
#pragma once

#include <cstdio>
#include <istream>

#include "xml/XmlParserProtocol.h"

namespace Vennic {

class XmlParser {
public:
    static constexpr int kMaxDepth = 64;

    static bool parse(XmlParserProtocol& protocol, std::istream& input);

    // The echo output of later parses; null discards the echoed bytes.
    static void setOutput(std::FILE* output);
    static std::FILE* output();
};

}  // namespace Vennic
