// The scanner of the library's XML dialect: cuts a byte stream into tokens
// under a stack of start conditions, decodes character references and
// writes every byte no rule takes to its echo output.
//
// Input is read in chunks of at most 8192 bytes into a buffer of 16384
// bytes that doubles whenever one token does not fit, so tokens have no
// length limit but memory.
//
// Thread contract: one scanner per parse, used by the parsing thread only;
// nothing of it is shared between parses.
#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace Vennic {

enum class XmlToken {
    End,             // end of input
    Invalid,         // a lexical error (already logged)
    XmlDeclStart,    // "<?xml" ws+ "version" ws* "=" ws*
    VersionValue,    // quoted version, value without the quotes
    XmlDeclEnd,      // ws* "?>"
    DoctypeStart,    // "<!DOCTYPE" ws+
    TagOpen,         // "<"
    EndTagOpen,      // "</"
    TagClose,        // ws* ">"
    EmptyTagClose,   // ws* "/>"
    Name,
    Equals,          // ws* "=" ws*
    AttributeValue,  // decoded, without the quotes
    Text,            // character data or one character reference
    CdataStart,      // "<![CDATA["
    CdataText,
    CdataEnd,        // "]]>"
    Whitespace,
};

const char* xmlTokenName(XmlToken token);

class XmlScanner {
public:
    static constexpr size_t kInitialBufferSize = 16384;
    static constexpr size_t kReadChunk = 8192;

    XmlScanner(std::istream& input, std::FILE* echo);

    XmlScanner(const XmlScanner&) = delete;
    XmlScanner& operator=(const XmlScanner&) = delete;

    // The next token; its text value (where the token has one) is value().
    XmlToken next();
    const std::string& value() const { return _value; }
    size_t bufferSize() const { return _buffer.size(); }

private:
    enum Condition { Initial, XmlDecl, Tag, DqString, SqString, Cdata };

    // The byte at offset from the start of the current token, or -1 past
    // the end of input; reads more input as needed.
    int peek(size_t offset)
    {
        if (_start + offset < _end)
            return static_cast<unsigned char>(_buffer[_start + offset]);
        return peekMore(offset);
    }
    int peekMore(size_t offset);
    bool fill();
    bool matches(size_t offset, const char* text);
    size_t whitespaceRun(size_t offset);
    void consume(size_t count);
    void echo(size_t count);
    void push(Condition condition);
    void pop();

    std::optional<XmlToken> scanInitial();
    std::optional<XmlToken> scanXmlDecl();
    std::optional<XmlToken> scanTag();
    std::optional<XmlToken> scanString(char quote);
    std::optional<XmlToken> scanCdata();
    // A reference at the token start, taken: Decoded (its byte in decoded),
    // Echoed (the '&' starts no reference and went to the echo output) or
    // Invalid (a value above 255, logged).
    enum class Reference { Decoded, Echoed, Invalid };
    Reference reference(std::string& decoded);
    bool commentLength(size_t& length);

    std::istream& _input;
    std::FILE* _echo;
    std::vector<char> _buffer;
    size_t _start = 0;  // first byte of the current token
    size_t _end = 0;    // end of the bytes read
    bool _atEof = false;
    Condition _condition = Initial;
    std::vector<Condition> _saved;
    std::string _value;
    std::string _accumulator;
};

}  // namespace Vennic
