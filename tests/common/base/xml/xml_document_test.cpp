// The XML reader as callers meet it: CoXmlDocument from a file or a text,
// CoXmlElement handles (bound and unbound), CoXmlElementIterator, and the
// built-in implementation's document operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "xml/CoXmlDocument.h"
#include "xml/CoXmlDocumentImpInternal.h"
#include "xml/XmlDocument.h"
#include "xml_log_capture.h"
#include "xml_tree_dump.h"

using namespace Vennic;

namespace {

// Exercises the XML reader from its public handles down to its built-in implementation. Most tests
// parse a short document, bind caller-supplied handles to elements by name, position or iteration,
// and compare the results with the literal text. A lookup reports success through its return value
// and leaves the target as it was on failure, so several tests reuse one handle to show that. Log
// records count from the construction of a LogCapture, so it has to exist before the operation it
// observes. The later tests change the tree, where linking an element also decides who frees it.
const std::vector<std::string> kSyntaxError = {"D xmlParser - yyerror()", "E Syntax error : syntax error"};

std::string scratchFile(const std::string& name, const std::string& content)
{
    // The scratch directory comes from QV_TEST_SCRATCH, or is /tmp when the variable is unset.
    // Names are fixed by the callers, so a second run meets the file of the first.
    const char* root = std::getenv("QV_TEST_SCRATCH");
    std::string path = std::string(root ? root : "/tmp") + "/" + name;
    // Binary mode keeps the line feeds as written, and truncation drops the content of an earlier
    // run, whose tail would otherwise follow a shorter text.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Returning destroys the stream, which flushes and closes it, so the content is on disk before
    // the caller opens the path.
    return path;
}

TEST(XmlDocumentOpen, NothingParsedGivesNoRoot)
{
    xmltest::LogCapture log;
    CoXmlDocument unparsed;
    // Empty and null sources count as nothing to parse here, and no record is logged. The
    // implementation class is stricter: its parse() logs an error for such a source, as
    // ParsesOnceAndRefusesEmptySources shows.
    CoXmlDocument emptyText("", CoXmlDocument::XML_BUFFER, 0);
    CoXmlDocument nullText(static_cast<const char*>(nullptr), CoXmlDocument::XML_FILENAME, 0);
    CoXmlDocument emptyString(std::string(), CoXmlDocument::XML_BUFFER, 0);
    for (CoXmlDocument* d : {&unparsed, &emptyText, &nullText, &emptyString}) {
        CoXmlElement root;
        EXPECT_FALSE(d->isValid());
        EXPECT_FALSE(d->getRootElement(root));
        EXPECT_FALSE(d->getElement(root, "*"));
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(XmlDocumentOpen, UnknownInputTypeIsLoggedAndParsesNothing)
{
    xmltest::LogCapture log;
    // The cast yields a value outside the two input types used elsewhere. The text itself is well
    // formed, so the failure can come from nothing but the type.
    CoXmlDocument document("<a/>", static_cast<CoXmlDocument::InputType>(7), 1);
    CoXmlElement root;
    EXPECT_FALSE(document.isValid());
    EXPECT_FALSE(document.getRootElement(root));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E Unknown xml document type."});
}

TEST(XmlDocumentOpen, MissingFileIsInvalidWithAnUnboundRoot)
{
    xmltest::LogCapture log;
    CoXmlDocument document("/nonexistent/quorvel/translations.xml", CoXmlDocument::XML_FILENAME, 0);
    EXPECT_FALSE(document.isValid());
    CoXmlElement root;
    // A true result does not prove that there is a root. Once a parse was attempted the call
    // succeeds and leaves the handle unbound, whereas the documents of the first test, which
    // parsed nothing, return false. Callers tell the cases apart with isValid() or by the empty
    // name.
    EXPECT_TRUE(document.getRootElement(root));
    EXPECT_EQ(root.getName(), "");
    // A file that cannot be opened reads as empty input, so it is reported as a syntax error and
    // not as a missing file.
    EXPECT_EQ(log.lines(), kSyntaxError);
}

TEST(XmlDocumentOpen, FileAndTextGiveTheSameTree)
{
    const std::string text = "<?xml version=\"1.0\"?>\n<cfg a='1'>\n  <x>1</x>\n  <y b='2'/>\n</cfg>\n";
    std::string path = scratchFile("same.xml", text);
    CoXmlDocument fromFile(path, CoXmlDocument::XML_FILENAME, 0);
    CoXmlDocument fromText(text, CoXmlDocument::XML_BUFFER, 0);
    ASSERT_TRUE(fromFile.isValid());
    ASSERT_TRUE(fromText.isValid());
    for (CoXmlDocument* d : {&fromFile, &fromText}) {
        CoXmlElement root, y;
        ASSERT_TRUE(d->getRootElement(root));
        EXPECT_EQ(root.getName(), "cfg");
        EXPECT_EQ(root.getAttribute("a"), "1");
        // The wanted element is the second child, after x, so the search by name has to pass over
        // an element that does not match. The std::string overloads are used here and the literal
        // ones above.
        ASSERT_TRUE(root.getChild(y, std::string("y")));
        EXPECT_EQ(y.getAttribute(std::string("b")), "2");
    }
}

TEST(XmlDocumentOpen, ParseFailingAfterTheRootKeepsItButIsNotValid)
{
    // The first element is complete when the second root breaks the parse. The document keeps what
    // was finished, so a root can be present while isValid() is false, and a caller that needs the
    // whole file must test isValid() first.
    CoXmlDocument document("<a x='1'/><b/>", CoXmlDocument::XML_BUFFER, 0);
    EXPECT_FALSE(document.isValid());
    CoXmlElement root;
    ASSERT_TRUE(document.getRootElement(root));
    EXPECT_EQ(root.getAttribute("x"), "1");
}

TEST(XmlDocumentImp, ParsesOnceAndRefusesEmptySources)
{
    xmltest::LogCapture log;
    CoXmlDocumentImpInternal imp;
    EXPECT_EQ(imp.getRootElement(), nullptr);
    // The two refused calls do not use up the single parse: document() is still null after them,
    // and the next call with real text succeeds. The call with <z/> then comes too late and leaves
    // the tree of <a> in place.
    imp.parse("", CoXmlDocumentImp::XML_FILENAME);
    imp.parse(nullptr, CoXmlDocumentImp::XML_BUFFER);
    EXPECT_EQ(imp.document(), nullptr);
    imp.parse("<a><b/></a>", CoXmlDocumentImp::XML_BUFFER);
    imp.parse("<z/>", CoXmlDocumentImp::XML_BUFFER);
    EXPECT_TRUE(imp.isValid());
    EXPECT_EQ(imp.getRootElement()->getName(), "a");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E Cannot parse file. Bad file name.",
                                                     "E Cannot parse empty buffer.",
                                                     "E Xml document cannot be parsed twice"}));
}

TEST(XmlDocumentElements, GetElementSearchesOnlyTheRootsChildren)
{
    CoXmlDocument document("<r><a n='1'/><b n='2'><deep/></b><a n='3'/></r>", CoXmlDocument::XML_BUFFER, 0);
    ASSERT_TRUE(document.isValid());
    CoXmlElement e;
    ASSERT_TRUE(document.getElement(e, "*"));
    EXPECT_EQ(e.getAttribute("n"), "1");
    ASSERT_TRUE(document.getElement(e, std::string("b")));
    EXPECT_EQ(e.getAttribute("n"), "2");
    // The element exists in the document, but two levels down inside b. The search does not
    // descend, so it fails and e stays bound to b.
    EXPECT_FALSE(document.getElement(e, "deep"));
    EXPECT_EQ(e.getName(), "b");  // unchanged

    // setRootElement moves the root handle only; the tree stays.
    document.setRootElement(e);
    CoXmlElement root;
    ASSERT_TRUE(document.getRootElement(root));
    EXPECT_EQ(root.getName(), "b");
    // The moved handle points at b, whose one child is deep. Finding a with n='1' therefore shows
    // that getElement() still searches below the root of the tree and ignores the handle set
    // above.
    ASSERT_TRUE(document.getElement(e, "a"));
    EXPECT_EQ(e.getAttribute("n"), "1");
}

TEST(XmlDocumentElements, GetChildAndTheIterator)
{
    CoXmlDocument document("<r><a/><b><c/></b><a/></r>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement root, child;
    ASSERT_TRUE(document.getRootElement(root));
    ASSERT_TRUE(root.getChild(child, "*"));
    EXPECT_EQ(child.getName(), "a");
    ASSERT_TRUE(root.getChild(child, "b"));
    EXPECT_EQ(child.getNumChildren(), 1);
    // c lies inside b and so is not a child of the root. The failed call leaves child on b from
    // the lookup before it.
    EXPECT_FALSE(root.getChild(child, "c"));
    EXPECT_EQ(child.getName(), "b");

    std::vector<std::string> names;
    // The iterator starts before the first child, so each next() advances first and then binds the
    // handle. That is why the loop needs no separate check for an empty list, and why the leaf
    // below gives false on its first call.
    CoXmlElementIterator it(root);
    while (it.next(child))
        names.push_back(child.getName());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a"}));
    // Calling again after the end is allowed and gives false again.
    EXPECT_FALSE(it.next(child));
    EXPECT_EQ(child.getName(), "a");  // unchanged at the end

    CoXmlElement leaf;
    ASSERT_TRUE(root.getChild(leaf, "a"));
    CoXmlElementIterator none(leaf);
    EXPECT_FALSE(none.next(child));
}

TEST(XmlDocumentElements, AttributesByPosition)
{
    CoXmlDocument document("<e src_path='/a' dst_os='linux' n='3'/>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement e;
    ASSERT_TRUE(document.getRootElement(e));
    ASSERT_EQ(e.getNumAttributes(), 3);
    // Collected in a set because the test takes no position for granted: it requires that name and
    // value at one index belong together, and that the three pairs are all found.
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string name, value;
        ASSERT_TRUE(e.getAttributeName(i, name));
        ASSERT_TRUE(e.getAttributeValue(i, value));
        EXPECT_EQ(e.getAttribute(name), value);
        seen.insert(name + "=" + value);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"src_path=/a", "dst_os=linux", "n=3"}));
    std::string out = "keep";
    // Three attributes have the positions 0 to 2, so 3 is the first one past the end. A position
    // out of range, negative included, fails and leaves the string alone.
    EXPECT_FALSE(e.getAttributeName(3, out));
    EXPECT_FALSE(e.getAttributeName(-1, out));
    EXPECT_FALSE(e.getAttributeValue(3, out));
    EXPECT_EQ(out, "keep");
}

TEST(XmlDocumentElements, TypedReadingsThroughTheHandle)
{
    CoXmlDocument document("<e hex='0x10' dec='10' word='abc' odd='1f' f='abc' yes='Yes'>42</e>",
                           CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement e;
    ASSERT_TRUE(document.getRootElement(e));
    int i = -1;
    // Digits after 0x are read as hexadecimal, 0x10 giving 16, while a plain 10 stays ten.
    EXPECT_TRUE(e.getAttribute("hex", i));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(e.getAttribute("dec", i));
    EXPECT_EQ(i, 10);
    unsigned int u = 0;
    EXPECT_TRUE(e.getAttribute(std::string("word"), u));
    // A value that begins with a hexadecimal letter is read in base 16 without a prefix: abc is
    // 10*256 + 11*16 + 12 = 2748.
    EXPECT_EQ(u, 2748u);
    long long ll = 0;
    EXPECT_TRUE(e.getAttribute("odd", ll));
    // This value begins with a decimal digit, so it is read in base 10 and the reading stops at
    // the f, leaving 1.
    EXPECT_EQ(ll, 1);
    float f = 9.5f;
    // The result tells that the attribute exists, not that it converted. abc is no decimal number,
    // so the call gives true and f keeps 9.5. A caller must set a default before the call, as for
    // a missing attribute.
    EXPECT_TRUE(e.getAttribute("f", f));
    EXPECT_EQ(f, 9.5f);
    i = 5;
    EXPECT_FALSE(e.getAttribute("missing", i));
    EXPECT_EQ(i, 5);
    unsigned long long ull = 0;
    EXPECT_TRUE(e.getText(ull));
    EXPECT_EQ(ull, 42u);
    bool b = false;
    // The text is still 42, and it reads as true.
    EXPECT_TRUE(e.getText(b));
    EXPECT_TRUE(b);

    e.setText(0.1f);
    std::string text;
    EXPECT_TRUE(e.getText(text));
    // The float and the double overload format differently: a float gets seven decimals, a double
    // its short form. Changing the argument type at a call site changes the stored text.
    EXPECT_EQ(text, "0.1000000");
    e.setText(0.1);
    EXPECT_TRUE(e.getText(text));
    EXPECT_EQ(text, "0.1");
    e.setAttribute("big", 1e20);
    EXPECT_EQ(e.getAttribute("big"), "1e+20");
    e.removeAttribute("big");
    // The six attributes of the source remain; the seventh, added above, is gone again. This count
    // includes yes, which is not read in this test.
    EXPECT_EQ(e.getNumAttributes(), 6);
}

TEST(XmlDocumentElements, ComposedTextOfAnElementWithoutText)
{
    CoXmlDocument document("<a><b>x</b><c>y<d>z</d></c></a>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement a, b;
    ASSERT_TRUE(document.getRootElement(a));
    std::string text;
    EXPECT_TRUE(a.getText(text));
    // An element with children gives its own text, a line feed, and then each child's composed
    // text, indented by four blanks a level and ended by a line feed. Here a has no text, so the
    // result starts with the line feed; x follows at four blanks; c gives y, a line feed and z at
    // eight blanks. The two line feeds at the end close d and then c.
    EXPECT_EQ(text, "\n    x\n    y\n        z\n\n");
    ASSERT_TRUE(a.getChild(b, "b"));
    EXPECT_TRUE(b.getText(text));
    EXPECT_EQ(text, "x");

    CoXmlDocument empty("<e/>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement e;
    ASSERT_TRUE(empty.getRootElement(e));
    text = "old";
    // An element with neither text nor children succeeds with an empty string, so the old content
    // is overwritten. This differs from an unbound handle, which fails and leaves the string as it
    // was.
    EXPECT_TRUE(e.getText(text));
    EXPECT_EQ(text, "");
}

TEST(XmlDocumentElements, UnboundHandleDefaults)
{
    xmltest::LogCapture log;
    CoXmlElement e, other;
    EXPECT_EQ(e.getName(), "");
    EXPECT_EQ(e.getNumAttributes(), 0);
    EXPECT_EQ(e.getNumChildren(), 0);
    EXPECT_EQ(e.getAttribute("a"), "");
    EXPECT_EQ(e.getAttribute(std::string("a")), "");
    std::string s = "keep";
    int i = 3;
    double d = 1.5;
    bool b = true;
    // Reads through a reference fail without touching their target, so the four variables set
    // above must come out with the same values. The getters that return a string have no such
    // signal and give an empty one.
    EXPECT_FALSE(e.getAttributeName(0, s));
    EXPECT_FALSE(e.getAttribute("a", s));
    EXPECT_FALSE(e.getAttribute("a", i));
    EXPECT_FALSE(e.getAttribute(std::string("a"), d));
    EXPECT_FALSE(e.getText(s));
    EXPECT_FALSE(e.getText(i));
    EXPECT_FALSE(e.getText(b));
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 3);
    EXPECT_EQ(d, 1.5);
    EXPECT_TRUE(b);
    // Writing through an unbound handle is dropped without a record, which the empty log further
    // down confirms.
    e.setAttribute("a", 1);
    e.setText(std::string("x"));
    EXPECT_EQ(e.getNumAttributes(), 0);
    EXPECT_FALSE(e.getChild(other, "*"));
    EXPECT_FALSE(e.insertChild(other, other));
    EXPECT_FALSE(e.replaceChild(other, other));
    EXPECT_FALSE(e.removeChild(other));
    CoXmlElementIterator it(e);
    EXPECT_FALSE(it.next(other));
    EXPECT_TRUE(log.lines().empty());
    // These two calls do log, so they have to come after the check for an empty log. They return
    // nothing, and the record is the sole sign of failure.
    e.removeAttribute("a");
    e.appendChild(other);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E Attribute not removed. Bad element.",
                                                     "E Cannot append child element to bad Parant element."}));
}

TEST(XmlDocumentElements, UnimplementedOperationsSaySoAndFail)
{
    xmltest::LogCapture log;
    CoXmlDocument document("<e>text</e>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement e;
    ASSERT_TRUE(document.getRootElement(e));
    char buffer[16] = {};
    // The text has four characters and would fit in the sixteen bytes, so size is not the reason
    // for the refusal. The zeroed buffer shows that nothing was written.
    EXPECT_FALSE(e.getText(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_FALSE(e.writeFile("/tmp/never-written.xml"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E Unimplemented.", "E Writing XML file is not implemented."}));
}

TEST(XmlDocumentElements, HandlesDoNotOwnTheTree)
{
    CoXmlDocument document("<r><a/></r>", CoXmlDocument::XML_BUFFER, 0);
    {
        CoXmlElement root;
        ASSERT_TRUE(document.getRootElement(root));
        // Copying and assigning bind further handles to the same element. All three end with this
        // block; if one of them freed the element, the lookups below would read released memory.
        CoXmlElement copy(root);
        CoXmlElement assigned;
        assigned = copy;
        EXPECT_EQ(assigned.getName(), "r");
    }
    CoXmlElement again, child;
    ASSERT_TRUE(document.getRootElement(again));
    EXPECT_EQ(again.getName(), "r");
    EXPECT_TRUE(again.getChild(child, "a"));
}

TEST(XmlDocumentChanges, RemoveAndReplaceInTheTree)
{
    CoXmlDocument document("<r><a/><b><c/></b><d/></r>", CoXmlDocument::XML_BUFFER, 0);
    CoXmlElement root, a, b, d, unbound;
    ASSERT_TRUE(document.getRootElement(root));
    ASSERT_TRUE(root.getChild(a, "a"));
    ASSERT_TRUE(root.getChild(b, "b"));
    ASSERT_TRUE(root.getChild(d, "d"));
    EXPECT_TRUE(root.removeChild(a));
    // The refusal depends on the parent: d is in the tree, but its parent is the root, so b may
    // not remove it. With a gone and both refusals without effect, the root has two children left.
    EXPECT_FALSE(b.removeChild(d));  // not b's child
    EXPECT_FALSE(root.removeChild(unbound));
    EXPECT_EQ(root.getNumChildren(), 2);

    // Elements already in the tree, and unbound handles, are refused:
    // linking them again would give one element two owners, an unbound one
    // an empty entry.
    xmltest::LogCapture log;
    EXPECT_FALSE(root.insertChild(unbound, d));
    EXPECT_FALSE(root.insertChild(d, b));
    EXPECT_FALSE(root.replaceChild(unbound, d));
    EXPECT_FALSE(root.replaceChild(b, d));
    b.appendChild(unbound);
    b.appendChild(d);
    // The root is an ancestor of b, so linking it here would close a cycle as well as give it a
    // second place.
    b.appendChild(root);
    // Seven calls were refused but three are logged. insertChild() and replaceChild() report by
    // returning false, while appendChild() returns nothing and has to log.
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, "E Cannot append bad child element."));
    std::string text;
    ASSERT_TRUE(root.getText(text));
    // Composed as in the test above with all texts empty: the line feed of r, then b at four
    // blanks with its own line feed, c at eight, the line feeds closing c and b, and d at four.
    EXPECT_EQ(text, "\n    \n        \n\n    \n");  // r(b(c) d)
    EXPECT_EQ(root.getNumChildren(), 2);
    EXPECT_EQ(b.getNumChildren(), 1);
}

TEST(XmlDocumentChanges, NewElementsLinkThroughTheBuiltInImplementation)
{
    CoXmlDocumentImpInternal imp;
    imp.parse("<r><a/><c/></r>", CoXmlDocumentImp::XML_BUFFER);
    ASSERT_TRUE(imp.isValid());
    CoXmlElementImp* root = imp.getRootElement();
    CoXmlElementImpInternal a, c;
    ASSERT_TRUE(root->getChild(&a, "a"));
    ASSERT_TRUE(root->getChild(&c, "c"));

    // The handle does not own the new element. Linking passes it to the tree, so the elements
    // created in this test are not deleted here, and one that is never linked must be freed by its
    // creator.
    CoXmlElementImpInternal b(new XmlElement("b"));
    CoXmlElementImpInternal unbound;
    // The new element comes first and the one it goes before second, which gives a b c. The next
    // two calls both add at the end, giving a b c z and then a b c z y.
    EXPECT_TRUE(root->insertChild(&b, &c));
    CoXmlElementImpInternal z(new XmlElement("z"));
    EXPECT_TRUE(root->insertChild(&z, &unbound));  // an unbound before appends
    CoXmlElementImpInternal y(new XmlElement("y"));
    root->appendChild(&y);
    CoXmlElementImpInternal x(new XmlElement("x"));
    // The new element is again the first argument and the one it replaces the second. x takes the
    // position of a, so the order becomes x b c z y.
    EXPECT_TRUE(root->replaceChild(&x, &a));
    EXPECT_EQ(xmltest::dump(*imp.document()), "r(x b c z y)");
    EXPECT_FALSE(root->insertChild(nullptr, &c));
    EXPECT_FALSE(root->replaceChild(&b, nullptr));
}

// An element implementation that is not the built-in one.
class ForeignElement : public CoXmlElementImp {
public:
    void bind(const CoXmlElementImp*) override {}
    // Differs from the names in the test document, so a built-in handle that wrongly took over
    // this element would show it in getName().
    std::string getName() override { return "foreign"; }
    int getNumAttributes() override { return 0; }
    bool getAttributeName(int, std::string&) override { return false; }
    bool getAttributeValue(int, std::string&) override { return false; }
    std::string getAttribute(const std::string&) override { return {}; }
    std::string getAttribute(const char*) override { return {}; }
    bool getAttribute(const std::string&, int&) override { return false; }
    bool getAttribute(const std::string&, unsigned int&) override { return false; }
    bool getAttribute(const std::string&, double&) override { return false; }
    bool getAttribute(const std::string&, float&) override { return false; }
    bool getAttribute(const std::string&, std::string&) override { return false; }
    bool getAttribute(const std::string&, long long&) override { return false; }
    bool getAttribute(const std::string&, unsigned long long&) override { return false; }
    bool getAttribute(const char*, int&) override { return false; }
    bool getAttribute(const char*, unsigned int&) override { return false; }
    bool getAttribute(const char*, double&) override { return false; }
    bool getAttribute(const char*, float&) override { return false; }
    bool getAttribute(const char*, std::string&) override { return false; }
    bool getAttribute(const char*, long long&) override { return false; }
    bool getAttribute(const char*, unsigned long long&) override { return false; }
    void setAttribute(const std::string&, const std::string&) override {}
    void setAttribute(const std::string&, int) override {}
    void setAttribute(const std::string&, unsigned int) override {}
    void setAttribute(const std::string&, double) override {}
    void setAttribute(const std::string&, long long) override {}
    void setAttribute(const std::string&, unsigned long long) override {}
    bool getText(std::string&) override { return false; }
    bool getText(char*, size_t) override { return false; }
    bool getText(int&) override { return false; }
    bool getText(unsigned int&) override { return false; }
    bool getText(float&) override { return false; }
    bool getText(double&) override { return false; }
    bool getText(long long&) override { return false; }
    bool getText(unsigned long long&) override { return false; }
    bool getText(bool&) override { return false; }
    void setText(const std::string&) override {}
    void setText(int) override {}
    void setText(unsigned int) override {}
    void setText(float) override {}
    void setText(double) override {}
    void setText(long long) override {}
    void setText(unsigned long long) override {}
    void removeAttribute(const std::string&) override {}
    int getNumChildren() override { return 0; }
    bool insertChild(CoXmlElementImp*, CoXmlElementImp*) override { return false; }
    bool replaceChild(CoXmlElementImp*, CoXmlElementImp*) override { return false; }
    bool removeChild(CoXmlElementImp*) override { return false; }
    void appendChild(CoXmlElementImp*) override {}
    bool getChild(CoXmlElementImp*, const char*) override { return false; }
    // There is no iterator to offer, so code that walks children has to recognise a foreign
    // element before it asks for one.
    CoXmlElementImpIterator* getChildIterator() override { return nullptr; }
    bool writeFile(const char*) override { return false; }
};

TEST(XmlDocumentChanges, ForeignImplementationsAreRefused)
{
    xmltest::LogCapture log;
    CoXmlDocumentImpInternal imp;
    imp.parse("<r><a/><b/></r>", CoXmlDocumentImp::XML_BUFFER);
    CoXmlElementImp* root = imp.getRootElement();
    CoXmlElementImpInternal a;
    ASSERT_TRUE(root->getChild(&a, "a"));
    ForeignElement foreign;
    CoXmlElementImpInternal fresh(new XmlElement("n"));

    EXPECT_FALSE(root->insertChild(&foreign, &a));
    // The foreign element is tried in both positions, as the one to link and as the reference,
    // because each argument needs its own check before it is used as a built-in element.
    EXPECT_FALSE(root->insertChild(&fresh, &foreign));
    EXPECT_FALSE(root->replaceChild(&foreign, &a));
    EXPECT_FALSE(root->replaceChild(&fresh, &foreign));
    EXPECT_FALSE(root->removeChild(&foreign));
    root->appendChild(&foreign);
    // The root has children that match *, so the failure comes from the target handle, which
    // cannot be bound to a built-in element.
    EXPECT_FALSE(root->getChild(&foreign, "*"));
    EXPECT_FALSE(imp.getElement(&foreign, "*"));
    CoXmlElementImpInternalIterator it(root);
    EXPECT_FALSE(it.next(&foreign));
    CoXmlElementImpInternalIterator overForeign(&foreign);
    EXPECT_FALSE(overForeign.next(&a));
    a.bind(&foreign);
    EXPECT_EQ(a.getName(), "a");  // binding to a foreign handle changes nothing
    EXPECT_EQ(xmltest::dump(*imp.document()), "r(a b)");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E Cannot append bad child element."});
    // Every attempt to link this element was refused, so the tree did not take it over, and the
    // handle does not free it.
    delete fresh.element();
}

// The media-access daemon's path-translation database, written to disk and
// walked the way the daemon reads it.
TEST(XmlDocumentWalk, EveryEntryAndAttributeOfAThousandEntryFile)
{
    std::string text = "<?xml version=\"1.0\"?>\n<!-- path translations -->\n<PathTranslation version='2'>\n";
    for (int n = 0; n < 1000; ++n) {
        text += "  <entry id=\"" + std::to_string(n) + "\" src_path=\"/mnt/share/" + std::to_string(n) +
                "\" dst_path=\"\\\\server\\share\\" + std::to_string(n) + "\" src_os=\"linux\" dst_os=\"" +
                (n % 2 ? "windows" : "mac") + "\"" + (n % 10 == 0 ? "><note>n&amp;" + std::to_string(n) + "</note></entry>\n" : "/>\n");
    }
    text += "</PathTranslation>\n";
    std::string path = scratchFile("translations.xml", text);

    CoXmlDocument document(path.c_str(), CoXmlDocument::XML_FILENAME, 0);
    ASSERT_TRUE(document.isValid());
    CoXmlElement root;
    ASSERT_TRUE(document.getRootElement(root));
    EXPECT_EQ(root.getName(), "PathTranslation");
    int version = 0;
    EXPECT_TRUE(root.getAttribute("version", version));
    EXPECT_EQ(version, 2);

    CoXmlElementIterator it(root);
    CoXmlElement entry;
    int n = 0;
    while (it.next(entry)) {
        SCOPED_TRACE(n);
        EXPECT_EQ(entry.getName(), "entry");
        EXPECT_EQ(entry.getNumAttributes(), 5);
        // Reset for each entry, so that a reading which leaves its target alone cannot pass with
        // the number of the entry before.
        int id = -1;
        EXPECT_TRUE(entry.getAttribute("id", id));
        EXPECT_EQ(id, n);
        std::string value;
        EXPECT_TRUE(entry.getAttribute("src_path", value));
        EXPECT_EQ(value, "/mnt/share/" + std::to_string(n));
        EXPECT_EQ(entry.getAttribute("dst_path"), "\\\\server\\share\\" + std::to_string(n));
        EXPECT_EQ(entry.getAttribute("src_os"), "linux");
        EXPECT_EQ(entry.getAttribute(std::string("dst_os")), n % 2 ? "windows" : "mac");
        CoXmlElement note;
        if (n % 10 == 0) {
            ASSERT_TRUE(entry.getChild(note, "note"));
            EXPECT_TRUE(note.getText(value));
            // The reference is decoded on reading: entry 10 is written as n&amp;10 and read as
            // n&10.
            EXPECT_EQ(value, "n&" + std::to_string(n));
        } else {
            EXPECT_EQ(entry.getNumChildren(), 0);
        }
        ++n;
    }
    // Without this count an iterator that stopped early, or gave nothing at all, would pass, since
    // the checks above run once per entry found.
    EXPECT_EQ(n, 1000);
}

}  // namespace
