// The XML dialect as the parser and the document builder accept it: a table
// of documents with the expected validity, tree, log records and bytes
// echoed to the scanner's output; the callbacks in document order; the
// nesting limit; tokens longer than the scanner's buffer; input that
// arrives in small pieces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "xml/XmlDocument.h"
#include "xml/XmlParser.h"
#include "xml/XmlScanner.h"
#include "xml_log_capture.h"
#include "xml_tree_dump.h"

using namespace Vennic;

namespace {

// Feeds documents as streams to the scanner, the parser and the tree builder, and compares
// validity, tree, log records and the bytes echoed for unmatched input. A table of small documents
// carries most of the dialect and runs twice, once from the start of the input and once shifted
// across a read boundary. Other tests swap one end of the chain: Recorder stands in for the
// document to show the callbacks, and special stream buffers give single bytes or throw. The echo
// target is shared by the whole process, so whoever changes it must set it back to stdout.
const std::vector<std::string> kSyntaxError = {"D xmlParser - yyerror()", "E Syntax error : syntax error"};
// Nesting beyond the parser's limit uses the same two records as a syntax error, with a different
// reason in the second.
const std::vector<std::string> kOverflow = {"D xmlParser - yyerror()", "E Syntax error : parser stack overflow"};

// A bad numeric reference gives three records: the lexical error, then the usual pair, since the
// parse fails on it as well. The reference is passed without its semicolon, as &#300 for the input
// &#300; in the table.
std::vector<std::string> lexical(const std::string& reference)
{
    return {"E Lexical error " + reference, kSyntaxError[0], kSyntaxError[1]};
}

// Sends the scanner's unmatched bytes to a temporary file for one test.
class EchoCapture {
public:
    EchoCapture() : _file(std::tmpfile()) { XmlParser::setOutput(_file); }
    ~EchoCapture()
    {
        // The output has to be set back before the file is closed, or the parser would go on
        // holding a closed stream.
        XmlParser::setOutput(stdout);
        std::fclose(_file);
    }
    std::string take()
    {
        // Pushes the written bytes out before the same stream is turned round for reading, which
        // also needs the rewind below.
        std::fflush(_file);
        std::string bytes;
        std::rewind(_file);
        // An int, so that EOF stays distinct from a byte of value 255.
        int c;
        while ((c = std::fgetc(_file)) != EOF)
            bytes += static_cast<char>(c);
        // Both steps are needed before the next document: the rewind makes it write from the
        // start, and the truncation removes the old bytes. Without the latter, the echo "[" after
        // an earlier "encoding=" would read as "[ncoding=".
        std::rewind(_file);
        if (ftruncate(fileno(_file), 0) != 0)
            ADD_FAILURE() << "cannot empty the echo file";
        return bytes;
    }

private:
    std::FILE* _file;
};

struct Case {
    const char* what;
    std::string input;
    bool valid;
    // Attributes stand in braces, text in quotes and children in parentheses. A document type
    // comes first with an exclamation mark, so "!r -" means that the type was seen but no root was
    // completed.
    std::string tree;  // dump(); "-" for no root
    // Compared whole and in order, so an extra record fails the case as well as a missing one.
    std::vector<std::string> log;
    std::string echo;
};

std::vector<Case> documentTable()
{
    using S = std::string;
    // An invalid document shows a root just when that element was closed before the error: <a/>x
    // leaves a, while <a><b/> leaves none. Bytes that fit no token are echoed and skipped, and the
    // parse goes on with the rest, so <1a/> is valid as a, and x>y in a value becomes xy. A
    // numeric reference stands for one byte, which makes 255 the largest accepted and 256 a
    // lexical error. A refused version or a wrong end tag logs its own record without the syntax
    // error pair.
    return {
        // The XML declaration.
        {"bare empty element", "<a/>", true, "a", {}, ""},
        {"declaration, line feeds", "<?xml version='1.0'?>\n<a/>\n", true, "a", {}, ""},
        {"declaration in double quotes, spaced", "<?xml  version = \"1.0\" ?><a/>", true, "a", {}, ""},
        {"blank before the declaration", " <?xml version='1.0'?><a/>", false, "-", kSyntaxError, ""},
        {"declaration with an encoding", "<?xml version='1.0' encoding='UTF-8'?><a/>", false, "-", kSyntaxError, "encoding="},
        {"version 1.1", "<?xml version='1.1'?><a/>", false, "-", {"E Xml version not supported"}, ""},
        {"version 1", "<?xml version='1'?><a/>", false, "-", {"E Xml version not supported"}, ""},
        {"comment before the declaration", "<!-- c --><?xml version='1.0'?><a/>", true, "a", {}, ""},
        {"declaration after the root", "<a/><?xml version='1.0'?>", false, "a", kSyntaxError, ""},
        {"two declarations", "<?xml version='1.0'?><?xml version='1.0'?><a/>", false, "-", kSyntaxError, ""},
        // Document type declaration.
        {"doctype", "<!DOCTYPE r><a/>", true, "!r a", {}, ""},
        {"doctype, blank before >", "<!DOCTYPE r ><a/>", true, "!r a", {}, ""},
        {"doctype with a system id", "<!DOCTYPE r SYSTEM 'x'><a/>", false, "-", kSyntaxError, ""},
        {"doctype with a subset", "<!DOCTYPE r[ ]><a/>", false, "-", kSyntaxError, "["},
        {"two doctypes", "<!DOCTYPE r><!DOCTYPE s><a/>", false, "!r -", kSyntaxError, ""},
        // Comments.
        {"comments around the root", "<!-- c --><a/><!-- d -->", true, "a", {}, ""},
        {"comment with -- inside", "<a><!-- x -- y --></a>", false, "-", kSyntaxError, "!--"},
        {"comment splits a text", "<a>1<!-- c -->2</a>", true, "a'12'", {}, ""},
        {"empty comment", "<!----><a/>", true, "a", {}, ""},
        // References.
        {"named reference", "<a>x &amp; y</a>", true, "a'x & y'", {}, ""},
        {"the five named references", "<a>&lt;&gt;&amp;&apos;&quot;</a>", true, "a'<>&'\"'", {}, ""},
        {"numeric references", "<a>&#65;&#x42;&#x6a;</a>", true, "a'ABj'", {}, ""},
        {"leading zeros", "<a>&#00000000000000000000065;</a>", true, "a'A'", {}, ""},
        {"value 255", "<a>&#255;</a>", true, "a'\\xFF'", {}, ""},
        {"decimal above 255", "<a>&#300;</a>", false, "-", lexical("&#300"), ""},
        {"hexadecimal above 255", "<a>&#x100;</a>", false, "-", lexical("&#x100"), ""},
        {"more digits than a number holds", "<a>&#99999999999999999999999999;</a>", false, "-",
         lexical("&#99999999999999999999999999"), ""},
        {"zero in content is empty", "<a>x&#0;y</a>", true, "a'xy'", {}, ""},
        {"zero in an attribute is a zero byte", "<a b='&#0;'/>", true, "a{b=\\x00}", {}, ""},
        {"upper-case X is no reference", "<a>&#X41;</a>", true, "a'#X41;'", {}, "&"},
        {"unknown entity echoes the ampersand", "<a>&foo;</a>", true, "a'foo;'", {}, "&"},
        {"references in an attribute", "<a b='&lt;&#x41;&quot;'/>", true, "a{b=<A\"}", {}, ""},
        {"reference above 255 in an attribute", "<a b='&#256;'/>", false, "-", lexical("&#256"), ""},
        // Attributes.
        {"greater-than in a value is echoed", "<a b='x>y'/>", true, "a{b=xy}", {}, ">"},
        {"less-than and lone ampersand in a value", "<a b=\"x<y&z\"/>", true, "a{b=xyz}", {}, "<&"},
        {"the other quote is ordinary", "<a b=\"it's\" c='say \"hi\"'/>", true, "a{b=it's,c=say \"hi\"}", {}, ""},
        {"whitespace around = and before />", "<a b = '1'\n c\t=\"2\" />", true, "a{b=1,c=2}", {}, ""},
        {"repeated attribute keeps the last", "<a b='1' b='2'/>", true, "a{b=2}", {}, ""},
        {"attributes without a blank between", "<a b='1'c='2'/>", false, "-", kSyntaxError, ""},
        {"unquoted value", "<a b=1/>", false, "-", kSyntaxError, "1"},
        {"line feed inside a value", "<a b='x\ny'/>", true, "a{b=x\\x0Ay}", {}, ""},
        // CDATA sections.
        {"cdata", "<a><![CDATA[<b>&]]></a>", true, "a'<b>&'", {}, ""},
        {"empty cdata", "<a><![CDATA[]]></a>", true, "a", {}, ""},
        {"cdata replaces the text before it", "<a><b>x<![CDATA[q]]>y</b></a>", true, "a(b'qy')", {}, ""},
        {"bracket before the terminator", "<a><![CDATA[x]]]></a>", true, "a'x]'", {}, ""},
        {"cdata without terminator", "<a><![CDATA[open</a>", false, "-", kSyntaxError, "open</a>"},
        {"cdata outside the root", "<a/><![CDATA[x]]>", false, "a", kSyntaxError, ""},
        // Text.
        {"]]> alone in content", "<a>]]></a>", false, "-", kSyntaxError, ""},
        {"]]> inside a text", "<a>x]]>y</a>", true, "a'x]]>y'", {}, ""},
        {"text keeps its whitespace", "<a> x\r\n</a>", true, "a' x\\x0D\\x0A'", {}, ""},
        {"whitespace-only runs give no text", "<a>\n  <b/>\r\n\t</a>", true, "a(b)", {}, ""},
        {"text around children is one text", "<a><b>x</b>y<c/>z</a>", true, "a'yz'(b'x' c)", {}, ""},
        {"text around a child of a child", "<a><b>x<c/>y</b></a>", true, "a(b'xy'(c))", {}, ""},
        {"text before the root", "x<a/>", false, "-", kSyntaxError, ""},
        {"text after the root", "<a/>x", false, "a", kSyntaxError, ""},
        // Elements and roots.
        {"second root", "<a></a><b/>", false, "a", kSyntaxError, ""},
        {"mismatched end tag", "<a><b></c></a>", false, "-", {"D Xml Syntax error : \"c\" is not the top of the stack"}, ""},
        {"end tag of another root", "<a></b>", false, "-", {"D Xml Syntax error : \"b\" is not the root"}, ""},
        {"blank before > of an end tag", "<a>x</a >", true, "a'x'", {}, ""},
        {"blank after </", "<a>x</ a>", false, "-", kSyntaxError, ""},
        {"digit before a name is echoed", "<1a/>", true, "a", {}, "1"},
        {"Latin-1 name bytes", S("<\xE9l\xB7-.9:_/>"), true, "\\xE9l\\xB7-.9:_", {}, ""},
        {"unclosed root", "<a><b/>", false, "-", kSyntaxError, ""},
        {"whitespace around the root", "\n<a/>\n ", true, "a", {}, ""},
        {"empty input", "", false, "-", kSyntaxError, ""},
        {"whitespace only", " \n", false, "-", kSyntaxError, ""},
        {"unterminated attribute value", "<a b='x", false, "-", kSyntaxError, ""},
    };
}

TEST(XmlParserTable, EveryDocumentGivesItsValidityTreeLogAndEcho)
{
    // One capture serves the whole loop. take() empties it after each document, so the echo of one
    // case cannot reach the next.
    EchoCapture echo;
    for (const Case& c : documentTable()) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, and before the document, because the constructor of XmlDocument
        // already parses.
        xmltest::LogCapture log;
        std::istringstream input(c.input);
        XmlDocument document(input);
        EXPECT_EQ(document.isValid(), c.valid);
        EXPECT_EQ(xmltest::dump(document), c.tree);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(echo.take(), c.echo);
    }
}

// The same table with each document moved across the end of the scanner's
// first read: every token of it in turn straddles two reads, and nothing
// may depend on where a read ends. A comment fills the room before it.
TEST(XmlParserTable, TokensAcrossReadBoundariesGiveTheSameResults)
{
    EchoCapture echo;
    for (const Case& c : documentTable()) {
        SCOPED_TRACE(c.what);
        // The shift is the number of document bytes that still fall in the first read. For <a/> a
        // shift of 2 puts <a in the first read and /> in the second; the full size puts the
        // boundary right after the document. The empty input has no position to try, so the loop
        // skips it.
        for (size_t shift = 1; shift <= c.input.size(); ++shift) {
            SCOPED_TRACE(shift);
            // The comment marks take 4 + 3 = 7 bytes, so the filler is kReadChunk - shift bytes
            // long and the document starts exactly shift bytes before the boundary. A comment may
            // precede even the declaration and leaves no trace in tree, log or echo, so the
            // expected results of the table hold unchanged.
            std::string filler = "<!--" + std::string(XmlScanner::kReadChunk - 7 - shift, 'c') + "-->";
            xmltest::LogCapture log;
            std::istringstream input(filler + c.input);
            XmlDocument document(input);
            EXPECT_EQ(document.isValid(), c.valid);
            EXPECT_EQ(xmltest::dump(document), c.tree);
            EXPECT_EQ(log.lines(), c.log);
            EXPECT_EQ(echo.take(), c.echo);
        }
    }
}

// A stream buffer that hands out one byte at a time and notes the largest
// read the scanner asks of it.
class TrickleBuf : public std::streambuf {
public:
    explicit TrickleBuf(std::string bytes) : _bytes(std::move(bytes)) {}
    size_t largestRequest = 0;

protected:
    // The get area holds one byte, so every further byte needs another call. The member _one has
    // to outlive the call because the stream reads from it afterwards.
    int_type underflow() override
    {
        if (_at >= _bytes.size())
            return traits_type::eof();
        _one = _bytes[_at++];
        setg(&_one, &_one, &_one + 1);
        // The conversion keeps a byte of value 255 apart from the end marker, which a plain char
        // could be mistaken for where it is signed.
        return traits_type::to_int_type(_one);
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        largestRequest = std::max(largestRequest, static_cast<size_t>(n));
        // The base version collects the n bytes through underflow(), one at a time. The number
        // noted above is therefore what the scanner asked for and not what one refill delivers.
        return std::streambuf::xsgetn(s, n);
    }

private:
    std::string _bytes;
    size_t _at = 0;
    char _one = 0;
};

// Records the callbacks as text.
class Recorder : public XmlParserProtocol {
public:
    std::vector<std::string> calls;
    // Matched as a prefix of the recorded text, so "attr" refuses every attribute, and "end" would
    // refuse both "end a" and "endEmpty". Empty refuses nothing.
    std::string refuse;  // the callback that answers false

    bool xmlVersion(const std::string& v) override { return note("version " + v); }
    bool documentType(const std::string& n) override { return note("doctype " + n); }
    bool startElement(const std::string& n) override { return note("start " + n); }
    bool endEmptyElement() override { return note("endEmpty"); }
    bool startTagEnd() override { return note("tagEnd"); }
    bool endElement(const std::string& n) override { return note("end " + n); }
    bool addAttribute(const std::string& n, const std::string& v) override { return note("attr " + n + "=" + v); }
    // The brackets make blanks at the edges and empty strings visible, as in "text [t ]" and
    // "cdata []".
    bool textData(const std::string& t) override { return note("text [" + t + "]"); }
    bool characterData(const std::string& t) override { return note("cdata [" + t + "]"); }

private:
    bool note(const std::string& call)
    {
        // Recorded before the answer is worked out, so a refused callback still appears as the
        // last entry of the list.
        calls.push_back(call);
        return refuse.empty() || call.rfind(refuse, 0) != 0;
    }
};

TEST(XmlParserCallbacks, ArriveInDocumentOrder)
{
    Recorder recorder;
    std::istringstream input(
        "<?xml version='1.0'?><!DOCTYPE d>\n<a x='1' y=\"2\">t &amp; u<b/><![CDATA[c]]><![CDATA[]]>\n</a>");
    ASSERT_TRUE(XmlParser::parse(recorder, input));
    // A reference splits the text around it into separate callbacks, here three; joining them is
    // left to the receiver, and the table shows that the document does so. An empty element ends
    // with endEmpty in place of tagEnd and end. An empty CDATA section still arrives, while the
    // line feeds after the document type and before the end tag give no callback.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{
                                  "version 1.0", "doctype d", "start a", "attr x=1", "attr y=2", "tagEnd",
                                  "text [t ]", "text [&]", "text [ u]", "start b", "endEmpty", "cdata [c]",
                                  "cdata []", "end a"}));
}

TEST(XmlParserCallbacks, ARefusalStopsTheParseWithoutASyntaxError)
{
    xmltest::LogCapture log;
    Recorder recorder;
    recorder.refuse = "attr";
    std::istringstream input("<a x='1'><b/></a>");
    EXPECT_FALSE(XmlParser::parse(recorder, input));
    // The refused attribute is the last call: neither the end of the start tag nor b is reported.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start a", "attr x=1"}));
    // The parser stays silent when a callback answers false, so a receiver that wants the reason
    // known has to log it itself.
    EXPECT_TRUE(log.lines().empty());
}

// The innermost element counts as a level, so there are levels - 1 outer ones: nested(3, "<e>",
// "<e/>") is <e><e><e/></e></e>. The end tags are fixed, so the opening text must start an element
// named e.
std::string nested(int levels, const std::string& open, const std::string& innermost)
{
    std::string text;
    for (int i = 1; i < levels; ++i)
        text += open;
    text += innermost;
    for (int i = 1; i < levels; ++i)
        text += "</e>";
    return text;
}

TEST(XmlParserDepth, SixtyFourLevelsParseAndSixtyFiveOverflow)
{
    struct {
        const char* what;
        std::string input;
        bool valid;
    } cases[] = {
        {"64 levels", nested(64, "<e>", "<e>x</e>"), true},
        {"64 levels with attributes", nested(64, "<e a='1'>", "<e a='1'/>"), true},
        {"65 levels", nested(65, "<e>", "<e>x</e>"), false},
        {"65 levels with attributes", nested(65, "<e a='1'>", "<e a='1'/>"), false},
        {"65 levels, innermost empty", nested(65, "<e>", "<e/>"), false},
    };
    // The limit holds at the same depth with and without attributes, and an empty innermost
    // element counts like one with text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xmltest::LogCapture log;
        std::istringstream input(c.input);
        XmlDocument document(input);
        EXPECT_EQ(document.isValid(), c.valid);
        // The exact comparison also shows that a document at the limit logs nothing, and that one
        // level more is reported once.
        EXPECT_EQ(log.lines(), c.valid ? std::vector<std::string>{} : kOverflow);
        if (c.valid) {
            int depth = 0;
            // Starts at the root and follows the single child of each level until getChild() gives
            // null, so the root counts as one and the innermost element as the sixty-fourth.
            for (const XmlElement* e = document.getRootElement(); e; e = e->getChild("e"))
                ++depth;
            EXPECT_EQ(depth, 64);
        }
    }
}

TEST(XmlParserDepth, AHundredThousandLevelsFailWithoutExhaustingTheStack)
{
    xmltest::LogCapture log;
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "<e>";
    for (int i = 0; i < 100000; ++i)
        text += "</e>";
    std::istringstream input(text);
    XmlDocument document(input);
    EXPECT_FALSE(document.isValid());
    // The parse stops at the limit, long before an end tag, so no root was completed. A recursion
    // that followed the input would have run out of stack instead of reporting an overflow.
    EXPECT_EQ(document.getRootElement(), nullptr);
    EXPECT_EQ(log.lines(), kOverflow);
}

TEST(XmlParserTokens, TokensLongerThanTheBufferArriveWhole)
{
    const std::string name(40000, 'n');
    const std::string value(100000, 'v');
    const std::string text(70000, 't');
    const std::string comment(50000, 'c');
    // Each bracket could begin the terminator ]]>, so the scanner has to keep 30000 of them as
    // content and end the section at the last two with their >.
    const std::string cdata(30000, ']');
    std::string document = "<!--" + comment + "--><" + name + " a='" + value + "'><b>" + text +
                           "</b><c><![CDATA[" + cdata + "]]></c></" + name + ">";
    // The same document is read twice, so a difference between the rounds can come from nothing
    // but the way the bytes arrive.
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "one byte a read" : "whole reads");
        TrickleBuf buffer(document);
        std::istringstream whole(document);
        std::istream trickled(&buffer);
        XmlDocument parsed(trickle ? trickled : static_cast<std::istream&>(whole));
        ASSERT_TRUE(parsed.isValid());
        if (trickle) {
            // The value of 100000 bytes makes the buffer grow, but the size of a request must not
            // grow with it; the largest stays at one chunk. This is checked for the trickling
            // buffer alone, because the other stream does not count requests.
            EXPECT_EQ(buffer.largestRequest, XmlScanner::kReadChunk);
        }
        const XmlElement* root = parsed.getRootElement();
        EXPECT_EQ(root->getName(), name);
        EXPECT_EQ(root->getAttribute("a"), value);
        EXPECT_EQ(root->getChild("b")->getText(), text);
        EXPECT_EQ(root->getChild("c")->getText(), cdata);
    }
}

TEST(XmlParserTokens, TheBufferDoublesOnlyForATokenThatDoesNotFit)
{
    std::string many;
    // Each element takes 10 bytes, so the input is about 200000 bytes long while its tokens are
    // tiny. The scanner must reuse the room of tokens already delivered for the buffer to keep its
    // first size.
    for (int i = 0; i < 20000; ++i)
        many += "<b c='1'/>";
    std::istringstream shortTokens("<a>" + many + "</a>");
    XmlScanner small(shortTokens, nullptr);
    while (small.next() != XmlToken::End) {
    }
    EXPECT_EQ(small.bufferSize(), XmlScanner::kInitialBufferSize);

    std::istringstream longName("<" + std::string(40000, 'n') + "/>");
    XmlScanner large(longName, nullptr);
    EXPECT_EQ(large.next(), XmlToken::TagOpen);
    EXPECT_EQ(large.next(), XmlToken::Name);
    EXPECT_EQ(large.value().size(), 40000u);
    // The factor of four stands for two doublings: a name of 40000 bytes does not fit after one.
    EXPECT_EQ(large.bufferSize(), 4 * XmlScanner::kInitialBufferSize);
    // The scanner goes on correctly after growing, with the bytes behind the long name still in
    // place.
    EXPECT_EQ(large.next(), XmlToken::EmptyTagClose);
    EXPECT_EQ(large.next(), XmlToken::End);
}

TEST(XmlParserEcho, GoesToStandardOutputUnlessSetOtherwise)
{
    // Empties the buffer of stdout while it still leads to the real output. Text left in it would
    // land in the temporary file and spoil the comparison.
    std::fflush(stdout);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // Keeps a second descriptor for the real output, because the dup2 below makes descriptor 1
    // refer to the file.
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fileno(file), 1), 1);
    {
        std::istringstream input("<a>&x;</a>");
        XmlDocument document(input);
        EXPECT_TRUE(document.isValid());
    }
    // Has to come before the descriptor is restored. The echoed byte may still sit in the buffer
    // of stdout, and a later flush would send it to the real output.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The duplicated descriptor shares its file position with this one, so after the echo the
    // position is at the end, and reading needs it back at the start.
    std::rewind(file);
    char bytes[16] = {};
    size_t got = std::fread(bytes, 1, sizeof bytes - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(bytes, got), "&");

    // A null output drops the bytes.
    XmlParser::setOutput(nullptr);
    std::istringstream input("<a>&x;</a>");
    XmlDocument document(input);
    EXPECT_TRUE(document.isValid());
    // The null output would otherwise stay in force for the tests that run after this one.
    XmlParser::setOutput(stdout);
}

TEST(XmlParserInput, AStreamThatFailedToOpenIsEmptyInput)
{
    xmltest::LogCapture log;
    std::ifstream missing("/nonexistent/quorvel/none.xml");
    XmlDocument document(missing);
    EXPECT_FALSE(document.isValid());
    // The same two records as for an empty text in the table: the parser does not tell a failed
    // stream from one without bytes.
    EXPECT_EQ(log.lines(), kSyntaxError);
}

// A stream whose second read fails with an exception (badbit set in its
// exception mask): the exception reaches the caller, and the tree already
// handed to the document is released (the leak checker watches).
class FailingSecondRead : public std::streambuf {
public:
    explicit FailingSecondRead(std::string bytes) : _bytes(std::move(bytes))
    {
        // The whole text becomes the get area, so reads are served from it until it is used up,
        // and the first one that needs more calls underflow().
        setg(_bytes.data(), _bytes.data(), _bytes.data() + _bytes.size());
    }

protected:
    int_type underflow() override { throw std::runtime_error("device gone"); }

private:
    std::string _bytes;
};

TEST(XmlParserInput, AnExceptionFromTheStreamReleasesTheTree)
{
    // The element takes 21 bytes and the blanks a full chunk, so the first read is satisfied from
    // the get area and contains the complete tree. The second finds 21 bytes left, needs more and
    // meets the exception, at a point where the document already holds elements.
    FailingSecondRead buffer("<r a='1'><x>t</x></r>" + std::string(XmlScanner::kReadChunk, ' '));
    std::istream input(&buffer);
    // Without badbit in the mask the stream would swallow the exception and merely set the flag,
    // and the parser would see an ordinary end of input.
    input.exceptions(std::ios::badbit);
    // The exception leaves the constructor, so the destructor of XmlDocument does not run. The
    // elements have to be released by members that are already constructed or by the constructor
    // itself.
    EXPECT_THROW(XmlDocument document(input), std::runtime_error);
}

TEST(XmlParserInput, TextConstructorCountsAnEmptyTextAsAnEmptyValidDocument)
{
    // The constructor from text treats an empty string as a valid document without a root. The
    // same empty input as a stream is a syntax error in the table, so isValid() alone does not
    // promise a root here.
    XmlDocument empty("");
    EXPECT_TRUE(empty.isValid());
    EXPECT_EQ(empty.getRootElement(), nullptr);
    XmlDocument text("<a b='1'>x</a>");
    EXPECT_TRUE(text.isValid());
    EXPECT_EQ(xmltest::dump(text), "a{b=1}'x'");
}

}  // namespace
