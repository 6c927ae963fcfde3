/*
 * Cuts the input stream into tokens, with the current start condition choosing the scan function.
 * next() loops until one of these functions returns a token; they look ahead with peek(), take
 * bytes with consume() or echo(), and change the condition with push() and pop(). Lookahead is
 * counted in offsets from _start, because fill() may move the bytes or reallocate the buffer, and
 * text is copied out before it is consumed. The pieces of an attribute value gather in
 * _accumulator across several scans until the closing quote.
 */
#include "xml/XmlScanner.h"

#include <cstring>
#include <optional>

#include "loggerBase/CoMsg.h"

namespace Vennic {

namespace {

// Takes what peek() returns, like the other tests below. The -1 for the end of input matches none
// of them, which is what ends the loops built on them.
bool isWhitespace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes from 0xC0 up count as Latin-1 letters, except 0xD7 and 0xF7, which are the multiplication
// and division signs there.
bool isNameStart(int c)
{
    return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0xFF);
}

bool isNameByte(int c)
{
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7;
}

bool isVersionByte(int c)
{
    return c == '-' || c == '.' || c == ':' || c == '_' || (c >= '0' && c <= '9') ||
           (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Gives -1 for a byte that is no digit and for the end of input alike, so one test ends a row of
// digits.
int hexDigit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new token missing here.
const char* xmlTokenName(XmlToken token)
{
    switch (token) {
    case XmlToken::End: return "end of input";
    case XmlToken::Invalid: return "invalid token";
    case XmlToken::XmlDeclStart: return "XML_DECL_START";
    case XmlToken::VersionValue: return "VERSION_VALUE";
    case XmlToken::XmlDeclEnd: return "XML_DECL_END";
    case XmlToken::DoctypeStart: return "DOCTYPE_START";
    case XmlToken::TagOpen: return "TAG_OPEN";
    case XmlToken::EndTagOpen: return "END_TAG_OPEN";
    case XmlToken::TagClose: return "TAG_CLOSE";
    case XmlToken::EmptyTagClose: return "EMPTY_TAG_CLOSE";
    case XmlToken::Name: return "NAME";
    case XmlToken::Equals: return "EQUALS";
    case XmlToken::AttributeValue: return "ATTRIBUTE_VALUE";
    case XmlToken::Text: return "TEXT";
    case XmlToken::CdataStart: return "CDATA_START";
    case XmlToken::CdataText: return "CDATA_TEXT";
    case XmlToken::CdataEnd: return "CDATA_END";
    case XmlToken::Whitespace: return "WHITESPACE";
    }
    return "?";
}

XmlScanner::XmlScanner(std::istream& input, std::FILE* echo)
    : _input(input), _echo(echo), _buffer(kInitialBufferSize)
{
    // Saves reallocations and sets no limit: the vector grows further by itself.
    _saved.reserve(25);
}

// Reads more input behind _end and returns false once there is none. Offsets from _start stay
// valid across a call, pointers into _buffer do not.
bool XmlScanner::fill()
{
    if (_atEof)
        return false;
    // Keep only the current token; grow when it fills the whole buffer.
    if (_start > 0) {
        // The kept bytes may overlap their new place, which memmove allows and memcpy does not.
        std::memmove(_buffer.data(), _buffer.data() + _start, _end - _start);
        _end -= _start;
        _start = 0;
    }
    if (_end == _buffer.size())
        _buffer.resize(_buffer.size() * 2);
    // At least 1, since a full buffer has just been doubled; a count of 0 below therefore means
    // that the stream gave nothing, not that there was no room.
    size_t room = _buffer.size() - _end;
    size_t want = room < kReadChunk ? room : kReadChunk;
    _input.read(_buffer.data() + _end, static_cast<std::streamsize>(want));
    std::streamsize got = _input.gcount();
    if (got <= 0) {
        _atEof = true;
        return false;
    }
    _end += static_cast<size_t>(got);
    // A short last read still delivers its bytes; the flag just spares the next call another read.
    if (_input.eof())
        _atEof = true;
    return true;
}

int XmlScanner::peekMore(size_t offset)
{
    // One chunk may not reach the offset, hence the loop. The cast to unsigned char keeps a 0xFF
    // byte apart from the -1 of the end.
    while (_start + offset >= _end)
        if (!fill())
            return -1;
    return static_cast<unsigned char>(_buffer[_start + offset]);
}

// Stops at the first difference, so it reads no further ahead than it must. At the end of input -1
// equals no character, and the match fails.
bool XmlScanner::matches(size_t offset, const char* text)
{
    for (size_t i = 0; text[i]; ++i)
        if (peek(offset + i) != static_cast<unsigned char>(text[i]))
            return false;
    return true;
}

size_t XmlScanner::whitespaceRun(size_t offset)
{
    size_t length = 0;
    while (isWhitespace(peek(offset + length)))
        ++length;
    return length;
}

// The caller has already looked at all count bytes, which keeps _start from passing _end.
void XmlScanner::consume(size_t count)
{
    _start += count;
}

void XmlScanner::echo(size_t count)
{
    // The bytes have to be written before consume() moves _start past them. With a null output
    // they are still consumed, or the scan would stay on the same byte.
    if (_echo)
        std::fwrite(_buffer.data() + _start, 1, count, _echo);
    consume(count);
}

void XmlScanner::push(Condition condition)
{
    _saved.push_back(_condition);
    _condition = condition;
}

void XmlScanner::pop()
{
    // Every pop in the rules follows a push of the same parse.
    if (!_saved.empty()) {
        _condition = _saved.back();
        _saved.pop_back();
    }
}

XmlToken XmlScanner::next()
{
    // A token without text thus has an empty value, and the text of the previous token is gone.
    _value.clear();
    for (;;) {
        std::optional<XmlToken> token;
        switch (_condition) {
        case Initial: token = scanInitial(); break;
        case XmlDecl: token = scanXmlDecl(); break;
        case Tag: token = scanTag(); break;
        case DqString: token = scanString('"'); break;
        case SqString: token = scanString('\''); break;
        case Cdata: token = scanCdata(); break;
        }
        // Comments, echoed bytes, skipped whitespace and an opening quote
        // give no token: scan on.
        if (token)
            return *token;
    }
}

std::optional<XmlToken> XmlScanner::scanInitial()
{
    int c = peek(0);
    if (c < 0)
        return XmlToken::End;
    if (c == '<') {
        // Nothing is consumed until the "=" is found; otherwise the "<" goes on to the rules
        // below. In <?xml version="1.0" the name ends at 5 + 1 + 7 = 13, where the "=" stands, and
        // 14 bytes are consumed.
        if (matches(1, "?xml")) {
            size_t ws = whitespaceRun(5);
            if (ws > 0 && matches(5 + ws, "version")) {
                size_t at = 5 + ws + 7;
                at += whitespaceRun(at);
                if (peek(at) == '=') {
                    ++at;
                    at += whitespaceRun(at);
                    consume(at);
                    push(XmlDecl);
                    return XmlToken::XmlDeclStart;
                }
            }
        }
        if (matches(1, "!--")) {
            size_t length = 0;
            // A comment that is not closed or holds an inner "--" is not taken as one: its "<"
            // becomes a TagOpen further down.
            if (commentLength(length)) {
                consume(length);
                return std::nullopt;
            }
        }
        if (matches(1, "!DOCTYPE")) {
            size_t ws = whitespaceRun(9);
            if (ws > 0) {
                // The name and the ">" are then scanned under the same rules as those of a tag.
                consume(9 + ws);
                push(Tag);
                return XmlToken::DoctypeStart;
            }
        }
        if (matches(1, "![CDATA[")) {
            consume(9);
            push(Cdata);
            return XmlToken::CdataStart;
        }
        if (peek(1) == '/') {
            consume(2);
            push(Tag);
            return XmlToken::EndTagOpen;
        }
        consume(1);
        push(Tag);
        return XmlToken::TagOpen;
    }
    if (c == '&') {
        std::string decoded;
        Reference taken = reference(decoded);
        if (taken != Reference::Decoded)
            return taken == Reference::Invalid ? std::optional<XmlToken>(XmlToken::Invalid) : std::nullopt;
        // "&#0;" gives the empty text in content.
        if (decoded != std::string(1, '\0'))
            _value = decoded;
        return XmlToken::Text;
    }
    // Closes a section whose text scanCdata() has just returned. In plain content the same bytes
    // give the same token, for which Parse::element() has no case, so the parse fails there.
    if (matches(0, "]]>")) {
        consume(3);
        return XmlToken::CdataEnd;
    }
    // Character data up to '<' or '&'; a run stops after the "]]" of a
    // "]]>" so that the '>' starts the next token.
    size_t length = 0;
    bool whitespaceOnly = true;
    for (;;) {
        int b = peek(length);
        if (b < 0 || b == '<' || b == '&')
            break;
        // For "a]]>b" the tokens are the Text "a]]" and the Text ">b".
        if (b == ']' && peek(length + 1) == ']' && peek(length + 2) == '>') {
            length += 2;
            whitespaceOnly = false;
            break;
        }
        if (!isWhitespace(b))
            whitespaceOnly = false;
        ++length;
    }
    // The run holds at least one byte, because the end of input, "<" and "&" were dealt with
    // above, so each token makes progress.
    if (whitespaceOnly) {
        consume(length);
        return XmlToken::Whitespace;
    }
    _value.assign(_buffer.data() + _start, length);
    consume(length);
    return XmlToken::Text;
}

// Measures the comment without consuming it, so the whole comment has to fit in the buffer, which
// grows for it. The shortest one, "<!---->", closes at offset 4 and has length 7.
bool XmlScanner::commentLength(size_t& length)
{
    // "<!--", a body without "--", "-->".
    for (size_t at = 4;; ++at) {
        int c = peek(at);
        if (c < 0)
            return false;
        if (c == '-' && peek(at + 1) == '-') {
            if (peek(at + 2) != '>')
                return false;
            length = at + 3;
            return true;
        }
    }
}

// The token has to start with "&". Every outcome takes at least that byte, so the callers' loops
// move on.
XmlScanner::Reference XmlScanner::reference(std::string& decoded)
{
    static const struct {
        const char* text;
        char byte;
    } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
    for (const auto& entry : named) {
        if (matches(0, entry.text)) {
            decoded.assign(1, entry.byte);
            consume(std::strlen(entry.text));
            return Reference::Decoded;
        }
    }
    // Just the "&" is echoed and the rest is scanned again as ordinary text: "&copy;" leaves
    // "copy;".
    if (peek(1) != '#') {
        echo(1);
        return Reference::Echoed;
    }
    // Only a small "x" marks hexadecimal. In "&#X41;" no digit is found after the "#", and the "&"
    // is echoed.
    bool hex = peek(2) == 'x';
    size_t at = hex ? 3 : 2;
    size_t first = at;
    // The value saturates above 255: any longer row of digits is out of
    // range, never an overflow.
    unsigned value = 0;
    for (;; ++at) {
        int c = peek(at);
        int digit = hex ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0)
            break;
        // The cap of 256 holds once reached, since 256 times 10 or 16 is above it again: "&#3000;"
        // goes 3, 30, 256, 256.
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        if (value > 256)
            value = 256;
    }
    if (at == first || peek(at) != ';') {
        echo(1);
        return Reference::Echoed;
    }
    if (value > 255) {
        // Copied before consume() moves _start; the logged text leaves out the ";", as in "&#300".
        std::string written(_buffer.data() + _start, at);
        CO_MSG_ERROR("Lexical error %s", written.c_str());
        consume(at + 1);
        return Reference::Invalid;
    }
    // The value 0 gives the empty text in content and a zero byte in an
    // attribute value; the caller decides.
    decoded.assign(1, static_cast<char>(value));
    consume(at + 1);
    return Reference::Decoded;
}

std::optional<XmlToken> XmlScanner::scanXmlDecl()
{
    int c = peek(0);
    if (c < 0)
        return XmlToken::End;
    // Whitespace before "?>" belongs to the closing token, so it is measured before it could be
    // passed over.
    size_t ws = whitespaceRun(0);
    if (matches(ws, "?>")) {
        consume(ws + 2);
        pop();
        return XmlToken::XmlDeclEnd;
    }
    if (ws > 0) {
        // Whitespace inside the declaration separates nothing the grammar
        // knows: it is passed over, so what follows is echoed or fails.
        consume(ws);
        return std::nullopt;
    }
    if (c == '"' || c == '\'') {
        size_t length = 1;
        while (isVersionByte(peek(length)))
            ++length;
        // Needs at least one byte and the same quote at both ends. For "1.0" in quotes length is
        // 4, the value takes 3 bytes and 5 are consumed. Otherwise the opening quote alone is
        // echoed.
        if (length > 1 && peek(length) == c) {
            _value.assign(_buffer.data() + _start + 1, length - 1);
            consume(length + 1);
            return XmlToken::VersionValue;
        }
    }
    echo(1);
    return std::nullopt;
}

std::optional<XmlToken> XmlScanner::scanTag()
{
    int c = peek(0);
    if (c < 0)
        return XmlToken::End;
    // Looking past the whitespace first lets ">", "/>" and "=" absorb it, so a Whitespace token
    // tells the parser that something else follows.
    size_t ws = whitespaceRun(0);
    int after = peek(ws);
    if (after == '>') {
        consume(ws + 1);
        pop();
        return XmlToken::TagClose;
    }
    if (after == '/' && peek(ws + 1) == '>') {
        consume(ws + 2);
        pop();
        return XmlToken::EmptyTagClose;
    }
    if (after == '=') {
        size_t length = ws + 1;
        length += whitespaceRun(length);
        consume(length);
        return XmlToken::Equals;
    }
    if (ws > 0) {
        consume(ws);
        return XmlToken::Whitespace;
    }
    if (isNameStart(c)) {
        size_t length = 1;
        while (isNameByte(peek(length)))
            ++length;
        _value.assign(_buffer.data() + _start, length);
        consume(length);
        return XmlToken::Name;
    }
    if (c == '"' || c == '\'') {
        _accumulator.clear();
        consume(1);
        // Pushed on top of Tag, so the closing quote returns to the tag. The condition remembers
        // which quote opened the value; the other kind is plain text inside it.
        push(c == '"' ? DqString : SqString);
        return std::nullopt;
    }
    echo(1);
    return std::nullopt;
}

// Each call takes one piece and returns no token until the closing quote. For "a&amp;b" the pieces
// "a", "&" and "b" are gathered in turn, and the value is "a&b".
std::optional<XmlToken> XmlScanner::scanString(char quote)
{
    int c = peek(0);
    if (c < 0)
        return XmlToken::End;
    if (c == static_cast<unsigned char>(quote)) {
        consume(1);
        pop();
        _value.swap(_accumulator);
        _accumulator.clear();
        return XmlToken::AttributeValue;
    }
    if (c == '&') {
        std::string decoded;
        Reference taken = reference(decoded);
        if (taken == Reference::Invalid)
            return XmlToken::Invalid;
        // An echoed "&" leaves decoded empty and so adds nothing to the value.
        _accumulator += decoded;
        return std::nullopt;
    }
    // These bytes go to the echo output and are missing from the value: "a<b" reads as "ab".
    if (c == '<' || c == '>') {
        echo(1);
        return std::nullopt;
    }
    size_t length = 0;
    for (;;) {
        int b = peek(length);
        if (b < 0 || b == static_cast<unsigned char>(quote) || b == '&' || b == '<' || b == '>')
            break;
        ++length;
    }
    _accumulator.append(_buffer.data() + _start, length);
    consume(length);
    return std::nullopt;
}

std::optional<XmlToken> XmlScanner::scanCdata()
{
    int c = peek(0);
    if (c < 0)
        return XmlToken::End;
    // The content up to the first "]]>"; the terminator itself scans as
    // CDATA_END once back outside the section.
    for (size_t length = 0;; ++length) {
        int b = peek(length);
        if (b < 0) {
            // No terminator: the rest matches no rule.
            echo(length);
            return XmlToken::End;
        }
        // The first "]]>" ends the text, so "a]]]>" gives "a]". An empty section still gives a
        // CdataText, with an empty value, which Parse::cdata() relies on.
        if (b == ']' && peek(length + 1) == ']' && peek(length + 2) == '>') {
            _value.assign(_buffer.data() + _start, length);
            consume(length);
            pop();
            return XmlToken::CdataText;
        }
    }
}

}  // namespace Vennic
