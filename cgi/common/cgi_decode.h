// The request decoding that every CGI program of the system shares: value
// decoding, joining repeated names, the url-encoded form split, command-line
// pairs, the declared body length and the body read, and the check that a
// changing request comes from a page of this very server. The web monitor's
// reader and `CgiParams` both sit on these; each keeps its own messages.
//
// Thread contract: pure functions over the caller's data, except
// `readRequestBody` (reads the given descriptor) and
// `requestComesFromThisServer` (reads the process environment).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

// Name -> value, ordered by the byte order of the names. Repeated names are
// joined with ":" (see `storeRequestVariable`).
using RequestVariables = std::map<std::string, std::string>;

// The largest POST body a CGI program accepts.
inline constexpr long long kMaxCgiBody = 16LL * 1024 * 1024;

// The byte that two hexadecimal digits encode. The digits are not checked:
// any two characters give some byte ("zz" gives "S").
unsigned char decodeHexPair(char c1, char c2);

// Decodes %xx escapes in place. A decoded NUL (or a NUL byte in the text)
// ends the text; a "%" without two characters after it is kept as it is.
void decodePercentEscapes(std::string& text);

// Stores one variable: an absent or empty value is replaced, any other gets
// ":" and the new value appended (a=x&a=y gives "x:y", a=x&a= gives "x:").
void storeRequestVariable(RequestVariables& map, const std::string& name, std::string value);

// Adds the arguments of the form name=value (value %-decoded, "+" kept).
void readArgumentVariables(RequestVariables& map, int argc, const char* const* argv);

// Splits an input at "&" and ";" and stores each name=value pair: "+" becomes
// a blank, the value is %-decoded, the name is not; pairs without "=" are
// ignored.
void parseUrlEncodedInput(RequestVariables& map, std::string input);

// Why the CGI input of a request could not be read; each program words it
// its own way.
enum class CgiInputProblem {
    None,
    NoRequest,      // REQUEST_METHOD unset: no CGI request at all
    Method,         // neither GET, HEAD nor POST
    ContentType,    // a POST that is no url-encoded form
    NoLength,       // a POST without a positive CONTENT_LENGTH
    TooLarge,       // a POST longer than kMaxCgiBody, or no memory for it
    ShortBody,      // fewer bytes than CONTENT_LENGTH arrived
};

struct CgiInput {
    CgiInputProblem problem = CgiInputProblem::None;
    std::string text;         // the query string or the form body, up to a NUL byte
    std::size_t bodyRead = 0;  // ShortBody: the bytes that arrived
    int readError = 0;         // ShortBody: errno of a failed read, else 0
};

// The input of the CGI request from REQUEST_METHOD, QUERY_STRING,
// CONTENT_TYPE and CONTENT_LENGTH, the body read from `bodyFd` until
// CONTENT_LENGTH bytes or the end (a body cut short is refused whole).
CgiInput readCgiInputText(int bodyFd);

// CONTENT_LENGTH as the C library reads a decimal: leading white space, one
// sign, digits up to the first other character; no digits read as 0. The
// magnitude stops growing once it is past kMaxCgiBody, so it never overflows.
long long readContentLength(const char* text);

// A decimal as the C library reads one (white space, a sign, digits up to
// the first other character; no digits give 0), clamped to the 32-bit
// signed range.
int readDecimalInt32(const char* text);

// Reads until `length` bytes or the end of the input (a pipe delivers a
// large body in pieces); gives the number of bytes read. A read error ends
// the reading early, with errno telling why.
std::size_t readRequestBody(int fd, char* buffer, std::size_t length);

// "scheme://host[:port]/..." -> "host[:port]" in lower case, without the
// scheme's default port; empty when the text is no such URL or carries
// credentials.
std::string urlAuthority(const char* url);

// True when the request's Origin (else its Referer) names the host and port
// of its Host header: the browser shows a page of this server. The three
// values are HTTP_HOST, HTTP_ORIGIN and HTTP_REFERER.
bool requestComesFrom(const char* host, const char* origin, const char* referer);

// `requestComesFrom` with the values of the CGI environment.
bool requestComesFromThisServer();
