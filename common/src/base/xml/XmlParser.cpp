/*
 * Checks the tokens of one XmlScanner against the grammar and reports each recognised part to an
 * XmlParserProtocol. A Parse object serves a single call of XmlParser::parse: run() goes through
 * prolog(), element() and the whitespace after the root, and prolog() leaves the first token of
 * the root in _token for element(). A failure goes through fail(), which keeps the reason that
 * run() uses to choose whether and what to log. The echo output is shared between parses and is
 * read once, when a Parse is built.
 */
#include "xml/XmlParser.h"

#include <atomic>
#include <string>

#include "loggerBase/CoMsg.h"
#include "xml/XmlScanner.h"

namespace Vennic {

namespace {

// The echo output of the parses that start from now on.
std::atomic<std::FILE*> gOutput{stdout};

class Parse {
public:
    Parse(XmlParserProtocol& protocol, std::istream& input)
        : _protocol(protocol), _scanner(input, XmlParser::output())
    {
    }

    bool run();

private:
    enum class Failure { None, Syntax, Overflow, Refused };

    // Keeps the token in _token as well, so that loops and switches can test it again without
    // reading on.
    XmlToken next()
    {
        _token = _scanner.next();
        return _token;
    }
    bool expect(XmlToken token)
    {
        if (next() == token)
            return true;
        return fail(Failure::Syntax);
    }
    bool fail(Failure failure)
    {
        // The first reason stays: a Refused, which run() does not log, cannot turn into a Syntax
        // on the way out.
        if (_failure == Failure::None)
            _failure = failure;
        return false;
    }
    // The callback has already run as the argument; this only turns its false into Refused.
    bool call(bool accepted) { return accepted || fail(Failure::Refused); }

    bool prolog();
    bool element();
    bool startTag(bool& empty);
    bool endTag();
    bool cdata();

    XmlParserProtocol& _protocol;
    XmlScanner _scanner;
    XmlToken _token = XmlToken::End;
    Failure _failure = Failure::None;
};

// prolog: xml-declaration? misc* (doctype misc*)?; leaves the first token
// after it in _token.
bool Parse::prolog()
{
    next();
    if (_token == XmlToken::XmlDeclStart) {
        if (!expect(XmlToken::VersionValue))
            return false;
        // A copy, because reading the next token clears the scanner's value and the callback has
        // to wait for the closing token.
        std::string version = _scanner.value();
        if (!expect(XmlToken::XmlDeclEnd) || !call(_protocol.xmlVersion(version)))
            return false;
        next();
    }
    // A loop, because a comment gives no token: whitespace on both sides of one arrives as two
    // tokens in a row.
    while (_token == XmlToken::Whitespace)
        next();
    if (_token == XmlToken::DoctypeStart) {
        if (!expect(XmlToken::Name))
            return false;
        std::string name = _scanner.value();
        if (!expect(XmlToken::TagClose) || !call(_protocol.documentType(name)))
            return false;
        next();
        while (_token == XmlToken::Whitespace)
            next();
    }
    return true;
}

// After TAG_OPEN: NAME, the attributes, and ">" or "/>".
bool Parse::startTag(bool& empty)
{
    if (!expect(XmlToken::Name))
        return false;
    std::string name = _scanner.value();
    if (!call(_protocol.startElement(name)))
        return false;
    for (;;) {
        switch (next()) {
        // Whitespace before ">" or "/>" belongs to the closing token, so a Whitespace here must
        // introduce an attribute. Without it, as in a="1"b="2", the second Name falls to the
        // default case and fails.
        case XmlToken::Whitespace: {
            if (!expect(XmlToken::Name))
                return false;
            std::string attribute = _scanner.value();
            if (!expect(XmlToken::Equals) || !expect(XmlToken::AttributeValue))
                return false;
            if (!call(_protocol.addAttribute(attribute, _scanner.value())))
                return false;
            break;
        }
        case XmlToken::EmptyTagClose:
            empty = true;
            return call(_protocol.endEmptyElement());
        case XmlToken::TagClose:
            empty = false;
            return call(_protocol.startTagEnd());
        default:
            return fail(Failure::Syntax);
        }
    }
}

// After END_TAG_OPEN: NAME and ">".
bool Parse::endTag()
{
    if (!expect(XmlToken::Name))
        return false;
    std::string name = _scanner.value();
    // Only a count of open elements is kept here, so the name is not compared with its start tag;
    // the protocol receives it and can refuse it.
    return expect(XmlToken::TagClose) && call(_protocol.endElement(name));
}

// After CDATA_START: the content and "]]>".
bool Parse::cdata()
{
    if (!expect(XmlToken::CdataText))
        return false;
    std::string text = _scanner.value();
    return expect(XmlToken::CdataEnd) && call(_protocol.characterData(text));
}

// The root element and everything inside it, with the open elements
// counted instead of recursed into. _token holds its TAG_OPEN on entry.
bool Parse::element()
{
    int depth = 0;
    for (;;) {
        if (_token == XmlToken::TagOpen) {
            // Tested before the tag is read: with 64 elements open, even an empty element fails,
            // and startElement is not called for it.
            if (depth == XmlParser::kMaxDepth)
                return fail(Failure::Overflow);
            bool empty = false;
            if (!startTag(empty))
                return false;
            if (!empty)
                ++depth;
            else if (depth == 0)
                return true;
        } else if (depth == 0) {
            // Reached only by the first token, since the function returns as soon as depth is back
            // at 0.
            return fail(Failure::Syntax);
        } else {
            switch (_token) {
            case XmlToken::Text:
                // One stretch of content can take several calls: "a&lt;b" arrives as "a", "<" and
                // "b".
                if (!call(_protocol.textData(_scanner.value())))
                    return false;
                break;
            case XmlToken::CdataStart:
                if (!cdata())
                    return false;
                break;
            // A run of nothing but whitespace is not reported, while whitespace next to other
            // characters stays inside their Text.
            case XmlToken::Whitespace:
                break;
            case XmlToken::EndTagOpen:
                if (!endTag())
                    return false;
                if (--depth == 0)
                    return true;
                break;
            default:
                return fail(Failure::Syntax);
            }
        }
        next();
    }
}

bool Parse::run()
{
    bool accepted = prolog() && element();
    if (accepted) {
        // After the root only whitespace and comments may come before the end; a second root
        // element is a syntax error.
        while (next() == XmlToken::Whitespace) {
        }
        accepted = _token == XmlToken::End || fail(Failure::Syntax);
    }
    if (accepted)
        return true;
    if (_failure == Failure::Syntax || _failure == Failure::Overflow) {
        CO_MSG_DEBUG("xmlParser - yyerror()");
        CO_MSG_ERROR("Syntax error : %s",
                      _failure == Failure::Overflow ? "parser stack overflow" : "syntax error");
    }
    return false;
}

}  // namespace

bool XmlParser::parse(XmlParserProtocol& protocol, std::istream& input)
{
    Parse parse(protocol, input);
    return parse.run();
}

void XmlParser::setOutput(std::FILE* output)
{
    gOutput.store(output);
}

std::FILE* XmlParser::output()
{
    return gOutput.load();
}

}  // namespace Vennic
