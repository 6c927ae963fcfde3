#include "CgiParams.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

CgiParams::CgiParams(int argc, const char* const* argv, int bodyFd)
{
    parseArgs(params_, argc, argv);
    const std::string problem = parseCgiInput(params_, bodyFd);
    if (!problem.empty()) {
        std::fputs(problem.c_str(), stderr);
        std::fflush(stderr);
    }
}

void CgiParams::parseArgs(RequestVariables& params, int argc, const char* const* argv)
{
    readArgumentVariables(params, argc, argv);
}

std::string CgiParams::parseCgiInput(RequestVariables& params, int bodyFd)
{
    const char* method = std::getenv("REQUEST_METHOD");
    if (method == nullptr)
        return "";
    const std::string_view m(method);
    std::string input;
    if (m == "GET" || m == "HEAD") {
        const char* query = std::getenv("QUERY_STRING");
        if (query != nullptr)
            input = query;
    } else if (m == "POST") {
        const char* type = std::getenv("CONTENT_TYPE");
        if (type == nullptr || ::strcasecmp(type, "application/x-www-form-urlencoded") != 0)
            return "Unsupported content type.";
        const long long length = readContentLength(std::getenv("CONTENT_LENGTH"));
        // A negative length is no length at all; one above the limit gets no
        // buffer.
        if (length <= 0)
            return "No content length was sent with the POST request";
        if (length > kMaxCgiBody)
            return "Out of memory";
        try {
            input.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            return "Out of memory";
        }
        errno = 0;
        const std::size_t got = readRequestBody(bodyFd, input.data(), input.size());
        if (got < input.size()) {
            // A body cut short is refused whole: a value cut in the middle
            // would be stored as if it were complete.
            const std::string why = got == 0 || errno != 0 ? std::strerror(errno)
                                                           : "the input ended after " + std::to_string(got) +
                                                                 " of " + std::to_string(length) + " bytes";
            return "Unable to read CGI input: " + why + ".";
        }
    } else {
        return "Unsupported request method.";
    }
    parseUrlEncodedInput(params, std::move(input));
    return "";
}

bool CgiParams::has(const char* name) const
{
    return params_.count(name ? name : "") != 0;
}

std::string CgiParams::get(const char* name) const
{
    const auto it = params_.find(name ? name : "");
    return it == params_.end() ? std::string() : it->second;
}

void CgiParams::appendQuery(const char* name, int value)
{
    char piece[256];
    std::snprintf(piece, sizeof(piece), "&%s=%d", name, value);
    query_ += piece;
}

void CgiParams::appendQuery(const char* name, float value)
{
    char piece[256];
    std::snprintf(piece, sizeof(piece), "&%s=%g", name, static_cast<double>(value));
    query_ += piece;
}

void CgiParams::appendQuery(const char* name, const char* value)
{
    query_ += '&';
    query_ += name;
    query_ += '=';
    query_ += value ? value : "";
}
