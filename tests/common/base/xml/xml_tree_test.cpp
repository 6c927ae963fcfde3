// The tree nodes: how texts read as numbers and booleans and how numbers
// are written, attributes, child lookup, and the tree changes with their
// ownership rules.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "xml/XmlDocument.h"
#include "xml/XmlElement.h"
#include "xml_tree_dump.h"

using namespace Vennic;

namespace {

// Writes each text once as element text and once as an attribute, then reads both through the four
// integer types. The rows pin a two-step rule: decimal first, and hexadecimal when decimal gives
// zero. "1f" stops at the f and stays 1, while "ff" has no decimal digits and becomes 255, and
// "0x1f" reads as decimal 0 and then as 31.
TEST(XmlTreeReading, IntegersReadDecimalThenHexadecimal)
{
    // One expected value per target type, because out-of-range texts end differently. Decimal
    // 4294967296 is clamped to INT_MAX for int, but the hexadecimal 0x123456789 gives int -1: it
    // is clamped to UINT_MAX as unsigned and then converted, rather than cut to its low 32 bits.
    struct {
        std::string text;
        int i;
        unsigned int u;
        long long ll;
        unsigned long long ull;
    } cases[] = {
        {"12", 12, 12, 12, 12},
        {"-5", -5, 4294967291u, -5, 18446744073709551611ull},
        {"  7 apples", 7, 7, 7, 7},
        {"0x1f", 31, 31, 31, 31},
        {"0x10", 16, 16, 16, 16},
        {"ff", 255, 255, 255, 255},
        {"abc", 2748, 2748, 2748, 2748},
        {"1f", 1, 1, 1, 1},
        {"", 0, 0, 0, 0},
        {"0", 0, 0, 0, 0},
        {"hello", 0, 0, 0, 0},
        {"4294967296", INT_MAX, UINT_MAX, 4294967296ll, 4294967296ull},
        {"-4294967296", INT_MIN, UINT_MAX, -4294967296ll, 18446744069414584320ull},
        {"0xffffffff", -1, UINT_MAX, 4294967295ll, 4294967295ull},
        {"0x123456789", -1, UINT_MAX, 0x123456789ll, 0x123456789ull},
        {"-0x2", -2, 4294967294u, -2, 18446744073709551614ull},
        {"99999999999999999999", INT_MAX, UINT_MAX, LLONG_MAX, ULLONG_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        XmlElement element("e");
        element.setText(c.text);
        element.setAttribute("v", c.text);
        // No row expects 99, so a getter that left its argument untouched would fail, even on the
        // empty text, which must write 0.
        int i = 99;
        unsigned int u = 99;
        long long ll = 99;
        unsigned long long ull = 99;
        element.getText(i);
        element.getText(u);
        element.getText(ll);
        element.getText(ull);
        EXPECT_EQ(i, c.i);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(ll, c.ll);
        EXPECT_EQ(ull, c.ull);
        // Attribute values read by the same rules.
        i = 99, u = 99, ll = 99, ull = 99;
        // True means that the attribute exists, not that it holds a number: "hello" also returns
        // true, with 0 as the value. The calls alternate between literal and std::string names to
        // cover both ways of passing one.
        EXPECT_TRUE(element.getAttribute("v", i));
        EXPECT_TRUE(element.getAttribute(std::string("v"), u));
        EXPECT_TRUE(element.getAttribute("v", ll));
        EXPECT_TRUE(element.getAttribute(std::string("v"), ull));
        EXPECT_EQ(i, c.i);
        EXPECT_EQ(u, c.u);
        EXPECT_EQ(ll, c.ll);
        EXPECT_EQ(ull, c.ull);
    }
}

TEST(XmlTreeReading, FloatsDoublesAndBooleans)
{
    XmlElement element("e");
    element.setAttribute("x", std::string("abc"));
    float f = 2.5f;
    EXPECT_TRUE(element.getAttribute("x", f));
    EXPECT_EQ(f, 2.5f);  // no number: unchanged
    double d = 2.5;
    EXPECT_TRUE(element.getAttribute("x", d));
    // Unlike the float getter, the double getter overwrites its argument with zero when the text
    // has no number.
    EXPECT_EQ(d, 0.0);
    // Leading blank, exponent and trailing letter in one text: 1.25 times 10 is 12.5, and the z is
    // ignored. 12.5 is exact in binary, so plain equality works for both types.
    element.setAttribute("x", std::string(" 1.25e1z"));
    EXPECT_TRUE(element.getAttribute("x", f));
    EXPECT_EQ(f, 12.5f);
    EXPECT_TRUE(element.getAttribute("x", d));
    EXPECT_EQ(d, 12.5);

    element.setText(std::string("abc"));
    f = 3.5f;
    element.getText(f);
    EXPECT_EQ(f, 3.5f);

    // A nonzero leading decimal number counts as true, and so do the words true and yes in the
    // letter cases listed. A word has to match whole, so "yes!" is false. There is no hexadecimal
    // second step as for integers: " 0x1" stops at the 0 and is false.
    struct {
        const char* text;
        bool value;
    } booleans[] = {{"1", true},     {"-1", true}, {"TRUE", true},   {"Yes", true}, {"2x", true},
                    {"true", true},  {"0", false}, {"no", false},    {"false", false},
                    {"", false},     {"yes!", false}, {" 0x1", false}};
    for (const auto& b : booleans) {
        SCOPED_TRACE(b.text);
        element.setText(std::string(b.text));
        // Starts from the opposite of the expected value, so a getter that writes nothing is
        // caught.
        bool value = !b.value;
        element.getText(value);
        EXPECT_EQ(value, b.value);
    }
}

TEST(XmlTreeReading, MissingAttributesLeaveTheValueAlone)
{
    XmlElement element("e");
    int i = 7;
    unsigned long long ull = 8;
    float f = 1.5f;
    std::string s = "keep";
    EXPECT_FALSE(element.getAttribute("none", i));
    EXPECT_FALSE(element.getAttribute(std::string("none"), ull));
    EXPECT_FALSE(element.getAttribute("none", f));
    EXPECT_FALSE(element.getAttribute("none", s));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(ull, 8u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(s, "keep");
    // The one-argument form returns an empty string for a missing attribute, the same as for one
    // that is present but empty; the two-argument form tells them apart by its result.
    EXPECT_EQ(element.getAttribute("none"), "");
}

TEST(XmlTreeWriting, NumbersAsText)
{
    XmlElement element("e");
    struct {
        const char* what;
        // A plain function pointer is enough since the lambdas capture nothing; the type of the
        // literal in each one selects the setText overload under test.
        void (*set)(XmlElement&);
        const char* text;
    } texts[] = {
        {"float 0.1", [](XmlElement& e) { e.setText(0.1f); }, "0.1000000"},
        {"float 0.5", [](XmlElement& e) { e.setText(0.5f); }, "0.5000000"},
        {"float pi", [](XmlElement& e) { e.setText(3.1415927f); }, "3.1415927"},
        {"float 1e20", [](XmlElement& e) { e.setText(1e20f); }, "100000002004087734272.0000000"},
        {"double 0.1", [](XmlElement& e) { e.setText(0.1); }, "0.1"},
        {"double 100000", [](XmlElement& e) { e.setText(100000.0); }, "100000"},
        {"double 1234567", [](XmlElement& e) { e.setText(1234567.0); }, "1.23457e+06"},
        {"double 1e-5", [](XmlElement& e) { e.setText(1e-5); }, "1e-05"},
        {"int", [](XmlElement& e) { e.setText(-12); }, "-12"},
        {"unsigned", [](XmlElement& e) { e.setText(4294967295u); }, "4294967295"},
        {"long long", [](XmlElement& e) { e.setText(LLONG_MIN); }, "-9223372036854775808"},
        {"unsigned long long", [](XmlElement& e) { e.setText(ULLONG_MAX); }, "18446744073709551615"},
    };
    // Floats are written with seven decimals and doubles with six significant digits, so a double
    // can lose precision as text: 1234567 becomes 1.23457e+06, which reads back as 1234570. One
    // element serves all rows, so each setText must replace the text before it.
    for (const auto& t : texts) {
        SCOPED_TRACE(t.what);
        t.set(element);
        EXPECT_EQ(element.getText(), t.text);
    }

    element.setAttribute("d", 1e20);
    element.setAttribute("i", -3);
    element.setAttribute("u", 3u);
    element.setAttribute("ll", -4ll);
    element.setAttribute("ull", 5ull);
    // The text is still the one set by the last row of the table. The dump sorts attributes by
    // name, so the expected order says nothing about the order in which the element keeps them.
    EXPECT_EQ(xmltest::dump(&element), "e{d=1e+20,i=-3,ll=-4,u=3,ull=5}'18446744073709551615'");
}

TEST(XmlTreeAttributes, OneEntryPerNameAndRemoval)
{
    XmlElement element("e");
    element.setAttribute("a", std::string("1"));
    element.setAttribute("a", std::string("2"));
    element.setAttribute("b", std::string("3"));
    // Three calls but two entries: setting "a" again replaced its value instead of adding a second
    // one.
    EXPECT_EQ(element.getNumAttributes(), 2);
    EXPECT_EQ(element.getAttribute("a"), "2");
    element.removeAttribute("a");
    element.removeAttribute("missing");
    EXPECT_EQ(element.getNumAttributes(), 1);
    EXPECT_EQ(element.getAttribute("a"), "");
    EXPECT_EQ(xmltest::dump(&element), "e{b=3}");
}

TEST(XmlTreeChildren, LookupByNameAndStar)
{
    XmlElement parent("p");
    EXPECT_EQ(parent.getChild("*"), nullptr);
    EXPECT_EQ(parent.getChild("a"), nullptr);
    // Children are created with new because a successful append hands them to the parent, which
    // deletes them with itself. The two elements named "a" show that a lookup returns the first
    // match in child order.
    auto* a1 = new XmlElement("a");
    auto* b = new XmlElement("b");
    auto* a2 = new XmlElement("a");
    ASSERT_TRUE(parent.appendChild(a1));
    ASSERT_TRUE(parent.appendChild(b));
    ASSERT_TRUE(parent.appendChild(a2));
    EXPECT_EQ(parent.getChild("*"), a1);
    EXPECT_EQ(parent.getChild("a"), a1);
    EXPECT_EQ(parent.getChild("b"), b);
    EXPECT_EQ(parent.getChild("B"), nullptr);
    EXPECT_EQ(parent.getNumChildren(), 3);
}

TEST(XmlTreeChildren, InsertReplaceAndRemove)
{
    XmlElement parent("p");
    auto* a = new XmlElement("a");
    auto* c = new XmlElement("c");
    ASSERT_TRUE(parent.insertChild(a, nullptr));  // null before: append
    ASSERT_TRUE(parent.appendChild(c));
    ASSERT_TRUE(parent.insertChild(new XmlElement("b"), c));
    EXPECT_EQ(xmltest::dump(&parent), "p(a b c)");

    // A before that is not a child: refused, nothing changed.
    XmlElement stranger("s");
    // A refused insert leaves ownership with the caller, so the orphan is still usable here and is
    // linked by the replaceChild call below.
    auto* orphan = new XmlElement("o");
    EXPECT_FALSE(parent.insertChild(orphan, &stranger));
    EXPECT_EQ(xmltest::dump(&parent), "p(a b c)");

    // Replacing deletes the old child and its subtree (the leak checker
    // watches the rest).
    a->appendChild(new XmlElement("deep"));
    // From here on the pointer a is dangling, since the replaced child and its subtree are gone;
    // the parent now owns orphan.
    EXPECT_TRUE(parent.replaceChild(orphan, a));
    EXPECT_EQ(xmltest::dump(&parent), "p(o b c)");
    auto* spare = new XmlElement("x");
    EXPECT_FALSE(parent.replaceChild(spare, &stranger));

    EXPECT_FALSE(parent.removeChild(&stranger));
    // Removal also deletes the child, so c must not be used or deleted after this.
    EXPECT_TRUE(parent.removeChild(c));
    EXPECT_EQ(xmltest::dump(&parent), "p(o b)");
    // Its only replaceChild call was refused, so the test still owns it and has to free it.
    delete spare;
}

TEST(XmlTreeChildren, AnElementIsNeverOwnedTwice)
{
    XmlElement parent("p");
    auto* a = new XmlElement("a");
    auto* b = new XmlElement("b");
    ASSERT_TRUE(parent.appendChild(a));
    ASSERT_TRUE(a->appendChild(b));

    XmlElement other("q");
    // Each refusal prevents a double delete or a cycle. With a under both p and q, both parents
    // would delete it; with a under its own child b, the two would own each other.
    EXPECT_FALSE(other.appendChild(a));            // already a child of p
    EXPECT_FALSE(parent.insertChild(b, a));        // already a child of a
    EXPECT_FALSE(b->appendChild(a));               // its own ancestor
    EXPECT_FALSE(b->appendChild(b));               // itself
    // Replacing deletes the old child, so accepting this would leave the parent holding a deleted
    // element.
    EXPECT_FALSE(parent.replaceChild(a, a));       // the child in place of itself
    EXPECT_FALSE(parent.appendChild(nullptr));
    EXPECT_EQ(xmltest::dump(&parent), "p(a(b))");
    EXPECT_EQ(other.getNumChildren(), 0);

    // A document's root belongs to its document.
    XmlDocument document("<r><s/></r>");
    ASSERT_TRUE(document.isValid());
    // Success here would give the root two owners, and both other and document would delete it at
    // the end of the test.
    EXPECT_FALSE(other.appendChild(document.getRootElement()));

    // A fresh element links once, and only once.
    auto* fresh = new XmlElement("f");
    EXPECT_TRUE(other.appendChild(fresh));
    EXPECT_FALSE(parent.appendChild(fresh));
}

// Builds a single chain 200001 elements deep and frees it through its root. The tree is not
// compared with xmltest::dump, which calls itself once per level and could exhaust the stack on
// its own.
TEST(XmlTreeChildren, ADeepTreeIsReleasedWithoutRecursion)
{
    auto* root = new XmlElement("r");
    XmlElement* at = root;
    for (int i = 0; i < 200000; ++i) {
        auto* child = new XmlElement("c");
        // Appending has to stay cheap at depth: walking from the parent up to the root on each
        // call would add up to about 20 billion steps over the loop.
        ASSERT_TRUE(at->appendChild(child));
        at = child;
    }
    delete root;  // would exhaust the stack if it recursed per level
}

}  // namespace
