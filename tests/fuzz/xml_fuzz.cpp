// The base library's XML reader: any bytes as a document, through the
// parser directly and through the CoXmlDocument facade. A parse ends (valid
// or not) without a crash, a valid document has a root, no tree is deeper
// than 64 levels, every reading of every element and attribute works, and
// the result does not depend on where the scanner's reads end.
//
// Input: the document.
#include <sstream>
#include <string>
#include <vector>

#include "../common/base/xml/xml_tree_dump.h"
#include "fuzz_support.h"
#include "loggerBase/CoMsg.h"
#include "xml/CoXmlDocument.h"
#include "xml/XmlDocument.h"
#include "xml/XmlParser.h"

using namespace Vennic;

namespace {

// Every reading of one element through its handle; returns its depth below
// the walk's start.
void ReadAll(CoXmlElement& element, int depth)
{
    FUZZ_CHECK(depth <= XmlParser::kMaxDepth);
    FUZZ_CHECK(!element.getName().empty());
    for (int i = 0; i < element.getNumAttributes(); ++i) {
        std::string name, value;
        FUZZ_CHECK(element.getAttributeName(i, name));
        FUZZ_CHECK(element.getAttributeValue(i, value));
        FUZZ_CHECK(element.getAttribute(name) == value);
        int n = 0;
        unsigned long long u = 0;
        double d = 0;
        float f = 0;
        FUZZ_CHECK(element.getAttribute(name, n));
        FUZZ_CHECK(element.getAttribute(name.c_str(), u));
        FUZZ_CHECK(element.getAttribute(name, d));
        FUZZ_CHECK(element.getAttribute(name, f));
    }
    std::string text;
    FUZZ_CHECK(element.getText(text));
    bool b = false;
    long long ll = 0;
    FUZZ_CHECK(element.getText(b));
    FUZZ_CHECK(element.getText(ll));

    CoXmlElementIterator it(element);
    CoXmlElement child;
    int children = 0;
    while (it.next(child)) {
        ++children;
        ReadAll(child, depth + 1);
    }
    FUZZ_CHECK(children == element.getNumChildren());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        CoMsg::setLevel(CoMsg::USER);
        XmlParser::setOutput(nullptr);
        return true;
    }();
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    std::istringstream input(bytes);
    XmlDocument direct(input);
    if (direct.isValid())
        FUZZ_CHECK(direct.getRootElement() != nullptr);

    // The same bytes after a comment that ends just before the first read
    // does: every token now lies elsewhere against the read boundaries.
    std::string filler = "<!--" + std::string(8192 - 7 - 5, 'c') + "-->";
    std::istringstream shifted(filler + bytes);
    XmlDocument moved(shifted);
    FUZZ_CHECK(moved.isValid() == direct.isValid());
    FUZZ_CHECK(xmltest::dump(moved) == xmltest::dump(direct));

    // The facade over the text up to its first zero byte.
    CoXmlDocument document(bytes.c_str(), CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement root;
    if (document.isValid()) {
        FUZZ_CHECK(document.getRootElement(root));
        ReadAll(root, 1);
        CoXmlElement first;
        if (root.getNumChildren() > 0)
            FUZZ_CHECK(document.getElement(first, "*"));
    }
    return 0;
}
