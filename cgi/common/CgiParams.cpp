/*
 * Collects a request's variables in one map and builds a query text beside it. Construction fills
 * the map from the arguments and then from the CGI input; has and get read that map, while
 * appendQuery touches only the query text, so appended pairs are not found by get.
 */
#include "CgiParams.h"

#include "cgi_log.h"

#include <cstdio>
#include <cstring>

CgiParams::CgiParams(int argc, const char* const* argv, int bodyFd)
{
    parseArgs(params_, argc, argv);
    // A failure here does not stop construction: the pairs from the arguments stay in params_.
    const std::string problem = parseCgiInput(params_, bodyFd);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", cgiLogExcerpt(problem).c_str());
        std::fflush(stderr);
    }
}

void CgiParams::parseArgs(RequestVariables& params, int argc, const char* const* argv)
{
    readArgumentVariables(params, argc, argv);
}

std::string CgiParams::parseCgiInput(RequestVariables& params, int bodyFd)
{
    CgiInput input = readCgiInputText(bodyFd);
    // Only the None case goes on to parsing, so every early return leaves params as it was.
    // NoRequest gives the empty text because a run without a CGI request is no error.
    switch (input.problem) {
    case CgiInputProblem::NoRequest: return "";
    case CgiInputProblem::Method: return "Unsupported request method.";
    case CgiInputProblem::ContentType: return "Unsupported content type.";
    case CgiInputProblem::NoLength: return "No content length was sent with the POST request";
    case CgiInputProblem::TooLarge: return "Out of memory";
    case CgiInputProblem::ShortBody: {
        // A body cut short is refused whole: a value cut in the middle would
        // be stored as if it were complete.
        const std::string why = input.bodyRead == 0 || input.readError != 0
                                    ? std::strerror(input.readError)
                                    : "the input ended after " + std::to_string(input.bodyRead) + " bytes";
        return "Unable to read CGI input: " + why + ".";
    }
    case CgiInputProblem::None: break;
    }
    parseUrlEncodedInput(params, std::move(input.text));
    return "";
}

bool CgiParams::has(const char* name) const
{
    return params_.count(name ? name : "") != 0;
}

std::string CgiParams::get(const char* name) const
{
    const auto it = params_.find(name ? name : "");
    // An absent name and an empty value look alike here; has tells them apart.
    return it == params_.end() ? std::string() : it->second;
}

void CgiParams::appendQuery(const char* name, int value)
{
    char piece[256];
    // Each pair brings its own "&", the first one too: a=1 and then b=2 give "&a=1&b=2".
    std::snprintf(piece, sizeof(piece), "&%s=%d", name, value);
    query_ += piece;
}

void CgiParams::appendQuery(const char* name, float value)
{
    char piece[256];
    // %g keeps six significant digits, so 0.5 stays "0.5" but 1234567 becomes "1.23457e+06".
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
