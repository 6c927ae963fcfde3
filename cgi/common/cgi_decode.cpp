/*
 * Turns the environment, body or command line of a CGI request into decoded variables, and judges
 * whether a request came from this server's own pages. `readCgiInputText` only fetches the raw
 * text; `parseUrlEncodedInput` splits it and decodes the values. That function and
 * `readArgumentVariables` both end in `storeRequestVariable`, so repeated names join the same way
 * from either source. The origin check stands apart: it brings the Host header and the page's URL
 * to one spelling, then compares them.
 */
#include "cgi_decode.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

// Up to 0x40 the distance from '0' counts; above it, clearing bit 0x20 folds lower case to upper,
// so 'a' (0x61) becomes 0x41 and gives 65 - 55 = 10. The signed cast sends bytes from 0x80 to the
// first branch whether or not plain char is signed.
int hexDigitValue(char c)
{
    const int code = static_cast<signed char>(c);
    return code <= 0x40 ? code - 0x30 : (code & 0xDF) - 55;
}

// Brings a Host value to the form `urlAuthority` gives, so the two compare as plain strings:
// "Example:80" becomes "example". A null pointer gives an empty string.
std::string lowerHost(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.size() > 3 && out.ends_with(":80"))
        out.resize(out.size() - 3);
    return out;
}

}  // namespace

unsigned char decodeHexPair(char c1, char c2)
{
    // Digit values above 15 carry into higher bits, which the mask drops: "zz" is 35 * 16 + 35 =
    // 595, and 595 - 512 leaves 83.
    return static_cast<unsigned char>((hexDigitValue(c1) * 16 + hexDigitValue(c2)) & 0xFF);
}

void decodePercentEscapes(std::string& text)
{
    std::size_t out = 0;
    // `out` never passes `in`, so writing in place overwrites no unread byte. A decoded "%" is not
    // looked at again: "%2541" becomes "%41".
    for (std::size_t in = 0; in < text.size(); ++out) {
        char c = text[in];
        if (c == '%' && text.size() - in >= 3) {
            c = static_cast<char>(decodeHexPair(text[in + 1], text[in + 2]));
            in += 3;
        } else {
            ++in;
        }
        if (c == '\0') {
            text.resize(out);
            return;
        }
        text[out] = c;
    }
    text.resize(out);
}

void storeRequestVariable(RequestVariables& map, const std::string& name, std::string value)
{
    // The lookup creates the entry even for an empty value, so "a=" alone leaves a known name;
    // a=&a=x then gives "x" without a colon.
    std::string& current = map[name];
    if (current.empty()) {
        current = std::move(value);
    } else {
        current += ':';
        current += value;
    }
}

void readArgumentVariables(RequestVariables& map, int argc, const char* const* argv)
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i] == nullptr)
            continue;
        const std::string_view argument(argv[i]);
        // The first "=" splits, later ones belong to the value: "a=b=c" stores "b=c" under "a".
        const std::size_t equals = argument.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string value(argument.substr(equals + 1));
        decodePercentEscapes(value);
        storeRequestVariable(map, std::string(argument.substr(0, equals)), std::move(value));
    }
}

void parseUrlEncodedInput(RequestVariables& map, std::string input)
{
    // Has to come before the decoding, or a plus sign sent as %2B would become a blank too.
    for (char& c : input)
        if (c == '+')
            c = ' ';
    std::size_t start = 0;
    // The bound includes the size itself: an empty input or a trailing separator gives one last
    // empty pair, which has no "=" and is dropped. When `end` is the size, `start` moves one past
    // it and the loop ends.
    while (start <= input.size()) {
        std::size_t end = input.find_first_of("&;", start);
        if (end == std::string::npos)
            end = input.size();
        const std::string_view pair(input.data() + start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            // Decoding after the split keeps an escaped separator inside its value: a=x%26b gives
            // "x&b".
            std::string value(pair.substr(equals + 1));
            decodePercentEscapes(value);
            storeRequestVariable(map, std::string(pair.substr(0, equals)), std::move(value));
        }
        start = end + 1;
    }
}

namespace {

// A decimal as the C library reads one: white space, one sign, digits up to
// the first other character. The magnitude stops at `cap`, so it never
// overflows.
long long readDecimal(const char* text, long long cap)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = std::min(value * 10 + (*text - '0'), cap);
    return negative ? -value : value;
}

}  // namespace

long long readContentLength(const char* text)
{
    // A cap one past the limit (16777217) keeps an oversized length recognizable:
    // `readCgiInputText` still sees it as greater than kMaxCgiBody.
    return readDecimal(text, kMaxCgiBody + 1);
}

int readDecimalInt32(const char* text)
{
    // The magnitude may reach 2147483648 because that is in range with a minus sign; the min below
    // lowers only the positive case, to 2147483647.
    constexpr long long kLimit = 2147483648LL;  // one past INT32_MAX
    return static_cast<int>(std::min(readDecimal(text, kLimit), kLimit - 1));
}

std::size_t readRequestBody(int fd, char* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        // A signal that interrupts the read before data arrives is not the end of the body, so the
        // same read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::string urlAuthority(const char* url)
{
    if (url == nullptr)
        return "";
    const std::string_view text(url);
    const std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return "";
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/?#", start);
    std::string authority(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (authority.find('@') != std::string::npos)
        return "";  // credentials in the URL: no page of ours sends that
    for (char& c : authority)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The default port may be written or not.
    const std::string_view schemeName = text.substr(0, scheme);
    if (schemeName == "http" && authority.size() > 3 && authority.ends_with(":80"))
        authority.resize(authority.size() - 3);
    if (schemeName == "https" && authority.size() > 4 && authority.ends_with(":443"))
        authority.resize(authority.size() - 4);
    return authority;
}

CgiInput readCgiInputText(int bodyFd)
{
    CgiInput input;
    const char* method = std::getenv("REQUEST_METHOD");
    if (method == nullptr) {
        input.problem = CgiInputProblem::NoRequest;
        return input;
    }
    const std::string_view m(method);
    if (m == "GET" || m == "HEAD") {
        if (const char* query = std::getenv("QUERY_STRING"))
            input.text = query;
    } else if (m == "POST") {
        const char* type = std::getenv("CONTENT_TYPE");
        if (type == nullptr || ::strcasecmp(type, "application/x-www-form-urlencoded") != 0) {
            input.problem = CgiInputProblem::ContentType;
            return input;
        }
        // A negative length is no usable length; one above the limit gets
        // no buffer.
        const long long length = readContentLength(std::getenv("CONTENT_LENGTH"));
        if (length <= 0) {
            input.problem = CgiInputProblem::NoLength;
            return input;
        }
        try {
            // Joins the handler for a failed allocation, so both cases report TooLarge and a
            // declared length above the limit never reserves memory.
            if (length > kMaxCgiBody)
                throw std::bad_alloc();
            input.text.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            input.text.clear();
            input.problem = CgiInputProblem::TooLarge;
            return input;
        }
        // A read that meets the end of the input leaves errno alone, so without this an error from
        // some earlier call could show up as `readError`.
        errno = 0;
        input.bodyRead = readRequestBody(bodyFd, input.text.data(), input.text.size());
        if (input.bodyRead < input.text.size()) {
            input.readError = errno;
            input.text.clear();
            input.problem = CgiInputProblem::ShortBody;
            return input;
        }
    } else {
        input.problem = CgiInputProblem::Method;
        return input;
    }
    // A NUL byte ends the input there.
    const std::size_t nul = input.text.find('\0');
    if (nul != std::string::npos)
        input.text.resize(nul);
    return input;
}

bool requestComesFrom(const char* host, const char* origin, const char* referer)
{
    const std::string ours = lowerHost(host);
    // `urlAuthority` gives an empty string for an unusable URL; without this test a missing Host
    // and a missing Referer would compare equal.
    if (ours.empty())
        return false;
    // An empty Origin counts as absent, but any other is final: "null" is no URL, so it fails the
    // check without a look at the Referer.
    const char* from = origin != nullptr && *origin != '\0' ? origin : referer;
    return urlAuthority(from) == ours;
}

bool requestComesFromThisServer()
{
    return requestComesFrom(std::getenv("HTTP_HOST"), std::getenv("HTTP_ORIGIN"), std::getenv("HTTP_REFERER"));
}
