#include "cgi_input.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

int hexDigitValue(char c)
{
    const int code = static_cast<signed char>(c);
    return code <= 0x40 ? code - 0x30 : (code & 0xDF) - 55;
}

// CONTENT_LENGTH as the C library reads a decimal: leading blanks, a sign,
// digits up to the first other character. Saturates instead of overflowing.
long long readContentLength(const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (value > kMaxCgiBody)
            continue;  // already too long: the digits after change nothing
        value = value * 10 + (*text - '0');
    }
    return negative ? -value : value;
}

// Reads until `length` bytes or the end of the input; gives the bytes read.
std::size_t readBody(int fd, char* buffer, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = ::read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

unsigned char decodeHexPair(char c1, char c2)
{
    return static_cast<unsigned char>((hexDigitValue(c1) * 16 + hexDigitValue(c2)) & 0xFF);
}

void decodePercentEscapes(std::string& text)
{
    std::size_t out = 0;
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
    for (char& c : input)
        if (c == '+')
            c = ' ';
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find_first_of("&;", start);
        if (end == std::string::npos)
            end = input.size();
        const std::string_view pair(input.data() + start, end - start);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            std::string value(pair.substr(equals + 1));
            decodePercentEscapes(value);
            storeRequestVariable(map, std::string(pair.substr(0, equals)), std::move(value));
        }
        start = end + 1;
    }
}

std::optional<std::string> readCgiInput(RequestVariables& map, int bodyFd)
{
    const char* method = std::getenv("REQUEST_METHOD");
    if (method == nullptr)
        return std::nullopt;
    const std::string_view m(method);
    std::string input;
    if (m == "GET" || m == "HEAD") {
        const char* query = std::getenv("QUERY_STRING");
        if (query != nullptr)
            input = query;
    } else if (m == "POST") {
        const char* type = std::getenv("CONTENT_TYPE");
        if (type == nullptr || ::strcasecmp(type, "application/x-www-form-urlencoded") != 0)
            return std::string("getcgivars(): Unsupported Content-Type.");
        const long long length = readContentLength(std::getenv("CONTENT_LENGTH"));
        // A negative length is no usable length; one above the limit gets
        // no buffer.
        if (length <= 0)
            return std::string("getcgivars(): No Content-Length was sent with the POST request.");
        if (length > kMaxCgiBody)
            return std::string("getcgivars(): Couldn't malloc for cgiinput.");
        try {
            input.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            return std::string("getcgivars(): Couldn't malloc for cgiinput.");
        }
        if (readBody(bodyFd, input.data(), input.size()) < input.size())
            return std::string("getcgivars(): Couldn't read CGI input from STDIN.");
        // A NUL byte inside the body ends the input there.
        const std::size_t nul = input.find('\0');
        if (nul != std::string::npos)
            input.resize(nul);
    } else {
        return std::string("getcgivars(): Unsupported REQUEST_METHOD.");
    }
    parseUrlEncodedInput(map, std::move(input));
    return std::nullopt;
}

void getcgivars(RequestVariables& map, int bodyFd)
{
    const std::optional<std::string> error = readCgiInput(map, bodyFd);
    if (!error)
        return;
    std::fputs("Content-Type: text/plain\n\n", stdout);
    std::fputs(error->c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    std::exit(1);
}
