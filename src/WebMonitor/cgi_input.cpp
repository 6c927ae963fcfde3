#include "cgi_input.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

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
        if (readRequestBody(bodyFd, input.data(), input.size()) < input.size())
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
